// A run beside a live BBS: this test process plays the BBS, which locks a
// list with flock(LOCK_EX) while it works on it, reads it whole and writes it
// back in place. No upload it adds during a run may be lost, and no lock it
// holds may hang the run.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <thread>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

const char* const kAreas[] = {"NEW", "UPLOADS", "GAMES"};
constexpr std::uint32_t kRealSize = 7;  // every listed file is 7 bytes; the lists say 1

// ---- The BBS --------------------------------------------------------------------
// Three areas of two entries each, whose sizes a /S run fixes.
void LiveBbs(e2e::Bbs& bbs) {
    bbs.Chain();
    for (const char* area : kAreas) {
        std::string a = area;
        bbs.AddArea(a, fx::AreaList({fx::Entry(a + "1.ZIP", "First", "01/05/95", "SYSOP #1", 0, 1,
                                               789300000u, 1),
                                     fx::Entry(a + "2.ZIP", "Second", "01/05/95", "SYSOP #1", 0,
                                               1, 789300000u, 1)}));
        bbs.PutAreaFile(a, a + "1.ZIP", kRealSize);
        bbs.PutAreaFile(a, a + "2.ZIP", kRealSize);
    }
}

// The list as a /S run rewrites `original`: its marker, then each entry
// with the size of its file.
void ExpectProcessed(const std::string& got, const std::string& original) {
    ASSERT_EQ(got.size(), original.size());
    EXPECT_EQ(fx::FieldText(got, up::filename, up::filename_len), "|MARKER|");
    EXPECT_EQ(fx::U32(got, up::numbytes), original.size() / kEntrySize - 1);
    for (std::size_t k = 1; k < original.size() / kEntrySize; ++k) {
        std::string want = fx::Record(original, k, kEntrySize);
        fx::PutU32(want, up::numbytes, kRealSize);
        EXPECT_EQ(fx::Record(got, k, kEntrySize), want) << "entry " << k;
    }
}

// The BBS's lock on one list: its own open of the file. Released at once on
// Release(), whatever a child process may have inherited.
struct HostLock {
    int fd = -1;
    explicit HostLock(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::flock(fd, LOCK_EX), 0) << path;
    }
    ~HostLock() { Release(); }
    void Release() {
        if (fd < 0) return;
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
};

// What the BBS does on an upload: lock the list, read it whole, add the
// entry and count it in the header, write it back in place.
std::string HostAddsUpload(const std::string& path, const std::string& entry) {
    HostLock lock(path);
    std::string list = fx::ReadFile(path);
    list += entry;
    fx::PutU32(list, up::numbytes, fx::U32(list, up::numbytes) + 1);
    EXPECT_EQ(::pwrite(lock.fd, list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
    return list;
}

// ---- The run, beside the BBS -----------------------------------------------------
struct Background {
    e2e::RunResult result;
    std::atomic<bool> done{false};
    std::thread thread;

    Background(const e2e::Bbs& bbs, const std::vector<std::string>& args, const char* lock_wait) {
        e2e::RunOpts opts;
        opts.env = {{"DVX_LOCK_WAIT", std::string(lock_wait)}};
        opts.timeout_s = 60;
        thread = std::thread([this, &bbs, args, opts] {
            result = e2e::Run(bbs, args, opts);
            done = true;
        });
    }
    ~Background() {
        if (thread.joinable()) thread.join();
    }
    // True when the run ended within `seconds`.
    bool EndsWithin(int seconds) const {
        for (int i = 0; i < seconds * 200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done;
    }
    const e2e::RunResult& Result() {
        thread.join();
        return result;
    }
};

pid_t ParentOf(const std::string& pid) {
    std::string stat = fx::ReadFile("/proc/" + pid + "/stat");
    std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) return 0;
    int ppid = 0;
    char state;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

bool HasOpen(const std::string& pid, const std::string& file) {
    std::string fds = "/proc/" + pid + "/fd/";
    DIR* d = ::opendir(fds.c_str());
    bool found = false;
    while (struct dirent* e = (d && !found) ? ::readdir(d) : nullptr) {
        char target[PATH_MAX];
        ssize_t n = ::readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
        found = n > 0 && std::string(target, static_cast<std::size_t>(n)) == file;
    }
    if (d) ::closedir(d);
    return found;
}

// The run (a child of this process) once it has `path` open; 0 if that
// does not happen within 20 seconds or the run ends first. A pass that
// waits for the lock of a list holds the list open while it waits.
// A child between fork and exec still holds this process's descriptors (the
// host's locked lists among them): only the program itself counts.
bool IsTheProgram(const char* pid) {
    char exe[PATH_MAX], want[PATH_MAX];
    ssize_t n = ::readlink((std::string("/proc/") + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || !::realpath(e2e::DefaultProgram(false).c_str(), want)) return false;
    exe[n] = '\0';
    return std::string(exe) == want;
}

pid_t RunWithOpen(const Background& run, const std::string& path) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return 0;
    for (int i = 0; i < 4000 && !run.done; ++i) {
        DIR* proc = ::opendir("/proc");
        pid_t found = 0;
        while (struct dirent* e = (proc && !found) ? ::readdir(proc) : nullptr) {
            if (std::atoi(e->d_name) <= 0 || ParentOf(e->d_name) != ::getpid()) continue;
            if (IsTheProgram(e->d_name) && HasOpen(e->d_name, real)) found = std::atoi(e->d_name);
        }
        if (proc) ::closedir(proc);
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// The rewritten lists left on the work disk (the main directory).
bool WorkDiskHolds(const e2e::Bbs& bbs, const std::string& list) { return bbs.Has(list); }

// ---- Tests ----------------------------------------------------------------------
TEST(LiveBbs, AnUploadTheBbsAddsDuringThePassIsStillInTheListAfterTheRun) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string uploads = bbs.GetData("UPLOADS.DIR"), games = bbs.GetData("GAMES.DIR");
    // The pass is held at the second area by the BBS's lock on it; the first
    // area has been read by then, and the BBS adds an upload to it.
    HostLock held(bbs.data + "UPLOADS.DIR");
    Background run(bbs, {"/S", "/C!"}, "30");
    ASSERT_NE(RunWithOpen(run, bbs.data + "UPLOADS.DIR"), 0) << "the pass never reached UPLOADS";
    const std::string with_upload = HostAddsUpload(
        bbs.data + "NEW.DIR",
        fx::Entry("CALLER.ZIP", "Uploaded during the run", "12/20/26", "CALLER #7", 0, 7,
                  789300000u, 5));
    held.Release();
    const e2e::RunResult& r = run.Result();

    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("NEW.DIR"), with_upload) << "the upload is kept";
    EXPECT_FALSE(WorkDiskHolds(bbs, "NEW.DIR")) << "the out-of-date rewrite is removed";
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "NEW.DIR was changed by the BBS during "
                                  "this run -- it is not replaced, and the list rewritten for "
                                  "it is removed. Run Dirvelox again for it."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: 1 list(s) did not reach the DATA "
                                  "directory -- see the ERR: lines of this run."))
        << log;

    // The next run works on the BBS's list, upload and all.
    e2e::RunResult again = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(again.code, 0) << again.Describe();
    const std::string next = bbs.GetData("NEW.DIR");
    ASSERT_EQ(next.size(), with_upload.size());
    EXPECT_EQ(fx::U32(next, up::numbytes), 3u);
    EXPECT_EQ(fx::FieldText(fx::Record(next, 3, kEntrySize), up::filename, up::filename_len),
              "CALLER.ZIP");
}

TEST(LiveBbs, AListTheBbsKeepsLockedIsPassedOverAndTheRunStillEndsOnTime) {
    // A fix run and a run that only reports: both pass the area over.
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"/S", "/C!"}, "1 list(s) did not reach the DATA directory -- see the ERR: lines of this run."},
        {{"/RA", "/C!"}, "1 area(s) could not be worked on -- see the ERR: lines of this run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        e2e::Bbs bbs;
        LiveBbs(bbs);
        const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                          games = bbs.GetData("GAMES.DIR");
        HostLock held(bbs.data + "UPLOADS.DIR");
        Background run(bbs, c.args, "1");
        const bool on_time = run.EndsWithin(20);  // the lock is still held all this time
        held.Release();
        const e2e::RunResult& r = run.Result();
        ASSERT_TRUE(on_time) << "the run waited for the lock beyond its bound";

        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
        EXPECT_FALSE(WorkDiskHolds(bbs, "UPLOADS.DIR"));
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "UPLOADS.DIR is locked by another "
                                      "program -- waited 1 second(s); its area is passed over. "
                                      "Run Dirvelox again for it."))
            << log;
        EXPECT_TRUE(e2e::HasLine(log, "               Reason: " + c.reason)) << log;
        EXPECT_TRUE(e2e::Contains(log, "Processing dir: GAMES")) << "the run goes on";
        if (c.args[0] == "/S") {
            ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
            ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
        }
    }
}

TEST(LiveBbs, AListTheBbsHoldsAtTheFinalMoveIsNotReplacedAndItsRewriteIsRemoved) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    // The pass is held at the last area while the BBS takes the first list,
    // which it then keeps through the final move.
    std::unique_ptr<HostLock> last = std::make_unique<HostLock>(bbs.data + "GAMES.DIR");
    Background run(bbs, {"/S", "/C!"}, "3");
    ASSERT_NE(RunWithOpen(run, bbs.data + "GAMES.DIR"), 0) << "the pass never reached GAMES";
    HostLock first(bbs.data + "NEW.DIR");
    last.reset();
    const bool on_time = run.EndsWithin(20);
    first.Release();
    const e2e::RunResult& r = run.Result();
    ASSERT_TRUE(on_time) << "the final move waited for the lock beyond its bound";

    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_FALSE(WorkDiskHolds(bbs, "NEW.DIR"));
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "NEW.DIR is locked by another program "
                                  "-- waited 3 second(s); it is not replaced, and the list "
                                  "rewritten for it is removed. Run Dirvelox again for it."))
        << log;
    EXPECT_FALSE(e2e::Contains(log, "manually copy")) << "a stale list is no list to copy by hand";
}

TEST(LiveBbs, ASignalEndsARunThatWaitsForALock) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    HostLock held(bbs.data + "UPLOADS.DIR");
    Background run(bbs, {"/S", "/C!"}, "60");
    pid_t pid = RunWithOpen(run, bbs.data + "UPLOADS.DIR");
    ASSERT_NE(pid, 0) << "the pass never reached UPLOADS";
    ::kill(pid, SIGTERM);
    const bool ended = run.EndsWithin(10);
    held.Release();
    const e2e::RunResult& r = run.Result();
    ASSERT_TRUE(ended) << "the signal did not end the wait";

    // A signal ends the pass as a key does: what was done is moved.
    EXPECT_EQ(r.code, 0) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "UPLOADS.DIR was not read: a signal "
                                  "ended the wait for its lock; its area keeps its list."))
        << log;
    EXPECT_FALSE(e2e::Contains(log, "Processing dir: GAMES"));
}

TEST(LiveBbs, ALockWaitThatIsNoNumberOfSecondsIsLoggedAndTheDefaultKept) {
    for (const char* value : {"", "ten", "-1", "1.5", "3601", "99999999999"}) {
        SCOPED_TRACE(value);
        e2e::Bbs bbs;
        LiveBbs(bbs);
        e2e::RunOpts opts;
        opts.env = {{"DVX_LOCK_WAIT", std::string(value)}};
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: DVX_LOCK_WAIT=" + std::string(value) +
                                                    " is not a number of seconds from 0 to "
                                                    "3600 -- waiting at most 10 seconds for a "
                                                    "locked list."))
            << e2e::Log(bbs);
    }
}

}  // namespace
