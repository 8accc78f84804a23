// The console stand-in in a real terminal: type-ahead, output of another
// thread while the operator edits a line, and a dialogue interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/TempDir.h"
#include "support/Terminal.h"

namespace {

// At the prompt, starts the probe command `word`, and waits for its question
// with the default typed ahead.
void StartDialogue(TTerminal& term, const char* word) {
    ASSERT_TRUE(term.WaitFor(">")) << term.Output();
    term.Type(std::string(word) + "\r");
    ASSERT_TRUE(term.WaitFor("Адрес устройства: 0x")) << term.Output();
    ASSERT_TRUE(term.WaitFor("3E00000000")) << term.Output();
}

TEST(ConsoleE2e, TypedAheadTextIsAnEditableDefaultAfterThePrompt) {
    TTempDir dir;
    TTerminal term(CONSOLE_PROBE_BINARY, dir.Path());
    StartDialogue(term, "t");
    term.Type(
        "\x7f\x7f"
        "12\r");
    ASSERT_TRUE(term.WaitFor("got <3E00000012>")) << term.Output();
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("t\r");  // Enter alone accepts the default
    ASSERT_TRUE(term.WaitFor("3E00000000"));
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("got <3E00000000>")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0);
}

TEST(ConsoleE2e, AnotherThreadsLineAppearsAboveTheEditedLine) {
    TTempDir dir;
    TTerminal term(CONSOLE_PROBE_BINARY, dir.Path());
    StartDialogue(term, "a");
    term.Type(
        "\x7f"
        "7");
    ASSERT_TRUE(term.WaitFor("7")) << term.Output();  // the edit is on the screen
    ::kill(term.Pid(), SIGUSR1);                      // now the other thread prints its line
    ASSERT_TRUE(term.WaitFor("Данные получены: 0000")) << term.Output();
    // The prompt and the edited text are drawn again after that line.
    ASSERT_TRUE(term.WaitFor("Адрес устройства: 0x3E00000007")) << term.Output();
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("got <3E00000007>")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0);
}

// Ctrl-C in a dialogue ends the command with the silent abort: no answer
// reaches it, and the prompt comes back; a request to end the program while a
// dialogue waits ends the program through its shut-down.
TEST(ConsoleE2e, CtrlCInADialogueAbortsTheCommandAndSigtermEndsTheProgram) {
    TTempDir dir;
    TTerminal term(CONSOLE_PROBE_BINARY, dir.Path());
    StartDialogue(term, "t");
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("^C")) << term.Output();
    ASSERT_TRUE(term.WaitForLineEditing());
    StartDialogue(term, "t");
    ::kill(term.Pid(), SIGTERM);
    EXPECT_EQ(term.WaitExit(), 143) << term.Output();
    EXPECT_FALSE(term.Signalled());
    EXPECT_EQ(term.Output().find("got <"), std::string::npos) << term.Output();
    EXPECT_TRUE(SameModes(term.FoundModes(), term.CurrentModes()));
}

// Ctrl-C while a command runs reaches it as the pending interrupt; the
// terminal's own "^C" is followed by a fresh line, and the next prompt is
// free of it.
TEST(ConsoleE2e, CtrlCReachesARunningCommand) {
    TTempDir dir;
    TTerminal term(CONSOLE_PROBE_BINARY, dir.Path());
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("w\r");
    ASSERT_TRUE(term.WaitFor("waiting\r\n")) << term.Output();
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("^C\r\ninterrupted\r\n>")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0);
}

}  // namespace
