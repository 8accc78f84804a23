// The real hartcon binary in a real terminal and on pipes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/TempDir.h"
#include "support/Terminal.h"

namespace {

// A folder with its own copy of the executable, so its own Options.ini.
class HartconFolder : public TTempDir {
public:
    HartconFolder() {
        std::filesystem::copy_file(HARTCON_BINARY, File("hartcon"));
        std::filesystem::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", File("Protocol.xml"));
    }
    std::string Binary() const { return File("hartcon"); }
};

const char* const BannerLine1 = "Демонстрационно-тестовая программа для протокола HART. Версия 1.3.";
const char* const BannerLine2 = "Введите символ '?' - для получения справки";

TEST(ShellE2e, BannerHelpAndQuitInATerminal) {
    HartconFolder dir;
    TTerminal term(dir.Binary(), dir.Path());
    ASSERT_TRUE(term.WaitFor(BannerLine1)) << term.Output();
    ASSERT_TRUE(term.WaitFor(BannerLine2));
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("?\r");
    ASSERT_TRUE(term.WaitFor("? - Справка")) << term.Output();
    ASSERT_TRUE(term.WaitFor("q - Выход")) << term.Output();
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("  zz\r");
    ASSERT_TRUE(term.WaitFor("Ошибка: Команда не опознана")) << term.Output();
    term.Type("Q now\r");
    EXPECT_EQ(term.WaitExit(), 0) << term.Output();
}

TEST(ShellE2e, EndOfInputAtThePromptEndsLikeQuit) {
    HartconFolder dir;
    TTerminal term(dir.Binary(), dir.Path());
    ASSERT_TRUE(term.WaitFor(">")) << term.Output();
    // An end-of-file key typed before line editing has taken the terminal
    // is eaten by the terminal itself, as it would be for an operator.
    ::usleep(300 * 1000);
    term.Type("\x04");  // Ctrl-D on an empty line
    EXPECT_EQ(term.WaitExit(), 0) << term.Output();
}

TEST(ShellE2e, LineEditingAndHistory) {
    HartconFolder dir;
    TTerminal term(dir.Binary(), dir.Path());
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("?x");
    term.Type("\x7f\r");  // backspace removes the x: "?" is a known command
    ASSERT_TRUE(term.WaitFor("q - Выход")) << term.Output();
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("\x1b[A\r");  // up arrow recalls "?"
    ASSERT_TRUE(term.WaitFor("q - Выход")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0);
}

TEST(ShellE2e, PipedInputWorksWithoutATerminal) {
    HartconFolder dir;
    TPipedRun run = RunPiped(dir.Binary(), dir.Path(), "?\n\n   \nq\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, std::string(BannerLine1) + " hartcon для Linux\n" + BannerLine2 +
                              "\n>? - Справка\n"
                              "l - Список команд\n"
                              "s <номер команды> [<кол-во повторов> <период, с>] - Отправка команды\n"
                              "n <номер COM-порта> - Установка порта\n"
                              "p <кол-во преамбул> - Установка количества преамбул в запросе\n"
                              "f <имя файла> - Назначить лог-файл\n"
                              "cf <формат команды: l - длинная, s - короткая> - Установка формата команды\n"
                              "r - Повторить последнюю команду\n"
                              "q - Выход\n>>Ошибка: Команда не опознана\n>");
    // Without "q", the end of the input ends the program all the same.
    TPipedRun eof = RunPiped(dir.Binary(), dir.Path(), "?\n");
    EXPECT_EQ(eof.Status, 0);
}

TEST(ShellE2e, FailureWhileReportingAFailureEndsTheProgramWithItsClassName) {
    HartconFolder dir;
    dir.Write("Options.ini", "[common]\nLogFile=" + dir.File("missing/x.log") + "\n");
    TPipedRun run = RunPiped(dir.Binary(), dir.Path(), "zz\n?\n");
    EXPECT_EQ(run.Status, 0);
    // The error line reaches the console; appending it to the log fails, and
    // that failure ends the loop before "?" is read.
    const std::string tail = "Ошибка: Команда не опознана\nEInOutError: I/O error: " + dir.File("missing/x.log") +
                             ": No such file or directory\n";
    ASSERT_GE(run.Output.size(), tail.size()) << run.Output;
    EXPECT_EQ(run.Output.substr(run.Output.size() - tail.size()), tail);
}

TEST(ShellE2e, StartUpFailsWith217WhenTheWorkingDirectoryHasNoUsableProtocol) {
    HartconFolder dir;  // a good Protocol.xml lies beside the executable
    TTempDir elsewhere;
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "Protocol.xml: No such file or directory"},
        {"<protocol><commands>", "Protocol.xml"},
        {"<p><commands><c><desc>x</desc></c></commands></p>", "Could not convert variant of type (Null) into type (Integer)"},
    };
    for (const auto& [content, reason] : cases) {
        if (content) elsewhere.Write("Protocol.xml", content);
        std::string err;
        TPipedRun run = RunPiped(dir.Binary(), elsewhere.Path(), "q\n", &err);
        EXPECT_EQ(run.Status, 217) << reason;
        EXPECT_EQ(run.Output, "Runtime error 217\n") << reason;  // no banner, no prompt
        EXPECT_NE(err.find(reason), std::string::npos) << err;
    }
    TTerminal term(dir.Binary(), elsewhere.Path());
    EXPECT_EQ(term.WaitExit(), 217);
}

}  // namespace
