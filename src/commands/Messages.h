// Messages that more than one operator command raises.
#pragma once

#include <string_view>

#include "platform/Cp1251.h"

// An argument on the command line that the command cannot take.
inline constexpr std::string_view BadParamsText = "Параметры не верны"_ansi;
