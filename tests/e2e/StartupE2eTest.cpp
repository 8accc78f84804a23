// Start-up of the real hartcon with settings the data manager cannot use.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"
#include "support/Terminal.h"

namespace {

class StartupFolder : public TTempDir {
public:
    StartupFolder() {
        std::filesystem::copy_file(HARTCON_BINARY, File("hartcon"));
        std::filesystem::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", File("Protocol.xml"));
    }
};

TEST(StartupE2e, FrameSettingsThatDoNotConvertEndStartUpWith217) {
    const std::pair<const char*, const char*> cases[] = {
        {"PreamblesCount=six", "'six' is not a valid integer value"},
        {"PreamblesCount=", "'' is not a valid integer value"},
        {"ShortFrame=maybe", "'maybe' is not a valid boolean value"},
        {"ReplyEnd=Soon", "'Soon' is not a valid ReplyEnd value"},
    };
    for (const auto& [line, reason] : cases) {
        StartupFolder dir;
        dir.Write("Options.ini", std::string("[common]\n") + line + "\n");
        std::string err;
        TPipedRun run = RunPiped(dir.File("hartcon"), dir.Path(), "q\n", &err);
        EXPECT_EQ(run.Status, 217) << line;
        EXPECT_EQ(run.Output, "Runtime error 217\n") << line;
        EXPECT_NE(err.find("module DataXchg: EConvertError: " + std::string(reason)), std::string::npos) << err;
    }
}

TEST(StartupE2e, PortNumberThatDoesNotConvertIsReportedAndTheProgramRuns) {
    StartupFolder dir;
    dir.Write("Options.ini", "[common]\nPortNum=first\n");
    TPipedRun run = RunPiped(dir.File("hartcon"), dir.Path(), "q\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("Ошибка: Значение PortNum в Options.ini не распознано ('first' is not a valid integer "
                              "value), используется COM1\n"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("Введите символ '?' - для получения справки"), std::string::npos);
}

}  // namespace
