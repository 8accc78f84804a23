// The conversions between UTF-8 and Windows-1251, the same on every system;
// the conversions of the terminal's character set are each system's own.
#include "platform/Cp1251.h"

namespace cp1251 {

std::string FromUtf8(std::string_view utf8, char replacement) {
    // One byte for each sequence, so never longer than the input. Written in
    // place: the protocol description converts every text it holds this way.
    std::string out(utf8.size(), '\0');
    std::size_t n = 0, i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out[n++] = utf8[i++];
            continue;
        }
        long cp = DecodeUtf8(utf8, i);
        int b = cp < 0 ? -1 : FromCodePoint(static_cast<char32_t>(cp));
        out[n++] = b < 0 ? replacement : static_cast<char>(b);
    }
    out.resize(n);
    return out;
}

std::string ToUtf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size() * 2);
    for (char c : ansi) {
        char32_t cp = ToCodePoint(static_cast<unsigned char>(c));
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace cp1251
