// Names from data, the status of an entry's file, and the final move's
// refusal to replace a read-only list or to delete through a pattern.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

TEST(PlainFileName, OnlyANameOfOneFileInItsDirectoryPasses) {
    struct Case {
        std::string name;
        bool plain;
    };
    // Two dots in a row fail even inside a name, so A..B fails where A.B passes. The control bytes
    // 0x01, 0x1F and 0x7F fail, but 0xE9, above the ASCII range, passes, and so does an empty
    // name.
    const std::vector<Case> cases = {
        {"UPLOADS", true},   {"GAMES_2", true},  {"A.B", true},        {"", true},
        {"../VICT2", false}, {"..", false},      {"A..B", false},      {"SUB/X", false},
        {"SUB\\X", false},   {"C:X", false},     {"*", false},         {"UPLOAD?", false},
        {"UP\x01", false},   {"UP\x7F", false},  {"UP\x1F" "X", false}, {"UPLOADS\xE9", true},
    };
    for (const Case& c : cases) EXPECT_EQ(PlainFileName(c.name), c.plain) << c.name;
}

class SafetyDir : public InBbsMain {
protected:
    std::vector<std::string> DataFiles() {
        std::vector<std::string> names;
        // Hidden entries are asked for too, so a leftover copy with that attribute would also show
        // up in the list.
        for (const std::string& n : dos_find(bbs_.data + "*.*", DOS_ATTR_NORMAL | DOS_ATTR_HIDDEN))
            names.push_back(n);
        return names;
    }
};

TEST_F(SafetyDir, AFileSizeIsOnlyTheSizeOfARegularFile) {
    fx::WriteFile(bbs_.main + "A.ZIP", "12345");
    fx::MakeDirs(bbs_.main + "SUB.ZIP");
    ASSERT_EQ(mkfifo((bbs_.main + "PIPE.ZIP").c_str(), 0644), 0);
    // Both start at -1, a value no expectation below accepts, so a call that leaves them unset is
    // caught.
    long long size = -1;
    int err = -1;
    // The file was written as A.ZIP and is asked for as a.zip, so the lookup has to ignore case.
    ASSERT_TRUE(dos_regular_file_size(bbs_.main + "a.zip", size, err));
    EXPECT_EQ(size, 5);
    // The empty name leaves just the main directory's own path. The size is still 5 from the call
    // above when the loop starts, so the first failure must reset it to 0.
    for (const char* other : {"SUB.ZIP", "PIPE.ZIP", "", "NONE.ZIP"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(dos_regular_file_size(bbs_.main + other, size, err));
        EXPECT_EQ(err, DOSERR_FILE_NOT_FOUND);
        EXPECT_EQ(size, 0);
    }
}

TEST_F(SafetyDir, AReadOnlyDestinationIsNotReplacedByTheCopy) {
    fx::WriteFile(bbs_.work + "UPLOADS.DIR", "new list");
    bbs_.PutData("uploads.dir", "frozen list");
    // On POSIX a file's mode does not stop a rename over it, as that depends on the directory; the
    // refusal has to come from looking at the destination itself.
    ASSERT_EQ(chmod((bbs_.data + "uploads.dir").c_str(), 0444), 0);
    int err = -1;
    EXPECT_FALSE(dos_copy_verified(bbs_.work + "UPLOADS.DIR", bbs_.data, err));
    EXPECT_EQ(err, DOSERR_ACCESS_DENIED);
    EXPECT_EQ(bbs_.GetData("uploads.dir"), "frozen list");
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"uploads.dir"}) << "no temporary copy stays";
}

TEST_F(SafetyDir, TheFinalMoveKeepsAReadOnlyListAndCountsIt) {
    fx::WriteFile(bbs_.work + "GAMES.DIR", "new games");
    fx::WriteFile(bbs_.work + "UPLOADS.DIR", "new uploads");
    bbs_.PutData("GAMES.DIR", "frozen games");
    bbs_.PutData("UPLOADS.DIR", "old uploads");
    ASSERT_EQ(chmod((bbs_.data + "GAMES.DIR").c_str(), 0444), 0);
    // The list that will be refused is registered first, and the second must still be moved: one
    // refusal does not end the work for the others.
    Rewritten("GAMES.DIR");
    Rewritten("UPLOADS.DIR");
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    EXPECT_EQ(bbs_.GetData("GAMES.DIR"), "frozen games");
    // The refused list stays on the work disk, so its new text is not lost.
    EXPECT_EQ(fx::ReadFile(bbs_.work + "GAMES.DIR"), "new games");
    EXPECT_EQ(bbs_.GetData("UPLOADS.DIR"), "new uploads");
    EXPECT_FALSE(fx::FileExists(bbs_.work + "UPLOADS.DIR"));
    EXPECT_EQ(ListsFailed, 1);
    std::string log = LogText();
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs_.data + "GAMES.DIR is read-only and is not replaced!")) << log;
}

// A list's own name is no pattern: a file on the work disk that is literally
// named "*.DIR" takes only itself with it.
TEST_F(SafetyDir, AMovedListIsDeletedByItsNameAlone) {
    fx::WriteFile(bbs_.work + "*.DIR", "a list");
    fx::WriteFile(bbs_.work + "OTHER.DIR", "not this run's");
    // Read as a pattern, *.DIR would match this file and OTHER.DIR as well as the list itself, so
    // both must survive the move.
    fx::WriteFile(bbs_.work + "A?.DIR", "not this run's either");
    bbs_.PutData("*.DIR", "the old list");
    Rewritten("*.DIR");
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    EXPECT_EQ(bbs_.GetData("*.DIR"), "a list");
    EXPECT_FALSE(fx::FileExists(bbs_.work + "*.DIR"));
    EXPECT_EQ(fx::ReadFile(bbs_.work + "OTHER.DIR"), "not this run's");
    EXPECT_EQ(fx::ReadFile(bbs_.work + "A?.DIR"), "not this run's either");
}

}  // namespace
