// Small helpers shared by the libFuzzer targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <unistd.h>

// A broken promise: say which one and stop, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                                          \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "broken promise at %s:%d: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

// A folder for the files one target works on, made once per process and
// removed when the process ends: in TMPDIR when it is set (the runner points
// it at its own folder), else on a memory file system when there is one, as
// the targets write a file for every input.
class TScratchDir {
public:
    TScratchDir() {
        const char* tmpdir = std::getenv("TMPDIR");
        for (std::string base : {std::string(tmpdir ? tmpdir : ""), std::string("/dev/shm"), std::string("/tmp")}) {
            if (base.empty()) continue;
            std::string tmpl = base + "/hartcon-fuzz-XXXXXX";
            if (::mkdtemp(tmpl.data())) {
                Dir = tmpl;
                return;
            }
        }
        std::fprintf(stderr, "no scratch folder\n");
        std::abort();
    }
    ~TScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    const std::string& Path() const { return Dir; }
    std::string File(std::string_view name) const { return Dir + "/" + std::string(name); }

private:
    std::string Dir;
};

// Writes the whole content; false when the file cannot be written.
inline bool WriteFileBytes(const std::string& path, std::string_view content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string ReadFileBytes(const std::string& path) {
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return content;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
    return content;
}
