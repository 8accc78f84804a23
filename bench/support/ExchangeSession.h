// hartcon's data manager in this process, as the exchange benchmarks run it:
// the options of a given Options.ini text in the benchmark's folder, the
// console on /dev/null, the ports looked up in those options, and a counting
// observer. Exchange sends one request and times SendCommand.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "BenchSupport.h"
#include "CountingObserver.h"
#include "exchange/DataManager.h"
#include "platform/ComNames.h"
#include "platform/posix/ConsoleInternal.h"
#include "shell/Application.h"

namespace bench {

class TExchangeSession {
public:
    TExchangeSession(const TTempFolder& folder, const std::string& options) {
        folder.Write("Options.ini", options);
        Application = new TApplication(folder.File("Options.ini"), platform::CreatePlainConsole(DevNull, DevNull));
        platform::SetPortsLookup([](const std::string& port) { return Application->ReadSetting("ports", port); });
        DataManager = new TDataManager();
        DataManager->RegisterObserver(&Observer);
        Address.Bytes = {0x3E, 0, 0, 0, 0};
    }
    ~TExchangeSession() {
        delete DataManager;
        DataManager = nullptr;
        platform::SetPortsLookup(nullptr);
        delete Application;
        Application = nullptr;
        ::close(DevNull);
    }
    TExchangeSession(const TExchangeSession&) = delete;
    TExchangeSession& operator=(const TExchangeSession&) = delete;

    // One request of `command` to the device at long address 0, without
    // data; returns once the observers were told how it ended. The time
    // SendCommand took, ms.
    double Exchange(std::uint16_t command) {
        const auto start = Clock::now();
        DataManager->SendCommand(command, Address, Data, 0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        Observer.WaitForEnded(++Ended);
        return ms;
    }

    TCountingObserver Observer;
    TDeviceAddress Address{};
    const TCommandData Data{};

private:
    int DevNull = ::open("/dev/null", O_RDWR);
    int Ended = 0;
};

}  // namespace bench
