// A fresh temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

class TTempDir {
public:
    TTempDir() {
#if defined(_WIN32)
        // No mkdtemp there: a name nobody has taken, made by create_directory.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && Dir.empty(); ++attempt) {
            auto path = std::filesystem::temp_directory_path() / ("hartcon-test-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(path, ec)) Dir = path.string();
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "hartcon-test-XXXXXX").string();
        Dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
#endif
    }
    ~TTempDir() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return Dir; }
    std::string File(const std::string& name) const { return Dir + "/" + name; }

    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(File(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

private:
    std::string Dir;
};
