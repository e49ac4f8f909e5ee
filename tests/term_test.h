// Helpers for the tests of the keyboard, the video page on a terminal and
// the signals: a pseudo-terminal, and a child process that starts afresh.
//
// The layer notes once whether standard input and output are terminals, so
// every case that changes them runs in a death-test child of the
// "threadsafe" style: the test binary started again, with nothing noted yet.
// A child reports what went wrong on standard error and exits non-zero.
#ifndef DVX_TESTS_TERM_TEST_H
#define DVX_TESTS_TERM_TEST_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tt {

struct Pty {
    int master = -1;
    int slave = -1;

    // False (and the reason on standard error) when no pty can be had.
    bool Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            std::perror("posix_openpt");
            return false;
        }
        const char* name = ptsname(master);
        slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave < 0) {
            std::perror("open pty slave");
            return false;
        }
        return true;
    }

    // Everything the terminal has been sent so far.
    std::string Drain() const {
        std::string out;
        char buf[4096];
        struct pollfd p = {master, POLLIN, 0};
        while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Readable bytes for a failure message.
inline std::string Shown(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == 0x1b) {
            s += "\\e";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A check inside a child: a failure is told on standard error and counted.
inline int& Failures() {
    static int n = 0;
    return n;
}
inline void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++Failures();
}
[[noreturn]] inline void Done() { ::_exit(Failures() == 0 ? 0 : 1); }

}  // namespace tt

// Runs `body` in a fresh child and expects it to end with status 0.
#define TT_IN_CHILD(body)                                                    \
    do {                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                      \
        EXPECT_EXIT(                                                         \
            {                                                                \
                body;                                                        \
                tt::Done();                                                  \
            },                                                               \
            ::testing::ExitedWithCode(0), "");                               \
    } while (0)

#endif
