// The program body: the modules' start-up steps in their fixed order, the
// banner and the command loop, then the shut-down steps in reverse order.
#pragma once

#include <span>

// One module's two steps, as the program's module table lists them.
struct TModuleSteps {
    const char* Name;
    void (*Startup)();
    void (*Shutdown)();
};

// Runs the program over the modules and returns its exit status.
//
// A start-up step that fails stops the start-up: the shut-down steps of the
// modules whose start-up has begun run, newest first (the failing one's
// included), and the result is 217 after the one-line report "Runtime error
// 217" on standard output, with the reason on standard error.
//
// Otherwise the signals are received from here on (platform/Signals.h), and
// ShowBanner, Run and Finish of Application run; a failure that escapes them
// is reported as its class name, ": " and its message, on standard output or,
// when that cannot be written, on standard error. Then every module shuts
// down, newest first; a shut-down step that fails does not keep the others
// from running. The result is 128 plus the signal's number when a signal
// asked the program to end (130 SIGINT without a terminal, 129 SIGHUP, 143
// SIGTERM), else 1 after such a failure and 0 otherwise.
int RunProgram(std::span<const TModuleSteps> Modules);
