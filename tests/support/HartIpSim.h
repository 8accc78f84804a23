// hart-sim serving its devices over HART-IP on 127.0.0.1, on a port the
// system picks, stopped at the end. Needs the simulator's path.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/SimProcess.h"

class THartIpSim : public TSimProcess {
public:
    // `dir` receives the port file and the simulator's messages.
    THartIpSim(const char* binary, const std::string& dir, std::vector<std::string> options) {
        const std::string portFile = dir + "/hart-ip.port";
        std::filesystem::remove(portFile);
        std::vector<std::string> args = {binary, "--hart-ip", "0", "--port-file", portFile};
        args.insert(args.end(), options.begin(), options.end());
        Spawn(binary, std::move(args), dir + "/hart-ip.log");
        // The file appears whole, once both sockets are served.
        WaitUntil([&] { return std::filesystem::exists(portFile); });
        std::ifstream in(portFile);
        in >> Port;
    }
    bool Ready() const { return Pid > 0 && Port > 0; }
    int Port = 0;
    std::string Tcp() const { return "hart-ip://127.0.0.1:" + std::to_string(Port); }
    std::string Udp() const { return "hart-ip+udp://127.0.0.1:" + std::to_string(Port); }
};
