// hart-sim: simulated HART field devices behind a pseudo-terminal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Simulator.h"

using namespace hartsim;

namespace {

const char kUsage[] =
    "Usage: hart-sim [options]\n"
    "Simulated HART field devices behind a pseudo-terminal (1200 baud, 8 data bits,\n"
    "odd parity, 1 stop bit). Prints the terminal's path and runs until SIGINT, SIGTERM\n"
    "or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  --link PATH          also make PATH a symbolic link to the terminal (removed on exit)\n"
    "  --device SETTINGS    add a device; SETTINGS are key=value pairs separated by commas\n"
    "                       (a comma inside a value is written \\,). Without --device one\n"
    "                       device with the defaults below is on the line\n"
    "  --preambles N        preambles before each reply (default 5)\n"
    "  --turnaround MS      pause between a request and its reply (default 40)\n"
    "  --no-pacing          send replies at once: no turnaround, no pacing at the line rate\n"
    "  --fault FAULT        misbehave for tests; may be given more than once:\n"
    "                         silent         never answer\n"
    "                         delay=MS       answer after MS ms (in place of the turnaround)\n"
    "                         garbage        send bytes that make no frame in place of replies\n"
    "                         split=MS       pause MS ms in the middle of each reply\n"
    "                         wrong-address  echo an address that differs in its last bit\n"
    "                         bad-checksum   send each reply with an inverted checksum\n"
    "                         hangup=N       answer N requests, close the terminal at the next\n"
    "                         burst=MS       send a burst frame (command 1) every MS ms\n"
    "  --transcript FILE    write every frame received and sent, in hex with its meaning\n"
    "                       (\"-\" for standard error)\n"
    "  --help               show this text\n"
    "\n"
    "Device settings (defaults of the first device in brackets; device n gets polling\n"
    "address n-1, device id n-1 and tag PT-(100+n) unless told otherwise):\n"
    "  poll=0..63 [0]              polling address\n"
    "  type=HHHH [3E00]            expanded device type; with id it gives the long address\n"
    "                              (a device of manufacturer MM and device type DD: type=MMDD)\n"
    "  id=HHHHHH [000000]          device id\n"
    "  manufacturer=HHHH [003E]    manufacturer code; distributor=HHHH [003E]\n"
    "  devrev=N, swrev=N, hwrev=N [1]  device, software and hardware revisions\n"
    "  tag=TEXT [PT-101]           up to 8 characters (packed ASCII: no lower-case letters kept)\n"
    "  descriptor=TEXT             up to 16 characters [SIM TRANSMITTER]\n"
    "  message=TEXT                up to 32 characters [SIMULATED PRESSURE TRANSMITTER]\n"
    "  longtag=TEXT                up to 32 characters [HART-SIM PRESSURE TRANSMITTER]\n"
    "  date=DD.MM.YYYY [01.06.2024]  final assembly number: fan=N [100001]\n"
    "  units=N [12, kPa]  lrv=X [0]  urv=X [100]  damping=S [0.5]\n"
    "  pv=X [42.5]                 primary variable, wandering slowly by up to drift=X [0.5]\n"
    "  usl=X [400]  lsl=X [-100]  minspan=X [5]  sensor limits and minimum span\n"
    "  protect=0|1 [0]             write protection; coldstart=0|1 [0] cold start in first reply\n";

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "hart-sim: %s\nTry 'hart-sim --help'.\n", message.c_str());
    std::exit(2);
}

long ParseInt(const std::string& key, const std::string& text, int base, long low, long high) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        Fail("bad value for " + key + ": '" + text + "'");
    return value;
}

float ParseFloat(const std::string& key, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0) Fail("bad value for " + key + ": '" + text + "'");
    return value;
}

std::string ParseText(const std::string& key, const std::string& text, std::size_t most, bool packed) {
    if (text.size() > most) Fail(key + " takes at most " + std::to_string(most) + " characters");
    if (packed) {
        for (unsigned char c : text) {
            if (c >= 'a' && c <= 'z') continue;
            if (c < 0x20 || c > 0x5F) Fail(key + " has a character packed ASCII cannot carry: '" + text + "'");
        }
    }
    return text;
}

void ApplySetting(TDeviceConfig& d, const std::string& key, const std::string& value) {
    if (key == "poll") d.PollAddress = static_cast<std::uint8_t>(ParseInt(key, value, 10, 0, 63));
    else if (key == "type") d.ExpandedDeviceType = static_cast<std::uint16_t>(ParseInt(key, value, 16, 0, 0xFFFF));
    else if (key == "id") d.DeviceId = static_cast<std::uint32_t>(ParseInt(key, value, 16, 0, 0xFFFFFF));
    else if (key == "manufacturer") d.Manufacturer = static_cast<std::uint16_t>(ParseInt(key, value, 16, 0, 0xFFFF));
    else if (key == "distributor") d.Distributor = static_cast<std::uint16_t>(ParseInt(key, value, 16, 0, 0xFFFF));
    else if (key == "devrev") d.DeviceRevision = static_cast<std::uint8_t>(ParseInt(key, value, 10, 0, 255));
    else if (key == "swrev") d.SoftwareRevision = static_cast<std::uint8_t>(ParseInt(key, value, 10, 0, 255));
    else if (key == "hwrev") d.HardwareRevision = static_cast<std::uint8_t>(ParseInt(key, value, 10, 0, 31));
    else if (key == "tag") d.Tag = ParseText(key, value, 8, true);
    else if (key == "descriptor") d.Descriptor = ParseText(key, value, 16, true);
    else if (key == "message") d.Message = ParseText(key, value, 32, true);
    else if (key == "longtag") d.LongTag = ParseText(key, value, 32, false);
    else if (key == "fan") d.FinalAssembly = static_cast<std::uint32_t>(ParseInt(key, value, 10, 0, 0xFFFFFF));
    else if (key == "units") d.Units = static_cast<std::uint8_t>(ParseInt(key, value, 10, 0, 255));
    else if (key == "lrv") d.LowerRange = ParseFloat(key, value);
    else if (key == "urv") d.UpperRange = ParseFloat(key, value);
    else if (key == "damping") d.Damping = ParseFloat(key, value);
    else if (key == "pv") d.PrimaryValue = ParseFloat(key, value);
    else if (key == "drift") d.Drift = ParseFloat(key, value);
    else if (key == "usl") d.UpperSensorLimit = ParseFloat(key, value);
    else if (key == "lsl") d.LowerSensorLimit = ParseFloat(key, value);
    else if (key == "minspan") d.MinimumSpan = ParseFloat(key, value);
    else if (key == "protect") d.WriteProtect = ParseInt(key, value, 10, 0, 1) != 0;
    else if (key == "coldstart") d.ColdStart = ParseInt(key, value, 10, 0, 1) != 0;
    else if (key == "date") {
        int day = 0, month = 0, year = 0, used = 0;
        if (std::sscanf(value.c_str(), "%2d.%2d.%4d%n", &day, &month, &year, &used) != 3 ||
            used != static_cast<int>(value.size()) || day < 1 || day > 31 || month < 1 || month > 12 || year < 1900 ||
            year > 2155)
            Fail("bad value for date (DD.MM.YYYY, years 1900 to 2155): '" + value + "'");
        d.Date = {static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month),
                  static_cast<std::uint8_t>(year - 1900)};
    } else {
        Fail("unknown device setting '" + key + "'");
    }
}

TDeviceConfig ParseDevice(const std::string& settings, std::size_t index) {
    TDeviceConfig d;
    d.PollAddress = static_cast<std::uint8_t>(index % 64);
    d.DeviceId = static_cast<std::uint32_t>(index);
    d.Tag = "PT-" + std::to_string(101 + index);
    std::string item;
    auto apply = [&] {
        if (item.empty()) return;
        const auto eq = item.find('=');
        if (eq == std::string::npos) Fail("device setting without '=': '" + item + "'");
        ApplySetting(d, item.substr(0, eq), item.substr(eq + 1));
        item.clear();
    };
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i] == '\\' && i + 1 < settings.size() && settings[i + 1] == ',') {
            item.push_back(',');
            ++i;
        } else if (settings[i] == ',') {
            apply();
        } else {
            item.push_back(settings[i]);
        }
    }
    apply();
    return d;
}

void ParseFault(TFaults& f, const std::string& text) {
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
    auto number = [&] {
        if (eq == std::string::npos) Fail("fault " + name + " needs a value: " + name + "=N");
        return static_cast<int>(ParseInt(name, value, 10, 0, 3'600'000));
    };
    auto flag = [&] {
        if (eq != std::string::npos) Fail("fault " + name + " takes no value");
        return true;
    };
    if (name == "silent") f.Silent = flag();
    else if (name == "delay") f.DelayMs = number();
    else if (name == "garbage") f.Garbage = flag();
    else if (name == "split") f.SplitMs = number();
    else if (name == "wrong-address") f.WrongAddress = flag();
    else if (name == "bad-checksum") f.BadChecksum = flag();
    else if (name == "hangup") f.HangupAfter = number();
    else if (name == "burst") {
        f.BurstMs = number();
        if (f.BurstMs == 0) Fail("burst needs a period above 0 ms");
    } else {
        Fail("unknown fault '" + text + "'");
    }
}

}  // namespace

int main(int argc, char** argv) {
    TSimConfig config;
    std::vector<std::string> devices;
    bool anyDevice = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--link") {
            config.LinkPath = value();
        } else if (arg == "--device") {
            devices.push_back(value());
            anyDevice = true;
        } else if (arg == "--preambles") {
            config.Preambles = static_cast<int>(ParseInt(arg, value(), 10, 0, 255));
        } else if (arg == "--turnaround") {
            config.TurnaroundMs = static_cast<int>(ParseInt(arg, value(), 10, 0, 3'600'000));
        } else if (arg == "--no-pacing") {
            config.Pacing = false;
        } else if (arg == "--fault") {
            ParseFault(config.Faults, value());
        } else if (arg == "--transcript") {
            config.TranscriptPath = value();
        } else {
            Fail("unknown option '" + arg + "'");
        }
    }
    if (!anyDevice) devices.emplace_back();
    for (std::size_t i = 0; i < devices.size(); ++i) config.Devices.push_back(ParseDevice(devices[i], i));
    // Two devices on one address would answer together and garble each other.
    for (std::size_t i = 0; i < config.Devices.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const TSimDevice a(config.Devices[i]), b(config.Devices[j]);
            if (a.PollAddress() == b.PollAddress() || a.LongAddress() == b.LongAddress())
                Fail("devices " + std::to_string(j + 1) + " and " + std::to_string(i + 1) + " share an address");
        }
    }
    try {
        return RunSimulator(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hart-sim: %s\n", e.what());
        return 1;
    }
}
