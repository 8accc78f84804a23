// hart-sim seen from the line: the real program on a real pseudo-terminal,
// driven by a small scripted master of the test's own. The master builds its
// frames here, by hand, so it checks the simulator rather than repeating it.
#include "SimMaster.h"

#include <fstream>
#include <thread>

namespace {

using namespace simtest;

// --- Answers to the byte ---------------------------------------------------

struct TReadCase {
    std::uint8_t Command;
    const char* Data;
};

void PrintTo(const TReadCase& c, std::ostream* os) { *os << "command " << int(c.Command); }

class UniversalReads : public ::testing::TestWithParam<TReadCase> {};

TEST_P(UniversalReads, DefaultDeviceAnswersWithTheLayoutOfProtocolXml) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    const auto& c = GetParam();
    const Bytes reply = sim.Exchange(Request(kLong0, c.Command));
    Bytes expected = Hex("FF FF FF FF FF 86 3E 00 00 00 00");
    const Bytes data = Hex(c.Data);
    expected.push_back(c.Command);
    expected.push_back(static_cast<std::uint8_t>(data.size() + 2));
    expected.push_back(0);  // response code
    expected.push_back(0);  // device status
    expected.insert(expected.end(), data.begin(), data.end());
    expected.push_back(Xor(expected, 5, expected.size()));
    EXPECT_EQ(Text(reply), Text(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UniversalReads,
    ::testing::Values(
        // 254, expanded type 3E00, 5 preambles, revision 7, device 1, software 1,
        // hardware 1 / Bell 202, flags, id 000000, 5 preambles, 4 variables,
        // change counter 0, extended status, manufacturer 003E, distributor 003E, profile 1
        TReadCase{0, "FE 3E 00 05 07 01 01 08 00 00 00 00 05 04 00 00 00 00 3E 00 3E 01"},
        TReadCase{1, "0C 42 2A 00 00"},           // kPa, 42.5
        TReadCase{2, "41 2C CC CD 42 2A 00 00"},  // 10.8 mA, 42.5 %
        TReadCase{3, "41 2C CC CD 0C 42 2A 00 00 20 41 B8 00 00 39 42 2A 00 00 27 41 2C CC CD"}, TReadCase{7, "00 01"},
        TReadCase{12, "4C 93 55 30 15 05 12 04 12 15 34 D5 48 58 14 48 13 93 34 95 14 15 28 20"},
        // PT-101, SIM TRANSMITTER, 1 June 2024 (year minus 1900)
        TReadCase{13, "41 4B 71 C3 18 20 4C 93 60 51 20 4E 4C D2 54 50 54 A0 01 06 7C"},
        TReadCase{15, "00 00 0C 42 C8 00 00 00 00 00 00 3F 00 00 00 00 FA 01"}, TReadCase{16, "01 86 A1"},  // 100001
        TReadCase{20,
                  "48 41 52 54 2D 53 49 4D 20 50 52 45 53 53 55 52 45 20 54 52 41 4E 53 4D 49 54 54 45 52 20 20 "
                  "20"}),
    [](const auto& info) { return "Command" + std::to_string(info.param.Command); });

TEST(SimReplies, UnknownCommandGetsCommandNotImplemented) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const auto r = sim.Ask(kLong0, 200);
    EXPECT_TRUE(r.ChecksumOk);
    EXPECT_EQ(r.Command, 200);
    EXPECT_EQ(r.ResponseCode, 64);
    EXPECT_EQ(r.ByteCount, 2);
}

TEST(SimReplies, LoopCurrentAndPercentFollowTheRange) {
    struct {
        const char* Settings;
        float Current, Percent;
        std::uint8_t Status;
    } cases[] = {
        {"drift=0,pv=50,lrv=-50,urv=150", 12.0f, 50.0f, 0x00},
        {"drift=0,pv=120,urv=100", 20.5f, 120.0f, 0x04},  // output saturated high
        {"drift=0,pv=-10,urv=100", 3.8f, -10.0f, 0x04},   // and low
        {"drift=0,pv=500,urv=100", 20.5f, 500.0f, 0x05},  // beyond the sensor limit too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Settings);
        TSim sim(Fast({"--device", c.Settings}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(kLong0, 2);
        ASSERT_EQ(r.Data.size(), 8u);
        EXPECT_FLOAT_EQ(Float(r.Data, 0), c.Current);
        EXPECT_FLOAT_EQ(Float(r.Data, 4), c.Percent);
        EXPECT_EQ(r.Status, c.Status);
    }
}

TEST(SimReplies, PrimaryVariableWandersSlowlyByDefault) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const auto first = sim.Ask(kLong0, 3);
    std::this_thread::sleep_for(1500ms);
    const auto second = sim.Ask(kLong0, 3);
    ASSERT_EQ(first.Data.size(), 24u);
    ASSERT_EQ(second.Data.size(), 24u);
    const float pv1 = Float(first.Data, 5), pv2 = Float(second.Data, 5);
    EXPECT_NE(pv1, pv2);
    EXPECT_NEAR(pv1, 42.5f, 0.5f);
    EXPECT_NEAR(pv2, pv1, 0.5f);
    // The loop current is the primary variable's place in the range.
    EXPECT_NEAR(Float(second.Data, 0), 4.0f + 16.0f * pv2 / 100.0f, 0.01f);
}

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

TEST(SimFrames, BadChecksumAndBrokenFramesAreNotAnswered) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    Bytes bad = Request(kLong0, 0);
    bad.back() ^= 0x01;
    EXPECT_TRUE(sim.Exchange(bad, 400ms).empty());
    // One preamble only is no frame.
    Bytes one = Request(kLong0, 0);
    one.erase(one.begin(), one.begin() + 4);
    EXPECT_TRUE(sim.Exchange(one, 400ms).empty());
    // Noise, then a frame that stops half way: the pause drops it, and the next
    // request is found and answered.
    const Bytes good = Request(kLong0, 1);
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
    Bytes both = Request(kLong0, 1);
    const Bytes second = Request({0x00}, 2);
    both.insert(both.end(), second.begin(), second.end());
    sim.Write(both);
    const Bytes reply = sim.Read(1s, 400ms, false).All;
    // The long reply to command 1 (21 bytes), then the short one to command 2.
    ASSERT_EQ(reply.size(), 21u + 20u);
    EXPECT_EQ(Parse(Bytes(reply.begin(), reply.begin() + 21)).Command, 1);
    EXPECT_EQ(Parse(Bytes(reply.begin() + 21, reply.end())).Command, 2);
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

// --- Writes change the device ------------------------------------------------

TEST(SimWrites, WrittenValuesAreReadBackAndFlagTheConfigurationChange) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    // Tag FT-7, descriptor FLOW LOOP 7, date 24.12.2025.
    const Bytes tdd = Hex("19 4B 77 82 08 20 18 C3 D7 80 C3 CF 42 0D E0 82 08 20 18 0C 7D");
    auto r = sim.Ask(kLong0, 18, tdd);
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), Text(tdd));
    EXPECT_EQ(r.Status, 0x40);
    r = sim.Ask(kLong0, 13);
    EXPECT_EQ(Text(r.Data), Text(tdd));

    const Bytes message(24, 0x82);
    EXPECT_EQ(sim.Ask(kLong0, 17, message).ResponseCode, 0);
    EXPECT_EQ(Text(sim.Ask(kLong0, 12).Data), Text(message));

    EXPECT_EQ(sim.Ask(kLong0, 19, Hex("12 34 56")).ResponseCode, 0);
    EXPECT_EQ(Text(sim.Ask(kLong0, 16).Data), "12 34 56");

    // Three writes: the change counter of command 0 reads 3, and command 38
    // clears the flag only when it names that count.
    r = sim.Ask(kLong0, 0);
    ASSERT_EQ(r.Data.size(), 22u);
    EXPECT_EQ(Text(Bytes(r.Data.begin() + 14, r.Data.begin() + 16)), "00 03");
    r = sim.Ask(kLong0, 38, Hex("00 02"));
    EXPECT_EQ(r.ResponseCode, 9);
    EXPECT_EQ(r.Status, 0x40);
    r = sim.Ask(kLong0, 38, Hex("00 03"));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), "00 03");
    EXPECT_EQ(r.Status, 0x00);
}

TEST(SimWrites, NewPollingAddressMovesTheDeviceAndFixesItsCurrent) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    auto r = sim.Ask({0x00}, 6, Hex("03 00"));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Address), "00") << "the reply comes from the address the request went to";
    EXPECT_EQ(Text(r.Data), "03 00");
    EXPECT_TRUE(sim.Exchange(Request({0x00}, 7), 400ms).empty());
    r = sim.Ask({0x03}, 7);
    EXPECT_EQ(Text(r.Data), "03 00");
    r = sim.Ask({0x03}, 2);
    ASSERT_EQ(r.Data.size(), 8u);
    EXPECT_FLOAT_EQ(Float(r.Data, 0), 4.0f);
    EXPECT_EQ(r.Status, 0x40 | 0x08);  // configuration changed, loop current fixed
}

TEST(SimWrites, RefusedWritesLeaveTheDeviceUnchanged) {
    struct {
        const char* Settings;
        std::uint8_t Command;
        Bytes Data;
        std::uint8_t ResponseCode;
    } cases[] = {
        {"", 6, {}, 5},             // too few data bytes
        {"", 6, {64, 0}, 2},        // polling address beyond 63
        {"", 6, {1, 2}, 12},        // no such loop current mode
        {"", 17, Bytes(23, 0), 5},  // message one byte short
        {"", 18, Bytes(20, 0), 5},
        {"", 19, {1, 2}, 5},
        {"protect=1", 17, Bytes(24, 0), 7},  // write protected
        {"protect=1", 6, {1, 0}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Settings) + " command " + std::to_string(c.Command));
        TSim sim(Fast({"--device", c.Settings}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(kLong0, c.Command, c.Data);
        EXPECT_EQ(r.ResponseCode, c.ResponseCode);
        EXPECT_EQ(r.ByteCount, 2);
        EXPECT_EQ(r.Status & 0x40, 0) << "a refused write changes nothing";
        EXPECT_EQ(Text(sim.Ask(kLong0, 7).Data), "00 01");
        EXPECT_EQ(Text(sim.Ask(kLong0, 12).Data).substr(0, 8), "4C 93 55");
    }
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
        sim.Write(Request(kLong0, 0));
        const auto r = sim.Read(2s);
        ASSERT_EQ(r.All.size(), 38u);
        EXPECT_GT(r.Chunks.front().first - sent, 20ms) << "a turnaround of some tens of milliseconds";
        EXPECT_GT(r.Spread(), 150ms);
        EXPECT_LT(r.Spread(), 3s);
    }
    {
        TSim sim(Fast());
        ASSERT_TRUE(sim.Up());
        sim.Write(Request(kLong0, 0));
        const auto r = sim.Read(2s);
        EXPECT_EQ(r.All.size(), 38u);
        EXPECT_LT(r.Spread(), 100ms);
    }
}

// --- Faults ------------------------------------------------------------------

TEST(SimFaults, SilentNeverAnswers) {
    TSim sim(Fast({"--fault", "silent"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_TRUE(sim.Exchange(Request(kLong0, 0), 1s).empty());
}

TEST(SimFaults, DelayAnswersLate) {
    TSim sim(Fast({"--fault", "delay=2500"}));
    ASSERT_TRUE(sim.Up());
    sim.Write(Request(kLong0, 1));
    EXPECT_TRUE(sim.Read(2s).All.empty()) << "nothing within the 2000 ms a master waits";
    const auto r = Parse(sim.Read(3s).All);
    EXPECT_TRUE(r.ChecksumOk);
    EXPECT_EQ(r.Command, 1);
}

TEST(SimFaults, GarbageIsNoFrame) {
    TSim sim(Fast({"--fault", "garbage"}));
    ASSERT_TRUE(sim.Up());
    const Bytes reply = sim.Exchange(Request(kLong0, 0));
    EXPECT_FALSE(reply.empty());
    for (auto b : reply) EXPECT_NE(b, 0xFF) << "no preamble, so nothing to take for a frame";
}

TEST(SimFaults, SplitPausesInsideTheReply) {
    TSim sim(Fast({"--fault", "split=300"}));
    ASSERT_TRUE(sim.Up());
    sim.Write(Request(kLong0, 0));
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
        const auto r = sim.Ask(kLong0, 0);
        EXPECT_EQ(Text(r.Address), "3E 00 00 00 01");
        EXPECT_TRUE(r.ChecksumOk) << "only the address is wrong";
    }
    {
        TSim sim(Fast({"--fault", "bad-checksum"}));
        ASSERT_TRUE(sim.Up());
        const auto r = sim.Ask(kLong0, 0);
        EXPECT_EQ(Text(r.Address), "3E 00 00 00 00");
        EXPECT_EQ(r.Data.size(), 22u);
        EXPECT_FALSE(r.ChecksumOk);
    }
}

TEST(SimFaults, HangupClosesTheTerminalAfterNRequests) {
    TSim sim(Fast({"--fault", "hangup=2"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_TRUE(sim.Ask(kLong0, 0).ChecksumOk);
    EXPECT_TRUE(sim.Ask(kLong0, 1).ChecksumOk);
    sim.Write(Request(kLong0, 2));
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
    sim.Write(Request(kLong0, 2));
    for (int i = 0; i < 5; ++i) {
        const auto reply = Parse(sim.Read(1s, 100ms).All);
        if (reply.Command != 2) continue;
        EXPECT_EQ(reply.Delimiter, 0x86);
        EXPECT_EQ(Text(reply.Address), "7E 00 00 00 00");
        return;
    }
    ADD_FAILURE() << "no reply to command 2";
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
                                                                  {"--device", "", "--device", "poll=0,id=1"}}) {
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
        sim.Ask(kLong0, 1);
        Bytes bad = Request(kLong0, 0);
        bad.back() ^= 0xFF;
        sim.Exchange(bad, 300ms);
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
    EXPECT_NE(t.find("checksum 43 should be BC: ignored"), std::string::npos) << t;
}

}  // namespace
