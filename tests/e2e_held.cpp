// A run held inside one call by the seam build, beside a live BBS: what a
// node may do to a list while the pass asks for its files' status, and what
// a signal does while a status answer or a log write is under way.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

constexpr std::uint32_t kRealSize = 7;  // every file there is 7 bytes; the lists say 1

// ---- The BBS --------------------------------------------------------------------
// One area, UPLOADS, of `entries` entries; entry `held` (from 1) is HOLD.ZIP,
// the file whose status the seam holds, and the entry before it WAIT.ZIP.
// With `files`, each entry's file is there.
std::string HeldArea(e2e::Bbs& bbs, int entries, int held, bool files) {
    bbs.Chain();
    std::vector<std::string> list;
    bbs.Area("UPLOADS");
    for (int k = 1; k <= entries; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.ZIP", k);
        std::string file = k == held ? "HOLD.ZIP" : k == held - 1 ? "WAIT.ZIP" : name;
        list.push_back(fx::Entry(file, "An upload", "01/05/95", "SYSOP #1", 0, 1, 789300000u, 1));
        if (files) bbs.PutAreaFile("UPLOADS", file, kRealSize);
    }
    bbs.AddArea("UPLOADS", fx::AreaList(list));
    return bbs.GetData("UPLOADS.DIR");
}

// The list as a /S run rewrites `original` when every file is there.
void ExpectProcessed(const std::string& got, const std::string& original) {
    ASSERT_EQ(got.size(), original.size());
    EXPECT_EQ(fx::FieldText(got, up::filename, up::filename_len), "|MARKER|");
    for (std::size_t k = 1; k < original.size() / kEntrySize; ++k) {
        std::string want = fx::Record(original, k, kEntrySize);
        fx::PutU32(want, up::numbytes, kRealSize);
        ASSERT_EQ(fx::Record(got, k, kEntrySize), want) << "entry " << k;
    }
}

// A node's open of the list by its path and its lock, tried without waiting.
bool NodeGetsLock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool granted = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return granted;
}

// What a node does on an upload: lock the list, read it whole, add the entry
// and count it in the header, write it back in place.
std::string NodeAddsUpload(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the node would wait for the run";
    std::string list = fx::ReadFile(path);
    list += fx::Entry("CALLER.ZIP", "Uploaded during the run", "12/20/26", "CALLER #7", 0, 7,
                      789300000u, 5);
    fx::PutU32(list, up::numbytes, fx::U32(list, up::numbytes) + 1);
    EXPECT_EQ(::pwrite(fd, list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
    ::close(fd);
    return list;
}

// ---- The held run --------------------------------------------------------------
// The seam build in the background, held once on the FIFO `fifo` in the
// call that `hold` names (DVX_SEAM_HOLD_STATUS or DVX_SEAM_HOLD_WRITE).
struct HeldRun {
    const e2e::Bbs& bbs;
    std::string fifo;
    e2e::RunResult result;
    std::atomic<bool> done{false};
    std::thread thread;
    int writer = -1;

    HeldRun(const e2e::Bbs& b, const std::vector<std::string>& args, const char* hold,
            const std::string& what,
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
        : bbs(b), fifo(b.root + "hold") {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = std::move(env);
        opts.env.push_back({"DVX_SEAM_HOLD_FIFO", fifo});
        opts.env.push_back({hold, what});
        opts.timeout_s = 30;
        thread = std::thread([this, args, opts] {
            result = e2e::Run(bbs, args, opts);
            done = true;
        });
    }
    ~HeldRun() {
        Release();
        if (thread.joinable()) thread.join();
    }
    // True once the run waits in the held call.
    bool Held() {
        writer = e2e::OpenWriteEnd(fifo, done);
        return writer >= 0;
    }
    void Release() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
    const e2e::RunResult& Result() {
        thread.join();
        return result;
    }
};

std::string TaskFile(pid_t pid, const std::string& tid, const char* name) {
    return fx::ReadFile("/proc/" + std::to_string(pid) + "/task/" + tid + "/" + name);
}

std::vector<std::string> Tasks(pid_t pid) {
    std::vector<std::string> tids;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr)
        if (std::atoi(e->d_name) > 0) tids.push_back(e->d_name);
    if (d) ::closedir(d);
    return tids;
}

// A signal mask of /proc/PID/status ("SigBlk:", "ShdPnd:").
unsigned long long Mask(const std::string& status, const std::string& field) {
    std::size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

unsigned long long Bit(int sig) { return 1ULL << (sig - 1); }

// The thread of the run that is reading (the held FIFO); "" if none within 10 s.
std::string ThreadInRead(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& tid : Tasks(pid))
            if (TaskFile(pid, tid, "syscall").rfind(std::to_string(SYS_read) + " ", 0) == 0)
                return tid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// ---- Tests ----------------------------------------------------------------------
TEST(HeldRun, ANodeGetsAListsLockWhileThePassAsksForItsFilesStatus) {
    // The pass asks itself, and the look-ahead asks while the pass waits.
    for (const char* threads : {"0", "4"}) {
        SCOPED_TRACE(std::string("DVX_STAT_THREADS=") + threads);
        e2e::Bbs bbs;
        const std::string original = HeldArea(bbs, 3, 2, true);
        HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP",
                    {{"DVX_STAT_THREADS", std::string(threads)}});
        ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
        EXPECT_TRUE(NodeGetsLock(bbs.data + "UPLOADS.DIR")) << "the pass holds the list's lock";
        run.Release();
        const e2e::RunResult& r = run.Result();
        EXPECT_EQ(r.code, 0) << r.Describe();
        ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
    }
}

// A file that grows while the pass approaches its entry is reported at its
// size at the check, or at most 64 entries before it: the pass is held in
// the status call of entry 10 while the file of entry 75 grows, and no status
// of entry 75 may have been asked before that.
TEST(HeldRun, AFileThatGrowsWhileThePassApproachesItIsReportedAtItsSizeAtTheCheck) {
    constexpr int kEntries = 200, kHeld = 10, kGrows = kHeld + 65;
    for (const std::optional<std::string>& threads :
         {std::optional<std::string>("0"), std::optional<std::string>("4"),
          std::optional<std::string>("64"), std::optional<std::string>()}) {
        SCOPED_TRACE("DVX_STAT_THREADS=" + threads.value_or("(not set)"));
        e2e::Bbs bbs;
        bbs.Chain();
        std::vector<std::string> list;
        bbs.Area("UPLOADS");
        for (int k = 1; k <= kEntries; ++k) {
            char name[16];
            std::snprintf(name, sizeof name, "F%05d.ZIP", k);
            const std::string file = k == kHeld ? "HOLD.ZIP" : k == kGrows ? "GROW.ZIP" : name;
            list.push_back(fx::Entry(file, "An upload", "01/05/95", "SYSOP #1", 0, 1, 789300000u, 1));
            bbs.PutAreaFile("UPLOADS", file, k == kGrows ? 69 : kRealSize);
        }
        bbs.AddArea("UPLOADS", fx::AreaList(list));
        HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP",
                    {{"DVX_STAT_THREADS", threads}});
        ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
        bbs.PutAreaFile("UPLOADS", "GROW.ZIP", 471);
        run.Release();
        const e2e::RunResult& r = run.Result();
        EXPECT_EQ(r.code, 0) << r.Describe();
        const std::string got = bbs.GetData("UPLOADS.DIR");
        ASSERT_EQ(got.size(), (kEntries + 1) * kEntrySize);
        EXPECT_EQ(fx::U32(fx::Record(got, kGrows, kEntrySize), up::numbytes), 471u)
            << e2e::Log(bbs);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "GROW.ZIP's size field -- (1 -> 471 bytes)"));
    }
}

// The node adds an upload while the pass is held in the first piece of a
// list of one piece: the final move finds the list changed, and the list is
// worked on again with the upload in it.
TEST(HeldRun, AListTheBbsChangesBeforeTheMoveIsWorkedOnAgainWithTheUpload) {
    e2e::Bbs bbs;
    HeldArea(bbs, 3, 2, true);
    HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP");
    ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
    const std::string with_upload = NodeAddsUpload(bbs.data + "UPLOADS.DIR");
    run.Release();
    const e2e::RunResult& r = run.Result();

    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string got = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(got.size(), with_upload.size());
    EXPECT_EQ(fx::FieldText(got, up::filename, up::filename_len), "|MARKER|");
    EXPECT_EQ(fx::U32(got, up::numbytes), 4u);
    for (std::size_t k = 1; k <= 3; ++k) {
        std::string want = fx::Record(with_upload, k, kEntrySize);
        fx::PutU32(want, up::numbytes, kRealSize);
        EXPECT_EQ(fx::Record(got, k, kEntrySize), want) << "entry " << k << " gets its fix";
    }
    EXPECT_EQ(fx::Record(got, 4, kEntrySize), fx::Record(with_upload, 4, kEntrySize))
        << "the upload is kept";
    EXPECT_FALSE(bbs.Has("UPLOADS.DIR")) << "no rewrite is left on the work disk";
    EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL")) << "the journal goes with the run";
    // The upload's file is not there: found by the round alone, told once.
    EXPECT_TRUE(e2e::Contains(r.err, "needs attention: 1 file(s) not found in 1 area(s)"))
        << r.Describe();
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "UPLOADS.DIR took 1 round(s): it is written "
                                  "with its fixes."))
        << log;
    // The record of what the run wrote names the list, and keeps the bytes
    // the round replaced (the BBS's, with the upload), which no archive holds.
    const std::string record = bbs.Get("DVX-BU.NONE.DVX");
    EXPECT_TRUE(e2e::Contains(record, " K@0 UPLOADS.DIR\n")) << record;
    EXPECT_EQ(bbs.Get("DVX-BU.NONE.DVX.K"), with_upload);
}

// With two pieces the pass finds the list changed when it reads the second;
// a run that only reports passes the area over too, rather than report a
// list that was never one.
TEST(HeldRun, AListTheBbsChangesWhileThePassWorksOnItKeepsTheBbsForm) {
    struct Case {
        std::vector<std::string> args;
        int entries;
        std::string said;
        std::string reason;
    } cases[] = {
        {{"/S", "/C!"}, 1500, "was changed by the BBS while it was read -- its area keeps its "
                              "list. Run Dirvelox again for it.",
         "1 list(s) did not reach the DATA directory -- see the ERR: lines of this run."},
        {{"/RS", "/C!"}, 1500, "was changed by the BBS while it was read -- its area keeps its "
                               "list. Run Dirvelox again for it.",
         "1 area(s) could not be worked on -- see the ERR: lines of this run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.entries) + " entries");
        e2e::Bbs bbs;
        HeldArea(bbs, c.entries, 2, true);
        HeldRun run(bbs, c.args, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP");
        ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
        const std::string with_upload = NodeAddsUpload(bbs.data + "UPLOADS.DIR");
        run.Release();
        const e2e::RunResult& r = run.Result();

        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), with_upload) << "the upload is kept";
        EXPECT_FALSE(bbs.Has("UPLOADS.DIR")) << "no rewrite is left on the work disk";
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::Contains(e2e::LineWith(log, "ERR: " + bbs.data + "UPLOADS.DIR "), c.said))
            << log;
        EXPECT_TRUE(e2e::HasLine(log, "               Reason: " + c.reason)) << log;
    }
}

// A thread of the look-ahead is held in the status call of HOLD.ZIP, whose
// answer the pass waits for (the answer for WAIT.ZIP, before it, comes only
// once that thread is held); the hold is never let go.
TEST(HeldRun, ASignalEndsAPassThatWaitsForAStatusAnswer) {
    e2e::Bbs bbs;
    const std::string original = HeldArea(bbs, 5, 3, true);
    HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP",
                {{"DVX_SEAM_AFTER_HOLD", std::string("WAIT.ZIP")}, {"DVX_STAT_THREADS", std::string("4")}});
    ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    std::string holder = ThreadInRead(pid);
    EXPECT_NE(holder, "") << "no thread waits in the hold";
    EXPECT_NE(holder, std::to_string(pid)) << "the pass asked itself: the look-ahead is untried";
    ::kill(pid, SIGTERM);
    const e2e::RunResult& r = run.Result();
    ASSERT_FALSE(r.timed_out) << "the run waited for the answer";

    EXPECT_EQ(r.code, 8) << r.Describe();  // a pass that a signal ended is no normal end
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), original);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.main + "UPLOADS.DIR was cut off by a signal and "
                                  "is not moved; its area keeps its list."))
        << log;
    EXPECT_FALSE(e2e::Contains(log, "HOLD.ZIP")) << "no word on the answer not waited for\n" << log;
}

// The log's last write is held halfway with the signals held for it, while
// the look-ahead's threads are alive: the signal must wait for the main
// thread, which finishes the write and then ends the run with its line.
TEST(HeldRun, ASignalDuringALogWriteWithTheLookAheadRunningLeavesAWholeLog) {
    e2e::Bbs bbs;
    HeldArea(bbs, 3, 2, true);
    HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_WRITE", ">>> Shutting down",
                {{"DVX_STAT_THREADS", std::string("4")}});  // threads alive, whatever the disk
    ASSERT_TRUE(run.Held()) << "the run never wrote its shutdown block";
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    const std::vector<std::string> tasks = Tasks(pid);
    EXPECT_GT(tasks.size(), 1u) << "the look-ahead runs";
    // The job control's signals too: their handlers keep the keyboard's state.
    const unsigned long long run_ending =
        Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGHUP) | Bit(SIGTSTP) | Bit(SIGCONT);
    std::string takers;
    for (const std::string& tid : tasks)
        if (tid != std::to_string(pid) &&
            (Mask(TaskFile(pid, tid, "status"), "SigBlk") & run_ending) != run_ending)
            takers += " " + tid;
    EXPECT_EQ(takers, "") << "threads that take a run-ending or job-control signal";
    ::kill(pid, SIGTERM);
    // Taken by no thread yet, or the run is over.
    for (int i = 0; i < 1000 && !run.done; ++i) {
        std::string status = fx::ReadFile("/proc/" + std::to_string(pid) + "/status");
        if (Mask(status, "ShdPnd") & Bit(SIGTERM)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.Release();
    const e2e::RunResult& r = run.Result();

    EXPECT_EQ(r.code, 128 + SIGTERM) << r.Describe();
    const std::string log = e2e::Log(bbs);
    std::vector<std::string> lines = e2e::Lines(log);
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(lines.back(), "ERR: Run ended by SIGTERM.") << log;
    EXPECT_EQ(e2e::CountOf(log, "ERR: Run ended by"), 1u) << log;
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: Normal exit. Done processing.")) << log;
    EXPECT_EQ(lines[lines.size() - 2], " Total Number Changed: 3") << "the block ends whole\n" << log;
}


// ---- Stops while a list's lock is held --------------------------------------------
// Whether the process is stopped (state T in /proc/PID/stat).
bool Stopped(pid_t pid) {
    const std::string stat = fx::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

bool Within(int ms, const std::function<bool()>& what) {
    for (int i = 0; i < ms / 5; ++i) {
        if (what()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return what();
}

// A stop that comes while the move writes a list under its lock is taken
// once that write has let the lock go: a node waiting in its flock gets the
// lock within a second while the run is stopped, and the run, continued,
// ends normally.
TEST(HeldRun, AStopWhileAListsLockIsHeldIsTakenWhenTheHoldEnds) {
    e2e::Bbs bbs;
    const std::string original = HeldArea(bbs, 3, 2, true);
    char real[4096];
    ASSERT_NE(::realpath((bbs.data + "UPLOADS.DIR").c_str(), real), nullptr);
    HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_WRITE_TO", real);
    ASSERT_TRUE(run.Held()) << "the move never wrote the list";
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTSTP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Stopped(pid)) << "stopped while holding the list's lock";
    // A node waits in a blocking flock, as WWIV 5 does.
    std::atomic<bool> granted{false};
    std::thread node([&] {
        int fd = ::open(real, O_RDWR | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) granted = true;
        if (fd >= 0) ::close(fd);
    });
    run.Release();
    EXPECT_TRUE(Within(5000, [&] { return Stopped(pid); })) << "the stop was lost";
    EXPECT_TRUE(Within(1000, [&] { return granted.load(); })) << "the node waits on a stopped run";
    ::kill(pid, SIGCONT);
    if (!granted) ::kill(pid, SIGKILL);
    node.join();
    const e2e::RunResult& r = run.Result();
    EXPECT_EQ(r.code, 0) << r.Describe();
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
}

// A continue sent at once after each stop is never lost: the run is never
// left stopped, whichever of the two its handlers see first.
TEST(HeldRun, AContinueRightAfterAStopNeverLeavesTheRunStopped) {
    for (const char* threads : {"0", "64"}) {
        SCOPED_TRACE(std::string("DVX_STAT_THREADS=") + threads);
        e2e::Bbs bbs;
        const std::string original = HeldArea(bbs, 20000, 2, true);
        HeldRun run(bbs, {"/S", "/C!"}, "DVX_SEAM_HOLD_STATUS", "HOLD.ZIP",
                    {{"DVX_STAT_THREADS", std::string(threads)}});
        ASSERT_TRUE(run.Held()) << "the pass never asked for HOLD.ZIP";
        pid_t pid = e2e::ProcessIn(bbs.main);
        ASSERT_GT(pid, 0);
        run.Release();
        int left_stopped = 0, sent = 0;
        for (; sent < 40 && !run.done; ++sent) {
            ::kill(pid, SIGTSTP);
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Within(300, [&] { return !Stopped(pid); })) continue;
            ++left_stopped;
            ::kill(pid, SIGCONT);
        }
        EXPECT_EQ(left_stopped, 0) << "of " << sent;
        EXPECT_GT(sent, 10) << "the run ended before the stops were tried";
        const e2e::RunResult& r = run.Result();
        EXPECT_EQ(r.code, 0) << r.Describe();
        ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
    }
}


// A signal taken after the pass's last look, while it closes its files, still
// ends the pass: the lists finished are moved, and the run is no normal end.
TEST(HeldRun, ASignalWhileThePassClosesItsFilesIsNotLost) {
    e2e::Bbs bbs;
    const std::string original = HeldArea(bbs, 3, 2, true);
    bbs.Put("DIRVELOX.RPT", "");
    char real[4096];
    ASSERT_NE(::realpath((bbs.main + "DIRVELOX.RPT").c_str(), real), nullptr);
    HeldRun run(bbs, {"/S", "/RS", "/C!"}, "DVX_SEAM_HOLD_CLOSE", real);
    ASSERT_TRUE(run.Held()) << "the report was never written";
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.Release();
    const e2e::RunResult& r = run.Result();
    EXPECT_EQ(r.code, 8) << r.Describe();
    ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: SIGTERM ended the pass at its end; every area was worked on."))
        << log;
    EXPECT_FALSE(e2e::Contains(log, "Reason: Normal exit")) << log;
}


// A signal at each step of a run's ending, after its move: the lists are the
// run's, and the next start says nothing false, undoes nothing and ends with
// code 0, with or without an archive.
TEST(HeldRun, ASignalInTheEndingAfterTheMoveLeavesAStartThatEndsWithCodeZero) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* hold;
        const char* name;
    } cases[] = {
        {"the inclusion list's removal", {"/S"}, "DVX_SEAM_HOLD_UNLINK", "($).($)"},
        {"the marker's removal", {"/S"}, "DVX_SEAM_HOLD_UNLINK", "DIRVELOX.BUP"},
        {"the marker's removal without an archive", {"/S", "/C!"}, "DVX_SEAM_HOLD_UNLINK", "DIRVELOX.BUP"},
        {"the journal's removal", {"/S"}, "DVX_SEAM_HOLD_UNLINK", "DIRVELOX.JNL"},
        {"the record's removal", {"/S", "/C!"}, "DVX_SEAM_HOLD_UNLINK", "DIRVELOX.WRK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        const std::string original = HeldArea(bbs, 3, 2, true);
        HeldRun run(bbs, c.args, c.hold, c.name);
        ASSERT_TRUE(run.Held()) << "the run never reached it";
        pid_t pid = e2e::ProcessIn(bbs.main);
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        const e2e::RunResult& r = run.Result();
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.Describe();
        ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
        const std::string before = e2e::Log(bbs);
        e2e::RunResult next = e2e::Run(bbs, {"/RA", "/C!"});
        EXPECT_EQ(next.code, 0) << next.Describe();
        EXPECT_EQ(next.err, "");
        ExpectProcessed(bbs.GetData("UPLOADS.DIR"), original);
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_FALSE(bbs.Has("DIRVELOX.WRK"));
        EXPECT_FALSE(bbs.HasData("DIRVELOX.JNL"));
        const std::string log = e2e::Log(bbs).substr(before.size());
        EXPECT_FALSE(e2e::Contains(log, "ERR:")) << log;
        EXPECT_FALSE(e2e::Contains(log, "not applied")) << log;
    }
}

// The account for scripts tells the code the run ends with, even when a
// signal in the ending changes it after the account was first written.
TEST(HeldRun, ASignalInTheEndingIsTheCodeOfTheJsonAccount) {
    e2e::Bbs bbs;
    HeldArea(bbs, 3, 2, true);
    const std::string file = bbs.root + "run.json";
    HeldRun run(bbs, {"/S", "/C!", "--json", file}, "DVX_SEAM_HOLD_UNLINK", "DIRVELOX.BUP");
    ASSERT_TRUE(run.Held()) << "the run never reached it";
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    ::usleep(100 * 1000);  // taken while the removal is held
    run.Release();
    const e2e::RunResult& r = run.Result();
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.Describe();
    nlohmann::json doc = nlohmann::json::parse(fx::ReadFile(file), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << fx::ReadFile(file);
    EXPECT_EQ(doc["code"], 128 + SIGTERM);
    EXPECT_EQ(doc["reason"], "Run ended by SIGTERM.");
    EXPECT_EQ(doc["areas"][0]["state"], "worked") << "the pass had worked on it";
}

}  // namespace
