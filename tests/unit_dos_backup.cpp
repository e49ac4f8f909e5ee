// The DOS services the backup and the recovery use: case variants of the
// archive's name, giving it its DOS name, modification times to the
// nanosecond, the leftovers of an interrupted verified copy, the program's
// own directory, the archive reader, the copy of a list under its lock and
// the staging directory's making, removal and publishing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "fixtures.h"

namespace {

class BackupServices : public ::testing::Test {
protected:
    std::string root;  // ends in "/"

    void SetUp() override {
        char tmpl[] = "/tmp/dvxbuXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = std::string(tmpl) + "/";
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    void file(const std::string& rel) const { std::ofstream(root + rel) << "x"; }
    // This asks the host directly for the exact spelling. The DOS layer would also find a case
    // variant, and a rename in case could not be observed through it.
    bool has(const std::string& rel) const { return ::access((root + rel).c_str(), F_OK) == 0; }
};

TEST_F(BackupServices, CaseVariantsAreEveryFileOfThatNameInAnyCaseAndNothingElse) {
    for (const char* n : {"DVX-BU.ZIP", "dvx-bu.zip", "Dvx-Bu.Zip", "DVX-BU.ZIPX", "XDVX-BU.ZIP"}) file(n);
    // Results are full paths in byte order, upper case first. Longer names that merely contain the
    // wanted one are left out, and a missing directory gives an empty list, not an error.
    EXPECT_EQ(dos_case_variants(root + "DVX-BU.ZIP"),
              (std::vector<std::string>{root + "DVX-BU.ZIP", root + "Dvx-Bu.Zip", root + "dvx-bu.zip"}));
    EXPECT_TRUE(dos_case_variants(root + "DVX-BU.ARJ").empty());
    EXPECT_TRUE(dos_case_variants(root + "nosuchdir/DVX-BU.ZIP").empty());
}

TEST_F(BackupServices, AnArchiveNamedInLowerCaseGetsItsDosName) {
    file("DVX-BU.zip");
    int err = 0;
    // The name passed in is the one wanted; the file to rename is found as its case variant. Only
    // the extension differs here.
    ASSERT_TRUE(dos_rename_case(root + "DVX-BU.ZIP", err));
    EXPECT_TRUE(has("DVX-BU.ZIP"));
    EXPECT_FALSE(has("DVX-BU.zip"));
    // Already so named: left alone; missing: a missing file.
    EXPECT_TRUE(dos_rename_case(root + "DVX-BU.ZIP", err));
    EXPECT_FALSE(dos_rename_case(root + "DVX-BU.ARJ", err));
    EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
}

TEST_F(BackupServices, ARenameTheHostRefusesIsReportedAndTheFileKeepsItsName) {
    file("DVX-BU.zip");
    // A lambda without captures converts to the plain function pointer the table holds. The errno
    // it sets is what the layer turns into a DOS error.
    dos_sys.rename = [](const char*, const char*) {
        errno = EACCES;
        return -1;
    };
    int err = 0;
    EXPECT_FALSE(dos_rename_case(root + "DVX-BU.ZIP", err));
    EXPECT_EQ(err, DOSERR_ACCESS_DENIED);
    EXPECT_TRUE(has("DVX-BU.zip"));
}

TEST_F(BackupServices, ModificationTimesTellApartFilesOneNanosecondApart) {
    file("older");
    file("newer");
    // The first entry is the access time and the second the modification time; only the latter is
    // compared. The file system must store nanoseconds for the two files to differ.
    struct timespec t[2] = {{1000000, 5}, {1000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "older").c_str(), t, 0), 0);
    t[0].tv_nsec = t[1].tv_nsec = 6;
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "newer").c_str(), t, 0), 0);
    long long a = 0, b = 0;
    int err = 0;
    ASSERT_TRUE(dos_mtime_ns(root + "older", a, err));
    ASSERT_TRUE(dos_mtime_ns(root + "newer", b, err));
    EXPECT_EQ(b - a, 1);
    // Seconds and nanoseconds are joined in one 64-bit number: 1000000 s and 5 ns give
    // 1000000000000005.
    EXPECT_EQ(a, 1000000LL * 1000000000LL + 5);
    EXPECT_FALSE(dos_mtime_ns(root + "missing", a, err));
}

TEST_F(BackupServices, OnlyFilesOfTheVerifiedCopysOwnNameFormAreItsLeftovers) {
    // Only the first two fit: a dot, the lower-case prefix, two non-empty runs of digits joined by
    // a dash, and .tmp at the very end. The rest each break one part of that form.
    for (const char* n : {".dvxcopy-12-3.tmp", ".dvxcopy-4242-10.tmp", ".dvxcopy-x-1.tmp", ".dvxcopy-1.tmp",
                          ".dvxcopy--1.tmp", ".dvxcopy-1-.tmp", "dvxcopy-1-1.tmp", ".dvxcopy-1-1.tmp.bak",
                          ".DVXCOPY-1-1.TMP", ".dvxcopy-1-1-1.tmp", "UPLOADS.DIR"})
        file(n);
    ASSERT_EQ(::mkdir((root + ".dvxcopy-5-5.tmp").c_str(), 0755), 0);  // not a file
    // Unlike dos_case_variants, this returns bare names without the directory.
    EXPECT_EQ(dos_copy_leftovers(root), (std::vector<std::string>{".dvxcopy-12-3.tmp", ".dvxcopy-4242-10.tmp"}));
}

TEST_F(BackupServices, TheProgramsDirectoryIsTheOneItsExecutableLiesIn) {
    std::string dir;
    ASSERT_TRUE(dos_program_dir(dir));
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::string exe(buf, static_cast<std::size_t>(n));
    // The directory keeps its trailing slash, so a file name can be appended directly.
    EXPECT_EQ(dir, exe.substr(0, exe.rfind('/') + 1));
    dos_sys.readlink = [](const char*, char*, size_t) -> ssize_t {
        errno = ENOENT;
        return -1;
    };
    EXPECT_FALSE(dos_program_dir(dir));
    // dir still held the earlier result; a failure must clear it so that no caller goes on with an
    // old path.
    EXPECT_TRUE(dir.empty());
}

// ---- The archive reader

struct Member {
    std::string name;
    long long size;
    std::string bytes;
    bool operator==(const Member& o) const { return name == o.name && size == o.size && bytes == o.bytes; }
};

// Every member with its bytes, read from the file or from memory; false at
// the first fault.
bool ReadAll(DosArchive& a, std::vector<Member>& out, int& err, std::size_t max = 1 << 20) {
    DosArchiveMember m;
    while (a.next(m, err)) {
        std::string bytes;
        if (!a.read_whole(bytes, max, err)) return false;
        out.push_back({m.name, m.size, bytes});
    }
    return err == DOSERR_NONE;
}

TEST_F(BackupServices, TheArchiveReaderGivesEachMemberWholeFromAFileOrFromMemory) {
    const std::string zip = fx::StoredZip({{"UPLOADS.DIR", std::string(288, 'u')}, {"DIRS.DAT", "table"}, {"EMPTY.DIR", ""}});
    std::ofstream(root + "a.zip", std::ios::binary) << zip;
    const std::vector<Member> want = {{"UPLOADS.DIR", 288, std::string(288, 'u')}, {"DIRS.DAT", 5, "table"}, {"EMPTY.DIR", 0, ""}};
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        DosArchive a;
        int err = 0;
        ASSERT_TRUE(from_file ? a.open(root + "a.zip", err) : a.open_bytes(zip.data(), zip.size(), err)) << a.why();
        std::vector<Member> got;
        EXPECT_TRUE(ReadAll(a, got, err)) << a.why();
        EXPECT_EQ(got, want);
    }
}

// Damage anywhere is a fault of the read, never bytes handed on as a member's.
TEST_F(BackupServices, ADamagedArchiveFailsItsReadAndSaysWhy) {
    const std::string data = "the bytes of a list";
    const std::string zip = fx::StoredZip({{"A.DIR", data}});
    const std::size_t at = zip.find(data);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t max;
    };
    std::string flipped = zip;
    flipped[at + 4] ^= 0x20;  // the CRC no longer matches
    const std::vector<Case> cases = {
        {"a byte of a member changed", flipped, 1 << 20},
        {"cut in the middle of a member", zip.substr(0, at + 5), 1 << 20},
        {"no archive", "just some text, not an archive at all", 1 << 20},
        {"a member longer than the bound", zip, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DosArchive a;
        int err = 0;
        std::vector<Member> got;
        bool ok = a.open_bytes(c.bytes.data(), c.bytes.size(), err) && ReadAll(a, got, err, c.max);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(a.why().empty());
    }
    DosArchive a;
    int err = 0;
    EXPECT_FALSE(a.open(root + "missing.zip", err));
    EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
}

// A 7z header sizes what the reader allocates: one that claims gigabytes is
// refused before it is read, and the same header with sizes an archive of
// lists has is read on as usual (the reader then says what is wrong).
TEST_F(BackupServices, A7zHeaderThatAsksForGigabytesIsRefusedBeforeAnyIsAllocated) {
    auto le = [](std::uint64_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    // An encoded header: one packed stream, one LZMA folder with `dict`,
    // unpacking to `unpacked` bytes (each a full 8-byte number).
    auto archive = [&](std::uint64_t unpacked, std::uint32_t dict) {
        std::string next = std::string("\x17\x06\x00\x01\x09\x01\x00\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05\x5D", 18) +
                           le(dict, 4) + "\x0C\xFF" + le(unpacked, 8) + std::string("\x00\x00", 2);
        return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(0, 4) + le(1, 8) + le(next.size(), 8) + le(0, 4) +
               "x" + next;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a header of 12 GB", archive(12ULL << 30, 1 << 16), true},
        {"a dictionary of 1 GB", archive(100, 1u << 30), true},
        {"sizes of an archive of lists", archive(100, 1 << 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DosArchive a;
        int err = 0;
        std::vector<Member> got;
        EXPECT_FALSE(a.open_bytes(c.bytes.data(), c.bytes.size(), err) && ReadAll(a, got, err));
        EXPECT_EQ(a.why() == "a 7z header that asks for more memory than an archive of lists needs", c.refused) << a.why();
    }
}

// ---- A copy under the list's lock

class LockedCopy : public BackupServices {
protected:
    std::string list;
    void SetUp() override {
        BackupServices::SetUp();
        list = root + "UPLOADS.DIR";
        std::string bytes;
        for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
        std::ofstream(list, std::ios::binary) << bytes;
        ::chmod(list.c_str(), 0640);
    }
};

TEST_F(LockedCopy, TheCopyIsTheListInPiecesWithItsPermissions) {
    int err = 0;
    long long size = 0;
    DosDigest digest, of_list;
    ASSERT_TRUE(dos_copy_locked(list, root + "copy", 0, 64, digest, size, err)) << err;
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(fx::ReadFile(root + "copy"), fx::ReadFile(list));
    const std::string bytes = fx::ReadFile(list);
    of_list.add(bytes.data(), bytes.size());
    EXPECT_EQ(digest.value(), of_list.value());
    struct stat st;
    ASSERT_EQ(::stat((root + "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A copy is made, never written over something there.
    EXPECT_FALSE(dos_copy_locked(list, root + "copy", 0, 64, digest, size, err));
    EXPECT_EQ(err, DOSERR_FILE_EXISTS);
}

TEST_F(LockedCopy, ALockHeldByTheBbsOrAWriteBetweenTwoPiecesLeavesNoCopy) {
    // A node holds the list's lock for longer than the wait.
    {
        int node = ::open(list.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(node, LOCK_EX), 0);
        int err = 0;
        long long size = 0;
        DosDigest digest;
        EXPECT_FALSE(dos_copy_locked(list, root + "copy", 30, 64, digest, size, err));
        EXPECT_EQ(err, DOSERR_LOCK_VIOLATION);
        ::close(node);
        EXPECT_FALSE(has("copy"));
    }
    // The BBS appends an entry after the first piece was read.
    static std::string appended;
    static int writes;
    appended = list;
    writes = 0;
    dos_sys.write = [](int fd, const void* p, size_t n) -> ssize_t {
        if (writes++ == 0) {
            int bbs = ::open(appended.c_str(), O_WRONLY | O_APPEND);
            ssize_t w = ::write(bbs, "new entry", 9);
            (void)w;
            ::close(bbs);
        }
        return ::write(fd, p, n);
    };
    int err = 0;
    long long size = 0;
    DosDigest digest;
    EXPECT_FALSE(dos_copy_locked(list, root + "copy", 0, 64, digest, size, err));
    EXPECT_EQ(err, DOSERR_FILE_CHANGED);
    EXPECT_FALSE(has("copy"));
}

// ---- The staging directory

TEST_F(BackupServices, AStagingDirectoryIsMadeFreshRemovedWholeAndItsArchivePublishedOverTheOld) {
    const std::string stage = root + "DVX-NEW-" + dos_random_hex(12);
    EXPECT_NE(dos_random_hex(12), dos_random_hex(12));
    EXPECT_EQ(dos_random_hex(12).size(), 12u);
    int err = 0;
    ASSERT_TRUE(dos_mkdir_fresh(stage, err));
    EXPECT_FALSE(dos_mkdir_fresh(stage, err)) << "one already there is not taken";
    EXPECT_EQ(err, DOSERR_FILE_EXISTS);
    struct stat st;
    ASSERT_EQ(::stat(stage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Publishing: the new archive replaces the old one's name; a link at
    // the name is replaced, its target untouched.
    file("target");
    ASSERT_EQ(::symlink((root + "target").c_str(), (root + "DVX-BU.ZIP").c_str()), 0);
    std::ofstream(stage + "/DVX-BU.zip") << "new archive";
    ASSERT_TRUE(dos_publish(stage + "/DVX-BU.zip", root + "DVX-BU.ZIP", err));
    EXPECT_EQ(fx::ReadFile(root + "DVX-BU.ZIP"), "new archive");
    EXPECT_EQ(fx::ReadFile(root + "target"), "x");

    // Removal takes what an archiver left, in subdirectories too, and
    // removes a link without following it.
    ASSERT_EQ(::mkdir((stage + "/CHECK").c_str(), 0700), 0);
    std::ofstream(stage + "/CHECK/UPLOADS.DIR") << "extracted";
    std::ofstream(stage + "/zi123456") << "left";
    ASSERT_EQ(::symlink(root.c_str(), (stage + "/link").c_str()), 0);
    ASSERT_TRUE(dos_remove_own_tree(stage, err));
    EXPECT_NE(::access(stage.c_str(), F_OK), 0);
    EXPECT_TRUE(has("target"));
    EXPECT_TRUE(dos_remove_own_tree(stage, err)) << "nothing there is no error";
}

}  // namespace
