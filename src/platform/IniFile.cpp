#include "platform/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/Exception.h"
#include "platform/Regional.h"

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One line of the file as stored, its line end excluded.
struct Line {
    std::string Text;
    bool Crlf = false;
};

// Reads the whole file; false when it cannot be read (a missing file included).
bool ReadWhole(const std::string& path, std::string& content, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::vector<Line> SplitLines(const std::string& content) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t end = nl == std::string::npos ? content.size() : nl;
        Line line;
        line.Text = content.substr(start, end - start);
        if (!line.Text.empty() && line.Text.back() == '\r') {
            line.Text.pop_back();
            line.Crlf = true;
        }
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The section name of a "[name]" line, or nothing.
std::optional<std::string_view> SectionName(std::string_view text) {
    std::string_view t = Trim(text);
    if (t.empty() || t.front() != '[') return std::nullopt;
    std::size_t close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// The key of a "name=value" line, or nothing; value receives the value.
std::optional<std::string_view> KeyOf(std::string_view text, std::string_view* value = nullptr) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = Trim(text.substr(0, eq));
    if (key.empty()) return std::nullopt;
    if (value) *value = Trim(text.substr(eq + 1));
    return key;
}

// Resolves a symbolic link, so that the write replaces the file it points at.
std::string WriteTarget(const std::string& path) {
    char buf[PATH_MAX];
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(path.c_str(), buf)) return buf;
    return path;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> TIniFile::ReadString(std::string_view section, std::string_view key) const {
    std::string content;
    int error = 0;
    if (!ReadWhole(FilePath, content, error)) return std::nullopt;
    bool inSection = false;
    bool seenSection = false;
    for (const Line& line : SplitLines(content)) {
        if (auto name = SectionName(line.Text)) {
            // Only the first section of that name counts.
            if (inSection) return std::nullopt;
            inSection = !seenSection && regional::SameText(*name, section);
            seenSection = seenSection || inSection;
            continue;
        }
        if (!inSection) continue;
        std::string_view value;
        auto k = KeyOf(line.Text, &value);
        if (k && regional::SameText(*k, key)) return std::string(value.substr(0, MaxValueLength));
    }
    return std::nullopt;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string target = WriteTarget(FilePath);
    auto fail = [this]() { throw EIniFileException("Unable to write to " + FilePath); };

    std::string content;
    int error = 0;
    bool exists = ReadWhole(target, content, error);
    if (!exists && error != ENOENT) fail();
    // The file is replaced, not written in place, so its own mode would never
    // be asked: a file its user may not write is refused here, as a write in
    // place would be (a user the kernel lets write anything may still write it).
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail();

    std::vector<Line> lines = SplitLines(content);
    bool crlf = !lines.empty() && lines.front().Crlf;
    const std::string newLine = std::string(key) + "=" + std::string(value);

    // Find the section, the key inside it, and the last non-blank line of it.
    long sectionLine = -1, keyLine = -1, lastInSection = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto name = SectionName(lines[i].Text)) {
            if (sectionLine >= 0) break;
            if (regional::SameText(*name, section)) {
                sectionLine = static_cast<long>(i);
                lastInSection = sectionLine;
            }
            continue;
        }
        if (sectionLine < 0) continue;
        if (!Trim(lines[i].Text).empty()) lastInSection = static_cast<long>(i);
        auto k = KeyOf(lines[i].Text);
        if (k && regional::SameText(*k, key)) {
            keyLine = static_cast<long>(i);
            break;
        }
    }

    if (keyLine >= 0) {
        lines[static_cast<std::size_t>(keyLine)].Text = newLine;
    } else if (sectionLine >= 0) {
        lines.insert(lines.begin() + lastInSection + 1, Line{newLine, crlf});
    } else {
        std::string header(1, '[');
        header.append(section);
        header += ']';
        lines.push_back(Line{std::move(header), crlf});
        lines.push_back(Line{newLine, crlf});
    }

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].Text;
        // Every line ends with a line break, the last one included.
        out += (lines[i].Crlf || (i + 1 == lines.size() && crlf)) ? "\r\n" : "\n";
    }

    // The new content goes to a temporary beside the file, reaches the disk,
    // and then takes the file's place in one rename.
    std::string dir = ".";
    std::size_t slash = target.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string tmpl = target + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail();
    mode_t mode = 0666;
    struct stat st {};
    if (exists && ::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, out) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(name.data(), target.c_str()) != 0) {
        ::unlink(name.data());
        fail();
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}
