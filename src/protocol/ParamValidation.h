// The operator's texts for parameter values: which text is a valid value of
// a format, and the readers of the float and date texts that the encoding
// shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/Protocol.h"

// The years a pfDate value can carry: its byte holds the year less 2000.
inline constexpr int MinDateYear = 2000;
inline constexpr int MaxDateYear = 2000 + 255;
// The years a HART date holds: one byte counted from 1900.
inline constexpr int MinHartYear = 1900;
inline constexpr int MaxHartYear = 1900 + 255;

// True when the text is a valid value of the format and length; a date must
// exist and its year lie in MinDateYear..MaxDateYear. A pfText value with a
// non-zero length is cut or filled with 0x00 bytes to exactly that length.
// pfPackedAscii takes at most length x 4 / 3 characters of its set (lower-case
// letters count as capitals) and fills them with blanks to that number; no
// other case changes the text. pfUnit and pfFlags take a byte value,
// pfHartDate a date text of the years 1900..2155. Never raises.
bool ValidateParamValue(std::string& value, TParamFormat format, std::int32_t length) noexcept;

// Float text: optional spaces, an optional sign, decimal digits with at most
// one decimal separator of the regional settings, an optional exponent, and
// optional trailing spaces. Gives the text rewritten with a point as the
// separator and without the spaces, ready for a C-locale conversion, or
// nothing when the syntax is wrong.
std::optional<std::string> NormalizeFloatText(std::string_view text);

// The value of a text NormalizeFloatText gave, rounded once to T (float or
// long double) whatever the process locale. A magnitude beyond T's range gives
// an infinity, and one too small for it a zero, each with the text's sign.
template <class T>
T FloatFromNormalText(std::string_view normal);

// The value of a float text in the widest float the machine has; nothing when
// the syntax is wrong or the value is beyond that range. A value too small
// for it reads as 0.
std::optional<long double> ParseFloatText(std::string_view text);

struct TDateValue {
    int Day;
    int Month;
    int Year;
};

// Date text, day first: "d.m" or "d.m.y", each number of up to four digits,
// spaces allowed before each number and each separator, an optional final
// point and trailing spaces. A missing year is the current one; a year of one
// or two digits is placed in the hundred years beginning 50 years before the
// current year. The date must exist in the Gregorian calendar (years 1..9999).
std::optional<TDateValue> ParseDateText(std::string_view text);
