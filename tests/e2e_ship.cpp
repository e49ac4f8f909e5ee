// What a Linux user and cron see of a run: the one line on standard error
// when a run fails, and --version and --help, which touch nothing.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "e2e_log.h"

namespace {

namespace fs = std::filesystem;

using e2e::kFinalHint;

// Every file under `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        files[rel] = e.is_regular_file() ? fx::ReadFile(e.path().string()) : "<dir>";
    }
    return files;
}

void OneArea(const e2e::Bbs& bbs) {
    bbs.Users({"SYSOP"});
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "An archive", "01/05/95", "SYSOP #1",
                                                   0, 1, 0, 3)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);
}

const std::string kMarker =
    "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n";

// ---- Standard error -------------------------------------------------------------------

TEST(StandardError, ARunOutsideABbsTellsCronWhyInOneLineNamedAfterTheProgram) {
    for (bool gold : {false, true}) {
        SCOPED_TRACE(gold ? "gold build" : "standard build");
        e2e::Bbs bbs;
        e2e::RunOpts opts;
        opts.gold = gold;
        e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
        EXPECT_EQ(r.code, 2) << r.Describe();
        EXPECT_EQ(r.err, std::string(gold ? "dirvelox-gold" : "dirvelox") +
                             ": Cannot find CHAIN.TXT -- run from main BBS directory! (code 2)\n");
        // The console and the log are as they always were.
        EXPECT_EQ(r.out, kFinalHint);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "                 Code: 2"));
    }
}

std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

TEST(StandardError, ALogThatCannotBeOpenedIsToldWithTheSystemsReasonAndItsOwner) {
    e2e::Bbs bbs;
    bbs.Chain();
    fx::MakeDirs(bbs.main + "DIRVELOX.LOG");
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 6) << r.Describe();
    const std::string me = UserName(::geteuid());
    EXPECT_EQ(r.err, "dirvelox: DIRVELOX.LOG cannot be opened for writing; nothing was done -- access denied; "
                     "it belongs to " + me + ", and this run is user " + me + " (code 6)\n");
}

TEST(StandardError, ControlBytesOfAReasonDoNotReachTheTerminal) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W/NO\x1b[2JWHERE"});
    EXPECT_EQ(r.code, 20) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: Work disk cannot be accessed! (/NO?[2JWHERE/) (code 20)\n");
}

TEST(StandardError, NormalEndsHelpAndAWrittenInclusionFileLeaveItEmpty) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const Case& c : {Case{{"/S", "/C!"}, 0}, Case{{"/RA", "/C!"}, 0}, Case{{"/?"}, 23},
                          Case{{"/A"}, 24}}) {
        SCOPED_TRACE(c.args.front());
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(r.err, "");
        // The final console line ends with a line end, whatever the code.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
    }
}

// ---- --version and --help -------------------------------------------------------------

TEST(LongOptions, VersionPrintsTheNameAndWritesNothingNotEvenALog) {
    for (bool gold : {false, true}) {
        SCOPED_TRACE(gold ? "gold build" : "standard build");
        e2e::Bbs bbs;
        e2e::RunOpts opts;
        opts.gold = gold;
        opts.cwd = bbs.work;
        e2e::RunResult r = e2e::Run(bbs, {"--version"}, opts);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.out, "Dirvelox v1.10\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Tree(bbs.work).empty());
    }
}

TEST(LongOptions, VersionAndHelpInABbsWithAMarkerLeftStartNoRecovery) {
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        bbs.Put("DIRVELOX.BUP", kMarker);
        const auto before = Tree(bbs.main);
        e2e::RunResult r = e2e::Run(bbs, {"/S", option, "/Z"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Tree(bbs.main), before);
    }
}

// What --help prints: the command line as it works here, one line a switch.
const std::string kUsage =
    "Usage: dirvelox [SWITCH]... [--chain PATH]\n"
    "       dirvelox --help | -h | --version\n"
    "\n"
    "Run from the BBS's main directory (the one with config.json or CHAIN.TXT).\n"
    "Checks every area list (*.DIR) against the files on disk. Switches fix and\n"
    "report; with none, the lists are checked and logged, and none is changed.\n"
    "Switches begin with \"/\", are read in order and take their value directly\n"
    "after the letter (/IAREAS.INC).\n"
    "\n"
    "Switches:\n"
    "  /2             shared-file mode (the BBS's files are always shared here)\n"
    "  /A[FILE]       write an inclusion file of every area (DIRVELOX.INC), end\n"
    "  /B             draw the progress display with plain console output\n"
    "  /C[EXT]        back up with the archiver for EXT: ZIP (default), 7Z, ARJ\n"
    "  /C!            make no backup archive\n"
    "  /D             fix upload dates that are not MM/DD/YY (today's date)\n"
    "  /F[FILE]       set the dates that the date-change file gives (DIRVELOX.FIL)\n"
    "  /I[FILE]       work only on the areas of the inclusion file (DIRVELOX.INC)\n"
    "  /L             write no further lines into DIRVELOX.LOG\n"
    "  /Q             quiet: no updates of the progress display\n"
    "  /RA[FILE]      report every discrepancy (DIRVELOX.RPT); alone: report only\n"
    "  /RD[FILE]      report dates that need fixing\n"
    "  /RS[FILE]      report sizes that differ from the file's\n"
    "  /RU[FILE]      report uploaders that need fixing\n"
    "  /S             set each entry's size to its file's (not in areas with 0x40)\n"
    "  /U[NUMBER]     give entries without an uploader this user of USER.LST (1)\n"
    "  /WDIR          build the rewritten lists in DIR (an absolute path)\n"
    "  /Z             zero every entry's download count\n"
    "  /?             show the two old help screens, end with code 23\n"
    "\n"
    "Options:\n"
    "  --chain PATH   read the DATA directory from line 18 of PATH (a node's\n"
    "                 chain.txt) instead of CHAIN.TXT; also --chain=PATH\n"
    "  -h, --help     print this text and end\n"
    "  --version      print the program's name and version and end\n"
    "\n"
    "Environment:\n"
    "  COMSPEC            the shell that runs the archivers (default /bin/sh)\n"
    "  DVX_DRIVE_<letter> the directory that a drive letter stands for (C:\\DATA)\n"
    "  DVX_LOCK_WAIT      seconds to wait for a locked area list, 0-3600 (10)\n"
    "  DVX_STAT_THREADS   threads that ask for files' status ahead, 0-64 (adapts)\n"
    "\n"
    "The exit codes and what each ending says are listed in dirvelox(1), under\n"
    "EXIT STATUS; every run writes its reasons into DIRVELOX.LOG.\n";

TEST(LongOptions, HelpPrintsTheUsageOfThisSystemOutsideABbsAndWritesNothing) {
    e2e::Bbs bbs;
    e2e::RunOpts opts;
    opts.cwd = bbs.work;
    for (const char* option : {"--help", "-h"}) {
        for (const std::optional<std::string>& keys :
             {std::optional<std::string>(), std::optional<std::string>("x")}) {
            SCOPED_TRACE(std::string(option) + (keys ? ", a key on a pipe" : ", no keys"));
            opts.stdin_bytes = keys;
            e2e::RunResult r = e2e::Run(bbs, {option}, opts);
            EXPECT_EQ(r.code, 0) << r.Describe();
            EXPECT_EQ(r.out, kUsage);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(Tree(bbs.work).empty());
        }
    }
    // Named after the program as started; /? keeps its two pages.
    opts.gold = true;
    opts.stdin_bytes.reset();
    EXPECT_EQ(e2e::Run(bbs, {"--help"}, opts).out.substr(0, 35), "Usage: dirvelox-gold [SWITCH]... [-");
    bbs.Chain();
    e2e::RunResult slash = e2e::Run(bbs, {"/?"});
    EXPECT_EQ(slash.code, 23) << slash.Describe();
    EXPECT_TRUE(e2e::Contains(slash.out, "HELP SCREEN, PAGE ONE")) << slash.out;
}

// ---- Dash options -------------------------------------------------------------------------

// Linux users type dashes. An argument beginning with "-" that is no option
// is a mistake: before it meant a real run with a backup and changes.
TEST(DashOptions, AnArgumentBeginningWithADashThatIsNoOptionEndsTheRunWithCode64AndTouchesNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const std::vector<Case> cases = {
        {{"-S"}, "-S"},
        {{"/S", "/D", "--bogus"}, "--bogus"},
        {{"-V"}, "-V"},
        {{"-"}, "-"},
        {{"/S", "-S", "--help"}, "-S"},  // found before any option answers
        {{"--chain=CHAIN.TXT", "--versions"}, "--versions"},
    };
    for (bool marker : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.named) + (marker ? ", with a marker left" : ""));
            e2e::Bbs bbs;
            bbs.Chain();
            OneArea(bbs);
            if (marker) bbs.Put("DIRVELOX.BUP", kMarker);
            const auto before = Tree(bbs.root);
            e2e::RunResult r = e2e::Run(bbs, c.args);
            EXPECT_EQ(r.code, 64) << r.Describe();
            EXPECT_EQ(r.err, std::string("dirvelox: unknown option ") + c.named +
                                 " -- switches begin with \"/\"; the options are --chain PATH, --help (-h) "
                                 "and --version (code 64)\n");
            EXPECT_EQ(r.out, "");
            auto after = Tree(bbs.root);
            after.erase("stdout.txt");
            after.erase("stderr.txt");
            EXPECT_EQ(after, before) << "no log, no backup, no recovery";
        }
    }
}

TEST(DashOptions, DashHIsHelpAndTheValueOfChainIsNoOptionWhateverItIs) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    e2e::RunResult help = e2e::Run(bbs, {"--help"});
    e2e::RunResult h = e2e::Run(bbs, {"-h"});
    EXPECT_EQ(h.code, 0) << h.Describe();
    EXPECT_EQ(h.out, help.out);
    EXPECT_FALSE(bbs.Has(e2e::kLogName));
    // "--chain" takes the next argument as its value, and "--chain=" its own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--chain", "CHAIN.TXT", "/S", "/C!"},
          std::vector<std::string>{"/S", "--chain=CHAIN.TXT", "/C!"},
          std::vector<std::string>{"--chain", "--version"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_NE(r.code, 64) << r.Describe();
        EXPECT_FALSE(e2e::Contains(r.err, "unknown option")) << r.err;
        EXPECT_NE(r.out, "Dirvelox v1.10\n") << "--version was a value";
    }
}

// Help whose pages go to a pipe or a file, with a keyboard on standard input
// (dirvelox --help | less): printed whole, no key awaited.
TEST(DashOptions, HelpWhoseOutputIsNoTerminalDoesNotWaitForAKey) {
    e2e::Bbs bbs;
    bbs.Chain();
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    for (const char* option : {"--help", "-h", "/?"}) {
        SCOPED_TRACE(option);
        const std::string out = bbs.root + "pages.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open(slave.c_str(), O_RDWR);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || fd < 0 || ::dup2(in, 0) < 0 || ::dup2(fd, 1) < 0 || ::chdir(bbs.main.c_str()) != 0)
                ::_exit(126);
            ::setenv("COMSPEC", "/bin/sh", 1);
            ::execl(e2e::DefaultProgram(false).c_str(), "dirvelox", option, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) ::usleep(10000);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "it waited for a key";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), std::string(option) == "/?" ? 23 : 0);
        const std::string pages = fx::ReadFile(out);
        if (std::string(option) == "/?")
            EXPECT_TRUE(e2e::Contains(pages, "HELP SCREEN, PAGE ONE") && e2e::Contains(pages, "HELP SCREEN, PAGE TWO"))
                << pages;
        else
            EXPECT_EQ(pages.rfind("Usage: dirvelox ", 0), 0u) << pages;
        EXPECT_FALSE(e2e::Contains(pages, "\x1b")) << "no screen clearing";
    }
    ::close(master);
}

}  // namespace
