// The harness itself, and the first thing a sysop sees when the program is
// started in the wrong place.
#include <algorithm>

#include "e2e_util.h"

namespace {

TEST(Harness, ARunOutsideTheMainBbsDirectoryEndsWithCode2) {
    e2e::Bbs bbs;  // no CHAIN.TXT in main/
    e2e::RunResult r = e2e::Run(bbs, {"/S"});
    EXPECT_EQ(r.code, 2) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, "Cannot find CHAIN.TXT -- run from main BBS directory!")) << log;
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

// The runner starts the program in main/, feeds it the keys, gives it the
// environment asked for and keeps standard output.
TEST(Harness, TheRunnerSetsDirectoryKeysAndEnvironment) {
    e2e::Bbs bbs;
    e2e::RunOpts opts;
    opts.program = "/bin/sh";
    opts.stdin_bytes = std::string("F\x1b", 2);
    opts.env = {{"DVX_DRIVE_C", bbs.root}, {"HOME", std::nullopt}};
    e2e::RunResult r = e2e::Run(
        bbs, {"-c", "pwd; echo \"$COMSPEC|$DVX_DRIVE_C|${HOME-unset}\"; od -An -c; exit 3"}, opts);
    EXPECT_EQ(r.code, 3) << r.Describe();
    std::string main_dir = bbs.main.substr(0, bbs.main.size() - 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), main_dir);
    EXPECT_TRUE(e2e::Contains(r.out, "/bin/sh|" + bbs.root + "|unset\n")) << r.out;
    EXPECT_TRUE(e2e::Contains(r.out, "F 033")) << r.out;
}

TEST(Harness, AProgramThatHangsIsKilledAfterTheTimeout) {
    e2e::Bbs bbs;
    e2e::RunOpts opts;
    opts.program = "/bin/sh";
    opts.timeout_s = 1;
    e2e::RunResult r = e2e::Run(bbs, {"-c", "sleep 30 & wait"}, opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.signal, SIGKILL);
}

}  // namespace

namespace {

// The builders make a tree the program accepts: one area, one entry whose
// recorded size is wrong, and a size fix that reaches the data directory.
TEST(Harness, ASizeFixInABuiltTreeReachesTheDataDirectory) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "An archive", "01/05/95", "SYSOP #1",
                                                   4, 1, 789000000, 999)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 321);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/Q"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::string list = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(list.size(), 2 * fx::kEntrySize);
    std::string entry = fx::Record(list, 1, fx::kEntrySize);
    EXPECT_EQ(fx::FieldText(entry, fx::up::filename, fx::up::filename_len), "A.ZIP");
    EXPECT_EQ(fx::U32(entry, fx::up::numbytes), 321u);
    EXPECT_EQ(fx::U16(entry, fx::up::numdloads), 4u);
    EXPECT_EQ(fx::U32(entry, fx::up::daten), 789000000u);
    std::vector<std::string> log = e2e::Lines(e2e::Log(bbs));
    EXPECT_NE(std::find(log.begin(), log.end(), e2e::kFixMark + "Fixing A.ZIP's size field -- (999 -> 321 bytes)"),
              log.end());
}

}  // namespace
