// SIGINT, SIGTERM and SIGHUP. During the directory pass a signal is taken
// like a key: a flag that the pass looks at, so the lists in progress are
// closed properly; a call that it interrupts is not repeated (dos_retry), so
// no blocking call can hold the pass. At any other moment the gathered log
// lines are written, the terminal is put back and the process ends at once
// as an interrupted run: nothing is cleaned up, so the crash-recovery marker
// stays and the next start recovers.
//
// SIGXFSZ and SIGPIPE are caught and do nothing: a write beyond the
// file-size limit then fails as on a full disk, which every writer handles,
// and a console whose reader has gone takes no more output, instead of the
// run being killed in the middle of a list.
//
// The handler does only what is safe in a signal handler: write() of fixed
// sequences and of the log's fixed buffer, tcsetattr() and _exit(). It runs
// on the main thread only, whose own writes it follows: every other thread
// blocks these three signals (sig_start_threads).
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "dos/dos.h"
#include "dos/term.h"

namespace {

// Set by the main thread and its handler; read on any thread (dos_retry).
using SigFlag = std::atomic<std::sig_atomic_t>;
static_assert(SigFlag::is_always_lock_free, "safe in a signal handler");
SigFlag in_pass{0};
SigFlag pending{0};
SigFlag last{0};
SigFlag stdout_tty{0};
// The main thread's holds of a list's lock, a stop that waits for their end,
// and the continues taken, so that a stop never outlasts a continue that
// came after it.
SigFlag holds{0};
SigFlag stop_waiting{0};
SigFlag continues{0};
SigFlag continues_at_stop{0};
SigFlag stops_taken{0};  // SIGTSTP was not ignored when the run began
// Without a terminal there is nothing to put back before a stop: SIGTSTP
// keeps its default action, so the system alone orders a stop and the
// continue that follows it, and a hold blocks it until the hold ends.
SigFlag stops_blocked{0};

void run_ending_signals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
}

// What only the main thread takes: the three above and the job control.
void main_thread_signals(sigset_t& set) {
    run_ending_signals(set);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
}

void put(const char* s, std::size_t n) {
    // The terminal may be gone (hang-up); nothing more can be done then.
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The log's last line for each signal, built without formatting.
void log_last_line(int sig) {
    static const char kInt[] = "ERR: Run ended by SIGINT.\r\n";
    static const char kTerm[] = "ERR: Run ended by SIGTERM.\r\n";
    static const char kHup[] = "ERR: Run ended by SIGHUP.\r\n";
    if (sig == SIGINT)
        log_flush_from_signal(kInt, sizeof kInt - 1);
    else if (sig == SIGTERM)
        log_flush_from_signal(kTerm, sizeof kTerm - 1);
    else
        log_flush_from_signal(kHup, sizeof kHup - 1);
}

// The line on standard error for each signal, made before any can come:
// "<program>: Run ended by SIGTERM. (code 143)", so that cron mails it.
char stderr_lines[3][160];
std::size_t stderr_sizes[3];

int line_index(int sig) { return sig == SIGINT ? 0 : sig == SIGTERM ? 1 : 2; }

// The outside command running now, and whether it leads a process group of
// its own: a signal that ends the run ends it too, and is waited for.
std::atomic<long> child_pid{0};
SigFlag child_group{0};
SigFlag ending{0};   // the run has begun its orderly ending for a signal
SigFlag orderly{0};  // signals end the run in order (sig_orderly)

// The run did not reach its orderly ending in time: it ends as it can.
void end_at_once(int sig) {
    log_last_line(sig);
    const int k = line_index(sig);
    if (stderr_sizes[k] > 0) {
        ssize_t w = ::write(STDERR_FILENO, stderr_lines[k], stderr_sizes[k]);
        (void)w;  // nothing more can be done when standard error is gone
    }
    if (stdout_tty) {
        // CAN ends an escape sequence that the signal cut in half.
        static const char kReset[] = "\x18\x1b[0m\x1b[?25h";
        put(kReset, sizeof kReset - 1);
        if (term_page_drawn) {
            // Below the processing screen, as the normal end leaves it.
            static const char kBelow[] = "\x1b[8;1H";
            put(kBelow, sizeof kBelow - 1);
        }
        static const char kNewLine[] = "\r\n";
        put(kNewLine, sizeof kNewLine - 1);
    }
    kb_restore_from_signal();
    _exit(128 + sig);
}

void on_alarm(int) { end_at_once(static_cast<int>(last)); }

void on_signal(int sig) {
    if (in_pass || orderly) {
        if (!pending) last = sig;
        pending = 1;
        if (in_pass) return;
        const long child = child_pid.load();
        if (child > 0) kill(child_group ? -static_cast<pid_t>(child) : static_cast<pid_t>(child), sig);
        // The main thread reaches its next look within seconds; if it does not,
        // the run ends as it can. The alarm's handler is set only now, so that
        // a run that gets no signal leaves SIGALRM to whoever has it.
        if (!ending) {
            struct sigaction sa;
            sa.sa_handler = on_alarm;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0;
            sigaction(SIGALRM, &sa, nullptr);
            alarm(10);
        }
        return;
    }
    end_at_once(sig);
}

// A stop (SIGTSTP) puts the terminal back first, then stops the process by
// the signal's own default action, so that the system, not the program,
// decides between a stop and a continue that follows it. One that comes
// while a list's lock is held waits for the hold's end. A continue that came
// after the stop and before it could be taken cancels it. The handler is put
// back by the main thread's next hold (never by the continue's handler, which
// could run before the stop is taken); once continued, the keyboard takes
// the terminal again only when the run is in the foreground.
SigFlag armed{0};

// Runs with SIGTSTP and SIGCONT blocked, so that a continue that comes in
// the meantime waits where sigpending sees it. The stop is sent as a
// SIGTSTP of the default action that stays pending until the block ends; a
// continue that comes after it discards it, as the system does for any stop.
void take_stop() {
    stop_waiting = 0;
    kb_restore_from_signal();
    if (stdout_tty) {
        static const char kReset[] = "\x1b[0m\x1b[?25h";
        put(kReset, sizeof kReset - 1);
    }
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(SIGTSTP, &dfl, nullptr);
    armed = 0;
    // Nothing but the test stands between the look and the stop's sending: a
    // continue in between would be discarded by it.
    const pid_t self = getpid();
    sigset_t waiting;
    if (sigpending(&waiting) == 0 && sigismember(&waiting, SIGCONT)) return;
    if (continues.load() != continues_at_stop.load()) return;
    kill(self, SIGTSTP);
}

void on_stop(int) {
    continues_at_stop = continues.load();
    if (holds > 0) {
        stop_waiting = 1;
        return;
    }
    take_stop();
}

void on_continue(int) { continues = continues + 1; }

void arm_stop() {
    if (armed) return;
    struct sigaction stop;
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaddset(&stop.sa_mask, SIGCONT);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &stop, nullptr);
    armed = 1;
}

// The write fails instead (EFBIG, EPIPE). A handler rather than SIG_IGN,
// so that the programs the run starts get the default back.
void on_quiet_signal(int) {}

}  // namespace

void sig_install() {
    stdout_tty = term_stdout_tty() ? 1 : 0;
    struct sigaction sa;
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking call returns, and the pass looks at the flag.
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A run under nohup, or started in the background, keeps ignoring
        // what it was told to ignore.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction quiet;
    quiet.sa_handler = on_quiet_signal;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &quiet, nullptr);
    sigaction(SIGPIPE, &quiet, nullptr);
    struct sigaction old;
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        stops_blocked = !stdout_tty && !isatty(STDIN_FILENO);
        stops_taken = !stops_blocked;
        if (stops_taken) arm_stop();
        struct sigaction cont;
        cont.sa_handler = on_continue;
        sigemptyset(&cont.sa_mask);
        cont.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &cont, nullptr);
    }
}

void sig_program(const std::string& name) {
    const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : sigs) {
        const int k = line_index(sig);
        int n = std::snprintf(stderr_lines[k], sizeof stderr_lines[k],
                              "%s: Run ended by %s. (code %d)\n", name.c_str(), sig_name(sig),
                              128 + sig);
        stderr_sizes[k] = n > 0 && static_cast<std::size_t>(n) < sizeof stderr_lines[k]
                              ? static_cast<std::size_t>(n)
                              : 0;
    }
}

void sig_pass(bool inside) { in_pass = inside ? 1 : 0; }

bool sig_in_pass() { return in_pass != 0; }

void sig_orderly(bool on) { orderly = on ? 1 : 0; }

void sig_ending() {
    ending = 1;
    alarm(0);
}

void sig_child(long pid, bool group) {
    child_group = group ? 1 : 0;
    child_pid = pid;
}

bool sig_pending() { return pending != 0; }

int sig_last() { return pending ? static_cast<int>(last) : 0; }

void sig_clear() { pending = 0; }

const char* sig_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

static void block_stops(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void sig_hold_begin() {
    if (stops_taken) arm_stop();
    if (stops_blocked && holds == 0) block_stops(true);
    holds = holds + 1;
}

void sig_hold_end() {
    if (holds > 0) holds = holds - 1;
    // A stop that came meanwhile is taken as the block ends.
    if (stops_blocked && holds == 0) block_stops(false);
    if (holds != 0 || !stop_waiting) return;
    // Blocked while it is taken, so that the stop comes as the block ends.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (stop_waiting) take_stop();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void sig_start_threads(const std::function<void()>& start) {
    sigset_t set, old;
    main_thread_signals(set);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct Restore {
        const sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old};
    start();
}
