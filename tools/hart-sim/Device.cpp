#include "Device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hartsim {

namespace {

void PutFloat(Bytes& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Put24(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

template <std::size_t N>
void PutArray(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
void CopyTo(std::array<std::uint8_t, N>& target, const Bytes& data, std::size_t offset) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

constexpr double kPi = 3.14159265358979323846;

// Device variable classifications: pressure, temperature, not classified, current.
constexpr std::uint8_t kClassifications[4] = {65, 64, 0, 84};
constexpr std::uint8_t kUnitDegC = 32, kUnitPercent = 57, kUnitMilliAmps = 39;

}  // namespace

Bytes PackAscii(const std::string& text, std::size_t byteLength) {
    const std::size_t chars = byteLength / 3 * 4;
    Bytes out(byteLength, 0);
    for (std::size_t i = 0; i < chars; ++i) {
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c < 0x20 || c > 0x5F) c = '?';
        const unsigned code = c & 0x3F;
        const std::size_t bit = i * 6;  // position of the code's top bit in the byte string
        const std::size_t byte = bit / 8, shift = bit % 8;
        // A 6-bit code spans at most two bytes.
        const unsigned wide = code << (10 - shift);  // aligned to a 16-bit window
        out[byte] |= static_cast<std::uint8_t>(wide >> 8);
        if (byte + 1 < byteLength) out[byte + 1] |= static_cast<std::uint8_t>(wide);
    }
    return out;
}

std::string UnpackAscii(const std::uint8_t* bytes, std::size_t byteLength) {
    std::string text;
    const std::size_t chars = byteLength / 3 * 4;
    for (std::size_t i = 0; i < chars; ++i) {
        const std::size_t bit = i * 6, byte = bit / 8, shift = bit % 8;
        unsigned wide = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < byteLength) wide |= bytes[byte + 1];
        const unsigned code = (wide >> (10 - shift)) & 0x3F;
        text.push_back(static_cast<char>(code < 0x20 ? code | 0x40 : code));
    }
    return text;
}

TSimDevice::TSimDevice(const TDeviceConfig& config)
    : Config(config), ColdStartPending(config.ColdStart), Start(std::chrono::steady_clock::now()) {
    CopyTo(Tag, PackAscii(Config.Tag, Tag.size()), 0);
    CopyTo(Descriptor, PackAscii(Config.Descriptor, Descriptor.size()), 0);
    CopyTo(Message, PackAscii(Config.Message, Message.size()), 0);
    LongTag.fill(' ');
    std::copy_n(Config.LongTag.begin(), std::min(Config.LongTag.size(), LongTag.size()), LongTag.begin());
    // A device on a multidrop line (address other than 0) keeps its current fixed.
    LoopCurrentMode = Config.PollAddress == 0 ? 1 : 0;
}

std::array<std::uint8_t, 5> TSimDevice::LongAddress() const {
    return {static_cast<std::uint8_t>((Config.ExpandedDeviceType >> 8) & 0x3F),
            static_cast<std::uint8_t>(Config.ExpandedDeviceType), static_cast<std::uint8_t>(Config.DeviceId >> 16),
            static_cast<std::uint8_t>(Config.DeviceId >> 8), static_cast<std::uint8_t>(Config.DeviceId)};
}

bool TSimDevice::MatchesShort(std::uint8_t addressByte) const { return (addressByte & 0x3F) == Config.PollAddress; }

bool TSimDevice::MatchesLong(const std::uint8_t* address) const {
    const auto own = LongAddress();
    return (address[0] & 0x3F) == own[0] && std::equal(own.begin() + 1, own.end(), address + 1);
}

double TSimDevice::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

float TSimDevice::PrimaryVariable() const {
    // A slow, smooth wander around the configured value: two sines of
    // unrelated periods, so the value never repeats within a session.
    const double t = Seconds();
    const double wander = 0.7 * std::sin(2 * kPi * t / 47.0) + 0.3 * std::sin(2 * kPi * t / 13.0);
    return static_cast<float>(Config.PrimaryValue + Config.Drift * wander);
}

float TSimDevice::SecondaryVariable() const {
    const double t = Seconds();
    return static_cast<float>(23.0 + (Config.Drift != 0 ? 0.4 * std::sin(2 * kPi * t / 300.0) : 0.0));
}

float TSimDevice::PercentOfRange() const {
    const double span = static_cast<double>(Config.UpperRange) - Config.LowerRange;
    if (span == 0) return 0.0f;
    return static_cast<float>((PrimaryVariable() - static_cast<double>(Config.LowerRange)) / span * 100.0);
}

float TSimDevice::LoopCurrent(bool* saturated) const {
    if (saturated) *saturated = false;
    if (LoopCurrentMode == 0) return 4.0f;
    const double current = 4.0 + 16.0 * PercentOfRange() / 100.0;
    // The output stage saturates a little outside 4..20 mA.
    const double clamped = std::clamp(current, 3.8, 20.5);
    if (saturated) *saturated = clamped != current;
    return static_cast<float>(clamped);
}

std::uint8_t TSimDevice::StatusByte() {
    std::uint8_t status = 0;
    if (ConfigChanged) status |= dsConfigChanged;
    if (ColdStartPending) {
        status |= dsColdStart;
        ColdStartPending = false;
    }
    if (LoopCurrentMode == 0) status |= dsLoopCurrentFixed;
    bool saturated = false;
    LoopCurrent(&saturated);
    if (saturated) status |= dsLoopCurrentSaturated;
    const float pv = PrimaryVariable();
    if (pv > Config.UpperSensorLimit || pv < Config.LowerSensorLimit) status |= dsPrimaryOutOfLimits;
    return status;
}

TReply TSimDevice::Make(std::uint8_t rc, Bytes data) { return TReply{rc, StatusByte(), std::move(data)}; }

Bytes TSimDevice::UniqueIdentifier() const {
    Bytes d;
    d.push_back(254);
    Put16(d, Config.ExpandedDeviceType);
    d.push_back(5);  // preambles the device needs in a request
    d.push_back(7);  // universal command revision
    d.push_back(Config.DeviceRevision);
    d.push_back(Config.SoftwareRevision);
    d.push_back(static_cast<std::uint8_t>(Config.HardwareRevision << 3));  // signalling 0: Bell 202 current
    d.push_back(0);                                                        // flags
    Put24(d, Config.DeviceId);
    d.push_back(5);  // preambles in a reply
    d.push_back(4);  // device variables
    Put16(d, ConfigChangeCounter);
    d.push_back(0);  // extended field device status
    Put16(d, Config.Manufacturer);
    Put16(d, Config.Distributor);
    d.push_back(1);  // profile: process automation device
    return d;
}

void TSimDevice::ConfigurationWritten() {
    ConfigChanged = true;
    ++ConfigChangeCounter;
}

TReply TSimDevice::BurstReply() {
    Bytes d;
    d.push_back(Config.Units);
    PutFloat(d, PrimaryVariable());
    return Make(rcSuccess, std::move(d));
}

std::optional<TReply> TSimDevice::Handle(std::uint8_t command, const Bytes& data, bool broadcast) {
    if (broadcast && command != 11) return std::nullopt;
    Bytes d;
    switch (command) {
        case 0: return Make(rcSuccess, UniqueIdentifier());
        case 1: return BurstReply();
        case 2:
            PutFloat(d, LoopCurrent());
            PutFloat(d, PercentOfRange());
            return Make(rcSuccess, std::move(d));
        case 3:
            PutFloat(d, LoopCurrent());
            d.push_back(Config.Units);
            PutFloat(d, PrimaryVariable());
            d.push_back(kUnitDegC);
            PutFloat(d, SecondaryVariable());
            d.push_back(kUnitPercent);
            PutFloat(d, PercentOfRange());
            d.push_back(kUnitMilliAmps);
            PutFloat(d, LoopCurrent());
            return Make(rcSuccess, std::move(d));
        case 6: {
            if (data.empty()) return Make(rcTooFewDataBytes);
            if (Config.WriteProtect) return Make(rcWriteProtected);
            const std::uint8_t address = data[0];
            if (address > 63) return Make(rcInvalidSelection);
            // An older master sends the address alone: the current then follows it.
            std::uint8_t mode = data.size() >= 2 ? data[1] : (address == 0 ? 1 : 0);
            if (mode > 1) return Make(rcInvalidModeSelection);
            Config.PollAddress = address;
            LoopCurrentMode = mode;
            ConfigurationWritten();
            return Make(rcSuccess, Bytes{address, mode});
        }
        case 7: return Make(rcSuccess, Bytes{Config.PollAddress, LoopCurrentMode});
        case 8: return Make(rcSuccess, Bytes(std::begin(kClassifications), std::end(kClassifications)));
        case 11:
            // Only the device whose tag it is answers; any other stays silent.
            if (data.size() < Tag.size() || !std::equal(Tag.begin(), Tag.end(), data.begin())) return std::nullopt;
            return Make(rcSuccess, UniqueIdentifier());
        case 12: PutArray(d, Message); return Make(rcSuccess, std::move(d));
        case 13:
            PutArray(d, Tag);
            PutArray(d, Descriptor);
            PutArray(d, Config.Date);
            return Make(rcSuccess, std::move(d));
        case 14:
            Put24(d, Config.SensorSerial);
            d.push_back(Config.Units);
            PutFloat(d, Config.UpperSensorLimit);
            PutFloat(d, Config.LowerSensorLimit);
            PutFloat(d, Config.MinimumSpan);
            return Make(rcSuccess, std::move(d));
        case 15:
            d.push_back(0);  // alarm selection: high
            d.push_back(0);  // transfer function: linear
            d.push_back(Config.Units);
            PutFloat(d, Config.UpperRange);
            PutFloat(d, Config.LowerRange);
            PutFloat(d, Config.Damping);
            d.push_back(Config.WriteProtect ? 1 : 0);
            d.push_back(250);
            d.push_back(1);  // the primary variable drives the analog output
            return Make(rcSuccess, std::move(d));
        case 16: Put24(d, Config.FinalAssembly); return Make(rcSuccess, std::move(d));
        case 17:
            if (data.size() < Message.size()) return Make(rcTooFewDataBytes);
            if (Config.WriteProtect) return Make(rcWriteProtected);
            CopyTo(Message, data, 0);
            ConfigurationWritten();
            PutArray(d, Message);
            return Make(rcSuccess, std::move(d));
        case 18:
            if (data.size() < 21) return Make(rcTooFewDataBytes);
            if (Config.WriteProtect) return Make(rcWriteProtected);
            CopyTo(Tag, data, 0);
            CopyTo(Descriptor, data, 6);
            CopyTo(Config.Date, data, 18);
            ConfigurationWritten();
            d.assign(data.begin(), data.begin() + 21);
            return Make(rcSuccess, std::move(d));
        case 19:
            if (data.size() < 3) return Make(rcTooFewDataBytes);
            if (Config.WriteProtect) return Make(rcWriteProtected);
            Config.FinalAssembly = (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
            ConfigurationWritten();
            Put24(d, Config.FinalAssembly);
            return Make(rcSuccess, std::move(d));
        case 20: PutArray(d, LongTag); return Make(rcSuccess, std::move(d));
        case 38: {
            // A master of an older revision sends no counter; one that sends it
            // must send the current one, so a change it has not seen stays flagged.
            if (data.size() >= 2) {
                const std::uint16_t counter = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
                if (counter != ConfigChangeCounter) return Make(rcCounterMismatch);
            }
            ConfigChanged = false;
            Put16(d, ConfigChangeCounter);
            return Make(rcSuccess, std::move(d));
        }
        case 48:
            d.assign(25, 0);
            if (LoopCurrentMode != 0) {
                bool saturated = false;
                LoopCurrent(&saturated);
                d[10] = saturated ? 0x01 : 0x00;  // analog channel saturated
            } else {
                d[13] = 0x01;  // analog channel fixed
            }
            return Make(rcSuccess, std::move(d));
        default: return Make(rcNotImplemented);
    }
}

}  // namespace hartsim
