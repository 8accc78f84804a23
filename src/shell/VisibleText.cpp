#include "shell/VisibleText.h"

std::string VisibleText(std::string_view Text) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(Text.size());
    for (char c : Text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
            continue;
        }
        shown += "\\x";
        shown += Digits[byte >> 4];
        shown += Digits[byte & 0x0F];
    }
    return shown;
}
