// Locks beside a live BBS: the bounded wait for flock, a file's identity,
// and the replacement that happens only under the host's lock and only if
// the list is still the one that was read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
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

    bool temp_left() const {
        std::string cmd = "ls -A '" + root + "/data' | grep -q dvxcopy";
        return std::system(cmd.c_str()) == 0;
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
TEST_F(Locks, ASignalOfThePassEndsTheWaitAtOnce) {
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

// ---- The guarded replacement ---------------------------------------------------
TEST_F(Locks, AnUnchangedListIsReplaced) {
    DosReplaceGuard g = seen_now();
    int err = -1;
    ASSERT_TRUE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
    EXPECT_FALSE(temp_left());
}

// What a host can do to the list between the pass's read and the move.
TEST_F(Locks, AListTheHostChangedIsNotReplaced) {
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
        EXPECT_FALSE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
        EXPECT_EQ(err, DOSERR_FILE_CHANGED);
        EXPECT_EQ(fx::FileExists(list), had);
        if (had) {
            EXPECT_EQ(fx::ReadFile(list), host_bytes);
        }
        EXPECT_FALSE(temp_left());
        EXPECT_EQ(fx::ReadFile(work), new_bytes) << "the source is the caller's to remove";
    }
}

TEST_F(Locks, AListTheHostHoldsPastTheBoundIsNotReplaced) {
    DosReplaceGuard g = seen_now(50);
    Holder host(list);
    int err = -1;
    EXPECT_FALSE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
    EXPECT_EQ(err, DOSERR_LOCK_VIOLATION);
    EXPECT_EQ(fx::ReadFile(list), old_bytes);
    EXPECT_FALSE(temp_left());
}

// The rename itself happens while the replaced list is locked, so a host
// that locks as it writes cannot slip in between check and rename. With no
// other program holding the list open, the move also holds a write lease on
// it, which proves that nobody waits for the lock: /proc/locks is not read.
// The kinds of lock ("FLOCK", "LEASE") that /proc/locks shows on `inode`,
// in sorted order.
std::string locks_on(ino_t inode) {
    std::istringstream locks(fx::ReadFile("/proc/locks"));
    const std::string want = ":" + std::to_string(inode) + " ";
    std::vector<std::string> kinds;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind;
        fields >> number >> kind;
        if (line.find("->") == std::string::npos && (line + " ").find(want) != std::string::npos)
            kinds.push_back(kind);
    }
    std::sort(kinds.begin(), kinds.end());
    std::string joined;
    for (const std::string& k : kinds) joined += (joined.empty() ? "" : " ") + k;
    return joined;
}

ino_t locked_inode;
std::string kinds_at_rename;
int proc_locks_reads;
int rename_seeing_locks(const char* from, const char* to) {
    kinds_at_rename = locks_on(locked_inode);
    return ::rename(from, to);
}
int open_counting_proc_locks(const char* path, int flags, mode_t mode) {
    if (std::string(path) == "/proc/locks") proc_locks_reads++;
    return ::open(path, flags, mode);
}

TEST_F(Locks, TheRenameHappensUnderTheLockAndLeaseThatAreThenLetGo) {
    DosReplaceGuard g = seen_now();
    struct stat st;
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    locked_inode = st.st_ino;
    kinds_at_rename.clear();
    proc_locks_reads = 0;
    dos_sys.rename = rename_seeing_locks;
    dos_sys.open = open_counting_proc_locks;
    int err = -1;
    ASSERT_TRUE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
    EXPECT_EQ(kinds_at_rename, "FLOCK LEASE");
    EXPECT_EQ(proc_locks_reads, 0);
    EXPECT_EQ(locks_on(locked_inode), "");
    EXPECT_TRUE(lockable(list));
}

// A list that another program holds open (without waiting for its lock) gets
// no lease: the move asks /proc/locks, finds no waiter and replaces it.
TEST_F(Locks, AListHeldOpenElsewhereIsReplacedAfterALookForWaiters) {
    DosReplaceGuard g = seen_now();
    int other = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    proc_locks_reads = 0;
    dos_sys.open = open_counting_proc_locks;
    int err = -1;
    EXPECT_TRUE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
    ::close(other);
    EXPECT_EQ(proc_locks_reads, 1);
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
}

// A host that opened the list and waits in a blocking flock while the move
// holds the lock: were the list renamed over now, the host would write into
// the replaced file. It is let in first, and what it writes is seen.
// A "->" line of /proc/locks is a waiter; `inode` is ":INODE ".
bool waits_for(const std::string& inode) {
    std::istringstream locks(fx::ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && (line + " ").find(inode) != std::string::npos)
            return true;
    return false;
}

std::string waited_list;
bool waiter_writes;
std::thread waiter;
bool waiter_started;
int flock_then_host_waits(int fd, int op) {
    int r = ::flock(fd, op);
    if (r != 0 || waiter_started) return r;
    waiter_started = true;
    waiter = std::thread([] {
        int hfd = ::open(waited_list.c_str(), O_RDWR | O_CLOEXEC);
        ::flock(hfd, LOCK_EX);  // blocks until the move lets go
        if (waiter_writes) {
            std::string entry(144, 'u');
            ::pwrite(hfd, entry.data(), entry.size(), 288);
        }
        ::close(hfd);
    });
    // Back to the move once this host is seen waiting (other tests may be
    // waiting for locks of their own at the same time).
    struct stat st;
    ::fstat(fd, &st);
    const std::string mine = ":" + std::to_string(st.st_ino) + " ";
    for (int i = 0; i < 2000 && !waits_for(mine); ++i) ::usleep(1000);
    return r;
}

TEST_F(Locks, AHostWaitingForTheLockAtTheMoveIsLetInFirst) {
    if (!fx::FileExists("/proc/locks"))
        GTEST_SKIP() << "no /proc/locks here";
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "the host adds an entry" : "the host only reads");
        fx::WriteFile(list, old_bytes);
        DosReplaceGuard g = seen_now(5000);
        waited_list = list;
        waiter_writes = writes;
        waiter_started = false;
        dos_sys.flock = flock_then_host_waits;
        int err = -1;
        bool replaced = dos_copy_verified(work, root + "/data", err, nullptr, &g);
        dos_sys = dos_sys_default;
        ASSERT_TRUE(waiter_started);
        waiter.join();
        if (writes) {
            EXPECT_FALSE(replaced);
            EXPECT_EQ(err, DOSERR_FILE_CHANGED);
            EXPECT_EQ(fx::ReadFile(list), old_bytes + std::string(144, 'u'));
        } else {
            EXPECT_TRUE(replaced);
            EXPECT_EQ(fx::ReadFile(list), new_bytes);
        }
    }
}

TEST_F(Locks, WithoutARecordOfTheListOnlyTheLockIsNeeded) {
    DosReplaceGuard g;  // a list the pass did not read: no check
    g.wait_ms = 0;
    int err = -1;
    ASSERT_TRUE(dos_copy_verified(work, root + "/data", err, nullptr, &g));
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
    ::unlink(list.c_str());
    ASSERT_TRUE(dos_copy_verified(work, root + "/data", err, nullptr, &g)) << "nothing to lock";
    EXPECT_EQ(fx::ReadFile(list), new_bytes);
}

}  // namespace
