// The settings the systems' Load fills in and the shared accessors read, and
// each system's local time. Only Regional.cpp and the systems' Regional.cpp
// include this.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace regional::detail {

// The moment in local time, by the system's thread-safe call.
std::tm LocalTime(std::time_t when);

struct TSettings {
    char Separator = '.';
    int Year = LocalTime(std::time(nullptr)).tm_year + 1900;
    std::string TimeFormat = "%H:%M:%S";
};

TSettings& Current();

// Takes what the system says of the user's locale: the decimal separator when
// it is one character, the strftime time format when the system has one, and
// this year; the defaults of TSettings stand in for the rest.
void Take(std::string_view point, std::optional<std::string> timeFormat);

}  // namespace regional::detail
