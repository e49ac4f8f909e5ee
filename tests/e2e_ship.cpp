// What a Linux user and cron see of a run: the one line on standard error
// when a run fails, and --version and --help, which touch nothing.
#include <filesystem>
#include <map>

#include "e2e_log.h"

namespace {

namespace fs = std::filesystem;

using e2e::kFinalHint;

// Every file under `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        files[rel] = e.is_regular_file() ? fx::ReadFile(e.path().string()) : "<dir>";
    }
    return files;
}

void OneArea(const e2e::Bbs& bbs) {
    bbs.Users({"SYSOP"});
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "An archive", "01/05/95", "SYSOP #1",
                                                   0, 1, 0, 3)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);
}

const std::string kMarker =
    "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n";

// ---- Standard error -------------------------------------------------------------------

TEST(StandardError, ARunOutsideABbsTellsCronWhyInOneLineNamedAfterTheProgram) {
    for (bool gold : {false, true}) {
        SCOPED_TRACE(gold ? "gold build" : "standard build");
        e2e::Bbs bbs;
        e2e::RunOpts opts;
        opts.gold = gold;
        e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
        EXPECT_EQ(r.code, 2) << r.Describe();
        EXPECT_EQ(r.err, std::string(gold ? "dirvelox-gold" : "dirvelox") +
                             ": Cannot find CHAIN.TXT -- run from main BBS directory! (code 2)\n");
        // The console and the log are as they always were.
        EXPECT_EQ(r.out, kFinalHint);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "                 Code: 2"));
    }
}

TEST(StandardError, ALogThatCannotBeOpenedIsToldThereToo) {
    e2e::Bbs bbs;
    bbs.Chain();
    fx::MakeDirs(bbs.main + "DIRVELOX.LOG");
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 6) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: DIRVELOX.LOG cannot be opened for writing -- nothing was done. "
                     "(code 6)\n");
}

TEST(StandardError, ControlBytesOfAReasonDoNotReachTheTerminal) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!", "/W/NO\x1b[2JWHERE"});
    EXPECT_EQ(r.code, 20) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: Work disk cannot be accessed! (/NO?[2JWHERE/) (code 20)\n");
}

TEST(StandardError, NormalEndsHelpAndAWrittenInclusionFileLeaveItEmpty) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const Case& c : {Case{{"/S", "/C!"}, 0}, Case{{"/RA", "/C!"}, 0}, Case{{"/?"}, 23},
                          Case{{"/A"}, 24}}) {
        SCOPED_TRACE(c.args.front());
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        EXPECT_EQ(r.err, "");
        // The final console line ends with a line end, whatever the code.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
    }
}

// ---- --version and --help -------------------------------------------------------------

TEST(LongOptions, VersionPrintsTheNameAndWritesNothingNotEvenALog) {
    for (bool gold : {false, true}) {
        SCOPED_TRACE(gold ? "gold build" : "standard build");
        e2e::Bbs bbs;
        e2e::RunOpts opts;
        opts.gold = gold;
        opts.cwd = bbs.work;
        e2e::RunResult r = e2e::Run(bbs, {"--version"}, opts);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.out, "Dirvelox v1.10\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Tree(bbs.work).empty());
    }
}

TEST(LongOptions, VersionAndHelpInABbsWithAMarkerLeftStartNoRecovery) {
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs);
        bbs.Put("DIRVELOX.BUP", kMarker);
        const auto before = Tree(bbs.main);
        e2e::RunResult r = e2e::Run(bbs, {"/S", option, "/Z"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Tree(bbs.main), before);
    }
}

TEST(LongOptions, HelpShowsTheHelpPagesOfSlashQuestionAndWritesNothing) {
    e2e::Bbs bbs;
    bbs.Chain();
    e2e::RunResult slash = e2e::Run(bbs, {"/?"});
    ASSERT_EQ(slash.code, 23) << slash.Describe();
    ASSERT_GT(slash.out.size(), kFinalHint.size());
    const std::string pages = slash.out.substr(0, slash.out.size() - kFinalHint.size());

    e2e::RunOpts opts;
    opts.cwd = bbs.work;
    for (const std::optional<std::string>& keys :
         {std::optional<std::string>(), std::optional<std::string>("x")}) {
        SCOPED_TRACE(keys ? "a key on a pipe" : "no keys");
        opts.stdin_bytes = keys;
        e2e::RunResult r = e2e::Run(bbs, {"--help"}, opts);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.out, pages);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Tree(bbs.work).empty());
    }
}

}  // namespace
