// INI files: "[section]" lines and "name=value" lines, section and key names
// compared without regard to letter case. Lines the reader does not
// understand are ignored by reads and kept by writes. Each access reads or
// writes the whole file; a write replaces the file in one step (a temporary
// beside it, then a rename), so it is never left half-written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class TIniFile {
public:
    // The most characters a read delivers.
    static constexpr std::size_t MaxValueLength = 2047;

    explicit TIniFile(std::string path) : FilePath(std::move(path)) {}

    const std::string& Path() const { return FilePath; }

    // The value of a key, cut to MaxValueLength characters; nothing when the
    // file, the section or the key is absent. Never fails.
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;

    // Stores the value, creating the file and the section when missing.
    // Raises EIniFileException "Unable to write to <path>" when that fails.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

private:
    std::string FilePath;
};
