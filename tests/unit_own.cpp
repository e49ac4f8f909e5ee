// The program's own files and directories: what lies at their names is
// judged on a descriptor and removed or put aside, never followed, and what
// the program makes there is new and its own whatever the umask.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

class OwnNames : public ::testing::Test {
protected:
    std::string root;
    mode_t umask_before = 0;
    void SetUp() override {
        char tmpl[] = "/tmp/dvxownXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        // A shared tree's umask would give group and others every right.
        umask_before = ::umask(0);
    }
    void TearDown() override {
        ::umask(umask_before);
        dos_sys = dos_sys_default;
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    // The names in `dir` that begin with `prefix`.
    std::vector<std::string> Named(const std::string& dir, const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) found.push_back(n);
        }
        return found;
    }
};

// What may lie at the name of the marker or a temporary file when the
// program makes it: its own leftover goes, a link goes without its target
// being touched, anything else is put aside; the new file is 0600.
TEST_F(OwnNames, WhatLiesAtAnOwnNameIsRemovedWhenItIsOursOrALinkAndPutAsideOtherwise) {
    struct Case {
        const char* what;
        const char* kind;  // "none", "file", "link", "fifo", "dir"
        mode_t mode;
        uid_t owner;       // for a file; -1: the test's own user
        DosOwnCleared done;
        DosOwnFault found;
    };
    const uid_t me = ::geteuid();
    std::vector<Case> cases = {
        {"nothing", "none", 0, me, DOS_CLEARED_NONE, DOS_OWN_MISSING},
        {"a leftover of its own", "file", 0600, me, DOS_CLEARED_OWN, DOS_OWN_OK},
        {"a read-only leftover of its own", "file", 0444, me, DOS_CLEARED_OWN, DOS_OWN_OK},
        {"a file its group may write", "file", 0664, me, DOS_CLEARED_ASIDE, DOS_OWN_WRITABLE},
        {"a file anybody may write", "file", 0646, me, DOS_CLEARED_ASIDE, DOS_OWN_WRITABLE},
        {"a link to a file outside", "link", 0644, me, DOS_CLEARED_LINK, DOS_OWN_LINK},
        {"a FIFO", "fifo", 0600, me, DOS_CLEARED_ASIDE, DOS_OWN_NOT_FILE},
        {"a directory", "dir", 0700, me, DOS_CLEARED_ASIDE, DOS_OWN_NOT_FILE},
    };
    if (me == 0) cases.push_back({"another user's file", "file", 0600, 4321, DOS_CLEARED_ASIDE, DOS_OWN_OWNER});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root + "/" + std::to_string(&c - cases.data()) + "/";
        fx::MakeDirs(dir);
        const std::string path = dir + "DIRVELOX.BUP", outside = root + "/outside";
        fx::WriteFile(outside, "not the run's");
        const std::string kind = c.kind;
        if (kind == "file") {
            fx::WriteFile(path, "found");
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        } else if (kind == "link") {
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        } else if (kind == "dir") {
            ASSERT_EQ(::mkdir(path.c_str(), c.mode), 0);
        }

        DosOwnClear cleared;
        int err = -1;
        int fd = dos_create_own(path, O_WRONLY, cleared, err);
        ASSERT_GE(fd, 0) << dos_error_text(err);
        ASSERT_EQ(::write(fd, "new", 3), 3);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "whatever the umask";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(cleared.done, c.done);
        EXPECT_EQ(cleared.found, c.found);
        EXPECT_EQ(fx::ReadFile(path), "new");
        EXPECT_EQ(fx::ReadFile(outside), "not the run's") << "a link is never followed";

        // What was put aside keeps its bytes under a name that blocks nothing.
        std::vector<std::string> aside = Named(dir, "DIRVELOX.BUP.");
        ASSERT_EQ(aside.size(), c.done == DOS_CLEARED_ASIDE ? 1u : 0u);
        if (aside.empty()) continue;
        EXPECT_EQ(cleared.aside, dir + aside[0]);
        EXPECT_EQ(aside[0].size(), std::string("DIRVELOX.BUP.20270101-000000.BAD").size()) << aside[0];
        EXPECT_EQ(aside[0].substr(aside[0].size() - 4), ".BAD");
        if (kind == "file") {
            EXPECT_EQ(fx::ReadFile(dir + aside[0]), "found");
        }
    }
}

// The restore directory: a new one is 0700 and never one that is there; its
// contents go through its own descriptor, and a link at its name is removed
// without a look at where it leads.
TEST_F(OwnNames, AnOwnDirectoryIsEmptiedThroughItsDescriptorAndALinkAtItsNameIsOnlyRemoved) {
    struct Case {
        const char* what;
        const char* kind;  // "none", "own", "link", "open"
        DosOwnCleared done;
    };
    const std::vector<Case> cases = {
        {"nothing", "none", DOS_CLEARED_NONE},
        {"a directory of its own, with a subdirectory", "own", DOS_CLEARED_OWN},
        {"a link to a directory outside", "link", DOS_CLEARED_LINK},
        {"a directory anybody may write", "open", DOS_CLEARED_ASIDE},
    };
    const std::string outside = root + "/outside/";
    fx::MakeDirs(outside);
    fx::WriteFile(outside + "important.txt", "keep");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root + "/" + std::to_string(&c - cases.data()) + "/";
        fx::MakeDirs(dir);
        const std::string path = dir + "DIRVELOX.RST.ABCDEFGH";
        const std::string kind = c.kind;
        if (kind == "link") {
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        } else if (kind != "none") {
            int err = -1;
            ASSERT_TRUE(dos_make_own_dir(path, err));
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_FALSE(dos_make_own_dir(path, err)) << "a name that is there is never taken";
            EXPECT_EQ(err, DOSERR_FILE_EXISTS);
            fx::WriteFile(path + "/UPLOADS.DIR", "a list");
            fx::MakeDirs(path + "/sub");
            fx::WriteFile(path + "/sub/GAMES.DIR", "a list");
            ASSERT_EQ(::symlink(outside.c_str(), (path + "/out").c_str()), 0);
            if (kind == "open") {
                ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
            }
        }

        DosOwnClear what;
        int err = -1;
        ASSERT_TRUE(dos_remove_own_dir(path, what, err)) << dos_error_text(err);
        EXPECT_EQ(what.done, c.done);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(fx::ReadFile(outside + "important.txt"), "keep");
        EXPECT_EQ(Named(dir, "DIRVELOX.RST.ABCDEFGH.").size(), c.done == DOS_CLEARED_ASIDE ? 1u : 0u);
    }
    // A link at the name of a new directory is a name that is there.
    const std::string link = root + "/DIRVELOX.RST.LINKED";
    ASSERT_EQ(::symlink((root + "/nowhere").c_str(), link.c_str()), 0);
    int err = -1;
    EXPECT_FALSE(dos_make_own_dir(link, err));
    EXPECT_FALSE(fs::exists(root + "/nowhere"));
}

// A file whose mode cannot be made 0600 is not one of the program's own:
// it is not kept, and nothing is left at its name.
TEST_F(OwnNames, AFileThatCannotBeMadePrivateIsNotKept) {
    dos_sys.fchmod = [](int, mode_t) { return errno = EPERM, -1; };
    const std::string path = root + "/DIRVELOX.WRK";
    DosOwnClear cleared;
    int err = -1;
    EXPECT_LT(dos_create_own(path, O_WRONLY, cleared, err), 0);
    EXPECT_EQ(err, DOSERR_ACCESS_DENIED);
    EXPECT_FALSE(fx::FileExists(path));
}

// Names that nobody can make beforehand: capitals only, and not the same twice.
TEST_F(OwnNames, RandomLettersAreCapitalsAndDifferEachTime) {
    std::string a = dos_random_letters(8), b = dos_random_letters(8);
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
