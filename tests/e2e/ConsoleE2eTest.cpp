// The console stand-in in a real terminal: type-ahead and output of another
// thread while the operator edits a line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/TempDir.h"
#include "support/Terminal.h"

namespace {

TEST(ConsoleE2e, TypedAheadTextIsAnEditableDefaultAfterThePrompt) {
    TTempDir dir;
    TTerminal term(CONSOLE_PROBE_BINARY, dir.Path());
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("t\r");
    ASSERT_TRUE(term.WaitFor("Адрес устройства: 0x")) << term.Output();
    ASSERT_TRUE(term.WaitFor("3E00000000")) << term.Output();
    term.Type("\x7f\x7f" "12\r");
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
    ASSERT_TRUE(term.WaitFor(">"));
    term.Type("a\r");
    ASSERT_TRUE(term.WaitFor("3E00000000")) << term.Output();
    term.Type("\x7f" "7");
    ASSERT_TRUE(term.WaitFor("Данные получены: 0000")) << term.Output();
    // The prompt and the edited text are drawn again after that line.
    ASSERT_TRUE(term.WaitFor("Адрес устройства: 0x3E00000007")) << term.Output();
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("got <3E00000007>")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0);
}

}  // namespace
