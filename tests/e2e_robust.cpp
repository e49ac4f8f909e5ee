// Odd and hostile inputs: special files in place of the BBS's files, signals
// and a file-size limit in the middle of a run, a log that cannot be written,
// control bytes in names, header counts beyond 31 bits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "e2e_log.h"
#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

std::string Sound(const std::string& name, std::uint32_t size = 1) {
    return fx::Entry(name, "A sound file", "01/05/95", "SYSOP #1", 7, 1, 789300000u, size);
}

std::string Marker(const std::string& list) { return fx::FieldText(list, up::filename, 13); }

// An area whose entries' files all exist, so a /Z run changes only counts.
void SoundArea(e2e::Bbs& bbs, const std::string& name, int entries) {
    std::vector<std::string> recs;
    for (int i = 0; i < entries; ++i) recs.push_back(Sound("F" + std::to_string(i) + ".ZIP"));
    bbs.AddArea(name, fx::AreaList(recs));
    for (int i = 0; i < entries; ++i) bbs.PutAreaFile(name, "F" + std::to_string(i) + ".ZIP", 1);
}

// Runs the seam build with the open of `blocking` waiting as a plain open
// does, and sends `sig` once the run waits there; false when it never did.
bool SignalWhileBlocked(e2e::Bbs& bbs, const std::vector<std::string>& args,
                        const std::string& blocking, int sig, e2e::RunResult& r) {
    std::atomic<bool> done{false};
    std::thread run([&] {
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = {{"DVX_SEAM_BLOCKING_OPEN", blocking}};
        opts.timeout_s = 20;
        r = e2e::Run(bbs, args, opts);
        done = true;
    });
    pid_t pid = e2e::WaitInOpen(bbs.main, done);
    if (pid > 0) ::kill(pid, sig);
    run.join();
    return pid > 0;
}

// ---- Special files ---------------------------------------------------------------

// None of these may hold the run: a FIFO would wait for a writer forever, a
// device would be read as a list of endless zeros.
TEST(OddInputs, AFifoOrADeviceInPlaceOfAnInputIsAFileThatCannotBeOpened) {
    struct Case {
        const char* what;
        std::string where;  // relative to main/, "data/" for the data directory
        std::vector<std::string> args;
        int code;
        std::string line;  // a line the log must hold
    };
    const std::vector<Case> cases = {
        {"chain file", "CHAIN.TXT", {"/Z", "/C!"}, 3, "               Reason: Unknown error reading CHAIN.TXT"},
        {"directory table", "data/DIRS.DAT", {"/Z", "/C!"}, 11, "               Reason: Could not open %DIRS.DAT"},
        // An area list that cannot be opened passes its area over: no normal end.
        {"area list", "data/UPLOADS.DIR", {"/Z", "/C!"}, 8, "ERR: Could not open %UPLOADS.DIR"},
        {"user list", "data/USER.LST", {"/Z", "/U1", "/C!"}, 14,
         "               Reason: ERR: Could not open %USER.LST for reading!"},
        {"date-change file", "DATES.FIL", {"/FDATES.FIL", "/C!"}, 0,
         "ERR: Could not open DATES.FIL. Ignoring switch."},
        {"inclusion file", "AREAS.INC", {"/IAREAS.INC", "/C!"}, 15,
         "               Reason: Could not open inclusion file for reading"},
    };
    for (const Case& c : cases) {
        for (bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (fifo ? " as a FIFO" : " as a device"));
            e2e::Bbs bbs;
            bbs.Chain();
            bbs.Users({"SYSOP"});
            SoundArea(bbs, "UPLOADS", 1);
            SoundArea(bbs, "GAMES", 1);
            std::string path = bbs.main + c.where;
            ::unlink(path.c_str());
            if (fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            else
                ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
            e2e::RunOpts opts;
            opts.timeout_s = 10;
            e2e::RunResult r = e2e::Run(bbs, c.args, opts);
            EXPECT_FALSE(r.timed_out) << "the run waited on the " << c.what;
            EXPECT_EQ(r.code, c.code) << r.Describe();
            std::string want = c.line;
            std::size_t at = want.find('%');
            if (at != std::string::npos) want.replace(at, 1, bbs.data);
            EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), want)) << want << "\n" << e2e::Log(bbs);
            if (c.code == 0) {  // the other area is worked on as ever
                EXPECT_EQ(Marker(bbs.GetData("GAMES.DIR")), "|MARKER|");
            }
        }
    }
}

// ---- Signals -------------------------------------------------------------------------

// Outside the pass a signal ends the run in order, even inside a blocking
// call: the lines gathered so far reach the log, nothing that the cut-off
// call would have said is written, the shutdown block gives the signal, and
// the last line says why it ends there.
TEST(Signals, ASignalOutsideThePassEndsABlockedRunAndTheLogKeepsEveryLineSoFar) {
    if (!fx::FileExists("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall here";
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "UPLOADS", 1);
    const std::string fifo = bbs.main + "DATES.FIL";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string list = bbs.GetData("UPLOADS.DIR");
    e2e::RunResult r;
    ASSERT_TRUE(SignalWhileBlocked(bbs, {"/Z", "/FDATES.FIL", "/C!"}, "DATES.FIL", SIGTERM, r))
        << "the run never waited on the date-change file";
    EXPECT_FALSE(r.timed_out) << "the signal did not end the blocked open";
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    std::vector<std::string> want = e2e::Join(
        {e2e::Opened(),
         {"/Z  -- Zeroing out number of times downloaded field.", "/F  -- Using DATES.FIL to set file(s) to specific date(s).",
          "/C! -- Turning OFF archival back ups!"},
         e2e::Shutdown("Run ended by SIGTERM.", 128 + SIGTERM),
         {"ERR: Run ended by SIGTERM."}});
    EXPECT_EQ(log, want) << e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(r.err, ": Run ended by SIGTERM. (code 143)\n")) << r.err;
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), list);
}

// Even a kill that nothing can catch loses only the lines of the area in
// progress: each area's lines reach the file when the area is done.
TEST(Signals, AKillLosesAtMostTheLinesOfTheAreaInProgress) {
    if (!fx::FileExists("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall here";
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "NEW", 1);
    bbs.AddArea("SLOW", "");
    ::unlink((bbs.data + "SLOW.DIR").c_str());
    ASSERT_EQ(::mkfifo((bbs.data + "SLOW.DIR").c_str(), 0644), 0);
    e2e::RunResult r;
    ASSERT_TRUE(SignalWhileBlocked(bbs, {"/Z", "/C!"}, "SLOW.DIR", SIGKILL, r));
    EXPECT_EQ(r.signal, SIGKILL) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), e2e::kDirMark + "Processing dir: NEW") << e2e::Log(bbs);
}

// After /L no ordinary line is written, and the signal's last line is one.
TEST(Signals, ASignalAfterTheLogSwitchAddsNoLine) {
    if (!fx::FileExists("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall here";
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "UPLOADS", 1);
    ASSERT_EQ(::mkfifo((bbs.main + "DATES.FIL").c_str(), 0644), 0);
    e2e::RunResult r;
    ASSERT_TRUE(SignalWhileBlocked(bbs, {"/L", "/FDATES.FIL", "/C!"}, "DATES.FIL", SIGHUP, r));
    EXPECT_EQ(r.code, 128 + SIGHUP) << r.Describe();
    EXPECT_EQ(e2e::Stamped(e2e::Log(bbs)),
              e2e::Join({e2e::Opened(), {"/L  -- Turning off log file entries."}}))
        << e2e::Log(bbs);
}

// A run beyond the file-size limit is no longer killed in the middle of a
// list: the list that passes the limit fails as on a full disk, and the log
// holds every line to the shutdown block.
TEST(Signals, AFileSizeLimitFailsTheListThatPassesItAndTheLogKeepsEveryLine) {
    if (!fx::FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit here";
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "SMALL", 1);
    SoundArea(bbs, "BIG", 40);  // 41 records: past 4096 bytes
    const std::string big = bbs.GetData("BIG.DIR");
    e2e::RunOpts opts;
    opts.program = "/usr/bin/prlimit";
    e2e::RunResult r =
        e2e::Run(bbs, {"--fsize=4096", e2e::DefaultProgram(false), "/Z", "/C!", "/W" + bbs.work}, opts);
    EXPECT_EQ(r.signal, 0) << r.Describe();
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(Marker(bbs.GetData("SMALL.DIR")), "|MARKER|");
    EXPECT_EQ(bbs.GetData("BIG.DIR"), big);
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(e2e::LineWith(log, "ERR: Could not write "), "BIG.DIR -- its area keeps its list."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "                 Code: 8")) << log;
    EXPECT_TRUE(e2e::HasLine(log, " Total Number Changed: 0")) << log;
}

// A console whose reader has gone (a run piped into a program that ended)
// takes no more output; the run itself goes on to its end.
TEST(Signals, ARunWhoseConsoleReaderHasGoneGoesOnToItsEnd) {
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "UPLOADS", 2);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // the reader is gone before the run begins
    std::string program = e2e::DefaultProgram(false), work = "/W" + bbs.work;
    std::vector<char*> argv = {&program[0], const_cast<char*>("/Z"), const_cast<char*>("/C!"), &work[0],
                               nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        if (::dup2(fds[1], 1) < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 2) < 0 ||
            ::chdir(bbs.main.c_str()) != 0)
            ::_exit(126);
        ::setenv("COMSPEC", "/bin/sh", 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit code");
    EXPECT_EQ(Marker(bbs.GetData("UPLOADS.DIR")), "|MARKER|");
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "               Reason: Normal exit. Done processing."))
        << e2e::Log(bbs);
}

// ---- The log while an outside command runs ------------------------------------------

// The interpreter takes a copy of the log before it runs the command: the
// run's lines so far are all there, however long the command takes.
TEST(LogWhileWaiting, TheLogHoldsEveryLineSoFarWhileAnOutsideCommandRuns) {
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "UPLOADS", 1);
    const std::string shell = bbs.root + "snapshot.sh";
    fx::WriteFile(shell, "#!/bin/sh\n[ -f LOGCOPY ] || cp DIRVELOX.LOG LOGCOPY\nexec /bin/sh \"$@\"\n");
    ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
    e2e::RunOpts opts;
    opts.env = {{"COMSPEC", shell}};
    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/W" + bbs.work}, opts);
    ASSERT_TRUE(bbs.Has("LOGCOPY")) << "no outside command ran\n" << r.Describe() << e2e::Log(bbs);
    std::vector<std::string> copy = e2e::Stamped(bbs.Get("LOGCOPY"));
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    ASSERT_GE(copy.size(), 4u) << bbs.Get("LOGCOPY");
    EXPECT_EQ(copy, std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(copy.size())));
    EXPECT_TRUE(e2e::HasLine(bbs.Get("LOGCOPY"), "/Z  -- Zeroing out number of times downloaded field."));
}

// ---- A log that cannot be written ---------------------------------------------------

TEST(LogFailure, ALogThatCannotBeWrittenIsSaidOnceOnStandardErrorAndTheRunGoesOn) {
    if (!fx::FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit here";
    e2e::Bbs bbs;
    bbs.Chain();
    SoundArea(bbs, "UPLOADS", 1);
    SoundArea(bbs, "GAMES", 1);
    // The log of earlier runs leaves room for no more than a few lines.
    bbs.Put("DIRVELOX.LOG", std::string(4000, 'x') + "\r\n");
    e2e::RunOpts opts;
    opts.program = "/usr/bin/prlimit";
    e2e::RunResult r =
        e2e::Run(bbs, {"--fsize=4096", e2e::DefaultProgram(false), "/Z", "/C!", "/W" + bbs.work}, opts);
    EXPECT_EQ(r.signal, 0) << r.Describe();
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(e2e::CountOf(r.err, "DIRVELOX.LOG could not be written (disk full)"), 1u) << r.err;
    EXPECT_EQ(Marker(bbs.GetData("UPLOADS.DIR")), "|MARKER|");
    EXPECT_EQ(Marker(bbs.GetData("GAMES.DIR")), "|MARKER|");
    EXPECT_LE(bbs.Get("DIRVELOX.LOG").size(), 4096u);
}

// ---- Control bytes from data ------------------------------------------------------

// An escape sequence in a description or an uploader, and a line end in a
// name, reach neither the terminal that shows the log nor its lines.
TEST(HostileNames, ControlBytesOfNamesAreWrittenAsQuestionMarksInTheLogAndTheReport) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::string name = "A\x1b[2J\nB.ZIP";
    std::string e = fx::Entry(name, "Desc \x1b]0;owned\x07", "1-2-95", "EVIL\x1b[31m", 3, 1, 0, 99);
    // A file that is there: the area is, though the hostile entry's file is not.
    std::string there = fx::Entry("REAL.ZIP", "Real", "01/05/95", "SYSOP #1", 3, 1, 0, 5);
    bbs.AddArea("UPLOADS", fx::AreaList({e, there}), 0, "Area\tone\x7f");
    bbs.PutAreaFile("UPLOADS", "REAL.ZIP", 5);
    e2e::RunResult r = e2e::Run(bbs, {"/D", "/RA", "/C!", "/W" + bbs.work});
    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string log = e2e::Log(bbs);
    const std::string rpt = bbs.Get("DIRVELOX.RPT");
    for (const std::string* text : {&log, &rpt}) {
        for (char c : *text) {
            unsigned char b = static_cast<unsigned char>(c);
            EXPECT_FALSE((b < 32 && c != '\r' && c != '\n') || b == 127) << "byte " << int(b) << " in\n" << *text;
        }
        for (const std::string& l : e2e::Lines(*text, false))
            EXPECT_FALSE(l.rfind("B.ZIP", 0) == 0) << "a name began a line of its own";
    }
    EXPECT_TRUE(e2e::Contains(log, e2e::kFixMark + "Fixing A?[2J?B.ZIP's date field -- (1-2-95 -> "))
        << log;
    EXPECT_TRUE(e2e::Contains(rpt, "DIR:Area?one?")) << rpt;
    EXPECT_TRUE(e2e::Contains(rpt, "FILE:A?[2J?B.ZIP")) << rpt;
    EXPECT_TRUE(e2e::Contains(rpt, "WWIV:EVIL?[31m")) << rpt;
    // The list itself keeps the bytes as they were.
    EXPECT_EQ(fx::FieldText(fx::Record(bbs.GetData("UPLOADS.DIR"), 1, kEntrySize), up::filename, 13), name);
}

// ---- Counts beyond 31 bits -----------------------------------------------------------

// A header of 0xFFFFFFFF is a count beyond the file, not -1: the entries the
// file holds are examined, and counts and sizes show as unsigned numbers.
TEST(OddInputs, AHeaderCountOfAllOnesIsACountBeyondTheFileAndShowsUnsigned) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Put("DEBUG.XXX", "");
    std::string up_path = bbs.AddArea(
        "UPLOADS", fx::AreaList(0xFFFFFFFFu, {Sound("A.ZIP", 0xFFFFFFFFu), Sound("B.ZIP", 1)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);
    bbs.PutAreaFile("UPLOADS", "B.ZIP", 1);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W" + bbs.work});
    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "DEBUG: " + bbs.data + "UPLOADS.DIR has 4294967295 files listed")) << log;
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing A.ZIP's size field -- (4294967295 -> 3 bytes)"))
        << log;
    std::string list = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(list.size(), 3 * kEntrySize);
    EXPECT_EQ(fx::U32(list, up::numbytes), 2u);
}

}  // namespace
