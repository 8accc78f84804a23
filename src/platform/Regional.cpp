#include "platform/Regional.h"

#include <utility>

#include "platform/RegionalInternal.h"

namespace regional {

detail::TSettings& detail::Current() {
    static TSettings settings;
    return settings;
}

void detail::Take(std::string_view point, std::optional<std::string> timeFormat) {
    TSettings taken;
    if (point.size() == 1) taken.Separator = point[0];
    if (timeFormat) taken.TimeFormat = std::move(*timeFormat);
    Current() = std::move(taken);
}

char DecimalSeparator() { return detail::Current().Separator; }
int CurrentYear() { return detail::Current().Year; }
const std::string& LongTimeFormat() { return detail::Current().TimeFormat; }

std::string FormatLongTime(std::time_t when) {
    const std::tm tm = detail::LocalTime(when);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, detail::Current().TimeFormat.c_str(), &tm);
    return std::string(buf, n);
}

std::string FormatLongTimeNow() { return FormatLongTime(std::time(nullptr)); }

void Set(char decimalSeparator, int currentYear, std::string longTimeFormat) {
    detail::TSettings& s = detail::Current();
    s.Separator = decimalSeparator;
    s.Year = currentYear;
    s.TimeFormat = std::move(longTimeFormat);
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

}  // namespace regional
