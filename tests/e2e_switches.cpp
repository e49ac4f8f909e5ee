// The command line as the sysop types it: every switch's log line, the
// report file, the uploader's lookup, the inclusion file's writer and its
// selection of areas, the log switch and the help pages.
#include <filesystem>
#include <map>

#include "e2e_log.h"

namespace {

using e2e::Has;
using e2e::Joined;

namespace fs = std::filesystem;

using e2e::Join;
using e2e::kFinalHint;
using e2e::Opened;
using e2e::Shutdown;
using e2e::Stamped;

// True when want occurs in lines as one unbroken block: a stray line between two expected ones
// makes it fail, while lines before and after the block are ignored. An empty want counts as
// found. Tests that must rule out extra lines anywhere compare the complete log instead.
bool HasRun(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    if (want.empty()) return true;
    // The sum stays on the left because the sizes are unsigned: with 2 lines and 3 wanted, 2 - 3
    // would wrap to a huge bound and read past the end, whereas 0 + 3 <= 2 simply ends the loop.
    for (std::size_t i = 0; i + want.size() <= lines.size(); ++i)
        if (std::equal(want.begin(), want.end(), lines.begin() + i)) return true;
    return false;
}

// Maps each regular file directly in dir to its full contents. Comparing two snapshots therefore
// shows a file added, removed or changed by even one byte, but not a changed time stamp, nor
// anything inside a subdirectory.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = fx::ReadFile(e.path().string());
    return files;
}

// Looks only at the top level of dir and accepts the extension in all capitals or all small
// letters; a mixed form such as .Dir does not count.
bool AnyList(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // The length test has to come first: for a 3-character name, size() - 4 would wrap and
        // substr would throw. It also means that a file called just .DIR is not taken for a list.
        if (n.size() > 4 && (n.substr(n.size() - 4) == ".DIR" || n.substr(n.size() - 4) == ".dir"))
            return true;
    }
    return false;
}

// An empty file is enough here. Tests that look for DEBUG: lines in the log call this before the
// run.
void PutDebug(const e2e::Bbs& bbs) { bbs.Put("DEBUG.XXX", ""); }

// One area whose single entry has a 59-character description and a wrong size.
void OneArea(const e2e::Bbs& bbs) {
    std::string up = bbs.Area("UPLOADS");
    // The file on disk gets 1234 bytes while the entry below is built with 999, so a size fix has
    // something to correct and a test can tell from the number whether it happened.
    bbs.PutAreaFile("UPLOADS", "GAME.ZIP", 1234);
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", up)}));
    bbs.PutData("UPLOADS.DIR",
                fx::AreaList({fx::Entry("GAME.ZIP", fx::LongDescription(), "01/02/95", "SYSOP #1",
                                        3, 1, 789000000, 999)}));
}

// The report file's lines: each header is followed by an empty line.
void ExpectHeaders(const std::string& report, std::size_t count) {
    const std::string head = "[Dirvelox descrepancy file opened: ";
    std::vector<std::string> lines = e2e::Lines(report);
    // The loop reads up to index 2 * count - 1, so a wrong line count must stop here. The
    // assertion leaves only this helper; the calling test carries on, already marked as failed.
    ASSERT_EQ(lines.size(), 2 * count) << report;
    for (std::size_t i = 0; i < count; ++i) {
        // The rfind at position 0 is a starts-with test. The clock must then begin exactly where
        // the fixed text ends, so nothing may stand between the two.
        EXPECT_TRUE(lines[2 * i].rfind(head, 0) == 0 && e2e::ClockAt(lines[2 * i]) == head.size())
            << lines[2 * i];
        EXPECT_EQ(lines[2 * i + 1], "");
    }
}

// ---- Every switch ---------------------------------------------------------------------

TEST(Switches, EverySwitchWritesItsLogLinesInTheOrderGiven) {
    e2e::Bbs bbs;
    bbs.Chain();
    // Two users, so that /U2 below names the last valid one, BOB.
    bbs.PutData("USER.LST", fx::UserLst({"ALICE", "BOB"}));
    // Small and capital letters are mixed because both must give the same log lines. FOO and /X
    // have no line in the expected log. /l has to stay last, since it silences whatever would be
    // logged after it.
    e2e::RunResult r = e2e::Run(
        bbs, {"/2", "/b", "/CARJ", "/C", "/clzhx", "/C!", "/CZIP", "/d", "/FNOSUCH.FIL",
              "/INOSUCH.INC", "/q", "/RU", "/s!", "/U2", "/WTEMP", "/z", "FOO", "/X", "/l"});
    // No DIRS.DAT: the run stops where the pass would begin, and after /L
    // not even the shutdown block is written.
    EXPECT_EQ(r.code, 10) << r.Describe();
    // The complete log is compared, so an extra, lost or moved line fails. The /C group shows that
    // a later switch is still handled after /C!, and the /W line names the main directory without
    // its last character.
    EXPECT_EQ(Stamped(e2e::Log(bbs)),
              Join({Opened(),
                    {"/2  -- Attempting file sharing.",
                     "   File sharing has been successfully implemented.",
                     "/B  -- Turning off direct screen writes.",
                     "/C  -- Using ARJ as archiver for backups.",
                     "/C  -- ERR: Switch used, but no parameters entered, using ARJ to archive.",
                     "/C  -- LZHX was specified as archive extension, and is too long!",
                     "       Defaulting back to ARJ.",
                     "/C! -- Turning OFF archival back ups!",
                     "/C  -- Using ZIP as archiver for backups.",
                     "/D  -- Fixing the date field.",
                     "ERR: Dirvelox could not locate NOSUCH.FIL!",
                     "/F  -- ERR: NOSUCH.FIL is non-existant, cannot set date(s)!",
                     "ERR: Dirvelox could not locate NOSUCH.INC!",
                     "/I  -- ERR: NOSUCH.INC is non-existant, processing all dirs!",
                     "/Q  -- Turning on quiet (no screen updating) mode.",
                     "/RU -- Creating report file, DIRVELOX.RPT, with UPLOADER information",
                     "/S  -- Fixing size field.",
                     "/U  -- Attempting to use user number: #2.",
                     "       Using user: BOB #2",
                     "ERR: /W switch is missing a : using " + bbs.main.substr(0, bbs.main.size() - 1) +
                         " as work disk",
                     "/Z  -- Zeroing out number of times downloaded field.",
                     "/L  -- Turning off log file entries."}}));
    // The single header comes from /RU, although the run ends with code 10 before an area is
    // worked on: the report file is already written when the switch is handled.
    ExpectHeaders(bbs.Get("DIRVELOX.RPT"), 1);
}

TEST(Switches, ExistingDateAndInclusionFilesAreNamedInTheLog) {
    e2e::Bbs bbs;
    bbs.Chain();
    // These files must exist before the run, or the switches would log that they could not be
    // located, as in the test above. MY.FIL is given in small letters on the command line and must
    // be found and logged in capitals.
    bbs.Put("DIRVELOX.FIL", "GAME.ZIP 01/02/1995\n");
    bbs.Put("DIRVELOX.INC", "UPLOADS*\n");
    bbs.Put("MY.FIL", "GAME.ZIP 01/02/1995\n");
    e2e::RunResult r = e2e::Run(bbs, {"/F", "/I", "/Fmy.fil", "/C!"});
    EXPECT_EQ(r.code, 10) << r.Describe();
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    // /C! closes the block on purpose: as the block must be unbroken, an additional line after the
    // last /F line would show up as a failure.
    EXPECT_TRUE(HasRun(log, {"/F  -- Using DIRVELOX.FIL to set file(s) to specific date(s).",
                             "/I  -- Using DIRVELOX.INC as inclusion file.",
                             "/F  -- Using MY.FIL to set file(s) to specific date(s).",
                             "/C! -- Turning OFF archival back ups!"}))
        << Joined(log);
}

// ---- Report switches -------------------------------------------------------------------

TEST(Reports, EachReportSwitchLogsItsKindAndGivesTheFileItsHeader) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        std::string file;     // the report file written
        std::size_t headers;
        std::string flags;    // report all, date, size, uploader in the dump
    };
    // What follows the kind letter is the file name: /RUU.RPT is kind U with file U.RPT, and the
    // later /RA without a name keeps writing to U.RPT. Kinds add up, so /RD and /RS give 0110. A
    // bare /R falls back to A, while the unknown kind X still creates the file with its header but
    // turns no report on, hence 0000.
    for (const Case& c : {
             Case{{"/R"},
                  {"/R  -- ERR: /R specifier missing, needs A, D, U, or S!",
                   "       Assuming A mode (reports for date, size, and uploader fields.)",
                   "       Assuming output to DIRVELOX.RPT."},
                  "DIRVELOX.RPT", 1, "1000"},
             Case{{"/rx"},
                  {"/RX -- Creating report file, DIRVELOX.RPT, with /RX  information"},
                  "DIRVELOX.RPT", 1, "0000"},
             Case{{"/RD", "/RS"},
                  {"/RD -- Creating report file, DIRVELOX.RPT, with DATE information",
                   "/RS -- Creating report file, DIRVELOX.RPT, with SIZE information"},
                  "DIRVELOX.RPT", 2, "0110"},
             Case{{"/RAreport.txt"},
                  {"/RA -- Creating report file, REPORT.TXT, with ALL information"},
                  "REPORT.TXT", 1, "1000"},
             Case{{"/RUU.RPT", "/RA"},
                  {"/RU -- Creating report file, U.RPT, with UPLOADER information",
                   "/RA -- Creating report file, U.RPT, with ALL information"},
                  "U.RPT", 2, "1001"},
         }) {
        SCOPED_TRACE(c.args[0]);
        // Each row needs its own installation, because report files are added to and headers of an
        // earlier row would be counted again.
        e2e::Bbs bbs;
        bbs.Chain();
        PutDebug(bbs);
        std::vector<std::string> args = c.args;
        args.push_back("/C!");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 10) << r.Describe();
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        std::vector<std::string> want = c.lines;
        want.push_back("/C! -- Turning OFF archival back ups!");
        EXPECT_TRUE(HasRun(log, want)) << Joined(log);
        ExpectHeaders(bbs.Get(c.file), c.headers);
        // A report sent to a named file must not leave a second one under the default name.
        if (c.file != "DIRVELOX.RPT") {
            EXPECT_FALSE(bbs.Has("DIRVELOX.RPT"));
        }
        // Translates one position of flags into the word in the dump: for 1001, onoff(0) and
        // onoff(3) give ON, onoff(1) and onoff(2) give OFF.
        auto onoff = [&](int i) { return std::string(c.flags[i] == '1' ? "ON" : "OFF"); };
        EXPECT_TRUE(HasRun(log, {"DEBUG:       *.DIR creation is: OFF",
                                 "DEBUG:           Report all is: " + onoff(0),
                                 "DEBUG:  Report date changes is: " + onoff(1),
                                 "DEBUG:  Report size changes is: " + onoff(2),
                                 "DEBUG: Report uploader changes: " + onoff(3)}))
            << Joined(log);
    }
}

TEST(Reports, AReportFileIsAddedToRunAfterRun) {
    e2e::Bbs bbs;
    bbs.Chain();
    e2e::Run(bbs, {"/RD", "/C!"});
    e2e::Run(bbs, {"/RD", "/C!"});
    // Two runs with one /RD each leave two headers, four lines in all. With no DIRS.DAT present,
    // neither run has an area to report on, so nothing else is in the file.
    ExpectHeaders(bbs.Get("DIRVELOX.RPT"), 2);
}

TEST(Reports, ReportSwitchesAloneLeaveTheDataDirectoryAsItWas) {
    // cut_logged tells whether the log must mention the overlong description of OneArea's entry.
    // It is false only for the row without /C!.
    struct Case {
        std::vector<std::string> args;
        int code;
        bool cut_logged;
    };
    // A single /ra is a report-only run, backed up like any other.
    for (const Case& c : {Case{{"/ra"}, 0, false}, Case{{"/RD", "/C!"}, 0, true},
                          Case{{"/RA", "/C!"}, 0, true}, Case{{"/RAREPORT.TXT", "/C!"}, 0, true}}) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        // Taken after OneArea has written its files and before the run, so that each difference
        // found later is the run's doing.
        auto before = Snapshot(bbs.data);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(Snapshot(bbs.data), before);
        EXPECT_FALSE(AnyList(bbs.main)) << "a list was built on the work disk";
        std::string log = e2e::Log(bbs);
        // Compared for equality, so the row with false also fails if the message does appear.
        EXPECT_EQ(e2e::Contains(log, "description is too long"), c.cut_logged) << log;
        if (c.code == 0) {
            // Proves that the area was really visited. Without this, a run that stopped early
            // would leave the data directory unchanged too and pass for the wrong reason.
            EXPECT_TRUE(e2e::HasLine(log, e2e::kDirMark + "Processing dir: UPLOADS")) << log;
        }
    }
}

TEST(Reports, AReportWithAFixSwitchRewritesTheList) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    // The counterpart of the test above: with the same area and the same /RA, adding /S is what
    // allows the list to be written.
    e2e::RunResult r = e2e::Run(bbs, {"/RA", "/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string list = bbs.GetData("UPLOADS.DIR");
    // A list starts with a marker record, so one file makes two records. The size is asserted
    // because record 1 is read below and must exist.
    ASSERT_EQ(list.size(), 2 * fx::kEntrySize);
    EXPECT_EQ(fx::FieldText(list, fx::up::filename, fx::up::filename_len), "|MARKER|");
    // Record 1 is GAME.ZIP. It was set up with 999 and now holds the 1234 bytes of the file on
    // disk.
    EXPECT_EQ(fx::U32(fx::Record(list, 1, fx::kEntrySize), fx::up::numbytes), 1234u);
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "GAME.ZIP's description is too long")) << e2e::Log(bbs);
}

// ---- The uploader's lookup --------------------------------------------------------------

TEST(Uploader, TheUserNumberPicksItsRecordAndOutOfRangeNumbersFallBackToUser1) {
    struct Case {
        std::string arg;
        std::string requested;
        std::string user;
        bool out_of_range;
    };
    // The number is read up to the first character that is no digit, so 2X gives 2 and X gives 0.
    // It is kept in 16 bits: 65539 - 65536 = 3, which is CAROL. With four users 5 is too high, and
    // 0 and -3 are too low. A bare /U means 1 and is no error, unlike the numbers that fall back
    // to 1.
    for (const Case& c : {Case{"/U4", "4", "DAVE #4", false}, Case{"/U5", "5", "ALICE #1", true},
                          Case{"/U0", "0", "ALICE #1", true}, Case{"/U-3", "-3", "ALICE #1", true},
                          Case{"/U", "1", "ALICE #1", false}, Case{"/U2X", "2", "BOB #2", false},
                          Case{"/U65539", "3", "CAROL #3", false},
                          Case{"/UX", "0", "ALICE #1", true}}) {
        SCOPED_TRACE(c.arg);
        e2e::Bbs bbs;
        bbs.Chain();
        PutDebug(bbs);
        bbs.PutData("USER.LST", fx::UserLst({"ALICE", "BOB", "CAROL", "DAVE"}));
        e2e::RunResult r = e2e::Run(bbs, {c.arg, "/C!"});
        EXPECT_EQ(r.code, 10) << r.Describe();
        std::string users = bbs.data + "USER.LST";
        // Record 0 of USER.LST is not a user: four names give five records, 5 * 1024 = 5120 bytes,
        // and 5120 / 1024 - 1 = 4 users.
        std::vector<std::string> want = {
            "/U  -- Attempting to use user number: #" + c.requested + ".",
            "DEBUG: File length of " + users + " is: 5120 bytes",
            "DEBUG: Size of each userrec record is: 1024 bytes",
            "DEBUG: Number of users in " + users + " is: 4"};
        // The order matters for the block: the range error comes after the count it was checked
        // against and before the user finally chosen.
        if (c.out_of_range) want.push_back("       ERR: User number given out of range, using #1");
        want.push_back("       Using user: " + c.user);
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        EXPECT_TRUE(HasRun(log, want)) << Joined(log);
        // Falling back to user 1 does not switch the fix off; the uploader field is still going to
        // be updated.
        EXPECT_TRUE(Has(log, "DEBUG:      Uploader fixing is: ON")) << Joined(log);
    }
}

TEST(Uploader, AUserListWithoutAUserEndsTheRunWithCode14) {
    struct Case {
        const char* what;
        // No value means that the file is not created at all, while an empty string creates a file
        // of zero bytes. The two lead to different log lines.
        std::optional<std::string> lst;
        bool no_user_line;
    };
    // A user needs a whole record after record 0. 1024 bytes hold record 0 alone, and 2047 / 1024
    // = 1 leaves the second record one byte short, so both count as no user, like the empty file.
    for (const Case& c : {Case{"missing", std::nullopt, false},
                          Case{"only record 0", std::string(1024, '\0'), true},
                          Case{"record 0 and part of one", std::string(2047, 'x'), true},
                          Case{"empty", std::string(), true}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        if (c.lst) bbs.PutData("USER.LST", *c.lst);
        // /C! stands after the failing /U and is missing from the expected log: the run ends while
        // the switches are still being handled.
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/U", "/C!"});
        EXPECT_EQ(r.code, 14) << r.Describe();
        std::string users = bbs.data + "USER.LST";
        std::vector<std::string> want = {"/S  -- Fixing size field.",
                                         "/U  -- Attempting to use user number: #1."};
        if (c.no_user_line)
            want.push_back("ERR: " + users + " holds no user record, cannot name an uploader!");
        else
            want.push_back("ERR: " + users + " cannot be opened (file not found)");
        // The first error line tells the two causes apart, but both end in the same shutdown
        // reason and the same code.
        std::vector<std::string> sd = Shutdown("ERR: Could not open " + users + " for reading!", 14);
        want.insert(want.end(), sd.begin(), sd.end());
        EXPECT_EQ(Stamped(e2e::Log(bbs)), Join({Opened(), want}));
        // The run must end before it leaves a crash recovery marker, or the next start would try a
        // recovery.
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    }
}

// ---- /A: the inclusion file's writer ----------------------------------------------------

std::string ThreeAreas(const e2e::Bbs& bbs, const std::string& third = "GAMES") {
    // third changes only the name stored in the last record; its path stays that of GAMES. A test
    // can thus store a name in small letters without needing another directory.
    return fx::DirsDat({fx::DirRec("Sysop", "SYSOP", bbs.Area("SYSOP")),
                        fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS")),
                        fx::DirRec("Games", third, bbs.Area("GAMES"))});
}

TEST(InclusionWriter, SlashAWritesOneLinePerDirectoryAndEndsWithCode24) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", ThreeAreas(bbs));
    bbs.Put("DIRVELOX.INC", std::string(500, '#'));  // an older, longer file is replaced
    // /S is logged, but /Z after /A is not: writing the inclusion file ends the run at once.
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/A", "/Z"});
    EXPECT_EQ(r.code, 24) << r.Describe();
    // Each stored name is followed by a star and a line feed, in the order of DIRS.DAT. The exact
    // comparison also shows that nothing of the 500 old bytes is left at the end.
    EXPECT_EQ(bbs.Get("DIRVELOX.INC"), "SYSOP*\nUPLOADS*\nGAMES*\n");
    EXPECT_EQ(Stamped(e2e::Log(bbs)),
              Join({Opened(),
                    {"/S  -- Fixing size field.", "/A  -- Create inclusion file (DIRVELOX.INC)"},
                    Shutdown("Created new inclusion file.", 24)}));
    EXPECT_EQ(r.out, kFinalHint);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

TEST(InclusionWriter, SlashAWithANameWritesThatFileWithTheNamesAsStored) {
    e2e::Bbs bbs;
    bbs.Chain();
    PutDebug(bbs);
    // A partial record at the end is not a directory.
    bbs.PutData("DIRS.DAT", ThreeAreas(bbs, "games") + std::string(100, 'x'));
    // The file name from the command line is turned to capitals, but the directory names inside
    // the file are not: games stays as it is stored.
    e2e::RunResult r = e2e::Run(bbs, {"/2", "/amydirs.lst"});
    EXPECT_EQ(r.code, 24) << r.Describe();
    EXPECT_EQ(bbs.Get("MYDIRS.LST"), "SYSOP*\nUPLOADS*\ngames*\n");
    EXPECT_FALSE(bbs.Has("DIRVELOX.INC"));
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    // Three records and the 100 stray bytes make 3 * 141 + 100 = 523, and 523 / 141 gives 3 whole
    // records with the rest dropped.
    EXPECT_TRUE(HasRun(log, {"/A  -- Create inclusion file (MYDIRS.LST)",
                             "DEBUG: File length of DIRS.DAT is: 523 bytes",
                             "DEBUG: Size of each directoryrec record: 141 bytes",
                             "DEBUG: Total number of directories is: 3"}))
        << Joined(log);
}

TEST(InclusionWriter, SlashAWithoutDirectoriesWritesNoFile) {
    struct Case {
        const char* what;
        std::optional<std::string> dirs;
        int code;
    };
    // 140 bytes are one short of a single record of 141, so such a file holds no directory and is
    // treated like an empty one, with code 12. Only a file that does not exist gives code 10.
    for (const Case& c : {Case{"missing DIRS.DAT", std::nullopt, 10},
                          Case{"140 bytes", std::string(140, 'x'), 12},
                          Case{"empty", std::string(), 12}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        if (c.dirs) bbs.PutData("DIRS.DAT", *c.dirs);
        e2e::RunResult r = e2e::Run(bbs, {"/A"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        std::string dirs = bbs.data + "DIRS.DAT";
        std::vector<std::string> want = {"/A  -- Create inclusion file (DIRVELOX.INC)"};
        std::vector<std::string> sd;
        // The missing file is logged twice, once when it is not found and once as the shutdown
        // reason; the empty one appears only as the reason.
        if (c.code == 10) {
            want.push_back("ERR: Dirvelox could not locate " + dirs + "!");
            sd = Shutdown("Could not find " + dirs + "!", 10);
        } else {
            sd = Shutdown(dirs + " is *EMPTY*.  Cannot proceed.", 12);
        }
        want.insert(want.end(), sd.begin(), sd.end());
        EXPECT_EQ(Stamped(e2e::Log(bbs)), Join({Opened(), want}));
        EXPECT_FALSE(bbs.Has("DIRVELOX.INC"));
    }
}

// ---- The selection of areas by an inclusion file ---------------------------------------

TEST(InclusionSelection, OnlyTheAreasNamedExactlyBeforeTheStarAreWorkedOn) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::vector<std::string> recs;
    // The same name is stored once in small letters and once in capitals, to show that the
    // comparison with the stored name respects case.
    for (const char* name : {"GAMES", "uploads", "UPLOADS", "SYSOP", "MISC"}) {
        std::string dir = bbs.Area(name);
        recs.push_back(fx::DirRec(name, name, dir));
    }
    bbs.PutData("DIRS.DAT", fx::DirsDat(recs));
    // SYSOP and MISC get lists as well, although neither may be selected. If one were chosen by
    // mistake, a missing list would not hide it.
    for (const char* name : {"GAMES", "UPLOADS", "SYSOP", "MISC"})
        bbs.PutData(std::string(name) + ".DIR", fx::AreaList({}));
    bbs.Put("AREAS.INC",
            "uploads*\n"        // upper-cased: UPLOADS, never the area stored as "uploads"
            " SYSOP*\n"         // the blank is part of the name
            "GAMES*\r\n"        // CR LF line end
            "NOSUCH*\n"         // no such area
            "GAMES*\n"          // named twice, worked on once
            "MISC *\n");        // the blank is part of the name
    // The upper-casing applies to what is read from the inclusion file, not to the names in
    // DIRS.DAT. The line uploads* therefore becomes UPLOADS and can match only the area stored
    // that way.
    e2e::RunResult r = e2e::Run(bbs, {"/IAREAS.INC", "/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    // Collects the areas from the log in the order they were worked on; 16 is the length of
    // "Processing dir: ", so what remains is the bare name.
    std::vector<std::string> worked;
    for (const auto& l : e2e::Lines(e2e::Log(bbs)))
        if (l.rfind(e2e::kDirMark + "Processing dir: ", 0) == 0)
            worked.push_back(l.substr(e2e::kDirMark.size() + 16));
    // The order is that of DIRS.DAT, where GAMES comes first, and not that of AREAS.INC, which
    // starts with uploads. Comparing the complete list also rules out a second pass over GAMES.
    EXPECT_EQ(worked, (std::vector<std::string>{"GAMES", "UPLOADS"}));
}

// ---- /L and /2 ---------------------------------------------------------------------------

TEST(LogSwitch, AfterSlashLTheLogHoldsNothingOfTheRunButItsOwnLine) {
    e2e::Bbs bbs;
    bbs.Chain();
    // Without a DIRS.DAT the run stops where the backup lists the areas.
    e2e::RunResult r = e2e::Run(bbs, {"/L", "/S", "/Q"});
    EXPECT_EQ(r.code, 10) << r.Describe();
    // Neither the lines of /S and /Q nor the shutdown block appear, so the exit code is the only
    // sign of why the run stopped.
    EXPECT_EQ(Stamped(e2e::Log(bbs)), Join({Opened(), {"/L  -- Turning off log file entries."}}));
    EXPECT_EQ(r.out, kFinalHint);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

TEST(LogSwitch, AfterSlashLDebugLinesStillAppear) {
    e2e::Bbs bbs;
    bbs.Chain();
    PutDebug(bbs);
    // Without a DIRS.DAT the run stops where the backup lists the areas.
    e2e::RunResult r = e2e::Run(bbs, {"/L", "/S", "/Q"});
    EXPECT_EQ(r.code, 10) << r.Describe();
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    // If the line is not found, find returns the end and at equals log.size(), which the assertion
    // below catches before at is used as an index.
    std::size_t at = std::find(log.begin(), log.end(), "/L  -- Turning off log file entries.") - log.begin();
    ASSERT_LT(at, log.size()) << Joined(log);
    // The line directly before /L is still a debug line, so the switch is handled right after the
    // user list's path has been logged.
    EXPECT_EQ(log[at - 1], "DEBUG: Using " + bbs.data + "USER.LST as user list database file.");
    for (std::size_t i = at + 1; i < log.size(); ++i) {
        bool debug = log[i].rfind("DEBUG: ", 0) == 0;
        // A debug message may break after its prefix, which leaves a line with only "DEBUG: " and
        // then an empty one. An empty line is accepted in that place alone; elsewhere it would be
        // an ordinary entry that slipped through.
        bool after_empty_debug = log[i].empty() && log[i - 1] == "DEBUG: ";
        EXPECT_TRUE(debug || after_empty_debug) << "line " << i << ": " << log[i];
    }
    // /S and /Q no longer log their own lines after /L, but the dump shows that they still take
    // effect.
    EXPECT_TRUE(Has(log, "DEBUG:          Size fixing is: ON")) << Joined(log);
    EXPECT_TRUE(Has(log, "DEBUG:           Quiet mode is: ON")) << Joined(log);
    // The debug output goes on to the very end of the run. The amount of memory differs from run
    // to run, so the expected line has <mem> in its place.
    EXPECT_EQ(log.back(), "DEBUG: Memory left @ end: <mem>");
}

TEST(SharingSwitch, SlashTwoTurnsFileSharingOn) {
    e2e::Bbs bbs;
    bbs.Chain();
    PutDebug(bbs);
    e2e::RunResult r = e2e::Run(bbs, {"/2", "/C!"});
    EXPECT_EQ(r.code, 10) << r.Describe();
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    EXPECT_TRUE(HasRun(log, {"/2  -- Attempting file sharing.",
                             "   File sharing has been successfully implemented.",
                             "/C! -- Turning OFF archival back ups!"}))
        << Joined(log);
    // The dump confirms the setting itself, beyond the message that /2 logs.
    EXPECT_TRUE(Has(log, "DEBUG:         File sharing is: ON")) << Joined(log);
}

// ---- /? -------------------------------------------------------------------------------------

const std::string kPageOne =
    "                      Dirvelox v1.10 HELP SCREEN, PAGE ONE"
    "\n\n/?            This help screen\n"
    "/2            Run Dirvelox in file sharing mode.\n"
    "/A{filename}  Make inclusion file - includes all directories.\n"
    "/B            Use BIOS screen writes - for compatibility\n"
    "/C{arc.ext.}  Specify archiver for making backups.\n"
    "/C!           Do not make archive backups.\n"
    "/D            Fix the upload date field.\n"
    "/F{filename}  Changes specific file's upload date\n"
    "/I{filename}  Use inclusion file.\n"
    "/L            Disable DIRVELOX.LOG entries.\n"
    "/RA{filename} Report all files that need fixed.\n"
    "/RD{filename} Report files with dates that need fixing.\n"
    "/RS{filename} Report files with size that needs fixing.\n"
    "/RU{filename} Report files with uploader field that needs fixing.\n"
    "/S            Fix file's size to match with DOS's.\n"
    "/U{usernum}   Update uploader field.\n"
    "/W{workdisk}  Set a work disk for Dirvelox\n"
    "/Z            Zero out all files' number of downloads fields\n"
    "\nAll switches with {} indicate an option -- if not specified, there\n"
    "will be a default.  Press any key.\n";

// Both pages are compared byte for byte with what the program prints, so spacing, line breaks and
// spelling here must match its output exactly.
const std::string kPageTwo =
    "                      Dirvelox v1.10 HELP SCREEN, PAGE TWO"
    "\nEXAMPLES:\n"
    "DIRVELOX\n"
    " -- Update ALL files' WWIV file size, if different from DOS's.\n"
    "DIRVELOX /2 /U345 /C!\n"
    " -- Update all files' WWIV file size, if different from DOS's, use file\n"
    "    sharing, update uploader field and user user number 345 as uploader\n"
    "    and do NOT make any archival backups.\n"
    "DIRVELOX /RA /U /S! /D /F\n"
    " -- Make a report of all files that have descrepancies in the uploader, date\n"
    "    and size files to DIRVELOX.RPT, fix uploader field, do not change file's\n"
    "    WWIV file size, fix date field, change the file's date field - if that\n"
    "    file appears in DIRVELOX.FIL - and according to DIRVELOX.FIL.\n";

TEST(Help, SlashQuestionShowsBothPagesAndEndsWithCode23) {
    // The first page asks for a key. The run must show both pages and end the same way whether a
    // key is waiting on standard input or none is supplied.
    for (const std::optional<std::string>& keys :
         {std::optional<std::string>(), std::optional<std::string>("x")}) {
        SCOPED_TRACE(keys ? "a key on a pipe" : "no keys");
        e2e::Bbs bbs;
        bbs.Chain();
        e2e::RunOpts opts;
        opts.stdin_bytes = keys;
        opts.timeout_s = 20;
        // /S before /? is logged and /Z after it is not: the help ends the run in the middle of
        // the command line.
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/?", "/Z"}, opts);
        EXPECT_EQ(r.code, 23) << r.Describe();
        // The output is the same in both cases, so the key itself is not echoed.
        EXPECT_EQ(r.out, kPageOne + kPageTwo + kFinalHint);
        EXPECT_EQ(Stamped(e2e::Log(bbs)),
                  Join({Opened(),
                        {"/S  -- Fixing size field.", "/?  -- Display the help screens, normal exit."},
                        Shutdown("No Error. Displayed help screens.", 23)}));
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    }
}

TEST(Help, WithAMarkerFileLeftSlashQuestionShowsNoHelpButTriesTheRecovery) {
    e2e::Bbs bbs;
    bbs.Chain();
    // The first line of the marker names the archive type. From ZIP the program derives
    // DVX-BU.ZIP, the archive it then looks for and does not find.
    bbs.Put("DIRVELOX.BUP",
            "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
    e2e::RunResult r = e2e::Run(bbs, {"/?"});
    EXPECT_EQ(r.code, 7) << r.Describe();  // no archive to recover from
    EXPECT_EQ(r.out, kFinalHint);
    // The marker is gone even though the recovery failed, so the next start is not caught in the
    // same attempt again.
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP")) << "recovery is tried once";
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    EXPECT_TRUE(Has(log, "ERR: Dirvelox could not locate DVX-BU.ZIP!")) << Joined(log);
    // The recovery comes before the command line is handled, so the switch leaves no line in the
    // log either.
    EXPECT_FALSE(Has(log, "/?  -- Display the help screens, normal exit.")) << Joined(log);
    EXPECT_TRUE(Has(log, "               Reason: Could not find DVX-BU.ZIP for crash recovery!"))
        << Joined(log);
}

}  // namespace
