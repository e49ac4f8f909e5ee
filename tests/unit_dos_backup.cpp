// The DOS services the backup and the recovery use: case variants of the
// archive's name, giving it its DOS name, modification times to the
// nanosecond, the leftovers of an interrupted verified copy, and the
// program's own directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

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

}  // namespace
