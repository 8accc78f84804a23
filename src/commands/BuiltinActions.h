// The shell's two built-in commands: help ("?") and quit ("q").
#pragma once

#include "shell/Application.h"

class THelpAction final : public TAction {
public:
    std::string Keyword() const override;
    std::string ParamsHint() const override;
    std::string Description() const override;
    void Execute(const std::string& CommandLine) const override;
};

class TQuitAction final : public TAction {
public:
    std::string Keyword() const override;
    std::string ParamsHint() const override;
    std::string Description() const override;
    void Execute(const std::string& CommandLine) const override;
};

// The help line of one command: keyword and hint, " - ", description.
std::string HelpLine(const TAction& Action);

extern const THelpAction HelpAction;
extern const TQuitAction QuitAction;
