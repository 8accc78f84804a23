// One simulated HART field device: its configuration, its state and its
// answers to the universal commands.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hartsim {

using Bytes = std::vector<std::uint8_t>;

// Packed ASCII: four 6-bit characters in three bytes. Lower case is folded to
// upper case and characters outside 0x20..0x5F become '?'. The text is padded
// with blanks to 4/3 of the byte length.
Bytes PackAscii(const std::string& text, std::size_t byteLength);
std::string UnpackAscii(const std::uint8_t* bytes, std::size_t byteLength);

// Device status byte bits.
enum : std::uint8_t {
    dsDeviceMalfunction = 0x80,
    dsConfigChanged = 0x40,
    dsColdStart = 0x20,
    dsMoreStatus = 0x10,
    dsLoopCurrentFixed = 0x08,
    dsLoopCurrentSaturated = 0x04,
    dsNonPrimaryOutOfLimits = 0x02,
    dsPrimaryOutOfLimits = 0x01,
};

// Response codes the device uses.
enum : std::uint8_t {
    rcSuccess = 0,
    rcInvalidSelection = 2,
    rcTooFewDataBytes = 5,
    rcWriteProtected = 7,
    rcCounterMismatch = 9,
    rcInvalidModeSelection = 12,
    rcNotImplemented = 64,
};

struct TDeviceConfig {
    std::uint8_t PollAddress = 0;
    std::uint16_t ExpandedDeviceType = 0x3E00;  // its top two bits never reach the address
    std::uint32_t DeviceId = 0;                 // 24 bits
    std::uint16_t Manufacturer = 0x003E;
    std::uint16_t Distributor = 0x003E;
    std::uint8_t DeviceRevision = 1;
    std::uint8_t SoftwareRevision = 1;
    std::uint8_t HardwareRevision = 1;
    std::string Tag = "PT-101";
    std::string Descriptor = "SIM TRANSMITTER";
    std::string Message = "SIMULATED PRESSURE TRANSMITTER";
    std::array<std::uint8_t, 3> Date{1, 6, 124};  // day, month, year - 1900
    std::uint32_t FinalAssembly = 100001;         // 24 bits
    std::string LongTag = "HART-SIM PRESSURE TRANSMITTER";
    std::uint8_t Units = 12;  // kPa
    float LowerRange = 0.0f;
    float UpperRange = 100.0f;
    float Damping = 0.5f;  // seconds
    float PrimaryValue = 42.5f;
    float Drift = 0.5f;  // amplitude of the slow wander of the primary variable
    float UpperSensorLimit = 400.0f;
    float LowerSensorLimit = -100.0f;
    float MinimumSpan = 5.0f;
    std::uint32_t SensorSerial = 0x00A1B2;
    bool WriteProtect = false;
    bool ColdStart = false;  // report a cold start in the first reply
};

// What the device answers: nothing, or a response code, the device status
// byte and the data bytes.
struct TReply {
    std::uint8_t ResponseCode = 0;
    std::uint8_t DeviceStatus = 0;
    Bytes Data;
};

class TSimDevice {
public:
    explicit TSimDevice(const TDeviceConfig& config);

    // The 5 long-address bytes without the master and burst bits.
    std::array<std::uint8_t, 5> LongAddress() const;
    std::uint8_t PollAddress() const { return Config.PollAddress; }

    bool MatchesShort(std::uint8_t addressByte) const;
    bool MatchesLong(const std::uint8_t* address) const;

    // Handles one request; broadcast is true when it came to the all-zero long
    // address, which only command 11 answers. No value: the device stays silent.
    std::optional<TReply> Handle(std::uint8_t command, const Bytes& data, bool broadcast);

    // The reply a device in burst mode sends unasked (command 1's).
    TReply BurstReply();

    // Primary variable and loop current at the current moment.
    float PrimaryVariable() const;
    float LoopCurrent(bool* saturated = nullptr) const;
    float PercentOfRange() const;

private:
    TReply Make(std::uint8_t rc, Bytes data = {});
    std::uint8_t StatusByte();
    Bytes UniqueIdentifier() const;
    void ConfigurationWritten();
    double Seconds() const;
    float SecondaryVariable() const;

    TDeviceConfig Config;
    std::array<std::uint8_t, 6> Tag{};
    std::array<std::uint8_t, 12> Descriptor{};
    std::array<std::uint8_t, 24> Message{};
    std::array<std::uint8_t, 32> LongTag{};
    std::uint8_t LoopCurrentMode = 1;
    bool ConfigChanged = false;
    std::uint16_t ConfigChangeCounter = 0;
    bool ColdStartPending;
    std::chrono::steady_clock::time_point Start;
};

}  // namespace hartsim
