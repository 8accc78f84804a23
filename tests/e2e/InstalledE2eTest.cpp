// The real hartcon as an install lays it out, <prefix>/bin/hartcon beside
// <prefix>/share/hartcon/Protocol.xml, started from an empty working folder
// with a home folder of its own: its settings go to the user's configuration
// folder and its description is the installed one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/HartconE2e.h"
#include "support/TempDir.h"
#include "support/Terminal.h"

namespace {

namespace fs = std::filesystem;

const char* const Banner = "Введите символ '?' - для получения справки\n";

class InstalledE2e : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"usr/bin", "usr/share/hartcon", "home", "work"})
            fs::create_directories(Root.File(folder));
        fs::copy_file(HARTCON_BINARY, Root.File("usr/bin/hartcon"));
        fs::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", Root.File("usr/share/hartcon/Protocol.xml"));
    }

    // The runner's own XDG_CONFIG_HOME must not count: empty is as unset.
    TPipedRun Run(const std::string& input, const std::string& xdg = "", std::string* err = nullptr) const {
        return RunPiped(Root.File("usr/bin/hartcon"), Root.File("work"), input, err, 10000,
                        {{"HOME", Root.File("home")}, {"XDG_CONFIG_HOME", xdg}});
    }
    std::string Options() const { return Root.File("home/.config/hartcon/Options.ini"); }
    std::string Installed() const { return Root.File("usr/share/hartcon/Protocol.xml"); }

    TTempDir Root;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(InstalledE2e, SettingsGoToTheConfigFolderAndTheInstalledDescriptionDecodes) {
    TPipedRun first = Run("p 5\nq\n");
    ASSERT_EQ(first.Status, 0) << first.Output;
    EXPECT_NE(first.Output.find(std::string(Banner) + "Файл настроек: " + Options() +
                                "\nОписание протокола: " + Installed() + "\n>"),
              std::string::npos)
        << first.Output;
    // The folders are made at the first write, for this user alone.
    std::ifstream in(Options());
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(written.find("PreamblesCount=5\n"), std::string::npos) << written;
    EXPECT_EQ(ModeOf(Root.File("home/.config")), 0700u);
    EXPECT_EQ(ModeOf(Root.File("home/.config/hartcon")), 0700u);
    EXPECT_FALSE(fs::exists(Root.File("usr/bin/Options.ini")));
    EXPECT_TRUE(fs::is_empty(Root.File("work")));

    // A restart against a device: the kept preambles, and the reply's
    // parameters named by the installed description.
    TSimulator sim(Root.File("sim.pty"), {"--no-pacing"});
    ASSERT_TRUE(sim.Ready());
    std::ofstream(Options(), std::ios::app) << "[ports]\nCOM1=" << Root.File("sim.pty") << "\n";
    TPipedRun second = Run("s 0\n3E00000000\nq\n");
    EXPECT_EQ(second.Status, 0);
    EXPECT_NE(second.Output.find("Отправка: FFFFFFFFFF 82 3E00000000 00 00 BC\n"), std::string::npos) << second.Output;
    EXPECT_NE(second.Output.find("Код изготовителя: 0x003E\n"), std::string::npos) << second.Output;

    // XDG_CONFIG_HOME, when set, holds the folder instead.
    TPipedRun xdg = Run("q\n", Root.File("xdg"));
    EXPECT_NE(xdg.Output.find("Файл настроек: " + Root.File("xdg/hartcon/Options.ini") + "\n"), std::string::npos)
        << xdg.Output;
}

TEST_F(InstalledE2e, TheWorkingDirectorysDescriptionComesFirstAndNeitherEndsStartUpWith217) {
    Root.Write("work/Protocol.xml",
               "<p><commands><c><id>7</id><desc>Своя команда</desc></c></commands><statuses/></p>");
    TPipedRun own = Run("l\nq\n");
    EXPECT_EQ(own.Status, 0);
    EXPECT_NE(own.Output.find("Команды протокола:\n7: Своя команда\n"), std::string::npos) << own.Output;
    EXPECT_EQ(own.Output.find("Описание протокола"), std::string::npos) << own.Output;

    fs::remove(Root.File("work/Protocol.xml"));
    fs::remove(Installed());
    std::string err;
    TPipedRun none = Run("q\n", "", &err);
    EXPECT_EQ(none.Status, 217);
    EXPECT_EQ(none.Output, "Runtime error 217\n");
    EXPECT_NE(err.find("Protocol.xml: No such file or directory"), std::string::npos) << err;
}

}  // namespace
