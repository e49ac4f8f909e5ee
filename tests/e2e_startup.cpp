// Start-up and shutdown as the sysop sees them: the log of a run, the chain
// file, the marker file, the settings dump, the work disk and the check of
// the inclusion file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "e2e_log.h"

namespace {

using e2e::Joined;

namespace fs = std::filesystem;

using e2e::Join;
using e2e::kFinalHint;
using e2e::Opened;
using e2e::Shutdown;
using e2e::Stamped;

// The debug lines of a settings dump, given its inner lines (labels as the
// program writes them, without the "DEBUG: " prefix).
std::vector<std::string> Dump(const std::vector<std::string>& inner) {
    // The two-line frame, a bare debug line and an empty line, stands before and after the inner
    // lines. The inner lines keep their padding, because the tests compare whole lines and a
    // changed indent counts as a difference.
    std::vector<std::string> out = {"DEBUG: ", ""};
    for (const auto& l : inner) out.push_back("DEBUG: " + l);
    out.push_back("DEBUG: ");
    out.push_back("");
    return out;
}

// Index of the first line equal to `line`, or npos.
std::size_t Find(const std::vector<std::string>& lines, const std::string& line) {
    // The match is on the whole line, so a caller must give the exact text with its prefix and
    // padding. Only the first hit is reported, and callers compare the result with npos to learn
    // whether the line is there at all.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::string::npos;
}

// True when `want` stands in `lines` as one unbroken run.
bool HasRun(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    // An empty want counts as found, even in an empty log, so a caller whose expected lines could
    // all fall away proves nothing with this call.
    if (want.empty()) return true;
    // The bound is written as a sum because sizes are unsigned: lines.size() - want.size() would
    // wrap to a huge number when want is the longer one. It also keeps std::equal, which gets no
    // end for its second range, inside lines. With 5 lines and a want of 3, i runs from 0 to 2.
    for (std::size_t i = 0; i + want.size() <= lines.size(); ++i) {
        if (std::equal(want.begin(), want.end(), lines.begin() + i)) return true;
    }
    return false;
}

// Works on its own copy and changes only the ASCII letters a to z, so separators, digits and other
// bytes of a path stay as they are. The tests use it to build the upper-case form in which the
// program shows a work disk given in lower case.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Drops the last character without looking at it, so the path must end in a separator; given
// "/x/main" it would return "/x/mai".
std::string NoSep(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

// Every regular file of a directory (not its subdirectories) with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // The map sorts by file name, so two snapshots compare equal whatever order the directory
    // iterator yields. Comparing them reveals a file added, removed or changed in its bytes, but
    // not a new subdirectory or a changed time.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = fx::ReadFile(e.path().string());
    return files;
}

// One area, UPLOADS, with one file whose recorded size is wrong.
void OneArea(const e2e::Bbs& bbs) {
    // The file has 1234 bytes on disk while its entry records 999, so a pass with /S has something
    // to correct. That makes an unchanged snapshot meaningful: had such a run reached the pass,
    // UPLOADS.DIR would differ.
    std::string up = bbs.Area("UPLOADS");
    bbs.PutAreaFile("UPLOADS", "GAME.ZIP", 1234);
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", up)}));
    bbs.PutData("UPLOADS.DIR",
                fx::AreaList({fx::Entry("GAME.ZIP", "A game", "01/02/95", "SYSOP #1", 3, 1,
                                        789000000, 999)}));
}

// The file is empty; its being in the main directory is what brings the DEBUG lines into the log.
// Tests that compare a whole log without those lines must not call this.
void PutDebug(const e2e::Bbs& bbs) { bbs.Put("DEBUG.XXX", ""); }

// ---- The log and the exit without CHAIN.TXT ------------------------------------

TEST(StartUp, WithoutChainTxtTheRunEndsWithCode2AndSaysWhereToRunFrom) {
    // Chain() is left out on purpose: it is the step that gives the tree its CHAIN.TXT.
    e2e::Bbs bbs;
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 2) << r.Describe();
    // No line for /S or /C! is expected, which pins that the run ends before it reports its
    // switches.
    std::vector<std::string> want = Join(
        {Opened(), {"ERR: Dirvelox could not locate CHAIN.TXT!"},
         Shutdown("Cannot find CHAIN.TXT -- run from main BBS directory!", 2)});
    EXPECT_EQ(Stamped(e2e::Log(bbs)), want);
    EXPECT_EQ(r.out, kFinalHint);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));

    // The log grows run after run.
    e2e::Run(bbs, {});
    // The second run has no switches and still adds the same block, because the first one ended
    // before its switches could show. Two equal blocks in a row prove that the log was appended to
    // and not started afresh.
    EXPECT_EQ(Stamped(e2e::Log(bbs)), Join({want, want}));
}

// The tree is complete and has a size to fix, so nothing but the log can stop this run. The
// message is looked for in the program's output, since there is no log to hold it.
TEST(StartUp, ALogThatCannotBeOpenedStopsTheRunBeforeAnythingIsDone) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    fx::MakeDirs(bbs.main + "DIRVELOX.LOG");  // a directory cannot be appended to
    auto before = Snapshot(bbs.data);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 6) << r.Describe();
    EXPECT_TRUE(e2e::Contains(r.out, "DIRVELOX.LOG")) << r.out;
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_EQ(Snapshot(bbs.data), before);
}

// ---- CHAIN.TXT ---------------------------------------------------------------------

std::string ChainWithoutLastLineEnd(const std::string& data) {
    // LF line ends matter here: pop_back takes off one character, which with CR LF would leave a
    // lone CR behind the path. Without trailing lines the data directory is the last line, so the
    // file now ends with the path itself.
    std::string c = fx::ChainTxt(data, false, false);
    c.pop_back();
    return c;
}

TEST(StartUp, The18thLineOfChainTxtNamesTheDataDirectoryWhateverItsLineEnds) {
    struct Case {
        const char* what;
        bool crlf;
        bool trailing;
        bool last_line_end;
    };
    for (const Case& c : {Case{"LF", false, true, true}, Case{"CR LF", true, true, true},
                          Case{"last line without line end", false, false, false}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        // When last_line_end is false the helper builds the text alone, and the crlf and trailing
        // members of that case have no effect.
        bbs.Put("CHAIN.TXT", c.last_line_end ? fx::ChainTxt(bbs.data, c.crlf, c.trailing)
                                             : ChainWithoutLastLineEnd(bbs.data));
        PutDebug(bbs);
        // Without a DIRS.DAT the run stops where the backup lists the areas,
        // right after the dump.
        e2e::RunResult r = e2e::Run(bbs, {});
        EXPECT_EQ(r.code, 10) << r.Describe();
        // The whole log is compared, so this also fixes the defaults of a run without switches and
        // the order of its steps: the two database paths, the dump, the error, the shutdown lines
        // and the closing memory line. A setting that is off has no line for its file name, which
        // is why the inclusion file shows once here.
        std::vector<std::string> want = Join(
            {Opened(),
             {"DEBUG: Memory left @ start: <mem>",
              "DEBUG: Using " + bbs.data + "DIRS.DAT as directory database file.",
              "DEBUG: Using " + bbs.data + "USER.LST as user list database file."},
             Dump({" BIOS screen writes are: OFF", "        File sharing is: OFF",
                   "          Quiet mode is: OFF", "Making archival backups: YES",
                   "      Archive extension: ZIP", "         Size fixing is: OFF",
                   "         Date fixing is: OFF", "     Uploader fixing is: OFF",
                   "       Date changing is: OFF", "   Using inclusion file: NO",
                   "        Working disk is: " + bbs.main, "      *.DIR creation is: OFF",
                   "          Report all is: OFF", " Report date changes is: OFF",
                   " Report size changes is: OFF", "Report uploader changes: OFF",
                   "  Zero out dloads field: NO"}),
             // The area table is read before the backup begins.
             {"ERR: Dirvelox could not locate " + bbs.data + "DIRS.DAT!"},
             Shutdown("Could not find " + bbs.data + "DIRS.DAT!", 10),
             {"DEBUG: Memory left @ end: <mem>"}});
        EXPECT_EQ(Stamped(e2e::Log(bbs)), want);
        EXPECT_EQ(r.out, kFinalHint);
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP")) << "the marker outlived a finished run";
    }
}

TEST(StartUp, AChainTxtOfFewerThan18LinesEndsTheRunWithCode3) {
    e2e::Bbs probe;
    std::string full = fx::ChainTxt(probe.data);
    // The probe tree is there only to supply a path that can be found in the text. Cutting just
    // before that path leaves 17 complete lines, the last one with its line end, so the count is
    // one short of what is needed.
    std::string first17 = full.substr(0, full.find(probe.data));
    struct Case {
        std::string chain;
        int lines;
    };
    // The counts pin how lines are numbered: an empty file holds 0, and "1\r\n2\r\n" holds 2,
    // because the end of the file after the last line end does not count as a third line.
    for (const Case& c : {Case{first17, 17}, Case{"", 0}, Case{"1\r\n2\r\n", 2}}) {
        SCOPED_TRACE(c.lines);
        e2e::Bbs bbs;
        bbs.Put("CHAIN.TXT", c.chain);
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
        EXPECT_EQ(r.code, 3) << r.Describe();
        EXPECT_EQ(Stamped(e2e::Log(bbs)),
                  Join({Opened(),
                        {"ERR: CHAIN.TXT holds " + std::to_string(c.lines) +
                         " line(s); its 18th line must name the DATA directory!"},
                        Shutdown("Unknown error reading CHAIN.TXT", 3)}));
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    }
}

TEST(StartUp, AChainTxtThatCannotBeReadEndsTheRunWithCode3) {
    e2e::Bbs bbs;
    // A directory by that name exists, so the run must not take the path of a missing CHAIN.TXT
    // with code 2; the failure comes when it is opened and gives code 3.
    fx::MakeDirs(bbs.main + "CHAIN.TXT");  // there, but no file to read
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 3) << r.Describe();
    EXPECT_EQ(Stamped(e2e::Log(bbs)),
              Join({Opened(), {"ERR: CHAIN.TXT cannot be opened (access denied)"},
                    Shutdown("Unknown error reading CHAIN.TXT", 3)}));
    // The one line on the error output joins the shutdown reason, the detail from the ERR line and
    // the exit code, so this text changes when any of the three does.
    EXPECT_EQ(r.err, "dirvelox: Unknown error reading CHAIN.TXT -- CHAIN.TXT cannot be opened (access "
                     "denied) (code 3)\n");
}

TEST(StartUp, ADataDirectoryOnADriveLetterIsFoundThroughItsDriveVariable) {
    e2e::Bbs bbs;
    bbs.Chain("C:\\MAIN\\DATA\\", true);
    OneArea(bbs);
    PutDebug(bbs);
    e2e::RunOpts opts;
    // The variable maps drive C to the root of the tree. The log must go on showing the path as
    // CHAIN.TXT spells it, so the proof that it was resolved is the list under bbs.data, whose
    // entry changes from 999 to 1234.
    opts.env = {{"DVX_DRIVE_C", bbs.root}};
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "DEBUG: Using C:\\MAIN\\DATA\\DIRS.DAT as directory database file."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "DEBUG: Using C:\\MAIN\\DATA\\USER.LST as user list database file."))
        << log;
    std::string list = bbs.GetData("UPLOADS.DIR");
    // Two records: the marker at index 0 and the one entry at index 1. The numbytes field holds
    // the file's size in an entry, whereas in the marker it holds the number of entries.
    ASSERT_EQ(list.size(), 2 * fx::kEntrySize);
    EXPECT_EQ(fx::FieldText(list, fx::up::filename, fx::up::filename_len), "|MARKER|");
    EXPECT_EQ(fx::U32(fx::Record(list, 1, fx::kEntrySize), fx::up::numbytes), 1234u);

    // A drive without a variable names nothing: the directory is missing,
    // and the reason says so rather than naming DIRS.DAT.
    e2e::Bbs other;
    other.Chain("D:\\MAIN\\DATA\\");
    OneArea(other);
    // The same options are used again, so only drive C has a variable and D stays unmapped.
    r = e2e::Run(other, {"/S", "/C!"}, opts);
    EXPECT_EQ(r.code, 10) << r.Describe();
    const std::string missing = "The DATA directory D:\\MAIN\\DATA\\ does not exist!";
    EXPECT_TRUE(e2e::HasLine(e2e::Log(other), "ERR: " + missing)) << e2e::Log(other);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(other), "               Reason: " + missing)) << e2e::Log(other);
    EXPECT_EQ(r.err, "dirvelox: " + missing + " (code 10)\n");
}

// A data directory that is not there is named as such where the run first
// needs a file of it, with that step's code, instead of DIRS.DAT or USER.LST.
TEST(StartUp, AMissingDataDirectoryNamesItselfWhereTheRunFirstNeedsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool file;       // a file lies where the directory should
        bool recovery;   // an interrupted run left its marker and archive
        int code;
    };
    // The switches decide which step needs the directory first, and with it the exit code. /C!
    // turns the backup off and leaves the pass to find out; without it the backup comes first; /U1
    // needs the user list before either of them, hence 14. The recovery case passes no switches,
    // as the files of the interrupted run are enough to start it.
    const std::vector<Case> cases = {
        {"the pass needs DIRS.DAT", {"/S", "/C!"}, false, false, 10},
        {"the backup needs DIRS.DAT", {"/S"}, false, false, 10},
        {"/U needs USER.LST", {"/S", "/U1"}, false, false, 14},
        {"a file in its place", {"/S", "/C!"}, true, false, 10},
        {"a recovery needs it for the archive", {}, false, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        // The path is written to CHAIN.TXT but no directory is made for it. The file case writes
        // to the same name without the slash, so the path exists and the reason changes to "is not
        // a directory".
        const std::string data = bbs.root + "gone/";
        bbs.Chain(data);
        if (c.file) fx::WriteFile(bbs.root + "gone", "not a directory");
        if (c.recovery) {
            // These three files make up what an interrupted run leaves: the marker, whose first
            // line names the archive extension, the record of archivers and the archive itself.
            // The null time argument below stamps the archive with the current time, so it is no
            // older than the marker written before it.
            bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
            bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
            bbs.Put("DVX-BU.ZIP", "the backup");
            ::utimensat(AT_FDCWD, (bbs.main + "DVX-BU.ZIP").c_str(), nullptr, 0);
        }
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        const std::string why = "The DATA directory " + data + (c.file ? " is not a directory!" : " does not exist!");
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        // The same sentence must appear twice, once as an error line where the step failed and
        // once as the reason in the shutdown lines.
        EXPECT_NE(Find(log, "ERR: " + why), std::string::npos) << Joined(log);
        EXPECT_NE(Find(log, "               Reason: " + why), std::string::npos) << Joined(log);
        // A recovery's one line also says what it put back.
        const std::string head = c.recovery ? "dirvelox: crash recovery of an interrupted run: nothing was put "
                                              "back from its backup; "
                                            : "dirvelox: ";
        EXPECT_EQ(r.err, head + why + " (code " + std::to_string(c.code) + ")\n");
        // The exclamation mark narrows the search to the wording of the error, "Could not find
        // ...DIRS.DAT!", so a mere mention of the file elsewhere does not fail the test.
        EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "DIRS.DAT!")) << "the file is not what is missing";
    }
}

// ---- The marker file and the settings dump --------------------------------------

// The marker file lives only while the run does, so it is read while the run
// waits on an area list that is a FIFO, which the seam build opens as a
// plain open would: it blocks until the test opens the other end. The FIFO
// is then refused as no list.
TEST(StartUp, TheMarkerFileNamesTheArchiveExtensionWhileTheRunLasts) {
    struct Case {
        std::vector<std::string> args;
        bool marker;  // a run that can change no list needs no recovery
    };
    for (const Case& c : {Case{{"/CARJ", "/C!", "/Z"}, true}, Case{{"/CARJ", "/C!"}, false}}) {
        SCOPED_TRACE(c.marker ? "a run that can change lists" : "a run that can change none");
        e2e::Bbs bbs;
        bbs.Chain();
        std::string up = bbs.Area("UPLOADS");
        bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", up)}));
        const std::string fifo = bbs.data + "UPLOADS.DIR";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

        // The thread writes r and this test reads it only after join(), so r needs no lock. The
        // flag done is read while the thread is still running and therefore has to be atomic.
        e2e::RunResult r;
        std::atomic<bool> done{false};
        std::thread run([&] {
            e2e::RunOpts opts;
            opts.program = DVX_PROGRAM_SEAM;
            opts.env = {{"DVX_SEAM_BLOCKING_OPEN", "UPLOADS.DIR"}};
            r = e2e::Run(bbs, c.args, opts);
            done = true;
        });
        // The run waits in the open of the list, after the marker has been
        // written and closed; the write end lets it go on.
        bool waiting = e2e::WaitInOpen(bbs.main, done) > 0;
        // These values are taken while the run is still held in its open, since the marker is gone
        // once the run ends. They are stored rather than asserted here: a failed ASSERT returns
        // from the test at once, and destroying a thread that has not been joined terminates the
        // whole program.
        bool had_marker = bbs.Has("DIRVELOX.BUP");
        std::string marker = had_marker ? bbs.Get("DIRVELOX.BUP") : "";
        bool had_record = bbs.Has("DIRVELOX.WRK");
        int fd = e2e::OpenWriteEnd(fifo, done);
        // Opening the write end is what releases the run; no byte is sent, and closing it leaves
        // the reader at end of file. A negative descriptor means the end was not opened, so there
        // is nothing to close.
        if (fd >= 0) ::close(fd);
        run.join();
        ASSERT_TRUE(waiting) << "the run never opened the area list";

        EXPECT_EQ(had_marker, c.marker);
        // DIRVELOX.WRK follows the marker: both exist in a run that can change lists and neither
        // in one that cannot.
        EXPECT_EQ(had_record, c.marker);
        if (c.marker) {
            EXPECT_EQ(marker,
                      "ARJ\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
        }
        EXPECT_EQ(r.code, 8) << r.Describe();  // the FIFO is no list: its area is passed over
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    }
}

TEST(StartUp, TheSettingsDumpShowsEverySettingInItsOrder) {
    e2e::Bbs bbs;
    bbs.Chain();
    PutDebug(bbs);
    bbs.Put("DATES.FIL", "GAME.ZIP 01/02/1995\n");
    bbs.Put("AREAS.INC", "UPLOADS*\n");
    bbs.Put("USER.LST", "");  // not the one used: that lies in the data directory
    bbs.PutData("USER.LST", fx::UserLst({"ALICE"}));
    // The switches are given in a different order from the dump, so the match shows that the dump
    // has an order of its own. The lower-case /fdates.fil must come out as DATES.FIL.
    e2e::RunResult r = e2e::Run(bbs, {"/CARJ", "/fdates.fil", "/IAREAS.INC", "/B", "/2", "/Q",
                                      "/S", "/D", "/U", "/RA", "/RD", "/RS", "/RU", "/Z",
                                      "/W" + bbs.work});
    EXPECT_EQ(r.code, 10) << r.Describe();  // no DIRS.DAT: found before the backup
    std::vector<std::string> log = Stamped(e2e::Log(bbs));
    // With date changing and the inclusion file on, each gets a second line that names its file;
    // these lines are missing from the dump of a run without switches. The work disk is shown in
    // upper case because it came from a switch, while the default one keeps its spelling.
    EXPECT_TRUE(HasRun(log, Dump({" BIOS screen writes are: ON", "        File sharing is: ON",
                                  "          Quiet mode is: ON", "Making archival backups: YES",
                                  "      Archive extension: ARJ", "         Size fixing is: ON",
                                  "         Date fixing is: ON", "     Uploader fixing is: ON",
                                  "       Date changing is: ON", "Date changing data file: DATES.FIL",
                                  "   Using inclusion file: YES", "   Using inclusion file: AREAS.INC",
                                  "        Working disk is: " + Upper(bbs.work),
                                  "      *.DIR creation is: ON", "          Report all is: ON",
                                  " Report date changes is: ON", " Report size changes is: ON",
                                  "Report uploader changes: ON", "  Zero out dloads field: YES"})))
        << Joined(log);
    EXPECT_TRUE(HasRun(log, {"/2  -- Attempting file sharing.",
                             "   File sharing has been successfully implemented."}))
        << Joined(log);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

TEST(StartUp, ARunWithoutBackupsShowsNoArchiveExtensionWhicheverOrderTheCSwitchesCome) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // /C! wins whether it stands before or after /CARJ, yet both switches are still logged in the
    // order given. In /C!NOW the characters behind the exclamation mark are ignored and no
    // archiver is named.
    for (const Case& c :
         {Case{{"/CARJ", "/C!"},
               {"/C  -- Using ARJ as archiver for backups.", "/C! -- Turning OFF archival back ups!"}},
          Case{{"/C!", "/CARJ"},
               {"/C! -- Turning OFF archival back ups!", "/C  -- Using ARJ as archiver for backups."}},
          Case{{"/C!NOW"}, {"/C! -- Turning OFF archival back ups!"}}}) {
        SCOPED_TRACE(c.args[0]);
        e2e::Bbs bbs;
        bbs.Chain();
        PutDebug(bbs);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        // No backup is tried: the run goes on to the pass, which finds no DIRS.DAT.
        EXPECT_EQ(r.code, 10) << r.Describe();
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        EXPECT_TRUE(HasRun(log, c.lines)) << Joined(log);
        // The two lines must be neighbours, which proves that the archive extension line, which
        // stands between them when backups are made, has been left out.
        EXPECT_TRUE(HasRun(log, {"DEBUG: Making archival backups: NO",
                                 "DEBUG:          Size fixing is: OFF"}))
            << Joined(log);
        EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "Archive extension")) << Joined(log);
        EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "not available in this version")) << Joined(log);
    }
}

// ---- The work disk -----------------------------------------------------------------

TEST(WorkDisk, AWorkDiskThatCannotBeEnteredEndsTheRunWithCode20BeforeAnythingIsWritten) {
    struct Case {
        std::string arg;     // after "/W"; empty: the tree's root + "nosuch"
        std::string shown;   // the work disk in the reason; empty: from the root
    };
    // Three ways to miss: a path of the host system that does not exist, a drive that has a
    // variable but lacks the directory, and a drive Q without a variable.
    for (const Case& c : {Case{"", ""}, Case{"C:\\NOSUCH", "C:\\NOSUCH\\"},
                          Case{"Q:\\WORK", "Q:\\WORK\\"}}) {
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        std::string arg = c.arg.empty() ? bbs.root + "nosuch" : c.arg;
        // The reason shows the path after it has been put in its final form, in upper case and
        // with a closing separator that suits its style. A root of /t/x/ gives the argument
        // /t/x/nosuch and the reason /T/X/NOSUCH/, while C:\NOSUCH gets a backslash. The /W line
        // in the log is without that added separator.
        std::string shown = c.shown.empty() ? Upper(bbs.root) + "NOSUCH/" : c.shown;
        SCOPED_TRACE(arg);
        auto before = Snapshot(bbs.data);
        e2e::RunOpts opts;
        opts.env = {{"DVX_DRIVE_C", bbs.root}};
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W" + arg}, opts);
        EXPECT_EQ(r.code, 20) << r.Describe();
        EXPECT_EQ(Stamped(e2e::Log(bbs)),
                  Join({Opened(),
                        {"/S  -- Fixing size field.", "/C! -- Turning OFF archival back ups!",
                         "/W  -- Using " + Upper(arg) + " as the work disk."},
                        Shutdown("Work disk cannot be accessed! (" + shown + ")", 20)}));
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_EQ(Snapshot(bbs.data), before);
    }
}

TEST(WorkDisk, AWorkDiskWithoutDriveOrRootIsRefusedAndTheCurrentDirectoryKept) {
    // A relative name, a path with a leading backslash but no drive, and nothing at all. None is
    // fatal: the run keeps the current directory and goes on until it misses DIRS.DAT, hence code
    // 10.
    for (const std::string arg : {"/WTEMP", "/W\\TEMP", "/W"}) {
        SCOPED_TRACE(arg);
        e2e::Bbs bbs;
        bbs.Chain();
        PutDebug(bbs);
        e2e::RunResult r = e2e::Run(bbs, {arg, "/C!"});
        EXPECT_EQ(r.code, 10) << r.Describe();
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        // The error names the current directory without its closing separator, while the dump
        // below shows it with one.
        EXPECT_NE(Find(log, "ERR: /W switch is missing a : using " + NoSep(bbs.main) + " as work disk"),
                  std::string::npos)
            << Joined(log);
        EXPECT_NE(Find(log, "DEBUG:         Working disk is: " + bbs.main), std::string::npos)
            << Joined(log);
    }
}

TEST(WorkDisk, AWorkDiskThatIsTheDataDirectoryUnderAnyNameIsResetToTheCurrentDirectory) {
    e2e::Bbs bbs;
    bbs.Chain();
    ASSERT_EQ(::symlink(bbs.data.c_str(), (bbs.root + "datalink").c_str()), 0);
    // The plain path, a symbolic link to it and the path without its closing slash all lead to one
    // directory, so comparing the strings alone would not catch them.
    for (const std::string& dir : {bbs.data, bbs.root + "datalink/", NoSep(bbs.data)}) {
        SCOPED_TRACE(dir);
        ::remove((bbs.main + e2e::kLogName).c_str());
        // The tree is shared by the three rounds and the log grows from run to run, so it is
        // removed above; otherwise the lines of an earlier round could satisfy the checks of this
        // one.
        PutDebug(bbs);
        e2e::RunResult r = e2e::Run(bbs, {"/W" + dir, "/C!"});
        EXPECT_EQ(r.code, 10) << r.Describe();
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        // The reset is logged after /C!, although /W comes first on the command line: the two
        // directories are compared once the switches have been read.
        EXPECT_TRUE(HasRun(log, {"/W  -- Using " + Upper(dir) + " as the work disk.",
                                 "/C! -- Turning OFF archival back ups!",
                                 "ERR: Work drive and DATA directory may not be the same, resetting!"}))
            << Joined(log);
        EXPECT_NE(Find(log, "DEBUG:         Working disk is: " + bbs.main), std::string::npos)
            << Joined(log);
    }
}

TEST(WorkDisk, ARunFromTheDataDirectoryItselfEndsWithCode20AndWritesNoList) {
    e2e::Bbs bbs;
    OneArea(bbs);
    // CHAIN.TXT goes into the data directory because the run starts there, and it is written
    // before the snapshot so that it does not count as a change.
    bbs.PutData("CHAIN.TXT", fx::ChainTxt(bbs.data));
    auto before = Snapshot(bbs.data);
    e2e::RunOpts opts;
    opts.cwd = bbs.data;
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, opts);
    // Resetting to the current directory does not help here, as that is the data directory too, so
    // the run has to end instead of going on as it does from the main directory.
    EXPECT_EQ(r.code, 20) << r.Describe();
    std::string log = bbs.GetData(e2e::kLogName);
    EXPECT_EQ(Stamped(log),
              Join({Opened(),
                    {"/S  -- Fixing size field.", "/C! -- Turning OFF archival back ups!",
                     "ERR: Work drive and DATA directory may not be the same, resetting!"},
                    Shutdown("Work disk cannot be the DATA directory! (" + bbs.data + ")", 20)}));
    auto after = Snapshot(bbs.data);
    // The log lands in the data directory because that is the current one. It is the one new file
    // allowed, so it is taken out before the comparison.
    after.erase(e2e::kLogName);
    EXPECT_EQ(after, before);
}

// ---- The inclusion file's check at start-up ----------------------------------------

TEST(InclusionCheck, ALineWithoutAStarStopsTheRunWithItsNumber) {
    struct Case {
        const char* what;
        std::string inc;
        int line;
    };
    // Lines are counted from 1 and empty ones count. "SYSOP*\nGAMES*\n\n" has an empty third line
    // and fails there, whereas a single line end at the end would be fine. In the line of 80
    // letters the star is the 81st character, past the 79 that are looked at, so the line counts
    // as having none.
    for (const Case& c : {Case{"third line lacks the star", "SYSOP*\nUPLOADS*\nGAMES\n", 3},
                          Case{"empty line", "SYSOP*\n\nGAMES*\n", 2},
                          Case{"second line end at the end", "SYSOP*\nGAMES*\n\n", 3},
                          Case{"only a line end", "\r\n", 1},
                          Case{"a line longer than 79 characters", std::string(80, 'A') + "*\n", 1},
                          Case{"CR LF line without star", "SYSOP*\r\nUPLOADS\r\n", 2}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        bbs.Put("DIRVELOX.INC", c.inc);
        e2e::RunResult r = e2e::Run(bbs, {"/I", "/S", "/C!"});
        EXPECT_EQ(r.code, 16) << r.Describe();
        // The switch lines come first and no ERR line follows, so the check runs after the
        // switches have been read and its failure shows only in the shutdown reason.
        EXPECT_EQ(Stamped(e2e::Log(bbs)),
                  Join({Opened(),
                        {"/I  -- Using DIRVELOX.INC as inclusion file.", "/S  -- Fixing size field.",
                         "/C! -- Turning OFF archival back ups!"},
                        Shutdown("INC (DIRVELOX.INC) file - no terminating *, line " +
                                     std::to_string(c.line),
                                 16)}));
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        // This looks in the main directory, which is the work disk here, and shows that no working
        // copy of the list was begun; the list itself lies in the data directory.
        EXPECT_FALSE(bbs.Has("UPLOADS.DIR"));
    }
}

TEST(InclusionCheck, EveryLineOfASoundFileIsShownInTheDebugLog) {
    struct Case {
        const char* what;
        std::string inc;
        std::vector<std::string> lines;
    };
    // The empty string after a line stands for the line end read with it, so the last line without
    // one has none. Text behind the star is allowed and shown in full. An empty file has no line
    // to fail on and passes the check.
    for (const Case& c :
         {Case{"last line without line end", "SYSOP*\nGAMES*",
               {"DEBUG: Inclusion file, line 1: SYSOP*", "", "DEBUG: Inclusion file, line 2: GAMES*"}},
          Case{"text behind the star", "SYSOP* the sysop's area\n",
               {"DEBUG: Inclusion file, line 1: SYSOP* the sysop's area", ""}},
          Case{"empty file", "", {}}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        PutDebug(bbs);
        bbs.Put("AREAS.INC", c.inc);
        e2e::RunResult r = e2e::Run(bbs, {"/IAREAS.INC"});
        EXPECT_EQ(r.code, 10) << r.Describe();  // past the check, stopped at the area table
        std::vector<std::string> log = Stamped(e2e::Log(bbs));
        std::vector<std::string> want = {"/I  -- Using AREAS.INC as inclusion file."};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        // The opening line of the settings dump closes the run of lines, so an extra inclusion
        // line after the expected ones would break the match.
        want.push_back("DEBUG: ");
        EXPECT_TRUE(HasRun(log, want)) << Joined(log);
    }
}

TEST(InclusionCheck, AnInclusionFileThatCannotBeReadEndsTheRunWithCode15) {
    e2e::Bbs bbs;
    bbs.Chain();
    // Because something by that name exists, the failure is one of opening it, code 15, and not of
    // its contents, code 16.
    fx::MakeDirs(bbs.main + "DIRVELOX.INC");  // there, but no file to read
    e2e::RunResult r = e2e::Run(bbs, {"/I", "/C!"});
    EXPECT_EQ(r.code, 15) << r.Describe();
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "               Reason: Could not open inclusion file for reading"))
        << e2e::Log(bbs);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

}  // namespace
