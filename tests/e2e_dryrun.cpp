// --dry-run: a run that goes through start-up and the pass with any switches
// and writes nothing in the BBS tree but the log and the report.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "e2e_log.h"

namespace {

namespace fs = std::filesystem;

// Every file and directory under `dir` with its mode and bytes, by path
// relative to it; the run's own output files and the harness's are left out.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (rel == "main/DIRVELOX.LOG" || rel == "main/DIRVELOX.RPT" || rel == "stdout.txt" ||
            rel == "stderr.txt")
            continue;
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " ";
        files[rel] = what + (e.is_regular_file() ? fx::ReadFile(e.path().string()) : "<dir>");
    }
    return files;
}

std::string Clean(const std::string& name, std::uint16_t dloads = 0) {
    return fx::Entry(name, "Fine", "01/05/95", "SYSOP #1", dloads, 1, 0, 3);
}

// A tree with a fault of every kind: entries each switch fixes, a repeat,
// a file that is missing, an area not there, a cut entry, a list that is a
// directory and a list of the other build, beside a clean area.
void EveryFault(const e2e::Bbs& bbs) {
    bbs.Users({"SYSOP"});
    bbs.AddArea("UPLOADS",
                fx::AreaList({fx::Entry("SIZE.ZIP", "Wrong size", "01/05/95", "SYSOP #1", 0, 1, 0, 9),
                              fx::Entry("DATE.ZIP", "Bad date", "1-5-95", "SYSOP #1", 0, 1, 0, 3),
                              fx::Entry("WHO.ZIP", "No uploader", "01/05/95", "SYSOP", 0, 1, 0, 3),
                              Clean("LOADS.ZIP", 4),
                              fx::Entry("LONG.ZIP", fx::LongDescription(), "01/05/95", "SYSOP #1",
                                        0, 1, 0, 3),
                              Clean("GONE.ZIP"), Clean("FINE.ZIP"), Clean("FINE.ZIP")}));
    for (const char* f : {"SIZE.ZIP", "DATE.ZIP", "WHO.ZIP", "LOADS.ZIP", "LONG.ZIP", "FINE.ZIP"})
        bbs.PutAreaFile("UPLOADS", f, 3);
    bbs.AddArea("GAMES", fx::AreaList({Clean("GAME.ZIP", 2)}));
    bbs.PutAreaFile("GAMES", "GAME.ZIP", 3);
    bbs.AddArea("CLEAN", fx::AreaList({Clean("HERE.ZIP")}));
    bbs.PutAreaFile("CLEAN", "HERE.ZIP", 3);
    bbs.AddArea("NOTHERE", fx::AreaList({Clean("LOST.ZIP")}));
    ::rmdir((bbs.main + "files/NOTHERE").c_str());
    // The header counts an entry of which only 50 bytes are there.
    std::string cut = fx::AreaList({Clean("CUT.ZIP")}) + std::string(50, 'c');
    fx::PutU32(cut, fx::up::numbytes, 2);
    bbs.AddArea("CUT", cut);
    bbs.PutAreaFile("CUT", "CUT.ZIP", 3);
    bbs.AddArea("BROKEN", "");
    ::unlink((bbs.data + "BROKEN.DIR").c_str());
    fx::MakeDirs(bbs.data + "BROKEN.DIR");
    bbs.AddArea("GOLD", fx::AreaList({fx::Entry("G.ZIP", "Gold", "01/05/95", "SYSOP #1", 0, 1, 0, 3,
                                                fx::kGoldEntrySize)},
                                     fx::kGoldEntrySize));
    bbs.PutAreaFile("GOLD", "G.ZIP", 3);
}

// The seam build, refusing every change in the tree but the log and the
// report, and recording each refused call in `record`.
e2e::RunOpts Refusing(const std::string& record) {
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env.push_back({"DVX_SEAM_REFUSE_CHANGES", record});
    return opts;
}

// Standard error as the seam build, named so, writes it.
std::string AsSeam(std::string err) {
    for (std::size_t at = 0; (at = err.find("dirvelox: ", at)) != std::string::npos; at += 15)
        err.replace(at, 10, "dirvelox-seam: ");
    return err;
}

std::vector<std::string> FixLines(const std::string& log) {
    std::vector<std::string> fixes;
    for (const std::string& l : e2e::Lines(log))
        if (l.rfind(e2e::kFixMark, 0) == 0) fixes.push_back(l);
    return fixes;
}

const std::vector<std::string> kEveryFix = {"--dry-run", "/S", "/D", "/U1", "/Z", "/RA"};

const std::string kEveryFaultSummary =
    "dirvelox: dry run: would change 7 entries in 2 lists; nothing was written; 1 file(s) not "
    "found in 1 area(s), 2 list(s) passed over, 1 area(s) not there, 1 cut entr(y/ies) -- see "
    "DIRVELOX.LOG\n";

// Nothing of the tree changes, byte or mode, though each switch finds its
// fault; what a real run would change is on standard error, after the line
// of its ending, whose code is a real run's.
TEST(DryRun, EverySwitchOnATreeWithEveryFaultChangesNothingAndSaysWhatItWouldChange) {
    e2e::Bbs bbs;
    bbs.Chain();
    EveryFault(bbs);
    bbs.Put("DIRVELOX.LOG", "");
    const std::string record = bbs.root + "refused.txt";
    const auto before = Tree(bbs.root);
    e2e::RunResult r = e2e::Run(bbs, kEveryFix, Refusing(record));
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_FALSE(fx::FileExists(record)) << "refused: " << fx::ReadFile(record);
    auto after = Tree(bbs.root);
    after.erase("refused.txt");
    EXPECT_EQ(after, before);
    EXPECT_EQ(r.err,
              AsSeam("dirvelox: 2 area(s) could not be worked on -- see the ERR: lines of this "
                     "run. (code 8)\n" +
                     kEveryFaultSummary));
    EXPECT_TRUE(e2e::Contains(bbs.Get("DIRVELOX.RPT"), "[>SIZE DESCREPANCY<]"));

    // A real run with these switches fixes what the dry run said it would,
    // with the same lines, and the seam refuses it (so it saw every change).
    e2e::Bbs real;
    real.Chain();
    EveryFault(real);
    e2e::RunResult fixed = e2e::Run(real, {"/S", "/D", "/U1", "/Z", "/RA"});
    EXPECT_EQ(fixed.code, 8) << fixed.Describe();
    EXPECT_EQ(FixLines(e2e::Log(real)), FixLines(e2e::Log(bbs)));
    EXPECT_EQ(FixLines(e2e::Log(bbs)).size(), 4u) << e2e::Log(bbs);
    e2e::Bbs refused;
    refused.Chain();
    EveryFault(refused);
    e2e::Run(refused, {"/S", "/D", "/U1", "/Z", "/RA"}, Refusing(refused.root + "refused.txt"));
    EXPECT_TRUE(fx::FileExists(refused.root + "refused.txt"));
}

// The switches that name files and directories read them and write
// nothing: a work disk, a date-change file, an inclusion file, another
// archiver; an unfinished copy on the work disk is left and said.
TEST(DryRun, TheOtherSwitchesReadTheirFilesAndWriteNothing) {
    e2e::Bbs bbs;
    bbs.Chain();
    EveryFault(bbs);
    bbs.Put("DIRVELOX.FIL", "FINE.ZIP 02/03/1994\n");
    bbs.Put("DIRVELOX.INC", "UPLOADS*\nGAMES*\n");
    fx::WriteFile(bbs.work + ".dvxcopy-12-3.tmp", "half a copy");
    const std::string record = bbs.root + "refused.txt";
    const auto before = Tree(bbs.root);
    e2e::RunResult r = e2e::Run(bbs,
                                {"/W" + bbs.work, "/F", "/I", "/2", "/B", "/Q", "/C7Z", "/S",
                                 "--dry-run"},
                                Refusing(record));
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_FALSE(fx::FileExists(record)) << "refused: " << fx::ReadFile(record);
    auto after = Tree(bbs.root);
    after.erase("refused.txt");
    EXPECT_EQ(after, before);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark +
                                      "Changing FINE.ZIP's date field -- making it equal to: 02/03/94"))
        << log;
    std::string work = bbs.work;  // as the switch gave it
    for (char& c : work) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(e2e::HasLine(log, "Dry run: " + work + ".dvxcopy-12-3.tmp, an unfinished copy "
                                  "left by an interrupted run, is left as it is."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "Dry run: no backup archive DVX-BU.7Z is made, and no archiver "
                                  "table is generated."));
    EXPECT_FALSE(e2e::Contains(log, "CUT.DIR")) << "only the inclusion file's areas";
    EXPECT_EQ(r.err, AsSeam("dirvelox: dry run: would change 4 entries in 1 list; nothing was "
                            "written; 1 file(s) not found in 1 area(s) -- see DIRVELOX.LOG\n"));
}

// The count has the thousands as a sysop reads them; a run whose switches
// change nothing would change nothing, report or not, and still says so.
TEST(DryRun, TheSummaryCountsWhatARealRunWithTheseSwitchesWouldChange) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string tail = "; nothing was written -- see DIRVELOX.LOG\n";
    const std::vector<Case> cases = {
        {{"--dry-run", "/Z"}, "dirvelox: dry run: would change 1,204 entries in 1 list" + tail},
        {{"/Z", "--dry-run", "/C!"}, "dirvelox: dry run: would change 1,204 entries in 1 list" + tail},
        {{"--dry-run", "/RA"}, "dirvelox: dry run: would change 0 entries in 0 lists" + tail},
        {{"--dry-run"}, "dirvelox: dry run: would change 0 entries in 0 lists" + tail},
        {{"--dry-run", "/S"}, "dirvelox: dry run: would change 0 entries in 0 lists" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        std::vector<std::string> entries;
        for (int i = 0; i < 1204; i++) entries.push_back(Clean("F" + std::to_string(i) + ".ZIP", 1));
        bbs.AddArea("MANY", fx::AreaList(entries));
        for (int i = 0; i < 1204; i++) bbs.PutAreaFile("MANY", "F" + std::to_string(i) + ".ZIP", 3);
        const auto before = Tree(bbs.root);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Tree(bbs.root), before);
        // The option is no switch: the echo of the command line leaves it out.
        EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "--DRY-RUN"));
    }
}

// The log's first line after its opening and its last line say it was a
// dry run; /L does not silence them.
TEST(DryRun, TheLogSaysAtItsStartAndItsEndThatItWasADryRun) {
    const std::string first =
        "--dry-run -- A dry run: every check and fix line as in a real run, but nothing is "
        "written but this log and the report.";
    const std::string last = "This was a dry run: nothing was written but this log and the report.";
    for (bool quiet_log : {false, true}) {
        SCOPED_TRACE(quiet_log ? "with /L" : "without /L");
        e2e::Bbs bbs;
        bbs.Chain();
        EveryFault(bbs);
        std::vector<std::string> args = kEveryFix;
        if (quiet_log) args.push_back("/L");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 8) << r.Describe();
        std::vector<std::string> lines = e2e::Stamped(e2e::Log(bbs));
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                  e2e::Join({e2e::Opened(), {first}}));
        EXPECT_EQ(lines.back(), last) << e2e::Joined(lines);
        if (!quiet_log) {
            EXPECT_TRUE(e2e::Has(lines, "Dry run: no backup archive DVX-BU.ZIP is made, and no "
                                        "archiver table is generated."));
            EXPECT_TRUE(e2e::InOrder(lines, e2e::Join({e2e::Shutdown(
                "2 area(s) could not be worked on -- see the ERR: lines of this run.", 8, 12, 3), {last}})))
                << e2e::Joined(lines);
        }
    }
}

// /A writes no inclusion file: the log holds each line it would have held.
TEST(DryRun, SlashAWritesNoInclusionFileAndLogsWhatItWouldHold) {
    e2e::Bbs bbs;
    bbs.Chain();
    EveryFault(bbs);
    const std::string record = bbs.root + "refused.txt";
    const auto before = Tree(bbs.root);
    e2e::RunResult r = e2e::Run(bbs, {"/AAREAS.INC", "--dry-run"}, Refusing(record));
    EXPECT_EQ(r.code, 24) << r.Describe();
    EXPECT_FALSE(fx::FileExists(record)) << "refused: " << fx::ReadFile(record);
    auto after = Tree(bbs.root);
    after.erase("refused.txt");
    EXPECT_EQ(after, before);
    std::vector<std::string> lines = e2e::Stamped(e2e::Log(bbs));
    EXPECT_TRUE(e2e::InOrder(lines, {"Dry run: AREAS.INC is not written; it would hold these lines:",
                                     "       UPLOADS*", "       GAMES*", "       CLEAN*",
                                     "       NOTHERE*", "       CUT*", "       BROKEN*",
                                     "       GOLD*"}))
        << e2e::Joined(lines);
    EXPECT_TRUE(e2e::Has(lines, "               Reason: Dry run: the inclusion file was not written."));
}

// What an interrupted run or a recovery left waits for a real start: a dry
// run settles and recovers nothing, reads no switch and ends with code 8.
TEST(DryRun, AStartThatFindsARecoveryWaitingTouchesNothingAndEndsWithCode8) {
    const std::string marker =
        "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n";
    struct Case {
        const char* what;
        std::string rel;  // under the tree's root
        std::string found;
    };
    const std::vector<Case> cases = {
        {"a marker", "main/DIRVELOX.BUP", "DIRVELOX.BUP, the marker of an interrupted run"},
        {"a journal", "main/data/DIRVELOX.JNL", "<DATA>DIRVELOX.JNL, the journal of an interrupted run"},
        {"an unsealed journal", "main/data/DIRVELOX.JNL.NEW",
         "<DATA>DIRVELOX.JNL.NEW, the journal of an interrupted run"},
        {"the record of an ending", "main/DIRVELOX.WRK",
         "DIRVELOX.WRK, the record of an interrupted ending"},
        {"a recovery's extraction", "main/data/DIRVELOX.RST.QXZW/UPLOADS.DIR",
         "<DATA>DIRVELOX.RST.QXZW, what an interrupted recovery extracted"},
        {"an unfinished copy", "main/data/.dvxcopy-123-4.tmp",
         "<DATA>.dvxcopy-123-4.tmp, an unfinished copy of an interrupted run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        EveryFault(bbs);
        fx::MakeDirs(fs::path(bbs.root + c.rel).parent_path().string() + "/");
        fx::WriteFile(bbs.root + c.rel, marker);
        const std::string record = bbs.root + "refused.txt";
        const auto before = Tree(bbs.root);
        e2e::RunResult r = e2e::Run(bbs, kEveryFix, Refusing(record));
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_FALSE(fx::FileExists(record)) << "refused: " << fx::ReadFile(record);
        auto after = Tree(bbs.root);
        after.erase("refused.txt");
        EXPECT_EQ(after, before);
        std::string found = c.found;
        if (found.rfind("<DATA>", 0) == 0) found = bbs.data + found.substr(6);
        const std::string err = "A recovery is pending (" + found +
                                ") -- this dry run settles and recovers nothing; the next run "
                                "without --dry-run will do it.";
        EXPECT_EQ(r.err, AsSeam("dirvelox: Dry run: a recovery is pending; nothing was done. -- " +
                                err + " (code 8)\n"));
        const std::string log = e2e::Log(bbs);
        EXPECT_EQ(e2e::CountOf(log, "ERR:"), 1u) << log;
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + err)) << log;
        EXPECT_FALSE(e2e::Contains(log, "/S  --")) << "no switch is read";
        EXPECT_TRUE(e2e::Contains(log, "This was a dry run")) << log;
    }
}

}  // namespace
