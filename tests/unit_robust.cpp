// Log and report texts made printable, the run's log (gathered lines, a
// failing write), opens that never wait, and a retry that yields to a
// signal which ends the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

std::string Printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = VFormatPrintable(fmt, ap);
    va_end(ap);
    return s;
}

// ---- Printable texts -----------------------------------------------------------

TEST(PrintableFormat, TextsOfArgumentsLoseTheirControlBytesAndTheFormatKeepsItsOwn) {
    // Data: control bytes and DEL become "?", bytes from 128 up stay.
    EXPECT_EQ(Printed("%s", "A\x1b[2J\nB\x7f\xF9"), "A?[2J?B?\xF9");
    // The format's own line ends and fix mark stay.
    EXPECT_EQ(Printed("\n<<\xFA>>%s\n", "x\ty"), "\n<<\xFA>>x?y\n");
    // Width and precision apply to the printable text.
    EXPECT_EQ(Printed("[%-6s]", "a\nb"), "[a?b   ]");
    EXPECT_EQ(Printed("[%5s]", "\r"), "[    ?]");
    EXPECT_EQ(Printed("[%.3s]", "ab\x01" "cd"), "[ab?]");
    EXPECT_EQ(Printed("[%*s|%-*s]", 3, "a", 3, "b"), "[  a|b  ]");
    EXPECT_EQ(Printed("%c%c", '\x1b', 'Z'), "?Z");
    // A line longer than the first try's buffer.
    EXPECT_EQ(Printed("%s|%d", (std::string(300, 'a') + "\a").c_str(), 7),
              std::string(300, 'a') + "?|7");
}

TEST(PrintableFormat, NumbersAreFormattedAsPrintfDoes) {
    EXPECT_EQ(Printed("%d|%ld|%lld|%u|%lu|%x|%03ld|%-9ld|%%", -5, 4294967295L, -1LL, 7u,
                      4294967295UL, 255u, 7L, 12L),
              "-5|4294967295|-1|7|4294967295|ff|007|12       |%");
    EXPECT_EQ(Printed("%5.2f|%zu|%.*d", 3.14159, static_cast<std::size_t>(9), 3, 4), " 3.14|9|004");
}

// ---- The run's log -------------------------------------------------------------

class RunLog : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = bbs_.main + "DIRVELOX.LOG";
        int err = 0;
        ASSERT_TRUE(log_open(path_, err));
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        int err = 0;
        log_close(err);
    }
    std::string File() { return fx::ReadFile(path_); }
    e2e::Bbs bbs_;
    std::string path_;
};

TEST_F(RunLog, LinesAreGatheredUntilAFlushAndEndInCrLf) {
    int err = 0;
    ASSERT_TRUE(log_line("one", err));
    ASSERT_TRUE(log_line("\ntwo", err));
    EXPECT_EQ(File(), "");
    ASSERT_TRUE(log_flush(err));
    EXPECT_EQ(File(), "one\r\n\r\ntwo\r\n");
}

TEST_F(RunLog, GatheredLinesReachTheFileBeforeTheyFillMemory) {
    int err = 0;
    const std::string line(999, 'x');
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(log_line(line, err));
    // 200 KB gathered: all but the last piece of at most 64 KiB is on disk.
    EXPECT_GE(File().size(), 200u * 1001 - 64 * 1024);
}

int writes_seen;
ssize_t FailSecondWrite(int fd, const void* buf, size_t n) {
    if (++writes_seen == 2) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}

TEST_F(RunLog, AFailedWriteIsReportedOnceAndLeavesNoGap) {
    int err = 0;
    writes_seen = 0;
    dos_sys.write = FailSecondWrite;
    ASSERT_TRUE(log_line("kept", err));
    ASSERT_TRUE(log_flush(err));
    ASSERT_TRUE(log_line("lost", err));
    EXPECT_FALSE(log_flush(err));
    EXPECT_EQ(err, DOSERR_DISK_FULL);
    // The disk has room again, but a line after the lost one would lie.
    ASSERT_TRUE(log_line("after", err));
    EXPECT_TRUE(log_flush(err));
    EXPECT_TRUE(log_close(err));
    EXPECT_EQ(File(), "kept\r\n");
}

// ---- Opens that never wait ----------------------------------------------------------

TEST(NoWaitOpen, OnlyARegularFileIsOpenedForReadingAndNothingWaitsOnAFifo) {
    e2e::Bbs bbs;
    const std::string fifo = bbs.main + "LIST.DIR";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", (bbs.main + "ZERO.DIR").c_str()), 0);
    fx::WriteFile(bbs.main + "REAL.DIR", "bytes");
    for (const char* mode : {"rb", "rt", "r+b"}) {
        SCOPED_TRACE(mode);
        DosFile f;
        EXPECT_FALSE(f.open(fifo, mode));
        EXPECT_EQ(f.error(), DOSERR_ACCESS_DENIED);
        EXPECT_FALSE(f.open(bbs.main + "ZERO.DIR", mode));
        EXPECT_FALSE(f.open(bbs.main, mode));
        ASSERT_TRUE(f.open(bbs.main + "REAL.DIR", mode));
        char buf[8];
        EXPECT_EQ(f.read(buf, sizeof buf), 5u);  // a blocking descriptor again
    }
    // No reader: a write open is refused at once instead of waiting for one.
    DosFile w;
    EXPECT_FALSE(w.open(fifo, "wb"));
}

// ---- A retry that yields to a signal ---------------------------------------------------

int interrupted_calls;
int AlwaysInterrupted() {
    ++interrupted_calls;
    errno = EINTR;
    return interrupted_calls < 3 ? -1 : 0;
}

TEST(SignalRetry, AnInterruptedCallIsRepeatedUnlessTheSignalEndsTheRun) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        interrupted_calls = 0;
        bool repeated = dos_retry(AlwaysInterrupted) == 0 && interrupted_calls == 3;
        sig_install();
        sig_pass(true);
        ::raise(SIGTERM);
        interrupted_calls = 0;
        bool yielded = dos_retry(AlwaysInterrupted) == -1 && errno == EINTR && interrupted_calls == 1;
        ::_exit(repeated ? (yielded ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not repeated without a signal; 2: repeated after one";
}

}  // namespace

namespace {

// ---- The final move's messages and the echo's place ----------------------------------

class MoveMessages : public InBbsMain {
protected:
    void SetUp() override {
        InBbsMain::SetUp();
        fx::WriteFile(bbs_.work + "UPLOADS.DIR", "new uploads");
        bbs_.PutData("UPLOADS.DIR", "old uploads");
        Rewritten("UPLOADS.DIR");
    }
};

// Refuses the open of the list in the data directory (written in place).
int RefuseOpen(const char* path, int flags, mode_t mode) {
    std::string p(path);
    if (p.find("UPLOADS.DIR") != std::string::npos && (flags & O_RDWR)) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// Damages the journal's copy of the new form once it is sealed, before the
// move writes the list from it.
int RenameThenDamage(const char* from, const char* to) {
    int r = ::rename(from, to);
    std::string t(to);
    if (r == 0 && t.find("DIRVELOX.JNL") != std::string::npos) {
        int fd = ::open(to, O_WRONLY);
        ::pwrite(fd, "X", 1, 8 + 11);  // the head, the old form, then the new form
        ::close(fd);
    }
    return r;
}

TEST_F(MoveMessages, AFailedWriteNamesThePathThatRefusedIt) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "the journal's copy damaged" : "the list in the data directory");
        ForgetLists();
        Rewritten("UPLOADS.DIR");
        if (journal)
            dos_sys.rename = RenameThenDamage;
        else
            dos_sys.open = RefuseOpen;
        FinalMove(bbs_.work, StripNewline(bbs_.data));
        dos_sys = dos_sys_default;
        if (journal) {
            EXPECT_TRUE(e2e::HasLine(LogText(), "ERR: " + bbs_.data + "UPLOADS.DIR could not be "
                                                "written (the journal's copy fails its digest) "
                                                "and keeps its list."))
                << LogText();
        } else {
            EXPECT_TRUE(e2e::HasLine(LogText(), "ERR: Permission to access " + bbs_.data +
                                                    "UPLOADS.DIR denied!"))
                << LogText();
        }
        EXPECT_EQ(bbs_.GetData("UPLOADS.DIR"), "old uploads");
        EXPECT_EQ(fx::ReadFile(bbs_.work + "UPLOADS.DIR"), "new uploads");
    }
}

TEST_F(MoveMessages, TheDeletionOfAMovedListIsSaidOnce) {
    bbs_.Put("DEBUG.XXX", "");
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    EXPECT_EQ(bbs_.GetData("UPLOADS.DIR"), "new uploads");
    EXPECT_EQ(e2e::CountOf(LogText(), "DEBUG: Deleting: " + bbs_.work + "UPLOADS.DIR\r\n"), 1u) << LogText();
}

TEST(EchoPlace, ALongCommandLineEchoIsCutAtTheEndOfItsLine) {
    std::uint8_t direct = DIRECT;
    DIRECT = 1;
    vid_clear();
    DrawProcessingScreen(std::string(70, 'S'), 1);
    DIRECT = direct;
    EXPECT_EQ(vid_cell(79, 2) & 0xFF, 'S');  // the echo fills line 3 to its end
    for (int x = 0; x < VID_COLS; ++x) EXPECT_NE(vid_cell(x, 3) & 0xFF, 'S') << "column " << x + 1 << " of line 4";
}

}  // namespace
