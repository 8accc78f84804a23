// What hart-sim's commands do to the simulated device, seen from the line by
// the scripted master: the reads to the byte, the writes and their refusals,
// the commissioning commands and the two masters' status flags.
#include "SimMaster.h"

#include <ctime>
#include <thread>

namespace {

using namespace simtest;

// Response code, device status and data of one reply, for comparing in one go.
std::string Answer(const TReplyFields& r) {
    return std::to_string(r.ResponseCode) + " / " + Text({r.Status}) + " / " + Text(r.Data);
}

// --- Answers to the byte ---------------------------------------------------

struct TReadCase {
    std::uint8_t Command;
    const char* Request;
    const char* Data;
};

void PrintTo(const TReadCase& c, std::ostream* os) { *os << "command " << int(c.Command); }

class UniversalReads : public ::testing::TestWithParam<TReadCase> {};

TEST_P(UniversalReads, DefaultDeviceAnswersWithTheLayoutOfProtocolXml) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    const auto& c = GetParam();
    const Bytes reply = sim.Exchange(Request(Long0, c.Command, Hex(c.Request)));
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
        TReadCase{0, "", "FE 3E 00 05 07 01 01 08 00 00 00 00 05 04 00 00 00 00 3E 00 3E 01"},
        TReadCase{1, "", "0C 42 2A 00 00"},           // kPa, 42.5
        TReadCase{2, "", "41 2C CC CD 42 2A 00 00"},  // 10.8 mA, 42.5 %
        TReadCase{3, "", "41 2C CC CD 0C 42 2A 00 00 20 41 B8 00 00 39 42 2A 00 00 27 41 2C CC CD"},
        TReadCase{7, "", "00 01"}, TReadCase{8, "", "41 40 00 54"},  // pressure, temperature, not classified, current
        TReadCase{12, "", "4C 93 55 30 15 05 12 04 12 15 34 D5 48 58 14 48 13 93 34 95 14 15 28 20"},
        // PT-101, SIM TRANSMITTER, 1 June 2024 (year minus 1900)
        TReadCase{13, "", "41 4B 71 C3 18 20 4C 93 60 51 20 4E 4C D2 54 50 54 A0 01 06 7C"},
        // sensor A1B2, kPa, limits 400 and -100, minimum span 5
        TReadCase{14, "", "00 A1 B2 0C 43 C8 00 00 C2 C8 00 00 40 A0 00 00"},
        TReadCase{15, "", "00 00 0C 42 C8 00 00 00 00 00 00 3F 00 00 00 00 FA 01"},
        TReadCase{16, "", "01 86 A1"},  // 100001
        TReadCase{20, "",
                  "48 41 52 54 2D 53 49 4D 20 50 52 45 53 53 55 52 45 20 54 52 41 4E 53 4D 49 54 54 45 52 20 20 "
                  "20"},
        // variables 0 to 3: code, units, value
        TReadCase{33, "00 01 02 03", "00 0C 42 2A 00 00 01 20 41 B8 00 00 02 39 42 2A 00 00 03 27 41 2C CC CD"},
        TReadCase{48, "", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        // variable 0: sensor, kPa, limits, damping 0.5, minimum span, pressure, family
        // pressure, acquisition period 100 ms in 1/32 ms, properties
        TReadCase{54, "00", "00 00 A1 B2 0C 43 C8 00 00 C2 C8 00 00 3F 00 00 00 40 A0 00 00 41 05 00 00 0C 80 00"}),
    [](const auto& info) { return "Command" + std::to_string(info.param.Command); });

TEST(SimReplies, UnknownCommandGetsCommandNotImplemented) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const auto r = sim.Ask(Long0, 200);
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
        const auto r = sim.Ask(Long0, 2);
        ASSERT_EQ(r.Data.size(), 8u);
        EXPECT_FLOAT_EQ(Float(r.Data, 0), c.Current);
        EXPECT_FLOAT_EQ(Float(r.Data, 4), c.Percent);
        EXPECT_EQ(r.Status, c.Status);
    }
}

TEST(SimReplies, PrimaryVariableWandersSlowlyByDefault) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const auto first = sim.Ask(Long0, 3);
    std::this_thread::sleep_for(1500ms);
    const auto second = sim.Ask(Long0, 3);
    ASSERT_EQ(first.Data.size(), 24u);
    ASSERT_EQ(second.Data.size(), 24u);
    const float pv1 = Float(first.Data, 5), pv2 = Float(second.Data, 5);
    EXPECT_NE(pv1, pv2);
    EXPECT_NEAR(pv1, 42.5f, 0.5f);
    EXPECT_NEAR(pv2, pv1, 0.5f);
    // The loop current is the primary variable's place in the range.
    EXPECT_NEAR(Float(second.Data, 0), 4.0f + 16.0f * pv2 / 100.0f, 0.01f);
}

TEST(SimReplies, Command9GivesEachVariableWithItsStatusAndTheTimeOfDay) {
    TSim sim(Fast({"--device", "drift=0,pv=500"}));  // beyond the upper sensor limit
    ASSERT_TRUE(sim.Up());
    const auto r = sim.Ask(Long0, 9, Hex("F6 03"));  // the primary variable, variable 3 (the loop current)
    ASSERT_EQ(r.ResponseCode, 0);
    ASSERT_EQ(r.Data.size(), 1u + 2 * 8 + 4);
    EXPECT_EQ(Text(Bytes(r.Data.begin(), r.Data.begin() + 4)), "00 F6 41 0C");  // extended status, code, class, kPa
    EXPECT_FLOAT_EQ(Float(r.Data, 4), 500.0f);
    EXPECT_EQ(r.Data[8], 0x60) << "poor accuracy, limited high";
    EXPECT_EQ(Text(Bytes(r.Data.begin() + 9, r.Data.begin() + 12)), "03 54 27");
    EXPECT_FLOAT_EQ(Float(r.Data, 12), 20.5f);
    EXPECT_EQ(r.Data[16], 0xE0) << "good, limited high";
    // The time stamp counts 1/32 ms from local midnight.
    const std::uint32_t stamp = (std::uint32_t{r.Data[17]} << 24) | (std::uint32_t{r.Data[18]} << 16) |
                                (std::uint32_t{r.Data[19]} << 8) | r.Data[20];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const double seconds = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
    EXPECT_NEAR(stamp / 32000.0, seconds, 2.0);

    EXPECT_EQ(sim.Ask(Long0, 9, Hex("00 F3")).ResponseCode, 2) << "a variable the device lacks";
    EXPECT_EQ(sim.Ask(Long0, 33, Hex("07")).ResponseCode, 2);
    EXPECT_EQ(sim.Ask(Long0, 54, Hex("FA")).ResponseCode, 2);
}

// --- Writes change the device ------------------------------------------------

TEST(SimWrites, WrittenValuesAreReadBackAndFlagTheConfigurationChange) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    // Tag FT-7, descriptor FLOW LOOP 7, date 24.12.2025.
    const Bytes tdd = Hex("19 4B 77 82 08 20 18 C3 D7 80 C3 CF 42 0D E0 82 08 20 18 0C 7D");
    auto r = sim.Ask(Long0, 18, tdd);
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), Text(tdd));
    EXPECT_EQ(r.Status, 0x40);
    r = sim.Ask(Long0, 13);
    EXPECT_EQ(Text(r.Data), Text(tdd));

    const Bytes message(24, 0x82);
    EXPECT_EQ(sim.Ask(Long0, 17, message).ResponseCode, 0);
    EXPECT_EQ(Text(sim.Ask(Long0, 12).Data), Text(message));

    EXPECT_EQ(sim.Ask(Long0, 19, Hex("12 34 56")).ResponseCode, 0);
    EXPECT_EQ(Text(sim.Ask(Long0, 16).Data), "12 34 56");

    // Three writes: the change counter of command 0 reads 3, and command 38
    // clears the flag only when it names that count.
    r = sim.Ask(Long0, 0);
    ASSERT_EQ(r.Data.size(), 22u);
    EXPECT_EQ(Text(Bytes(r.Data.begin() + 14, r.Data.begin() + 16)), "00 03");
    r = sim.Ask(Long0, 38, Hex("00 02"));
    EXPECT_EQ(r.ResponseCode, 9);
    EXPECT_EQ(r.Status, 0x40);
    r = sim.Ask(Long0, 38, Hex("00 03"));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), "00 03");
    EXPECT_EQ(r.Status, 0x00);
}

TEST(SimWrites, NewPollingAddressMovesTheDeviceAndFixesItsCurrent) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    auto r = sim.Ask(Long0, 6, Hex("03 00"));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Data), "03 00");
    EXPECT_TRUE(sim.Exchange(Request({0x00}, 0), 400ms).empty());
    EXPECT_EQ(sim.Ask({0x03}, 0).Data.size(), 22u);
    r = sim.Ask(Long0, 7);
    EXPECT_EQ(Text(r.Data), "03 00");
    r = sim.Ask(Long0, 2);
    ASSERT_EQ(r.Data.size(), 8u);
    EXPECT_FLOAT_EQ(Float(r.Data, 0), 4.0f);
    EXPECT_EQ(r.Status, 0x40 | 0x08);  // configuration changed, loop current fixed
}

TEST(SimWrites, OlderDeviceTakesItsNewPollingAddressOnAShortFrameAndRepliesFromTheOldOne) {
    TSim sim(Fast({"--device", "hart=5"}));
    ASSERT_TRUE(sim.Up());
    auto r = sim.Ask({0x00}, 6, Hex("03 00"));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(Text(r.Address), "00") << "the reply comes from the address the request went to";
    EXPECT_TRUE(sim.Exchange(Request({0x00}, 7), 400ms).empty());
    EXPECT_EQ(Text(sim.Ask({0x03}, 7).Data), "03 00");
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
        const auto r = sim.Ask(Long0, c.Command, c.Data);
        EXPECT_EQ(r.ResponseCode, c.ResponseCode);
        EXPECT_EQ(r.ByteCount, 2);
        EXPECT_EQ(r.Status & 0x40, 0) << "a refused write changes nothing";
        EXPECT_EQ(Text(sim.Ask(Long0, 7).Data), "00 01");
        EXPECT_EQ(Text(sim.Ask(Long0, 12).Data).substr(0, 8), "4C 93 55");
    }
}

// --- Argument checks ---------------------------------------------------------

TEST(SimArguments, EveryWriteIsRefusedUnderWriteProtection) {
    // Each request would be accepted without the protection.
    const std::pair<std::uint8_t, Bytes> writes[] = {
        {6, Hex("01 00")},
        {17, Bytes(24, 0x82)},
        {18, Join({Bytes(18, 0x82), Hex("18 0C 7D")})},
        {19, Hex("00 00 07")},
        {34, FloatBytes(2.0f)},
        {35, Join({{12}, FloatBytes(50.0f), FloatBytes(0.0f)})},
        {36, {}},
        {37, {}},
        {44, {6}},
        {45, FloatBytes(4.0f)},
        {46, FloatBytes(20.0f)},
        {59, {8}},
        {108, {2}},
        {109, {1}},
    };
    TSim sim(Fast({"--device", "drift=0,protect=1"}));
    ASSERT_TRUE(sim.Up());
    for (const auto& [command, data] : writes) {
        SCOPED_TRACE("command " + std::to_string(command));
        const auto r = sim.Ask(Long0, command, data);
        EXPECT_EQ(r.ResponseCode, 7);
        EXPECT_EQ(r.ByteCount, 2);
    }
    // Nothing changed: no flag, the counter at 0, the range and units as they were.
    const auto id = sim.Ask(Long0, 0);
    EXPECT_EQ(id.Status, 0x00);
    ASSERT_EQ(id.Data.size(), 22u);
    EXPECT_EQ(Text(Bytes(id.Data.begin() + 14, id.Data.begin() + 16)), "00 00");
    EXPECT_EQ(Text(sim.Ask(Long0, 15).Data), "00 00 0C 42 C8 00 00 00 00 00 00 3F 00 00 00 01 FA 01");
}

TEST(SimArguments, Command18RefusesDatesThatDoNotExist) {
    struct {
        std::uint8_t Day, Month, Year;  // year minus 1900
        std::uint8_t ResponseCode;
    } cases[] = {
        {29, 2, 124, 0},  // 2024 is a leap year
        {29, 2, 123, 9}, {31, 4, 125, 9}, {0, 1, 125, 9},
        {1, 13, 125, 9}, {1, 0, 125, 9},  {31, 12, 255, 0},  // 2155, the last year the byte holds
        {1, 3, 0, 0},                                        // 1900, no leap year
        {29, 2, 0, 9},
    };
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    const Bytes tagAndDescriptor(18, 0x82);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Day) + "." + std::to_string(c.Month) + "." + std::to_string(1900 + c.Year));
        const auto r = sim.Ask(Long0, 18, Join({tagAndDescriptor, {c.Day, c.Month, c.Year}}));
        EXPECT_EQ(r.ResponseCode, c.ResponseCode);
        if (c.ResponseCode != 0) continue;
        const auto read = sim.Ask(Long0, 13);
        ASSERT_EQ(read.Data.size(), 21u);
        EXPECT_EQ(Text(Bytes(read.Data.begin() + 18, read.Data.end())), Text({c.Day, c.Month, c.Year}));
    }
}

TEST(SimArguments, OptionalRequestBytesOfCommands38And48) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    // Command 38: no counter (an older master) or the whole two-byte counter.
    EXPECT_EQ(sim.Ask(Long0, 38, {0}).ResponseCode, 5);
    EXPECT_EQ(sim.Ask(Long0, 38).ResponseCode, 0);
    // Command 48: nothing, or the first 9 bytes the master last read, which
    // the device compares with its own: a mismatch is a warning with the data.
    EXPECT_EQ(sim.Ask(Long0, 48, Bytes(5, 0)).ResponseCode, 5);
    auto r = sim.Ask(Long0, 48, Bytes(9, 0));
    EXPECT_EQ(r.ResponseCode, 0);
    EXPECT_EQ(r.Data.size(), 25u);
    Bytes seen(9, 0);
    seen[0] = 0x01;
    r = sim.Ask(Long0, 48, seen);
    EXPECT_EQ(r.ResponseCode, 14);
    EXPECT_EQ(r.Data.size(), 25u);
}

// --- Commissioning -----------------------------------------------------------

TEST(SimCommissioning, RangeWrittenWithCommand35IsReadBackAndMovesTheCurrent) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    const Bytes range = Join({{12}, FloatBytes(50.0f), FloatBytes(25.0f)});
    auto r = sim.Ask(Long0, 35, range);
    EXPECT_EQ(Answer(r), "0 / 40 / " + Text(range));
    r = sim.Ask(Long0, 15);
    ASSERT_EQ(r.Data.size(), 18u);
    EXPECT_FLOAT_EQ(Float(r.Data, 3), 50.0f);
    EXPECT_FLOAT_EQ(Float(r.Data, 7), 25.0f);
    r = sim.Ask(Long0, 2);  // 42.5 kPa is 70 % of 25..50 kPa
    ASSERT_EQ(r.Data.size(), 8u);
    EXPECT_FLOAT_EQ(Float(r.Data, 4), 70.0f);
    EXPECT_FLOAT_EQ(Float(r.Data, 0), 4.0f + 16.0f * 0.7f);

    // Range values in another unit are converted: 10 psi is 68.94757 kPa.
    EXPECT_EQ(sim.Ask(Long0, 35, Join({{6}, FloatBytes(10.0f), FloatBytes(0.0f)})).ResponseCode, 0);
    r = sim.Ask(Long0, 15);
    EXPECT_EQ(r.Data[2], 12) << "shown in the primary variable's units";
    EXPECT_FLOAT_EQ(Float(r.Data, 3), 68.94757f);
}

TEST(SimCommissioning, Command35ChecksTheRangeAgainstTheSensorLimits) {
    // Sensor limits -100 and 400 kPa, minimum span 5 kPa.
    struct {
        std::uint8_t Units;
        float Upper, Lower;
        std::uint8_t ResponseCode;
    } cases[] = {
        {32, 50, 0, 2},       // degrees C: no pressure unit
        {12, 600, 500, 13},   // both beyond the limits
        {12, 100, 450, 9},    // lower too high
        {12, 100, -200, 10},  // lower too low
        {12, 450, 0, 11},     // upper too high
        {12, -200, 0, 12},    // upper too low
        {12, 50, 50, 29},     // no span
        {12, 3, 0, 14},       // a span below the minimum: a warning, the range is taken
    };
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Upper) + " " + std::to_string(c.Lower));
        const auto r = sim.Ask(Long0, 35, Join({{c.Units}, FloatBytes(c.Upper), FloatBytes(c.Lower)}));
        EXPECT_EQ(r.ResponseCode, c.ResponseCode);
        EXPECT_EQ(r.Data.size(), c.ResponseCode == 14 ? 9u : 0u) << "a warning carries the data, an error none";
        const auto read = sim.Ask(Long0, 15);
        ASSERT_EQ(read.Data.size(), 18u);
        EXPECT_FLOAT_EQ(Float(read.Data, 3), c.ResponseCode == 14 ? 3.0f : 100.0f);
    }
}

TEST(SimCommissioning, Commands36And37TakeTheRangeFromTheProcess) {
    {
        TSim sim(Fast({"--device", "drift=0"}));
        ASSERT_TRUE(sim.Up());
        // The lower range value moves to 42.5 kPa and takes the span of 100 kPa with it.
        EXPECT_EQ(Answer(sim.Ask(Long0, 37)), "0 / 40 / ");
        auto r = sim.Ask(Long0, 15);
        EXPECT_FLOAT_EQ(Float(r.Data, 3), 142.5f);
        EXPECT_FLOAT_EQ(Float(r.Data, 7), 42.5f);
        EXPECT_EQ(sim.Ask(Long0, 36).ResponseCode, 29) << "upper equal to lower";
    }
    {
        TSim sim(Fast({"--device", "drift=0,pv=350"}));
        ASSERT_TRUE(sim.Up());
        // 350 + 100 would pass the upper sensor limit: held at 400, with a warning.
        EXPECT_EQ(sim.Ask(Long0, 37).ResponseCode, 14);
        auto r = sim.Ask(Long0, 15);
        EXPECT_FLOAT_EQ(Float(r.Data, 3), 400.0f);
        EXPECT_FLOAT_EQ(Float(r.Data, 7), 350.0f);
        EXPECT_EQ(sim.Ask(Long0, 36).ResponseCode, 29);
    }
    {
        TSim sim(Fast({"--device", "drift=0,pv=20"}));
        ASSERT_TRUE(sim.Up());
        EXPECT_EQ(sim.Ask(Long0, 36).ResponseCode, 0);
        EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 3), 20.0f);
    }
    {
        TSim sim(Fast({"--device", "drift=0,pv=500"}));
        ASSERT_TRUE(sim.Up());
        EXPECT_EQ(sim.Ask(Long0, 36).ResponseCode, 9) << "the process beyond the sensor limit";
        EXPECT_EQ(sim.Ask(Long0, 37).ResponseCode, 9);
    }
}

TEST(SimCommissioning, UnitsOfCommand44AreUsedEverywhereThePrimaryVariableShows) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(Answer(sim.Ask(Long0, 44, {6})), "0 / 40 / 06");  // psi
    constexpr double Psi = 6.894757;
    auto r = sim.Ask(Long0, 1);
    EXPECT_EQ(r.Data[0], 6);
    EXPECT_FLOAT_EQ(Float(r.Data, 1), static_cast<float>(42.5 / Psi));
    r = sim.Ask(Long0, 3);
    EXPECT_EQ(r.Data[4], 6);
    EXPECT_FLOAT_EQ(Float(r.Data, 5), static_cast<float>(42.5 / Psi));
    r = sim.Ask(Long0, 15);
    EXPECT_EQ(r.Data[2], 6);
    EXPECT_FLOAT_EQ(Float(r.Data, 3), static_cast<float>(100 / Psi));
    r = sim.Ask(Long0, 14);
    EXPECT_EQ(r.Data[3], 6);
    EXPECT_FLOAT_EQ(Float(r.Data, 4), static_cast<float>(400 / Psi));
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 33, {0}).Data, 2), static_cast<float>(42.5 / Psi));
    // The percent of range and the current do not depend on the units.
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 2).Data, 4), 42.5f);

    EXPECT_EQ(sim.Ask(Long0, 44, {32}).ResponseCode, 2) << "degrees C";
    EXPECT_EQ(sim.Ask(Long0, 44, {12}).ResponseCode, 0);
    EXPECT_EQ(Text(sim.Ask(Long0, 15).Data), "00 00 0C 42 C8 00 00 00 00 00 00 3F 00 00 00 00 FA 01")
        << "back in kPa, to the bit";
}

TEST(SimCommissioning, DampingOfCommand34) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(Answer(sim.Ask(Long0, 34, FloatBytes(2.0f))), "0 / 40 / " + Text(FloatBytes(2.0f)));
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 11), 2.0f);
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 54, {0}).Data, 13), 2.0f);
    EXPECT_EQ(sim.Ask(Long0, 34, FloatBytes(61.0f)).ResponseCode, 3);
    EXPECT_EQ(sim.Ask(Long0, 34, FloatBytes(-1.0f)).ResponseCode, 4);
    EXPECT_EQ(sim.Ask(Long0, 34, Hex("7F C0 00 00")).ResponseCode, 3) << "not a number";
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 15).Data, 11), 2.0f);
}

TEST(SimCommissioning, LoopTestWithCommand40FixesTheCurrentUntilEnded) {
    TSim sim(Fast({"--device", "drift=0"}));
    ASSERT_TRUE(sim.Up());
    auto r = sim.Ask(Long0, 40, FloatBytes(12.0f));
    EXPECT_EQ(Answer(r), "0 / 08 / " + Text(FloatBytes(12.0f))) << "fixed, and no configuration change";
    r = sim.Ask(Long0, 2);
    EXPECT_FLOAT_EQ(Float(r.Data, 0), 12.0f);
    EXPECT_FLOAT_EQ(Float(r.Data, 4), 42.5f) << "the percent of range follows the process";
    r = sim.Ask(Long0, 3);
    EXPECT_FLOAT_EQ(Float(r.Data, 0), 12.0f);
    EXPECT_FLOAT_EQ(Float(r.Data, 20), 12.0f);
    r = sim.Ask(Long0, 48);
    EXPECT_EQ(r.Data[13], 0x01) << "analog channel fixed";
    r = sim.Ask(Long0, 9, {3});
    EXPECT_EQ(r.Data[8], 0xB0) << "the loop current variable: fixed, constant";

    EXPECT_EQ(sim.Ask(Long0, 40, FloatBytes(25.0f)).ResponseCode, 3);
    EXPECT_EQ(sim.Ask(Long0, 40, FloatBytes(2.0f)).ResponseCode, 4);
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 2).Data, 0), 12.0f);

    r = sim.Ask(Long0, 40, FloatBytes(0.0f));
    EXPECT_EQ(Answer(r), "0 / 00 / " + Text(FloatBytes(0.0f)));
    EXPECT_FLOAT_EQ(Float(sim.Ask(Long0, 2).Data, 0), 10.8f);
    EXPECT_EQ(sim.Ask(Long0, 48).Data[13], 0x00);
}

TEST(SimCommissioning, LoopCurrentOfAMultidropDeviceCannotBeFixedOrTrimmed) {
    TSim sim(Fast({"--device", "poll=1"}));
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(sim.Ask(Long0, 40, FloatBytes(12.0f)).ResponseCode, 11);
    EXPECT_EQ(sim.Ask(Long0, 45, FloatBytes(4.0f)).ResponseCode, 11);
    EXPECT_EQ(sim.Ask(Long0, 46, FloatBytes(20.0f)).ResponseCode, 11);
}

TEST(SimCommissioning, TrimsNeedTheCurrentFixedAtTheirPoint) {
    TSim sim(Fast());
    ASSERT_TRUE(sim.Up());
    EXPECT_EQ(sim.Ask(Long0, 45, FloatBytes(4.02f)).ResponseCode, 9) << "the current is not fixed";
    ASSERT_EQ(sim.Ask(Long0, 40, FloatBytes(4.0f)).ResponseCode, 0);
    EXPECT_EQ(sim.Ask(Long0, 46, FloatBytes(19.97f)).ResponseCode, 9) << "fixed at 4 mA, not 20";
    EXPECT_EQ(sim.Ask(Long0, 45, FloatBytes(4.8f)).ResponseCode, 3);
    EXPECT_EQ(sim.Ask(Long0, 45, FloatBytes(3.2f)).ResponseCode, 4);
    EXPECT_EQ(Answer(sim.Ask(Long0, 45, FloatBytes(4.02f))), "0 / 48 / " + Text(FloatBytes(4.02f)));
    ASSERT_EQ(sim.Ask(Long0, 40, FloatBytes(20.0f)).ResponseCode, 0);
    EXPECT_EQ(Answer(sim.Ask(Long0, 46, FloatBytes(19.97f))), "0 / 48 / " + Text(FloatBytes(19.97f)));
    EXPECT_EQ(sim.Ask(Long0, 45, FloatBytes(4.02f)).ResponseCode, 9);
}

TEST(SimCommissioning, ResponsePreamblesFromTheOptionAndCommand59) {
    TSim sim(Fast({"--preambles", "8"}));
    ASSERT_TRUE(sim.Up());
    auto r = sim.Ask(Long0, 0);
    EXPECT_EQ(r.Preambles, 8);
    ASSERT_EQ(r.Data.size(), 22u);
    EXPECT_EQ(r.Data[12], 8) << "command 0 reports what the device sends";
    EXPECT_EQ(sim.Ask(Long0, 59, {21}).ResponseCode, 3);
    EXPECT_EQ(sim.Ask(Long0, 59, {4}).ResponseCode, 4);
    EXPECT_EQ(Answer(sim.Ask(Long0, 59, {10})), "0 / 40 / 0A");
    r = sim.Ask(Long0, 0);
    EXPECT_EQ(r.Preambles, 10);
    EXPECT_EQ(r.Data[12], 10);
}

// --- The two masters -----------------------------------------------------------

TEST(SimMasters, EachMasterHasItsOwnConfigurationChangedAndColdStartFlags) {
    TSim sim(Fast({"--device", "coldstart=1"}));
    ASSERT_TRUE(sim.Up());
    // The cold start shows once to each master, in its first reply.
    EXPECT_EQ(sim.Ask(Primary0, 0).Status, 0x20);
    EXPECT_EQ(sim.Ask(Primary0, 0).Status, 0x00);
    EXPECT_EQ(sim.Ask(Long0, 0).Status, 0x20);
    EXPECT_EQ(sim.Ask(Long0, 0).Status, 0x00);

    // A change by one master is flagged to both, and each clears it for itself.
    EXPECT_EQ(sim.Ask(Primary0, 19, Hex("00 00 07")).Status, 0x40);
    EXPECT_EQ(sim.Ask(Long0, 1).Status, 0x40);
    EXPECT_EQ(Answer(sim.Ask(Long0, 38, Hex("00 01"))), "0 / 00 / 00 01");
    EXPECT_EQ(sim.Ask(Long0, 1).Status, 0x00);
    EXPECT_EQ(sim.Ask(Primary0, 1).Status, 0x40) << "the secondary master's reset leaves the primary's flag";
    EXPECT_EQ(sim.Ask(Primary0, 38).Status, 0x00);
    EXPECT_EQ(sim.Ask(Primary0, 1).Status, 0x00);

    // A reset is a cold start for both; the fixed current ends with it.
    ASSERT_EQ(sim.Ask(Primary0, 40, FloatBytes(8.0f)).ResponseCode, 0);
    EXPECT_EQ(Answer(sim.Ask(Long0, 42)), "0 / 08 / ");
    EXPECT_EQ(sim.Ask(Primary0, 1).Status, 0x20);
    EXPECT_EQ(sim.Ask(Primary0, 1).Status, 0x00);
    EXPECT_EQ(sim.Ask(Long0, 1).Status, 0x20);
}

}  // namespace
