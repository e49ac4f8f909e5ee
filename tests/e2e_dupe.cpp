// Names that are entries of more than one area, with --add-new: each is told
// in the JSON account and counted in the log, and every list keeps it.
#include <nlohmann/json.hpp>

#include "e2e_util.h"

using nlohmann::json;

namespace {

std::string Entry(const std::string& name) {
    return fx::Entry(name, "A file", "01/05/95", "SYSOP #1", 0, 1, 789300000u, 10);
}

// An area whose entries' files are all there, so that nothing but the names
// has anything to tell.
void AreaWith(const e2e::Bbs& bbs, const std::string& area, const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    for (const std::string& n : names) entries.push_back(Entry(n));
    bbs.AddArea(area, fx::AreaList(entries));
    for (const std::string& n : names) bbs.PutAreaFile(area, n, 10);
}

struct Told {
    e2e::RunResult r;
    json doc;
};

Told RunTold(const e2e::Bbs& bbs, std::vector<std::string> args) {
    e2e::RunOpts opts;
    opts.env = {{"DVX_ADD_AFTER", std::string("0")}};
    const std::string file = bbs.root + "run.json";
    args.insert(args.begin(), {"--json", file});
    args.push_back("/C!");
    Told t;
    t.r = e2e::Run(bbs, args, opts);
    t.doc = json::parse(fx::ReadFile(file), nullptr, false);
    EXPECT_FALSE(t.doc.is_discarded()) << fx::ReadFile(file);
    return t;
}

const json& AreaOf(const json& doc, const std::string& filename) {
    static const json none;
    for (const json& a : doc["areas"])
        if (a["filename"] == filename) return a;
    ADD_FAILURE() << "no area " << filename;
    return none;
}

// The entry and the other areas of each duplicate finding of the area.
std::vector<std::pair<std::string, std::vector<std::string>>> Duplicates(const json& doc,
                                                                         const std::string& area) {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    const json& a = AreaOf(doc, area);
    if (!a.contains("findings")) return found;
    for (const json& f : a["findings"])
        if (f["kind"] == "duplicate")
            found.push_back({f["entry"].get<std::string>(), f["other_areas"].get<std::vector<std::string>>()});
    return found;
}

using Found = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string EntryName(const std::string& list, std::size_t k) {
    return fx::FieldText(fx::Record(list, k, fx::kEntrySize), fx::up::filename, fx::up::filename_len);
}

TEST(Duplicates, ANameInTwoAreasIsToldForBothAndBothListsKeepIt) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    AreaWith(bbs, "UPLOADS", {"FOO.ZIP", "ONE.ZIP"});
    AreaWith(bbs, "GAMES", {"FOO.ZIP"});
    Told t = RunTold(bbs, {"--add-new"});
    ASSERT_EQ(t.r.code, 0) << t.r.Describe();
    // Nothing for the sysop to act on: standard error stays quiet.
    EXPECT_EQ(t.r.err, "");
    EXPECT_EQ(Duplicates(t.doc, "UPLOADS"), (Found{{"FOO.ZIP", {"GAMES"}}}));
    EXPECT_EQ(Duplicates(t.doc, "GAMES"), (Found{{"FOO.ZIP", {"UPLOADS"}}}));
    EXPECT_EQ(t.doc["totals"]["changed"], 0);
    const std::string uploads = bbs.GetData("UPLOADS.DIR"), games = bbs.GetData("GAMES.DIR");
    ASSERT_EQ(uploads.size(), 3 * fx::kEntrySize);
    EXPECT_EQ(EntryName(uploads, 1), "FOO.ZIP");
    EXPECT_EQ(EntryName(uploads, 2), "ONE.ZIP");
    ASSERT_EQ(games.size(), 2 * fx::kEntrySize);
    EXPECT_EQ(EntryName(games, 1), "FOO.ZIP");
    const std::string log = e2e::Log(bbs);
    for (const char* line :
         {"Area UPLOADS: 1 entr(y/ies) whose name another area has too (GAMES) -- nothing is changed "
          "for them.",
          "Area GAMES: 1 entr(y/ies) whose name another area has too (UPLOADS) -- nothing is changed "
          "for them."})
        EXPECT_TRUE(e2e::Contains(log, line)) << line << "\n" << log;
}

// Three areas, one of them holding the name in lower case.
TEST(Duplicates, ANameInThreeAreasNamesTheOtherTwoWhateverTheCase) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    AreaWith(bbs, "ONE", {"FOO.ZIP", "BAR.ZIP"});
    AreaWith(bbs, "TWO", {"foo.zip"});
    AreaWith(bbs, "THREE", {"FOO.ZIP", "BAR.ARJ"});
    Told t = RunTold(bbs, {"--add-new"});
    ASSERT_EQ(t.r.code, 0) << t.r.Describe();
    EXPECT_EQ(t.r.err, "");
    EXPECT_EQ(Duplicates(t.doc, "ONE"), (Found{{"FOO.ZIP", {"TWO", "THREE"}}}));
    EXPECT_EQ(Duplicates(t.doc, "TWO"), (Found{{"foo.zip", {"ONE", "THREE"}}}));
    EXPECT_EQ(Duplicates(t.doc, "THREE"), (Found{{"FOO.ZIP", {"ONE", "TWO"}}}));
    EXPECT_EQ(EntryName(bbs.GetData("TWO.DIR"), 1), "foo.zip");
}

// An area the inclusion file does not name is read for its names, never
// written, and has no findings of its own.
TEST(Duplicates, AnAreaNotSelectedCountsAndKeepsItsListByteForByte) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    AreaWith(bbs, "UPLOADS", {"FOO.ZIP"});
    AreaWith(bbs, "GAMES", {"FOO.ZIP"});
    bbs.Put("DIRVELOX.INC", "UPLOADS*\n");
    const std::string games = bbs.GetData("GAMES.DIR");
    Told t = RunTold(bbs, {"--add-new", "/I"});
    ASSERT_EQ(t.r.code, 0) << t.r.Describe();
    EXPECT_EQ(Duplicates(t.doc, "UPLOADS"), (Found{{"FOO.ZIP", {"GAMES"}}}));
    EXPECT_EQ(AreaOf(t.doc, "GAMES")["state"], "not_selected");
    EXPECT_EQ(Duplicates(t.doc, "GAMES"), Found{});
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), games);
}

// A file added whose name another area lists: added all the same, and told.
TEST(Duplicates, AFileAddedWhoseNameAnotherAreaHasIsAddedAndTold) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    AreaWith(bbs, "UPLOADS", {"ONE.ZIP"});
    // What is named as an archive must be one to be added.
    fx::WriteFile(bbs.main + "files/UPLOADS/NEW.ZIP", fx::StoredZip({{"README", "r"}}));
    AreaWith(bbs, "GAMES", {"NEW.ZIP"});
    Told t = RunTold(bbs, {"--add-new"});
    ASSERT_EQ(t.r.code, 0) << t.r.Describe();
    const std::string uploads = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(uploads.size(), 3 * fx::kEntrySize);
    EXPECT_EQ(EntryName(uploads, 1), "NEW     .ZIP");
    EXPECT_EQ(Duplicates(t.doc, "UPLOADS"), (Found{{"NEW.ZIP", {"GAMES"}}}));
    // The later area finds the entry this run added.
    EXPECT_EQ(Duplicates(t.doc, "GAMES"), (Found{{"NEW.ZIP", {"UPLOADS"}}}));
}

// Without --add-new no list is read for names and nothing is told.
TEST(Duplicates, ARunWithoutAddNewTellsNone) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWith(bbs, "UPLOADS", {"FOO.ZIP"});
    AreaWith(bbs, "GAMES", {"FOO.ZIP"});
    Told t = RunTold(bbs, {"/S"});
    ASSERT_EQ(t.r.code, 0) << t.r.Describe();
    EXPECT_EQ(Duplicates(t.doc, "UPLOADS"), Found{});
    EXPECT_EQ(Duplicates(t.doc, "GAMES"), Found{});
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "another area has too"));
}

}  // namespace
