// The DOS layer: names, drives, searches, text streams, commands, the
// verified copy and the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

// ---- Fixture --------------------------------------------------------------
std::string read_bytes(const std::string& path) {
    // Binary mode keeps CR LF as it is on disk. A file that cannot be opened gives an empty
    // string, so comparing it with expected text fails without a crash.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Goes past the layer and its dos_sys table, so a test can set up files, or act as another
// program, unaffected by faults it has put in place.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// readdir gives no fixed order, so the names are sorted for comparison with a literal list. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for one test and puts it back afterwards.
class EnvGuard {
public:
    // A null value removes the variable, while "" sets it to an empty string. The old text is
    // copied first, because the pointer from getenv may no longer hold once setenv has run.
    EnvGuard(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Tells a variable that was not set from one that was set to nothing, so that the first is
    // removed again and not left empty.
    bool had_;
};

// A fresh directory for each test, removed afterwards; the syscall table is
// put back whatever a test did to it.
class DosLayer : public ::testing::Test {
protected:
    // Has no trailing slash, so paths are built through at() or with a separator of their own.
    std::string root;

    void SetUp() override {
        char tmpl[] = "/tmp/dvxdosXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        // Tests take the write bit away, once from a directory, and rm cannot empty a directory it
        // may not write to. The bits are therefore given back first.
        std::string cmd = "chmod -R u+w '" + root + "' && rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    void mkdir_at(const std::string& rel) const { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0); }
    void file_at(const std::string& rel, const std::string& bytes = "x") const {
        write_bytes(at(rel), bytes);
    }
};

// ---- Names -----------------------------------------------------------
TEST_F(DosLayer, ResolveFindsEachComponentUnderItsNameOnDisk) {
    // Several names here differ only in case, so the temporary directory must be on a file system
    // that tells case apart.
    mkdir_at("Sub");
    file_at("Sub/file.dat");
    file_at("ABC.DIR");
    file_at("abc.dir");
    file_at("mixed.txt");
    file_at("Mixed.txt");
    file_at("MIXED.TXT");
    struct Case {
        const char* dos;
        const char* host;
    } cases[] = {
        // The exact name wins over its case variants.
        {"/abc.dir", "/abc.dir"},
        {"/ABC.DIR", "/ABC.DIR"},
        // Among several variants the first in sorted order wins.
        {"/Abc.Dir", "/ABC.DIR"},
        {"/mixed.TXT", "/MIXED.TXT"},
        // Both separators, directories too.
        {"\\SUB\\FILE.DAT", "/Sub/file.dat"},
        {"/sub/FILE.DAT", "/Sub/file.dat"},
        {"\\sub//File.Dat", "/Sub/file.dat"},
        // Missing components stay as given.
        {"\\SUB\\NEW.DAT", "/Sub/NEW.DAT"},
        {"\\NODIR\\sub\\X.DAT", "/NODIR/sub/X.DAT"},
        // A directory's trailing separator is kept.
        {"\\SUB\\", "/Sub/"},
    };
    for (const Case& c : cases) {
        std::string host;
        int err = -1;
        // Resolving succeeds for names that do not exist, as with "\NODIR\sub\X.DAT". It gives the
        // path to use and does not say that anything is there. `err` starts at -1 to show that it
        // is set on success too.
        EXPECT_TRUE(dos_resolve(root + c.dos, host, err)) << c.dos;
        EXPECT_EQ(host, root + c.host) << c.dos;
        EXPECT_EQ(err, DOSERR_NONE) << c.dos;
    }
}

TEST_F(DosLayer, ResolveKeepsARelativePathRelative) {
    mkdir_at("Work");
    file_at("Work/Uploads.dir");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory belongs to the whole process, so it is saved before and put back at
    // the end for the tests that follow.
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::string host;
    int err;
    EXPECT_TRUE(dos_resolve("WORK\\UPLOADS.DIR", host, err));
    EXPECT_EQ(host, "Work/Uploads.dir");
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(DosLayer, CreatingAFileReplacesItsCaseVariant) {
    file_at("uploads.dir", "old");
    DosFile f;
    // The upper-case name is resolved to the file already there, which is then emptied and
    // rewritten. Taken literally, the name would leave two lists that differ only in case.
    ASSERT_TRUE(f.open(at("UPLOADS.DIR"), "wb"));
    ASSERT_TRUE(f.puts("new"));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(list_dir(root), std::vector<std::string>{"uploads.dir"});
    EXPECT_EQ(read_bytes(at("uploads.dir")), "new");
}

// An area's directory asked for twice in a row is read once; a name the
// program makes or removes in between is seen, and a third asking reads it.
TEST_F(DosLayer, ADirectoryListedTwiceIsReadOnceUntilTheProgramChangesAName) {
    file_at("a.zip");
    std::vector<std::string> names, odd;
    ASSERT_TRUE(dos_dir_names(root, names, odd));
    file_at("b.zip");  // by another program: not seen by the second asking
    std::vector<std::string> again, odd_again;
    ASSERT_TRUE(dos_dir_names(root, again, odd_again));
    // b.zip is on disk by now, so equal lists prove that this asking did not read the directory.
    EXPECT_EQ(again, names);
    std::vector<std::string> third, odd_third;
    ASSERT_TRUE(dos_dir_names(root, third, odd_third));
    EXPECT_EQ(third.size(), 2u) << "a third asking reads the directory";
    std::vector<std::string> before, odd_before;
    ASSERT_TRUE(dos_dir_names(root, before, odd_before));
    DosFile f;
    ASSERT_TRUE(f.open(at("c.zip"), "wb"));
    ASSERT_TRUE(f.close());
    std::vector<std::string> after, odd_after;
    ASSERT_TRUE(dos_dir_names(root, after, odd_after));
    EXPECT_EQ(after.size(), 3u) << "the program's own new name is seen";
}

// ---- Drives ----------------------------------------------------------
TEST_F(DosLayer, ADriveLetterStandsForItsVariable) {
    mkdir_at("wwiv");
    file_at("wwiv/DIRS.DAT");
    EnvGuard c("DVX_DRIVE_C", root.c_str());
    // An unset variable and an empty one must both count as having no drive, which the loop below
    // checks with Q: and E:.
    EnvGuard q("DVX_DRIVE_Q", nullptr);
    EnvGuard e("DVX_DRIVE_E", "");
    std::string host;
    int err;
    EXPECT_TRUE(dos_resolve("C:\\WWIV\\dirs.dat", host, err));
    // "C:" is replaced by the variable's value and the rest is looked up without regard to case,
    // so "\WWIV\dirs.dat" ends as "/wwiv/DIRS.DAT" under root.
    EXPECT_EQ(host, root + "/wwiv/DIRS.DAT");
    EXPECT_TRUE(dos_resolve("c:/wwiv/", host, err));
    EXPECT_EQ(host, root + "/wwiv/");
    EXPECT_TRUE(dos_exists("C:\\WWIV"));

    // A drive without a variable names nothing.
    for (const char* dos : {"Q:\\WWIV\\DIRS.DAT", "E:\\X"}) {
        EXPECT_FALSE(dos_resolve(dos, host, err)) << dos;
        EXPECT_EQ(err, DOSERR_PATH_NOT_FOUND) << dos;
        EXPECT_FALSE(dos_exists(dos, err)) << dos;
        EXPECT_EQ(err, DOSERR_PATH_NOT_FOUND) << dos;
    }
    // Only the form is looked at, a letter and a colon. No variable for D was set here, and "1:"
    // fails because it has no letter.
    EXPECT_TRUE(dos_has_drive("d:"));
    EXPECT_FALSE(dos_has_drive("\\WWIV"));
    EXPECT_FALSE(dos_has_drive("1:"));
}

// ---- Files and attributes -------------------------------------------------
TEST_F(DosLayer, MissingFileAndMissingPathAreTold) {
    int err;
    EXPECT_FALSE(dos_exists(at("NONE.DAT"), err));
    EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_last_error(), DOSERR_FILE_NOT_FOUND);
    // The missing part is now a directory on the way and not the last name, and that is a
    // different DOS error.
    EXPECT_FALSE(dos_exists(at("NODIR/NONE.DAT"), err));
    EXPECT_EQ(err, DOSERR_PATH_NOT_FOUND);
    mkdir_at("dir");
    EXPECT_TRUE(dos_exists(at("DIR"), err));
}

TEST_F(DosLayer, ReadOnlyIsTheOwnersWriteBitAndBlocksDeletion) {
    file_at("list.dir", "12345");
    int err;
    unsigned attr;
    ASSERT_TRUE(dos_set_attr(at("LIST.DIR"), DOS_ATTR_READONLY, err));
    ASSERT_TRUE(dos_get_attr(at("LIST.DIR"), attr, err));
    EXPECT_EQ(attr, unsigned(DOS_ATTR_READONLY));
    // As under DOS, a read-only file is not deleted until its attribute goes.
    EXPECT_FALSE(dos_delete(at("LIST.DIR"), err));
    EXPECT_EQ(err, DOSERR_ACCESS_DENIED);
    ASSERT_TRUE(dos_set_attr(at("LIST.DIR"), DOS_ATTR_NORMAL, err));
    ASSERT_TRUE(dos_get_attr(at("LIST.DIR"), attr, err));
    EXPECT_EQ(attr, unsigned(DOS_ATTR_NORMAL));
    long long size = 0;
    EXPECT_TRUE(dos_file_size(at("list.DIR"), size, err));
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(dos_delete(at("LIST.DIR"), err));
    EXPECT_FALSE(dos_exists(at("list.dir")));
}

TEST_F(DosLayer, SameDirComparesIdentityNotText) {
    mkdir_at("Work");
    mkdir_at("Data");
    ASSERT_EQ(symlink(at("Work").c_str(), at("link").c_str()), 0);
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/Work", "\\WORK\\", true},
        {"/Work", "/link/", true},
        {"/Work/../Work", "/LINK", true},
        {"/Work", "/Data", false},
        {"/Work", "/Missing", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos_same_dir(root + c.a, root + c.b), c.same) << c.a << " " << c.b;
}

// ---- Find first/next ------------------------------------------------------
TEST(DosWildcard, BaseAndExtensionMatchOnTheirOwn) {
    // The pattern and the name are each split at the dot. "*.*" thus matches README, whose
    // extension is empty, but a lone "*" has an empty extension and does not match "a.b".
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.DIR", "a.dir", true},
        {"*.DIR", "UPLOADS.DIR", true},
        {"*.DIR", "a.dirx", false},
        {"*.DIR", "adir", false},
        {"*.DIR", ".dir", true},
        {"*.*", "README", true},
        {"*.*", "a.b", true},
        {"*", "README", true},
        {"*", "a.b", false},
        {"?.DIR", "a.dir", true},
        {"?.DIR", "ab.dir", false},
        {"??.DIR", "a.dir", false},
        {"DVX-BU.*", "dvx-bu.zip", true},
        {"DVX-BU.*", "dvx-bux.zip", false},
        {"DIRS.DAT", "dirs.dat", true},
        {"DIRS.DAT", "dirs.da", false},
        {"A*Z.TXT", "abcz.txt", true},
        {"A*Z.TXT", "abcy.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match)
            << c.pattern << " vs " << c.name;
}

TEST_F(DosLayer, NormalSearchSkipsDirectoriesAndHiddenFilesButFindsReadOnly) {
    for (const char* name : {"a.dir", "B.DIR", ".hidden.dir", "ro.dir", "a.dirx", "adir"})
        file_at(name);
    mkdir_at("sub.dir");
    ASSERT_EQ(chmod(at("ro.dir").c_str(), 0444), 0);
    // The order is by byte value, where capitals come first, so B.DIR stands ahead of a.dir.
    std::vector<std::string> want = {"B.DIR", "a.dir", "ro.dir"};
    EXPECT_EQ(dos_find(root + "\\*.DIR", DOS_ATTR_NORMAL), want);
    want.push_back("sub.dir");
    std::sort(want.begin(), want.end());
    // Asking for directories adds them to the ordinary files and does not leave the files out.
    EXPECT_EQ(dos_find(root + "/*.dir", DOS_ATTR_DIRECTORY), want);
    EXPECT_TRUE(dos_find(root + "/*.BAK", DOS_ATTR_NORMAL).empty());
    EXPECT_EQ(dos_last_error(), DOSERR_FILE_NOT_FOUND);
}

// ---- Text streams ----------------------------------------------------
TEST_F(DosLayer, TextStreamWritesCrLfAndReadsCrLfOrLf) {
    DosFile f;
    ASSERT_TRUE(f.open(at("LOG"), "wt"));
    ASSERT_TRUE(f.printf("%s %d\n", "one", 1));
    ASSERT_TRUE(f.puts("two\n"));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(read_bytes(at("LOG")), "one 1\r\ntwo\r\n");

    ASSERT_TRUE(f.open(at("log"), "a+t"));
    ASSERT_TRUE(f.puts("three\n"));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(read_bytes(at("LOG")), "one 1\r\ntwo\r\nthree\r\n");

    // A CR LF split by the stream's buffer still ends one line.
    std::string longline(64 * 1024 - 1, 'x');
    // The CR between c and d has no LF after it and is data, so "c\rd" must stay one line. The
    // last line has no line end and is expected back without one.
    file_at("in.txt", "a\r\nb\nc\rd\r\n" + longline + "\r\nlast");
    ASSERT_TRUE(f.open(at("IN.TXT"), "rt"));
    std::vector<std::string> lines;
    std::string line;
    // The limit is above the length of the long line, so no line is split by count here.
    while (f.read_line(line, 100000))
        lines.push_back(line);
    std::vector<std::string> want = {"a\n", "b\n", "c\rd\n", longline + "\n", "last"};
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(f.close());

    // Binary reads pass the bytes unchanged.
    ASSERT_TRUE(f.open(at("in.txt"), "rb"));
    char buf[6];
    EXPECT_EQ(f.read(buf, sizeof buf), sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), "a\r\nb\nc");
}

TEST_F(DosLayer, ReadLineSplitsAtTheMaximumCountAfterTranslation) {
    file_at("chain.txt", "abcdefgh\r\nab\r\nij");
    DosFile f;
    ASSERT_TRUE(f.open(at("CHAIN.TXT"), "rt", true));
    std::vector<std::string> pieces;
    std::string line;
    // A line end counts as one character after translation. "abcdefgh" comes as "abc", "def" and
    // "gh\n", and "ab\r\n" fits whole into three.
    while (f.read_line(line, 3))
        pieces.push_back(line);
    std::vector<std::string> want = {"abc", "def", "gh\n", "ab\n", "ij"};
    EXPECT_EQ(pieces, want);
    EXPECT_FALSE(f.read_line(line, 3));
    // At the end of the file the string is emptied, so a caller does not see the last piece again.
    EXPECT_EQ(line, "");
}

TEST_F(DosLayer, LargeBinaryListReadsInRecordsAndWholeAcrossTheBuffer) {
    std::string bytes;
    // The byte values change from one position to the next, so a read that lost or repeated a few
    // bytes at a buffer's edge would not compare equal.
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>(i * 7);
    file_at("big.dir", bytes);
    DosFile f;
    ASSERT_TRUE(f.open(at("BIG.DIR"), "rb"));
    EXPECT_EQ(f.length(), 300000);
    std::string got(300000, '\0');
    std::size_t n = 0;
    n += f.read(&got[0], 144);
    n += f.read(&got[144], 200000);
    n += f.read(&got[200144], 144);
    // 144 + 200,000 + 144 puts this read at 200,288. It asks for 200,000, but only 99,712 bytes
    // are left both in the file and in `got`, so the short count is what keeps it inside the
    // string.
    n += f.read(&got[200288], 200000);
    EXPECT_EQ(n, 300000u);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(f.read(&got[0], 10), 0u);
    // The stream has just reported its end, and seeking back must make it readable again.
    ASSERT_TRUE(f.seek(144));
    char rec[4];
    ASSERT_EQ(f.read(rec, 4), 4u);
    EXPECT_EQ(std::string(rec, 4), bytes.substr(144, 4));
}

// ---- Write faults through the seam -----------------------------------------
// The Nth write from now fails with `fault_errno`; the others go through.
int writes_before_fault;
int fault_errno;
ssize_t failing_write(int fd, const void* buf, size_t n) {
    // The count is compared before it is lowered, so 0 means this very write. Afterwards it is
    // negative and does not match again, which makes the fault happen once.
    if (writes_before_fault-- == 0) {
        errno = fault_errno;
        return -1;
    }
    return ::write(fd, buf, n);
}
// Counts from 1: fail_write(1, e) makes the next write fail. The hook stays in dos_sys until the
// table is put back, by the test or by TearDown.
void fail_write(int nth, int e) {
    writes_before_fault = nth - 1;
    fault_errno = e;
    dos_sys.write = failing_write;
}

TEST_F(DosLayer, StreamWhoseFlushFailsReportsItAtClose) {
    DosFile f;
    ASSERT_TRUE(f.open(at("list.dir"), "wb"));
    fail_write(1, ENOSPC);
    EXPECT_TRUE(f.write("abc", 3));  // still in the buffer
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.error(), DOSERR_DISK_FULL);
    // A failed close still closes, so the caller has no stream left to try again with.
    EXPECT_FALSE(f.is_open());
}

TEST_F(DosLayer, StreamWithALostWriteNeverReportsSuccessAgain) {
    DosFile f;
    ASSERT_TRUE(f.open(at("list.dir"), "wb"));
    fail_write(1, EIO);
    std::string big(100000, 'r');
    // The data is too large to wait in the buffer, so the fault already shows in the write and not
    // only at close.
    EXPECT_FALSE(f.write(big.data(), big.size()));
    EXPECT_EQ(f.error(), DOSERR_WRITE_FAULT);
    // Writes work again from here. The stream must still refuse, because the bytes lost earlier
    // leave a hole that later success would hide.
    dos_sys = dos_sys_default;
    EXPECT_FALSE(f.write("x", 1));
    EXPECT_FALSE(f.flush());
    EXPECT_FALSE(f.close());
}

TEST_F(DosLayer, CloseAllFlushesEveryOpenStream) {
    DosFile a, b;
    ASSERT_TRUE(a.open(at("a.log"), "a+t"));
    ASSERT_TRUE(b.open(at("b.bin"), "wb"));
    ASSERT_TRUE(a.puts("line\n"));
    ASSERT_TRUE(b.puts("bytes\n"));
    // Neither stream was flushed by the test, so the bytes found on disk below are there because
    // of this call. The text stream gains its CR as usual and the binary one does not.
    dos_close_all();
    EXPECT_FALSE(a.is_open());
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(read_bytes(at("a.log")), "line\r\n");
    EXPECT_EQ(read_bytes(at("b.bin")), "bytes\n");
}

TEST_F(DosLayer, OpenFailuresCarryTheirDosError) {
    mkdir_at("dir");
    struct Case {
        const char* rel;
        const char* mode;
        int err;
    } cases[] = {
        {"none.dat", "rb", DOSERR_FILE_NOT_FOUND},
        {"nodir/none.dat", "wb", DOSERR_PATH_NOT_FOUND},
        {"dir", "rb", DOSERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        DosFile f;
        EXPECT_FALSE(f.open(at(c.rel), c.mode)) << c.rel;
        EXPECT_EQ(f.error(), c.err) << c.rel;
        EXPECT_FALSE(f.is_open());
    }
}

// ---- Verified copy -----------------------------------------------
class DosCopy : public DosLayer {
protected:
    std::string src, dest;
    std::string fresh;

    void SetUp() override {
        // Must come first, as it makes the root that all the paths below are built from.
        DosLayer::SetUp();
        mkdir_at("work");
        mkdir_at("data");
        src = at("work/UPLOADS.DIR");
        dest = at("data");
        // Large enough that the copy takes at least four writes, which the test of failing writes
        // needs.
        for (int i = 0; i < 200000; ++i)
            fresh += static_cast<char>('a' + i % 26);
        write_bytes(src, fresh);
        file_at("data/uploads.dir", "old list");
    }
};

TEST_F(DosCopy, CopyReplacesTheExistingCaseVariantAtomically) {
    int err = -1;
    ASSERT_TRUE(dos_copy_verified(src, dest + "\\", err));
    EXPECT_EQ(err, DOSERR_NONE);
    // A single name also proves that nothing the copy made for its own use stays behind.
    EXPECT_EQ(list_dir(dest), std::vector<std::string>{"uploads.dir"});
    EXPECT_EQ(read_bytes(at("data/uploads.dir")), fresh);
    EXPECT_EQ(read_bytes(src), fresh);
}

TEST_F(DosCopy, CopyWithoutAnExistingListTakesTheSourceName) {
    ASSERT_EQ(unlink(at("data/uploads.dir").c_str()), 0);
    int err;
    ASSERT_TRUE(dos_copy_verified(at("WORK/uploads.dir"), dest, err));
    // The name comes from the source as it is on disk, not from the lower-case spelling in the
    // call.
    EXPECT_EQ(list_dir(dest), std::vector<std::string>{"UPLOADS.DIR"});
}

TEST_F(DosCopy, FailedWriteLeavesTheDestinationUntouched) {
    // The fault comes at the start of the copy, just after it and further in. The old list must
    // survive each time with no partial file beside it.
    for (int nth : {1, 2, 4}) {
        fail_write(nth, ENOSPC);
        int err = -1;
        EXPECT_FALSE(dos_copy_verified(src, dest, err)) << nth;
        EXPECT_EQ(err, DOSERR_DISK_FULL) << nth;
        dos_sys = dos_sys_default;
        EXPECT_EQ(list_dir(dest), std::vector<std::string>{"uploads.dir"}) << nth;
        EXPECT_EQ(read_bytes(at("data/uploads.dir")), "old list") << nth;
        EXPECT_EQ(read_bytes(src), fresh);
    }
}

// A read that hands back other bytes than the disk holds: the comparison
// must catch it.
ssize_t corrupting_read(int fd, void* buf, size_t n) {
    ssize_t r = ::read(fd, buf, n);
    // Flips one bit of the eleventh byte. Shorter reads, the end of the file and errors pass
    // unchanged, so the length and the result look normal.
    if (r > 10)
        static_cast<char*>(buf)[10] ^= 1;
    return r;
}
int reads_seen;
ssize_t corrupt_fourth_read(int fd, void* buf, size_t n) {
    // Only the fourth read is falsified, so one wrong byte in the whole run must be enough to stop
    // the copy. The counter is global and has to be set to 0 before use.
    return ++reads_seen == 4 ? corrupting_read(fd, buf, n) : ::read(fd, buf, n);
}

TEST_F(DosCopy, CopyThatDoesNotCompareIsNotMoved) {
    reads_seen = 0;
    dos_sys.read = corrupt_fourth_read;
    int err = -1;
    EXPECT_FALSE(dos_copy_verified(src, dest, err));
    // Any error will do here; the point is that failure is not reported together with "none".
    EXPECT_NE(err, DOSERR_NONE);
    dos_sys = dos_sys_default;
    EXPECT_EQ(list_dir(dest), std::vector<std::string>{"uploads.dir"});
    EXPECT_EQ(read_bytes(at("data/uploads.dir")), "old list");
}

// Root may write into any directory; the refusal is then made by the seam,
// as the system would for anybody else.
std::string refused_dir;
int refusing_open(const char* path, int flags, mode_t mode) {
    // Refuses only the making of files, so the source and the existing list stay readable.
    // refused_dir ends in "/", which keeps a sibling such as "database" from matching "data".
    if ((flags & O_CREAT) && std::strncmp(path, refused_dir.c_str(), refused_dir.size()) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// A file system mounted read-only is no matter of permissions: it is told as
// the system tells it, so that the sysop remounts rather than chmods.
int read_only_fs_open(const char* path, int flags, mode_t mode) {
    // O_RDONLY is zero and has no bit to test for, so opening for writing is recognised by the
    // other two.
    if (flags & (O_WRONLY | O_RDWR)) {
        errno = EROFS;
        return -1;
    }
    return ::open(path, flags, mode);
}

TEST_F(DosLayer, AReadOnlyFileSystemIsToldAsOneNotAsADeniedAccess) {
    dos_sys.open = read_only_fs_open;
    DosFile f;
    EXPECT_FALSE(f.open(at("NEW.DIR"), "wb"));
    EXPECT_EQ(f.error(), DOSERR_WRITE_PROTECT);
    EXPECT_STREQ(dos_error_text(f.error()), "Read-only file system");
    // The log is opened through the same table and must report the same error.
    int err = 0;
    EXPECT_FALSE(log_open(at("DIRVELOX.LOG"), err));
    EXPECT_EQ(err, DOSERR_WRITE_PROTECT);
}

TEST_F(DosCopy, ReadOnlyDestinationFailsAndKeepsTheSource) {
    ASSERT_EQ(chmod(dest.c_str(), 0555), 0);
    // If the directory is still writable after the chmod, the test runs as a user whom modes do
    // not bind. Only then is the refusal put into the seam.
    if (access(dest.c_str(), W_OK) == 0) {
        refused_dir = dest + "/";
        dos_sys.open = refusing_open;
    }
    int err = -1;
    EXPECT_FALSE(dos_copy_verified(src, dest, err));
    EXPECT_EQ(err, DOSERR_ACCESS_DENIED);
    dos_sys = dos_sys_default;
    EXPECT_EQ(read_bytes(src), fresh);
    EXPECT_EQ(list_dir(dest), std::vector<std::string>{"uploads.dir"});
    EXPECT_EQ(read_bytes(at("data/uploads.dir")), "old list");
}

TEST_F(DosCopy, NothingIsCopiedOntoItself) {
    int err = -1;
    // The destination is the directory the source is in, so the copy would replace its own source.
    // The link below reaches it under a name that text alone would not give away.
    EXPECT_FALSE(dos_copy_verified(src, at("WORK\\"), err));
    EXPECT_EQ(err, DOSERR_FILE_EXISTS);
    ASSERT_EQ(symlink(at("work").c_str(), at("alias").c_str()), 0);
    EXPECT_FALSE(dos_copy_verified(src, at("alias"), err));
    EXPECT_EQ(err, DOSERR_FILE_EXISTS);
    EXPECT_EQ(read_bytes(src), fresh);
    EXPECT_EQ(list_dir(at("work")), std::vector<std::string>{"UPLOADS.DIR"});
}

// ---- Commands --------------------------------------------------------
TEST_F(DosLayer, QuotedWordReachesTheCommandUnchanged) {
    EnvGuard comspec("COMSPEC", nullptr);
    // Unquoted, these would be run, split, expanded or joined by the shell. The quote characters
    // themselves and the empty word are the cases where simply wrapping a word in quotes goes
    // wrong.
    const std::string words[] = {
        "$(touch " + at("pwned") + ")",
        "`touch " + at("pwned") + "`",
        "a;touch pwned",
        "a & b",
        "a|b",
        "it's",
        "\"double\" 'single'",
        "line1\nline2\n",
        "  two  spaces  ",
        "*",
        "-n",
        "",
        "back\\slash $HOME ~ # !",
        "'",
    };
    // The blank in the name makes the redirection depend on dos_quote too.
    std::string out = at("out file");
    for (const std::string& w : words) {
        int err = -1;
        // printf with %s writes the word as it is and adds no line end, so the file can be
        // compared exactly. echo might take "-n" as an option or change the backslash.
        std::string line = "printf %s " + dos_quote(w) + " > " + dos_quote(out);
        ASSERT_TRUE(dos_system(line, err)) << w;
        EXPECT_EQ(err, DOSERR_NONE);
        EXPECT_EQ(read_bytes(out), w) << line;
    }
    EXPECT_FALSE(dos_exists(at("pwned")));
}

TEST_F(DosLayer, InterpreterThatCannotStartIsTold) {
    file_at("notexec", "echo hi\n");
    // The literal is split because the E after \x7f would be read as another hex digit. With the
    // execute bit set below, the file gets past the permission check and fails on its format.
    file_at("noformat", "\x7f" "ELF garbage");
    ASSERT_EQ(chmod(at("noformat").c_str(), 0755), 0);
    struct Case {
        std::string comspec;
        int err;
    } cases[] = {
        {at("missing/sh"), DOSERR_FILE_NOT_FOUND},
        {at("notexec"), DOSERR_ACCESS_DENIED},
        {at("noformat"), DOSERR_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        EnvGuard comspec("COMSPEC", c.comspec.c_str());
        std::string program;
        // Only the name is given back; that the program is missing or cannot run shows up in
        // dos_system.
        EXPECT_TRUE(dos_interpreter(program));
        EXPECT_EQ(program, c.comspec);
        int err = -1;
        EXPECT_FALSE(dos_system("true", err)) << c.comspec;
        EXPECT_EQ(err, c.err) << c.comspec;
    }
    EnvGuard comspec("COMSPEC", nullptr);
    std::string program;
    ASSERT_TRUE(dos_interpreter(program));
    EXPECT_EQ(program, "/bin/sh");
    // The command's own failure is not the interpreter's.
    int err = -1;
    EXPECT_TRUE(dos_system("exit 3", err));
}

// ---- Clock ----------------------------------------------------------
class DosClock : public ::testing::Test {
protected:
    // A pointer, so that the guard can be made in SetUp and ended within TearDown, before tzset
    // runs there.
    std::unique_ptr<EnvGuard> tz;
    void SetUp() override {
        tz.reset(new EnvGuard("TZ", "UTC0"));
        // The C library takes up a changed TZ for certain only when tzset is called.
        tzset();
    }
    void TearDown() override {
        // The old zone has to be back in the environment before tzset reads it. In the other order
        // UTC would remain in force for later tests.
        tz.reset();
        tzset();
    }
};

TEST_F(DosClock, MonthNamesAreEnglish) {
    const char* names[] = {"January", "February", "March",     "April",
                           "May",     "June",     "July",      "August",
                           "September", "October", "November", "December"};
    for (int m = 1; m <= 12; ++m) {
        long long t;
        ASSERT_TRUE(dos_mktime(DosDateTime{2024, m, 5, 7, 8, 9}, t));
        std::string want = std::string(names[m - 1]) + " 05, 2024 at 07:08.09";
        EXPECT_EQ(dos_strftime("%B %d, %Y at %H:%M.%S", t), want);
        // For March this gives "Mar|03/05/24|100%": the short name is the first three letters, the
        // month is padded to two digits and "%%" gives one percent sign.
        EXPECT_EQ(dos_strftime("%b|%m/%d/%y|100%%", t),
                  std::string(names[m - 1], 3) + "|" + (m < 10 ? "0" : "") +
                      std::to_string(m) + "/05/24|100%");
    }
}

TEST_F(DosClock, LocalTimeAndMktimeAgree) {
    long long t = 0;
    ASSERT_TRUE(dos_mktime(DosDateTime{1999, 12, 31, 23, 59, 59}, t));
    // One second before 2000 began in UTC, which is 946684800. The value is fixed only because
    // SetUp sets the zone.
    EXPECT_EQ(t, 946684799);
    DosDateTime dt = dos_localtime(t);
    EXPECT_EQ(dt.year, 1999);
    EXPECT_EQ(dt.month, 12);
    EXPECT_EQ(dt.day, 31);
    EXPECT_EQ(dt.second, 59);
    ASSERT_TRUE(dos_mktime(DosDateTime{1969, 12, 31, 23, 59, 59}, t));
    // -1 is a real time here, the last second before 1970. C's mktime also uses it for failure, so
    // success has to be told by the return value and not by the time.
    EXPECT_EQ(t, -1);
}

// ---- Memory ---------------------------------------------------------
TEST(DosMemory, FiguresArePlausible) {
    // The figures depend on the machine, so only their range is checked: the first must be above
    // zero, while the second may be zero.
    EXPECT_GT(dos_free_far_kb(), 0);
    EXPECT_GE(dos_free_near_kb(), 0);
}

}  // namespace
