// libFuzzer target for the INI reader and writer, which read and rewrite a
// file anyone may have edited. Input: a section name, a key and a value, one
// line each, then the file's content. Names and values that no caller would
// pass (empty names, line breaks, a "=" in a key, blanks around them, ...)
// are skipped.
//
// Promises checked: after writing the key, it reads back as the value (cut
// to the longest read); every other setting reads as before; the file is the
// old one with the key's line replaced, or with the key's line (and the
// section's header) added, and every other line kept byte for byte; no
// temporary is left beside it; and writing the same value again changes no
// byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/IniFile.h"
#include "platform/Regional.h"

namespace {

constexpr std::size_t MaxSections = 5;
constexpr std::size_t MaxKeys = 10;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool Plain(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos && Trim(s).size() == s.size();
}

bool UsableSection(std::string_view s) {
    return !s.empty() && Plain(s) && s.find(']') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool UsableKey(std::string_view s) {
    return !s.empty() && Plain(s) && s.front() != '[' && s.find('=') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// The file's lines without their "\n"; a last line without one counts too.
std::vector<std::string> Lines(std::string_view content) {
    std::vector<std::string> lines;
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        lines.emplace_back(content.substr(0, nl));
        content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    }
    return lines;
}

constexpr std::string_view Bom = "\xEF\xBB\xBF";

std::vector<std::string> WithoutBom(std::string_view content) {
    if (content.starts_with(Bom)) content.remove_prefix(Bom.size());
    return Lines(content);
}

std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Names that may be settings of the file: every "[name]" and every "name=".
void CollectNames(const std::vector<std::string>& lines, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
    for (const std::string& line : lines) {
        std::string_view t = Trim(WithoutCr(line));
        if (!t.empty() && t.front() == '[') {
            const std::size_t close = t.find(']');
            if (close != std::string_view::npos && sections.size() < MaxSections)
                sections.emplace_back(Trim(t.substr(1, close - 1)));
            continue;
        }
        const std::size_t eq = t.find('=');
        if (eq != std::string_view::npos && keys.size() < MaxKeys) keys.emplace_back(Trim(t.substr(0, eq)));
    }
}

// `unterminated`: the old file's last line had no line break; it may gain
// one, in the file's own style.
void CheckLines(const std::vector<std::string>& before, bool unterminated, const std::vector<std::string>& after,
                const std::string& section, const std::string& key, const std::string& value) {
    auto kept = [&](std::size_t b, std::size_t a) {
        return before[b] == after[a] || (unterminated && b + 1 == before.size() && after[a] == before[b] + "\r");
    };
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && kept(head, head)) ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           kept(before.size() - 1 - tail, after.size() - 1 - tail))
        ++tail;
    const std::vector<std::string> removed(before.begin() + head, before.end() - tail);
    const std::vector<std::string> added(after.begin() + head, after.end() - tail);
    const std::string keyLine = key + "=" + value;

    if (removed.empty() && added.empty()) return;  // the line already said so
    if (removed.size() == 1) {
        FUZZ_CHECK(added.size() == 1 && WithoutCr(added[0]) == keyLine, "a line was replaced by something else");
        const std::string_view old = WithoutCr(removed[0]);
        const std::size_t eq = old.find('=');
        FUZZ_CHECK(eq != std::string_view::npos && regional::SameText(Trim(old.substr(0, eq)), key),
                   "a line of another key was replaced");
        return;
    }
    FUZZ_CHECK(removed.empty(), "lines were removed");
    FUZZ_CHECK(!added.empty() && WithoutCr(added.back()) == keyLine, "the added line is not the key's");
    FUZZ_CHECK(added.size() == 1 || (added.size() == 2 && WithoutCr(added[0]) == "[" + section + "]"),
               "more than the key and its section header were added");
}

const TScratchDir& Scratch() {
    static const TScratchDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::string_view fields[3];
    for (std::string_view& field : fields) {
        const std::size_t nl = input.find('\n');
        if (nl == std::string_view::npos) return 0;
        field = input.substr(0, nl);
        input.remove_prefix(nl + 1);
    }
    const std::string section(fields[0]), key(fields[1]), value(fields[2]);
    if (!UsableSection(section) || !UsableKey(key) || !Plain(value)) return 0;
    const std::string content(input);

    const std::string path = Scratch().File("Options.ini");
    FUZZ_CHECK(WriteFileBytes(path, content), "cannot write the scratch file");
    platform::TIniFile ini(path);

    const std::vector<std::string> before = WithoutBom(content);
    std::vector<std::string> sections{section}, keys{key};
    CollectNames(before, sections, keys);
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> settings;
    for (const std::string& s : sections)
        for (const std::string& k : keys)
            if (!(regional::SameText(s, section) && regional::SameText(k, key)))
                settings[{s, k}] = ini.ReadString(s, k);

    try {
        ini.WriteString(section, key, value);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "the write failed");
    }

    FUZZ_CHECK(ini.ReadString(section, key) == value.substr(0, platform::TIniFile::MaxValueLength),
               "the key does not read back as written");
    for (const auto& [name, old] : settings)
        FUZZ_CHECK(ini.ReadString(name.first, name.second) == old, "another setting changed");

    const std::string written = ReadFileBytes(path);
    // A value the file holds already is not written again, and the file stays
    // as it was; any other write gives the lines below.
    if (written != content) {
        // A byte order mark stays where it was, before the first line.
        FUZZ_CHECK(written.starts_with(Bom) == content.starts_with(Bom), "the byte order mark was not kept");
        const bool unterminated = !before.empty() && !content.ends_with('\n');
        CheckLines(before, unterminated, WithoutBom(written), section, key, value);
        FUZZ_CHECK(written.empty() || written.back() == '\n', "the file does not end with a line break");
    }

    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Scratch().Path())) {
        (void)entry;
        ++files;
    }
    FUZZ_CHECK(files == 1, "a temporary was left beside the file");

    ini.WriteString(section, key, value);
    FUZZ_CHECK(ReadFileBytes(path) == written, "writing the same value again changed the file");
    return 0;
}
