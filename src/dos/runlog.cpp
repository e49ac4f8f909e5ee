// The run's log: an append-only text file whose lines are gathered in a
// fixed buffer and written in one piece. The buffer never moves, so the
// signal handler can write what is gathered when a signal ends the process;
// a flush keeps those signals blocked while it writes, so no line reaches
// the file twice.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "dos/term.h"

namespace {

enum { LOG_BUFFER = 64 * 1024 };

char gathered[LOG_BUFFER];
// Bytes of `gathered` that are complete; stored only after they are.
std::atomic<std::size_t> used{0};
std::atomic<int> log_fd{-1};
// A write failed: the file takes no more lines, and no later write may
// put lines after a gap.
std::atomic<bool> lost{false};
std::atomic<bool> last_line{true};

static_assert(std::atomic<std::size_t>::is_always_lock_free, "signal-safe length");
static_assert(std::atomic<int>::is_always_lock_free, "signal-safe descriptor");

// The signals whose handler writes the log (signals.cpp), held back while a
// flush writes.
struct HoldSignals {
    sigset_t old;
    HoldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~HoldSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

bool write_out(int fd, const char* p, std::size_t n, int& err) {
    while (n > 0) {
        ssize_t w = dos_retry([&] { return dos_sys.write(fd, p, n); });
        if (w < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        if (w == 0) return dos_fail(err, DOSERR_WRITE_FAULT);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool flush_gathered(int& err) {
    HoldSignals hold;
    std::size_t n = used.load();
    used.store(0);
    if (n == 0 || lost.load()) return true;
    if (write_out(log_fd.load(), gathered, n, err)) return true;
    lost.store(true);
    return false;
}

// Adds bytes, flushing whenever the buffer is full; false when such a
// flush failed. The length grows only over bytes already in place, so the
// signal handler never writes a byte that is not.
bool put(const char* p, std::size_t n, int& err) {
    bool ok = true;
    while (n > 0) {
        std::size_t at = used.load(std::memory_order_relaxed);
        if (at == LOG_BUFFER) {
            if (!flush_gathered(err)) ok = false;
            continue;
        }
        std::size_t take = std::min(n, static_cast<std::size_t>(LOG_BUFFER) - at);
        std::memcpy(gathered + at, p, take);
        used.store(at + take, std::memory_order_release);
        p += take;
        n -= take;
    }
    return ok;
}

}  // namespace

bool log_open(const std::string& path, int& err) {
    int ignored = 0;
    log_close(ignored);
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    dos_names_changed(host);
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                            0666);
    });
    if (fd < 0) {
        int e = errno;
        // A link at the log's name is refused, never written through.
        return dos_fail(err, e == ENOENT ? dos_missing_error(host)
                             : e == ELOOP ? DOSERR_ACCESS_DENIED
                                          : dos_error_from_errno(e, DOS_ON_FILE));
    }
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
        !dos_set_blocking(fd)) {
        dos_sys.close(fd);
        return dos_fail(err, DOSERR_ACCESS_DENIED);
    }
    used.store(0);
    lost.store(false);
    last_line.store(true);
    log_fd.store(fd);
    return true;
}

bool log_is_open() { return log_fd.load() >= 0; }

bool log_line(const std::string& text, int& err) {
    if (log_fd.load() < 0 || lost.load()) return true;
    // Text mode: every line end reaches the file as CR LF.
    std::string line;
    line.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\n') line += '\r';
        line += c;
    }
    line += "\r\n";
    return put(line.data(), line.size(), err);
}

bool log_flush(int& err) {
    if (log_fd.load() < 0) return true;
    return flush_gathered(err);
}

bool log_close(int& err) {
    if (log_fd.load() < 0) return true;
    bool ok = flush_gathered(err);
    int fd = log_fd.exchange(-1);
    if (dos_sys.close(fd) != 0 && errno != EINTR && ok && !lost.load())
        ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    return ok;
}

void log_signal_line(bool on) { last_line.store(on); }

void log_flush_from_signal(const char* last, std::size_t n) {
    int fd = log_fd.load();
    if (fd < 0 || lost.load()) return;
    if (!last_line.load()) n = 0;
    std::size_t len = used.load();
    const char* p = gathered;
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w <= 0) return;
        p += w;
        len -= static_cast<std::size_t>(w);
    }
    while (n > 0) {
        ssize_t w = ::write(fd, last, n);
        if (w <= 0) return;
        last += w;
        n -= static_cast<std::size_t>(w);
    }
}
