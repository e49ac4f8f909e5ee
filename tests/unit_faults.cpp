// Whole runs with one failing system call each: the Nth write, fsync,
// truncate, open for writing or close, for every N that a small run reaches,
// with ENOSPC and with EIO. Each run is a forked child of the test, so it
// exits as the program does. After each, every list in the data directory is
// either as it was or as a sound run leaves it, a list that did not arrive
// never comes with exit code 0, and the log (or standard error, when the log
// is what failed) says what failed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"

namespace {

enum Kind { kWrite, kFsync, kTruncate, kOpenForWriting, kClose, kKinds };
const char* const kKindNames[kKinds] = {"write", "fsync", "truncate", "open for writing", "close"};

// Shared with the forked runs: what to fail, and what each run reached.
struct Plan {
    int kind = -1;  // none
    long nth = 0;
    int error = 0;
    long calls[kKinds] = {};
    bool hit = false;
    char hit_on[64] = {};  // the last part of the failed call's path
};
Plan* plan = nullptr;

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string FdName(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? Base(std::string(buf, static_cast<std::size_t>(n))) : "";
}

bool Fails(Kind kind, const std::string& on) {
    if (++plan->calls[kind] != plan->nth || plan->kind != kind) return false;
    plan->hit = true;
    std::snprintf(plan->hit_on, sizeof plan->hit_on, "%s", on.c_str());
    errno = plan->error;
    return true;
}

ssize_t FaultWrite(int fd, const void* buf, size_t n) {
    if (Fails(kWrite, FdName(fd))) return -1;
    return ::write(fd, buf, n);
}

// Nothing here needs to survive a crash, and a real fsync per call would
// make the test slow.
int FaultFsync(int fd) {
    if (Fails(kFsync, FdName(fd))) return -1;
    return 0;
}

int FaultTruncate(int fd, off_t length) {
    if (Fails(kTruncate, FdName(fd))) return -1;
    return ::ftruncate(fd, length);
}

int FaultOpen(const char* path, int flags, mode_t mode) {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) && Fails(kOpenForWriting, Base(path))) return -1;
    return ::open(path, flags, mode);
}

// A close that fails has still released the descriptor, as on Linux.
int FaultClose(int fd) {
    std::string name = FdName(fd);
    int r = ::close(fd);
    if (Fails(kClose, name)) return -1;
    return r;
}

// One clock for every run, so their marker records agree.
time_t FixedTime(time_t* t) {
    const time_t when = 789300000;
    if (t) *t = when;
    return when;
}

struct Outcome {
    int code = -1;
    std::string log, out, err;
    std::string lists[2];
    std::vector<std::string> data_names;
};

const char* const kLists[2] = {"UPLOADS.DIR", "GAMES.DIR"};

std::string Sound(const std::string& name) {
    return fx::Entry(name, "A sound file", "01/05/95", "SYSOP #1", 5, 1, 789300000u, 1, UPLOADS_SIZE);
}

void MakeBbs(e2e::Bbs& bbs) {
    bbs.Chain();
    for (const char* list : kLists) {
        std::string area = std::string(list).substr(0, std::string(list).find('.'));
        bbs.AddArea(area, fx::AreaList({Sound("A.ZIP"), Sound("B.ZIP")}, UPLOADS_SIZE));
        bbs.PutAreaFile(area, "A.ZIP", 1);
        bbs.PutAreaFile(area, "B.ZIP", 1);
    }
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

[[noreturn]] void RunChild(const e2e::Bbs& bbs) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open((bbs.root + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((bbs.root + "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(bbs.main.c_str()) != 0)
        ::_exit(125);
    ::setenv("COMSPEC", "/bin/sh", 1);
    ListsFailed = AreasPassedOver = TotalFiles = TotalChanged = 0;
    OkLogEntry = 1;
    KeepMarker = RecoveryRun = DataDirKnown = false;
    ForgetLists();
    dos_sys.write = FaultWrite;
    dos_sys.fsync = FaultFsync;
    dos_sys.ftruncate = FaultTruncate;
    dos_sys.open = FaultOpen;
    dos_sys.close = FaultClose;
    dos_sys.time = FixedTime;
    std::string work = "/W" + bbs.work;
    char a0[] = "dirvelox", a1[] = "/Z", a2[] = "/C!", a3[] = "/RA";
    char* argv[] = {a0, a1, a2, a3, &work[0], nullptr};
    DirveloxMain(5, argv);
}

Outcome RunOnce(int kind, long nth, int error) {
    e2e::Bbs bbs;
    MakeBbs(bbs);
    *plan = Plan();
    plan->kind = kind;
    plan->nth = nth;
    plan->error = error;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) RunChild(bbs);
    Outcome o;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
    o.log = bbs.Get("DIRVELOX.LOG");
    o.out = fx::ReadFile(bbs.root + "out");
    o.err = fx::ReadFile(bbs.root + "err");
    for (int i = 0; i < 2; ++i) o.lists[i] = bbs.GetData(kLists[i]);
    o.data_names = Names(bbs.data);
    return o;
}

bool LogSaidItFailed(const Outcome& o) {
    return e2e::Contains(o.err, "DIRVELOX.LOG could not be written") ||
           e2e::Contains(o.out, "cannot open DIRVELOX.LOG");
}

class FaultRuns : public ::testing::Test {
protected:
    void SetUp() override {
        void* p = ::mmap(nullptr, sizeof(Plan), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        plan = new (p) Plan();
    }
    void TearDown() override {
        ::munmap(plan, sizeof(Plan));
        plan = nullptr;
    }
};

TEST_F(FaultRuns, EveryFailingCallLeavesEachListWholeAndIsSaid) {
    e2e::Bbs fresh;
    MakeBbs(fresh);
    std::string original[2] = {fresh.GetData(kLists[0]), fresh.GetData(kLists[1])};
    const std::vector<std::string> names = Names(fresh.data);

    Outcome sound = RunOnce(-1, 0, 0);
    ASSERT_EQ(sound.code, 0) << sound.log << sound.err;
    const Plan reached = *plan;
    for (int i = 0; i < 2; ++i) ASSERT_NE(sound.lists[i], original[i]) << "the sound run changed nothing";
    ASSERT_EQ(sound.data_names, names);

    long cases = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
        ASSERT_GT(reached.calls[kind], 0) << kKindNames[kind] << " never reached";
        for (long nth = 1; nth <= reached.calls[kind]; ++nth) {
            for (int error : {ENOSPC, EIO}) {
                SCOPED_TRACE(std::string(kKindNames[kind]) + " #" + std::to_string(nth) + " fails with " +
                             (error == ENOSPC ? "ENOSPC" : "EIO"));
                Outcome o = RunOnce(kind, nth, error);
                ASSERT_TRUE(plan->hit) << "the run did not reach the call";
                bool all_arrived = true;
                for (int i = 0; i < 2; ++i) {
                    EXPECT_TRUE(o.lists[i] == original[i] || o.lists[i] == sound.lists[i])
                        << kLists[i] << " is neither its old nor its new form";
                    all_arrived = all_arrived && o.lists[i] == sound.lists[i];
                }
                EXPECT_EQ(o.data_names, names) << "the data directory holds other files";
                if (!all_arrived) {
                    EXPECT_NE(o.code, 0) << o.log;
                }
                const std::string on = plan->hit_on;
                if (on == "DIRVELOX.LOG") {
                    EXPECT_TRUE(LogSaidItFailed(o)) << "stdout:\n" << o.out << "\nstderr:\n" << o.err;
                } else if (o.code != 0) {
                    EXPECT_TRUE(e2e::Contains(o.log, "                 Code: " + std::to_string(o.code)) ||
                                LogSaidItFailed(o))
                        << o.log << o.err;
                }
                // Code 8 sends the sysop to the ERR: lines: there must be one.
                if (o.code == 8 && on != "DIRVELOX.LOG") {
                    EXPECT_TRUE(e2e::Contains(o.log, "ERR: ")) << o.log;
                }
                // A report cut short says so, unless the run ended before the pass.
                if (on == "DIRVELOX.RPT" && e2e::Contains(o.log, "Processing dir")) {
                    bool said = false;
                    for (const std::string& l : e2e::Lines(o.log, false))
                        said = said || (l.rfind("ERR: ", 0) == 0 && e2e::Contains(l, "DIRVELOX.RPT"));
                    EXPECT_TRUE(said) << o.log;
                }
                if (HasFailure()) return;  // one broken case tells enough
                ++cases;
            }
        }
    }
    std::printf("[  FAULTS  ] %ld runs, each with one failing call\n", cases);
}

}  // namespace
