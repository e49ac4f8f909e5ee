// A run that may be root's takes its commands only from files that nobody
// else can change, helps a table that tabwrite wrote when it lacks an
// archiver, and as root becomes the BBS's own user.
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_log.h"

namespace {

using e2e::Has;
using e2e::InOrder;
using e2e::Joined;

namespace fs = std::filesystem;

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Every path of a tree whose name is `name`.
std::vector<std::string> Found(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename() == name) found.push_back(e.path().string());
    return found;
}

void Executable(const e2e::Bbs& bbs, const std::string& rel, const std::string& script) {
    bbs.Put(rel, "#!/bin/sh\n" + script);
    ::chmod((bbs.main + rel).c_str(), 0755);
}

std::string Generator() { return std::string(DVX_TOOLS_DIR) + "/tabwrite"; }

// A user as the log names one.
std::string OwnerText(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    std::string number = "uid " + std::to_string(uid);
    return pw ? std::string(pw->pw_name) + " (" + number + ")" : number;
}

// Two areas whose lists and files are there.
void TwoAreas(const e2e::Bbs& bbs) {
    for (const std::string n : {"UPLOADS", "GAMES"}) {
        bbs.AddArea(n, fx::AreaList({fx::Entry(n + ".ZIP", "A file", "01/05/95", "SYSOP #1", 0, 1, 0, 7)}));
        bbs.PutAreaFile(n, n + ".ZIP", 7);
    }
}

// A program that leaves a canary in the main directory when it runs.
const char* const kCanary = "touch \"$(dirname \"$0\")/CANARY\"\n";

// Gives a whole tree to a user, links included.
void GiveTree(const std::string& dir, uid_t uid, gid_t gid) {
    static uid_t to_uid;
    static gid_t to_gid;
    to_uid = uid;
    to_gid = gid;
    int rc = ::nftw(dir.c_str(),
                    [](const char* p, const struct stat*, int, struct FTW*) { return ::lchown(p, to_uid, to_gid); },
                    16, FTW_PHYS);
    ASSERT_EQ(rc, 0) << "cannot give " << dir << " to uid " << uid;
}

// The first uid from `from` on that has no entry in the user database.
uid_t UidWithoutEntry(uid_t from) {
    while (::getpwuid(from) != nullptr) ++from;
    return from;
}

// ---- Only trusted command sources -------------------------------------------------------

// A table or a generator that others may change runs nothing, and the log
// says which file, its owner and mode, and what to change. The program that
// the table names (./arc.sh) and TABWRITE.EXE would leave the canary.
TEST(TrustedCommands, ATableOrGeneratorThatOthersMayChangeRunsNothingAndSaysWhatToChange) {
    struct Case {
        const char* what;
        bool table;             // DVFILES.DAT is there (else TABWRITE.EXE is)
        mode_t file_mode;
        mode_t main_mode;
        std::string line;       // the ERR line; MAIN stands for the main directory
    };
    const std::vector<Case> cases = {
        {"a table of mode 0666", true, 0666, 0755,
         "ERR: DVFILES.DAT (owner root (uid 0), mode 0666) may be written by anybody -- its commands are "
         "not run. Let only its owner write it: chmod go-w DVFILES.DAT"},
        {"a table its group may write", true, 0664, 0755,
         "ERR: DVFILES.DAT (owner root (uid 0), mode 0664) may be written by its group -- its commands are "
         "not run. Let only its owner write it: chmod go-w DVFILES.DAT"},
        {"a table in a world-writable main directory", true, 0644, 0777,
         "ERR: DVFILES.DAT lies in MAIN (owner root (uid 0), mode 0777), which anybody may write -- its "
         "commands are not run. Take that right away: chmod o-w MAIN"},
        {"a TABWRITE.EXE in a world-writable main directory", false, 0755, 0777,
         "ERR: TABWRITE.EXE lies in MAIN (owner root (uid 0), mode 0777), which anybody may write -- it is "
         "not run. Take that right away: chmod o-w MAIN"},
        {"a TABWRITE.EXE that anybody may write", false, 0777, 0755,
         "ERR: TABWRITE.EXE (owner root (uid 0), mode 0777) may be written by anybody -- it is not run. "
         "Let only its owner write it: chmod go-w TABWRITE.EXE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        TwoAreas(bbs);
        std::string name = c.table ? "DVFILES.DAT" : "TABWRITE.EXE";
        Executable(bbs, "arc.sh", kCanary);
        if (c.table)
            bbs.Put(name, fx::DvFiles("1", {fx::ArcRec("ZIP", "./arc.sh", "", "./arc.sh", "")}));
        else
            Executable(bbs, name, kCanary);
        ::chmod((bbs.main + name).c_str(), c.file_mode);
        ::chmod(bbs.main.c_str(), c.main_mode);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        ::chmod(bbs.main.c_str(), 0755);

        EXPECT_EQ(r.code, 18) << r.Describe();
        std::string line = c.line;
        std::string main = bbs.main.substr(0, bbs.main.size() - 1);
        for (std::size_t at; (at = line.find("MAIN")) != std::string::npos;) line.replace(at, 4, main);
        const std::string root = "root (uid 0)";
        line.replace(line.find(root), root.size(), OwnerText(::geteuid()));
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(InOrder(log, {line, "               Reason: Could not create archival backups!"}))
            << Joined(log);
        EXPECT_TRUE(Found(bbs.root, "CANARY").empty()) << "nothing of theirs runs";
        EXPECT_FALSE(bbs.Has("DVX-BU.ZIP"));
    }
}

// The same table, trusted in a shared tree whose group may write the main
// directory by a run of the BBS's own user, makes the backup; in a recovery
// an untrusted one ends it with code 5 and restores nothing. A run as root
// takes nothing from such a directory: a group member could swap the table
// or the generator, or plant a link where root's archiver writes.
TEST(TrustedCommands, AGroupWritableMainDirectoryIsTrustedUnlessTheRunIsRootsAndARecoveryRefusesAsTheBackupDoes) {
    struct Case {
        const char* what;
        bool as_root;      // the tree stays root's (else it is the BBS user's)
        const char* name;  // what the main directory holds
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"the table, in a run as the BBS's user", false, "DVFILES.DAT", ""},
        {"the table, in a run as root", true, "DVFILES.DAT", "its commands are not run"},
        {"TABWRITE.EXE, in a run as root", true, "TABWRITE.EXE", "it is not run"},
        // tabwrite beside the program would write the table there.
        {"no table, in a run as root", true, "", "tabwrite is not run to write it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root && ::geteuid() != 0) continue;
        e2e::Bbs bbs;
        ::chmod(bbs.root.c_str(), 0755);
        bbs.Chain();
        TwoAreas(bbs);
        const std::string name = c.name;
        if (name == "TABWRITE.EXE")
            Executable(bbs, "TABWRITE.EXE", kCanary);
        else if (name == "DVFILES.DAT")
            bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        const uid_t bbs_uid = ::geteuid() == 0 && !c.as_root ? UidWithoutEntry(1234) : ::geteuid();
        if (bbs_uid != ::geteuid()) GiveTree(bbs.root, bbs_uid, bbs_uid);
        ::chmod(bbs.main.c_str(), 0775);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        if (c.as_root) {
            EXPECT_EQ(r.code, 18) << r.Describe();
            std::string main = bbs.main.substr(0, bbs.main.size() - 1);
            EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs),
                                     "ERR: " + (name.empty() ? "DVFILES.DAT" : name) + " lies in " + main +
                                     " (owner root (uid 0), mode 0775), which its group may write -- " + c.refusal +
                                     ". A run as root takes commands and writes its backup only in a main directory "
                                     "that only root may write: chmod g-w " + main +
                                     ", or give the directory to the BBS's user, whom the run then becomes."))
                << e2e::Log(bbs);
            EXPECT_FALSE(bbs.Has("DVX-BU.ZIP"));
            EXPECT_EQ(bbs.Has("DVFILES.DAT"), name == "DVFILES.DAT");
            EXPECT_TRUE(Found(bbs.root, "CANARY").empty());
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.Describe();
        ASSERT_TRUE(bbs.Has("DVX-BU.ZIP"));

        // A run cut off; meanwhile the table became writable by anybody and
        // names the canary's program.
        bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
        ::utimensat(AT_FDCWD, (bbs.main + "DVX-BU.ZIP").c_str(), nullptr, 0);  // newer than the marker
        Executable(bbs, "arc.sh", kCanary);
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "./arc.sh", "", "./arc.sh", "")}));
        ::chmod((bbs.main + "DVFILES.DAT").c_str(), 0646);
        bbs.PutData("UPLOADS.DIR", "half a list");
        if (bbs_uid != ::geteuid()) GiveTree(bbs.root, bbs_uid, bbs_uid);
        r = e2e::Run(bbs, {});
        EXPECT_EQ(r.code, 5) << r.Describe();
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
            return l.rfind("ERR: DVFILES.DAT (owner ", 0) == 0 && e2e::Contains(l, "mode 0646) may be written by anybody");
        })) << Joined(log);
        EXPECT_TRUE(Has(log, "               Reason: Could NOT dearchive backup data files!")) << Joined(log);
        EXPECT_TRUE(Found(bbs.root, "CANARY").empty());
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), "half a list");
    }
}

// ---- Tables that help themselves ----------------------------------------------------------

// A directory whose programs are exactly the real ones named, so the PATH of
// a run holds only them.
std::string PathOf(const e2e::Bbs& bbs, const std::vector<std::string>& programs) {
    std::string dir = bbs.root + "path/";
    fx::MakeDirs(dir);
    for (const std::string& p : programs) {
        std::string real;
        for (const char* d : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
            if (real.empty() && ::access((std::string(d) + p).c_str(), X_OK) == 0) real = std::string(d) + p;
        if (!real.empty() && ::symlink(real.c_str(), (dir + p).c_str()) != 0) ADD_FAILURE() << "symlink " << p;
    }
    return dir.substr(0, dir.size() - 1);
}

TEST(SelfHelpingTables, ATableFromTabwriteWithoutTheArchiverIsWrittenAnewAndTheBackupMade) {
    e2e::Bbs bbs;
    bbs.Chain();
    TwoAreas(bbs);
    bbs.Put("DEBUG.XXX", "");
    // Written while zip was not installed; zip is there now.
    bbs.Put("DVFILES.DAT", fx::DvFilesByTabwrite({}));
    e2e::RunOpts opts;
    opts.env = {{"PATH", PathOf(bbs, {"zip", "unzip"})}};
    e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    EXPECT_TRUE(InOrder(log, {"DEBUG: Number of archivers (BU): 0", "ERR: No match found for archive type.",
                              "DVFILES.DAT was written by tabwrite: writing it anew for the archivers installed now.",
                              "DEBUG: CommandLine: " + Quoted(Generator()),
                              "DEBUG: Number of archivers (BU): 1", "Backing-up using zip -g"}))
        << Joined(log);
    EXPECT_EQ(bbs.Get("DVFILES.DAT"), fx::DvFilesByTabwrite({fx::TabwriteZipRec()}));
    EXPECT_TRUE(bbs.Has("DVX-BU.ZIP"));
}

// A table that tabwrite did not write is the sysop's: the run names the
// program that is missing and says how to have the table written anew,
// and runs nothing of it.
TEST(SelfHelpingTables, AnyOtherTableWithoutAUsableRecordSaysThatDeletingItHasItWrittenAnew) {
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::vector<std::string> args;
        bool tabwrite_exe;  // a leftover generator lies in the main directory
        std::vector<std::string> lines;  // the last is the cause that standard error gives
    };
    const std::string hint =
        "ERR: DVFILES.DAT was not written by tabwrite: delete it, and it is written anew for the archivers "
        "installed now.";
    const std::vector<Case> cases = {
        {"a DOS table with PKZIP lines", {fx::ArcRec("ZIP", "PKUNZIP", "-o", "PKZIP", "-a")}, {}, false,
         {"ERR: DVFILES.DAT's record for ZIP names PKZIP, which is not installed (not found on PATH).",
          "ERR: No match found for archive type.", hint}},
        {"the same with its TABWRITE.EXE beside it", {fx::ArcRec("ZIP", "PKUNZIP", "-o", "PKZIP", "-a")}, {}, true,
         {"ERR: No match found for archive type.",
          "ERR: DVFILES.DAT was not written by tabwrite: delete it, and TABWRITE.EXE unless that is a table "
          "generator for this system, and the table is written anew for the archivers installed now."}},
        {"no record for the extension", {fx::ZipRec()}, {"/CARJ"}, false,
         {"ERR: No match found for archive type.", hint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        TwoAreas(bbs);
        const std::string table = fx::DvFiles("1", c.records);
        bbs.Put("DVFILES.DAT", table);
        if (c.tabwrite_exe) Executable(bbs, "TABWRITE.EXE", kCanary);
        std::vector<std::string> args = c.args;
        args.push_back("/S");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 18) << r.Describe();
        EXPECT_EQ(r.err, "dirvelox: Could not create archival backups! -- " + c.lines.back().substr(5) +
                             " (code 18)\n")
            << "no shell's complaint";
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        std::vector<std::string> want = c.lines;
        want.push_back("               Reason: Could not create archival backups!");
        EXPECT_TRUE(InOrder(log, want)) << Joined(log);
        EXPECT_EQ(bbs.Get("DVFILES.DAT"), table) << "the sysop's table stays";
        EXPECT_TRUE(Found(bbs.root, "CANARY").empty());
    }
}

TEST(SelfHelpingTables, AnArchiverThatIsNotInstalledIsSaidOnceTheTableIsWrittenAnew) {
    e2e::Bbs bbs;
    bbs.Chain();
    TwoAreas(bbs);
    bbs.Put("DVFILES.DAT", fx::DvFilesByTabwrite({fx::ZipRec()}));
    e2e::RunOpts opts;
    opts.env = {{"PATH", PathOf(bbs, {"zip", "unzip"})}};
    e2e::RunResult r = e2e::Run(bbs, {"/CARJ", "/S"}, opts);
    EXPECT_EQ(r.code, 18) << r.Describe();
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    EXPECT_TRUE(InOrder(log, {"ERR: No match found for archive type.",
                              "DVFILES.DAT was written by tabwrite: writing it anew for the archivers installed now.",
                              "ERR: No match found for archive type.",
                              "ERR: No archiver for ARJ is installed: tabwrite lists zip (with unzip), 7z and arj "
                              "when they are on PATH."}))
        << Joined(log);
    EXPECT_EQ(e2e::CountOf(e2e::Log(bbs), "writing it anew"), 1u) << "once";
}

TEST(SelfHelpingTables, AGeneratorThatFailsSaysWhyInTheLog) {
    e2e::Bbs bbs;
    bbs.Chain();
    TwoAreas(bbs);
    Executable(bbs, "TABWRITE.EXE", "echo 'cannot write DVFILES.DAT: no space left' >&2\nexit 3\n");
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 18) << r.Describe();
    // The generator's failure, not the routine missing table before it.
    EXPECT_EQ(r.err, "dirvelox: Could not create archival backups! -- TABWRITE.EXE failed (exit status 3): "
                     "cannot write DVFILES.DAT: no space left (code 18)\n");
    std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
    EXPECT_TRUE(InOrder(log, {"ERR: Dirvelox could not locate DVFILES.DAT!", "ERR: TABWRITE.EXE failed (exit status 3):",
                              "       cannot write DVFILES.DAT: no space left", "ERR: Unknown error opening DVFILES.DAT"}))
        << Joined(log);
}

// ---- A root run becomes the BBS's user ------------------------------------------------------

// Every path of a tree whose owner or group is not the one given.
std::vector<std::string> NotOwnedBy(const std::string& dir, uid_t uid, gid_t gid) {
    std::vector<std::string> odd;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && (st.st_uid != uid || st.st_gid != gid))
            odd.push_back(e.path().string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
    }
    return odd;
}

TEST(RootRun, ARootRunInATreeOfAnotherUserRunsTheArchiverAsThatUserAndLeavesEveryNewFileTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run must give up root for another user";
    e2e::Bbs bbs;
    ::chmod(bbs.root.c_str(), 0755);  // the BBS's user must reach its tree
    bbs.Chain();
    bbs.Users({"SYSOP"});
    TwoAreas(bbs);
    bbs.Put("DEBUG.XXX", "");
    // The archiver says who runs it, then archives.
    // It runs in the backup's own directory, beside "who".
    Executable(bbs, "zipas", "id -u >>../who; id -g >>../who; id -G >>../who\nexec zip \"$@\"\n");
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "unzip", "-o", "./zipas", "-j")}));
    // A uid without an entry in the user database takes the directory's
    // group and no other.
    const uid_t bbs_uid = UidWithoutEntry(1234);
    const gid_t bbs_gid = bbs_uid + 1;
    GiveTree(bbs.root, bbs_uid, bbs_gid);

    e2e::RunResult r = e2e::Run(bbs, {"/S", "/D", "/U1", "/RA", "/W" + bbs.work});
    ASSERT_EQ(r.code, 0) << r.Describe();
    // Two lists and DIRS.DAT: three runs, each the BBS's user's with its group alone.
    const std::string ids = std::to_string(bbs_uid) + "\n" + std::to_string(bbs_gid) + "\n" +
                            std::to_string(bbs_gid) + "\n";
    EXPECT_EQ(bbs.Get("who"), ids + ids + ids);
    for (const char* made : {"DIRVELOX.LOG", "DIRVELOX.RPT", "DVX-BU.ZIP"}) EXPECT_TRUE(bbs.Has(made)) << made;
    for (const std::string& dir : {bbs.main, bbs.work})
        EXPECT_EQ(NotOwnedBy(dir, bbs_uid, bbs_gid), std::vector<std::string>{});
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "DEBUG: Started as root: running as uid " + std::to_string(bbs_uid) +
                                                ", the owner of the main directory, with group " +
                                                std::to_string(bbs_gid) + " and 0 supplementary group(s)."))
        << e2e::Log(bbs);
}

// The commands the table gives are judged as the BBS's user would: a table
// of root's stays trusted, one of a third user's is not.
TEST(RootRun, TheTableIsJudgedAsTheBbsUserWouldJudgeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run must give up root for another user";
    const uid_t bbs_uid = UidWithoutEntry(1234), other = UidWithoutEntry(bbs_uid + 1);
    for (uid_t table_owner : {static_cast<uid_t>(0), bbs_uid, other}) {
        SCOPED_TRACE("table owned by uid " + std::to_string(table_owner));
        e2e::Bbs bbs;
        ::chmod(bbs.root.c_str(), 0755);
        bbs.Chain();
        TwoAreas(bbs);
        bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
        GiveTree(bbs.root, bbs_uid, bbs_uid);
        ASSERT_EQ(::lchown((bbs.main + "DVFILES.DAT").c_str(), table_owner, table_owner), 0);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, table_owner == other ? 18 : 0) << r.Describe();
        if (table_owner != other) continue;
        EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: DVFILES.DAT belongs to uid " + std::to_string(other) +
                                                    " (mode 0644) -- its commands are not run. Give it to root or "
                                                    "uid " + std::to_string(bbs_uid) +
                                                    ", the user of this run (chown) and let only its owner write it "
                                                    "(chmod go-w DVFILES.DAT)."))
            << e2e::Log(bbs);
    }
}

}  // namespace
