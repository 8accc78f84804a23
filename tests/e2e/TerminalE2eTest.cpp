// The real hartcon binary in a real terminal, meeting the keys and signals
// that end or interrupt a program: whatever happens, the terminal is left with
// the modes it had, so the operator's shell stays usable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "support/HartconFolder.h"
#include "support/Terminal.h"

namespace {

// Starts hartcon and waits until its line editor has the terminal.
void StartEditing(TTerminal& term) {
    ASSERT_TRUE(term.WaitFor(">")) << term.Output();
    ASSERT_TRUE(term.WaitForLineEditing()) << term.Output();
}

TEST(TerminalE2e, CtrlCDropsTheEditedLineAndShowsAFreshPrompt) {
    HartconFolder dir;
    TTerminal term(dir.Binary(), dir.Path());
    StartEditing(term);
    term.Type("zz");
    ASSERT_TRUE(term.WaitFor("zz"));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("^C")) << term.Output();
    ASSERT_TRUE(term.WaitFor("\n>")) << term.Output();
    ASSERT_TRUE(term.WaitForLineEditing());
    term.Type("?\r");  // the dropped "zz" is no part of this line
    ASSERT_TRUE(term.WaitFor("q - Выход")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0) << term.Output();
    EXPECT_EQ(term.Output().find("Команда не опознана"), std::string::npos) << term.Output();
    EXPECT_TRUE(SameModes(term.FoundModes(), term.CurrentModes()));
}

TEST(TerminalE2e, SignalsThatEndTheProgramLeaveTheTerminalAsItWasFound) {
    struct Case {
        const char* What;
        int Signal;        // sent with kill; 0: typed
        const char* Keys;  // typed when no signal is sent
        int Status;
        bool Signalled;  // ended by the signal itself, not by returning
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, nullptr, 143, false},
        {"SIGHUP", SIGHUP, nullptr, 129, false},
        {"Ctrl-\\", 0, "\x1c", 128 + SIGQUIT, true},
        {"q", 0, "\rq\r", 0, false},
    };
    for (const Case& c : cases) {
        HartconFolder dir;
        TTerminal term(dir.Binary(), dir.Path());
        StartEditing(term);
        term.Type("abc");  // a line is being edited
        ASSERT_TRUE(term.WaitFor("abc"));
        if (c.Signal) ::kill(term.Pid(), c.Signal);
        else term.Type(c.Keys);
        EXPECT_EQ(term.WaitExit(), c.Status) << c.What << term.Output();
        EXPECT_EQ(term.Signalled(), c.Signalled) << c.What;
        EXPECT_TRUE(SameModes(term.FoundModes(), term.CurrentModes())) << c.What;
    }
}

// With standard input not a terminal (here a FIFO that never ends), Ctrl-C
// has no line to clear: SIGINT ends the program as SIGTERM does.
TEST(TerminalE2e, WithoutATerminalForInputSigintEndsTheProgramCleanly) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer this signal is now and then never handled (about
    // 1 run in 12 on two cores), most likely in the runtime's deferred
    // delivery of signals to a thread blocked in poll(); the plain and
    // AddressSanitizer builds, which run this test, never missed it.
    GTEST_SKIP() << "ThreadSanitizer defers this process signal at times";
#endif
    HartconFolder dir;
    ASSERT_EQ(::mkfifo(dir.File("input").c_str(), 0600), 0);
    TTerminal term("/bin/sh", dir.Path(), {"-c", "exec ./hartcon 0<>input"});
    ASSERT_TRUE(term.WaitFor(">")) << term.Output();
    ::kill(term.Pid(), SIGINT);
    EXPECT_EQ(term.WaitExit(20000), 130) << term.Output();
    EXPECT_FALSE(term.Signalled());
}

// nohup's promise holds: a hang-up signal ignored at start stays ignored.
TEST(TerminalE2e, ASignalIgnoredAtStartStaysIgnored) {
    HartconFolder dir;
    TTerminal term("/bin/sh", dir.Path(), {"-c", "trap '' HUP; exec ./hartcon"});
    StartEditing(term);
    ::kill(term.Pid(), SIGHUP);
    term.Type("?\r");
    ASSERT_TRUE(term.WaitFor("q - Выход")) << term.Output();
    term.Type("q\r");
    EXPECT_EQ(term.WaitExit(), 0) << term.Output();
}

}  // namespace
