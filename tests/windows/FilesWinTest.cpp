// The Windows side of the file operations under the options store, the log
// and the protocol loader, and of COM port names.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ComNames.h"
#include "platform/Cp1251.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/IniFile.h"
#include "platform/Regional.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

bool NoTemporaryLeft(const TTempDir& dir) {
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) return false;
    return true;
}

}  // namespace

TEST(WinFiles, IniWritesReplaceTheFileAndKeepEverythingElse) {
    TTempDir dir;
    dir.Write("o.ini", "; kept\r\n[Common]\r\nPortNum=1\r\n[other]\r\nx=y\r\n");
    platform::TIniFile ini(dir.File("o.ini"));
    ini.WriteString("common", "portnum", "3");
    ini.WriteString("new", "A", "1");
    EXPECT_EQ(ini.ReadString("COMMON", "PortNum"), "3");
    EXPECT_EQ(ini.ReadString("other", "x"), "y");
    EXPECT_EQ(ini.ReadString("new", "a"), "1");
    EXPECT_NE(dir.Read("o.ini").find("; kept"), std::string::npos);
    EXPECT_TRUE(NoTemporaryLeft(dir));

    // A new file is moved into place the same way.
    platform::TIniFile fresh(dir.File("fresh.ini"));
    fresh.WriteString("common", "A", "1");
    EXPECT_EQ(fresh.ReadString("common", "A"), "1");
    EXPECT_TRUE(NoTemporaryLeft(dir));
}

TEST(WinFiles, ReadOnlyFileAndMissingFolderAreRefused) {
    TTempDir dir;
    dir.Write("o.ini", "[common]\r\nA=1\r\n");
    fs::permissions(dir.File("o.ini"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    for (const std::string& path : {dir.File("o.ini"), dir.File("absent\\o.ini")}) {
        platform::TIniFile ini(path);
        try {
            ini.WriteString("common", "A", "2");
            ADD_FAILURE() << "written: " << path;
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.GetMessage(), "Unable to write to " + path);
        }
    }
    EXPECT_EQ(dir.Read("o.ini"), "[common]\r\nA=1\r\n");
    EXPECT_TRUE(NoTemporaryLeft(dir));
    fs::permissions(dir.File("o.ini"), fs::perms::owner_write, fs::perm_options::add);
}

TEST(WinFiles, WholeFileReadsRefuseFoldersAndFilesOverTheLimit) {
    TTempDir dir;
    dir.Write("small", "12345");
    std::string content = "old";
    EXPECT_EQ(platform::ReadWholeFile(dir.File("small"), 5, content), 0);
    EXPECT_EQ(content, "12345");
    EXPECT_EQ(platform::ReadWholeFile(dir.File("small"), 4, content), EFBIG);
    EXPECT_EQ(content, "");
    EXPECT_EQ(platform::ReadWholeFile(dir.Path(), 100, content), platform::NotRegularFile);
    EXPECT_EQ(platform::ReadWholeFile(dir.File("absent"), 100, content), ENOENT);
}

TEST(WinFiles, AppendCreatesAndEmptyTruncates) {
    TTempDir dir;
    EXPECT_EQ(platform::AppendToFile(dir.File("log"), "a\r\n"), 0);
    EXPECT_EQ(platform::AppendToFile(dir.File("log"), "b\r\n"), 0);
    EXPECT_EQ(dir.Read("log"), "a\r\nb\r\n");
    EXPECT_EQ(platform::CreateEmptyFile(dir.File("log")), 0);
    EXPECT_EQ(dir.Read("log"), "");
    EXPECT_NE(platform::AppendToFile(dir.File("absent\\log"), "a"), 0);
}

TEST(WinFiles, ComNamesAreTheDevicesOwnUnlessTheOptionsNameAnother) {
    platform::SetPortsLookup({});
    EXPECT_EQ(platform::ResolveComName("com3"), "\\\\.\\COM3");
    EXPECT_EQ(platform::ResolveComName("COM12"), "\\\\.\\COM12");
    EXPECT_EQ(platform::ResolveComName("\\\\.\\COM4"), "\\\\.\\COM4");
    EXPECT_EQ(platform::ResolveComName("COM0"), "COM0");
    platform::SetPortsLookup([](const std::string& key) -> std::optional<std::string> {
        if (key == "COM2") return std::string("\\\\.\\CNCA0");
        return std::nullopt;
    });
    EXPECT_EQ(platform::ResolveComName("com2"), "\\\\.\\CNCA0");
    platform::SetPortsLookup({});
}

TEST(WinFiles, LetterCaseOfCyrillicFollowsTheSystem) {
    EXPECT_TRUE(regional::SameText("Привет ЁЖ"_ansi, "пРИВЕТ ёж"_ansi));
    EXPECT_FALSE(regional::SameText("Привет"_ansi, "Првиет"_ansi));
}
