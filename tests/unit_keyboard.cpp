// The keyboard and the signals: a run from a script or cron never waits at
// the end of its input, a terminal is read raw and always put back, and a
// signal outside the pass ends the run as an interrupted one.
#include <signal.h>
#include <sys/wait.h>

#include "dirvelox.h"
#include "term_test.h"

namespace {

// Standard input from `fd`, which the child then owns.
void StdinFrom(int fd) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
}

// End of input on /dev/null comes back from a read at once, so a wait that insisted on a key would
// hang here. The -1 lies outside 0 to 255, so it cannot be mistaken for a byte that was read.
TEST(Keyboard, AtTheEndOfInputNoKeyWaitsAndAWaitReturns) {
    TT_IN_CHILD({
        StdinFrom(::open("/dev/null", O_RDONLY));
        tt::Check(!kb_hit(), "no key from /dev/null");
        kb_wait();  // must return
        tt::Check(kb_getch() == -1, "kb_getch at the end gives -1");
        tt::Check(!kb_hit(), "still no key");
    });
}

// The writing end is closed before the first look at the keys, so once both bytes are taken the
// pipe is at its end, not just empty. That is what lets the last kb_wait return with no key left.
TEST(Keyboard, ThePipedBytesAreTheKeys) {
    TT_IN_CHILD({
        int p[2];
        if (::pipe(p) != 0) ::_exit(2);
        (void)!::write(p[1], "f\x1b", 2);
        ::close(p[1]);
        StdinFrom(p[0]);
        tt::Check(kb_hit(), "a key waits");
        tt::Check(kb_hit(), "asking again keeps the key");
        tt::Check(kb_getch() == 'f', "first key f");
        tt::Check(kb_getch() == 0x1b, "second key ESC");
        tt::Check(!kb_hit(), "no key after the last");
        kb_wait();
    });
}

// With p[1] still open the pipe is empty but not at its end, so a plain read would block. kb_getch
// is therefore called only after kb_hit has seen the byte.
TEST(Keyboard, AnOpenPipeWithNothingInItDoesNotBlockTheTest) {
    TT_IN_CHILD({
        int p[2];
        if (::pipe(p) != 0) ::_exit(2);
        StdinFrom(p[0]);  // the writing end stays open, empty
        tt::Check(!kb_hit(), "nothing waiting");
        (void)!::write(p[1], "x", 1);
        tt::Check(kb_hit(), "the key once written");
        tt::Check(kb_getch() == 'x', "that key");
    });
}

// Standard input is a duplicate of pty.slave, so tcgetattr on the slave shows the mode the
// keyboard code set. The keys are written only after the first kb_hit has made the terminal raw:
// in the cooked mode ISIG would take the 0x03 and ICANON would hold input back until a line was
// complete.
TEST(Keyboard, ATerminalIsReadRawAndPutBack) {
    TT_IN_CHILD({
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        struct termios before;
        tcgetattr(pty.slave, &before);
        tt::Check((before.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG),
                  "pty starts cooked");
        ::dup2(pty.slave, STDIN_FILENO);

        tt::Check(!kb_hit(), "no key yet");
        struct termios raw;
        tcgetattr(pty.slave, &raw);
        tt::Check((raw.c_lflag & (ECHO | ICANON | ISIG)) == 0, "raw from the first call");

        // Ctrl-C is a key, not a signal; Enter arrives as 13.
        (void)!::write(pty.master, "\x03\r", 2);
        tt::Check(kb_getch() == 0x03, "Ctrl-C read as a key");
        tt::Check(kb_getch() == '\r', "Enter read as 13");

        kb_restore();
        struct termios after;
        tcgetattr(pty.slave, &after);
        tt::Check(after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag,
                  "the mode is put back");
    });
}

// ---- Signals -------------------------------------------------------------------
TEST(Signals, InsideThePassASignalIsOnlyNoted) {
    // The handler has run by the time raise returns, so the flag can be tested straight away.
    // sig_pass(true) has to come first, or SIGINT would end the child with 130.
    TT_IN_CHILD({
        sig_install();
        sig_pass(true);
        tt::Check(!sig_pending(), "nothing pending at first");
        ::raise(SIGINT);
        ::raise(SIGTERM);
        tt::Check(sig_pending(), "the pass sees the signal");
        sig_pass(false);
    });
}

TEST(Signals, OutsideThePassASignalEndsTheRunWith128PlusItsNumber) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The process must exit by itself with the code, 130 for SIGINT (2), 143 for SIGTERM (15)
        // and 129 for SIGHUP (1); being killed by the signal does not match. The _exit(0) is
        // reached only if the signal did not end the run, and then fails the test.
        EXPECT_EXIT(
            {
                sig_install();
                ::raise(sig);
                ::_exit(0);
            },
            ::testing::ExitedWithCode(128 + sig), "")
            << "signal " << sig;
    }
}

// SIG_IGN is set before sig_install, as nohup leaves it for a program it starts. If a handler
// replaced it, the raise would end the child with 129.
TEST(Signals, ASignalIgnoredAtTheStartStaysIgnored) {
    TT_IN_CHILD({
        ::signal(SIGHUP, SIG_IGN);
        sig_install();
        ::raise(SIGHUP);
    });
}

// The terminal gets its cursor and colours back and the keyboard its mode,
// before the process ends.
TEST(Signals, ASignalOutsideThePassPutsTheTerminalBack) {
    // The signal ends the inner process, so the outer one keeps the pty open to read its output
    // and final mode.
    TT_IN_CHILD({
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pty.slave, STDIN_FILENO);
            ::dup2(pty.slave, STDOUT_FILENO);
            sig_install();
            // Called for its side effect: the first call turns the terminal raw, which gives the
            // handler a mode to put back.
            kb_hit();
            con_textcolor(12);
            con_cursor(false);
            // Sends the hiding sequence out before the signal, as the checks look for the
            // restoring sequences only after it.
            con_flush();
            ::raise(SIGTERM);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        tt::Check(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM,
                  "ended with 143");
        const std::string out = pty.Drain();
        tt::Check(tt::Has(out, "\x1b[?25l"), "the cursor was hidden: " + tt::Shown(out));
        const std::size_t hidden = out.find("\x1b[?25l");
        tt::Check(out.find("\x1b[?25h", hidden) != std::string::npos,
                  "then shown again: " + tt::Shown(out));
        tt::Check(out.find("\x1b[0m", hidden) != std::string::npos,
                  "colours reset: " + tt::Shown(out));
        struct termios t;
        tcgetattr(pty.slave, &t);
        tt::Check((t.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG),
                  "echo and line mode back");
    });
}

}  // namespace
