// The harness itself, and the first thing a sysop sees when the program is
// started in the wrong place.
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
