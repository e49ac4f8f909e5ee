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
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <set>
#include <thread>
#include <tuple>

#include "dos/dos.h"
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

    // The list is worked on again after the move, upload and all.
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_FALSE(WorkDiskHolds(bbs, "NEW.DIR")) << "no rewrite is left on the work disk";
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "NEW.DIR was changed by the BBS during this run "
                                  "-- it is read and worked on again."))
        << log;
    EXPECT_TRUE(e2e::Contains(log, bbs.data + "NEW.DIR took 1 round(s): ")) << log;
    const std::string next = bbs.GetData("NEW.DIR");
    ASSERT_EQ(next.size(), with_upload.size());
    EXPECT_EQ(fx::U32(next, up::numbytes), 3u);
    EXPECT_EQ(fx::FieldText(fx::Record(next, 3, kEntrySize), up::filename, up::filename_len),
              "CALLER.ZIP");
}

// ---- Busy nodes -----------------------------------------------------------------
// A node of the BBS in a process of its own: every 2 ms it locks the list,
// reads it whole and writes it back with one more download of an entry, and
// every 25th time with an upload instead (its file put in the area first).
// It starts when `go` is there and ends when `stop` is, and leaves what it
// did in `done`: its uploads and its downloads.
pid_t StartNode(const e2e::Bbs& bbs, int node, const std::string& area) {
    const std::string list = bbs.data + area + ".DIR", go = bbs.main + "GO",
                      stop = bbs.main + "STOP", done = bbs.main + "NODE" + std::to_string(node);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    while (::access(go.c_str(), F_OK) != 0) ::usleep(1000);
    int uploads = 0, downloads = 0;
    for (int n = 1; ::access(stop.c_str(), F_OK) != 0; n++, ::usleep(2000)) {
        int fd = ::open(list.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        std::string bytes = fx::ReadFile(list);
        const std::size_t entries = bytes.size() / kEntrySize - 1;
        if (n % 25 == 0) {
            char name[32];
            std::snprintf(name, sizeof name, "N%d_%d.ZIP", node, ++uploads);
            bbs.PutAreaFile(area, name, kRealSize);
            bytes += fx::Entry(name, "A node's upload", "12/20/26", "CALLER #7", 0, 7,
                               789300000u, kRealSize);
            fx::PutU32(bytes, up::numbytes, fx::U32(bytes, up::numbytes) + 1);
        } else {
            const std::size_t at = (1 + static_cast<std::size_t>(n) % entries) * kEntrySize;
            fx::PutU16(bytes, at + up::numdloads, fx::U16(bytes, at + up::numdloads) + 1);
            downloads++;
        }
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            ::_exit(3);
        ::close(fd);
    }
    fx::WriteFile(done, std::to_string(uploads) + " " + std::to_string(downloads));
    ::_exit(0);
}

// Two nodes write NEW every 2 ms from the moment the pass has read it until
// after the run: the list gets its fixes, and no upload or download of
// theirs is lost.
TEST(LiveBbs, AListNodesKeepWritingGetsItsFixesAndKeepsEveryNodeWrite) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string uploads = bbs.GetData("UPLOADS.DIR"), games = bbs.GetData("GAMES.DIR");
    const pid_t nodes[] = {StartNode(bbs, 1, "NEW"), StartNode(bbs, 2, "NEW")};
    int uploaded = 0, downloaded = 0;
    {
        HostLock held(bbs.data + "UPLOADS.DIR");
        Background run(bbs, {"/S", "/C!"}, "30");
        const bool reached = RunWithOpen(run, bbs.data + "UPLOADS.DIR") != 0;
        fx::WriteFile(bbs.main + "GO", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // NEW changes meanwhile
        held.Release();
        const e2e::RunResult& r = run.Result();
        fx::WriteFile(bbs.main + "STOP", "");
        for (int n = 0; n < 2; ++n) {
            int status = 0;
            ASSERT_EQ(::waitpid(nodes[n], &status, 0), nodes[n]);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node " << n + 1;
            int u = 0, d = 0;
            std::sscanf(fx::ReadFile(bbs.main + "NODE" + std::to_string(n + 1)).c_str(), "%d %d",
                        &u, &d);
            uploaded += u;
            downloaded += d;
        }
        ASSERT_TRUE(reached) << "the pass never reached UPLOADS";
        EXPECT_EQ(r.code, 0) << r.Describe();
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::Contains(e2e::LineWith(log, bbs.data + "NEW.DIR took "),
                                  " round(s): it is written with its fixes."))
            << log;
    }
    ASSERT_GT(uploaded, 0);
    const std::string got = bbs.GetData("NEW.DIR");
    const std::size_t entries = got.size() / kEntrySize - 1;
    ASSERT_EQ(got.size() % kEntrySize, 0u);
    ASSERT_EQ(entries, 2u + static_cast<std::size_t>(uploaded)) << "every upload is kept";
    EXPECT_EQ(fx::U32(got, up::numbytes), entries);
    EXPECT_EQ(fx::FieldText(got, up::filename, up::filename_len), "|MARKER|");
    std::set<std::string> names;
    long dloads = 0;
    for (std::size_t k = 1; k <= entries; ++k) {
        const std::string e = fx::Record(got, k, kEntrySize);
        names.insert(fx::FieldText(e, up::filename, up::filename_len));
        EXPECT_EQ(fx::U32(e, up::numbytes), kRealSize) << "entry " << k << " has its size";
        dloads += fx::U16(e, up::numdloads);
    }
    EXPECT_EQ(names.size(), entries) << "no entry twice";
    EXPECT_TRUE(names.count("NEW1.ZIP") && names.count("NEW2.ZIP"));
    EXPECT_EQ(dloads, downloaded) << "every download is kept";
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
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

    // A signal ends the pass as a key does: what was done is moved; but
    // the run's end is no normal one.
    EXPECT_EQ(r.code, 8) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "UPLOADS.DIR was not read: a signal "
                                  "ended the wait for its lock; its area keeps its list."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "ERR: SIGTERM ended the pass; 2 area(s) were not worked on.")) << log;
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

// ---- The final move beside the BBS ------------------------------------------------
// A node of the BBS, as WWIV 5 on Linux is one: it opens the list by its
// path, waits in a blocking flock, reads the list whole, adds one entry and
// counts it in the header, writes it back in place and closes. It starts
// when the run closes a file of its own in the data directory (the move's
// journal, once the first list is written), uploads to `list` until the
// run has ended, and says the name of every entry it added on `names`.
[[noreturn]] void Node(const e2e::Bbs& bbs, const std::string& list, int trial, int names) {
    int in = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(in, bbs.data.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    ::write(names, "ready\n", 6);
    bool started = false;
    while (!started) {
        char buf[4096];
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) ::_exit(1);
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string(e->name) == "DIRVELOX.JNL") started = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    const std::string path = bbs.data + list, stop = bbs.root + "stop";
    for (int k = 0; k < 400 && ::access(stop.c_str(), F_OK) != 0; ++k) {
        std::string name = "N" + std::to_string(trial) + "K" + std::to_string(k) + ".ZIP";
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        struct stat st;
        ::fstat(fd, &st);
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd, &bytes[0], bytes.size(), 0) != st.st_size) ::_exit(3);
        bytes += fx::Entry(name, "A node's upload", "12/20/26", "CALLER #7", 0, 7, 789300000u, kRealSize);
        fx::PutU32(bytes, up::numbytes, fx::U32(bytes, up::numbytes) + 1);
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) ::_exit(4);
        ::close(fd);
        std::string line = name + "\n";
        ::write(names, line.data(), line.size());
    }
    ::_exit(0);
}

std::set<std::string> NamesIn(const std::string& list) {
    std::set<std::string> names;
    for (std::size_t k = 1; k < list.size() / kEntrySize; ++k)
        names.insert(fx::FieldText(fx::Record(list, k, kEntrySize), up::filename, up::filename_len));
    return names;
}

TEST(LiveBbs, ANodeThatWritesAListDuringTheFinalMoveLosesNoEntry) {
    int written = 0, raced = 0;
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        e2e::Bbs bbs;
        LiveBbs(bbs);
        const std::string target = trial % 2 ? "GAMES.DIR" : "UPLOADS.DIR";
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        std::fflush(nullptr);
        pid_t node = ::fork();
        if (node == 0) {
            ::close(pipefd[0]);
            Node(bbs, target, trial, pipefd[1]);
        }
        ::close(pipefd[1]);
        char ready[6];
        ASSERT_EQ(::read(pipefd[0], ready, sizeof ready), 6);
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
        fx::WriteFile(bbs.root + "stop", "");
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        ::close(pipefd[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(node, &status, 0), node);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the node failed: " << status;

        EXPECT_TRUE(r.code == 0 || r.code == 8) << r.Describe();
        raced += r.code == 8;
        const std::set<std::string> in_list = NamesIn(bbs.GetData(target));
        std::size_t at = 0;
        for (std::size_t end; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string name = said.substr(at, end - at);
            EXPECT_TRUE(in_list.count(name)) << name << " was lost";
            ++written;
        }
        EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
        if (HasFailure()) return;
    }
    EXPECT_GT(written, 0) << "the node never wrote during a move";
    std::printf("[  NODE    ] %d entries written by the node, %d runs found a list it changed\n", written, raced);
}

// A run as root leaves the lists the BBS's: the same files, owners, modes and
// links, holding the rewritten lists.
TEST(LiveBbs, ARunAsRootLeavesEveryListTheBbssOwnFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string uploads = bbs.GetData("UPLOADS.DIR");
    struct stat before[3];
    for (int i = 0; i < 3; ++i) {
        const std::string list = bbs.data + kAreas[i] + ".DIR";
        ASSERT_EQ(::chown(list.c_str(), 1234, 1234), 0);
        ASSERT_EQ(::chmod(list.c_str(), 0660), 0);
        ASSERT_EQ(::stat(list.c_str(), &before[i]), 0);
    }
    const std::string link = bbs.root + "uploads-link.dir";
    ASSERT_EQ(::link((bbs.data + "UPLOADS.DIR").c_str(), link.c_str()), 0);
    ASSERT_EQ(::stat((bbs.data + "UPLOADS.DIR").c_str(), &before[1]), 0);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kAreas[i]);
        struct stat after;
        ASSERT_EQ(::stat((bbs.data + kAreas[i] + ".DIR").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before[i].st_ino);
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 1234u);
        EXPECT_EQ(after.st_mode & 07777, 0660u);
        EXPECT_EQ(after.st_nlink, before[i].st_nlink);
    }
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(fx::ReadFile(link), bbs.GetData("UPLOADS.DIR"));
}

// A signal during the final move waits for the list in progress and ends
// the move after it: the lists not yet written keep their form.
TEST(LiveBbs, ASignalDuringTheFinalMoveEndsItBetweenTwoLists) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    std::unique_ptr<HostLock> last = std::make_unique<HostLock>(bbs.data + "GAMES.DIR");
    Background run(bbs, {"/S", "/C!"}, "30");
    ASSERT_NE(RunWithOpen(run, bbs.data + "GAMES.DIR"), 0) << "the pass never reached GAMES";
    HostLock second(bbs.data + "UPLOADS.DIR");
    last.reset();
    // The pass is done with UPLOADS; the move now waits for its lock.
    pid_t pid = RunWithOpen(run, bbs.data + "UPLOADS.DIR");
    ASSERT_NE(pid, 0) << "the move never reached UPLOADS";
    ::kill(pid, SIGTERM);
    const bool ended = run.EndsWithin(10);
    second.Release();
    const e2e::RunResult& r = run.Result();
    ASSERT_TRUE(ended);

    EXPECT_EQ(r.code, 8) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    const std::string log = e2e::Log(bbs);
    for (const char* list : {"UPLOADS.DIR", "GAMES.DIR"}) {
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + list + " is not replaced: SIGTERM ended "
                                      "the final move; its area keeps its list."))
            << log;
        EXPECT_FALSE(WorkDiskHolds(bbs, list));
    }
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: The final move was ended by SIGTERM -- 2 "
                                  "list(s) were not replaced. Run Dirvelox again."))
        << log;
    EXPECT_TRUE(e2e::Contains(r.err, "SIGTERM")) << r.err;
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
}

// A move killed between two lists leaves its journal; the next start settles
// each list under its lock before anything else, and a list it cannot lock
// keeps the journal and the marker for the start after.
TEST(LiveBbs, AMoveCutOffIsSettledByTheNextStartUnderEachListsLock) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    {
        std::unique_ptr<HostLock> last = std::make_unique<HostLock>(bbs.data + "GAMES.DIR");
        Background run(bbs, {"/S", "/C!"}, "30");
        ASSERT_NE(RunWithOpen(run, bbs.data + "GAMES.DIR"), 0);
        HostLock second(bbs.data + "UPLOADS.DIR");
        last.reset();
        pid_t pid = RunWithOpen(run, bbs.data + "UPLOADS.DIR");
        ASSERT_NE(pid, 0) << "the move never reached UPLOADS";
        ::kill(pid, SIGKILL);
        run.Result();
    }
    ASSERT_TRUE(bbs.HasData("DIRVELOX.JNL"));
    ASSERT_TRUE(bbs.Has("DIRVELOX.BUP"));
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    const std::string moved = bbs.GetData("NEW.DIR");

    // A node holds a list: nothing is settled or recovered, nothing removed.
    {
        HostLock node(bbs.data + "UPLOADS.DIR");
        e2e::RunOpts opts;
        opts.env = {{"DVX_LOCK_WAIT", std::string("1")}};
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_TRUE(bbs.HasData("DIRVELOX.JNL"));
        EXPECT_TRUE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_EQ(bbs.GetData("NEW.DIR"), moved);
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
        EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + bbs.data + "UPLOADS.DIR is locked by another "
                                                "program -- waited 1 second(s); it is not settled, and " +
                                                bbs.data + "DIRVELOX.JNL stays for the next start."))
            << e2e::Log(bbs);
    }

    // A caller's upload since the cut-off stays as the BBS wrote it.
    const std::string with_upload = HostAddsUpload(
        bbs.data + "GAMES.DIR", fx::Entry("CALLER.ZIP", "Uploaded after the cut-off", "12/20/26",
                                          "CALLER #7", 0, 7, 789300000u, 5));
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    // Then the recovery: a /C! run has no archive, and needs none to undo what
    // its journal tells; the BBS's upload keeps its list.
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_TRUE(e2e::Contains(r.err, "crash recovery: 1 list(s) put back from the journal; no "
                                     "archive was needed"))
        << r.err;
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), with_upload);
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "NEW.DIR is as the interrupted run wrote it.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "UPLOADS.DIR is as it was before the interrupted run.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "GAMES.DIR was written by the BBS since the "
                                  "interrupted run -- it is left as it is."))
        << log;
}

// ---- One run at a time --------------------------------------------------------------
TEST(RunLock, ASecondStartWhileARunWorksEndsWithCode25AndTouchesNothing) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    // The first run is held in its pass, its marker written.
    std::unique_ptr<HostLock> held = std::make_unique<HostLock>(bbs.data + "UPLOADS.DIR");
    Background first(bbs, {"/S", "/C!"}, "30");
    ASSERT_NE(RunWithOpen(first, bbs.data + "UPLOADS.DIR"), 0);
    ASSERT_TRUE(bbs.Has("DIRVELOX.BUP"));
    const std::string log = e2e::Log(bbs), marker = bbs.Get("DIRVELOX.BUP");

    e2e::RunResult second = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(second.code, 25) << second.Describe();
    EXPECT_EQ(second.err, "dirvelox: another run of Dirvelox is working on the main directory " +
                              bbs.main.substr(0, bbs.main.size() - 1) + " (code 25)\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(e2e::Log(bbs), log) << "the log is the first run's alone";
    EXPECT_EQ(bbs.Get("DIRVELOX.BUP"), marker);
    EXPECT_EQ(bbs.GetData("NEW.DIR"), fresh) << "nothing recovered, nothing moved";

    held.reset();
    const e2e::RunResult& r = first.Result();
    EXPECT_EQ(r.code, 0) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    ExpectProcessed(bbs.GetData("GAMES.DIR"), games);
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "crash")) << e2e::Log(bbs);
}


// ---- One run per data directory and per work disk -----------------------------------
// Another run's lock on a directory, as a run takes it: its own open of the
// directory, locked.
struct DirLock {
    int fd = -1;
    explicit DirLock(const std::string& dir) {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << dir;
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << dir;
    }
    ~DirLock() {
        if (fd >= 0) ::close(fd);
    }
};

// The journal a run cut off in its final move leaves: `list` in the data
// directory was to go from `old_form` to `new_form`.
void LeaveSealedJournal(const e2e::Bbs& bbs,
                        const std::vector<std::tuple<std::string, std::string, std::string>>& lists) {
    DosJournal j;
    int err = 0;
    ASSERT_TRUE(j.create(bbs.data + "DIRVELOX.JNL", err));
    for (const auto& [name, old_form, new_form] : lists) {
        fx::WriteFile(bbs.root + "form", new_form);
        ASSERT_TRUE(j.begin(name, err));
        ASSERT_TRUE(j.add_old(old_form.data(), old_form.size(), err));
        ASSERT_TRUE(j.end(bbs.root + "form", static_cast<long long>(old_form.size()), err));
    }
    ASSERT_TRUE(j.seal(err));
    j.forget();
    ::unlink((bbs.root + "form").c_str());
}

std::vector<std::string> DataNames(const e2e::Bbs& bbs) {
    std::vector<std::string> names;
    DIR* d = ::opendir(bbs.data.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A run from another main directory over the same data directory (a copy of
// the tree, a second BBS), or over the same work disk, is another run on
// these lists: the start touches nothing in the data directory, leaves an
// interrupted run's files as it found them and ends with code 25.
TEST(RunLock, ADataDirectoryOrWorkDiskThatAnotherRunHoldsIsLeftAlone) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool work_disk;   // the lock held is the work disk's
        bool left_over;   // an interrupted run's marker and journal are there
    } cases[] = {
        {"a fixing run", {"/S", "/C!"}, false, false},
        {"an inclusion-file run", {"/A"}, false, false},
        {"a start that finds an interrupted run's files", {"/S", "/C!"}, false, true},
        {"a run on a work disk another run holds", {"/S", "/C!", "/W"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        LiveBbs(bbs);
        const std::string work = bbs.root + "work2/";
        fx::MakeDirs(work);
        std::vector<std::string> args = c.args;
        if (c.work_disk) args.back() = "/W" + work;
        if (c.left_over) {
            bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
            const std::string o = bbs.GetData("NEW.DIR");
            LeaveSealedJournal(bbs, {{"NEW.DIR", o, o.substr(0, 144)}});
        }
        const std::vector<std::string> names = DataNames(bbs);
        const std::string lists = bbs.GetData("NEW.DIR") + bbs.GetData("UPLOADS.DIR"),
                          journal = c.left_over ? bbs.GetData("DIRVELOX.JNL") : "",
                          marker = c.left_over ? bbs.Get("DIRVELOX.BUP") : "";
        DirLock other(c.work_disk ? work : bbs.data);
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 25) << r.Describe();
        const std::string what = c.work_disk ? "the work disk " + work : "the DATA directory " + bbs.data;
        EXPECT_EQ(r.err, "dirvelox: another run of Dirvelox is working on " + what + " (code 25)\n");
        EXPECT_EQ(DataNames(bbs), names);
        EXPECT_EQ(bbs.GetData("NEW.DIR") + bbs.GetData("UPLOADS.DIR"), lists);
        EXPECT_EQ(bbs.Has("DIRVELOX.BUP"), c.left_over) << "no marker of its own";
        if (c.left_over) {
            EXPECT_EQ(bbs.GetData("DIRVELOX.JNL"), journal);
            EXPECT_EQ(bbs.Get("DIRVELOX.BUP"), marker);
            EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "their recovery waits for the next start"))
                << e2e::Log(bbs);
        }
    }
}

TEST(RunLock, ARunFromACopyOfTheTreeOverTheSameDataDirectoryWaitsForNone) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string copy = bbs.root + "copy/";
    fx::MakeDirs(copy);
    fx::WriteFile(copy + "CHAIN.TXT", bbs.Get("CHAIN.TXT"));
    const std::string fresh = bbs.GetData("NEW.DIR");
    std::unique_ptr<HostLock> held = std::make_unique<HostLock>(bbs.data + "UPLOADS.DIR");
    Background first(bbs, {"/S", "/C!"}, "30");
    ASSERT_NE(RunWithOpen(first, bbs.data + "UPLOADS.DIR"), 0);
    e2e::RunOpts opts;
    opts.cwd = copy;
    e2e::RunResult second = e2e::Run(bbs, {"/S", "/C!"}, opts);
    EXPECT_EQ(second.code, 25) << second.Describe();
    EXPECT_FALSE(fx::FileExists(copy + "DIRVELOX.BUP"));
    held.reset();
    const e2e::RunResult& r = first.Result();
    EXPECT_EQ(r.code, 0) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
}

// A data directory that cannot be locked at all (a mount without locks):
// the run only reports, writes nothing in or for the data directory, leaves
// an interrupted run's files for the next start and ends with code 8.
TEST(RunLock, ADataDirectoryThatCannotBeLockedIsOnlyReportedOn) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string o = bbs.GetData("NEW.DIR");
    LeaveSealedJournal(bbs, {{"NEW.DIR", o, o.substr(0, 144)}});
    const std::vector<std::string> names = DataNames(bbs);
    const std::string journal = bbs.GetData("DIRVELOX.JNL"), uploads = bbs.GetData("UPLOADS.DIR");
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = {{"DVX_SEAM_NO_DIR_LOCKS", std::string("1")}};
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/RA"}, opts);
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(DataNames(bbs), names);
    EXPECT_EQ(bbs.GetData("DIRVELOX.JNL"), journal);
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_FALSE(bbs.Has("DVX-BU.ZIP"));
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, "ERR: The DATA directory " + bbs.data +
                                       " could not be locked for this run ("))
        << log;
    EXPECT_TRUE(e2e::Contains(log, "their recovery waits for the next start")) << log;
    EXPECT_TRUE(e2e::Contains(bbs.Get("DIRVELOX.RPT"), "SIZE")) << "it still reports";
}

// ---- A journal that cannot be trusted ------------------------------------------------
// Whatever lies at the journal's name and is not a sealed journal of the
// program's own that verifies is kept aside as evidence, never followed or
// written from; the start goes on and ends with code 8, and the next start
// is not held up by it.
TEST(Journal, AJournalThatCannotBeTrustedIsKeptAsideAndNothingIsWrittenFromIt) {
    struct Case {
        const char* what;
        void (*spoil)(const e2e::Bbs& bbs);
        const char* why;
    } cases[] = {
        {"a flipped byte in its names",
         [](const e2e::Bbs& b) {
             std::string j = b.GetData("DIRVELOX.JNL");
             j[j.size() - 24 - 56 - 2] ^= 0x20;
             b.PutData("DIRVELOX.JNL", j);
         },
         "its end or the names it seals do not verify"},
        {"cut short",
         [](const e2e::Bbs& b) {
             std::string j = b.GetData("DIRVELOX.JNL");
             b.PutData("DIRVELOX.JNL", j.substr(0, j.size() - 10));
         },
         "its end or the names it seals do not verify"},
        {"writable by others",
         [](const e2e::Bbs& b) { ::chmod((b.data + "DIRVELOX.JNL").c_str(), 0666); },
         "writable by its group or others"},
        {"a link",
         [](const e2e::Bbs& b) {
             ::rename((b.data + "DIRVELOX.JNL").c_str(), (b.root + "elsewhere").c_str());
             ::symlink((b.root + "elsewhere").c_str(), (b.data + "DIRVELOX.JNL").c_str());
         },
         "a symbolic link"},
        {"a FIFO",
         [](const e2e::Bbs& b) {
             ::unlink((b.data + "DIRVELOX.JNL").c_str());
             ::mkfifo((b.data + "DIRVELOX.JNL").c_str(), 0600);
         },
         "not a regular file"},
        {"a directory",
         [](const e2e::Bbs& b) {
             ::unlink((b.data + "DIRVELOX.JNL").c_str());
             ::mkdir((b.data + "DIRVELOX.JNL").c_str(), 0700);
         },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        LiveBbs(bbs);
        const std::string o = bbs.GetData("NEW.DIR"), n = o.substr(0, 144);
        LeaveSealedJournal(bbs, {{"NEW.DIR", o, n}});
        // Torn as a cut-off write leaves it: the journal would put it back.
        const std::string torn = n + o.substr(144);
        bbs.PutData("NEW.DIR", torn);
        c.spoil(bbs);
        e2e::RunResult r = e2e::Run(bbs, {"/RA"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(bbs.GetData("NEW.DIR"), torn) << "no list is written from it";
        EXPECT_FALSE(fx::FileExists(bbs.data + "DIRVELOX.JNL"));
        std::string aside;
        for (const std::string& name : DataNames(bbs))
            if (name.rfind("DIRVELOX.JNL.", 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".BAD")
                aside = name;
        ASSERT_FALSE(aside.empty());
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "DIRVELOX.JNL could not be trusted (" +
                                          c.why + ") and is kept as " + bbs.data + aside +
                                          ": no list is written from it; compare the lists it "
                                          "names with DVX-BU.ZIP"))
            << log;
        if (std::string(c.what) == "a link") {
            EXPECT_TRUE(fx::FileExists(bbs.root + "elsewhere")) << "the link's target stays";
        }
        e2e::RunResult again = e2e::Run(bbs, {"/RA"});
        EXPECT_EQ(again.code, 0) << again.Describe();
    }
}

// One entry that fails its digests: the others are settled, that one is
// named and its list left as it is, and the journal is kept aside.
TEST(Journal, AnEntryThatFailsItsDigestsIsNamedAndTheOthersAreSettled) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string o1 = bbs.GetData("NEW.DIR"), n1 = o1.substr(0, 144);
    const std::string o2 = bbs.GetData("GAMES.DIR"), n2 = o2.substr(0, 144);
    LeaveSealedJournal(bbs, {{"NEW.DIR", o1, n1}, {"GAMES.DIR", o2, n2}});
    // The second entry's old form lies after the first entry's forms and name.
    std::string j = bbs.GetData("DIRVELOX.JNL");
    const std::size_t second_old = 8 + o1.size() + n1.size() + 7 + 56;
    j[second_old + 3] ^= 0x20;
    bbs.PutData("DIRVELOX.JNL", j);
    bbs.PutData("NEW.DIR", n1 + o1.substr(144));
    bbs.PutData("GAMES.DIR", n2 + o2.substr(144));
    e2e::RunResult r = e2e::Run(bbs, {"/RA"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("NEW.DIR"), o1) << "settled: its old form back";
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), n2 + o2.substr(144)) << "not written from";
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "DIRVELOX.JNL's copy of " + bbs.data +
                                      "GAMES.DIR fails its digests -- the list is not written "
                                      "from it and is left as it is."))
        << log;
    EXPECT_TRUE(e2e::Contains(log, "could not be trusted (its copy of GAMES.DIR fails its digests)"))
        << log;
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
}

// A journal still under construction was left by a run cut off in its pass:
// it goes without a word.
TEST(Journal, AJournalThatNeverTookItsSealedNameIsRemovedSilently) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    bbs.PutData("DIRVELOX.JNL.NEW", "DVXJRNL1 and half an entry");
    e2e::RunResult r = e2e::Run(bbs, {"/RA"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL.NEW"));
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "DIRVELOX.JNL.NEW")) << e2e::Log(bbs);
}


// ---- What a recovery and a run that ends itself leave ---------------------------------
// A record of the interrupted run as the program writes it: its work disk
// and the work copies of the lists it meant to rewrite.
void LeaveRecord(const e2e::Bbs& bbs, const std::vector<std::string>& lists) {
    std::string r = "D " + bbs.main + "\r\n";
    for (const std::string& l : lists) r += "W " + l + "\r\n";
    bbs.Put("DIRVELOX.WRK", r);
    ::chmod((bbs.main + "DIRVELOX.WRK").c_str(), 0600);
}

void LeaveMarkerOf(const e2e::Bbs& bbs) {
    bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
    ::chmod((bbs.main + "DIRVELOX.BUP").c_str(), 0600);
}

// A list whose write and put-back both fail leaves only itself to settle:
// the lists written whole keep the run's fixes, the marker goes, and the
// next start settles exactly that list.
TEST(Ending, AListThatCouldNotBeSettledIsTheOnlyOneTheNextStartSettles) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string fresh = bbs.GetData("NEW.DIR"), uploads = bbs.GetData("UPLOADS.DIR"),
                      games = bbs.GetData("GAMES.DIR");
    char real[4096];
    ASSERT_NE(::realpath((bbs.data + "GAMES.DIR").c_str(), real), nullptr);
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = {{"DVX_SEAM_FAIL_CUT", std::string(real)}};
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
    EXPECT_EQ(r.code, 8) << r.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP")) << "no recovery waits for the lists written whole";
    ASSERT_TRUE(bbs.HasData("DIRVELOX.JNL"));
    DosJournal kept;
    DosJournalState state = DOS_JOURNAL_NONE;
    DosOwnFault fault = DOS_OWN_OK;
    int err = 0;
    ASSERT_TRUE(kept.open_sealed(bbs.data + "DIRVELOX.JNL", state, fault, err));
    ASSERT_EQ(state, DOS_JOURNAL_SEALED);
    ASSERT_EQ(kept.entries().size(), 1u);
    EXPECT_EQ(kept.entries()[0].name, "GAMES.DIR");
    EXPECT_TRUE(kept.entries()[0].begun && kept.entries()[0].started);
    kept.forget();

    e2e::RunResult next = e2e::Run(bbs, {"/RA", "/C!"});
    EXPECT_EQ(next.code, 0) << next.Describe();
    ExpectProcessed(bbs.GetData("NEW.DIR"), fresh);
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), uploads);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
}

// The recovery undoes what the journal tells without an archive; the
// archive is needed only for a list that is missing or not whole.
TEST(Recovery, TheJournalIsUndoneFirstAndTheArchiveIsNeededOnlyForWhatIsMissing) {
    struct Case {
        const char* what;
        bool games_missing;
        int archive;  // 0 none, 1 older than the marker
        int code;
        std::string reason;
    } cases[] = {
        {"nothing missing, no archive", false, 0, 0, "Crash recovery done: no archive was needed."},
        {"a list missing, no archive", true, 0, 7, "Could not find DVX-BU.ZIP for crash recovery!"},
        {"a list missing, an older archive", true, 1, 7,
         "DVX-BU.ZIP is older than DIRVELOX.BUP and is not restored; 1 list(s) need it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        LiveBbs(bbs);
        const std::string o = bbs.GetData("NEW.DIR");
        std::string n = o;
        fx::PutU32(n, fx::up::numbytes, 9);  // what the run wrote
        LeaveSealedJournal(bbs, {{"NEW.DIR", o, n}});
        bbs.PutData("NEW.DIR", n);
        if (c.archive) {
            bbs.Put("DVX-BU.ZIP", "an archive of an earlier run");
            const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ::utimensat(AT_FDCWD, (bbs.main + "DVX-BU.ZIP").c_str(), old, 0);
        }
        if (c.games_missing) ::unlink((bbs.data + "GAMES.DIR").c_str());
        LeaveRecord(bbs, {"NEW.DIR", "UPLOADS.DIR", "GAMES.DIR"});
        LeaveMarkerOf(bbs);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(bbs.GetData("NEW.DIR"), o) << "undone from the journal";
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, "               Reason: " + c.reason)) << log;
        if (c.code == 0) {
            EXPECT_EQ(r.err, "dirvelox: crash recovery: 1 list(s) put back from the journal; no "
                             "archive was needed; Crash recovery done: no archive was needed. (code 0)\n");
        }
        EXPECT_FALSE(bbs.HasData("DIRVELOX.RJN")) << "the recovery's own journal goes with it";
    }
}

// A list a node holds through the undo is named with its reason, and the
// journal and the marker stay, so that the next start goes on.
TEST(Recovery, AListLockedThroughTheUndoKeepsTheJournalAndTheMarkerForTheNextStart) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string o = bbs.GetData("NEW.DIR");
    std::string n = o;
    fx::PutU32(n, fx::up::numbytes, 9);
    LeaveSealedJournal(bbs, {{"NEW.DIR", o, n}});
    bbs.PutData("NEW.DIR", n);
    LeaveRecord(bbs, {"NEW.DIR"});
    LeaveMarkerOf(bbs);
    {
        // Granted to the settlement, then held through the undo.
        e2e::RunOpts opts;
        opts.env = {{"DVX_LOCK_WAIT", std::string("1")}};
        HostLock node(bbs.data + "NEW.DIR");
        e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_TRUE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_TRUE(bbs.HasData("DIRVELOX.JNL"));
        EXPECT_EQ(bbs.GetData("NEW.DIR"), n);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "NEW.DIR is locked by another program")) << e2e::Log(bbs);
    }
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("NEW.DIR"), o);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
}


// A list the recovery makes anew is the BBS's: the mode of DIRS.DAT and, for
// a run as root, the data directory's owner and group.
TEST(Recovery, AListMadeAnewIsTheBbssOwnWhoeverRunsTheRecovery) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    e2e::Bbs bbs;
    LiveBbs(bbs);
    const std::string games = bbs.GetData("GAMES.DIR");
    ASSERT_EQ(std::system(("cd '" + bbs.data + "' && zip -qj '" + bbs.main + "DVX-BU.ZIP' GAMES.DIR DIRS.DAT").c_str()), 0);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
    ::unlink((bbs.data + "GAMES.DIR").c_str());
    ASSERT_EQ(::chmod((bbs.data + "DIRS.DAT").c_str(), 0640), 0);
    ASSERT_EQ(::chown(bbs.data.c_str(), 65534, 65534), 0);
    LeaveRecord(bbs, {"GAMES.DIR"});
    LeaveMarkerOf(bbs);
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (bbs.main + "DIRVELOX.BUP").c_str(), old, 0);
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    struct stat st;
    ASSERT_EQ(::stat((bbs.data + "GAMES.DIR").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(bbs.HasData("DIRVELOX.RJA"));
}


// A recovery cut off after it copied the archive into the data directory
// named the copy in the record first: the next start removes exactly it.
TEST(Recovery, TheArchivesCopyOfARecoveryCutOffGoesAtTheNextStart) {
    e2e::Bbs bbs;
    LiveBbs(bbs);
    LeaveRecord(bbs, {"NEW.DIR"});
    bbs.Put("DIRVELOX.WRK", bbs.Get("DIRVELOX.WRK") + "C DVX-BU.ZIP\r\n");
    ::chmod((bbs.main + "DIRVELOX.WRK").c_str(), 0600);
    bbs.PutData("DVX-BU.ZIP", "the recovery's copy");
    ::chmod((bbs.data + "DVX-BU.ZIP").c_str(), 0600);
    bbs.Put("DVX-BU.ZIP", "the archive");
    LeaveMarkerOf(bbs);
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_FALSE(bbs.HasData("DVX-BU.ZIP"));
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), "the archive");
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "the archive's copy of an interrupted recovery"))
        << e2e::Log(bbs);
}

}  // namespace
