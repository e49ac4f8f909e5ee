// The keyboard: a waiting-key test and a key read without echo.
//
// A terminal on standard input is put into raw mode at the first keyboard
// call (no echo, no line buffering, Ctrl-C and Ctrl-S are keys, Enter is 13
// as under DOS) and put back by kb_restore(), at exit and by the signal
// handlers. Any other standard input gives its bytes as keys; at its end no
// key is waiting and a wait returns at once, so a run from cron or a script
// never hangs on the keyboard.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "dos/term.h"

namespace {

bool started = false;
bool tty = false;
bool at_end = false;
int ahead = -1;  // a byte read by kb_hit() and not yet taken

// Read by the signal handler.
struct termios saved;
volatile std::sig_atomic_t raw_active = 0;

void at_exit_restore() { kb_restore(); }

// A run in the background (started with &, or sent there with bg) that set
// the terminal's modes or read from it would be stopped by the terminal: it
// leaves the terminal alone and has no key. A terminal that is not the
// run's controlling one stops nobody. Safe in a signal handler.
bool foreground() {
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group == -1 || group == getpgrp();
}

void start() {
    if (!started) {
        started = true;
        tty = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
        if (tty) std::atexit(at_exit_restore);
    }
    // Raw again after a restore, should the keyboard be used once more.
    if (!tty || raw_active || !foreground()) return;
    struct termios raw = saved;
    raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | INLCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) raw_active = 1;
}

// One byte from standard input; -1 at its end or when it cannot be read.
int read_byte() {
    unsigned char c;
    const ssize_t n =
        dos_retry([&] { return dos_sys.read(STDIN_FILENO, &c, 1); });
    if (n != 1) {
        at_end = true;
        return -1;
    }
    return c;
}

}  // namespace

bool kb_hit() {
    start();
    if (ahead >= 0) return true;
    if (at_end || (tty && !foreground())) return false;
    struct pollfd p;
    p.fd = STDIN_FILENO;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    // Readable may mean the end (a closed pipe, /dev/null): look.
    ahead = read_byte();
    return ahead >= 0;
}

int kb_getch() {
    start();
    term_flush();
    if (ahead >= 0) {
        const int c = ahead;
        ahead = -1;
        return c;
    }
    if (at_end || (tty && !foreground())) return -1;
    return read_byte();
}

void kb_wait() { kb_getch(); }

void kb_restore() {
    if (!raw_active) return;
    if (!foreground()) {
        raw_active = 0;  // the shell that has the terminal now sets its modes
        return;
    }
    // Discards what a key left unread (the rest of an arrow key's
    // sequence), which would otherwise reach the shell.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    raw_active = 0;
}

void kb_restore_from_signal() {
    if (!raw_active) return;
    if (!foreground()) {
        raw_active = 0;
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    raw_active = 0;
}
