// The JSON account's texts, and the whole-file write that brings it into
// place.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "fixtures.h"

namespace {

struct Encoded {
    const char* rule;
    std::string (*encode)(const std::string&);
    std::string in, out;
};

TEST(JsonTexts, EachSourceIsEncodedByItsOwnRule) {
    const Encoded cases[] = {
        // Bytes of the BBS's files are code page 437, not Latin-1.
        {"upper half by the table", JsonCp437, "\x80\xB3\xFA\xE1", "\"\xC3\x87\xE2\x94\x82\xC2\xB7\xC3\x9F\""},
        {"0xFF is a no-break space", JsonCp437, "\xFF", "\"\xC2\xA0\""},
        // Control bytes cannot end a line or a text.
        {"control bytes escaped", JsonCp437, std::string("a\x01\n\x1b\x7f", 5), "\"a\\u0001\\u000a\\u001b\\u007f\""},
        {"quote and backslash", JsonCp437, "\"\\", "\"\\\"\\\\\""},
        // WWIV 5's JSON gave UTF-8, which stays as it is.
        {"UTF-8 as parsed", JsonUtf8, "Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
        {"its control bytes escaped too", JsonUtf8, "a\tb", "\"a\\u0009b\""},
        // A name from disk: UTF-8 where it is, else code page 437.
        {"a UTF-8 name", JsonName, "\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"a name of DOS bytes", JsonName, "\x82t\x82", "\"\xC3\xA9t\xC3\xA9\""},
    };
    for (const Encoded& c : cases) EXPECT_EQ(c.encode(c.in), c.out) << c.rule;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

struct WholeFile : ::testing::Test {
    std::string dir, file;
    void SetUp() override {
        char tmpl[] = "/tmp/dvx-json-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/run.json";
        fx::WriteFile(file, "old");
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        for (const std::string& n : Names(dir)) ::unlink((dir + "/" + n).c_str());
        ::rmdir(dir.c_str());
    }
};

TEST_F(WholeFile, ANewFileReplacesTheOldAndLeavesNothingBeside) {
    int err = 0;
    ASSERT_TRUE(dos_replace_whole(file, "{\"version\":1}\n", err)) << dos_error_text(err);
    EXPECT_EQ(fx::ReadFile(file), "{\"version\":1}\n");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"run.json"});
}

// A full disk halfway: the old file stays whole and the new one goes.
TEST_F(WholeFile, AWriteThatFailsLeavesTheOldFileAndNoNewOne) {
    dos_sys.write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    int err = 0;
    EXPECT_FALSE(dos_replace_whole(file, "{\"version\":1}\n", err));
    EXPECT_EQ(err, DOSERR_DISK_FULL);
    dos_sys = dos_sys_default;
    EXPECT_EQ(fx::ReadFile(file), "old");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"run.json"});
}

// A link at the name is replaced by the file, and what it pointed at stays.
TEST_F(WholeFile, ALinkAtTheNameIsReplacedNeverFollowed) {
    const std::string target = dir + "/target";
    fx::WriteFile(target, "keep");
    ::unlink(file.c_str());
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    int err = 0;
    ASSERT_TRUE(dos_replace_whole(file, "new", err));
    EXPECT_EQ(fx::ReadFile(target), "keep");
    EXPECT_EQ(fx::ReadFile(file), "new");
}

}  // namespace
