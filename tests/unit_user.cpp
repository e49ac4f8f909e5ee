// The run's user: giving up root through the seam (no test process ever
// gives up its own), and the judgement of files that give commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/dos.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"

namespace {

// ---- Giving up root --------------------------------------------------------------
// A host where the process is root and the main directory is `owner`'s; the
// calls that change the process are recorded, and the step named in
// `failing` fails.
struct FakeHost {
    uid_t euid = 0, uid = 0;
    gid_t egid = 0, gid = 0;
    uid_t dir_owner = 1234;
    gid_t dir_group = 77;
    bool has_entry = false;
    gid_t entry_gid = 50;
    std::vector<gid_t> entry_groups;
    std::string failing;
    std::vector<std::string> calls;
    std::vector<gid_t> groups_set;
    bool regain = false;  // a setuid(0) after the drop succeeds
};
FakeHost host;
char entry_name[] = "bbs";
char entry_home[] = "/home/bbs";

int fake_stat(const char*, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_uid = host.dir_owner;
    st->st_gid = host.dir_group;
    return 0;
}
uid_t fake_geteuid() { return host.euid; }
uid_t fake_getuid() { return host.uid; }
gid_t fake_getegid() { return host.egid; }
gid_t fake_getgid() { return host.gid; }
int fake_getpwuid_r(uid_t uid, struct passwd* pw, char*, size_t, struct passwd** found) {
    host.calls.push_back("getpwuid_r");
    *found = nullptr;
    if (host.failing == "getpwuid_r") return EIO;
    if (!host.has_entry) return 0;
    std::memset(pw, 0, sizeof *pw);
    pw->pw_name = entry_name;
    pw->pw_dir = entry_home;
    pw->pw_uid = uid;
    pw->pw_gid = host.entry_gid;
    *found = pw;
    return 0;
}
int fake_getgrouplist(const char*, gid_t, gid_t* groups, int* count) {
    host.calls.push_back("getgrouplist");
    if (host.failing == "getgrouplist") return -1;  // as if the list never fit
    int n = static_cast<int>(host.entry_groups.size());
    if (*count < n) {
        *count = n;
        return -1;
    }
    for (int i = 0; i < n; i++) groups[i] = host.entry_groups[static_cast<std::size_t>(i)];
    *count = n;
    return n;
}
int fake_setgroups(size_t count, const gid_t* groups) {
    host.calls.push_back("setgroups");
    if (host.failing == "setgroups") return errno = EPERM, -1;
    host.groups_set.assign(groups, groups + count);
    return 0;
}
int fake_setgid(gid_t gid) {
    host.calls.push_back("setgid");
    if (host.failing == "setgid") return errno = EPERM, -1;
    host.gid = host.egid = gid;
    return 0;
}
int fake_setuid(uid_t uid) {
    host.calls.push_back("setuid " + std::to_string(uid));
    if (host.failing == "setuid") return errno = EPERM, -1;
    if (host.euid != 0 && !host.regain) return errno = EPERM, -1;
    host.uid = host.euid = uid;
    return 0;
}

class RunUser : public ::testing::Test {
protected:
    void SetUp() override {
        host = FakeHost();
        dos_sys.stat = fake_stat;
        dos_sys.geteuid = fake_geteuid;
        dos_sys.getuid = fake_getuid;
        dos_sys.getegid = fake_getegid;
        dos_sys.getgid = fake_getgid;
        dos_sys.getpwuid_r = fake_getpwuid_r;
        dos_sys.getgrouplist = fake_getgrouplist;
        dos_sys.setgroups = fake_setgroups;
        dos_sys.setgid = fake_setgid;
        dos_sys.setuid = fake_setuid;
    }
    void TearDown() override { dos_sys = dos_sys_default; }
};

TEST_F(RunUser, OnlyARootRunInAnotherUsersDirectoryChangesItsUser) {
    struct Case {
        const char* what;
        uid_t euid, dir_owner;
    };
    for (const Case& c : {Case{"not root", 1000, 1234}, Case{"root in root's directory", 0, 0}}) {
        SCOPED_TRACE(c.what);
        host = FakeHost();
        host.euid = host.uid = c.euid;
        host.dir_owner = c.dir_owner;
        DosRunUser who;
        int err = -1;
        ASSERT_TRUE(dos_become_owner("/srv/bbs", who, err));
        EXPECT_FALSE(who.changed);
        EXPECT_TRUE(host.calls.empty());
    }
}

TEST_F(RunUser, AUidWithoutAnEntryTakesTheDirectorysGroupAndNoOther) {
    DosRunUser who;
    int err = -1;
    ASSERT_TRUE(dos_become_owner("/srv/bbs", who, err));
    EXPECT_TRUE(who.changed);
    EXPECT_EQ(who.uid, 1234u);
    EXPECT_EQ(who.gid, 77u);
    EXPECT_EQ(who.name, "");
    EXPECT_EQ(who.groups, 0u);
    EXPECT_TRUE(host.groups_set.empty()) << "root's groups are dropped";
    // Groups before the group before the user; then a try to take root back.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"getpwuid_r", "setgroups", "setgid",
                                                     "setuid 1234", "setuid 0"}));
    EXPECT_EQ(host.euid, 1234u);
    EXPECT_EQ(host.egid, 77u);
}

TEST_F(RunUser, AUidWithAnEntryTakesItsPrimaryAndSupplementaryGroups) {
    host.has_entry = true;
    // More groups than a first guess holds: the list is asked for again.
    for (gid_t g = 50; g < 90; g++) host.entry_groups.push_back(g);
    DosRunUser who;
    int err = -1;
    ASSERT_TRUE(dos_become_owner("/srv/bbs", who, err));
    EXPECT_TRUE(who.changed);
    EXPECT_EQ(who.name, "bbs");
    EXPECT_EQ(who.gid, 50u) << "the entry's group, not the directory's";
    EXPECT_EQ(host.groups_set, host.entry_groups);
    EXPECT_EQ(who.groups, 40u);
}

// The commands of a run that gave up root must not find root's home: a
// login's HOME, USER and LOGNAME come from the entry, and a uid without one
// has the main directory for its home and no name.
TEST_F(RunUser, AUserGivenUpToHasItsOwnHomeAndNameInTheEnvironment) {
    struct Case {
        const char* what;
        bool has_entry;
        const char* home;
        const char* name;  // nullptr: unset
    };
    const std::vector<Case> cases = {
        {"a uid with an entry", true, "/home/bbs", "bbs"},
        {"a uid without an entry", false, "/srv/bbs", nullptr},
    };
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* var : {"HOME", "USER", "LOGNAME"})
        if (const char* v = std::getenv(var)) saved.emplace_back(var, v);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host = FakeHost();
        host.has_entry = c.has_entry;
        ::setenv("HOME", "/root", 1);
        ::setenv("USER", "root", 1);
        ::setenv("LOGNAME", "root", 1);
        DosRunUser who;
        int err = -1;
        ASSERT_TRUE(dos_become_owner("/srv/bbs", who, err));
        EXPECT_STREQ(std::getenv("HOME"), c.home);
        for (const char* var : {"USER", "LOGNAME"}) {
            const char* v = std::getenv(var);
            EXPECT_EQ(v ? std::string(v) : "(unset)", c.name ? c.name : "(unset)") << var;
        }
    }
    for (const auto& [var, value] : saved) ::setenv(var.c_str(), value.c_str(), 1);
}

// Every step is checked: the first that fails ends the change there, and
// the caller learns which it was.
TEST_F(RunUser, AStepThatFailsIsNamedAndNoLaterStepIsTaken) {
    struct Case {
        const char* failing;
        std::vector<std::string> calls;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"getpwuid_r", {"getpwuid_r"}, "getpwuid_r"},
        // A list that never fits is asked for a bounded number of times.
        {"getgrouplist", {"getpwuid_r", "getgrouplist", "getgrouplist", "getgrouplist", "getgrouplist",
                          "getgrouplist", "getgrouplist", "getgrouplist", "getgrouplist"},
         "getgrouplist"},
        {"setgroups", {"getpwuid_r", "getgrouplist", "setgroups"}, "setgroups"},
        {"setgid", {"getpwuid_r", "getgrouplist", "setgroups", "setgid"}, "setgid"},
        {"setuid", {"getpwuid_r", "getgrouplist", "setgroups", "setgid", "setuid 1234"}, "setuid"},
        {"regain", {"getpwuid_r", "getgrouplist", "setgroups", "setgid", "setuid 1234", "setuid 0"},
         "the check that root is given up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        host = FakeHost();
        host.has_entry = true;
        host.entry_groups = {50};
        host.failing = c.failing;
        host.regain = host.failing == "regain";
        DosRunUser who;
        int err = DOSERR_NONE;
        EXPECT_FALSE(dos_become_owner("/srv/bbs", who, err));
        EXPECT_FALSE(who.changed);
        EXPECT_EQ(who.failed, c.named);
        EXPECT_NE(err, DOSERR_NONE);
        EXPECT_EQ(host.calls, c.calls);
    }
}

// A whole run whose change of user fails ends before it writes anything.
int refuse_setgroups(size_t, const gid_t*) { return errno = EPERM, -1; }
uid_t pretend_root() { return 0; }

[[noreturn]] void RunRefusedRoot(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(99);
    dos_sys.geteuid = pretend_root;
    dos_sys.setgroups = refuse_setgroups;
    char name[] = "dirvelox", sw[] = "/S";
    char* argv[] = {name, sw, nullptr};
    DirveloxMain(2, argv);
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RunUserOfARun, ARunThatCannotGiveUpRootEndsWithCode26BeforeWritingAnything) {
    e2e::Bbs bbs;
    bbs.Chain();
    // The main directory must be another user's: it is the test's own unless
    // the test is root, which can give it away.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(bbs.main.c_str(), 1234, 1234), 0);
    }
    const std::vector<std::string> before = Names(bbs.main);
    EXPECT_EXIT(RunRefusedRoot(bbs.main), ::testing::ExitedWithCode(26),
                "^dirvelox: cannot give up root for the owner of this directory \\(setgroups: access "
                "denied\\) -- nothing was done \\(code 26\\)\n$");
    EXPECT_EQ(Names(bbs.main), before) << "not even the log";
}

// ---- Files that give commands ----------------------------------------------------
class Trust : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/dvxtrustXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
};

// Judged as OpenSSH's StrictModes judges: the file and its directory.
TEST_F(Trust, AFileIsTrustedOnlyWhenNobodyButItsOwnerCanChangeIt) {
    struct Case {
        const char* what;
        mode_t file_mode;  // 0: not a plain file (made by `kind`)
        const char* kind;  // "file", "link", "fifo", "dir"
        mode_t dir_mode;
        DosTrustFault fault;
    };
    const std::vector<Case> cases = {
        {"owner-writable only", 0644, "file", 0755, DOS_TRUST_OK},
        {"read-only", 0444, "file", 0755, DOS_TRUST_OK},
        {"writable by its group", 0664, "file", 0755, DOS_TRUST_WRITABLE},
        {"writable by others", 0646, "file", 0755, DOS_TRUST_WRITABLE},
        {"a link to a sound file", 0644, "link", 0755, DOS_TRUST_LINK},
        {"a FIFO", 0600, "fifo", 0755, DOS_TRUST_NOT_FILE},
        {"a directory", 0755, "dir", 0755, DOS_TRUST_NOT_FILE},
        // A shared BBS tree may let its group write the directory, unless the
        // run is root's: a group member could swap the file under root.
        {"in a group-writable directory", 0644, "file", 0775,
         ::geteuid() == 0 ? DOS_TRUST_DIR_WRITABLE : DOS_TRUST_OK},
        {"in a world-writable directory", 0644, "file", 0777, DOS_TRUST_DIR_WRITABLE},
        {"in a sticky world-writable directory", 0644, "file", 01777, DOS_TRUST_DIR_WRITABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = root + "/" + std::to_string(&c - cases.data());
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::string path = dir + "/DVFILES.DAT";
        std::string kind = c.kind;
        int made = 0;
        if (kind == "file") {
            fx::WriteFile(path, "table");
        } else if (kind == "link") {
            fx::WriteFile(dir + "/real.dat", "table");
            made = ::symlink("real.dat", path.c_str());
        } else if (kind == "fifo") {
            made = ::mkfifo(path.c_str(), 0600);
        } else {
            made = ::mkdir(path.c_str(), 0755);
        }
        ASSERT_EQ(made, 0);
        ASSERT_EQ(::chmod(kind == "link" ? (dir + "/real.dat").c_str() : path.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);

        DosTrust t;
        int err = -1;
        ASSERT_TRUE(dos_trust_file(path, t, err));
        EXPECT_EQ(t.fault, c.fault);
        bool dir_fault = c.fault == DOS_TRUST_DIR_WRITABLE;
        EXPECT_EQ(t.path, dir_fault ? dir : path);
        EXPECT_EQ(t.mode, dir_fault ? static_cast<unsigned>(c.dir_mode)
                                    : kind == "link" ? 0777u : static_cast<unsigned>(c.file_mode));
        EXPECT_EQ(t.owner, static_cast<unsigned long>(::getuid()));

        // The read judges the open file the same way, and hands over bytes
        // only when it may.
        std::string bytes = "left over";
        DosTrust r;
        ASSERT_TRUE(dos_read_trusted(path, bytes, r, err));
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(bytes, c.fault == DOS_TRUST_OK ? "table" : "");
    }
}

TEST_F(Trust, AFileOrDirectoryOfAnotherUserIsNotTrustedButRootsIs) {
    std::string dir = root + "/main", path = dir + "/DVFILES.DAT";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    fx::WriteFile(path, "table");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The run's user is someone else than the files' owner: the real other
    // owner when the test can give the files away, else a pretended user.
    static uid_t pretended;
    bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
    } else {
        pretended = ::geteuid() + 1;
        dos_sys.geteuid = [] { return pretended; };
    }
    DosTrust t;
    int err = -1;
    ASSERT_TRUE(dos_trust_file(path, t, err));
    EXPECT_EQ(t.fault, DOS_TRUST_OWNER);
    EXPECT_EQ(t.owner, as_root ? 1234ul : static_cast<unsigned long>(::getuid()));
    if (!as_root) return;  // a directory cannot be given away either
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
    ASSERT_TRUE(dos_trust_file(path, t, err));
    EXPECT_EQ(t.fault, DOS_TRUST_DIR_OWNER);
    EXPECT_EQ(t.path, dir);
    // As user 1234 the same tree is its own, and root's file in it is trusted.
    dos_sys.geteuid = [] { return static_cast<uid_t>(1234); };
    ASSERT_TRUE(dos_trust_file(path, t, err));
    EXPECT_EQ(t.fault, DOS_TRUST_OK);
}

TEST_F(Trust, AMissingFileIsNoJudgementButAnError) {
    DosTrust t;
    std::string bytes;
    int err = DOSERR_NONE;
    EXPECT_FALSE(dos_trust_file(root + "/DVFILES.DAT", t, err));
    EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
    err = DOSERR_NONE;
    EXPECT_FALSE(dos_read_trusted(root + "/DVFILES.DAT", bytes, t, err));
    EXPECT_NE(err, DOSERR_NONE);
}

// A generator is run through the descriptor it was judged on: whatever is
// put at its name afterwards, the file judged is the file that runs.
TEST_F(Trust, TheProgramThatRunsIsTheFileThatWasJudged) {
    struct Case {
        const char* what;
        const char* after;  // done to the name between the judgement and the run
    };
    const std::vector<Case> cases = {
        {"the name left alone", ""},
        {"another script renamed over the name", "swap"},
        {"the name removed", "remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = root + "/TABWRITE.EXE", other = root + "/other";
        fx::WriteFile(path, "#!/bin/sh\necho judged\n");
        fx::WriteFile(other, "#!/bin/sh\necho swapped\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
        DosProgram program;
        DosTrust t;
        int err = -1;
        ASSERT_TRUE(program.open(path, t, err));
        ASSERT_EQ(t.fault, DOS_TRUST_OK);
        ASSERT_TRUE(program.is_open());
        const std::string after = c.after;
        if (after == "swap") {
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        } else if (after == "remove") {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        std::string output;
        int status = -1;
        ASSERT_TRUE(dos_system_output(program.command(), output, status, err));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, "judged\n");
        ::unlink(path.c_str());
        ::unlink(other.c_str());
    }
    // A link at the name is judged as a link and opens nothing.
    fx::WriteFile(root + "/real", "#!/bin/sh\necho real\n");
    ASSERT_EQ(::symlink("real", (root + "/TABWRITE.EXE").c_str()), 0);
    DosProgram program;
    DosTrust t;
    int err = -1;
    ASSERT_TRUE(program.open(root + "/TABWRITE.EXE", t, err));
    EXPECT_EQ(t.fault, DOS_TRUST_LINK);
    EXPECT_FALSE(program.is_open());
}

}  // namespace
