// Names, links, codes and bounds: a name never stands for another file, a
// link never leads a write out of the tree, a failure never ends with code 0,
// and no input makes the run read without end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

std::string Entry(const std::string& name, std::uint32_t size = 1) {
    return fx::Entry(name, "A file", "01/05/95", "SYSOP #1", 0, 1, 789300000u, size);
}

// An area whose one entry's file is 7 bytes and listed as 1: a /S run
// rewrites it.
void Area(e2e::Bbs& bbs, const std::string& name) {
    bbs.AddArea(name, fx::AreaList({Entry("A.ZIP")}));
    bbs.PutAreaFile(name, "A.ZIP", 7);
}

// ---- Names ----------------------------------------------------------------------------
// The name as written decides whenever it is there in any form: a link that
// leads to a regular file is that file; one that leads nowhere, or to a
// directory, means that the entry's file is not there, and no other case of
// the name stands in for it. Among variants the first in sorted order is the
// name, a link there included. The answer is the same past the 16
// directories that the pass holds open, and with or without the look-ahead.
TEST(Names, TheNameAsWrittenDecidesForEveryKindOfLinkWhateverTheDirectoriesAndThreads) {
    struct Case {
        const char* entry;
        std::uint32_t size;  // after the run; 1 (as listed) when the file is not there
    };
    const Case cases[] = {
        {"DANGLE.ZIP", 1},  // a dangling link, beside dangle.zip
        {"TOFILE.ZIP", 9},  // a link to a regular file of 9 bytes, beside tofile.zip
        {"TODIR.ZIP", 1},   // a link to a directory, beside todir.zip
        {"FIRST.ZIP", 1},   // First.zip, a dangling link, sorts before first.zip
        {"LOWER.ZIP", 5},   // lower.zip alone
    };
    for (bool past_handles : {false, true}) {
        for (const char* threads : {"0", "4", ""}) {
            SCOPED_TRACE(std::string(past_handles ? "past 16 directories" : "one directory") +
                         ", DVX_STAT_THREADS=" + threads);
            e2e::Bbs bbs;
            bbs.Chain();
            const std::string dir = bbs.Area("LINKS");
            std::vector<std::string> entries;
            // Entries in 16 directories of their own take every handle the pass
            // holds open: the cases after them are asked by their paths.
            std::string sub;
            if (past_handles) {
                for (char d = 'A'; d <= 'P'; ++d) {
                    const std::string name(1, d);
                    fx::MakeDirs(dir + name);
                    fx::WriteFile(dir + name + "/F.ZIP", std::string(7, 'z'));
                    entries.push_back(Entry(name + "\\F.ZIP"));
                }
                fx::MakeDirs(dir + "Z");
                sub = "Z\\";
            }
            const std::string at = dir + (past_handles ? "Z/" : "");
            fx::WriteFile(bbs.root + "target.bin", std::string(9, 't'));
            fx::MakeDirs(bbs.root + "adir");
            ASSERT_EQ(::symlink((bbs.root + "gone.bin").c_str(), (at + "DANGLE.ZIP").c_str()), 0);
            ASSERT_EQ(::symlink((bbs.root + "target.bin").c_str(), (at + "TOFILE.ZIP").c_str()), 0);
            ASSERT_EQ(::symlink((bbs.root + "adir").c_str(), (at + "TODIR.ZIP").c_str()), 0);
            ASSERT_EQ(::symlink((bbs.root + "gone.bin").c_str(), (at + "First.zip").c_str()), 0);
            for (const char* other : {"dangle.zip", "tofile.zip", "todir.zip", "first.zip", "lower.zip"})
                fx::WriteFile(at + other, std::string(5, 'o'));
            for (const Case& c : cases) entries.push_back(Entry(sub + c.entry));
            bbs.AddArea("LINKS", fx::AreaList(entries));

            e2e::RunOpts opts;
            if (*threads) opts.env = {{"DVX_STAT_THREADS", std::string(threads)}};
            else opts.env = {{"DVX_STAT_THREADS", std::nullopt}};
            e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
            EXPECT_EQ(r.code, 0) << r.Describe();
            const std::string list = bbs.GetData("LINKS.DIR");
            const std::string log = e2e::Log(bbs);
            ASSERT_EQ(list.size(), (entries.size() + 1) * fx::kEntrySize) << log;
            const std::size_t first_case = entries.size() - std::size(cases);
            for (std::size_t k = 0; k < first_case; ++k)
                EXPECT_EQ(fx::U32(fx::Record(list, k + 1, fx::kEntrySize), fx::up::numbytes), 7u);
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                const Case& c = cases[i];
                EXPECT_EQ(fx::U32(fx::Record(list, first_case + i + 1, fx::kEntrySize), fx::up::numbytes),
                          c.size)
                    << c.entry << "\n" << log;
                EXPECT_EQ(e2e::Contains(log, "could not locate " + dir + sub + c.entry + "!"), c.size == 1)
                    << c.entry << "\n" << log;
            }
            EXPECT_EQ(fx::ReadFile(bbs.root + "target.bin"), std::string(9, 't'));
            EXPECT_FALSE(fx::FileExists(bbs.root + "gone.bin"));
        }
    }
}

// ---- Links ----------------------------------------------------------------------------
// A link at the name of a file that the run writes, leading out of the tree:
// the file it leads to stays as it was. A link at the name of a file of the
// program's own (a work copy, the backup's list of areas) is removed and
// said; at any other name the run says why it stopped.
TEST(Links, NoFileTheRunWritesIsWrittenThroughALinkAtItsName) {
    struct Case {
        const char* name;  // in the main directory
        std::vector<std::string> args;
        int code;
        const char* line;  // in the log, or on standard error for the log itself
        bool removed;      // the link is gone and the run went on
    };
    const std::vector<Case> cases = {
        {"UPLOADS.DIR", {"/S", "/C!"}, 0, "UPLOADS.DIR was a symbolic link -- it is removed, never followed.", true},
        {"($).($)", {"/S"}, 0, "ERR: ($).($) was a symbolic link -- it is removed, never followed.", true},
        {"DIRVELOX.LOG", {"/S", "/C!"}, 6, "DIRVELOX.LOG cannot be opened for writing", false},
        {"DIRVELOX.RPT", {"/RA", "/C!"}, 8, "ERR: Cannot open DIRVELOX.RPT as log file!", false},
        {"DVX-BU.ZIP", {"/S"}, 18, "is a symbolic link -- no backup is written through it!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Bbs bbs;
        bbs.Chain();
        Area(bbs, "UPLOADS");
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        const std::string outside = bbs.root + "outside";
        fx::WriteFile(outside, "not the run's");
        ASSERT_EQ(::symlink(outside.c_str(), (bbs.main + c.name).c_str()), 0);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(fx::ReadFile(outside), "not the run's");
        const std::string said = std::string(c.name) == "DIRVELOX.LOG" ? r.err : fx::ReadFile(bbs.main + "DIRVELOX.LOG");
        EXPECT_TRUE(e2e::Contains(said, c.line)) << said;
        struct stat st;
        if (c.removed)
            EXPECT_FALSE(::lstat((bbs.main + c.name).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        else
            EXPECT_FALSE(r.err.empty()) << "a failure is said on standard error";
    }
}

// ---- Codes ----------------------------------------------------------------------------
TEST(Codes, AReportThatCannotBeWrittenIsNoNormalEnd) {
    e2e::Bbs bbs;
    bbs.Chain();
    Area(bbs, "UPLOADS");
    fx::MakeDirs(bbs.main + "DIRVELOX.RPT");  // a directory where the report goes
    e2e::RunResult r = e2e::Run(bbs, {"/RA", "/C!"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_TRUE(e2e::Contains(r.err, "The report could not be written whole")) << r.err;
}

// Outside the pass a signal ends the run at once (the next start recovers);
// its code is 128 + the signal's, and cron hears of it.
TEST(Codes, ASignalOutsideThePassEndsTheRunWithItsCodeAndALineOnStandardError) {
    if (!fx::FileExists("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall here";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        e2e::Bbs bbs;
        bbs.Chain();
        Area(bbs, "UPLOADS");
        ASSERT_EQ(::mkfifo((bbs.main + "DATES.FIL").c_str(), 0644), 0);
        std::atomic<bool> done{false};
        e2e::RunResult r;
        std::thread run([&] {
            e2e::RunOpts opts;
            opts.program = DVX_PROGRAM_SEAM;
            opts.env = {{"DVX_SEAM_BLOCKING_OPEN", "DATES.FIL"}};
            r = e2e::Run(bbs, {"/FDATES.FIL", "/C!"}, opts);
            done = true;
        });
        pid_t pid = e2e::WaitInOpen(bbs.main, done);
        if (pid > 0) ::kill(pid, sig);
        run.join();
        ASSERT_GT(pid, 0) << "the run never waited";
        EXPECT_EQ(r.code, 128 + sig) << r.Describe();
        const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_TRUE(e2e::Contains(r.err, std::string(": Run ended by ") + name + ". (code " +
                                             std::to_string(128 + sig) + ")\n"))
            << r.err;
    }
}

// ---- Bounds ---------------------------------------------------------------------------
// A line of a gigabyte keeps its first 4 KiB and never becomes another line;
// the run's memory stays small (and under a limit of 512 MB of address space).
TEST(Bounds, AHugeLineInATextInputIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    const long long huge = 64LL << 20;  // the sanitizer's reads are slow
#else
    const long long huge = 1LL << 30;
#endif
    struct Case {
        const char* what;
        std::function<void(e2e::Bbs&)> make;
        std::vector<std::string> args;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"the date-change file",
         [&](e2e::Bbs& bbs) {
             // One line of a gigabyte of NULs, then a line that counts.
             fx::WriteFile(bbs.main + "DATES.FIL", "");
             ASSERT_EQ(::truncate((bbs.main + "DATES.FIL").c_str(), huge), 0);
             std::string tail = "\nA.ZIP 01/02/1995\n";
             FILE* f = std::fopen((bbs.main + "DATES.FIL").c_str(), "ab");
             std::fwrite(tail.data(), 1, tail.size(), f);
             std::fclose(f);
         },
         {"/FDATES.FIL", "/C!"}, "DATES.FIL"},
        {"the chain file",
         [&](e2e::Bbs& bbs) {
             std::string chain = fx::ChainTxt(bbs.data);
             fx::WriteFile(bbs.main + "CHAIN.TXT", "");
             ASSERT_EQ(::truncate((bbs.main + "CHAIN.TXT").c_str(), huge), 0);
             FILE* f = std::fopen((bbs.main + "CHAIN.TXT").c_str(), "ab");
             std::fwrite(chain.data(), 1, chain.size(), f);  // the first line is the huge one
             std::fclose(f);
         },
         {"/S", "/C!"}, "CHAIN.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        Area(bbs, "UPLOADS");
        c.make(bbs);
        e2e::RunOpts opts;
        std::vector<std::string> args = c.args;
#if !defined(__SANITIZE_ADDRESS__)
        opts.program = "/usr/bin/prlimit";
        args.insert(args.begin(), {"--as=536870912", e2e::DefaultProgram(false)});
#endif
        opts.timeout_s = 120;
        e2e::RunResult r = e2e::Run(bbs, args, opts);
        EXPECT_EQ(r.signal, 0) << r.Describe();
        // The huge line is one line: the chain file's 18th line is still
        // the data directory, the date change still applies.
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A line of " + c.file + " is longer than 4096 bytes"))
            << e2e::Log(bbs);
    }
}

TEST(Bounds, ADirectoryTableBeyondAnyBbsEndsTheRunBeforeItIsRead) {
    e2e::Bbs bbs;
    bbs.Chain();
    Area(bbs, "UPLOADS");
    if (::truncate((bbs.data + "DIRS.DAT").c_str(), 64LL << 30) != 0)
        GTEST_SKIP() << "this file system refuses a sparse file of 64 GiB";
    e2e::RunOpts opts;
    opts.timeout_s = 20;
    e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
    EXPECT_EQ(r.code, 12) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "more than the 65536 a directory table can have")) << e2e::Log(bbs);
    EXPECT_FALSE(bbs.Has("DVX-BU.ZIP")) << "before the backup";
}

TEST(Bounds, AListThatClaimsMoreEntriesThanAnyBbsHasIsPassedOver) {
    e2e::Bbs bbs;
    bbs.Chain();
    Area(bbs, "UPLOADS");
    bbs.AddArea("HUGE", fx::AreaList(0xFFFFFFFFu, {Entry("A.ZIP")}));
    if (::truncate((bbs.data + "HUGE.DIR").c_str(), (16777217LL + 2) * 144) != 0) GTEST_SKIP();
    auto head = [&] {
        std::string bytes(288, '\0');
        int fd = ::open((bbs.data + "HUGE.DIR").c_str(), O_RDONLY);
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, &bytes[0], bytes.size(), 0))));
        ::close(fd);
        return bytes;
    };
    const std::string before = head();
    e2e::RunOpts opts;
    opts.timeout_s = 30;
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "it is no list this program works on")) << e2e::Log(bbs);
    EXPECT_EQ(head(), before);
}

}  // namespace
