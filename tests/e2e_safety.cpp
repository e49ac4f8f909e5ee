// What a run must never touch: the lists of the data directory when the run
// cannot work on them safely, and files beside and above the BBS tree that
// names from data would reach. And a run that left a list behind says so in
// its exit code.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
using fx::kGoldEntrySize;
namespace up = fx::up;

std::string Entry(const std::string& name, std::uint32_t size, std::size_t rec = kEntrySize) {
    return fx::Entry(name, "A file", "01/05/95", "SYSOP #1", 3, 1, 789300000u, size, rec);
}

// Every file and directory of a tree by its path under the tree, with its
// mode and (for files) its bytes.
using Tree = std::map<std::string, std::pair<mode_t, std::string>>;

Tree* walking = nullptr;
std::string walking_root;

Tree Snapshot(const std::string& root) {
    Tree tree;
    walking = &tree;
    walking_root = root;
    ::nftw(root.c_str(),
           [](const char* p, const struct stat* st, int type, struct FTW*) {
               std::string rel = std::string(p).substr(std::min(walking_root.size(), std::strlen(p)));
               std::string bytes = type == FTW_F ? fx::ReadFile(p) : "";
               (*walking)[rel] = {st->st_mode, bytes};
               return 0;
           },
           16, FTW_PHYS);
    walking = nullptr;
    // What every run writes, whatever it does.
    for (const char* own : {"stdout.txt", "stderr.txt", "main/DIRVELOX.LOG"}) tree.erase(own);
    return tree;
}

// Where two snapshots differ, "" when they do not.
std::string Changes(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [path, entry] : before) {
        auto it = after.find(path);
        if (it == after.end())
            out += "removed " + path + "\n";
        else if (it->second != entry)
            out += "changed " + path + "\n";
    }
    for (const auto& [path, entry] : after)
        if (!before.count(path)) out += "added " + path + "\n";
    return out;
}

const std::string kListsFailed =
    "               Reason: 1 list(s) did not reach the DATA directory -- see the ERR: lines of this run.";

std::string BadName(const std::string& shown) {
    return "ERR: The area file name \"" + shown +
           "\" is not a plain file name (it holds a path, a drive, \"..\", a wildcard or a control "
           "character) -- its area keeps its list.";
}

// One case: a tree built by `build`, which returns what the run must show.
struct Expect {
    std::vector<std::string> args;
    e2e::RunOpts opts;
    std::string err;     // a log line holds this text
    std::string reason;  // the shutdown block's reason line
    std::set<std::string> may_appear = {};  // paths under the tree the run may add
};

struct Case {
    const char* what;
    int code;
    std::function<Expect(e2e::Bbs&)> build;
};

// The BBS files in the main directory itself, named by CHAIN.TXT as `line`.
Expect DataInMain(e2e::Bbs& bbs, const std::string& line, e2e::RunOpts opts = {}) {
    bbs.Chain(line);
    bbs.Put("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    bbs.Put("UPLOADS.DIR", fx::AreaList({Entry("A.ZIP", 1)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);
    return {{"/S", "/Z", "/C!"},
            opts,
            "ERR: Work drive and DATA directory may not be the same, resetting!",
            "               Reason: Work disk cannot be the DATA directory! (" + bbs.main + ")"};
}

// One area whose `filename` field is `name`, its path field `path`.
void BadArea(const e2e::Bbs& bbs, const std::string& name, const std::string& path = "") {
    bbs.Chain();
    bbs.PutData("DIRS.DAT",
                fx::DirsDat({fx::DirRec("Victim", name, path.empty() ? bbs.Area("X") : path)}));
}

Expect BadNameRun(const e2e::Bbs& bbs, const std::string& shown, e2e::RunOpts opts = {}) {
    return {{"/S", "/Z", "/C!", "/W" + bbs.work}, opts, BadName(shown), kListsFailed};
}

// One area UPLOADS whose list has entries of `rec` bytes that a size fix
// would change.
Expect OtherBuildsList(e2e::Bbs& bbs, std::size_t rec, const char* other, bool gold) {
    bbs.Chain();
    bbs.AddArea("UPLOADS", fx::AreaList({Entry("A.ZIP", 1, rec), Entry("B.ZIP", 2, rec)}, rec));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 10);
    bbs.PutAreaFile("UPLOADS", "B.ZIP", 20);
    e2e::RunOpts opts;
    opts.gold = gold;
    std::size_t own = rec == kEntrySize ? kGoldEntrySize : kEntrySize;
    return {{"/S", "/C!", "/W" + bbs.work},
            opts,
            "ERR: " + bbs.data + "UPLOADS.DIR holds " + std::to_string(rec) + "-byte entries, not the " +
                std::to_string(own) + " bytes of this build -- it is not rewritten and its area keeps its list. Use " +
                other + " for this BBS!",
            kListsFailed};
}

TEST(Safety, WhatARunCannotWorkOnSafelyComesThroughItUnchanged) {
    const std::string valid = fx::AreaList({Entry("V.ZIP", 1)});
    const std::vector<Case> cases = {
        // The current directory as the data directory, and so as the work disk.
        {"an empty 18th line", 20, [](e2e::Bbs& b) { return DataInMain(b, ""); }},
        {"a dot", 20, [](e2e::Bbs& b) { return DataInMain(b, "."); }},
        {"a dot and a separator", 20, [](e2e::Bbs& b) { return DataInMain(b, "./"); }},
        {"a drive mapped to it", 20,
         [](e2e::Bbs& b) {
             e2e::RunOpts o;
             o.env = {{"DVX_DRIVE_C", b.main}};
             return DataInMain(b, "C:\\", o);
         }},
        // Area names that are paths, patterns or garbage.
        {"a name that climbs out of the data directory", 8,
         [&valid](e2e::Bbs& b) {
             BadArea(b, "../VICT2");
             b.Put("VICT2.DIR", valid);
             return BadNameRun(b, "../VICT2");
         }},
        {"a 9-byte name that runs on into its path", 8,
         [&valid](e2e::Bbs& b) {
             BadArea(b, "../VICTIM", "S");
             b.Put("VICTIMS.DIR", valid);
             return BadNameRun(b, "../VICTIMS");
         }},
        {"a wildcard that would widen the clean-up", 8,
         [&valid](e2e::Bbs& b) {
             BadArea(b, "*");
             b.PutData("*.DIR", valid);
             fx::WriteFile(b.work + "OTHER.DIR", "not this run's");
             return BadNameRun(b, "*");
         }},
        {"a drive", 8,
         [&valid](e2e::Bbs& b) {
             BadArea(b, "C:VICT");
             fx::WriteFile(b.root + "VICT.DIR", valid);
             e2e::RunOpts o;
             o.env = {{"DVX_DRIVE_C", b.root}};
             return BadNameRun(b, "C:VICT", o);
         }},
        {"a control byte", 8,
         [&valid](e2e::Bbs& b) {
             BadArea(b, "UP\x01");
             b.PutData("UP\x01.DIR", valid);
             Expect e = BadNameRun(b, "UP?");
             e.err = "\" is not a plain file name";  // the byte itself may be shown as '?'
             return e;
         }},
        // Lists of the other build.
        {"a gold list under the standard build", 8,
         [](e2e::Bbs& b) { return OtherBuildsList(b, kGoldEntrySize, "dirvelox-gold", false); }},
        {"a standard list under the gold build", 8,
         [](e2e::Bbs& b) { return OtherBuildsList(b, kEntrySize, "dirvelox", true); }},
        // A list the sysop made read-only.
        {"a read-only list", 8,
         [](e2e::Bbs& b) {
             b.Chain();
             b.AddArea("UPLOADS", fx::AreaList({Entry("A.ZIP", 1)}));
             if (::chmod((b.data + "UPLOADS.DIR").c_str(), 0444) != 0) ADD_FAILURE() << "chmod";
             return Expect{{"/Z", "/C!", "/W" + b.work},
                           {},
                           "ERR: " + b.data + "UPLOADS.DIR is read-only and is not replaced!",
                           kListsFailed,
                           {"work/UPLOADS.DIR"}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        Expect want = c.build(bbs);
        const Tree before = Snapshot(bbs.root);

        e2e::RunResult r = e2e::Run(bbs, want.args, want.opts);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        Tree after = Snapshot(bbs.root);
        for (const std::string& path : want.may_appear) {
            EXPECT_TRUE(after.count(path)) << path << " is kept for a manual copy";
            after.erase(path);
        }
        EXPECT_EQ(Changes(before, after), "");
        std::string log = e2e::Log(bbs);
        EXPECT_NE(e2e::LineWith(log, want.err), "") << log;
        EXPECT_TRUE(e2e::HasLine(log, want.reason)) << log;
    }
}

TEST(Safety, ARunWithOneListThatCannotBeMovedEndsWithCode8AndMovesTheOthers) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.AddArea("GAMES", fx::AreaList({Entry("G.ZIP", 1)}));
    bbs.AddArea("UPLOADS", fx::AreaList({Entry("U.ZIP", 1)}));
    const std::string games = bbs.GetData("GAMES.DIR");
    ASSERT_EQ(::chmod((bbs.data + "GAMES.DIR").c_str(), 0444), 0);

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, kListsFailed)) << log;
    EXPECT_TRUE(e2e::HasLine(log, "                 Code: 8")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "Make certain to manually copy the new *.DIR files to your DATA dir!")) << log;
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
    EXPECT_TRUE(bbs.Has("GAMES.DIR")) << "the rewritten list stays for a manual copy";

    std::string uploads = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(uploads.size(), 2 * kEntrySize);
    EXPECT_EQ(fx::FieldText(uploads, up::filename, up::filename_len), "|MARKER|");
    EXPECT_EQ(fx::U16(uploads, kEntrySize + up::numdloads), 0) << "the other list was moved";
    EXPECT_FALSE(bbs.Has("UPLOADS.DIR"));
}

// A blank name leaves the area's directory as the entry's path; a directory
// or a pipe under an entry's name is no file either.
TEST(Safety, AnEntryWhoseFileIsNotARegularFileIsTakenAsMissingAndKeepsItsSize) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::string area = bbs.AddArea(
        "UPLOADS", fx::AreaList({Entry("        ", 11), Entry("SUB.ZIP", 22), Entry("PIPE.ZIP", 33),
                                 Entry("REAL.ZIP", 44)}));
    fx::MakeDirs(area + "SUB.ZIP");
    bbs.PutAreaFile("UPLOADS", "REAL.ZIP", 44);  // the area is there
    ASSERT_EQ(::mkfifo((area + "PIPE.ZIP").c_str(), 0644), 0);

    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string list = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(list.size(), 5 * kEntrySize);
    std::string log = e2e::Log(bbs);
    const std::vector<std::pair<std::string, std::uint32_t>> entries = {
        {"", 11}, {"SUB.ZIP", 22}, {"PIPE.ZIP", 33}};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        SCOPED_TRACE(entries[k].first);
        EXPECT_EQ(fx::U32(list, (k + 1) * kEntrySize + up::numbytes), entries[k].second);
        EXPECT_TRUE(e2e::HasLine(log, "ERR: Dirvelox could not locate " + area + entries[k].first + "!")) << log;
    }
    EXPECT_FALSE(e2e::Contains(log, e2e::kFixMark)) << log;
}

}  // namespace

namespace {

// A report-only run that cannot look at an area has not reported the BBS.
TEST(Safety, AReportOnlyRunThatPassesAnAreaOverDoesNotEndAsANormalRun) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Bad", "../VICT", bbs.Area("BAD")),
                                         fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    bbs.PutData("UPLOADS.DIR", fx::AreaList({Entry("U.ZIP", 1)}));

    e2e::RunResult r = e2e::Run(bbs, {"/RA", "/C!"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: 1 area(s) could not be worked on -- see the "
                                  "ERR: lines of this run."))
        << log;
    EXPECT_NE(e2e::LineWith(log, "ERR: The area file name \"../VICT\""), "") << log;
}

// An empty 18th line names the current directory: with a work disk
// elsewhere the lists come back into it.
TEST(Safety, AnEmptyDataDirectoryLineWithAWorkDiskElsewhereMovesTheListsIntoTheMainDirectory) {
    e2e::Bbs bbs;
    bbs.Chain(std::string());
    bbs.Put("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    bbs.Put("UPLOADS.DIR", fx::AreaList({Entry("U.ZIP", 1)}));

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!", "/W" + bbs.work});
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string list = bbs.Get("UPLOADS.DIR");
    ASSERT_EQ(list.size(), 2 * kEntrySize);
    EXPECT_EQ(fx::FieldText(list, up::filename, up::filename_len), "|MARKER|");
    EXPECT_FALSE(fx::FileExists(bbs.work + "UPLOADS.DIR"));
}

}  // namespace
