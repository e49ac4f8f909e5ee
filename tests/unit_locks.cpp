// Locks beside a live BBS: the bounded wait for flock, a file's identity,
// the write of a list in place that happens only under the host's lock and
// only if the list is still the one that was read, the settlement of a write
// cut off, and the run's own lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "fixtures.h"
#include "term_test.h"

namespace {

// Another program's lock: its own open of the file, so its own lock.
struct Holder {
    int fd;
    explicit Holder(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~Holder() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Whether a program other than the caller could take the lock now.
bool lockable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

class Locks : public ::testing::Test {
protected:
    std::string root, list, work;
    const std::string old_bytes = std::string(288, 'o');
    const std::string new_bytes = std::string(432, 'n');

    void SetUp() override {
        char tmpl[] = "/tmp/dvxlockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(::mkdir((root + "/data").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/work").c_str(), 0755), 0);
        list = root + "/data/UPLOADS.DIR";
        work = root + "/work/UPLOADS.DIR";
        fx::WriteFile(list, old_bytes);
        fx::WriteFile(work, new_bytes);
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // The guard of a pass that has read the list as it is now.
    DosReplaceGuard seen_now(int wait_ms = 0) {
        DosReplaceGuard g;
        g.wait_ms = wait_ms;
        g.check = g.has_digest = true;
        DosFile f;
        EXPECT_TRUE(f.open(list, "rb"));
        EXPECT_TRUE(f.identity(g.seen));
        std::string bytes = fx::ReadFile(list);
        DosDigest d;
        d.add(bytes.data(), bytes.size());
        g.digest = d.value();
        return g;
    }

};

// ---- The bounded wait -------------------------------------------------------
// A clock that only the sleeps move, so a wait of seconds takes no time.
long long fake_ms;
int sleeps;
long long longest_sleep_ms;
int fake_clock(clockid_t, struct timespec* ts) {
    ts->tv_sec = static_cast<time_t>(fake_ms / 1000);
    ts->tv_nsec = static_cast<long>(fake_ms % 1000) * 1000000L;
    return 0;
}
int fake_sleep(const struct timespec* req, struct timespec*) {
    long long ms = req->tv_sec * 1000LL + req->tv_nsec / 1000000;
    fake_ms += ms;
    ++sleeps;
    if (ms > longest_sleep_ms) longest_sleep_ms = ms;
    return 0;
}
int flock_busy(int, int) {
    errno = EWOULDBLOCK;
    return -1;
}
int flock_unsupported(int, int) {
    errno = ENOLCK;
    return -1;
}

TEST_F(Locks, ALockNotGrantedIsGivenUpAtTheBoundAndNotBefore) {
    dos_sys.flock = flock_busy;
    dos_sys.clock_gettime = fake_clock;
    dos_sys.nanosleep = fake_sleep;
    struct Case {
        int wait_ms;
        int min_sleeps;
    } cases[] = {{0, 0}, {1000, 100}, {10000, 1000}};
    for (const Case& c : cases) {
        fake_ms = 5000;
        sleeps = 0;
        longest_sleep_ms = 0;
        int err = DOSERR_NONE;
        EXPECT_FALSE(dos_lock_fd(0, c.wait_ms, err)) << c.wait_ms;
        EXPECT_EQ(err, DOSERR_LOCK_VIOLATION) << c.wait_ms;
        EXPECT_EQ(fake_ms - 5000, c.wait_ms) << "waited exactly the bound";
        EXPECT_GE(sleeps, c.min_sleeps) << "polled, not one long sleep";
        EXPECT_LE(longest_sleep_ms, 10);
    }
}

TEST_F(Locks, AFileSystemWithoutLocksHasNoHolderToWaitFor) {
    dos_sys.flock = flock_unsupported;
    int err = DOSERR_NONE;
    EXPECT_TRUE(dos_lock_fd(0, 1000, err));
}

// During the pass a signal only raises a flag; the wait must look at it.
// Without the fixture's tree: the child starts the test afresh and ends
// without its TearDown, which would leave one behind.
TEST(LockWait, ASignalOfThePassEndsTheWaitAtOnce) {
    TT_IN_CHILD({
        dos_sys.flock = flock_busy;
        dos_sys.clock_gettime = fake_clock;
        dos_sys.nanosleep = fake_sleep;
        fake_ms = 0;
        sig_install();
        sig_pass(true);
        ::raise(SIGTERM);
        int err = DOSERR_NONE;
        tt::Check(!dos_lock_fd(0, 60000, err), "not granted");
        tt::Check(err == DOSERR_INTERRUPTED, "told as cut off by the signal");
        tt::Check(fake_ms == 0, "no wait after the signal");
    });
}

// The holder lets go while the wait goes on: the lock is taken then.
Holder* letting_go;
int sleeps_before_release;
int sleep_then_release(const struct timespec* req, struct timespec* rem) {
    if (--sleeps_before_release == 0) letting_go->release();
    return ::nanosleep(req, rem);
}

TEST_F(Locks, AStreamTakesTheLockOnceItsHolderLetsGoAndKeepsItUntilClosed) {
    Holder host(list);
    letting_go = &host;
    sleeps_before_release = 3;
    dos_sys.nanosleep = sleep_then_release;
    DosFile f;
    ASSERT_TRUE(f.open(list, "rb"));
    ASSERT_TRUE(f.lock(5000));
    EXPECT_LT(sleeps_before_release, 1);
    EXPECT_FALSE(lockable(list)) << "held while the stream is open";
    DosFileId id;
    ASSERT_TRUE(f.identity(id));
    struct stat st;
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(id.inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(id.size, 288);
    EXPECT_EQ(id.ctime_ns, st.st_ctim.tv_nsec);
    ASSERT_TRUE(f.close());
    EXPECT_TRUE(lockable(list)) << "gone with the close";
}

// The pass lets a list's lock go between two reads. What the stream read
// ahead under the first lock must not stand for the file under the next: a
// node may have written it in between.
TEST_F(Locks, AStreamLetsItsLockGoAndReadsOnFromTheFileAsItIsThen) {
    DosFile f;
    ASSERT_TRUE(f.open(list, "rb"));
    ASSERT_TRUE(f.lock(0));
    char first[10];
    ASSERT_EQ(f.read(first, sizeof first), sizeof first);
    ASSERT_TRUE(f.unlock());
    EXPECT_TRUE(lockable(list)) << "let go while the stream is open";
    {
        Holder node(list);
        ASSERT_EQ(::pwrite(node.fd, "nnnnnnnnnn", 10, 10), 10);
    }
    ASSERT_TRUE(f.lock(0));
    EXPECT_FALSE(lockable(list)) << "taken again";
    char next[20];
    ASSERT_EQ(f.read(next, sizeof next), sizeof next);
    EXPECT_EQ(std::string(next, sizeof next), std::string(10, 'n') + std::string(10, 'o'));
    ASSERT_TRUE(f.close());
}

// ---- The digest of a list ---------------------------------------------------------
// The pass feeds the bytes as it reads them, the move as its reads return
// them: where the pieces are cut must not matter; any changed byte must.
TEST(LockDigest, PiecesCutAnywhereGiveOneDigestAndAnyChangedByteAnother) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 % 251);
    DosDigest whole;
    whole.add(bytes.data(), bytes.size());
    for (std::size_t piece : {1, 3, 7, 8, 9, 31, 32, 33, 144, 999}) {
        DosDigest cut;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            cut.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(cut.value(), whole.value()) << "pieces of " << piece;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        DosDigest d;
        d.add(changed.data(), changed.size());
        ASSERT_NE(d.value(), whole.value()) << "byte " << at;
    }
    DosDigest longer;
    longer.add((bytes + '\0').data(), bytes.size() + 1);
    EXPECT_NE(longer.value(), whole.value()) << "a trailing NUL counts";
}

// ---- The write in place -------------------------------------------------------
// The journal `j` of a move of `list` from `old_form` (what the pass read)
// to the bytes of `work`, sealed at `journal` as the move seals it and kept
// open, as the move keeps it, with the marks of a write begun and started.
DosJournalEntry Journaled(DosJournal& j, const std::string& journal, const std::string& work,
                          const std::string& old_form, bool marks = true) {
    int err = -1;
    EXPECT_TRUE(j.create(journal, err)) << dos_error_text(err);
    EXPECT_TRUE(j.begin("UPLOADS.DIR", err));
    EXPECT_TRUE(j.add_old(old_form.data(), old_form.size(), err));
    EXPECT_TRUE(j.end(work, static_cast<long long>(old_form.size()), err));
    EXPECT_TRUE(j.seal(err));
    EXPECT_EQ(j.entries().size(), 1u);
    if (marks) {
        EXPECT_TRUE(j.mark(DOS_MARK_BEGIN, 0, true, err));
        EXPECT_TRUE(j.mark(DOS_MARK_START, 0, false, err));
    }
    return j.entries().empty() ? DosJournalEntry() : j.entries()[0];
}

// The journal at `path` as the next start opens it.
DosJournalState Opened(DosJournal& j, const std::string& path) {
    DosJournalState state = DOS_JOURNAL_NONE;
    DosOwnFault fault = DOS_OWN_OK;
    int err = -1;
    EXPECT_TRUE(j.open_sealed(path, state, fault, err)) << dos_error_text(err);
    return state;
}

// A list found in one state at the next start, and what settling it leaves.
struct SettleCase {
    const char* what;
    std::string found;
    DosListForm form;
    std::string after;
};

class InPlace : public Locks {
protected:
    std::string journal;
    DosJournal jnl;
    DosJournalEntry entry;
    void expect_settles(const std::vector<SettleCase>& cases) {
        for (const SettleCase& c : cases) {
            SCOPED_TRACE(c.what);
            fx::WriteFile(list, c.found);
            DosListForm form = DOS_FORM_MISSING;
            int err = -1;
            ASSERT_TRUE(dos_journal_settle(jnl, entry, list, 0, form, err)) << dos_error_text(err);
            EXPECT_EQ(form, c.form);
            EXPECT_EQ(fx::ReadFile(list), c.after);
        }
    }
    void SetUp() override {
        Locks::SetUp();
        journal = root + "/data/DIRVELOX.JNL";
        entry = Journaled(jnl, journal, work, old_bytes);
    }
    void TearDown() override {
        jnl.forget();
        Locks::TearDown();
    }
    bool put(const DosReplaceGuard& g, int& err, bool& torn) {
        bool at_dest = false;
        return dos_journal_put(jnl, entry, list, g, err, at_dest, torn);
    }
};

// The list keeps its identity: a node that holds the file by its path, a
// second name or its owner's rights sees the new list in the same file.
TEST_F(InPlace, AnUnchangedListIsWrittenIntoItsOwnFile) {
    ASSERT_EQ(::chmod(list.c_str(), 0640), 0);
    ASSERT_EQ(::link(list.c_str(), (root + "/data/LINK.DIR").c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(::stat(list.c_str(), &before), 0);
    DosReplaceGuard g = seen_now();
    int err = -1;
    bool torn = true;
    ASSERT_TRUE(put(g, err, torn)) << dos_error_text(err);
    EXPECT_FALSE(torn);
    ASSERT_EQ(::stat(list.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
    EXPECT_EQ(fx::ReadFile(root + "/data/LINK.DIR"), new_bytes);
    EXPECT_TRUE(lockable(list)) << "the lock goes with the write";
    // And back to a shorter form: the file is cut to its length.
    fx::WriteFile(work, old_bytes);
    entry = Journaled(jnl, journal, work, new_bytes);
    ASSERT_TRUE(put(seen_now(), err, torn));
    EXPECT_EQ(fx::ReadFile(list), old_bytes);
}

// What a host can do to the list between the pass's read and the move.
TEST_F(InPlace, AListTheHostChangedIsNotWritten) {
    struct Case {
        const char* what;
        void (*change)(const std::string& list, DosReplaceGuard& g);
    } cases[] = {
        {"an entry appended in place",
         [](const std::string& l, DosReplaceGuard&) {
             std::ofstream(l, std::ios::binary | std::ios::app) << std::string(144, 'u');
         }},
        {"a byte changed in place",
         [](const std::string& l, DosReplaceGuard&) {
             std::fstream f(l, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(150);
             f << 'd';
         }},
        {"a byte changed within one clock tick (status times alike)",
         [](const std::string& l, DosReplaceGuard& g) {
             std::fstream f(l, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(150);
             f << 'd';
             f.close();
             DosFile now;
             now.open(l, "rb");
             now.identity(g.seen);  // as a coarse clock would leave them
         }},
        {"replaced by a rename with the same bytes",
         [](const std::string& l, DosReplaceGuard&) {
             std::string bytes = fx::ReadFile(l);
             fx::WriteFile(l + ".new", bytes);
             ::rename((l + ".new").c_str(), l.c_str());
         }},
        {"removed", [](const std::string& l, DosReplaceGuard&) { ::unlink(l.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::WriteFile(list, old_bytes);
        DosReplaceGuard g = seen_now();
        c.change(list, g);
        const bool had = fx::FileExists(list);
        const std::string host_bytes = had ? fx::ReadFile(list) : "";
        int err = -1;
        bool torn = true;
        EXPECT_FALSE(put(g, err, torn));
        EXPECT_EQ(err, DOSERR_FILE_CHANGED);
        EXPECT_FALSE(torn);
        EXPECT_EQ(fx::FileExists(list), had);
        if (had) {
            EXPECT_EQ(fx::ReadFile(list), host_bytes);
        }
    }
}

TEST_F(InPlace, AListTheHostHoldsPastTheBoundIsNotWritten) {
    DosReplaceGuard g = seen_now(50);
    Holder host(list);
    int err = -1;
    bool torn = true;
    EXPECT_FALSE(put(g, err, torn));
    EXPECT_EQ(err, DOSERR_LOCK_VIOLATION);
    EXPECT_EQ(fx::ReadFile(list), old_bytes);
}

// Every byte of the list is written while the list is locked.
std::string locked_list;
bool unlocked_during_write;
ssize_t write_checking_lock(int fd, const void* buf, size_t n) {
    if (locked_list.size() && lockable(locked_list)) unlocked_during_write = true;
    return ::write(fd, buf, n);
}

// A node that opened the list by its path and waits in a blocking flock
// while the move holds the lock reads the new list once let in, and what it
// writes then stays.
std::thread node;
bool node_started;
std::string node_read;
int flock_then_node_waits(int fd, int op) {
    int r = ::flock(fd, op);
    if (r != 0 || node_started) return r;
    node_started = true;
    node = std::thread([] {
        int hfd = ::open(locked_list.c_str(), O_RDWR | O_CLOEXEC);
        ::flock(hfd, LOCK_EX);  // blocks until the move lets go
        char buf[1024];
        ssize_t n = ::pread(hfd, buf, sizeof buf, 0);
        node_read.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::string entry(144, 'u');
        ::pwrite(hfd, entry.data(), entry.size(), static_cast<off_t>(node_read.size()));
        ::close(hfd);
    });
    ::usleep(20000);  // the node is now in its open or its flock
    return r;
}

TEST_F(InPlace, TheListIsWrittenUnderItsLockAndANodeWaitingForItReadsTheNewList) {
    locked_list = list;
    unlocked_during_write = false;
    node_started = false;
    dos_sys.write = write_checking_lock;
    dos_sys.flock = flock_then_node_waits;
    int err = -1;
    bool torn = true;
    bool written = put(seen_now(5000), err, torn);
    dos_sys = dos_sys_default;
    locked_list.clear();
    ASSERT_TRUE(node_started);
    node.join();
    ASSERT_TRUE(written) << dos_error_text(err);
    EXPECT_FALSE(unlocked_during_write);
    EXPECT_EQ(node_read, new_bytes);
    EXPECT_EQ(fx::ReadFile(list), new_bytes + std::string(144, 'u'));
}

// A write that fails part-way puts the old form back at once; only when that
// fails as well is the list left torn, for the next start to settle.
int writes_before_failure, failures_left;
ssize_t write_failing(int fd, const void* buf, size_t n) {
    if (writes_before_failure-- <= 0 && failures_left > 0) {
        --failures_left;
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n > 100 ? 100 : n);  // short writes: several a form
}

TEST_F(InPlace, AFailedWriteIsPutBackAtOnceOrSaidTorn) {
    struct Case {
        int after, failures;
        bool torn;
    } cases[] = {{0, 1, false}, {2, 1, false}, {2, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failing after " + std::to_string(c.after) + " writes, " +
                     std::to_string(c.failures) + " time(s)");
        fx::WriteFile(list, old_bytes);
        writes_before_failure = c.after;
        failures_left = c.failures;
        dos_sys.write = write_failing;
        int err = -1;
        bool torn = !c.torn;
        EXPECT_FALSE(put(seen_now(), err, torn));
        dos_sys = dos_sys_default;
        EXPECT_EQ(err, DOSERR_DISK_FULL);
        EXPECT_EQ(torn, c.torn);
        if (!c.torn) {
            EXPECT_EQ(fx::ReadFile(list), old_bytes);
        }
    }
}

TEST_F(InPlace, WithoutARecordOfTheListOnlyTheLockIsNeededAndNoListIsMade) {
    DosReplaceGuard g;  // a list the pass did not read: no check
    int err = -1;
    bool torn = true;
    ASSERT_TRUE(put(g, err, torn));
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
    ::unlink(list.c_str());
    EXPECT_FALSE(put(g, err, torn));
    EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
    EXPECT_FALSE(fx::FileExists(list));
}

// ---- The settlement of an interrupted move ------------------------------------------
// Each state a list can be found in at the next start, built from its two
// forms; the settlement leaves it as the rule says.
TEST_F(InPlace, AJournalSettlesEachStateOfItsList) {
    const std::string o = old_bytes, n = new_bytes;  // 288 and 432 bytes
    expect_settles({
        {"the new form", n, DOS_FORM_NEW, n},
        {"the old form", o, DOS_FORM_OLD, o},
        {"the write cut off after its first page", n.substr(0, 100) + o.substr(100), DOS_FORM_TORN, o},
        {"every old byte written, the rest not yet", n.substr(0, 288), DOS_FORM_TORN, o},
        {"pages out of order, zeros where only the new form reaches",
         o.substr(0, 100) + n.substr(100, 100) + o.substr(200) + std::string(44, '\0') + n.substr(332),
         DOS_FORM_TORN, o},
        {"a byte of neither form", n.substr(0, 200) + "x" + n.substr(201), DOS_FORM_OTHER,
         n.substr(0, 200) + "x" + n.substr(201)},
        {"longer than either form", n + "u", DOS_FORM_OTHER, n + "u"},
        {"a zero where the old form reaches", std::string(1, '\0') + n.substr(1), DOS_FORM_OTHER,
         std::string(1, '\0') + n.substr(1)},
    });
    ::unlink(list.c_str());
    DosListForm form = DOS_FORM_NEW;
    int err = -1;
    ASSERT_TRUE(dos_journal_settle(jnl, entry, list, 0, form, err));
    EXPECT_EQ(form, DOS_FORM_MISSING);
    EXPECT_FALSE(fx::FileExists(list));
    fx::WriteFile(list, n);
    Holder node(list);
    EXPECT_FALSE(dos_journal_settle(jnl, entry, list, 20, form, err));
    EXPECT_EQ(err, DOSERR_LOCK_VIOLATION);
}

// A list too long to read whole keeps in the journal only what its new form
// overwrites; the cut that takes the rest comes once the new form is on disk.
TEST_F(InPlace, AJournalWithoutTheOldFormsEndSettlesTheStatesItsMoveCanLeave) {
    fx::WriteFile(work, std::string(144, 'n'));
    DosJournal& j = jnl;
    int err = -1;
    ASSERT_TRUE(j.create(journal, err));
    ASSERT_TRUE(j.begin("UPLOADS.DIR", err));
    ASSERT_TRUE(j.add_old(old_bytes.data(), 144, err));
    ASSERT_TRUE(j.end(work, 288, err));
    ASSERT_TRUE(j.seal(err));
    ASSERT_TRUE(j.mark(DOS_MARK_BEGIN, 0, false, err) && j.mark(DOS_MARK_START, 0, true, err));
    entry = j.entries()[0];
    EXPECT_EQ(entry.old_kept, 144);
    EXPECT_EQ(entry.old_size, 288);
    const std::string n(144, 'n'), o = old_bytes;
    expect_settles({
        {"the new form", n, DOS_FORM_NEW, n},
        {"the old form", o, DOS_FORM_OLD, o},
        {"written, not yet cut", n + o.substr(144), DOS_FORM_TORN, o},
        {"half written", n.substr(0, 50) + o.substr(50), DOS_FORM_TORN, o},
    });
    fx::WriteFile(list, o);
    bool torn = true, at_dest = false;
    DosReplaceGuard g = seen_now();
    ASSERT_TRUE(dos_journal_put(jnl, entry, list, g, err, at_dest, torn));
    EXPECT_EQ(fx::ReadFile(list), n);
}

// The marks decide which lists were the run's to write: only a write begun
// and started and not ended is settled as cut off; one that ended is the
// run's while its length and change time are what the end mark keeps; a list
// the BBS wrote so that each byte is still old or new keeps the BBS's bytes.
TEST_F(InPlace, OnlyTheMarksOfTheRunsOwnWriteMakeAListCutOff) {
    const std::string o = old_bytes, n = new_bytes;
    const std::string torn = n.substr(0, 100) + o.substr(100);
    // The BBS deleted the entry the run drops, or set the size the run sets.
    const std::string bbs_dropped = n.substr(0, 288), bbs_sized = o.substr(0, 150) + n.substr(150, 1) + o.substr(151);
    struct stat st;
    auto ctime_of = [&](const std::string& p) {
        ::stat(p.c_str(), &st);
        return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    };
    struct Case {
        const char* what;
        int marks;  // 0 none, 1 begin, 2 begin and start, 3 begin, start and a matching end
        std::string found;
        long long boot;  // 0: the list changed after the boot; 1: long before it
        DosListForm form;
        bool old_back;
    } cases[] = {
        {"no marks: a write never begun", 0, torn, 0, DOS_FORM_MIXED, false},
        {"begun, not started, changed since the boot", 1, torn, 0, DOS_FORM_MIXED, false},
        {"begun, not started, unchanged since before the boot", 1, torn, 1, DOS_FORM_TORN, true},
        {"begun and started", 2, torn, 0, DOS_FORM_TORN, true},
        {"the BBS dropped an entry, unmarked", 0, bbs_dropped, 0, DOS_FORM_MIXED, false},
        {"the BBS set a size, unmarked", 0, bbs_sized, 0, DOS_FORM_MIXED, false},
        {"the BBS dropped an entry after the run's write ended", 3, bbs_dropped, 0, DOS_FORM_OTHER, false},
        {"the BBS set a size after the run's write ended", 3, bbs_sized, 0, DOS_FORM_OTHER, false},
        {"as the run wrote it, end mark matching", 3, n, 0, DOS_FORM_NEW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry = Journaled(jnl, journal, work, o, false);
        int err = -1;
        if (c.marks >= 1) {
            ASSERT_TRUE(jnl.mark(DOS_MARK_BEGIN, 0, true, err));
        }
        if (c.marks >= 2) {
            ASSERT_TRUE(jnl.mark(DOS_MARK_START, 0, false, err));
        }
        if (c.marks >= 3) {
            fx::WriteFile(list, n);
            ASSERT_TRUE(jnl.mark(DOS_MARK_END, 0, true, err, 432, ctime_of(list)));
            if (c.found != n) {
                ::usleep(10000);
                fx::WriteFile(list, c.found);
            }
        } else {
            fx::WriteFile(list, c.found);
        }
        jnl.forget();
        DosJournal found;
        ASSERT_EQ(Opened(found, journal), DOS_JOURNAL_SEALED);
        const long long boot = c.boot ? ctime_of(list) + 1 : 1;
        DosListForm form = DOS_FORM_MISSING;
        ASSERT_TRUE(dos_journal_settle(found, found.entries()[0], list, 0, form, err, boot))
            << dos_error_text(err);
        EXPECT_EQ(form, c.form);
        EXPECT_EQ(fx::ReadFile(list), c.old_back ? o : c.found);
    }
}

// Marks cut off at the journal's end are no damage: the sealed part holds,
// and the marks that verify count.
TEST_F(InPlace, ACutOffMarkLeavesTheSealedJournalAndTheMarksBeforeIt) {
    int err = -1;
    ASSERT_TRUE(jnl.mark(DOS_MARK_FINISHED, 0, true, err));
    jnl.forget();
    const std::string whole = fx::ReadFile(journal);
    for (std::size_t cut : {1u, 20u, 47u}) {
        SCOPED_TRACE("the last mark cut " + std::to_string(cut) + " bytes short");
        fx::WriteFile(journal, whole.substr(0, whole.size() - cut));
        DosJournal j;
        ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
        EXPECT_TRUE(j.entries()[0].begun && j.entries()[0].started);
        EXPECT_FALSE(j.finished());
    }
    std::string flipped = whole;
    flipped[flipped.size() - 30] ^= 1;
    fx::WriteFile(journal, flipped);
    DosJournal j;
    ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
    EXPECT_FALSE(j.finished());
    fx::WriteFile(journal, whole);
    ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
    EXPECT_TRUE(j.finished());
}

// A journal takes its sealed name only once it is whole on disk; whatever is
// found under that name and does not verify was damaged after its seal, and
// an entry whose forms fail their digests is the one that is not sound.
TEST_F(InPlace, AJournalUnderItsSealedNameVerifiesOrIsDamaged) {
    entry = Journaled(jnl, journal, work, old_bytes, false);
    jnl.forget();
    DosJournal j;
    ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
    ASSERT_EQ(j.entries().size(), 1u);
    EXPECT_EQ(j.entries()[0].name, "UPLOADS.DIR");
    EXPECT_EQ(j.entries()[0].old_size, 288);
    EXPECT_EQ(j.entries()[0].new_size, 432);
    EXPECT_TRUE(j.entries()[0].sound);
    j.forget();
    const std::string sealed = fx::ReadFile(journal);
    struct Case {
        const char* what;
        std::string bytes;
        DosJournalState state;
        bool sound;
    } cases[] = {
        {"without its end", sealed.substr(0, sealed.size() - 24), DOS_JOURNAL_DAMAGED, false},
        {"cut in its end", sealed.substr(0, sealed.size() - 5), DOS_JOURNAL_DAMAGED, false},
        {"a name changed", sealed.substr(0, 728) + "X" + sealed.substr(729), DOS_JOURNAL_DAMAGED,
         false},
        {"a page of the old form lost", sealed.substr(0, 100) + std::string(100, '\0') +
                                            sealed.substr(200),
         DOS_JOURNAL_SEALED, false},
        {"a byte of the new form flipped", sealed.substr(0, 400) + "x" + sealed.substr(401),
         DOS_JOURNAL_SEALED, false},
        {"empty", "", DOS_JOURNAL_DAMAGED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::WriteFile(journal, c.bytes);
        ASSERT_EQ(Opened(j, journal), c.state);
        if (c.state == DOS_JOURNAL_SEALED) {
            ASSERT_EQ(j.entries().size(), 1u);
            EXPECT_EQ(j.entries()[0].sound, c.sound);
            // No list is written from an entry that is not sound.
            fx::WriteFile(list, new_bytes.substr(0, 100) + old_bytes.substr(100));
            DosListForm form = DOS_FORM_NEW;
            int err = -1;
            EXPECT_FALSE(dos_journal_settle(j, j.entries()[0], list, 0, form, err));
            EXPECT_EQ(err, DOSERR_JOURNAL_DAMAGED);
            EXPECT_EQ(fx::ReadFile(list), new_bytes.substr(0, 100) + old_bytes.substr(100));
        } else {
            EXPECT_TRUE(j.entries().empty());
        }
        j.forget();
    }
}

// An entry that could not be written whole, at any of its writes, leaves the
// journal whole: its bytes and its digests are gone, and the sealed journal
// verifies with the others.
int journal_writes_left;
ssize_t journal_write_failing(int fd, const void* buf, size_t n) {
    if (journal_writes_left-- == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}

// The pass ends a list's entry with the bytes it has just written: the
// journal holds the same entry as one ended from the work copy, and the move
// writes it alike.
TEST_F(InPlace, AnEntryEndedFromTheBytesInHandIsTheOneEndedFromTheWorkCopy) {
    DosJournal held;
    int err = -1;
    const std::string path = root + "/data/HELD.JNL";
    ASSERT_TRUE(held.create(path, err)) << dos_error_text(err);
    ASSERT_TRUE(held.begin("UPLOADS.DIR", err));
    ASSERT_TRUE(held.add_old(old_bytes.data(), old_bytes.size(), err));
    ASSERT_TRUE(held.end_with(new_bytes.data(), new_bytes.size(),
                              static_cast<long long>(old_bytes.size()), err));
    ASSERT_TRUE(held.seal(err)) << dos_error_text(err);
    ASSERT_EQ(held.entries().size(), 1u);
    const DosJournalEntry& e = held.entries()[0];
    EXPECT_EQ(e.new_size, entry.new_size);
    EXPECT_EQ(e.new_digest, entry.new_digest);
    EXPECT_EQ(e.old_digest, entry.old_digest);
    held.forget();

    DosJournal opened;
    EXPECT_EQ(Opened(opened, path), DOS_JOURNAL_SEALED);
    ASSERT_EQ(opened.entries().size(), 1u);
    EXPECT_TRUE(opened.entries()[0].sound);
    bool at_dest = false, torn = true;
    ASSERT_TRUE(dos_journal_put(opened, opened.entries()[0], list, seen_now(), err, at_dest, torn))
        << dos_error_text(err);
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
    opened.forget();
}

// The move reads a list's digest to the length its held status gives, and
// one byte more: bytes added after that status make it another list.
TEST_F(Locks, AListThatGrewAfterItsHeldStatusIsNotTheOneSeen) {
    DosReplaceGuard g = seen_now();
    int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat held;
    ASSERT_EQ(::fstat(fd, &held), 0);
    int err = -1;
    EXPECT_TRUE(dos_still_seen(fd, held, g, err)) << dos_error_text(err);
    std::ofstream(list, std::ios::binary | std::ios::app) << "u";
    EXPECT_FALSE(dos_still_seen(fd, held, g, err));
    EXPECT_EQ(err, DOSERR_FILE_CHANGED);
    ::close(fd);
}

TEST_F(InPlace, AnEntryThatCouldNotBeWrittenLeavesTheJournalWhole) {
    jnl.forget();
    // The writes of one entry: its old bytes, its new bytes, its name and tail.
    for (int fail_at : {0, 1, 2}) {
        SCOPED_TRACE("the entry's write " + std::to_string(fail_at) + " fails");
        DosJournal j;
        int err = -1;
        ::unlink(journal.c_str());
        ASSERT_TRUE(j.create(journal, err));
        ASSERT_TRUE(j.begin("GAMES.DIR", err));
        ASSERT_TRUE(j.add_old(old_bytes.data(), old_bytes.size(), err));
        ASSERT_TRUE(j.end(work, 288, err));
        ASSERT_TRUE(j.begin("UPLOADS.DIR", err));
        journal_writes_left = fail_at;
        dos_sys.write = journal_write_failing;
        bool ok = j.add_old(old_bytes.data(), old_bytes.size(), err) &&
                  j.end(work, 288, err);
        dos_sys = dos_sys_default;
        ASSERT_FALSE(ok);
        ASSERT_TRUE(j.drop(err));
        ASSERT_TRUE(j.begin("FILES.DIR", err));
        ASSERT_TRUE(j.add_old("xyz", 3, err));
        ASSERT_TRUE(j.end(work, 3, err));
        ASSERT_TRUE(j.seal(err));
        j.forget();
        EXPECT_FALSE(fx::FileExists(journal + ".NEW"));
        ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
        ASSERT_EQ(j.entries().size(), 2u);
        EXPECT_EQ(j.entries()[0].name, "GAMES.DIR");
        EXPECT_EQ(j.entries()[1].name, "FILES.DIR");
        EXPECT_TRUE(j.entries()[0].sound && j.entries()[1].sound);
        j.forget();
    }
}

// Made afresh and for the run alone: never over another journal or through
// a link, mode 0600 whatever the umask, and under its sealed name only once
// it is on disk; whatever is at the sealed name and is not the program's own
// is not trusted.
TEST_F(InPlace, AJournalIsMadeAfreshAndTrustedOnlyAsTheProgramsOwn) {
    jnl.forget();
    const std::string earlier = fx::ReadFile(journal);
    DosJournal j;
    int err = -1;
    mode_t was = ::umask(0);
    ASSERT_TRUE(j.create(journal, err));
    ::umask(was);
    struct stat st;
    ASSERT_EQ(::stat((journal + ".NEW").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(j.begin("UPLOADS.DIR", err));
    ASSERT_TRUE(j.add_old(old_bytes.data(), old_bytes.size(), err));
    ASSERT_TRUE(j.end(work, 288, err));
    EXPECT_EQ(fx::ReadFile(journal), earlier) << "the earlier journal keeps its name";
    DosJournal second;
    EXPECT_FALSE(second.create(journal, err)) << "a journal being built is never made over";
    ASSERT_TRUE(j.seal(err));
    EXPECT_FALSE(fx::FileExists(journal + ".NEW"));
    j.forget();
    ASSERT_EQ(::symlink(journal.c_str(), (journal + ".NEW").c_str()), 0);
    EXPECT_FALSE(second.create(journal, err)) << "nor made through a link";
    ::unlink((journal + ".NEW").c_str());

    const std::string bytes = fx::ReadFile(journal);
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& bytes);
        DosOwnFault fault;
    } cases[] = {
        {"writable by its group",
         [](const std::string& p, const std::string& b) {
             fx::WriteFile(p, b);
             ::chmod(p.c_str(), 0660);
         },
         DOS_OWN_WRITABLE},
        {"a link to a journal",
         [](const std::string& p, const std::string& b) {
             fx::WriteFile(p + ".real", b);
             ::symlink((p + ".real").c_str(), p.c_str());
         },
         DOS_OWN_LINK},
        {"a FIFO", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
         DOS_OWN_NOT_FILE},
        {"a directory", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); },
         DOS_OWN_NOT_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(journal.c_str());
        ::rmdir(journal.c_str());
        c.make(journal, bytes);
        DosJournalState state = DOS_JOURNAL_NONE;
        DosOwnFault fault = DOS_OWN_OK;
        ASSERT_TRUE(j.open_sealed(journal, state, fault, err)) << dos_error_text(err);
        EXPECT_EQ(state, DOS_JOURNAL_UNTRUSTED);
        EXPECT_EQ(fault, c.fault);
        EXPECT_FALSE(j.is_open());
        std::string aside;
        ASSERT_TRUE(dos_put_aside(journal, aside, err));
        EXPECT_FALSE(fx::FileExists(journal));
        EXPECT_NE(aside.find("DIRVELOX.JNL."), std::string::npos);
        EXPECT_EQ(aside.substr(aside.size() - 4), ".BAD");
        ::unlink(aside.c_str());
        ::rmdir(aside.c_str());
    }
    EXPECT_EQ(fx::ReadFile(journal + ".real"), bytes) << "a link is moved, never followed";
}

// ---- One run at a time ---------------------------------------------------------------
// A file the run made had no old form: its entry says so (older journals,
// which have no such mark, read as of files that were there), and taking it
// back removes it while it is the run's, never one written since nor a link.
TEST_F(Locks, AMadeFilesEntryIsReadBackAndItsUndoRemovesOnlyTheRunsFile) {
    const std::string journal = root + "/data/DIRVELOX.JNL", ext = root + "/data/UPLOADS.EXT";
    const std::string ext_work = root + "/work/UPLOADS.EXT", ext_bytes = "a record";
    fx::WriteFile(ext_work, ext_bytes);
    {
        DosJournal j;
        int err = -1;
        ASSERT_TRUE(j.create(journal, err));
        ASSERT_TRUE(j.begin("UPLOADS.EXT", err, true));
        ASSERT_TRUE(j.end(ext_work, 0, err));
        ASSERT_TRUE(j.begin("UPLOADS.DIR", err));
        ASSERT_TRUE(j.add_old(old_bytes.data(), old_bytes.size(), err));
        ASSERT_TRUE(j.end(work, static_cast<long long>(old_bytes.size()), err));
        ASSERT_TRUE(j.seal(err));
        j.forget();
    }
    const std::string bytes = fx::ReadFile(journal);
    EXPECT_EQ(bytes.find("DVXENTRM"), bytes.rfind("DVXENTRM"));
    EXPECT_NE(bytes.find("DVXENTRY"), std::string::npos) << "the list's entry is marked as before";
    DosJournal j;
    ASSERT_EQ(Opened(j, journal), DOS_JOURNAL_SEALED);
    ASSERT_EQ(j.entries().size(), 2u);
    const DosJournalEntry made = j.entries()[0];
    EXPECT_TRUE(made.made && made.sound);
    EXPECT_FALSE(j.entries()[1].made);
    int err = -1;
    DosJournal turned;
    EXPECT_FALSE(turned.create(root + "/data/UNDO.JNL", err) && turned.copy_entry_undoing(j, made, err))
        << "no write takes a made file back";
    turned.remove(err);

    struct Case {
        const char* what;
        bool link;
        std::string found;
        bool removed;
        DosListForm form;
    } cases[] = {
        {"as the run wrote it", false, ext_bytes, true, DOS_FORM_NEW},
        {"made and not yet written", false, "", true, DOS_FORM_OLD},
        {"written since", false, "the BBS's own", false, DOS_FORM_OTHER},
        {"a link to the run's bytes", true, ext_bytes, false, DOS_FORM_NEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(ext.c_str());
        if (c.link) {
            fx::WriteFile(root + "/work/ELSEWHERE", c.found);
            ASSERT_EQ(::symlink((root + "/work/ELSEWHERE").c_str(), ext.c_str()), 0);
        } else {
            fx::WriteFile(ext, c.found);
        }
        DosListForm form = DOS_FORM_MISSING;
        bool undone = false;
        const bool ok = dos_journal_undo(j, made, ext, 0, form, undone, err);
        struct stat st;
        const bool there = ::lstat(ext.c_str(), &st) == 0;
        EXPECT_EQ(undone, c.removed);
        EXPECT_EQ(there, !c.removed);
        if (ok && !c.link) {
            EXPECT_EQ(form, c.form);
        }
        if (!c.removed && !c.link) {
            EXPECT_EQ(fx::ReadFile(ext), c.found);
        }
    }
    j.forget();
}

TEST_F(Locks, TheRunLockOfADirectoryIsGrantedOnce) {
    pid_t child = ::fork();
    if (child == 0) {
        int err = 0;
        ::_exit(dos_lock_dir(root + "/data", err) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int holder = ::open((root + "/data").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    int err = 0;
    EXPECT_FALSE(dos_lock_dir(root + "/data", err));
    EXPECT_EQ(err, DOSERR_LOCK_VIOLATION);
    ::close(holder);
}

}  // namespace
