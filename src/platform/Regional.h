// The user's regional settings, read once at start-up: the decimal separator,
// the long time format and the current year. Nothing else in the program
// formats numbers through the C library's locale.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace regional {

// Sets the process locale from the environment (LC_ALL=""), takes the
// settings from it, then puts LC_NUMERIC back to "C" so that no number
// formatting of the program depends on it.
void Load();

char DecimalSeparator();
int CurrentYear();
// strftime format of the long time, such as "%H:%M:%S".
const std::string& LongTimeFormat();

// The given moment, or now, in the long time format.
std::string FormatLongTime(std::time_t when);
std::string FormatLongTimeNow();

// For tests: replace the settings that Load took.
void Set(char decimalSeparator, int currentYear, std::string longTimeFormat = "%H:%M:%S");

// Windows-1251 letter case: the upper-case form of one byte.
char UpperChar(char c);
// Comparison of two Windows-1251 texts without regard to letter case.
bool SameText(std::string_view a, std::string_view b);

}  // namespace regional
