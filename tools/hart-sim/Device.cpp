/*
 * Simulates a HART pressure transmitter, from deciding whether a request is meant for it to
 * building the reply. Handle filters the request, notes which master asked, finds the command in a
 * table and calls its handler; BurstReply runs the same handlers without a request. Handlers that
 * succeed end in Make, or in Written when they changed the configuration, and both add the byte
 * from StatusByte. Pressures are held in kPa and converted by unit code, while process values are
 * computed afresh from the time since Start. Some flags are kept per master, so Master must be set
 * before a reply is made.
 */
#include "Device.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace hartsim {

namespace {

// Most significant byte first, the order HART uses for multi-byte values: 0x7FA00000 goes out as
// 7F A0 00 00.
void PutBits(Bytes& out, std::uint32_t bits) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void PutFloat(Bytes& out, float value) {
    // memcpy moves the IEEE 754 bits across without breaking the aliasing rules that a pointer
    // cast would break.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    PutBits(out, bits);
}

Bytes FloatData(float value) {
    Bytes out;
    PutFloat(out, value);
    return out;
}

// HART's "not applicable" float.
void PutNotANumber(Bytes& out) { PutBits(out, 0x7FA00000); }

// Reads four bytes from at onwards without a bounds check. The handlers rely on the MinData column
// of the command table, which Handle tests before it calls them.
float GetFloat(const Bytes& data, std::size_t at) {
    const std::uint32_t bits = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                               (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The top byte of value is dropped, so only the low 24 bits reach the reply.
void Put24(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

template <std::size_t N>
void PutArray(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Copies exactly N bytes and checks nothing: data must hold at least offset + N of them. The
// constructor meets this by packing to the target's own size, the write handlers through MinData.
template <std::size_t N>
void CopyTo(std::array<std::uint8_t, N>& target, const Bytes& data, std::size_t offset) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

// Used to echo written data. The limit cuts off surplus bytes a master may have sent, and a
// shorter input is returned whole, so an optional second byte is echoed only if it was there.
Bytes Head(const Bytes& data, std::size_t most) {
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(most, data.size())));
}

constexpr double Pi = 3.14159265358979323846;

// Device variable classifications: pressure, temperature, not classified, current.
constexpr std::uint8_t Classifications[4] = {65, 64, 0, 84};
// Unit codes of the variables whose unit is fixed; the pressure uses Config.Units instead.
constexpr std::uint8_t UnitDegC = 32, UnitPercent = 57, UnitMilliAmps = 39;
constexpr std::uint8_t FamilyTemperature = 4, FamilyPressure = 5, FamilyNone = 250;

// Device variable codes beyond the device's own 0 to 3.
constexpr std::uint8_t dvPercentOfRange = 244, dvLoopCurrent = 245, dvPrimary = 246, dvQuaternary = 249;

// Device variable status: process data quality in the top two bits, limits below.
constexpr std::uint8_t vsGood = 0xC0, vsFixed = 0x80, vsPoor = 0x40;
// vsConstant is both limit bits together, so a value marked with it counts as limited in both
// directions.
constexpr std::uint8_t vsLimitedHigh = 0x20, vsLimitedLow = 0x10, vsConstant = 0x30;

// The commands a device may burst, and the device variables a burst of 9 or 33 carries.
constexpr std::uint8_t BurstCommands[] = {1, 2, 3, 9, 33, 48};
// BurstReply bypasses the length check in Handle, so this list also supplies the data byte that
// commands 9 and 33 need at least.
const Bytes BurstVariables = {0, 1, 2, 3};

// Fixed current limits of command 40, and how far a trim may move the output.
constexpr float LowestFixedCurrent = 3.6f, HighestFixedCurrent = 23.0f, TrimReach = 0.5f;
constexpr float LongestDamping = 60.0f;
constexpr int FewestPreambles = 5, MostPreambles = 20;

// Acquisition period of every device variable, in 1/32 ms: 100 ms.
constexpr std::uint32_t AcquisitionPeriod = 100 * 32;

// Maps a variable code to the index 0 to 3 used in Classifications and DeviceVariable. Codes 246
// to 249 name the four dynamic variables in order, so 247 gives 247 - 246 = 1. Codes 244 and 245
// are second names for indexes 2 and 3. Any other code gives nullopt, which the handlers turn into
// a refusal.
std::optional<int> VariableIndex(std::uint8_t code) {
    if (code <= 3) return code;
    if (code >= dvPrimary && code <= dvQuaternary) return code - dvPrimary;
    if (code == dvPercentOfRange) return 2;
    if (code == dvLoopCurrent) return 3;
    return std::nullopt;
}

// HART time: 1/32 ms since local midnight.
std::uint32_t TimeOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const std::uint32_t ms =
        static_cast<std::uint32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000) +
        static_cast<std::uint32_t>(now.tv_nsec / 1'000'000);
    // The last millisecond of a day, 86,399,999, times 32 is about 2.76 billion: it fits 32
    // unsigned bits but would overflow a signed int.
    return ms * 32;
}

bool ValidDate(std::uint8_t day, std::uint8_t month, std::uint8_t yearSince1900) {
    if (month < 1 || month > 12 || day < 1) return false;
    // The year byte reaches from 1900 to 2155, so the century rules matter: 1900 and 2100 have no
    // 29 February, 2000 (byte 100) has one.
    const int year = 1900 + yearSince1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

// Gives the kPa in one unit of the given code: multiply to get kPa, divide to get back, as InUnits
// does. With code 7, 2.5 bar becomes 250 kPa. It also serves as the test for a supported unit,
// since a code that is not in the table returns nullopt.
std::optional<double> PressureUnitKpa(std::uint8_t code) {
    static const std::pair<std::uint8_t, double> units[] = {
        {2, 3.386389},    // inHg at 0 degrees C
        {5, 0.1333224},   // mmHg at 0 degrees C
        {6, 6.894757},    // psi
        {7, 100.0},       // bar
        {8, 0.1},         // mbar
        {9, 0.0980665},   // g/cm2
        {10, 98.0665},    // kg/cm2
        {11, 0.001},      // Pa
        {12, 1.0},        // kPa
        {13, 0.1333224},  // torr
        {14, 101.325},    // atm
        {237, 1000.0},    // MPa
    };
    for (const auto& [unit, kpa] : units)
        if (unit == code) return kpa;
    return std::nullopt;
}

// Packs text into HART's 6-bit characters, four to every three bytes, so 6 bytes hold 8
// characters. Longer text is cut and shorter text is padded with spaces. Lower case becomes upper
// case, and what the 6-bit set cannot express becomes a question mark.
Bytes PackAscii(const std::string& text, std::size_t byteLength) {
    const std::size_t chars = byteLength / 3 * 4;
    Bytes out(byteLength, 0);
    for (std::size_t i = 0; i < chars; ++i) {
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c < 0x20 || c > 0x5F) c = '?';
        // Dropping the two top bits folds 0x40..0x5F onto 0x00..0x1F and leaves 0x20..0x3F as they
        // are: 'A' (0x41) becomes 0x01 and a space stays 0x20. UnpackAscii reverses this.
        const unsigned code = c & 0x3F;
        const std::size_t bit = i * 6;  // position of the code's top bit in the byte string
        const std::size_t byte = bit / 8, shift = bit % 8;
        // A 6-bit code spans at most two bytes.
        const unsigned wide = code << (10 - shift);  // aligned to a 16-bit window
        // OR keeps the bits of the neighbouring character, which is why out starts as zeros.
        // Character 1 has bit 6, byte 0 and shift 6: its code is moved left by 4, so its top two
        // bits end byte 0 and the other four begin byte 1.
        out[byte] |= static_cast<std::uint8_t>(wide >> 8);
        // The last character ends exactly at the last byte, so the skipped write loses no bits.
        if (byte + 1 < byteLength) out[byte + 1] |= static_cast<std::uint8_t>(wide);
    }
    return out;
}

// The caller must supply byteLength readable bytes. Padding spaces are kept, so 6 bytes always
// give 8 characters.
std::string UnpackAscii(const std::uint8_t* bytes, std::size_t byteLength) {
    std::string text;
    const std::size_t chars = byteLength / 3 * 4;
    for (std::size_t i = 0; i < chars; ++i) {
        const std::size_t bit = i * 6, byte = bit / 8, shift = bit % 8;
        unsigned wide = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < byteLength) wide |= bytes[byte + 1];
        const unsigned code = (wide >> (10 - shift)) & 0x3F;
        // Codes below 0x20 stand for 0x40..0x5F and get that bit back: 0x01 becomes 0x41, 'A'.
        // Codes from 0x20 up are already ASCII.
        text.push_back(static_cast<char>(code < 0x20 ? code | 0x40 : code));
    }
    return text;
}

// --- The command table --------------------------------------------------------

struct TSimDevice::TCommandInfo {
    std::uint8_t Number;
    const char* Name;
    // A handler returns an empty result when the device is to stay silent, as ReadIdentityByTag
    // does for a foreign tag.
    THandled (TSimDevice::*Handler)(const TDeviceRequest&);
    std::uint8_t MinData;  // fewer data bytes: too few data bytes (5)
    bool Write;            // changes the configuration: refused while write protected (7)
    bool ReadsProcess;     // the update-failure fault turns its success into warning 8
};

// MinData is what lets the handlers index request.Data without checks of their own, so it must
// cover every byte a handler reads unconditionally. Command 18 needs 6 + 12 + 3 = 21 bytes for
// tag, descriptor and date; command 35 needs 1 + 4 + 4 = 9 for a unit and two floats. Optional
// bytes beyond that are tested in the handler. Commands 38, 40 and 42 are not marked as writes and
// so also work while the device is write protected.
const TSimDevice::TCommandInfo TSimDevice::Commands[] = {
    {0, "read unique identifier", &TSimDevice::ReadIdentity, 0, false, false},
    {1, "read primary variable", &TSimDevice::ReadPrimaryVariable, 0, false, true},
    {2, "read loop current and percent", &TSimDevice::ReadCurrentAndPercent, 0, false, true},
    {3, "read dynamic variables and loop current", &TSimDevice::ReadDynamicVariables, 0, false, true},
    {6, "write polling address", &TSimDevice::WritePollingAddress, 1, true, false},
    {7, "read loop configuration", &TSimDevice::ReadLoopConfiguration, 0, false, false},
    {8, "read variable classifications", &TSimDevice::ReadClassifications, 0, false, false},
    {9, "read device variables with status", &TSimDevice::ReadVariablesWithStatus, 1, false, true},
    {11, "read unique identifier by tag", &TSimDevice::ReadIdentityByTag, 6, false, false},
    {12, "read message", &TSimDevice::ReadMessage, 0, false, false},
    {13, "read tag, descriptor, date", &TSimDevice::ReadTagDescriptorDate, 0, false, false},
    {14, "read transducer information", &TSimDevice::ReadSensorInformation, 0, false, false},
    {15, "read device information", &TSimDevice::ReadOutputInformation, 0, false, false},
    {16, "read final assembly number", &TSimDevice::ReadFinalAssembly, 0, false, false},
    {17, "write message", &TSimDevice::WriteMessage, 24, true, false},
    {18, "write tag, descriptor, date", &TSimDevice::WriteTagDescriptorDate, 21, true, false},
    {19, "write final assembly number", &TSimDevice::WriteFinalAssembly, 3, true, false},
    {20, "read long tag", &TSimDevice::ReadLongTag, 0, false, false},
    {33, "read device variables", &TSimDevice::ReadVariables, 1, false, true},
    {34, "write damping", &TSimDevice::WriteDamping, 4, true, false},
    {35, "write range values", &TSimDevice::WriteRange, 9, true, false},
    {36, "set upper range value", &TSimDevice::SetUpperRange, 0, true, false},
    {37, "set lower range value", &TSimDevice::SetLowerRange, 0, true, false},
    {38, "reset configuration changed flag", &TSimDevice::ResetConfigChanged, 0, false, false},
    {40, "enter or exit fixed current mode", &TSimDevice::FixCurrent, 4, false, false},
    {41, "perform self test", &TSimDevice::SelfTest, 0, false, false},
    {42, "perform device reset", &TSimDevice::Reset, 0, false, false},
    {44, "write primary variable units", &TSimDevice::WriteUnits, 1, true, false},
    {45, "trim loop current zero", &TSimDevice::TrimZero, 4, true, false},
    {46, "trim loop current gain", &TSimDevice::TrimGain, 4, true, false},
    {48, "read additional device status", &TSimDevice::ReadAdditionalStatus, 0, false, false},
    {54, "read device variable information", &TSimDevice::ReadVariableInformation, 1, false, false},
    {59, "write number of response preambles", &TSimDevice::WritePreambles, 1, true, false},
    {108, "write burst mode command number", &TSimDevice::WriteBurstCommand, 1, true, false},
    {109, "burst mode control", &TSimDevice::ControlBurst, 1, true, false},
};

const TSimDevice::TCommandInfo* TSimDevice::FindCommand(std::uint8_t command) {
    for (const auto& info : Commands)
        if (info.Number == command) return &info;
    return nullptr;
}

// Returns null for a command the device does not have, so the result must be checked before it is
// used as text.
const char* TSimDevice::CommandName(std::uint8_t command) {
    const TCommandInfo* info = FindCommand(command);
    return info ? info->Name : nullptr;
}

// --- State ----------------------------------------------------------------------

TSimDevice::TSimDevice(const TDeviceConfig& config) : Config(config), Start(std::chrono::steady_clock::now()) {
    // Tag, descriptor and message are stored in packed form, just as they travel, so reads and
    // writes copy bytes and a tag can be compared without unpacking.
    CopyTo(Tag, PackAscii(Config.Tag, Tag.size()), 0);
    CopyTo(Descriptor, PackAscii(Config.Descriptor, Descriptor.size()), 0);
    CopyTo(Message, PackAscii(Config.Message, Message.size()), 0);
    // Filling with spaces first pads a short long tag; a longer one is cut to the array size.
    LongTag.fill(' ');
    std::copy_n(Config.LongTag.begin(), std::min(Config.LongTag.size(), LongTag.size()), LongTag.begin());
    // Every pressure in Config is given in Config.Units and turned into kPa here once. A unit code
    // that is not in the table counts as kPa.
    const double kpa = PressureUnitKpa(Config.Units).value_or(1.0);
    LowerRangeKpa = Config.LowerRange * kpa;
    UpperRangeKpa = Config.UpperRange * kpa;
    PrimaryKpaBase = Config.PrimaryValue * kpa;
    DriftKpa = Config.Drift * kpa;
    UpperLimitKpa = Config.UpperSensorLimit * kpa;
    LowerLimitKpa = Config.LowerSensorLimit * kpa;
    MinimumSpanKpa = Config.MinimumSpan * kpa;
    DampingSeconds = Config.Damping;
    // Both masters learn of the cold start independently, each from its own first reply.
    ColdStartPending = {Config.ColdStart, Config.ColdStart};
    // A device on a multidrop line (address other than 0) keeps its current fixed.
    LoopCurrentMode = Config.PollAddress == 0 ? 1 : 0;
}

// Builds the five address bytes from the low 14 bits of the device type and the 24-bit device id.
// Type 0xE123 gives 0x21 0x23, because the top two bits of the first byte are not part of the
// address.
std::array<std::uint8_t, 5> TSimDevice::LongAddress() const {
    return {static_cast<std::uint8_t>((Config.ExpandedDeviceType >> 8) & 0x3F),
            static_cast<std::uint8_t>(Config.ExpandedDeviceType), static_cast<std::uint8_t>(Config.DeviceId >> 16),
            static_cast<std::uint8_t>(Config.DeviceId >> 8), static_cast<std::uint8_t>(Config.DeviceId)};
}

// The two top bits of the address byte carry the master and burst flags, so they are masked off:
// 0x85 matches polling address 5.
bool TSimDevice::MatchesShort(std::uint8_t addressByte) const { return (addressByte & 0x3F) == Config.PollAddress; }

// Expects five readable bytes at address. The first is compared without its two flag bits, the
// other four exactly.
bool TSimDevice::MatchesLong(const std::uint8_t* address) const {
    const auto own = LongAddress();
    return (address[0] & 0x3F) == own[0] && std::equal(own.begin() + 1, own.end(), address + 1);
}

// Handle asks this before its own length check, so the size is tested here first. A broadcast with
// too little data therefore gets silence rather than an error reply.
bool TSimDevice::AnswersBroadcast(std::uint8_t command, const Bytes& data) const {
    return command == 11 && data.size() >= Tag.size() && std::equal(Tag.begin(), Tag.end(), data.begin());
}

// Uses the steady clock, so setting the system time does not make the simulated process jump.
// Reset moves Start and thereby begins the wander again.
double TSimDevice::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double TSimDevice::PrimaryKpa() const {
    // A slow, smooth wander around the configured value: two sines of
    // unrelated periods, so the value never repeats within a session.
    const double t = Seconds();
    // The weights add up to 1, so the value stays within DriftKpa of the base, and at time 0 both
    // sines are zero. Each call reads the clock again; code that tests a value and then uses it
    // must keep it in a local variable.
    const double wander = 0.7 * std::sin(2 * Pi * t / 47.0) + 0.3 * std::sin(2 * Pi * t / 13.0);
    return PrimaryKpaBase + DriftKpa * wander;
}

float TSimDevice::InUnits(double kpa) const {
    return static_cast<float>(kpa / PressureUnitKpa(Config.Units).value_or(1.0));
}

float TSimDevice::PrimaryVariable() const { return InUnits(PrimaryKpa()); }

float TSimDevice::SecondaryVariable() const {
    const double t = Seconds();
    // Wanders by at most 0.4 around 23 degrees C over a period of 300 s, and stands still when no
    // drift is configured.
    return static_cast<float>(23.0 + (Config.Drift != 0 ? 0.4 * std::sin(2 * Pi * t / 300.0) : 0.0));
}

float TSimDevice::PercentOfRange() const {
    const double span = UpperRangeKpa - LowerRangeKpa;
    // Prevents a division by zero when both range values are equal.
    if (span == 0) return 0.0f;
    // Not clamped: a pressure outside the range gives less than 0 or more than 100. A reversed
    // range works too, since the span is then negative: with 100 kPa as lower and 0 as upper
    // value, 25 kPa gives -75 / -100 = 75 percent.
    return static_cast<float>((PrimaryKpa() - LowerRangeKpa) / span * 100.0);
}

bool TSimDevice::CurrentFixed() const { return LoopCurrentMode == 0 || FixedCurrent.has_value(); }

// Works down by priority: loop current switched off (always 4 mA), then a current fixed by command
// 40, then the one that follows the pressure. saturated may be null, and it is only ever set true
// in the last case.
float TSimDevice::LoopCurrent(bool* saturated) const {
    if (saturated) *saturated = false;
    if (LoopCurrentMode == 0) return 4.0f;
    if (FixedCurrent) return *FixedCurrent;
    // 50 percent gives 4 + 8 = 12 mA. At 110 percent the result is 21.6 mA, which is held at 20.5
    // and reported as saturated.
    const double current = 4.0 + 16.0 * PercentOfRange() / 100.0;
    // The output stage saturates a little outside 4..20 mA.
    const double clamped = std::clamp(current, 3.8, 20.5);
    // An exact comparison is enough, because clamp returns the value itself when it lies within
    // the bounds.
    if (saturated) *saturated = clamped != current;
    return static_cast<float>(clamped);
}

std::optional<TSimDevice::TVariable> TSimDevice::DeviceVariable(std::uint8_t code) const {
    const auto index = VariableIndex(code);
    if (!index) return std::nullopt;
    switch (*index) {
        case 0: {
            // Read once, so the value and its limit status describe the same moment.
            const double pv = PrimaryKpa();
            std::uint8_t status = vsGood;
            if (pv > UpperLimitKpa) status = vsPoor | vsLimitedHigh;
            if (pv < LowerLimitKpa) status = vsPoor | vsLimitedLow;
            return TVariable{Classifications[0], Config.Units, InUnits(pv), status};
        }
        case 1:
            return TVariable{Classifications[1], UnitDegC, SecondaryVariable(), vsGood};
        case 2:
            return TVariable{Classifications[2], UnitPercent, PercentOfRange(), vsGood};
        default: {
            bool saturated = false;
            const float current = LoopCurrent(&saturated);
            std::uint8_t status = vsGood;
            // A fixed current is marked as limited both ways because it cannot follow the process.
            // This test comes before saturation, which has no meaning for a fixed output.
            if (CurrentFixed()) status = vsFixed | vsConstant;
            else if (saturated) status = vsGood | (current > 12.0f ? vsLimitedHigh : vsLimitedLow);
            return TVariable{Classifications[3], UnitMilliAmps, current, status};
        }
    }
}

// Not a pure read: it clears the pending cold start of the current master. Call it once for each
// reply that is really sent, after Master, MoreStatus and Unasked are set, or the master may never
// see the flag.
std::uint8_t TSimDevice::StatusByte() {
    std::uint8_t status = 0;
    if (ConfigChanged[Master]) status |= dsConfigChanged;
    if (ColdStartPending[Master]) {
        status |= dsColdStart;
        // Cleared by the first reply to that master; a burst does not count.
        if (!Unasked) ColdStartPending[Master] = false;
    }
    if (MoreStatus) status |= dsMoreStatus;
    bool saturated = false;
    LoopCurrent(&saturated);
    // Fixed and saturated exclude each other, so at most one of the two bits is set.
    if (CurrentFixed()) status |= dsLoopCurrentFixed;
    else if (saturated) status |= dsLoopCurrentSaturated;
    const double pv = PrimaryKpa();
    if (pv > UpperLimitKpa || pv < LowerLimitKpa) status |= dsPrimaryOutOfLimits;
    return status;
}

// Takes the status byte at the moment of the call. A handler must therefore change its state first
// if the reply is to show the change, or afterwards if it is not to, as Reset does.
TReply TSimDevice::Make(std::uint8_t rc, Bytes data) { return TReply{rc, StatusByte(), std::move(data)}; }

// Ends every configuration change. The flags and the counter are updated before Make, so this very
// reply already reports the change, and the other master finds its own flag set too. rc may be a
// warning, such as a span that is too small: the new values are in force all the same.
TReply TSimDevice::Written(Bytes data, std::uint8_t rc) {
    ConfigChanged = {true, true};
    ++ConfigChangeCounter;
    return Make(rc, std::move(data));
}

// Answers commands 0 and 11. Below revision 7 it is 12 bytes long; from revision 7 the same 12
// bytes, with another universal revision, are followed by ten more.
Bytes TSimDevice::Identity() const {
    Bytes d;
    d.push_back(254);
    if (Config.Revision < 7) {
        // HART 5: manufacturer and device type one byte each, then the revisions and the id.
        Put16(d, Config.ExpandedDeviceType);
        d.push_back(5);  // preambles the device needs in a request
        d.push_back(5);  // universal command revision
        d.push_back(Config.DeviceRevision);
        d.push_back(Config.SoftwareRevision);
        // The revision takes the upper five bits of the byte; the shift leaves the three
        // signalling bits at 0.
        d.push_back(static_cast<std::uint8_t>(Config.HardwareRevision << 3));
        d.push_back(0);  // flags
        Put24(d, Config.DeviceId);
        return d;
    }
    Put16(d, Config.ExpandedDeviceType);
    d.push_back(5);  // preambles the device needs in a request
    d.push_back(7);  // universal command revision
    d.push_back(Config.DeviceRevision);
    d.push_back(Config.SoftwareRevision);
    d.push_back(static_cast<std::uint8_t>(Config.HardwareRevision << 3));  // signalling 0: Bell 202 current
    d.push_back(0);                                                        // flags
    Put24(d, Config.DeviceId);
    d.push_back(static_cast<std::uint8_t>(Config.Preambles));  // preambles in a reply
    d.push_back(4);                                            // device variables
    Put16(d, ConfigChangeCounter);
    d.push_back(0);  // extended field device status
    Put16(d, Config.Manufacturer);
    Put16(d, Config.Distributor);
    d.push_back(1);  // profile: process automation device
    return d;
}

// --- Handling one request ---------------------------------------------------------

std::optional<TReply> TSimDevice::Handle(const TDeviceRequest& request) {
    // Both silent exits come before any member is changed, so a request for another device leaves
    // no trace here.
    if (request.Broadcast && !AnswersBroadcast(request.Command, request.Data)) return std::nullopt;
    // HART 7 keeps short frames for finding a device: command 0 alone.
    if (request.ShortFrame && Config.Revision >= 7 && request.Command != 0) return std::nullopt;
    // Index into the per-master flags: 1 for the primary master, 0 for the secondary. It has to be
    // set before a reply can be built, since StatusByte reads it.
    Master = request.Primary ? 1 : 0;
    MoreStatus = request.MoreStatus;
    if (request.Busy) return Refuse(rcBusy);
    const TCommandInfo* info = FindCommand(request.Command);
    if (!info) return Refuse(rcNotImplemented);
    if (request.Data.size() < info->MinData) return Refuse(rcTooFewDataBytes);
    if (info->Write && Config.WriteProtect) return Refuse(rcWriteProtected);
    // Comes after the length and protection checks, so a request that would fail those never
    // starts a delayed response.
    if (auto pending = DelayedStep(request)) return pending;
    auto reply = (this->*info->Handler)(request);
    // Only a plain success becomes the update-failure warning; an error or another warning from
    // the handler is kept.
    if (reply && request.UpdateFailure && info->ReadsProcess && reply->ResponseCode == rcSuccess)
        reply->ResponseCode = rcUpdateFailure;
    return reply;
}

// Plays a delayed response over three identical requests: the first is answered "initiated" and
// its data kept, the second "running", and for the third it returns nullopt so that Handle runs
// the handler. Nothing is executed or changed before that third request.
std::optional<TReply> TSimDevice::DelayedStep(const TDeviceRequest& request) {
    if (!Delayed) {
        if (!request.Delayed) return std::nullopt;
        Delayed = TDelayed{request.Command, request.Data};
        return Refuse(rcDelayedInitiated);
    }
    // Other commands are answered while the delayed one runs; the same
    // command with other data would need a second buffer the device lacks.
    if (Delayed->Command != request.Command) return std::nullopt;
    if (Delayed->Data != request.Data) return Refuse(rcDelayedConflict);
    // Polls counts the repeats: 0 on the second request, which is told to wait, and 1 on the
    // third, which gets through.
    if (Delayed->Polls++ == 0) return Refuse(rcDelayedRunning);
    Delayed.reset();
    return std::nullopt;
}

// Builds the reply the device sends unasked, as if the given master had requested it. It calls the
// handler directly, without the checks in Handle. WriteBurstCommand admits only numbers from
// BurstCommands, all of which have a table entry and a handler that does reply to the data given
// here.
TReply TSimDevice::BurstReply(bool primary) {
    Master = primary ? 1 : 0;
    MoreStatus = false;
    // Keeps StatusByte from clearing a pending cold start, and must be false again before the next
    // real request.
    Unasked = true;
    TDeviceRequest request;
    request.Command = BurstCommandNumber;
    if (request.Command == 9 || request.Command == 33) request.Data = BurstVariables;
    auto reply = (this->*FindCommand(request.Command)->Handler)(request);
    Unasked = false;
    return *reply;
}

// --- Identity and process data ----------------------------------------------------

TSimDevice::THandled TSimDevice::ReadIdentity(const TDeviceRequest&) { return Make(rcSuccess, Identity()); }

TSimDevice::THandled TSimDevice::ReadIdentityByTag(const TDeviceRequest& request) {
    // Only the device whose tag it is answers; any other stays silent.
    if (!std::equal(Tag.begin(), Tag.end(), request.Data.begin())) return std::nullopt;
    return Make(rcSuccess, Identity());
}

TSimDevice::THandled TSimDevice::ReadPrimaryVariable(const TDeviceRequest&) {
    Bytes d;
    d.push_back(Config.Units);
    PutFloat(d, PrimaryVariable());
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadCurrentAndPercent(const TDeviceRequest&) {
    Bytes d;
    PutFloat(d, LoopCurrent());
    PutFloat(d, PercentOfRange());
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadDynamicVariables(const TDeviceRequest&) {
    Bytes d;
    PutFloat(d, LoopCurrent());
    for (std::uint8_t code = 0; code < 4; ++code) {
        // Codes 0 to 3 exist in every configuration, so the result can be used without a test.
        const auto v = DeviceVariable(code);
        d.push_back(v->Units);
        PutFloat(d, v->Value);
    }
    return Make(rcSuccess, std::move(d));
}

// Each requested variable adds 8 bytes between the leading status byte and the closing time stamp:
// four variables give 1 + 32 + 4 = 37 bytes. Codes after the eighth are ignored, and a single
// unknown code refuses the whole request.
TSimDevice::THandled TSimDevice::ReadVariablesWithStatus(const TDeviceRequest& request) {
    Bytes d;
    d.push_back(0);  // extended field device status
    for (std::size_t slot = 0; slot < std::min<std::size_t>(request.Data.size(), 8); ++slot) {
        const std::uint8_t code = request.Data[slot];
        const auto v = DeviceVariable(code);
        if (!v) return Refuse(rcInvalidSelection);
        d.push_back(code);
        d.push_back(v->Classification);
        d.push_back(v->Units);
        PutFloat(d, v->Value);
        d.push_back(v->Status);
    }
    PutBits(d, TimeOfDay());  // when slot 0 was read
    return Make(rcSuccess, std::move(d));
}

// Shorter form of command 9: at most four variables of 6 bytes each, without classification,
// status or time. One unknown code refuses the whole request here as well.
TSimDevice::THandled TSimDevice::ReadVariables(const TDeviceRequest& request) {
    Bytes d;
    for (std::size_t slot = 0; slot < std::min<std::size_t>(request.Data.size(), 4); ++slot) {
        const std::uint8_t code = request.Data[slot];
        const auto v = DeviceVariable(code);
        if (!v) return Refuse(rcInvalidSelection);
        d.push_back(code);
        d.push_back(v->Units);
        PutFloat(d, v->Value);
    }
    return Make(rcSuccess, std::move(d));
}

// All branches write the same fields in the same order (serial number, unit, upper and lower
// limit, damping, minimum span, classification, family), so the reply is 28 bytes for every
// variable. Fields without a meaning are filled, not left out.
TSimDevice::THandled TSimDevice::ReadVariableInformation(const TDeviceRequest& request) {
    const std::uint8_t code = request.Data[0];
    const auto index = VariableIndex(code);
    if (!index) return Refuse(rcInvalidSelection);
    Bytes d;
    // Echoes the code as it was asked, so a request for 246 is answered with 246 and not with 0.
    d.push_back(code);
    switch (*index) {
        case 0:
            Put24(d, Config.SensorSerial);
            d.push_back(Config.Units);
            PutFloat(d, InUnits(UpperLimitKpa));
            PutFloat(d, InUnits(LowerLimitKpa));
            PutFloat(d, static_cast<float>(DampingSeconds));
            PutFloat(d, InUnits(MinimumSpanKpa));
            d.push_back(Classifications[0]);
            d.push_back(FamilyPressure);
            break;
        case 1:
            Put24(d, 0);
            d.push_back(UnitDegC);
            PutFloat(d, 85.0f);
            PutFloat(d, -40.0f);
            PutFloat(d, 0.0f);
            PutFloat(d, 1.0f);
            d.push_back(Classifications[1]);
            d.push_back(FamilyTemperature);
            break;
        default:
            // Percent of range and loop current are derived: no sensor, no limits.
            Put24(d, 0);
            d.push_back(*index == 2 ? UnitPercent : UnitMilliAmps);
            PutNotANumber(d);
            PutNotANumber(d);
            PutFloat(d, 0.0f);
            PutNotANumber(d);
            d.push_back(Classifications[*index]);
            d.push_back(FamilyNone);
            break;
    }
    PutBits(d, AcquisitionPeriod);
    d.push_back(0);  // properties
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadLoopConfiguration(const TDeviceRequest&) {
    return Make(rcSuccess, Bytes{Config.PollAddress, LoopCurrentMode});
}

TSimDevice::THandled TSimDevice::ReadClassifications(const TDeviceRequest&) {
    return Make(rcSuccess, Bytes(std::begin(Classifications), std::end(Classifications)));
}

TSimDevice::THandled TSimDevice::ReadMessage(const TDeviceRequest&) {
    Bytes d;
    PutArray(d, Message);
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadTagDescriptorDate(const TDeviceRequest&) {
    Bytes d;
    PutArray(d, Tag);
    PutArray(d, Descriptor);
    PutArray(d, Config.Date);
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadSensorInformation(const TDeviceRequest&) {
    Bytes d;
    Put24(d, Config.SensorSerial);
    d.push_back(Config.Units);
    // Limits are held in kPa and converted on each read, so they follow a change of units by
    // command 44.
    PutFloat(d, InUnits(UpperLimitKpa));
    PutFloat(d, InUnits(LowerLimitKpa));
    PutFloat(d, InUnits(MinimumSpanKpa));
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadOutputInformation(const TDeviceRequest&) {
    Bytes d;
    d.push_back(0);  // alarm selection: high
    d.push_back(0);  // transfer function: linear
    d.push_back(Config.Units);
    PutFloat(d, InUnits(UpperRangeKpa));
    PutFloat(d, InUnits(LowerRangeKpa));
    PutFloat(d, static_cast<float>(DampingSeconds));
    d.push_back(Config.WriteProtect ? 1 : 0);
    d.push_back(250);
    d.push_back(1);  // the primary variable drives the analog output
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadFinalAssembly(const TDeviceRequest&) {
    Bytes d;
    Put24(d, Config.FinalAssembly);
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadLongTag(const TDeviceRequest&) {
    Bytes d;
    PutArray(d, LongTag);
    return Make(rcSuccess, std::move(d));
}

TSimDevice::THandled TSimDevice::ReadAdditionalStatus(const TDeviceRequest& request) {
    // A master may send the first 9 bytes it last read; the device then says
    // whether they still hold.
    if (!request.Data.empty() && request.Data.size() < 9) return Refuse(rcTooFewDataBytes);
    Bytes d(25, 0);
    if (MoreStatus) d[0] = 0x01;  // the device-specific condition
    bool saturated = false;
    LoopCurrent(&saturated);
    if (CurrentFixed()) d[13] = 0x01;  // analog channel fixed
    else if (saturated) d[10] = 0x01;  // analog channel saturated
    // Compares only the first 9 bytes, so the analog channel flags in bytes 10 and 13 never cause
    // a mismatch. With MoreStatus set, nine zero bytes mismatch at byte 0.
    const bool mismatch = request.Data.size() >= 9 && !std::equal(d.begin(), d.begin() + 9, request.Data.begin());
    return Make(mismatch ? rcStatusMismatch : rcSuccess, std::move(d));
}

// --- Writes -------------------------------------------------------------------------

TSimDevice::THandled TSimDevice::WritePollingAddress(const TDeviceRequest& request) {
    const Bytes& data = request.Data;
    // Nothing is stored until both the address and the mode have passed, so a refused request
    // leaves the old pair in force.
    const std::uint8_t address = data[0];
    if (address > 63) return Refuse(rcInvalidSelection);
    // An older master sends the address alone: the current then follows it.
    const std::uint8_t mode = data.size() >= 2 ? data[1] : (address == 0 ? 1 : 0);
    if (mode > 1) return Refuse(rcInvalidModeSelection);
    Config.PollAddress = address;
    LoopCurrentMode = mode;
    // Drops a current fixed by command 40, so that it does not come back when the loop current is
    // switched on again later.
    if (mode == 0) FixedCurrent.reset();
    return Written(Bytes{address, mode});
}

TSimDevice::THandled TSimDevice::WriteMessage(const TDeviceRequest& request) {
    // Stored as received, already packed; the echo is then taken from the stored copy.
    CopyTo(Message, request.Data, 0);
    Bytes d;
    PutArray(d, Message);
    return Written(std::move(d));
}

TSimDevice::THandled TSimDevice::WriteTagDescriptorDate(const TDeviceRequest& request) {
    const Bytes& data = request.Data;
    // Checked before the first copy, so a bad date leaves tag and descriptor unchanged too. The
    // three parts lie at offsets 0, 6 and 18.
    if (!ValidDate(data[18], data[19], data[20])) return Refuse(rcInvalidDate);
    CopyTo(Tag, data, 0);
    CopyTo(Descriptor, data, 6);
    CopyTo(Config.Date, data, 18);
    return Written(Head(data, 21));
}

TSimDevice::THandled TSimDevice::WriteFinalAssembly(const TDeviceRequest& request) {
    const Bytes& data = request.Data;
    Config.FinalAssembly = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
    return Written(Head(data, 3));
}

TSimDevice::THandled TSimDevice::WriteDamping(const TDeviceRequest& request) {
    const float seconds = GetFloat(request.Data, 0);
    // Negated on purpose: every comparison with a not-a-number is false, so "seconds >
    // LongestDamping" would let it through.
    if (!(seconds <= LongestDamping)) return Refuse(rcTooLarge);  // not-a-number included
    if (seconds < 0) return Refuse(rcTooSmall);
    DampingSeconds = seconds;
    return Written(FloatData(seconds));
}

// The data holds a unit code, the upper value, then the lower value. The unit applies to this
// request alone and Config.Units stays as it is. Only equal values are refused as a span; an upper
// value below the lower one is accepted and reverses the output.
TSimDevice::THandled TSimDevice::WriteRange(const TDeviceRequest& request) {
    const Bytes& data = request.Data;
    const auto kpa = PressureUnitKpa(data[0]);
    if (!kpa) return Refuse(rcInvalidSelection);
    const double upper = GetFloat(data, 1) * *kpa, lower = GetFloat(data, 5) * *kpa;
    // Written so that a value that is not a number fails every test.
    const bool lowerHigh = !(lower <= UpperLimitKpa), lowerLow = !(lower >= LowerLimitKpa);
    const bool upperHigh = !(upper <= UpperLimitKpa), upperLow = !(upper >= LowerLimitKpa);
    // With both values outside the limits one combined code is returned; the four tests below name
    // the single value at fault. A not-a-number is both too high and too low, and is reported as
    // too high.
    if ((lowerHigh || lowerLow) && (upperHigh || upperLow)) return Refuse(rcRangeOutOfLimits);
    if (lowerHigh) return Refuse(rcLowerRangeTooHigh);
    if (lowerLow) return Refuse(rcLowerRangeTooLow);
    if (upperHigh) return Refuse(rcUpperRangeTooHigh);
    if (upperLow) return Refuse(rcUpperRangeTooLow);
    if (upper == lower) return Refuse(rcInvalidSpan);
    UpperRangeKpa = upper;
    LowerRangeKpa = lower;
    // The span check is a warning after the fact: the range is already stored and the change is
    // counted.
    return Written(Head(data, 9), std::abs(upper - lower) < MinimumSpanKpa ? rcSpanTooSmall : rcSuccess);
}

// Makes the present pressure the 100 percent point. The lower value stays, so the span changes,
// and one below the minimum is stored with a warning.
TSimDevice::THandled TSimDevice::SetUpperRange(const TDeviceRequest&) {
    // One sample serves the checks and the store; a second call could return a pressure that was
    // never checked.
    const double pv = PrimaryKpa();
    if (pv > UpperLimitKpa) return Refuse(rcProcessTooHigh);
    if (pv < LowerLimitKpa) return Refuse(rcProcessTooLow);
    if (pv == LowerRangeKpa) return Refuse(rcInvalidSpan);
    UpperRangeKpa = pv;
    return Written({}, std::abs(UpperRangeKpa - LowerRangeKpa) < MinimumSpanKpa ? rcSpanTooSmall : rcSuccess);
}

// Makes the present pressure the 0 percent point. With a range of 0 to 100 kPa and a pressure of
// 10, the new range is 10 to 110. If the upper sensor limit is 105, the upper value stops there
// and the reply says it was pushed.
TSimDevice::THandled TSimDevice::SetLowerRange(const TDeviceRequest&) {
    const double pv = PrimaryKpa();
    if (pv > UpperLimitKpa) return Refuse(rcProcessTooHigh);
    if (pv < LowerLimitKpa) return Refuse(rcProcessTooLow);
    // The span stays; the upper range value moves with the lower one, but
    // not past a sensor limit.
    const double upper = std::clamp(pv + (UpperRangeKpa - LowerRangeKpa), LowerLimitKpa, UpperLimitKpa);
    // Happens when the pressure sits on the limit the upper value is held at, which would leave no
    // span at all.
    if (upper == pv) return Refuse(rcInvalidSpan);
    // Needs the old range values, so it must be worked out before the two assignments below.
    const bool held = upper != pv + (UpperRangeKpa - LowerRangeKpa);
    LowerRangeKpa = pv;
    UpperRangeKpa = upper;
    return Written({}, held ? rcUpperRangePushed : rcSuccess);
}

// Only the unit code changes. Range, limits and base value are held in kPa and need no conversion:
// 100 kPa simply reads as 1.0 once the unit is bar.
TSimDevice::THandled TSimDevice::WriteUnits(const TDeviceRequest& request) {
    const std::uint8_t units = request.Data[0];
    if (!PressureUnitKpa(units)) return Refuse(rcInvalidSelection);
    Config.Units = units;
    return Written(Bytes{units});
}

TSimDevice::THandled TSimDevice::TrimZero(const TDeviceRequest& request) {
    return TrimCurrent(request, 4.0f, ZeroTrim);
}

TSimDevice::THandled TSimDevice::TrimGain(const TDeviceRequest& request) {
    return TrimCurrent(request, 20.0f, GainTrim);
}

// Shared by commands 45 and 46, which differ in the trim point (4 or 20 mA) and in the member that
// takes the result. A meter reading of 4.1 mA at the 4 mA point gives a trim of about 0.1;
// readings more than 0.5 mA away are refused.
TSimDevice::THandled TSimDevice::TrimCurrent(const TDeviceRequest& request, float point, float& trim) {
    // The master has fixed the current at the trim point with command 40 and
    // sends what its meter reads.
    if (LoopCurrentMode == 0) return Refuse(rcLoopCurrentNotActive);
    // Exact comparison is fine, as 4 and 20 have exact float forms and FixCurrent stores the value
    // it received unchanged.
    if (!FixedCurrent || *FixedCurrent != point) return Refuse(rcWrongCurrentMode);
    const float measured = GetFloat(request.Data, 0);
    // Negated so that a not-a-number is refused as well.
    if (!(measured <= point + TrimReach)) return Refuse(rcTooLarge);
    if (measured < point - TrimReach) return Refuse(rcTooSmall);
    trim = measured - point;
    return Written(FloatData(measured));
}

TSimDevice::THandled TSimDevice::WritePreambles(const TDeviceRequest& request) {
    const std::uint8_t count = request.Data[0];
    if (count > MostPreambles) return Refuse(rcTooLarge);
    if (count < FewestPreambles) return Refuse(rcTooSmall);
    Config.Preambles = count;
    return Written(Bytes{count});
}

TSimDevice::THandled TSimDevice::WriteBurstCommand(const TDeviceRequest& request) {
    // A second byte names the burst message; this device has one, message 0.
    const Bytes& data = request.Data;
    if (data.size() >= 2 && data[1] != 0) return Refuse(rcInvalidBurstMessage);
    // The list is narrower than the command table: BurstReply can supply data only for the
    // commands named there.
    if (std::find(std::begin(BurstCommands), std::end(BurstCommands), data[0]) == std::end(BurstCommands))
        return Refuse(rcInvalidSelection);
    BurstCommandNumber = data[0];
    return Written(Head(data, 2));
}

TSimDevice::THandled TSimDevice::ControlBurst(const TDeviceRequest& request) {
    // 0 off, 1 on; the codes above 1 are for wireless links.
    const Bytes& data = request.Data;
    if (data.size() >= 2 && data[1] != 0) return Refuse(rcInvalidBurstMessage);
    if (data[0] > 1) return Refuse(rcInvalidSelection);
    // Only switches the mode; the command chosen with command 108 is kept while burst is off.
    Config.Burst = data[0] == 1;
    return Written(Head(data, 2));
}

// --- Other commands -------------------------------------------------------------------

TSimDevice::THandled TSimDevice::ResetConfigChanged(const TDeviceRequest& request) {
    // A master of an older revision sends no counter; one that sends it
    // must send the current one, so a change it has not seen stays flagged.
    const Bytes& data = request.Data;
    // The counter is optional but two bytes long, which MinData cannot express, so a single byte
    // is refused here.
    if (data.size() == 1) return Refuse(rcTooFewDataBytes);
    if (data.size() >= 2) {
        const std::uint16_t counter = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        if (counter != ConfigChangeCounter) return Refuse(rcCounterMismatch);
    }
    // Clears the flag of the asking master alone; the other one keeps its flag until it resets it
    // itself. Done before Make, so this reply already shows the flag cleared.
    ConfigChanged[Master] = false;
    Bytes d;
    Put16(d, ConfigChangeCounter);
    return Make(rcSuccess, std::move(d));
}

// Accepts 0 or a value from 3.6 to 23 mA. That is wider than the 3.8 to 20.5 mA of normal output,
// because LoopCurrent returns a fixed current before it clamps.
TSimDevice::THandled TSimDevice::FixCurrent(const TDeviceRequest& request) {
    // 0 mA leaves fixed current mode; a loop test is no configuration change.
    if (LoopCurrentMode == 0) return Refuse(rcLoopCurrentNotActive);
    const float current = GetFloat(request.Data, 0);
    if (!(current <= HighestFixedCurrent)) return Refuse(rcTooLarge);
    // Zero has to be recognised before the lower limit is tested, or leaving the mode would be
    // refused as too small.
    if (current == 0) FixedCurrent.reset();
    else if (current < LowestFixedCurrent) return Refuse(rcTooSmall);
    else FixedCurrent = current;
    return Make(rcSuccess, FloatData(current));
}

TSimDevice::THandled TSimDevice::SelfTest(const TDeviceRequest&) { return Make(rcSuccess); }

TSimDevice::THandled TSimDevice::Reset(const TDeviceRequest&) {
    // The reply goes out first; then the device starts again as after power-up.
    TReply reply = Make(rcSuccess);
    ColdStartPending = {true, true};
    // Only passing state is dropped: fixed current, delayed response and the clock of the wander.
    // Configuration, range values and the change counter survive, as in a device that stores them
    // permanently.
    FixedCurrent.reset();
    Delayed.reset();
    Start = std::chrono::steady_clock::now();
    return reply;
}

}  // namespace hartsim
