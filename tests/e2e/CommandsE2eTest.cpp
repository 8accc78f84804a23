// The real hartcon in a real terminal, talking to hart-sim, typing as an
// operator would: the exchange display, the send command and the service
// commands from end to end, and the same session from a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/Cp1251.h"
#include "support/TempDir.h"
#include "support/Terminal.h"

extern char** environ;

namespace {

// One hart-sim behind a pseudo-terminal linked at `link`, stopped at the end.
class TSimulator {
public:
    TSimulator(const std::string& link, std::vector<std::string> options) : Link(link) {
        std::vector<std::string> args = {HART_SIM_BINARY, "--link", link};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Its messages stay beside the link, for a look after a failure.
        const std::string log = link + ".log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&Pid, HART_SIM_BINARY, &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; Pid > 0 && i < 500 && !std::filesystem::is_symlink(link); ++i) ::usleep(10 * 1000);
    }
    ~TSimulator() {
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            int status = 0;
            ::waitpid(Pid, &status, 0);
        }
    }
    bool Ready() const { return Pid > 0 && std::filesystem::is_symlink(Link); }

private:
    std::string Link;
    pid_t Pid = -1;
};

// A folder with its own hartcon (so its own Options.ini), a protocol
// description, and simulated devices mapped to COM ports.
class CommandsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(HARTCON_BINARY, Dir.File("hartcon"));
        std::filesystem::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", Dir.File("Protocol.xml"));
    }

    // Starts a device on the next COM port; the first one is COM1.
    void AddDevice(std::vector<std::string> options) {
        const std::string link = Dir.File("com" + std::to_string(Sims.size() + 1) + ".pty");
        Sims.push_back(std::make_unique<TSimulator>(link, std::move(options)));
        ASSERT_TRUE(Sims.back()->Ready());
        Ports["COM" + std::to_string(Sims.size())] = link;
        WritePorts();
    }
    void WritePorts() {
        std::string ini = "[ports]\n";
        for (const auto& [name, path] : Ports) ini += name + "=" + path + "\n";
        Dir.Write("Options.ini", ini);
    }
    std::unique_ptr<TTerminal> Start() { return std::make_unique<TTerminal>(Dir.File("hartcon"), Dir.Path()); }
    std::string Options() const { return Dir.Read("Options.ini"); }

    TTempDir Dir;
    std::vector<std::unique_ptr<TSimulator>> Sims;
    std::map<std::string, std::string> Ports;
};

// True when s holds a time stamp "hh:mm:ss: " at position i.
bool IsStampAt(const std::string& s, std::size_t i) {
    static const char pattern[] = "00:00:00: ";
    if (i + sizeof pattern - 1 > s.size()) return false;
    for (std::size_t k = 0; k + 1 < sizeof pattern; ++k) {
        char c = s[i + k];
        if (pattern[k] == '0' ? (c < '0' || c > '9') : c != pattern[k]) return false;
    }
    return true;
}

// Every time stamp made "hh:mm:ss: ".
std::string WithoutTimes(std::string s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (IsStampAt(s, i)) s.replace(i, 8, "hh:mm:ss");
    return s;
}

// The exchange as shown: every line with a time stamp, from the stamp on (so
// without a prompt before it) and with the stamp made "hh:mm:ss", and every
// status line. Escape sequences of the line editor are dropped.
std::vector<std::string> ExchangeLines(const std::string& screen) {
    std::string clean;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
            i += 2;
            while (i < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[i]))) ++i;
            clean += '\n';
        } else {
            clean += screen[i] == '\r' ? '\n' : screen[i];
        }
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < clean.size()) {
        std::size_t end = clean.find('\n', at);
        if (end == std::string::npos) end = clean.size();
        std::string line = clean.substr(at, end - at);
        at = end + 1;
        std::size_t from = std::string::npos;
        for (std::size_t i = 0; i < line.size() && from == std::string::npos; ++i)
            if (IsStampAt(line, i)) from = i;
        if (from == std::string::npos) from = line.find("Статус: ");
        if (from != std::string::npos) lines.push_back(WithoutTimes(line.substr(from)));
    }
    return lines;
}

// The seconds of the day of each stamped line that goes on with `text`.
std::vector<int> StampSeconds(const std::string& screen, const std::string& text) {
    std::vector<int> seconds;
    for (std::size_t at = screen.find(": " + text); at != std::string::npos; at = screen.find(": " + text, at + 1)) {
        if (at < 8 || !IsStampAt(screen, at - 8)) continue;
        const char* t = screen.c_str() + at - 8;
        seconds.push_back(((t[0] - '0') * 10 + t[1] - '0') * 3600 + ((t[3] - '0') * 10 + t[4] - '0') * 60 +
                          (t[6] - '0') * 10 + t[7] - '0');
    }
    return seconds;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

const char* const LongPrompt = "Адрес устройства: 0x";
const char* const ShortPrompt = "Номер устройства: ";
const char* const DefaultLong = "3E00000000";
const std::string Backspace = "\x7f";

// The prompt of a dialogue step, then the default typed ahead after it.
bool Offered(TTerminal& term, const std::string& prompt, const std::string& typedAhead) {
    return term.WaitFor(prompt) && term.WaitFor(typedAhead);
}

// Types a send command's line, waits for the address prompt with the
// remembered address typed ahead, and answers with keys (Enter accepts it).
bool SendAnswering(TTerminal& term, const std::string& line, const char* prompt, const std::string& typedAhead,
                   const std::string& keys = "\r") {
    term.Type(line + "\r");
    if (!Offered(term, prompt, typedAhead)) return false;
    term.Type(keys);
    return true;
}

// Waits for each whole line in turn. The display's lines may have the next
// prompt drawn between them, since the command ends before they are shown.
bool WaitForLines(TTerminal& term, std::initializer_list<std::string> lines) {
    for (const std::string& line : lines)
        if (!term.WaitFor(line + "\r\n")) return false;
    return true;
}

const char* const Identity = "Отправка: FFFFFFFFFFFF 82 3E00000000 00 00 BC";
const char* const ReadPv = "Отправка: FFFFFFFFFFFF 82 3E00000000 01 00 BD";
const char* const PvReply = "Данные получены: FFFFFFFFFF 86 3E00000000 01 07 0000 0C422A0000 DA";

// At the real line rate: the commands list, the identity of the device with
// the default address accepted by Enter, a paced repeat series, and "r".
TEST_F(CommandsE2e, SendAtTheLineRateShowsRequestReplyAndDecodedValues) {
    AddDevice({"--device", "drift=0"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">")) << term->Output();
    term->Type("l\r");
    ASSERT_TRUE(term->WaitFor("Команды протокола:\r\n0: Чтение уникального идентификатора\r\n1: Чтение первичной"))
        << term->Output();
    // One line for each command of the shipped description, then the prompt.
    ASSERT_TRUE(term->WaitFor("\r\n>"));
    const std::string& screen = term->Output();
    const std::size_t heading = screen.find("Команды протокола:");
    const std::string list = screen.substr(heading, screen.find("\r\n>", heading) - heading);
    EXPECT_EQ(Count(list, "\r\n"), Count(Dir.Read("Protocol.xml"), "<id>")) << list;
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Нет информации о последней команде")) << term->Output();

    ASSERT_TRUE(SendAnswering(*term, "s 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(Identity)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Данные получены: FFFFFFFFFF 86 3E00000000 00 18 0000 FE3E00")) << term->Output();
    ASSERT_TRUE(WaitForLines(*term, {"Статус: Выполнено без ошибок", "Код расширения (254): 254",
                                     "Расширенный код типа устройства: 0x3E00"}))
        << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();

    const std::size_t seriesStart = term->Output().size();
    ASSERT_TRUE(SendAnswering(*term, "s 1 3 1", LongPrompt, DefaultLong)) << term->Output();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(term->WaitFor(ReadPv)) << term->Output();
        ASSERT_TRUE(WaitForLines(
            *term, {PvReply, "Статус: Выполнено без ошибок", "Код единиц ПП: 12", "Первичная переменная: 42.5"}))
            << term->Output();
    }
    // Each request goes a full period after the end of the exchange before it.
    std::vector<int> sends = StampSeconds(term->Output().substr(seriesStart), ReadPv);
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_LT(sends[0], sends[1]);
    EXPECT_LT(sends[1], sends[2]);

    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor(ReadPv)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0) << term->Output();
    EXPECT_EQ(Count(term->Output(), "Отправка: "), 5u);
}

// A command described with four formats: invalid answers are asked again
// without a word, and the request carries the encoded values.
TEST_F(CommandsE2e, ParametersOfSeveralFormatsAreAskedAgainUntilValid) {
    Dir.Write("Protocol.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<protocol>
  <commands>
    <command><id>18</id><desc>Запись тега, дескриптора и даты</desc>
      <indata>
        <p format="text" length="6">Тег</p><p format="bin" length="12">Дескриптор</p>
        <p format="date">Дата</p><p format="float">Добавка</p>
      </indata>
      <outdata>
        <p format="bin" length="6">Тег</p><p format="bin" length="12">Дескриптор</p><p format="date">Дата</p>
      </outdata>
    </command>
  </commands>
  <statuses><status id="0">Выполнено без ошибок</status></statuses>
</protocol>)");
    AddDevice({"--no-pacing"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 18", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Тег: ")) << term->Output();
    term->Type("PT-7\r");
    ASSERT_TRUE(term->WaitFor("Дескриптор: , 0x")) << term->Output();
    term->Type("ABC\r");
    ASSERT_TRUE(term->WaitFor("Дескриптор: , 0x")) << term->Output();
    term->Type("0123456789abcdef01234567\r");
    ASSERT_TRUE(term->WaitFor("Дата: ")) << term->Output();
    term->Type("31.02.10\r");
    ASSERT_TRUE(term->WaitFor("Дата: ")) << term->Output();
    term->Type("15.06.2010\r");
    ASSERT_TRUE(term->WaitFor("Добавка: ")) << term->Output();
    term->Type("1.5\r");
    ASSERT_TRUE(
        term->WaitFor("Отправка: FFFFFFFFFFFF 82 3E00000000 12 19 "
                      "50542D3700000123456789ABCDEF012345670F060A3FC00000 "))
        << term->Output();
    // The device flags its changed configuration: a status the description
    // lacks shows as its code.
    ASSERT_TRUE(WaitForLines(
        *term, {"Статус: 0040", "Тег: 0x50542D370000", "Дескриптор: 0x0123456789ABCDEF01234567", "Дата: 15.06.10"}))
        << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0);
    EXPECT_EQ(Count(term->Output(), "Отправка: "), 1u);
}

// "r" repeats the last request with its own address kind; "cf" and "p"
// change the later requests; every setting and the address survive a restart.
TEST_F(CommandsE2e, FrameFormatPreamblesAndRepeatPersistAcrossARestart) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("cf S\r");
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor(ReadPv)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();

    // Out of range: asked again with the same default.
    ASSERT_TRUE(SendAnswering(*term, "s 0", ShortPrompt, "0", Backspace + "16\r")) << term->Output();
    ASSERT_TRUE(Offered(*term, ShortPrompt, "0")) << term->Output();
    term->Type("\r");
    ASSERT_TRUE(term->WaitFor("Отправка: FFFFFFFFFFFF 02 00 00 00 02")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Данные получены: FFFFFFFFFF 06 00 00 18 0000 FE3E00")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();

    term->Type("p -1\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Недопустимое число преамбул: -1")) << term->Output();
    term->Type("p 3x\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Параметры не верны")) << term->Output();
    term->Type("p 3\r");
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor("Отправка: FFFFFF 02 00 00 00 02")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();

    // Back to long frames, to an address nobody answers.
    term->Type("cf l\r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong, Backspace + "7\r")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Отправка: FFFFFF 82 3E00000007 01 00 BA")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Превышен интервал ожидания ответа")) << term->Output();
    term->Type("q\r");
    ASSERT_EQ(term->WaitExit(), 0) << term->Output();

    const std::string ini = Options();
    for (const char* line :
         {"PortNum=1\n", "PreamblesCount=3\n", "ShortFrame=False\n", "DefAddress=3E00000007\n", "DefShortAddress=0\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;

    term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Нет информации о последней команде")) << term->Output();
    ASSERT_TRUE(SendAnswering(*term, "s 0", LongPrompt, "3E00000007", Backspace + "0\r")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Отправка: FFFFFF 82 3E00000000 00 00 BC")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0);
}

// The log file receives the exchange display and the error lines, in
// Windows-1251 with CR LF, and nothing else; "f" alone switches it off.
TEST_F(CommandsE2e, LogFileHoldsTheExchangeAndErrorsOnly) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("f  session.log \r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(Dir.Exists("session.log"));
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Первичная переменная: 42.5")) << term->Output();
    term->Type("zz\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Команда не опознана"));
    term->Type("?\r");
    ASSERT_TRUE(term->WaitFor("q - Выход"));
    term->Type("f\r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Первичная переменная: 42.5")) << term->Output();
    term->Type("q\r");
    ASSERT_EQ(term->WaitExit(), 0);

    EXPECT_EQ(WithoutTimes(Dir.Read("session.log")),
              std::string("hh:mm:ss: Отправка: FFFFFFFFFFFF 82 3E00000000 01 00 BD\r\n"
                          "hh:mm:ss: Данные получены: FFFFFFFFFF 86 3E00000000 01 07 0000 0C422A0000 DA\r\n"
                          "Статус: Выполнено без ошибок\r\n"
                          "Код единиц ПП: 12\r\n"
                          "Первичная переменная: 42.5\r\n"
                          "Ошибка: Команда не опознана\r\n"_ansi));
    EXPECT_NE(Options().find("LogFile=\n"), std::string::npos) << Options();
}

// A silent device times out; a slow one answers after the time-out, above
// the line the operator is typing; a device that hangs up ends the exchange.
TEST_F(CommandsE2e, TimeOutLateReplyAndHangUp) {
    AddDevice({"--no-pacing", "--fault", "silent"});
    AddDevice({"--no-pacing", "--fault", "delay=2600"});
    AddDevice({"--no-pacing", "--fault", "hangup=1"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(Identity)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Превышен интервал ожидания ответа")) << term->Output();

    term->Type("n 2\r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Превышен интервал ожидания ответа")) << term->Output();
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("?");  // the operator starts the next line before the late reply
    ASSERT_TRUE(term->WaitFor("Данные получены: FFFFFFFFFF 86 3E00000000 00 18")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();
    // The prompt and the typed text are drawn again below the reply.
    ASSERT_TRUE(term->WaitFor(">") && term->WaitFor("?")) << term->Output();
    term->Type("\r");
    ASSERT_TRUE(term->WaitFor("? - Справка")) << term->Output();

    term->Type("n 3\r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor(Identity)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Запрос не обработан")) << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0) << term->Output();
    EXPECT_NE(Options().find("PortNum=3\n"), std::string::npos) << Options();
}

// A port whose device is missing reports its errors; switching back works.
TEST_F(CommandsE2e, PortChangeToAMissingDeviceAndBack) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    Ports["COM2"] = Dir.File("missing.pty");
    WritePorts();
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("n COM2\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: Параметры не верны"));
    term->Type("n 2\r");
    ASSERT_TRUE(term->WaitFor("Ошибка: ")) << term->Output();  // the port cannot be opened
    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor("Ошибка: Не удалось записать данные в порт")) << term->Output();
    term->Type("n 1\r");
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor(ReadPv)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0);
    EXPECT_NE(Options().find("PortNum=1\n"), std::string::npos) << Options();
}

// The same session typed in a terminal and read from a pipe gives the same
// exchanges; from a pipe the answers are lines of their own, as nothing is
// typed ahead there.
TEST_F(CommandsE2e, PipedInputGivesTheSameExchanges) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1 2 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply));
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("cf s\r");
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 0", ShortPrompt, "0")) << term->Output();
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();
    term->Type("p 4\r");
    ASSERT_TRUE(term->WaitFor(">"));
    term->Type("r\r");
    ASSERT_TRUE(term->WaitFor("Профиль устройства: 1")) << term->Output();
    term->Type("q\r");
    ASSERT_EQ(term->WaitExit(), 0);
    const std::vector<std::string> typed = ExchangeLines(term->Output());

    // A fresh folder with the same settings, then the session from a pipe.
    Dir.Write("Options.ini", "[ports]\nCOM1=" + Ports["COM1"] + "\n");
    TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), "s 1 2 0\n3E00000000\ncf s\ns 0\n0\np 4\nr\nq\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ExchangeLines(run.Output), typed) << run.Output;
    EXPECT_EQ(typed.size(), 4u * 2 + 4);  // four exchanges: request, reply and status each
}

// Input that ends in the middle of a dialogue ends the command unsent, and
// then the program, as the end of input at the prompt does.
TEST_F(CommandsE2e, EndOfInputInADialogueEndsTheProgramUnsent) {
    AddDevice({"--no-pacing"});
    for (const char* input : {"s 0\n", "s 0\nnot an address\n", "cf s\ns 6 0 0\n3\n"}) {
        TPipedRun run = RunPiped(Dir.File("hartcon"), Dir.Path(), input);
        EXPECT_EQ(run.Status, 0) << input;
        EXPECT_EQ(Count(run.Output, "Отправка: "), 0u) << run.Output;
    }
}

// Ctrl-C ends a repeat series after the exchange in flight, and ends the
// dialogue without sending; the next command starts clean.
TEST_F(CommandsE2e, CtrlCEndsASeriesOrADialogue) {
    AddDevice({"--no-pacing", "--device", "drift=0"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1 1000 1", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    ASSERT_TRUE(term->WaitFor(PvReply)) << term->Output();
    term->Type("\x03");
    ASSERT_TRUE(term->WaitFor(">")) << term->Output();
    term->Type("l\r");
    ASSERT_TRUE(term->WaitFor("Команды протокола:")) << term->Output();
    const std::size_t sent = Count(term->Output(), ReadPv);
    EXPECT_EQ(Count(term->Output(), PvReply), sent);  // the last exchange ended as usual
    EXPECT_LE(sent, 3u);

    ASSERT_TRUE(SendAnswering(*term, "s 1", LongPrompt, DefaultLong, "\x03")) << term->Output();
    ASSERT_TRUE(term->WaitFor(">")) << term->Output();
    term->Type("l\r");
    ASSERT_TRUE(term->WaitFor("Команды протокола:")) << term->Output();
    term->Type("q\r");
    EXPECT_EQ(term->WaitExit(), 0) << term->Output();
    EXPECT_EQ(Count(term->Output(), ReadPv), sent);
}

}  // namespace

namespace {

// SIGTERM while an exchange waits for a silent device: the program ends at
// once with its shut-down steps, without waiting for the reply timer.
TEST_F(CommandsE2e, TerminationDuringAnExchangeDoesNotWaitForTheTimer) {
    AddDevice({"--no-pacing", "--fault", "silent"});
    auto term = Start();
    ASSERT_TRUE(term->WaitFor(">"));
    ASSERT_TRUE(SendAnswering(*term, "s 1 5 0", LongPrompt, DefaultLong)) << term->Output();
    ASSERT_TRUE(term->WaitFor(ReadPv)) << term->Output();
    ::kill(term->Pid(), SIGTERM);
    EXPECT_EQ(term->WaitExit(), 128 + SIGTERM) << term->Output();
    EXPECT_EQ(term->Output().find("Превышен интервал ожидания ответа"), std::string::npos) << term->Output();
    EXPECT_EQ(Count(term->Output(), ReadPv), 1u);
}

}  // namespace
