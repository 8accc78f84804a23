#include "platform/Cp1251.h"

#include <iconv.h>
#include <langinfo.h>
#include <cerrno>

#include <mutex>

namespace cp1251 {

namespace {

bool IsUtf8Codeset(const char* codeset) {
    if (codeset == nullptr || *codeset == '\0') return true;
    std::string_view cs(codeset);
    return cs == "UTF-8" || cs == "utf8" || cs == "UTF8" || cs == "ANSI_X3.4-1968" || cs == "ASCII" || cs == "US-ASCII";
}

const iconv_t NoConversion = reinterpret_cast<iconv_t>(-1);

// One character at a time, so that a character the target lacks becomes "?"
// and the rest still converts. A character of a multi-byte source is taken
// one input byte more at a time until iconv finds it complete; a byte that
// starts no character becomes "?" on its own.
std::string ConvertWith(iconv_t cd, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char buf[16];
        std::size_t take = 1;
        for (;;) {
            char* ip = const_cast<char*>(text.data() + at);
            char* op = buf;
            std::size_t il = take, ol = sizeof buf;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && il == 0) {
                out.append(buf, static_cast<std::size_t>(op - buf));
                break;
            }
            // Incomplete so far: one byte more, while there is one.
            if (errno == EINVAL && take < 6 && at + take < text.size()) {
                ++take;
                continue;
            }
            // A whole character the target lacks, or bytes that make none.
            out += '?';
            if (errno != EILSEQ || take == 1) take = 1;
            break;
        }
        at += take;
    }
    return out;
}

// A conversion descriptor kept for the whole run; iconv's state is shared,
// so calls take turns.
class TCachedConversion {
public:
    TCachedConversion(const char* to, const char* from) : Cd(iconv_open(to, from)) {}
    bool Usable() const { return Cd != NoConversion; }
    std::string Convert(std::string_view text) {
        std::lock_guard lock(Mutex);
        return ConvertWith(Cd, text);
    }

private:
    iconv_t Cd;
    std::mutex Mutex;
};

const std::string& LocaleCodeset() {
    static const std::string codeset = nl_langinfo(CODESET);
    return codeset;
}

}  // namespace

std::string ToCharset(std::string_view ansi, const char* codeset) {
    if (IsUtf8Codeset(codeset)) return ToUtf8(ansi);
    iconv_t cd = iconv_open(codeset, "CP1251");
    if (cd == NoConversion) return ToUtf8(ansi);
    std::string out = ConvertWith(cd, ansi);
    iconv_close(cd);
    return out;
}

std::string FromCharset(std::string_view text, const char* codeset) {
    if (IsUtf8Codeset(codeset)) return FromUtf8(text);
    iconv_t cd = iconv_open("CP1251", codeset);
    if (cd == NoConversion) return FromUtf8(text);
    std::string out = ConvertWith(cd, text);
    iconv_close(cd);
    return out;
}

std::string ToLocaleCharset(std::string_view ansi) {
    static const bool utf8 = IsUtf8Codeset(LocaleCodeset().c_str());
    if (utf8) return ToUtf8(ansi);
    static TCachedConversion conversion(LocaleCodeset().c_str(), "CP1251");
    return conversion.Usable() ? conversion.Convert(ansi) : ToUtf8(ansi);
}

std::string FromLocaleCharset(std::string_view text) {
    static const bool utf8 = IsUtf8Codeset(LocaleCodeset().c_str());
    if (utf8) return FromUtf8(text);
    static TCachedConversion conversion("CP1251", LocaleCodeset().c_str());
    return conversion.Usable() ? conversion.Convert(text) : FromUtf8(text);
}

}  // namespace cp1251
