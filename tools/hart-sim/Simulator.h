// The line: a pseudo-terminal with the simulated devices behind it, the
// modem-like timing of replies and the faults that tests ask for.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "Frames.h"

namespace hartsim {

struct TFaults {
    bool Silent = false;        // never answer
    int DelayMs = -1;           // turnaround in place of the normal one
    bool Garbage = false;       // send bytes that make no frame
    int SplitMs = -1;           // pause in the middle of each reply
    bool WrongAddress = false;  // echo an address that differs in its last bit
    bool BadChecksum = false;   // send the checksum inverted
    int HangupAfter = -1;       // close the terminal after this many requests
    int BurstMs = -1;           // period of unsolicited burst frames
};

struct TSimConfig {
    std::vector<TDeviceConfig> Devices;
    std::string LinkPath;
    std::string TranscriptPath;  // "-" for standard error
    int Preambles = 5;
    int TurnaroundMs = 40;
    bool Pacing = true;
    TFaults Faults;
};

// Runs until SIGINT or SIGTERM, or until the hang-up fault closes the line.
// Returns the process exit status.
int RunSimulator(const TSimConfig& config);

}  // namespace hartsim
