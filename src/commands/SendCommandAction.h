// The operator command "s": sends one protocol command to a field device,
// once or repeatedly, after asking for the device address and the request
// parameters.
#pragma once

#include <cstdint>

#include "shell/Application.h"

class TSendCommandAction final : public TAction {
public:
    std::string Keyword() const override;
    std::string ParamsHint() const override;
    std::string Description() const override;
    void Execute(const std::string& CommandLine) const override;
};

extern const TSendCommandAction SendCommandAction;

// The pause between two sends of a repeat series, in milliseconds: the period
// in seconds times 1000, none for a negative period, never wrapped.
std::int64_t RepeatPauseMs(std::int32_t PeriodSeconds);

// Sleeps for the pause unless the operator interrupts; true when interrupted.
bool PauseUnlessInterrupted(std::int64_t PauseMs);
