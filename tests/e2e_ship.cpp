// What a Linux user and cron see of a run: the one line on standard error
// when a run fails, and --version and --help, which touch nothing.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "e2e_log.h"

namespace {

namespace fs = std::filesystem;

using e2e::kFinalHint;

// Every file under `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> Tree(const std::string& dir) {
    // The map is ordered by path, so two snapshots can be compared with ==. That tells of files
    // added, removed or changed in content, but not of changed modes or times. Directories are
    // entered as "<dir>", so an empty one that appears or vanishes shows as well.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Relative paths keep the random part of the tree's location out of the keys, and
        // Tree(...).empty() holds just when the directory has nothing in it.
        std::string rel = fs::relative(e.path(), dir).string();
        files[rel] = e.is_regular_file() ? fx::ReadFile(e.path().string()) : "<dir>";
    }
    return files;
}

// An area in order: the size 3 in the entry matches the 3 given for the file, so a checking run
// has nothing to report, and the cases that expect an empty standard error rest on that. It writes
// no chain file; callers call Chain() first.
void OneArea(const e2e::Bbs& bbs) {
    bbs.Users({"SYSOP"});
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "An archive", "01/05/95", "SYSOP #1",
                                                   0, 1, 0, 3)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);
}

// What lies at DIRVELOX.BUP after an interrupted run; tests put it there to see whether a run
// starts recovery. The line ends are CR LF, and the tests that compare trees want it back byte for
// byte.
const std::string kMarker =
    "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n";

// ---- Standard error -------------------------------------------------------------------

TEST(StandardError, ARunOutsideABbsTellsCronWhyInOneLineNamedAfterTheProgram) {
    for (bool gold : {false, true}) {
        SCOPED_TRACE(gold ? "gold build" : "standard build");
        // Chain() is left out on purpose: a main directory without CHAIN.TXT is what ends the run
        // with code 2.
        e2e::Bbs bbs;
        e2e::RunOpts opts;
        opts.gold = gold;
        e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
        EXPECT_EQ(r.code, 2) << r.Describe();
        // Only the program's name differs between the builds; the reason and the code after it are
        // the same. The comparison is on the whole of standard error, so a second line would fail
        // it.
        EXPECT_EQ(r.err, std::string(gold ? "dirvelox-gold" : "dirvelox") +
                             ": Cannot find CHAIN.TXT -- run from main BBS directory! (code 2)\n");
        // The console and the log are as they always were.
        EXPECT_EQ(r.out, kFinalHint);
        // Even a run that finds no BBS leaves its log, with the same code that standard error
        // gives.
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "                 Code: 2"));
    }
}

// An account may have no passwd entry, as for an arbitrary uid in a container; then the number
// stands in for the name. getpwuid returns static storage, so the name is copied into the string
// before anything can overwrite it.
std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

TEST(StandardError, ALogThatCannotBeOpenedIsToldWithTheSystemsReasonAndItsOwner) {
    e2e::Bbs bbs;
    bbs.Chain();
    // A directory at the log's name makes opening it for writing fail for root too, which taking
    // away write permission would not do.
    fx::MakeDirs(bbs.main + "DIRVELOX.LOG");
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 6) << r.Describe();
    // The test itself made the directory, so its owner and the user of the run are the same, and
    // the one name is expected in both places.
    const std::string me = UserName(::geteuid());
    EXPECT_EQ(r.err, "dirvelox: DIRVELOX.LOG cannot be opened for writing; nothing was done -- access denied; "
                     "it belongs to " + me + ", and this run is user " + me + " (code 6)\n");
}

// Each ending's line: the reason of the log's shutdown block, then the ERR
// line that decided it, with what to do where the log says it. <MAIN>,
// <DATA> and <WORK> stand for the tree's directories, without their
// separator (the work disk as /W gives it, in upper case).
TEST(StandardError, EachEndingGivesItsReasonAndTheCauseThatDecidedIt) {
    // `err` holds only the middle of the expected line: the loop below adds the program's name in
    // front and the code and line end behind. `setup` works on a fresh tree that has no chain file
    // yet, so each setup writes what its case needs.
    struct Case {
        const char* what;
        std::function<void(const e2e::Bbs&)> setup;
        std::vector<std::string> args;
        int code;
        std::string err;
        bool not_as_root = false;  // root may write where the case forbids it
    };
    auto chained = [](const e2e::Bbs& bbs) {
        bbs.Chain();
        OneArea(bbs);
    };
    const std::vector<Case> cases = {
        {"a dirs.json that is not JSON",
         [&](const e2e::Bbs& bbs) {
             chained(bbs);
             bbs.PutData("dirs.json", "{\"dirs\": [");
         },
         {"/S", "/C!"}, 11,
         "Could not open <DATA>/dirs.json -- <DATA>/dirs.json: it is not JSON (line 1, column 11)!"},
        {"a chain file of 17 lines",
         [](const e2e::Bbs& bbs) {
             std::string full = fx::ChainTxt(bbs.data);
             bbs.Put("CHAIN.TXT", full.substr(0, full.find(bbs.data)));
         },
         {"/S", "/C!"}, 3,
         "Unknown error reading CHAIN.TXT -- CHAIN.TXT holds 17 line(s); its 18th line must name the "
         "DATA directory!"},
        {"a main directory that others may write",
         [&](const e2e::Bbs& bbs) {
             chained(bbs);
             // The switches of this case leave out /C!, so the run wants a backup and needs an
             // archiver command from this file. With /C! it would have no reason to look at who
             // may write the directory.
             bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
             ::chmod(bbs.main.c_str(), 0777);
         },
         {"/S"}, 18,
         "Could not create archival backups! -- DVFILES.DAT lies in <MAIN> (owner <OWNER>, mode 0777), which "
         "anybody may write -- its commands are not run. Take that right away: chmod o-w <MAIN>"},
        {"no USER.LST for /U", [&](const e2e::Bbs& bbs) { bbs.Chain(); }, {"/S", "/U", "/C!"}, 14,
         "ERR: Could not open <DATA>/USER.LST for reading! -- <DATA>/USER.LST cannot be opened (file not found)"},
        {"an inclusion file that is a directory",
         [&](const e2e::Bbs& bbs) {
             chained(bbs);
             // As with the log above, a directory in the file's place fails the opening for any
             // user, so this case needs no exception for root.
             fx::MakeDirs(bbs.main + "AREAS.INC");
         },
         {"/S", "/C!", "/IAREAS.INC"}, 15,
         "Could not open inclusion file for reading -- AREAS.INC cannot be opened (access denied)"},
        {"an inclusion file in a missing directory", chained, {"/A/NOSUCH/A.INC"}, 13,
         "Cannot write inclusion file: /NOSUCH/A.INC -- /NOSUCH/A.INC cannot be created (path not found)"},
        // Whatever lies at a work copy's name is put aside; a work disk the
        // run may not write is what stops it.
        {"a work copy that cannot be created",
         [&](const e2e::Bbs& bbs) {
             // The lists are sound here, so the run gets as far as its first work copy,
             // UPLOADS.DIR. Root ignores the missing write permission, hence the `true` at the end
             // of this case.
             chained(bbs);
             ::chmod(bbs.work.c_str(), 0555);
         },
         {"/S", "/C!", "/WWORK"}, 21,
         "Could not open temporary output file! -- <WORK>/UPLOADS.DIR cannot be created (access denied)", true},
        {"a recovery whose archive is older than the marker",
         [&](const e2e::Bbs& bbs) {
             chained(bbs);
             bbs.Put("DVX-BU.ZIP", "not this run's");
             // Access and modification time are both set to 1000000000 seconds after the epoch,
             // which is in 2001. The marker is written afterwards with the current time, so the
             // archive is older beyond doubt, without waiting for the clock to advance.
             const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, (bbs.main + "DVX-BU.ZIP").c_str(), old, 0);
             bbs.Put("DIRVELOX.BUP", kMarker);
         },
         {"/S"}, 7,
         "crash recovery of an interrupted run: nothing was put back from its backup; DVX-BU.ZIP is "
         "older than DIRVELOX.BUP and is not restored; no record names the lists of the interrupted run "
         "-- DVX-BU.ZIP is older than DIRVELOX.BUP: it is no backup of the interrupted run and is not "
         "restored!"},
        // Their reason names the cause already.
        {"no chain file", [](const e2e::Bbs&) {}, {"/S"}, 2,
         "Cannot find CHAIN.TXT -- run from main BBS directory!"},
        {"no DIRS.DAT", [](const e2e::Bbs& bbs) { bbs.Chain(); }, {"/S", "/C!"}, 10,
         "Could not find <DATA>/DIRS.DAT!"},
        {"a missing work disk", chained, {"/S", "/C!", "/W/NOSUCH"}, 20,
         "Work disk cannot be accessed! (/NOSUCH/)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `continue` passes over this one case; GTEST_SKIP would return from the test and drop the
        // cases after it as well.
        if (c.not_as_root && ::geteuid() == 0) continue;
        // Each case gets a tree of its own, since setups change modes and put directories where
        // files belong, which would spoil the next case.
        e2e::Bbs bbs;
        c.setup(bbs);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // The work directory is known only once this case's tree exists, after the table was
            // built, so "/WWORK" stands for it there and becomes /W with the real path here.
            // "/W/NOSUCH" is a different argument and passes unchanged.
            if (a == "/WWORK") a = "/W" + bbs.work;
            args.push_back(a);
        }
        e2e::RunResult r = e2e::Run(bbs, args);
        ::chmod(bbs.main.c_str(), 0755);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        // For the missing work disk this gives "dirvelox: Work disk cannot be accessed! (/NOSUCH/)
        // (code 20)" and a line end. The names in angle brackets are filled in afterwards.
        std::string want = "dirvelox: " + c.err + " (code " + std::to_string(c.code) + ")\n";
        auto put = [&](const std::string& name, std::string dir) {
            // The tree's directories end with a separator and the table writes its own:
            // "<DATA>/dirs.json" would otherwise come out with two slashes. The owner's text goes
            // through the same function and has no slash to lose.
            if (!dir.empty() && dir.back() == '/') dir.pop_back();
            // Replaces each occurrence, as the first case names <DATA> twice. The search starts
            // from the front every time, so the text put in must not contain the name it replaces,
            // or the loop would not end.
            for (std::size_t at; (at = want.find(name)) != std::string::npos;) want.replace(at, name.size(), dir);
        };
        std::string work = bbs.work;
        // Only the expected text is put in upper case; the argument given to the run keeps the
        // path as it is on disk. The cast is needed because toupper is undefined for negative
        // values, which a plain char may hold.
        for (char& ch : work) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        put("<MAIN>", bbs.main);
        put("<DATA>", bbs.data);
        put("<WORK>", work);
        put("<OWNER>", UserName(::geteuid()) + " (uid " + std::to_string(::geteuid()) + ")");
        EXPECT_EQ(r.err, want);
    }
}

// ---- The summary line ------------------------------------------------------------------

// An area whose list names `files` files the disk lacks, beside one that is
// there (an area none of whose files is there is an area not there).
void Missing(const e2e::Bbs& bbs, const std::string& area, int files, std::uint16_t mask = 0) {
    // HERE.ZIP is listed and present, which keeps the area itself from counting as not there. With
    // `files` 0 the list is fully in order, and the cut entry case starts from such a list.
    std::vector<std::string> entries = {fx::Entry("HERE.ZIP", "Here", "01/05/95", "SYSOP #1", 0, 1, 0, 3)};
    for (int i = 0; i < files; i++)
        entries.push_back(fx::Entry("GONE" + std::to_string(i) + ".ZIP", "Gone", "01/05/95", "SYSOP #1", 0, 1, 0, 3));
    // The mask is 0 unless a caller gives one. With 0x40, the flag of areas whose sizes /S leaves
    // alone, the missing files are expected to stay out of the count.
    bbs.AddArea(area, fx::AreaList(entries), mask);
    bbs.PutAreaFile(area, "HERE.ZIP", 3);
}

// Cron mails what the sysop must act on in one line after the ending's;
// what would mail every night (a CD-ROM area that is not checked) is not
// counted, and the exit code is the ending's.
TEST(Summary, FindingsTheSysopMustActOnAreCountedInOneLineAfterTheEnding) {
    // Unlike the table of endings, `err` is the complete standard error, with names, codes and
    // line ends. An empty one demands silence.
    struct Case {
        const char* what;
        std::function<void(const e2e::Bbs&)> setup;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Around a finding these give, for example, "dirvelox: needs attention: 3 file(s) not found in
    // 2 area(s) -- see DIRVELOX.LOG". Several findings share the one line, separated by commas.
    const std::string head = "dirvelox: needs attention: ";
    const std::string tail = " -- see DIRVELOX.LOG\n";
    const std::vector<Case> cases = {
        {"missing files in two areas",
         [](const e2e::Bbs& bbs) {
             OneArea(bbs);
             // Two files gone here and one in UTILS make the 3 files in 2 areas expected below.
             // The two in CDROM would make it 5 in 3 if that area were counted.
             Missing(bbs, "GAMES", 2);
             Missing(bbs, "UTILS", 1);
             Missing(bbs, "CDROM", 2, 0x40);
         },
         {"/S", "/C!"}, 0, head + "3 file(s) not found in 2 area(s)" + tail},
        {"missing files and a list passed over",
         [](const e2e::Bbs& bbs) {
             OneArea(bbs);
             Missing(bbs, "GAMES", 2);
             // AddArea enters the area and writes its list; the list is then exchanged for a
             // directory, which cannot be read as a file. The list must be unlinked first, since
             // no directory can be made under a name that is taken.
             bbs.AddArea("BROKEN", "");
             ::unlink((bbs.data + "BROKEN.DIR").c_str());
             fx::MakeDirs(bbs.data + "BROKEN.DIR");
         },
         {"/S", "/C!"}, 8,
         "dirvelox: 1 list(s) did not reach the DATA directory -- see the ERR: lines of this run. (code 8)\n" +
             head + "2 file(s) not found in 1 area(s), 1 list(s) passed over" + tail},
        {"an area not there and a cut entry",
         [](const e2e::Bbs& bbs) {
             OneArea(bbs);
             // No file is put into this area, so its directory is empty and rmdir can remove it.
             // LOST.ZIP then belongs to an area that is not there and is not counted as a missing
             // file too.
             bbs.AddArea("GONE", fx::AreaList({fx::Entry("LOST.ZIP", "Lost", "01/05/95", "SYSOP #1", 0, 1, 0, 3)}));
             ::rmdir((bbs.main + "files/GONE").c_str());
             Missing(bbs, "CUT", 0);
             // The header counts an entry of which only 50 bytes are there.
             std::string cut = bbs.GetData("CUT.DIR") + std::string(50, 'c');
             // Raises the number in the header by one to cover the partial entry. The change is
             // made in the copy, after the 50 bytes were appended, and PutData then replaces the
             // sound list with it.
             fx::PutU32(cut, fx::up::numbytes, fx::U32(cut, fx::up::numbytes) + 1);
             bbs.PutData("CUT.DIR", cut);
         },
         {"/S", "/C!"}, 8,
         "dirvelox: 1 area(s) are not there -- see the ERR: lines of this run. (code 8)\n" +
             head + "1 area(s) not there, 1 cut entr(y/ies)" + tail},
        {"a report-only run", [](const e2e::Bbs& bbs) { Missing(bbs, "GAMES", 1); }, {"/RA", "/C!"}, 0,
         head + "1 file(s) not found in 1 area(s)" + tail},
        {"a clean run", OneArea, {"/S", "/D", "/C!"}, 0, ""},
        {"no check of the files", [](const e2e::Bbs& bbs) { Missing(bbs, "GAMES", 2); }, {"/D", "/C!"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        // Done here for all cases because neither OneArea nor Missing writes a chain file.
        bbs.Chain();
        c.setup(bbs);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        // Compared in full, so the order is checked too: the ending's line comes first, the
        // summary after it.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(StandardError, ControlBytesOfAReasonDoNotReachTheTerminal) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    // ESC [2J clears a terminal. The ESC byte is expected as "?" while the printable rest stays,
    // so "/NO", ESC, "[2JWHERE" is shown as "/NO?[2JWHERE/", which a terminal prints as plain
    // text.
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W/NO\x1b[2JWHERE"});
    EXPECT_EQ(r.code, 20) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: Work disk cannot be accessed! (/NO?[2JWHERE/) (code 20)\n");
}

TEST(StandardError, NormalEndsHelpAndAWrittenInclusionFileLeaveItEmpty) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // /? and /A end with 23 and 24 although nothing went wrong, so a nonzero code alone must not
    // bring a line on standard error.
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
        // back() is undefined on an empty string, hence the ASSERT before it, which leaves the
        // test instead of going on.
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
        // The work directory is empty and is no BBS, so the run has to answer without a chain
        // file, and any file it wrote there would show in Tree.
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
        // The option stands between two switches that would change lists, and the marker would
        // call for a recovery. Neither what comes before the option nor what comes after it may
        // take effect.
        e2e::RunResult r = e2e::Run(bbs, {"/S", option, "/Z"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.err, "");
        // Only the main directory is compared: Run keeps the captured stdout.txt and stderr.txt in
        // the root above it, and those do change.
        EXPECT_EQ(Tree(bbs.main), before);
    }
}

// What --help prints: the command line as it works here, one line a switch.
const std::string kUsage =
    "Usage: dirvelox [SWITCH]... [--chain PATH] [--dry-run] [--json FILE] [--remove-missing]\n"
    "       dirvelox [/C<ext>] --undo [--force] [--dry-run]\n"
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
    "  --add-new      make the files of an area's directory that no list names into\n"
    "                 entries, as uploads; see dirvelox(1) for what it refuses\n"
    "  --chain PATH   read the DATA directory from line 18 of PATH (a node's\n"
    "                 chain.txt) instead of CHAIN.TXT; also --chain=PATH\n"
    "  --dry-run      go through the run with these switches and write nothing but\n"
    "                 the log and the report: see what it would change\n"
    "  --force        with --undo: a list changed since the run gets its copy back\n"
    "  -h, --help     print this text and end\n"
    "  --json FILE    write an account of the run in JSON to FILE at its end;\n"
    "                 also --json=FILE\n"
    "  --keep-backups N\n"
    "                 keep the newest N dated generations of the backup archive,\n"
    "                 0-999 (7); also --keep-backups=N\n"
    "  --remove-missing[=all]\n"
    "                 leave out the entries whose files are gone; never in CD-ROM,\n"
    "                 offline or half-gone areas (=all: in half-gone ones too)\n"
    "  --undo         put back the lists the run of the current backup archive (of\n"
    "                 /C<ext>) replaced, keeping lists changed since; with --dry-run\n"
    "                 say what it would put back\n"
    "  --uploader N   the user of USER.LST whose uploads --add-new's entries are\n"
    "                 (1); also --uploader=N\n"
    "  --version      print the program's name and version and end\n"
    "\n"
    "Environment:\n"
    "  COMSPEC            the shell that runs the archivers (default /bin/sh)\n"
    "  DVX_ADD_AFTER      seconds a file must rest before --add-new adds it (600)\n"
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
        // Once with no input given and once with a byte waiting on a pipe: the text must be the
        // same, neither paged by a key nor cut short by one.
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
    // The options are reused, so the key left from the loop's last round is taken out first.
    opts.stdin_bytes.reset();
    // The first 35 characters reach just past the program's name and the start of the options: 7
    // for "Usage: ", 13 for "dirvelox-gold", 15 for " [SWITCH]... [-".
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
    // `named` is the argument the message must quote: the offending one, wherever it stands among
    // the others.
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    // The cases include a lone dash, a dash in front of a letter that is a switch with a slash,
    // and "--versions", which shows that a longer word is not taken for the option it begins with.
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
            // The whole root is taken, so the main, DATA and work directories are all covered by
            // the one comparison.
            const auto before = Tree(bbs.root);
            e2e::RunResult r = e2e::Run(bbs, c.args);
            EXPECT_EQ(r.code, 64) << r.Describe();
            EXPECT_EQ(r.err, std::string("dirvelox: unknown option ") + c.named +
                                 " -- switches begin with \"/\"; the options are --add-new, --chain PATH, "
                                 "--dry-run, --force, --help (-h), --json FILE, --keep-backups N, "
                                 "--remove-missing[=all], --undo, --uploader N and --version (code 64)\n");
            EXPECT_EQ(r.out, "");
            auto after = Tree(bbs.root);
            // Run itself writes these two files into the root while capturing the output. They are
            // not the program's doing, so they are taken out before comparing.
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
    // Has to be checked before the runs below, which are real ones and may write a log.
    EXPECT_FALSE(bbs.Has(e2e::kLogName));
    // "--chain" takes the next argument as its value, and "--chain=" its own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--chain", "CHAIN.TXT", "/S", "/C!"},
          std::vector<std::string>{"/S", "--chain=CHAIN.TXT", "/C!"},
          std::vector<std::string>{"--chain", "--version"}}) {
        // The title uses args[1], so each list here needs at least two arguments.
        SCOPED_TRACE(args[0] + " " + args[1]);
        e2e::RunResult r = e2e::Run(bbs, args);
        // The runs need not succeed: in the last one "--version" is taken as the path of a chain
        // file. What counts is that none is turned away as an unknown option and none answers with
        // the version.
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
    // A pseudo-terminal plays the keyboard. The test keeps the master open and writes nothing to
    // it, so a program that read a key would block. O_NOCTTY keeps it from becoming the test's own
    // controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The slave can be opened only after grantpt and unlockpt. ptsname returns static storage, so
    // the name is copied.
    const std::string slave = ::ptsname(master);
    for (const char* option : {"--help", "-h", "/?"}) {
        SCOPED_TRACE(option);
        const std::string out = bbs.root + "pages.txt";
        // Started by hand because standard input must be a terminal here while standard output is
        // a plain file. The child leaves through _exit in each failure, so it does not run the
        // test program's exit handlers or go on with the tests.
        pid_t pid = ::fork();
        if (pid == 0) {
            int in = ::open(slave.c_str(), O_RDWR);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A failure while setting up gives 126 and a failed exec 127. Neither is an expected
            // code, so both show up in the check of the exit status.
            if (in < 0 || fd < 0 || ::dup2(in, 0) < 0 || ::dup2(fd, 1) < 0 || ::chdir(bbs.main.c_str()) != 0)
                ::_exit(126);
            ::setenv("COMSPEC", "/bin/sh", 1);
            ::execl(e2e::DefaultProgram(false).c_str(), "dirvelox", option, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        // Polls up to 500 times with 10 ms between, about 5 seconds. With WNOHANG waitpid returns
        // 0 while the child runs, so a program that waits for a key fails the test instead of
        // hanging it.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) ::usleep(10000);
        }
        // A child still running is killed and then waited for, so that no process is left holding
        // the terminal. Its status then tells of a signal, and WIFEXITED fails as well.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "it waited for a key";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), std::string(option) == "/?" ? 23 : 0);
        const std::string pages = fx::ReadFile(out);
        // /? has two pages, and both must be in the file to show that nothing was awaited between
        // them. The other options print the usage, which must start at the first byte: rfind with
        // position 0 looks only there.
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
