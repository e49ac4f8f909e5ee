// The backup archive, the archiver table and its generator, and crash
// recovery, with the real archivers. Tests that need 7z or arj skip when
// they are not installed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "e2e_log.h"

namespace {

using e2e::Has;
using e2e::InOrder;
using e2e::Joined;

namespace fs = std::filesystem;

// Asks the shell through command -v, whose exit status is 0 when the name resolves. The name goes
// into the command unquoted, so callers pass plain program names such as zip or 7z.
bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

using e2e::ShellOut;

// Makes one shell word in single quotes. A quote inside is written by closing the string, adding
// an escaped quote and opening it again, so it's becomes 'it'\''s'. Expected log lines are built
// with it too, so its form has to match the quoting that the program logs.
std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Picks by prefix and keeps the log's order, so the result can be compared as a sequence. rfind
// with position 0 tries no later position, so a line with the text further in is not taken.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& head) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
}

// The files of a directory, name to bytes (directories as "<dir>").
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // The map sorts by name, which makes two snapshots comparable whatever order the directory
    // gives its entries in. It does not go into subdirectories: a change inside one does not show,
    // since its value stays "<dir>".
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] =
            e.is_directory() ? std::string("<dir>") : fx::ReadFile(e.path().string());
    return files;
}

// Tests that look for DEBUG: lines in the log call this before the run.
void PutDebug(const e2e::Bbs& bbs) { bbs.Put("DEBUG.XXX", ""); }

// The archivers as the generator lists them: extension, the program that
// must be installed, the table's add program, and the extraction command.
struct Archiver {
    std::string ext;
    std::string program;
    std::string add;
    std::string extract;
};
// The order counts: ArchiverOf falls back to the first element, and the table that tabwrite writes
// is expected in this order too. The static vector is built once, so references into it stay valid
// for the whole test program.
const std::vector<Archiver>& Archivers() {
    static const std::vector<Archiver> all = {{"ZIP", "zip", "zip -g", "unzip -o"},
                                              {"7Z", "7z", "7z -mx1", "7z e -y"},
                                              {"ARJ", "arj", "arj -e", "arj e -y"}};
    return all;
}
// The match is exact, including case. An unknown extension quietly yields the ZIP record, so a new
// test parameter needs its own entry in Archivers() or it would be tested with zip.
const Archiver& ArchiverOf(const std::string& ext) {
    for (const auto& a : Archivers())
        if (a.ext == ext) return a;
    return Archivers()[0];
}

// How many archivers the generator finds here, and so lists.
int InstalledArchivers() {
    int n = 0;
    // ZIP counts when both zip and unzip are there, since packing and unpacking are separate
    // programs; 7z and arj do both themselves. With zip, unzip and 7z but no arj the sum is 1 + 1
    // + 0 = 2.
    for (const auto& a : Archivers()) n += HaveProgram(a.program) && (a.ext != "ZIP" || HaveProgram("unzip"));
    return n;
}

// Unpacks `archive` into a fresh directory with the archiver itself and
// returns what came out.
std::map<std::string, std::string> Unpacked(const e2e::Bbs& bbs, const Archiver& a, const std::string& archive) {
    // The directory is removed first, so that members of an archive unpacked earlier in the same
    // tree cannot pass for members of this one.
    std::string dir = bbs.root + "unpacked-" + a.ext + "/";
    e2e::Bbs::RemoveTree(dir);
    fx::MakeDirs(dir);
    // Input comes from /dev/null so that an extractor that asks a question cannot wait for an
    // answer. The exit status is not looked at: a failed extraction shows as missing files in the
    // returned snapshot.
    ShellOut("cd " + Quoted(dir) + " && " + a.extract + " " + Quoted(archive) + " </dev/null >/dev/null 2>&1");
    return Snapshot(dir);
}

// Three areas, each list with one entry whose file is there.
std::vector<std::string> ThreeAreas(const e2e::Bbs& bbs) {
    // This order is the one in which the areas are added, and the tests expect the lists to reach
    // the archiver in it: UPLOADS, GAMES, SYSOP, then DIRS.DAT. It is not alphabetical, so sorted
    // output would be noticed.
    std::vector<std::string> names = {"UPLOADS", "GAMES", "SYSOP"};
    for (const auto& n : names) {
        bbs.AddArea(n, fx::AreaList({fx::Entry(n + ".ZIP", "The " + n + " file", "01/05/95", "SYSOP #1", 0, 1, 0, 7)}));
        bbs.PutAreaFile(n, n + ".ZIP", 7);
    }
    return names;
}

// A copy of the program in a directory of its own, with no generator beside it.
std::string LoneProgram(const e2e::Bbs& bbs) {
    // Running this copy takes the generator next to the built program out of reach, which the
    // table tests need for their cases with no generator anywhere.
    std::string dir = bbs.root + "bin/";
    fx::MakeDirs(dir);
    std::string copy = dir + "dirvelox";
    fs::copy_file(e2e::DefaultProgram(false), copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
}

// DVX_TOOLS_DIR has to be a string literal supplied by the build. The resulting path is also
// compared with the command line in the log, so it must be spelled as the program spells it.
std::string Generator() { return std::string(DVX_TOOLS_DIR) + "/tabwrite"; }

// A marker file as an interrupted run leaves it, older than the archive.
void LeaveMarker(const e2e::Bbs& bbs, const std::string& ext, const std::string& archive) {
    // The first line holds the extension alone; recovery appends it to DVX-BU. to get the
    // archive's name.
    bbs.Put("DIRVELOX.BUP", ext + "\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
    struct stat st;
    // Without an archive there is no time to go by, and the marker keeps the time at which it was
    // just written.
    if (::stat((bbs.main + archive).c_str(), &st) != 0) return;
    // Recovery refuses an archive older than the marker. The marker is written here after the
    // archive, the reverse of a real run, so its times are set to the archive's minus five
    // seconds; otherwise the restore under test would be turned down.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[0].tv_sec -= 5;
    times[1].tv_sec -= 5;
    ::utimensat(AT_FDCWD, (bbs.main + "DIRVELOX.BUP").c_str(), times, 0);
}

// The journal that an interrupted run leaves in the data directory: each
// list it wrote with its form before the run and the form it wrote.
void LeaveJournal(const e2e::Bbs& bbs, const std::vector<std::pair<std::string, std::string>>& wrote,
                  const std::map<std::string, std::string>& before) {
    // For each list the journal takes the name, the old bytes, and then the new form by path
    // together with the old length. That is why the new bytes go through a temporary file, which
    // is removed once its entry has ended.
    DosJournal j;
    int err = 0;
    // A failed ASSERT leaves this helper but not the test that called it, so the caller runs on
    // with an unfinished journal. ASSERT also requires that the function return void.
    ASSERT_TRUE(j.create(bbs.data + "DIRVELOX.JNL", err));
    for (const auto& [name, bytes] : wrote) {
        // at() throws for a name that the snapshot lacks, so each list in `wrote` must have been
        // there when `before` was taken.
        const std::string& old = before.at(name);
        const std::string form = bbs.root + "form";
        fx::WriteFile(form, bytes);
        ASSERT_TRUE(j.begin(name, err));
        ASSERT_TRUE(j.add_old(old.data(), old.size(), err));
        ASSERT_TRUE(j.end(form, static_cast<long long>(old.size()), err));
        ::unlink(form.c_str());
    }
    ASSERT_TRUE(j.seal(err));
    // The journal's file has to outlive j, because the program under test reads it at its next
    // start.
    j.forget();
}

// Compared byte for byte with the beginning of standard output, including the "\n\r" before the
// key prompt. Nothing may be printed ahead of it, and a change of the program's wording has to be
// repeated here.
const char* const kNotice =
    "Dirvelox v1.10 has determined that during the last processing session it either\n"
    "lost power or rebooted the computer before this program had a chance to finish.\n"
    "Dirvelox will now restore all your *.DIR & *.EXT files to their original status.\n"
    "\n\rPRESS ANY KEY!\r\n";

// ---- The backup with each archiver ------------------------------------------------

class WithArchiver : public ::testing::TestWithParam<std::string> {
protected:
    // A skip in SetUp keeps the test's body from running, so the tests below need no check of
    // their own for the archiver.
    void SetUp() override {
        if (!HaveProgram(ArchiverOf(GetParam()).program)) GTEST_SKIP() << ArchiverOf(GetParam()).program << " is not installed";
    }
};

TEST_P(WithArchiver, ARunWithoutSlashCBangArchivesEveryListAndThenDirsDatUnderTheirPlainNames) {
    const Archiver& a = ArchiverOf(GetParam());
    e2e::Bbs bbs;
    bbs.Chain();
    std::vector<std::string> names = ThreeAreas(bbs);
    PutDebug(bbs);
    // Taken before the run: the archive has to hold the lists as they were when the run began.
    std::map<std::string, std::string> before = Snapshot(bbs.data);
    // The archive holds the lists and DIRS.DAT, so a USER.LST in the data directory is not
    // expected in it. Erasing a name that is not there does nothing.
    before.erase("USER.LST");

    e2e::RunResult r = e2e::Run(bbs, {"/C" + a.ext, "/S"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    // The missing table was generated by the generator beside the program.
    EXPECT_TRUE(InOrder(log, {"ERR: Dirvelox could not locate DVFILES.DAT!",
                              "DEBUG: CommandLine: " + Quoted(Generator()), "DVFILES.DAT in use is current (rev. 1)",
                              "Backing-up using " + a.add}))
        << Joined(log);
    // The add program's text with a space after it selects the archiving runs alone and leaves out
    // the generator's command line, which is logged with the same DEBUG prefix.
    std::vector<std::string> runs = Starting(log, "DEBUG: CommandLine: " + a.add + " ");
    std::vector<std::string> want;
    // Each is given its copy in the backup's own directory.
    for (const auto& n : names) want.push_back(Quoted("./" + n + ".DIR"));
    // The area table goes in last, after all the lists.
    want.push_back(Quoted("./DIRS.DAT"));
    // This has to be an ASSERT: the loop below indexes runs by the size of want and would read
    // past its end if a run were missing.
    ASSERT_EQ(runs.size(), want.size()) << Joined(log);
    // The record's add option stands between the program and the archive's name, which is given
    // without an extension. For ARJ the first line ends in: arj -e a DVX-BU './UPLOADS.DIR', and
    // for ZIP in: zip -g -j DVX-BU './UPLOADS.DIR'.
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(runs[i], "DEBUG: CommandLine: " + a.add + " " + (a.ext == "ZIP" ? "-j" : "a") + " DVX-BU " + want[i]);

    const std::string archive = "DVX-BU." + a.ext;
    // Archivers add an extension of their own, zip for one a lower-case .zip, so names in both
    // cases are collected: a file left under the archiver's spelling makes the comparison fail.
    // The snapshot is sorted, which puts the archive before its .DVX companion.
    std::vector<std::string> in_main;
    for (const auto& [name, bytes] : Snapshot(bbs.main))
        if (name.rfind("DVX-BU", 0) == 0 || name.rfind("dvx-bu", 0) == 0) in_main.push_back(name);
    EXPECT_EQ(in_main, (std::vector<std::string>{archive, archive + ".DVX"}))
        << "the archive keeps its DOS name only, beside the record of the run";
    // A new archive is built in a directory whose name begins with DVX-NEW-. After a finished run
    // none may be left in the main directory.
    for (const auto& [name, bytes] : Snapshot(bbs.main)) EXPECT_NE(name.rfind("DVX-NEW-", 0), 0u) << name << " stays";
    EXPECT_EQ(Unpacked(bbs, a, bbs.main + archive), before) << "every list and DIRS.DAT, byte for byte";
}

TEST_P(WithArchiver, ARunCutOffIsRestoredFromItsArchiveAtTheNextStartWhateverItsCommandLine) {
    const Archiver& a = ArchiverOf(GetParam());
    const std::string archive = "DVX-BU." + a.ext;
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    PutDebug(bbs);
    // Has to come before the first run, which rewrites the lists. The archive holds these older
    // forms, and they are what each recovery below is measured against.
    std::map<std::string, std::string> original = Snapshot(bbs.data);
    // A run of its own makes the archive (and rewrites the lists).
    ASSERT_EQ(e2e::Run(bbs, {"/C" + a.ext, "/Z"}).code, 0);
    ASSERT_TRUE(bbs.Has(archive));
    const std::string archived = bbs.Get(archive);

    // The three command lines are no switch, the help switch and a run with backups turned off.
    // Recovery has to come before the switches take effect, which is why the help text must be
    // absent from the log.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"/?"}, std::vector<std::string>{"/S", "/C!"}}) {
        SCOPED_TRACE(args.empty() ? "no switches" : args[0]);
        // What an interrupted run leaves: its marker, its journal and
        // half-written lists.
        LeaveMarker(bbs, a.ext, archive);
        // In the first pass the current SYSOP.DIR is the form that the /Z run wrote, and the
        // journal is what ties it to the interrupted run. In later passes recovery has already put
        // the original back, so the old and new forms are the same. UPLOADS.DIR and GAMES.DIR are
        // not journaled: they come back because one is broken and the other gone.
        LeaveJournal(bbs, {{"SYSOP.DIR", bbs.GetData("SYSOP.DIR")}}, original);
        bbs.PutData("UPLOADS.DIR", "half a list");
        ::unlink((bbs.data + "GAMES.DIR").c_str());
        // The log is emptied so that the checks below see this pass and not lines of an earlier
        // one.
        bbs.Put(e2e::kLogName, "");

        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 0) << r.Describe();
        // Comparing the whole directory checks more than the lists: a copied archive or a journal
        // left behind would be an extra entry and fail here too.
        EXPECT_EQ(Snapshot(bbs.data), original) << "every list as it was, no copy of the archive left";
        EXPECT_EQ(r.out.rfind(kNotice, 0), 0u) << r.out;
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_EQ(bbs.Get(archive), archived) << "the archive stays";
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        // The logged COPY names the data directory without its final slash, hence the substr that
        // drops one character. The archiver count comes from the table that the first run had
        // generated.
        EXPECT_TRUE(InOrder(log, {"DEBUG: Extracting out " + archive + " for crash recovery",
                                  "DEBUG: There are " + std::to_string(InstalledArchivers()) + " archivers supported",
                                  "DEBUG: CommandLine: COPY " + archive + " " + bbs.data.substr(0, bbs.data.size() - 1) + " /V"}))
            << Joined(log);
        EXPECT_TRUE(Has(log, "               Reason: Backup archive extraction successful!")) << Joined(log);
        EXPECT_FALSE(Has(log, "/?  -- Display the help screens, normal exit.")) << Joined(log);
    }
}

// An archiver that ends with status 0 and leaves a list out makes no backup,
// whether its archive is read in-process (ZIP, 7Z) or extracted (ARJ).
TEST_P(WithArchiver, AnArchiveThatLacksAListDoesNotReplaceThePreviousOne) {
    const Archiver& a = ArchiverOf(GetParam());
    const std::string archive = "DVX-BU." + a.ext;
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    // Not a real archive, just bytes that can be recognised: the test asks whether the file was
    // touched, not whether it can be read.
    bbs.Put(archive, "the last backup");
    fx::WriteFile(bbs.root + "thearc", "#!/bin/sh\ncase \"$*\" in *GAMES*) exit 0;; esac\nexec " + a.add + " \"$@\"\n");
    ::chmod((bbs.root + "thearc").c_str(), 0755);
    // Splits the extraction command at its first space, since the table keeps the program and its
    // options in separate fields: "7z e -y" gives "7z" and, past the space, "e -y".
    const std::string extractor = a.extract.substr(0, a.extract.find(' '));
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec(a.ext, extractor, a.extract.substr(extractor.size() + 1), "thearc",
                                                       a.ext == "ZIP" ? "-j" : "a")}));
    const std::map<std::string, std::string> before = Snapshot(bbs.data);
    e2e::RunOpts opts;
    // The tree's root goes to the front of PATH so that the record's bare name thearc is found,
    // while the real archivers behind it stay reachable.
    opts.env = {{"PATH", bbs.root + ":" + std::getenv("PATH")}};
    e2e::RunResult r = e2e::Run(bbs, {"/C" + a.ext, "/S"}, opts);
    EXPECT_EQ(r.code, 18) << r.Describe();
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: The new backup archive is not sound: GAMES.DIR is not in it -- " + archive +
                                                " stays as it was!"))
        << e2e::Log(bbs);
    EXPECT_EQ(bbs.Get(archive), "the last backup");
    EXPECT_EQ(Snapshot(bbs.data), before);
    for (const auto& [name, bytes] : Snapshot(bbs.main)) EXPECT_NE(name.rfind("DVX-NEW-", 0), 0u) << name << " stays";
}

// The parameter itself becomes the end of the test's name. GoogleTest accepts letters, digits and
// underscores there and wants the names to differ, so an extension with other characters would
// need converting.
INSTANTIATE_TEST_SUITE_P(Archivers, WithArchiver, ::testing::Values("ZIP", "7Z", "ARJ"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// ---- A run that can change nothing makes no backup ------------------------------

// A report after a fix leaves the fix run's archive the undo of that fix:
// no marker, no record, no temporary area list, no table, no archive.
TEST(Backup, AReportAfterAFixRunKeepsTheFixRunsArchive) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // The second case asks for ARJ so that a backup made by mistake would appear under another
    // name; DVX-BU.ARJ is therefore among the files that must not exist.
    for (const Case& c : {Case{"a report-only run", {"/RA"}}, Case{"no changing switch", {"/RS", "/CARJ"}},
                          Case{"no switch at all", {}}}) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        PutDebug(bbs);
        const std::map<std::string, std::string> before = Snapshot(bbs.data);
        ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
        const std::string archive = bbs.Get("DVX-BU.ZIP");
        // Confirms that the fix run's archive holds the lists from before the fix. Without this,
        // keeping its bytes unchanged below would not show that the fix can still be undone.
        EXPECT_EQ(Unpacked(bbs, ArchiverOf("ZIP"), bbs.main + "DVX-BU.ZIP"), before);
        ::unlink((bbs.main + "DVFILES.DAT").c_str());
        // The table was removed just above as well: if the run asked the generator for a new one,
        // DVFILES.DAT would be back and the check below would see it.
        bbs.Put(e2e::kLogName, "");

        // That no marker is written while such a run lasts: StartUp's test of the marker.
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), archive) << "the archive is still the fix run's";
        for (const char* none : {"DIRVELOX.BUP", "DIRVELOX.WRK", "($).($)", "DVFILES.DAT", "DVX-BU.ARJ"})
            EXPECT_FALSE(bbs.Has(none)) << none;
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(InOrder(log, {"DEBUG: Making archival backups: YES", "DEBUG:         Working disk is: " + bbs.main,
                                  "No list can change in this run -- no backup is made."}))
            << Joined(log);
        EXPECT_FALSE(Has(log, "DEBUG: Using temp. file ($).($) to backup all dirs...")) << Joined(log);
        // The third prefix ends in a quote because the generator is logged as a quoted path; it
        // catches a generator run just as the first two catch the archivers.
        for (const char* command : {"DEBUG: CommandLine: zip", "DEBUG: CommandLine: arj", "DEBUG: CommandLine: '"})
            EXPECT_TRUE(Starting(log, command).empty()) << command << "\n" << Joined(log);
    }
}

// ---- Which areas, which archive --------------------------------------------------

TEST(Backup, WithAnInclusionFileOnlyItsAreasAreArchivedInItsOrder) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    PutDebug(bbs);
    // A line longer than the backup's nine-character pieces: only its tail
    // before the star counts, the area J, which has no list: no archiver is
    // given a list that is not there.
    bbs.Put("AREAS.INC", "SYSOP*\nABCDEFGHIJ*\nUPLOADS*\n");
    e2e::RunResult r = e2e::Run(bbs, {"/IAREAS.INC", "/S"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> runs = Starting(e2e::Stamped(e2e::Log(bbs)), "DEBUG: CommandLine: zip ");
    EXPECT_EQ(runs, (std::vector<std::string>{"DEBUG: CommandLine: zip -g -j DVX-BU './SYSOP.DIR'",
                                              "DEBUG: CommandLine: zip -g -j DVX-BU './UPLOADS.DIR'",
                                              "DEBUG: CommandLine: zip -g -j DVX-BU './DIRS.DAT'"}));
    // unzip -Z1 prints the member names one to a line in archive order, so one comparison checks
    // which lists are in and their order.
    EXPECT_EQ(ShellOut("unzip -Z1 " + Quoted(bbs.main + "DVX-BU.ZIP")), "SYSOP.DIR\nUPLOADS.DIR\nDIRS.DAT\n");
    EXPECT_TRUE(Has(e2e::Stamped(e2e::Log(bbs)), bbs.data + "J.DIR is not there and is not backed up."));
}

TEST(Backup, AnOldArchiveInAnyCaseIsReplacedNeverAddedTo) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    // STALE.DIR belongs to no area. Finding it in an archive afterwards means that the archive is
    // the old one or was added to.
    fx::WriteFile(bbs.root + "STALE.DIR", "an old list");
    for (const char* old : {"DVX-BU.ZIP", "dvx-bu.zip"})
        ShellOut("zip -j " + Quoted(bbs.main + old) + " " + Quoted(bbs.root + "STALE.DIR") + " >/dev/null");
    // Both spellings must exist as separate files for the test to mean anything, which takes a
    // file system that tells upper from lower case.
    ASSERT_TRUE(bbs.Has("dvx-bu.zip"));
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    // The other case counts as an older generation: kept, never added to.
    EXPECT_EQ(ShellOut("unzip -Z1 " + Quoted(bbs.main + "dvx-bu.zip")), "STALE.DIR\n");
    EXPECT_EQ(ShellOut("unzip -Z1 " + Quoted(bbs.main + "DVX-BU.ZIP")), "UPLOADS.DIR\nGAMES.DIR\nSYSOP.DIR\nDIRS.DAT\n");
    // With no older generation to be kept, the lower-case archive that survived the first run has
    // to go in this one.
    r = e2e::Run(bbs, {"/S", "--keep-backups=0"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_FALSE(bbs.Has("dvx-bu.zip")) << "past the generations kept";
}

TEST(Backup, AnOldArchiveThatCannotBeRemovedStopsTheBackupBeforeAnythingIsAdded) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    fx::MakeDirs(bbs.main + "DVX-BU.ZIP/");  // in the way: no rename can replace it
    const std::map<std::string, std::string> before = Snapshot(bbs.data);
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 18) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    EXPECT_TRUE(InOrder(log, {"ERR: DVX-BU.ZIP is a directory -- no backup archive can take its place!",
                              "               Reason: Could not create archival backups!"}))
        << Joined(log);
    // No "Backing-up" line may appear: the obstacle has to be found before an archiver is chosen
    // and started, not after it has done its work.
    EXPECT_FALSE(Has(log, "Backing-up using zip")) << Joined(log);
    // zip given the bare name DVX-BU would make DVX-BU.zip, so this looks for an archive that was
    // made in spite of the obstacle.
    EXPECT_FALSE(bbs.Has("DVX-BU.zip"));
    EXPECT_TRUE(fs::is_directory(bbs.main + "DVX-BU.ZIP"));
    EXPECT_EQ(Snapshot(bbs.data), before);
}

TEST(Backup, ShellSyntaxInAnAreaNameOrTheDataPathIsArchivedAsANameAndRunsNothing) {
    e2e::Bbs bbs;
    // A quote and blanks in the path test the quoting of the directory too. The path is set before
    // Chain() so that the drop file and the areas added afterwards use it.
    bbs.data = bbs.root + "it's my data/";
    fx::MakeDirs(bbs.data);
    bbs.Chain();
    // Pasted unquoted into a shell command, the last two names would run id and leave files X and
    // Q in the working directory, and the semicolon in the first would end the archiver's command
    // early.
    const std::vector<std::string> names = {"A;id>P", "$(id>X)", "`id>Q`"};
    for (const auto& n : names) bbs.AddArea(n, fx::AreaList({}));
    std::map<std::string, std::string> before = Snapshot(bbs.data);

    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ShellOut("unzip -Z1 " + Quoted(bbs.main + "DVX-BU.ZIP")),
              "A;id>P.DIR\n$(id>X).DIR\n`id>Q`.DIR\nDIRS.DAT\n");
    EXPECT_EQ(Unpacked(bbs, ArchiverOf("ZIP"), bbs.main + "DVX-BU.ZIP"), before);
    // The files are looked for in all three directories, so the check does not depend on which of
    // them the commands run in.
    for (const std::string& dir : {bbs.root, bbs.main, bbs.data})
        for (const char* canary : {"P", "X", "Q"}) EXPECT_FALSE(fx::FileExists(dir + canary)) << dir << canary;
}

TEST(Backup, AnAreaWhoseNameWouldReachOutsideTheDataDirectoryIsNotArchived) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.AddArea("UPLOADS", fx::AreaList({}));
    // The record is appended to DIRS.DAT directly, and OUT.DIR is put where ../OUT leads from the
    // data directory. The file exists, so it is the check of the name, not a missing list, that
    // keeps it out of the archive.
    bbs.PutData("DIRS.DAT", bbs.GetData("DIRS.DAT") + fx::DirRec("Outside", "../OUT", bbs.Area("OUT")));
    bbs.Put("OUT.DIR", "a file beside the data directory");
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    // The backup itself goes through without this area, and the run goes on; code 8 instead of 18
    // tells the two outcomes apart.
    EXPECT_EQ(r.code, 8) << r.Describe();  // the pass passes the area over too
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: ../OUT.DIR is not backed up: an area's name must be a plain file name!"))
        << e2e::Log(bbs);
    EXPECT_EQ(ShellOut("unzip -Z1 " + Quoted(bbs.main + "DVX-BU.ZIP")), "UPLOADS.DIR\nDIRS.DAT\n");
}

// ---- The archiver table ---------------------------------------------------------------

// A table whose records do not give a backup: the backup fails with code 18
// after the lookup's lines, and an archive of the wanted kind stays as it was.
TEST(ArchiverTable, ATableWithoutAWorkingRecordForTheExtensionEndsTheRunWithCode18) {
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        const char* old_archive;  // lies in the main directory before the run
        bool old_kept;
    };
    // In the last case the first record's archiver is `true`, which succeeds and writes nothing.
    // The failure is found because no archive appeared, and the working ZIP record behind it is
    // not tried. The lower-case case has a zip record and asks for zip, and still no match may be
    // found.
    const std::vector<Case> cases = {
        {"extension not listed", {fx::ZipRec()}, {"/CARJ"},
         {"DEBUG: Number of archivers (BU): 1", "ERR: No match found for archive type."}, "DVX-BU.ARJ", true},
        {"header only", {}, {}, {"DEBUG: Number of archivers (BU): 0", "ERR: No match found for archive type."},
         "DVX-BU.ZIP", true},
        {"lower-case extension", {fx::ArcRec("zip", "unzip", "-o", "zip", "-j")}, {"/Czip"},
         {"DEBUG: Number of archivers (BU): 1", "ERR: No match found for archive type."}, "DVX-BU.ZIP", true},
        {"the first of two records wins", {fx::ArcRec("ZIP", "unzip", "-o", "true", ""), fx::ZipRec()}, {},
         {"DEBUG: Number of archivers (BU): 2", "Backing-up using true", "ERR: Dirvelox could not locate DVX-BU.ZIP!",
          "ERR: Unknown error creating backup archive!"},
         "DVX-BU.ZIP", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        PutDebug(bbs);
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", c.records));
        bbs.Put(c.old_archive, "the last backup");
        std::map<std::string, std::string> data = Snapshot(bbs.data);
        std::vector<std::string> args = c.args;
        args.push_back("/S");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 18) << r.Describe();
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        // Frames each case's lines: the table is accepted first, then come the lookup's own lines,
        // then the reason for the end. InOrder checks the sequence, so a lookup ahead of the
        // revision check would fail.
        std::vector<std::string> want = {"DVFILES.DAT in use is current (rev. 1)"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("               Reason: Could not create archival backups!");
        EXPECT_TRUE(InOrder(log, want)) << Joined(log);
        EXPECT_EQ(bbs.Has(c.old_archive) && bbs.Get(c.old_archive) == "the last backup", c.old_kept);
        EXPECT_EQ(Snapshot(bbs.data), data);
        // A marker left by a failed backup would make the next start attempt a recovery although
        // no list was changed.
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    }
}

// How a missing or stale table is dealt with. `generator` is a script put
// into the main directory under that name; the program runs from a copy
// with no generator beside it unless `beside`.
TEST(ArchiverTable, AMissingOrStaleTableIsGeneratedOrTheRunSaysWhyNot) {
    // `table` uses nullptr for no file, while `generator` uses "" for none; the test relies on
    // this when it tests the pointer of one and the first character of the other.
    struct Case {
        const char* what;
        const char* table;      // revision text of the table present, nullptr: none
        const char* generator;  // name of the generator in the main directory, "" for none
        const char* writes;     // what it writes: "stale" (revision 0) or "real" (the real generator)
        bool beside;            // the program's own directory holds the real generator
        int code;
        // Counts the runs of the script in the main directory. The real generator beside the
        // program leaves no trace of this kind, so the "x1" case expects 0 although its table is
        // regenerated.
        int generator_runs;
        std::vector<std::string> lines;
    };
    // A stale table allows one attempt at an update. If the table was missing, it is generated
    // first, found stale and updated once more, which makes two runs before the program gives up.
    // In the case "stale again" the real generator lies beside the program, yet the one in the
    // main directory is used. The generator's name is spelled in three ways, so it has to be found
    // whatever its case.
    const std::vector<Case> cases = {
        {"missing, no generator anywhere", nullptr, "", "", false, 18, 0,
         {"ERR: Dirvelox could not locate DVFILES.DAT!", "ERR: Dirvelox could not locate TABWRITE.EXE!",
          "ERR: Could not find DVFILES.DAT -or- TABWRITE.EXE!"}},
        {"stale, no generator anywhere", "0", "", "", false, 18, 0,
         {"DVFILES.DAT is not current - you have 0 and need 1", "ERR: Dirvelox could not locate TABWRITE.EXE!",
          "No TABWRITE.EXE is present, can't attempt update!"}},
        {"stale, text that is no number", "x1", "", "", true, 0, 0,
         {"DVFILES.DAT is not current - you have x1 and need 1", "Attempting to update DVFILES.DAT to revision 1",
          "DVFILES.DAT in use is current (rev. 1)", "Backing-up using zip -g"}},
        {"stale, regenerated by tabwrite.exe in the main directory", "0", "tabwrite.exe", "real", false, 0, 1,
         {"DVFILES.DAT is not current - you have 0 and need 1", "Attempting to update DVFILES.DAT to revision 1",
          "DVFILES.DAT in use is current (rev. 1)", "Backing-up using zip -g"}},
        {"stale, and the generator writes a stale one again", "0", "TABWRITE.EXE", "stale", true, 18, 1,
         {"DVFILES.DAT is not current - you have 0 and need 1", "Attempting to update DVFILES.DAT to revision 1",
          "DVFILES.DAT is not current - you have 0 and need 1",
          "TABWRITE.EXE is creating invalid DVFILES.DAT.  Get new TABWRITE.EXE!"}},
        {"missing, and the generator writes a stale one: two runs", nullptr, "TabWrite.Exe", "stale", false, 18, 2,
         {"ERR: Dirvelox could not locate DVFILES.DAT!", "DVFILES.DAT is not current - you have 0 and need 1",
          "Attempting to update DVFILES.DAT to revision 1", "DVFILES.DAT is not current - you have 0 and need 1",
          "TABWRITE.EXE is creating invalid DVFILES.DAT.  Get new TABWRITE.EXE!"}},
        {"a higher revision is current", "7", "", "", false, 0, 0,
         {"DVFILES.DAT in use is current (rev. 1)", "Backing-up using zip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        if (c.table) bbs.Put("DVFILES.DAT", fx::DvFiles(c.table, {fx::ZipRec()}));
        if (*c.generator) {
            bbs.Put("stale.dat", fx::DvFiles("0", {fx::ZipRec()}));
            // The script appends a line to generator.runs at each start and uses relative names,
            // so it works when started in the main directory. The "real" kind then becomes the
            // real generator through exec; the other copies the prepared table of revision 0.
            std::string script = std::string("#!/bin/sh\necho run >>generator.runs\n") +
                                 (std::string(c.writes) == "real" ? "exec " + Quoted(Generator()) + "\n"
                                                                  : "cp stale.dat DVFILES.DAT\n");
            bbs.Put(c.generator, script);
            ::chmod((bbs.main + c.generator).c_str(), 0755);
        }
        e2e::RunOpts opts;
        if (!c.beside) opts.program = LoneProgram(bbs);
        e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(InOrder(log, c.lines)) << Joined(log);
        // A generator that did not run leaves no file, which is read as empty text and counts as
        // 0.
        EXPECT_EQ(e2e::CountOf(bbs.Has("generator.runs") ? bbs.Get("generator.runs") : "", "run"),
                  static_cast<std::size_t>(c.generator_runs));
        EXPECT_EQ(bbs.Has("DVX-BU.ZIP"), c.code == 0);
    }
}

// ---- The generator ------------------------------------------------------------------

// A directory of stand-in programs, so the generator's PATH holds exactly them.
std::string FakePath(const e2e::Bbs& bbs, const std::vector<std::string>& programs) {
    // Empty scripts will do: tabwrite has to find the names as executables on PATH, and nothing
    // here depends on what they do. An empty program list gives an empty directory, and so a table
    // without records.
    std::string dir = bbs.root + "path/";
    fx::MakeDirs(dir);
    for (const auto& p : programs) {
        fx::WriteFile(dir + p, "#!/bin/sh\n");
        ::chmod((dir + p).c_str(), 0755);
    }
    return dir;
}

TEST(Generator, TabwriteListsTheArchiversOnPathInTheTableLayout) {
    struct Case {
        std::vector<std::string> programs;
        std::vector<std::string> records;
    };
    const std::string zip = fx::TabwriteZipRec(), sevenz = fx::Tabwrite7zRec(),
                      arj = fx::ArcRec("ARJ", "arj", "e -y", "arj -e", "a");
    // zip without unzip yields no record, since such an archive could not be unpacked. The last
    // case names arj before 7z and still expects 7Z first: the table's order is the generator's
    // own.
    for (const Case& c : {Case{{}, {}}, Case{{"zip", "unzip"}, {zip}}, Case{{"zip"}, {}},
                          Case{{"zip", "unzip", "7z", "arj"}, {zip, sevenz, arj}}, Case{{"arj", "7z"}, {sevenz, arj}}}) {
        SCOPED_TRACE(std::to_string(c.programs.size()) + " programs");
        e2e::Bbs bbs;
        std::string path = FakePath(bbs, c.programs);
        // The older table has a lower-case name and is read back under it, so the generator must
        // take over the existing spelling.
        bbs.Put("dvfiles.dat", "an older table");  // replaced, not joined by a second
        // The PATH assignment holds for the generator alone, which is started by its full path.
        // The echo adds its exit status to the captured output, where it can be checked together
        // with the messages.
        std::string out = ShellOut("cd " + Quoted(bbs.main) + " && PATH=" + Quoted(path) + " " + Quoted(Generator()) +
                                   "; echo \"exit $?\"");
        EXPECT_TRUE(e2e::Contains(out, "exit 0")) << out;
        EXPECT_EQ(bbs.Get("dvfiles.dat"), fx::DvFilesByTabwrite(c.records));
        std::map<std::string, std::string> left = Snapshot(bbs.main);
        // The data directory lies inside the main directory and is taken out of the count, which
        // leaves the table as the one entry allowed.
        left.erase("data");
        EXPECT_EQ(left.size(), 1u) << "only the table, no temporary file";
    }
}

TEST(Generator, TabwriteThatCannotWriteTheTableSaysSoAndLeavesNothing) {
    e2e::Bbs bbs;
    // The subdirectory makes DVFILES.DAT a directory that is not empty, so neither a rename over
    // it nor a plain removal can make room for the table.
    fx::MakeDirs(bbs.main + "DVFILES.DAT/in-the-way");  // a directory where the table goes
    std::string out =
        ShellOut("cd " + Quoted(bbs.main) + " && " + Quoted(Generator()) + " 2>&1; echo \"exit $?\"");
    EXPECT_TRUE(e2e::Contains(out, "tabwrite: cannot write DVFILES.DAT")) << out;
    EXPECT_FALSE(e2e::Contains(out, "exit 0")) << out;
    std::map<std::string, std::string> left = Snapshot(bbs.main);
    left.erase("data");
    EXPECT_EQ(left.size(), 1u) << "no temporary file stays";
}

// ---- Crash recovery that cannot restore ------------------------------------------------

TEST(Recovery, ARecoveryThatCannotRestoreSaysWhyAndLeavesTheListsAlone) {
    struct Case {
        const char* what;
        const char* marker_ext;
        bool archive;   // a zip archive of the lists lies in the main directory
        bool older;     // it is older than the marker
        const char* table;  // "zip", "none" (no table) or "other" (no ZIP record)
        int code;
        bool notice;
        std::vector<std::string> lines;
    };
    // Code 7 means that no usable archive was found; code 5 means that there was one but it could
    // not be unpacked. The notice to the user belongs to the second kind, since it announces a
    // restore. An empty marker gives an empty extension, and so the name "DVX-BU." with nothing
    // after the dot.
    const std::vector<Case> cases = {
        {"no archive", "ZIP", false, false, "zip", 7, false,
         {"ERR: Dirvelox could not locate DVX-BU.ZIP!", "               Reason: Could not find DVX-BU.ZIP for crash recovery!"}},
        {"empty marker", "", false, false, "zip", 7, false,
         {"ERR: Dirvelox could not locate DVX-BU.!", "               Reason: Could not find DVX-BU. for crash recovery!"}},
        {"archive older than the marker", "ZIP", true, true, "zip", 7, false,
         {"ERR: DVX-BU.ZIP is older than DIRVELOX.BUP: it is no backup of the interrupted run and is not restored!",
          "               Reason: DVX-BU.ZIP is older than DIRVELOX.BUP and is not restored; no record "
          "names the lists of the interrupted run"}},
        {"no table", "ZIP", true, false, "none", 5, true,
         {"Could not open DVFILES.DAT for crash recovery", "               Reason: Could NOT dearchive backup data files!"}},
        {"no archiver for the extension", "ZIP", true, false, "other", 5, true,
         {"DEBUG: There are 1 archivers supported", "No known archive type found for DVX-BU.*",
          "               Reason: Could NOT dearchive backup data files!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        PutDebug(bbs);
        // zip runs inside the data directory, so *.DIR expands to the lists there and ../ is the
        // main directory.
        if (c.archive) ShellOut("cd " + Quoted(bbs.data) + " && zip -j ../DVX-BU.ZIP *.DIR DIRS.DAT >/dev/null");
        if (std::string(c.table) == "zip") bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        if (std::string(c.table) == "other") bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ARJ", "arj", "e -y", "arj -e", "a")}));
        bbs.Put("DIRVELOX.BUP", std::string(c.marker_ext) + (*c.marker_ext ? "\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n" : ""));
        if (c.archive) {
            struct stat st;
            ASSERT_EQ(::stat((bbs.main + "DVX-BU.ZIP").c_str(), &st), 0);
            struct timespec t[2] = {st.st_mtim, st.st_mtim};
            // For the older case the marker's time is set one nanosecond past the archive's. A
            // value of 999999999 would become 1000000000, which is not a valid nanosecond count,
            // so it wraps to 0 and carries into the seconds. Otherwise the marker is set five
            // seconds before the archive, as after a real backup.
            if (c.older) {
                // One nanosecond is enough to tell them apart.
                if (++t[1].tv_nsec == 1000000000) {
                    t[1].tv_nsec = 0;
                    ++t[1].tv_sec;
                }
            } else {
                t[1].tv_sec -= 5;
            }
            t[0] = t[1];
            ::utimensat(AT_FDCWD, (bbs.main + "DIRVELOX.BUP").c_str(), t, 0);
        }
        bbs.PutData("UPLOADS.DIR", "half a list");
        // Taken after a list was broken on purpose: a recovery that fails has to leave even the
        // broken list as it found it.
        std::map<std::string, std::string> data = Snapshot(bbs.data);

        e2e::RunResult r = e2e::Run(bbs, {"/?"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(Snapshot(bbs.data), data);
        EXPECT_EQ(r.out.rfind(kNotice, 0) == 0, c.notice) << r.out;
        // The marker goes although nothing was restored; otherwise each later start would run into
        // the same failure and do no work.
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP")) << "recovery is tried once";
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(InOrder(log, c.lines)) << Joined(log);
    }
}

// The marker's first line is ZI and a line end. Reading a fixed three characters would take the
// carriage return into the extension.
TEST(Recovery, AMarkerWithATwoLetterExtensionRecoversFromThatArchive) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    std::map<std::string, std::string> original = Snapshot(bbs.data);
    ShellOut("cd " + Quoted(bbs.data) + " && zip -j ../DVX-BU.zip *.DIR DIRS.DAT >/dev/null && mv ../DVX-BU.zip ../DVX-BU.ZI");
    // The ZIP record stands in front, so a lookup that is content with the first two letters would
    // pick the wrong one.
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec(), fx::ArcRec("ZI", "unzip", "-o", "zip", "-j")}));
    LeaveMarker(bbs, "ZI", "DVX-BU.ZI");
    bbs.PutData("SYSOP.DIR", "");
    e2e::RunResult r = e2e::Run(bbs, {});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(Snapshot(bbs.data), original);
}

TEST(Recovery, WhenTheDataDirectoryIsTheMainDirectoryTheArchiveIsExtractedInPlaceAndKept) {
    // CHAIN.TXT names the main directory, or leaves the line empty.
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "empty line");
        e2e::Bbs bbs;
        // Set before the areas are added, so that the lists and DIRS.DAT land in the main
        // directory.
        bbs.data = bbs.main;
        bbs.Chain(named ? bbs.main : "");
        ThreeAreas(bbs);
        ShellOut("cd " + Quoted(bbs.main) + " && zip -j DVX-BU.ZIP *.DIR DIRS.DAT >/dev/null");
        // Both are read before the list is damaged below; they are what recovery has to bring back
        // and to leave alone.
        const std::string uploads = bbs.Get("UPLOADS.DIR"), archive = bbs.Get("DVX-BU.ZIP");
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        LeaveMarker(bbs, "ZIP", "DVX-BU.ZIP");
        bbs.Put("UPLOADS.DIR", "half a list");
        e2e::RunResult r = e2e::Run(bbs, {});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(bbs.Get("UPLOADS.DIR"), uploads);
        // Here the archive already lies where it is unpacked. Removing it afterwards, as is done
        // with a copy in a separate data directory, would destroy the backup itself.
        EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), archive);
    }
}

TEST(Recovery, AnExtractorThatCannotBeStartedEndsWithCode5AndLeavesNoCopyInTheDataDirectory) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    ShellOut("cd " + Quoted(bbs.data) + " && zip -j ../DVX-BU.ZIP *.DIR DIRS.DAT >/dev/null");
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
    LeaveMarker(bbs, "ZIP", "DVX-BU.ZIP");
    bbs.PutData("UPLOADS.DIR", "half a list");
    e2e::RunOpts opts;
    // The shell for the extractor is taken from COMSPEC. Pointing it at a file that does not exist
    // makes the start itself fail, which is a different path from an extractor that runs and
    // returns an error.
    opts.env = {{"COMSPEC", bbs.root + "no-such-shell"}};
    e2e::RunResult r = e2e::Run(bbs, {}, opts);
    EXPECT_EQ(r.code, 5) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), "half a list");
    // The archive is copied to the data directory before extraction, so the copy has to be removed
    // on this failure as well.
    EXPECT_FALSE(bbs.HasData("DVX-BU.ZIP"));
    EXPECT_TRUE(bbs.Has("DVX-BU.ZIP")) << "the archive stays";
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: Dirvelox could not locate unzip -o '" + bbs.data + "DVX-BU.ZIP'!"))
        << e2e::Log(bbs);
}

// ---- A recovery never undoes the BBS ---------------------------------------------------
// The interrupted state of each case, built on a BBS of three areas whose
// lists (and DIRS.DAT) lie in the archive; then the next start.
TEST(Recovery, ARecoveryPutsBackOnlyWhatTheRunWroteOrWhatIsBrokenAndSaysSo) {
    // `leave` changes the tree after the common setup has written the marker and archive, and may
    // replace parts of it, such as the table. `check` gets the snapshot from before the damage.
    // The checks that apply to every case stand in the loop.
    struct Case {
        const char* what;
        std::function<void(e2e::Bbs&)> leave;  // beyond the marker and the archive
        int code;
        std::function<void(const e2e::Bbs&, const std::map<std::string, std::string>&)> check;
    };
    const std::string half = "half a list";
    const std::vector<Case> cases = {
        {"a relative data directory, with a stray table and list in the main directory",
         [&](e2e::Bbs& bbs) {
             // Writes the drop file again, this time with a relative path in DOS form. The stray
             // files in the main directory have the same names as the real ones, so a path
             // resolved wrongly would pick them up or overwrite them.
             bbs.Chain("data\\");
             bbs.Put("DIRS.DAT", "a stray table");
             bbs.Put("UPLOADS.DIR", "a stray list");
             bbs.PutData("UPLOADS.DIR", half);
         },
         0,
         [&](const e2e::Bbs& bbs, const std::map<std::string, std::string>& original) {
             EXPECT_EQ(Snapshot(bbs.data), original) << "restored, and nothing copied over it";
             EXPECT_EQ(bbs.Get("UPLOADS.DIR"), "a stray list");
         }},
        {"a marker of mode 0444",
         [&](e2e::Bbs& bbs) {
             // The marker is then made read-only. It still has to be read and removed, as the
             // common check after the run demands for this case too.
             bbs.PutData("UPLOADS.DIR", half);
             ::chmod((bbs.main + "DIRVELOX.BUP").c_str(), 0444);
         },
         0,
         [&](const e2e::Bbs& bbs, const std::map<std::string, std::string>& original) {
             EXPECT_EQ(Snapshot(bbs.data), original);
         }},
        {"an extractor that fails",
         [&](e2e::Bbs& bbs) {
             // `false` ends with status 1 and unpacks nothing, so the broken list has to stay as
             // it is.
             bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "false", "-o", "zip", "-j")}));
             bbs.PutData("UPLOADS.DIR", half);
         },
         5,
         [&](const e2e::Bbs& bbs, const std::map<std::string, std::string>&) {
             EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), half);
             EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: The extractor ended with status 1 on: false -o '" +
                                                         bbs.data + "DVX-BU.ZIP'"))
                 << e2e::Log(bbs);
         }},
        {"a list the BBS wrote after the backup",
         [&](e2e::Bbs& bbs) {
             // An entry is added and the list's count raised from 1 to 2 to match. The list is
             // thus whole but differs from the archived form, unlike the half list, and putting
             // the archive's form back would lose the caller's upload.
             std::string list = bbs.GetData("GAMES.DIR");
             list += fx::Entry("CALLER.ZIP", "An upload", "12/20/26", "CALLER #7", 0, 7, 0, 5);
             fx::PutU32(list, fx::up::numbytes, 2);
             bbs.PutData("GAMES.DIR", list);
             bbs.PutData("UPLOADS.DIR", half);
         },
         8,
         [&](const e2e::Bbs& bbs, const std::map<std::string, std::string>& original) {
             EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), original.at("UPLOADS.DIR"));
             EXPECT_NE(bbs.GetData("GAMES.DIR"), original.at("GAMES.DIR")) << "the upload stays";
             EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + bbs.data + "GAMES.DIR was written by the BBS after "
                                                         "the interrupted run's backup -- it is left as it is."))
                 << e2e::Log(bbs);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        const std::map<std::string, std::string> original = Snapshot(bbs.data);
        ShellOut("cd " + Quoted(bbs.data) + " && zip -j ../DVX-BU.ZIP *.DIR DIRS.DAT >/dev/null");
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        LeaveMarker(bbs, "ZIP", "DVX-BU.ZIP");
        // Runs after LeaveMarker, so a case works on the finished setup; the snapshot of the
        // originals was taken earlier and does not contain the damage.
        c.leave(bbs);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        c.check(bbs, original);
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        // No file whose name begins with DIRVELOX.RST may be left in the data directory, whether
        // the recovery succeeded or failed.
        for (const auto& [name, bytes] : Snapshot(bbs.data))
            EXPECT_NE(name.rfind("DIRVELOX.RST", 0), 0u) << name << " stays";
        EXPECT_FALSE(bbs.HasData("DVX-BU.ZIP")) << "the archive's copy goes";
        // One line on standard error, for cron, saying what was done.
        EXPECT_EQ(e2e::CountOf(r.err, "\n"), 1u) << r.err;
        EXPECT_TRUE(e2e::Contains(r.err, "crash recovery of an interrupted run")) << r.err;
    }
}

// A backup whose archiver fails, warns, is cut off by the file-size limit, or
// makes an archive that lacks a list or holds other bytes stops the run
// before any list is touched: the previous archive stays as it was, and
// nothing of the new one is left.
TEST(Backup, AnArchiverThatFailsOrMakesNoWholeArchiveLeavesThePreviousOne) {
    struct Case {
        const char* what;
        const char* script;  // run in place of zip; "" for zip itself under the file-size limit
        const char* ext;
        std::string line;    // the log's ERR line (its beginning)
    };
    // The record's archiver is a script beside the tree; the copies lie in
    // the directory it runs in.
    const std::vector<Case> cases = {
        {"an archiver that fails part-way",
         "echo part > DVX-BU.zip\n[ -f ../count ] && { echo x > zi123456; exit 12; }\ntouch ../count\n", "ZIP",
         "ERR: The archiver ended with status 12 on: "},
        {"the file-size limit", "", "ZIP", "ERR: The archiver ended with status "},
        {"an archiver that only warns", "zip \"$@\" >/dev/null; exit 1\n", "ZIP",
         "ERR: The archiver ended with status 1 on: "},
        {"an archiver that leaves a list out and says nothing",
         "case \"$*\" in *GAMES*) exit 0;; esac\nexec zip \"$@\"\n", "ZIP",
         "ERR: The new backup archive is not sound: GAMES.DIR is not in it -- DVX-BU.ZIP stays as it was!"},
        {"a member of the right name and length with other bytes",
         "case \"$*\" in *GAMES*) tr A-Z a-z <GAMES.DIR >x; cat x >GAMES.DIR; rm x;; esac\nexec zip \"$@\"\n", "ZIP",
         "ERR: The new backup archive is not sound: GAMES.DIR in it is not the copy the archiver was given -- "
         "DVX-BU.ZIP stays as it was!"},
        {"an archive of a kind read by extraction that lacks a list",
         "[ -f DVX-BU.ZI ] && mv DVX-BU.ZI DVX-BU.zip\ncase \"$*\" in *GAMES*) ;; *) zip \"$@\" >/dev/null;; esac\n"
         "mv DVX-BU.zip DVX-BU.ZI\n",
         "ZI", "ERR: The new backup archive is not sound: GAMES.DIR is not in it -- DVX-BU.ZI stays as it was!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        // Lists that compress badly: each is below the limit (the backup
        // copies it whole), together their archive passes it.
        unsigned seed = 12345;
        // A fixed seed gives the same text in each run, and unsigned arithmetic may wrap. The
        // remainder is 0 to 89, so the characters run from '!' (33) to 'z' (122), with no blanks
        // or control bytes. The seed is held by reference: each call continues the sequence and no
        // two lists get the same text.
        auto noise = [&seed](int n) {
            std::string text;
            for (int k = 0; k < n; ++k) {
                seed = seed * 1103515245u + 12345u;
                text += static_cast<char>('!' + (seed >> 16) % 90);
            }
            return text;
        };
        for (const char* n : {"UPLOADS", "GAMES", "SYSOP"}) {
            std::vector<std::string> entries;
            // Each entry is given 50 + 40 characters of noise, 11700 for the 130 entries of a
            // list, to be weighed against the 20000 bytes set below. Changing the count, the
            // lengths or the limit can push a list over it or let the joint archive fit.
            for (int i = 0; i < 130; ++i)
                entries.push_back(fx::Entry("F" + std::to_string(i) + ".ZIP", noise(50), "01/05/95", noise(40), 0, 1, 0, 7));
            bbs.PutData(std::string(n) + ".DIR", fx::AreaList(entries));
        }
        const std::string archive = std::string("DVX-BU.") + c.ext;
        bbs.Put(archive, "the last backup");
        const std::map<std::string, std::string> before = Snapshot(bbs.data);
        e2e::RunOpts opts;
        std::vector<std::string> args = {"/S", "/D", std::string("/C") + c.ext};
        if (*c.script) {
            const std::string zip = bbs.root + "thezip";
            fx::WriteFile(zip, std::string("#!/bin/sh\n") + c.script);
            ::chmod(zip.c_str(), 0755);
            bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec(c.ext, "unzip", "-o", "thezip", "-j")}));
            opts.env = {{"PATH", bbs.root + ":" + std::getenv("PATH")}};
        } else {
            bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
            // prlimit is started in the program's place and gets the program as an argument,
            // giving: prlimit --fsize=20000, the program, /S /D /CZIP. The limit holds for each
            // file written and is inherited by the archiver. Which status zip ends with is left
            // open in the expected line.
            opts.program = "/usr/bin/prlimit";
            args.insert(args.begin(), {"--fsize=20000", e2e::DefaultProgram(false)});
        }
        // Taken after the table and the old archive are in place, so the comparison after the run
        // shows just what the run added or removed.
        std::map<std::string, std::string> main_before = Snapshot(bbs.main);
        e2e::RunResult r = e2e::Run(bbs, args, opts);
        EXPECT_EQ(r.code, 18) << r.Describe();
        EXPECT_EQ(Snapshot(bbs.data), before) << "no list was touched";
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(e2e::Contains(Joined(log), c.line)) << Joined(log);
        EXPECT_TRUE(Has(log, "               Reason: Could not create archival backups!")) << Joined(log);
        EXPECT_EQ(bbs.Get(archive), "the last backup");
        std::map<std::string, std::string> main_after = Snapshot(bbs.main);
        // The log is written by the run and count by the first script, so both are taken out on
        // each side before comparing.
        for (const char* ours : {"DIRVELOX.LOG", "count"}) main_after.erase(ours), main_before.erase(ours);
        EXPECT_EQ(main_after, main_before) << "nothing of the new archive stays";
    }
}

// A run killed in its backup leaves the previous archive as it was, and the
// current one: the next start removes the unfinished one's directory, with
// what the archiver left in it, by the name the record gives, and restores
// nothing from an archive older than the marker.
TEST(Backup, ARunKilledInItsBackupLeavesThePreviousArchiveAndTheNextStartRemovesTheNewOne) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    const std::string previous = bbs.Get("DVX-BU.ZIP");
    const std::map<std::string, std::string> lists = Snapshot(bbs.data);
    // Named like a temporary file of zip, but in the main directory and not the run's own. It has
    // to survive, so removing leftovers by name pattern there would be wrong.
    bbs.Put("zi999999", "the sysop's own");
    // The second list's archiver run leaves its temporary file and kills the run.
    fx::WriteFile(bbs.root + "killzip",
                  "#!/bin/sh\ncase \"$*\" in *GAMES*) echo x > zi123456; kill -9 $(cut -d' ' -f4 /proc/$PPID/stat); "
                  "sleep 5;; esac\nexec zip \"$@\"\n");
    ::chmod((bbs.root + "killzip").c_str(), 0755);
    // In killzip, $PPID is the shell that started it, and the fourth field of that shell's stat
    // line is the shell's own parent: the program, which is what gets killed. The sleep holds the
    // script back meanwhile, so that it does not go straight on to zip.
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "unzip", "-o", "killzip", "-j")}));
    e2e::RunOpts opts;
    opts.env = {{"PATH", bbs.root + ":" + std::getenv("PATH")}};
    e2e::RunResult cut = e2e::Run(bbs, {"/S"}, opts);
    // The rest of the test depends on a real kill; an ordinary failure would let the program tidy
    // up by itself.
    ASSERT_EQ(cut.signal, SIGKILL) << cut.Describe();
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), previous) << "the previous archive is whole and current";
    std::vector<std::string> staged;
    for (const auto& [name, bytes] : Snapshot(bbs.main))
        if (name.rfind("DVX-NEW-", 0) == 0) staged.push_back(name);
    // Exactly one directory is required before staged[0] is used here and after the next start.
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(fx::FileExists(bbs.main + staged[0] + "/zi123456")) << "the archiver's leftover lies there";
    ASSERT_TRUE(bbs.Has("DIRVELOX.WRK"));

    // Started without the changed PATH. The table still names killzip, so a restore or a new
    // backup through it would not pass unnoticed.
    e2e::RunResult next = e2e::Run(bbs, {"/S"});
    // Cut off before it wrote a list: nothing needs its archive.
    EXPECT_EQ(next.code, 0) << next.Describe();
    EXPECT_TRUE(e2e::Contains(next.err, "no archive was needed")) << next.err;
    EXPECT_FALSE(fx::FileExists(bbs.main + staged[0]));
    EXPECT_EQ(bbs.Get("zi999999"), "the sysop's own");
    EXPECT_FALSE(bbs.Has("DIRVELOX.WRK"));
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), previous);
    EXPECT_EQ(Snapshot(bbs.data), lists) << "no list was touched";
    EXPECT_TRUE(Has(e2e::Stamped(e2e::Log(bbs)), "Removed " + staged[0] + ", the unfinished backup of the interrupted run."));
}

// From cron the archivers' chatter goes into the log; standard error holds
// the program's own line at most.
TEST(Backup, WithoutATerminalTheArchiversOutputGoesIntoTheLog) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    // With nothing to report, standard error must be empty: cron mails whatever it gets there.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(e2e::Contains(r.out, "adding:")) << r.out;
    // The log marks each line of an archiver's output with "     > "; the two further blanks are
    // the indent that zip itself puts before adding.
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "     >   adding: UPLOADS.DIR")) << e2e::Log(bbs);
}

// ---- Leftovers of an interrupted final move --------------------------------------------

TEST(Leftovers, UnfinishedCopiesOfAnInterruptedRunAreRemovedAtTheNextStart) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    // The names taken for leftovers are .dvxcopy-, a number, a dash, a number and .tmp. The
    // numbers may have one digit or several.
    const std::vector<std::string> ours = {".dvxcopy-4242-1.tmp", ".dvxcopy-7-12.tmp"};
    // Each of these breaks the pattern at one point: a letter for the first number, no leading
    // dot, text after .tmp, an empty first number, upper case. A looser match would delete a file
    // that is not the program's.
    const std::vector<std::string> others = {".dvxcopy-x-1.tmp", "dvxcopy-1-1.tmp", ".dvxcopy-1-1.tmp.bak",
                                             ".dvxcopy--1.tmp", ".DVXCOPY-1-1.TMP"};
    for (const auto& n : ours) {
        bbs.PutData(n, "half a copy");
        fx::WriteFile(bbs.work + n, "half a copy");
    }
    for (const auto& n : others) bbs.PutData(n, "not ours");
    // /W names the work directory, which is swept as well as the data directory. /C! turns the
    // backup off.
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W" + bbs.work});
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    for (const auto& n : ours) {
        EXPECT_FALSE(bbs.HasData(n)) << n;
        EXPECT_FALSE(fx::FileExists(bbs.work + n)) << n;
        EXPECT_TRUE(Has(log, "Removed " + bbs.data + n + ", an unfinished copy left by an interrupted run.")) << Joined(log);
    }
    for (const auto& n : others) EXPECT_EQ(bbs.GetData(n), "not ours") << n;
    // Before anything else of the run: the data directory's are gone first.
    EXPECT_EQ(log[2], "Removed " + bbs.data + ours[0] + ", an unfinished copy left by an interrupted run.");
}

}  // namespace
