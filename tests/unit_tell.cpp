// The summary line of what the sysop must act on.
#include <gtest/gtest.h>

#include "dirvelox.h"

namespace {

struct TellTest : ::testing::Test {
    void SetUp() override {
        TellForget();
        ProgramName = "dirvelox";
    }
    void TearDown() override { TellForget(); }
};

TEST_F(TellTest, NothingFoundTellsNothing) { EXPECT_EQ(TellSummary(), ""); }

TEST_F(TellTest, KindsKeepTheirOrderWhateverOrderTheyWereCountedIn) {
    TellNextArea();
    TellCount(TELL_LISTS_PASSED_OVER);
    TellCount(TELL_FILES_NOT_FOUND);
    EXPECT_EQ(TellSummary(), "dirvelox: needs attention: 1 file(s) not found in 1 area(s), 1 list(s) "
                             "passed over -- see DIRVELOX.LOG\n");
}

// Areas are counted once each, however many files they lack, and an area
// between them that lacks none is not counted.
TEST_F(TellTest, FilesNotFoundCountTheAreasTheyWereFoundIn) {
    TellNextArea();
    TellCount(TELL_FILES_NOT_FOUND);
    TellCount(TELL_FILES_NOT_FOUND);
    TellNextArea();
    TellNextArea();
    TellCount(TELL_FILES_NOT_FOUND);
    EXPECT_EQ(TellSummary(), "dirvelox: needs attention: 3 file(s) not found in 2 area(s) -- see DIRVELOX.LOG\n");
}

// A run's own report heads the line in place of "needs attention", with or
// without findings behind it.
TEST_F(TellTest, AHeadReplacesNeedsAttention) {
    ProgramName = "dirvelox-gold";
    TellHead("dry run: would change 4 entries");
    EXPECT_EQ(TellSummary(), "dirvelox-gold: dry run: would change 4 entries -- see DIRVELOX.LOG\n");
    TellNextArea();
    TellCount(TELL_LISTS_PASSED_OVER);
    EXPECT_EQ(TellSummary(),
              "dirvelox-gold: dry run: would change 4 entries; 1 list(s) passed over -- see DIRVELOX.LOG\n");
    TellForget();
    EXPECT_EQ(TellSummary(), "");
}

}  // namespace
