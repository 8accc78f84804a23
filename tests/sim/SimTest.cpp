// hart-sim seen from the line: the real program on a real pseudo-terminal,
// driven by a small scripted master of the test's own. The master builds its
// frames here, by hand, so it checks the simulator rather than repeating it.
#include "SimMaster.h"

#include <fstream>
#include <thread>

namespace {

using namespace simtest;

// --- Addresses ---------------------------------------------------------------

struct TAddressCase {
    const char* Name;
    Bytes Address;
    bool Answered;
    Bytes Echo;           // the address expected in the reply
    std::uint8_t IdByte;  // last byte of the answering device's id
};

void PrintTo(const TAddressCase& c, std::ostream* os) { *os << c.Name; }

class SimAddresses : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(SimAddresses, ShortAndLongAddressesByHartRules) {
    // Device 1: polling address 0, long 3E 00 00 00 00. Device 2: polling
    // address 5, long 3E 00 AB CD EF.
    TSim sim(Fast({"--device", "", "--device", "poll=5,id=ABCDEF"}));
    ASSERT_TRUE(sim.Up());
    const auto& c = GetParam();
    const Bytes reply = sim.Exchange(Request(c.Address, 0), 500ms);
    if (!c.Answered) {
        EXPECT_TRUE(reply.empty()) << Text(reply);
        return;
    }
    const auto r = Parse(reply);
    EXPECT_TRUE(r.ChecksumOk) << Text(reply);
    EXPECT_EQ(r.Delimiter, c.Echo.size() == 5 ? 0x86 : 0x06);
    EXPECT_EQ(Text(r.Address), Text(c.Echo));
    ASSERT_EQ(r.Data.size(), 22u);
    EXPECT_EQ(r.Data[11], c.IdByte);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimAddresses,
    ::testing::Values(TAddressCase{"Short0", {0x00}, true, {0x00}, 0x00},
                      TAddressCase{"Short0MasterBitEchoed", {0x80}, true, {0x80}, 0x00},
                      TAddressCase{"Short0BurstBitIgnored", {0x40}, true, {0x00}, 0x00},
                      TAddressCase{"Short5", {0x05}, true, {0x05}, 0xEF},
                      TAddressCase{"Short5MasterBitEchoed", {0x85}, true, {0x85}, 0xEF},
                      TAddressCase{"Short3NoDevice", {0x03}, false, {}, 0},
                      TAddressCase{"Long", {0x3E, 0, 0, 0, 0}, true, {0x3E, 0, 0, 0, 0}, 0x00},
                      TAddressCase{"LongMasterBitEchoed", {0xBE, 0, 0, 0, 0}, true, {0xBE, 0, 0, 0, 0}, 0x00},
                      TAddressCase{"LongBurstBitIgnored", {0x7E, 0, 0, 0, 0}, true, {0x3E, 0, 0, 0, 0}, 0x00},
                      TAddressCase{"LongBothBits", {0xFE, 0, 0, 0, 0}, true, {0xBE, 0, 0, 0, 0}, 0x00},
                      TAddressCase{"LongSecond", {0x3E, 0, 0xAB, 0xCD, 0xEF}, true, {0x3E, 0, 0xAB, 0xCD, 0xEF}, 0xEF},
                      TAddressCase{"LongOtherId", {0x3E, 0, 0, 0, 1}, false, {}, 0},
                      TAddressCase{"LongOtherType", {0x3F, 0, 0, 0, 0}, false, {}, 0},
                      TAddressCase{"BroadcastOnlyForCommand11", {0, 0, 0, 0, 0}, false, {}, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SimFrames, BrokenFramesAreNotAnswered) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    // One preamble only is no frame.
    Bytes one = Request(Long0, 0);
    one.erase(one.begin(), one.begin() + 4);
    EXPECT_TRUE(sim.Exchange(one, 400ms).empty());
    // Noise, then a frame that stops half way: the pause drops it, and the next
    // request is found and answered.
    const Bytes good = Request(Long0, 1);
    sim.Write(Hex("00 13 FF 55"));
    sim.Write(Bytes(good.begin(), good.begin() + 8));
    std::this_thread::sleep_for(300ms);
    const auto r = Parse(sim.Exchange(good));
    EXPECT_TRUE(r.ChecksumOk);
    EXPECT_EQ(r.Command, 1);
}

TEST(SimFrames, TwoRequestsInOneWriteAreBothAnswered) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    Bytes both = Request(Long0, 1);
    const Bytes second = Request({0x00}, 0);
    both.insert(both.end(), second.begin(), second.end());
    sim.Write(both);
    const Bytes reply = sim.Read(1s, 400ms, false).All;
    // The long reply to command 1 (21 bytes), then the short one to command 0.
    ASSERT_EQ(reply.size(), 21u + 34u);
    EXPECT_EQ(Parse(Bytes(reply.begin(), reply.begin() + 21)).Command, 1);
    EXPECT_EQ(Parse(Bytes(reply.begin() + 21, reply.end())).Command, 0);
}

TEST(SimFrames, Command11AnswersOnlyToItsOwnTagOnTheBroadcastAddress) {
    TSim sim(Fast({"--device", "", "--device", "poll=1,id=000042,tag=FT-7"}));
    ASSERT_TRUE(sim.Up());
    const Bytes broadcast = {0x80, 0, 0, 0, 0};
    const auto r = sim.Ask(broadcast, 11, Hex("19 4B 77 82 08 20"));  // FT-7 packed
    EXPECT_TRUE(r.ChecksumOk);
    EXPECT_EQ(Text(r.Address), "BE 00 00 00 42") << "a reply to the broadcast carries the device's own address";
    ASSERT_EQ(r.Data.size(), 22u);
    EXPECT_EQ(r.Data[11], 0x42);
    EXPECT_TRUE(sim.Exchange(Request(broadcast, 11, Hex("41 4B 71 C3 18 21")), 400ms).empty());
}

// --- Communication errors and short frames ------------------------------------

struct TCommErrorCase {
    const char* Name;
    std::vector<std::string> Faults;
    Bytes Address;
    bool WrongChecksum;     // the master sends the checksum with a bit flipped
    std::size_t DataBytes;  // in the request
    int FirstStatus;        // of the reply; -1: no reply
};

void PrintTo(const TCommErrorCase& c, std::ostream* os) { *os << c.Name; }

class SimCommErrors : public ::testing::TestWithParam<TCommErrorCase> {};

TEST_P(SimCommErrors, DamagedRequestForTheDeviceGetsTheCommunicationErrorReply) {
    const auto& c = GetParam();
    std::vector<std::string> args;
    for (const auto& f : c.Faults) args.insert(args.end(), {"--fault", f});
    TSim sim(Fast(args));
    ASSERT_TRUE(sim.Up());
    Bytes request = Request(c.Address, 1, Bytes(c.DataBytes, 0));
    if (c.WrongChecksum) request.back() ^= 0x01;
    const Bytes reply = sim.Exchange(request, 500ms);
    if (c.FirstStatus < 0) {
        EXPECT_TRUE(reply.empty()) << Text(reply);
        return;
    }
    const auto r = Parse(reply);
    EXPECT_TRUE(r.ChecksumOk) << Text(reply);
    EXPECT_EQ(Text(r.Address), Text(c.Address));
    EXPECT_EQ(r.Command, 1);
    EXPECT_EQ(r.ResponseCode, c.FirstStatus);
    if (c.FirstStatus & 0x80) {
        EXPECT_EQ(r.ByteCount, 2) << "status bytes only";
        EXPECT_EQ(r.Status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimCommErrors,
    ::testing::Values(TCommErrorCase{"WrongChecksum", {}, Long0, true, 0, 0x88},
                      TCommErrorCase{"WrongChecksumOnAShortFrame", {}, {0x00}, true, 0, 0x88},
                      TCommErrorCase{"WrongChecksumForAnotherDevice", {}, {0x3E, 0, 0, 0, 9}, true, 0, -1},
                      TCommErrorCase{"ReplySwitchedOff", {"ignore-errors"}, Long0, true, 0, -1},
                      TCommErrorCase{"CorruptedChecksum", {"corrupt"}, Long0, false, 0, 0x88},
                      TCommErrorCase{"Parity", {"corrupt=parity"}, Long0, false, 0, 0xC0},
                      TCommErrorCase{"Framing", {"corrupt=framing"}, Long0, false, 0, 0x90},
                      TCommErrorCase{"Overrun", {"corrupt=overrun"}, Long0, false, 0, 0xA0},
                      TCommErrorCase{"ParityIgnored", {"corrupt=parity", "ignore-errors"}, Long0, false, 0, -1},
                      TCommErrorCase{"MoreThanTheReceiveBuffer", {}, Long0, false, 65, 0x82},
                      TCommErrorCase{"AsMuchAsTheReceiveBuffer", {}, Long0, false, 64, 0x00}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SimCommErrors, DamagedRequestIsNotCarriedOut) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    Bytes write = Request(Long0, 17, Bytes(24, 0x82));
    write.back() ^= 0x01;
    EXPECT_EQ(Parse(sim.Exchange(write)).ResponseCode, 0x88);
    const auto r = sim.Ask(Long0, 12);
    EXPECT_EQ(r.Status, 0x00) << "no configuration change";
    EXPECT_EQ(Text(r.Data).substr(0, 8), "4C 93 55");
}

TEST(SimShortFrames, Hart7AnswersCommand0AloneAndAnOlderDeviceEveryCommand) {
    struct {
        const char* Settings;
        Bytes Address;
        std::uint8_t Command;
        int DataBytes;  // -1: no reply
    } cases[] = {
        {"", {0x00}, 0, 22}, {"", {0x00}, 1, -1},       {"", {0x00}, 38, -1},     {"", {0x80}, 2, -1},
        {"", Long0, 1, 5},   {"hart=5", {0x00}, 0, 12}, {"hart=5", {0x00}, 1, 5}, {"hart=5", Long0, 0, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Settings) + " " + Text(c.Address) + " command " + std::to_string(c.Command));
        TSim sim(Fast({"--device", c.Settings}));
        ASSERT_TRUE(sim.Up());
        const Bytes reply = sim.Exchange(Request(c.Address, c.Command), 400ms);
        if (c.DataBytes < 0) {
            EXPECT_TRUE(reply.empty()) << Text(reply);
            continue;
        }
        const auto r = Parse(reply);
        EXPECT_EQ(r.ResponseCode, 0);
        EXPECT_EQ(r.Data.size(), std::size_t(c.DataBytes));
    }
}

TEST(SimShortFrames, OlderDeviceGivesTheHart5Identity) {
    TSim sim(Fast({"--device", "hart=5,type=2A07,id=123456,devrev=3"}));
    ASSERT_TRUE(sim.Up());
    // 254, manufacturer 2A, device type 07, 5 preambles, universal revision 5,
    // device revision 3, software 1, hardware 1, flags, id.
    EXPECT_EQ(Text(sim.Ask({0x00}, 0).Data), "FE 2A 07 05 05 03 01 08 00 12 34 56");
    EXPECT_EQ(Text(sim.Ask({0x2A, 0x07, 0x12, 0x34, 0x56}, 0).Data), "FE 2A 07 05 05 03 01 08 00 12 34 56");
}

// --- Burst mode --------------------------------------------------------------

// Sends a request while the device bursts and gives its reply, passing over bursts.
TReplyFields AskBetweenBursts(TSim& sim, const Bytes& address, std::uint8_t command, const Bytes& data = {}) {
    sim.Write(Request(address, command, data));
    for (int i = 0; i < 4; ++i) {
        const auto frame = sim.NextFrame(2s);
        if (!frame) break;
        const auto r = Parse(frame->Raw);
        if (r.Delimiter == 0x86 && r.Command == command) return r;
    }
    ADD_FAILURE() << "no reply to command " << int(command);
    return {};
}

TEST(SimBurst, Commands108And109StartAndStopBurstsThatAlternateTheMasters) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(sim.Ask(Long0, 108, {4}).ResponseCode, 2) << "a command the device cannot burst";
    EXPECT_EQ(sim.Ask(Long0, 108, {2, 1}).ResponseCode, 9) << "a burst message it lacks";
    EXPECT_EQ(sim.Ask(Long0, 109, {2}).ResponseCode, 2) << "wireless only";
    auto r = sim.Ask(Long0, 108, {2});
    EXPECT_EQ(Text(r.Data), "02");
    EXPECT_EQ(Text(r.Address), "3E 00 00 00 00");
    r = AskBetweenBursts(sim, Long0, 109, {1});
    EXPECT_EQ(Text(r.Data), "01");
    EXPECT_EQ(Text(r.Address), "7E 00 00 00 00") << "the reply says the device bursts";
    const auto replied = Clock::now();

    // Bursts of command 2 to the primary master, then the secondary, each after
    // a quiet gap of some 376 ms on the line.
    const auto first = sim.NextFrame(2s);
    ASSERT_TRUE(first);
    auto burst = Parse(first->Raw);
    EXPECT_TRUE(burst.ChecksumOk);
    EXPECT_EQ(burst.Delimiter, 0x81);
    EXPECT_EQ(Text(burst.Address), "FE 00 00 00 00");
    EXPECT_EQ(burst.Command, 2);
    EXPECT_EQ(burst.Status, 0x40);
    EXPECT_EQ(burst.Data.size(), 8u);
    EXPECT_GE(first->At - replied, 300ms);
    const auto second = sim.NextFrame(2s);
    ASSERT_TRUE(second);
    burst = Parse(second->Raw);
    EXPECT_EQ(Text(burst.Address), "7E 00 00 00 00");
    EXPECT_EQ(burst.Command, 2);
    EXPECT_GE(second->At - first->At, 300ms);

    // Requests are still answered; 109 with 0 ends the bursts.
    EXPECT_EQ(AskBetweenBursts(sim, Long0, 1).Data.size(), 5u);
    r = AskBetweenBursts(sim, Long0, 109, {0});
    EXPECT_EQ(Text(r.Address), "3E 00 00 00 00");
    EXPECT_FALSE(sim.NextFrame(1s)) << "no burst after burst mode is off";
}

TEST(SimBurst, BurstsLeaveTheColdStartForTheMastersFirstReply) {
    TSim sim(Fast({"--device", "coldstart=1", "--fault", "burst=100"}));
    ASSERT_TRUE(sim.Up());
    for (const char* address : {"FE 00 00 00 00", "7E 00 00 00 00", "FE 00 00 00 00"}) {
        const auto frame = sim.NextFrame(2s);
        ASSERT_TRUE(frame);
        const auto burst = Parse(frame->Raw);
        EXPECT_EQ(Text(burst.Address), address);
        EXPECT_EQ(burst.Status, 0x20);
    }
    EXPECT_EQ(AskBetweenBursts(sim, Primary0, 1).Status, 0x20);
    EXPECT_EQ(AskBetweenBursts(sim, Primary0, 1).Status, 0x00);
}

// --- Timing ------------------------------------------------------------------

TEST(SimTiming, RepliesArePacedAtTheLineRateUnlessTurnedOff) {
    // The 38 bytes of the command 0 reply at 11 bits each and 1200 baud take
    // about 350 ms, after a turnaround of 40 ms; without pacing they come at
    // once and in one piece. Only the order of magnitude is checked.
    {
        TSim sim({});
        ASSERT_TRUE(sim.Up());
        const auto sent = Clock::now();
        sim.Write(Request(Long0, 0));
        const auto r = sim.Read(2s);
        ASSERT_EQ(r.All.size(), 38u);
        EXPECT_GT(r.Chunks.front().first - sent, 20ms) << "a turnaround of some tens of milliseconds";
        EXPECT_GT(r.Spread(), 150ms);
        EXPECT_LT(r.Spread(), 3s);
    }
    {
        TSim sim(Fast());
        ASSERT_TRUE(sim.Up());
        sim.Write(Request(Long0, 0));
        const auto r = sim.Read(2s);
        EXPECT_EQ(r.All.size(), 38u);
        EXPECT_LT(r.Spread(), 100ms);
    }
}

TEST(SimTiming, TheTurnaroundStartsWhenTheRequestWouldHaveCrossedTheLine) {
    // The pseudo-terminal delivers a request the moment it is written; on a
    // modem line its last byte is through only after all its bytes' time.
    // So the first reply byte, itself through after one byte time, comes no
    // sooner than (request bytes + 1) byte times + the 40 ms turnaround.
    constexpr auto byteTime = std::chrono::nanoseconds(11'000'000'000LL / 1200);
    TSim sim({});
    ASSERT_TRUE(sim.Up());
    for (const Bytes& request : {Request(Long0, 0), Request(Long0, 17, Bytes(24, 0x82))}) {
        const auto sent = Clock::now();
        sim.Write(request);
        const auto r = sim.Read(3s);
        ASSERT_FALSE(r.Chunks.empty()) << request.size() << " request bytes";
        EXPECT_GE(r.Chunks.front().first - sent, static_cast<long>(request.size() + 1) * byteTime + 40ms)
            << request.size() << " request bytes";
    }
}

// --- Faults ------------------------------------------------------------------

TEST(SimFaults, SilentNeverAnswers) {
    TSim sim(Fast({"--fault", "silent"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_TRUE(sim.Exchange(Request(Long0, 0), 1s).empty());
}

TEST(SimFaults, DelayAnswersLate) {
    TSim sim(Fast({"--fault", "delay=2500"}));
    ASSERT_TRUE(sim.Up());
    sim.Write(Request(Long0, 1));
    EXPECT_TRUE(sim.Read(2s).All.empty()) << "nothing within the 2000 ms a master waits";
    const auto r = Parse(sim.Read(3s).All);
    EXPECT_TRUE(r.ChecksumOk);
    EXPECT_EQ(r.Command, 1);
}

TEST(SimFaults, GarbageIsNoFrame) {
    TSim sim(Fast({"--fault", "garbage"}));
    ASSERT_TRUE(sim.Up());
    const Bytes reply = sim.Exchange(Request(Long0, 0));
    EXPECT_FALSE(reply.empty());
    for (auto b : reply) EXPECT_NE(b, 0xFF) << "no preamble, so nothing to take for a frame";
}

TEST(SimFaults, SplitPausesInsideTheReply) {
    TSim sim(Fast({"--fault", "split=300"}));
    ASSERT_TRUE(sim.Up());
    sim.Write(Request(Long0, 0));
    const auto r = sim.Read(2s, 600ms);
    EXPECT_GT(r.LongestPause(), 200ms);
    const auto fields = Parse(r.All);
    EXPECT_TRUE(fields.ChecksumOk) << "the two parts make the whole reply";
    EXPECT_EQ(fields.Data.size(), 22u);
}

TEST(SimFaults, WrongAddressAndBadChecksum) {
    {
        TSim sim(Fast({"--fault", "wrong-address"}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(Long0, 0);
        EXPECT_EQ(Text(r.Address), "3E 00 00 00 01");
        EXPECT_TRUE(r.ChecksumOk) << "only the address is wrong";
    }
    {
        TSim sim(Fast({"--fault", "bad-checksum"}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(Long0, 0);
        EXPECT_EQ(Text(r.Address), "3E 00 00 00 00");
        EXPECT_EQ(r.Data.size(), 22u);
        EXPECT_FALSE(r.ChecksumOk);
    }
}

// What a modem line puts before a reply, and a reply without its data.
TEST(SimFaults, LineNoiseBeforeTheReplyAndStatusOnly) {
    {
        TSim sim(Fast({"--fault", "stray=85"}));
        ASSERT_TRUE(sim.Up());
        const Bytes bytes = sim.Exchange(Request(Long0, 1));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.front(), 0x55);
        const auto r = Parse(Bytes(bytes.begin() + 1, bytes.end()));
        EXPECT_EQ(r.Preambles, 5);
        EXPECT_TRUE(r.ChecksumOk);
    }
    {
        TSim sim(Fast({"--fault", "damaged-preamble"}));
        ASSERT_TRUE(sim.Up());
        const Bytes bytes = sim.Exchange(Request(Long0, 1));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.front(), 0x7F);
        const auto r = Parse(Bytes(bytes.begin() + 1, bytes.end()));
        EXPECT_EQ(r.Preambles, 4);
        EXPECT_TRUE(r.ChecksumOk);
    }
    {
        TSim sim(Fast({"--fault", "glued-burst", "--device", "drift=0"}));
        ASSERT_TRUE(sim.Up());
        const Bytes bytes = sim.Exchange(Request(Long0, 2));
        // The burst frame of command 1: 5 preambles and 16 bytes, then the reply.
        ASSERT_GT(bytes.size(), 21u);
        const auto burst = Parse(Bytes(bytes.begin(), bytes.begin() + 21));
        EXPECT_EQ(burst.Delimiter, 0x81);
        EXPECT_EQ(burst.Command, 1);
        EXPECT_TRUE(burst.ChecksumOk);
        const auto reply = Parse(Bytes(bytes.begin() + 21, bytes.end()));
        EXPECT_EQ(reply.Delimiter, 0x86);
        EXPECT_EQ(reply.Command, 2);
        EXPECT_TRUE(reply.ChecksumOk);
    }
    {
        TSim sim(Fast({"--fault", "status-only"}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(Long0, 1);
        EXPECT_EQ(r.ByteCount, 2);
        EXPECT_TRUE(r.Data.empty());
        EXPECT_TRUE(r.ChecksumOk);
    }
}

TEST(SimFaults, FloodSendsBurstFramesBackToBackForAWhile) {
    TSim sim(Fast({"--fault", "flood=300", "--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    sim.Write(Request(Long0, 0));
    const auto during = sim.Read(1s, 100ms, false);
    // The reply, then burst frames.
    EXPECT_GT(during.All.size(), 2000u);
    const Bytes burst = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x01};
    const auto at = std::search(during.All.begin(), during.All.end(), burst.begin(), burst.end());
    ASSERT_NE(at, during.All.end());
    EXPECT_TRUE(Parse(Bytes(at, at + 21)).ChecksumOk);
    EXPECT_TRUE(sim.Read(500ms, 200ms, false).All.empty()) << "the flood has ended";
}

TEST(SimFaults, HangupClosesTheTerminalAfterNRequests) {
    TSim sim(Fast({"--fault", "hangup=2"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_TRUE(sim.Ask(Long0, 0).ChecksumOk);
    EXPECT_TRUE(sim.Ask(Long0, 1).ChecksumOk);
    sim.Write(Request(Long0, 2));
    const auto r = sim.Read(2s);
    EXPECT_TRUE(r.All.empty());
    EXPECT_TRUE(r.HungUp);
    EXPECT_EQ(sim.WaitExit(2s), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(sim.Link));
}

TEST(SimFaults, BurstModeSendsUnsolicitedFrames) {
    TSim sim(Fast({"--fault", "burst=200", "--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    const auto r = sim.Read(1s, 100ms);
    const auto fields = Parse(r.All);
    EXPECT_EQ(fields.Delimiter, 0x81);
    EXPECT_EQ(Text(fields.Address), "FE 00 00 00 00");  // master and burst bits set
    EXPECT_EQ(fields.Command, 1);
    EXPECT_EQ(Text(fields.Data), "0C 42 2A 00 00");
    EXPECT_TRUE(fields.ChecksumOk);
    // Between bursts requests are still answered, with the burst bit set.
    tcflush(sim.Fd, TCIFLUSH);
    sim.Write(Request(Long0, 2));
    for (int i = 0; i < 5; ++i) {
        const auto reply = Parse(sim.Read(1s, 100ms).All);
        if (reply.Command != 2) continue;
        EXPECT_EQ(reply.Delimiter, 0x86);
        EXPECT_EQ(Text(reply.Address), "7E 00 00 00 00");
        return;
    }
    ADD_FAILURE() << "no reply to command 2";
}

TEST(SimFaults, BusyRefusesWithoutCarryingTheCommandOut) {
    TSim sim(Fast({"--fault", "busy,command=35"}));
    ASSERT_TRUE(sim.Up());
    const auto r = sim.Ask(Long0, 35, Join({{12}, FloatBytes(50.0f), FloatBytes(0.0f)}));
    EXPECT_EQ(r.ResponseCode, 32);
    EXPECT_EQ(r.ByteCount, 2);
    EXPECT_EQ(r.Status, 0x00);
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 3), 100.0f) << "the range as it was";
}

TEST(SimFaults, DelayedResponseRunsThrough33And34ToTheAnswer) {
    TSim sim(Fast({"--fault", "delayed,command=34"}));
    ASSERT_TRUE(sim.Up());
    const Bytes two = FloatBytes(2.0f), three = FloatBytes(3.0f);
    EXPECT_EQ(sim.Ask(Long0, 34, two).ResponseCode, 33);
    EXPECT_EQ(sim.Ask(Long0, 1).ResponseCode, 0) << "other commands are answered meanwhile";
    EXPECT_EQ(sim.Ask(Long0, 34, two).ResponseCode, 34);
    auto r = sim.Ask(Long0, 34, two);
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), Text(two));
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 11), 2.0f);
    // The same command with other data while one runs is a conflict.
    EXPECT_EQ(sim.Ask(Long0, 34, three).ResponseCode, 33);
    EXPECT_EQ(sim.Ask(Long0, 34, two).ResponseCode, 36);
    EXPECT_EQ(sim.Ask(Long0, 34, three).ResponseCode, 34);
    EXPECT_EQ(sim.Ask(Long0, 34, three).ResponseCode, 0);
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 11), 3.0f);
}

TEST(SimFaults, UpdateFailureWarnsOnReadsOfProcessDataOnly) {
    TSim sim(Fast({"--fault", "update-failure"}));
    ASSERT_TRUE(sim.Up());
    for (std::uint8_t command : {1, 2, 3}) {
        const auto r = sim.Ask(Long0, command);
        EXPECT_EQ(r.ResponseCode, 8) << int(command);
        EXPECT_FALSE(r.Data.empty()) << "a warning comes with the data";
    }
    EXPECT_EQ(sim.Ask(Long0, 9, {0}).ResponseCode, 8);
    EXPECT_EQ(sim.Ask(Long0, 33, {0}).ResponseCode, 8);
    EXPECT_EQ(sim.Ask(Long0, 0).ResponseCode, 0);
    EXPECT_EQ(sim.Ask(Long0, 15).ResponseCode, 0);
}

TEST(SimFaults, MoreStatusAvailableWithTheDeviceSpecificStatusInCommand48) {
    TSim sim(Fast({"--fault", "more-status"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(sim.Ask(Long0, 1).Status, 0x10);
    const auto r = sim.Ask(Long0, 48);
    EXPECT_EQ(r.Status, 0x10);
    ASSERT_EQ(r.Data.size(), 25u);
    EXPECT_EQ(r.Data[0], 0x01);
    Bytes seen(r.Data.begin(), r.Data.begin() + 9);
    EXPECT_EQ(sim.Ask(Long0, 48, seen).ResponseCode, 0) << "the master has seen it";
}

TEST(SimFaults, LimitsPickTheDeviceTheCommandAndTheNthRequest) {
    const Bytes second = {0x3E, 0, 0, 0, 1};  // the second device
    struct TStep {
        Bytes Address;
        std::uint8_t Command;
        int ResponseCode;
    };
    struct {
        const char* Fault;
        std::vector<TStep> Steps;
    } cases[] = {
        {"busy,device=2", {{Long0, 1, 0}, {second, 1, 32}, {Long0, 1, 0}}},
        {"busy,command=1", {{Long0, 0, 0}, {Long0, 1, 32}, {second, 1, 32}}},
        {"busy,request=2", {{Long0, 1, 0}, {second, 0, 32}, {Long0, 1, 0}}},
        {"busy,device=1,command=1,request=2",
         {{Long0, 1, 0}, {Long0, 0, 0}, {second, 1, 0}, {Long0, 1, 32}, {Long0, 1, 0}}},
        {"corrupt,request=2", {{Long0, 1, 0}, {Long0, 1, 0x88}, {Long0, 1, 0}}},
        {"silent,device=2", {{second, 1, -1}, {Long0, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fault);
        TSim sim(Fast({"--device", "", "--device", "", "--fault", c.Fault}));
        ASSERT_TRUE(sim.Up());
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            const TStep& step = c.Steps[i];
            const Bytes reply = sim.Exchange(Request(step.Address, step.Command), 400ms);
            if (step.ResponseCode < 0) EXPECT_TRUE(reply.empty());
            else EXPECT_EQ(Parse(reply).ResponseCode, step.ResponseCode);
        }
    }
}

// --- The program -------------------------------------------------------------

TEST(SimProgram, StopsCleanlyOnSignalsAndRemovesItsLink) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TSim sim(Fast());
        ASSERT_TRUE(sim.Up());
        EXPECT_EQ(std::filesystem::read_symlink(sim.Link).string(), sim.Path);
        EXPECT_EQ(sim.Stop(sig), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(sim.Link));
    }
}

TEST(SimProgram, TheLineIsRawAt1200BaudOddParity) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const termios& tio = sim.AsFound;
    EXPECT_EQ(cfgetospeed(&tio), B1200);
    EXPECT_EQ(cfgetispeed(&tio), B1200);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    // The pseudo-terminal driver always clears PARENB (it has no parity to
    // check), so only the odd-parity choice can be seen.
    EXPECT_TRUE(tio.c_cflag & PARODD);
    EXPECT_FALSE(tio.c_cflag & CSTOPB);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(tio.c_oflag & OPOST);
}

int RunSim(const std::vector<std::string>& args, std::string* out) {
    std::string command = std::string(HART_SIM_PATH);
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimProgram, HelpAndBadArguments) {
    std::string out;
    EXPECT_EQ(RunSim({"--help"}, &out), 0);
    EXPECT_NE(out.find("--link PATH"), std::string::npos);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                  {"--device", "poll=64"},
                                                                  {"--device", "tag=ABC~"},
                                                                  {"--device", "colour=red"},
                                                                  {"--fault", "delay"},
                                                                  {"--fault", "noise"},
                                                                  {"--device", "", "--device", "poll=0,id=1"},
                                                                  {"--device", "hart=6"},
                                                                  {"--device", "units=32"},
                                                                  {"--fault", "busy,device=2"},
                                                                  {"--fault", "busy,colour=1"},
                                                                  {"--fault", "busy,request=0"},
                                                                  {"--fault", "corrupt=noise"},
                                                                  {"--fault", "hangup=1,device=1"},
                                                                  {"--fault", "burst=100,command=1"}}) {
        out.clear();
        EXPECT_EQ(RunSim(args, &out), 2) << args.back() << ": " << out;
    }
}

TEST(SimProgram, TranscriptShowsFramesWithTheirMeaning) {
    char tmpl[] = "/tmp/hart-sim-transcript-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/transcript.txt";
    {
        TSim sim(Fast({"--transcript", file}));
        ASSERT_TRUE(sim.Up());
        sim.Ask(Long0, 1);
        Bytes bad = Request(Long0, 0);
        bad.back() ^= 0xFF;
        sim.Exchange(bad, 300ms);
        sim.Exchange(Request({0x00}, 1), 300ms);
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(dir);
    const std::string t = text.str();
    EXPECT_NE(
        t.find(
            "RX FF FF FF FF FF 82 3E 00 00 00 00 01 00 BD  request long 3E00000000 command 1 (read primary variable)"),
        std::string::npos)
        << t;
    EXPECT_NE(t.find("TX FF FF FF FF FF 86 3E 00 00 00 00 01 07 00 00 0C"), std::string::npos) << t;
    EXPECT_NE(t.find("response code 0"), std::string::npos) << t;
    EXPECT_NE(t.find("to device 1; checksum 43 should be BC"), std::string::npos) << t;
    EXPECT_NE(t.find("reply command 0 (read unique identifier), communication error 88"), std::string::npos) << t;
    EXPECT_NE(t.find("device 1 stays silent"), std::string::npos) << t;
}

}  // namespace
