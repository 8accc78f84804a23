// The operator's session through the real hartcon, where the machine around
// it misbehaves or the operator's own input is out of bounds: ports that do
// not open, files that cannot be written or are the program's own, settings
// shared by two programs, inputs the formats cannot hold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Cp1251.h"
#include "support/HartconE2e.h"
#include "support/PlainUser.h"

namespace {

class SessionE2e : public THartconE2e {};

// "r" repeats a request the port took; one whose port never opened is none.
TEST_F(SessionE2e, RepeatAfterRequestsThatNeverReachedAPortHasNothingToSend) {
    Ports["COM1"] = Dir.File("missing1");
    Ports["COM2"] = Dir.File("missing2");
    WritePorts();
    TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), "s 1\n3E00000000\nn 2\nr\nq\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("Ошибка: Нет информации о последней команде"), std::string::npos) << run.Output;
    EXPECT_EQ(Count(run.Output, "Не удалось записать данные в порт"), 0u) << run.Output;
}

// "f" never takes the options file or the loaded description as the log,
// by whatever name: nothing is emptied, and the settings still lead the
// next request to the right port.
TEST_F(SessionE2e, LogFileCommandRefusesTheProgramsOwnFiles) {
    AddDevice({"--no-pacing"});
    const std::string options = Options() + "[common]\nPreamblesCount=5\n";
    Dir.Write("Options.ini", options);
    const std::string protocol = Dir.Read("Protocol.xml");
    std::filesystem::create_directory(Dir.File("sub"));
    std::filesystem::create_symlink(Dir.File("Options.ini"), Dir.File("sub/link"));
    std::filesystem::create_hard_link(Dir.File("Protocol.xml"), Dir.File("sub/hard"));
    const std::pair<const char*, const char*> cases[] = {
        {"sub/link", "the options file"},
        {"./Options.ini", "the options file"},
        {"sub/../Protocol.xml", "the protocol description in use"},
        {"sub/hard", "the protocol description in use"},
    };
    for (const auto& [name, what] : cases) {
        SCOPED_TRACE(name);
        TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), std::string("f ") + name + "\ns 0\n3E00000000\nq\n");
        EXPECT_EQ(run.Status, 0);
        EXPECT_NE(run.Output.find(std::string("\" as the log file: it is ") + what + "\n"), std::string::npos)
            << run.Output;
        EXPECT_NE(run.Output.find("Статус: Выполнено без ошибок"), std::string::npos) << run.Output;
        EXPECT_EQ(Dir.Read("Protocol.xml"), protocol);
        const std::string now = Options();
        EXPECT_EQ(now.substr(0, options.size()), options);
        EXPECT_EQ(now.find("LogFile"), std::string::npos) << now;
    }
}

// Every line of an exchange, its errors included, comes before the next
// prompt: on a pipe each prompt follows the last line of the exchange before
// it, whether the device answered or the port failed.
TEST_F(SessionE2e, ThePromptComesOnlyAfterEveryLineOfTheExchange) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    std::string input;
    for (int i = 0; i < 10; ++i) input += "s 1\n3E00000000\n";
    TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), input + "q\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(Count(run.Output, "Первичная переменная: 42.5\n>"), 10u) << run.Output;

    Ports["COM1"] = Dir.File("missing");
    WritePorts();
    run = RunPiped(Dir.File("hartcon"), Dir.Path(), input + "q\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(Count(run.Output, "Адрес устройства: 0xОшибка: "), 10u) << run.Output;
    EXPECT_EQ(Count(run.Output, "0x>"), 0u) << run.Output;
}

}  // namespace
