#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Exception.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

namespace {

TEST(IniFile, ReadsKeysOfTheFirstMatchingSectionWithoutRegardToCase) {
    TTempDir dir;
    dir.Write("o.ini",
              "garbage line\n[other]\nPortNum=9\n[COMMON]\r\n  PORTNUM = 3 \r\nEmpty=\r\n; note\n"
              "[common]\nLate=1\n");
    TIniFile ini(dir.File("o.ini"));
    EXPECT_EQ(ini.ReadString("common", "PortNum"), "3");
    EXPECT_EQ(ini.ReadString("Common", "empty"), "");
    EXPECT_EQ(ini.ReadString("common", "Late"), std::nullopt);  // second section of the name is not read
    EXPECT_EQ(ini.ReadString("common", "Missing"), std::nullopt);
    EXPECT_EQ(ini.ReadString("nosuch", "PortNum"), std::nullopt);
    EXPECT_EQ(TIniFile(dir.File("absent.ini")).ReadString("common", "PortNum"), std::nullopt);
}

TEST(IniFile, LongValuesAreCutTo2047Characters) {
    TTempDir dir;
    TIniFile ini(dir.File("o.ini"));
    ini.WriteString("common", "LogFile", std::string(3000, 'x'));
    EXPECT_EQ(ini.ReadString("common", "LogFile"), std::string(2047, 'x'));
}

TEST(IniFile, FirstWriteCreatesFileAndSection) {
    TTempDir dir;
    TIniFile ini(dir.File("o.ini"));
    ini.WriteString("common", "PortNum", "2");
    EXPECT_EQ(dir.Read("o.ini"), "[common]\nPortNum=2\n");
}

TEST(IniFile, WritesKeepEverythingElse) {
    TTempDir dir;
    const std::string before =
        "; hand-written\r\n[ports]\r\nCOM1=/dev/ttyUSB0\r\n\r\n[Common]\r\nportnum=1\r\nnot a setting\r\n"
        "LogFile=a.log\r\n\r\n[tail]\r\nx=y\r\n";
    dir.Write("o.ini", before);
    TIniFile ini(dir.File("o.ini"));
    ini.WriteString("common", "PortNum", "4");      // replaced where it stands
    ini.WriteString("common", "ShortFrame", "True");  // added to the end of the section
    EXPECT_EQ(dir.Read("o.ini"),
              "; hand-written\r\n[ports]\r\nCOM1=/dev/ttyUSB0\r\n\r\n[Common]\r\nPortNum=4\r\nnot a setting\r\n"
              "LogFile=a.log\r\nShortFrame=True\r\n\r\n[tail]\r\nx=y\r\n");
}

TEST(IniFile, WriteKeepsTheFileModeAndWritesThroughALink) {
    TTempDir dir;
    dir.Write("real.ini", "[common]\n");
    ::chmod(dir.File("real.ini").c_str(), 0640);
    ::symlink(dir.File("real.ini").c_str(), dir.File("link.ini").c_str());
    TIniFile(dir.File("link.ini")).WriteString("common", "A", "1");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(dir.File("real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.Read("real.ini"), "[common]\nA=1\n");
}

TEST(IniFile, RefusedWriteRaisesWithTheFullPathAndLeavesNoTemporary) {
    // /proc refuses new files even to root; a missing folder refuses them too.
    for (const std::string path : {"/proc/Options.ini", "/nonexistent-dir/Options.ini"}) {
        TIniFile ini(path);
        try {
            ini.WriteString("common", "PortNum", "1");
            FAIL() << "no failure for " << path;
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.GetMessage(), "Unable to write to " + path);
        }
    }
}

}  // namespace
