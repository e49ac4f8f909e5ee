// The index of names across areas: which areas have an entry's name, which
// lists cannot be read for it, and what the pass is told of a worked-on list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

std::string Entry(const std::string& name) {
    return fx::Entry(name, "A file", "01/05/95", "SYSOP #1", 0, 1, 0, 10);
}

UploadsRec Rec(const std::string& name) {
    std::string bytes = Entry(name);
    UploadsRec rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof rec));
    return rec;
}

std::string List(const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    for (const std::string& n : names) {
        std::string e = Entry(n);
        e.resize(UPLOADS_SIZE, '\0');  // the gold build's entries are two bytes longer
        entries.push_back(e);
    }
    return fx::AreaList(entries, UPLOADS_SIZE);
}

class DupeIndex : public InBbsMain {
protected:
    void SetUp() override {
        InBbsMain::SetUp();
        DIRSDAT_path = DATA_dir + "DIRS.DAT";
        ForgetAreaTable();
        AddNew = true;
    }
    void TearDown() override {
        AddNew = false;
        DupeForget();
        JsonForget();
        ForgetAreaTable();
        InBbsMain::TearDown();
    }
    // An area with its list and no files.
    void Area(const std::string& filename, const std::vector<std::string>& names) {
        bbs_.AddArea(filename, List(names));
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

struct Lookup {
    const char* rule;
    long area;
    const char* name;  // as EntryFileName gives it
    std::vector<long> others;
};

TEST_F(DupeIndex, EachNameGivesTheOtherAreasThatHaveItWhateverItsCase) {
    Area("UPLOADS", {"FOO.ZIP", "ONCE.ZIP", "TWICE.ZIP", "BAR.ZIP", "TWICE.ZIP", "README  .   "});
    Area("GAMES", {"FOO.ZIP", "baz.zip", "BAR.ARJ"});
    Area("UTILS", {"FOO.ZIP", "BAZ.ZIP", "readme"});
    DupeIndexBuild();
    const Lookup cases[] = {
        {"a name in three areas: the two others", 0, "FOO.ZIP", {1, 2}},
        {"from the last area too", 2, "FOO.ZIP", {0, 1}},
        {"a name in two areas", 1, "BAZ.ZIP", {2}},
        {"case is no difference", 2, "baz.zip", {1}},
        {"a name without an extension, by the name rule", 2, "README", {0}},
        {"a name in one area alone", 0, "ONCE.ZIP", {}},
        {"its own repeats are no other area", 0, "TWICE.ZIP", {}},
        {"another extension is another name", 0, "BAR.ZIP", {}},
        {"a name of no area", 0, "NEW.ZIP", {}},
    };
    for (const Lookup& c : cases) EXPECT_EQ(DupeOtherAreas(c.area, c.name), c.others) << c.rule;
}

// Thousands of names, so that they spread over many buckets of the index:
// each is found from every other area that has it, in any case, repeats and
// all, and a name of no area from none.
TEST_F(DupeIndex, AmongThousandsOfNamesEachGivesExactlyItsOtherAreas) {
    const int kNames = 3000;
    std::vector<std::string> a, b, c;
    for (int i = 0; i < kNames; i++) {
        const std::string n = "F" + std::to_string(i) + ".ZIP";
        a.push_back(n);
        if (i % 2 == 0) b.push_back(i % 4 == 0 ? "f" + std::to_string(i) + ".zip" : n);
        if (i % 3 == 0) c.push_back(n);
        if (i % 3 == 0) c.push_back(n);  // a repeat is one name of its area
    }
    Area("UPLOADS", a);
    Area("GAMES", b);
    Area("UTILS", c);
    DupeIndexBuild();
    for (int i = 0; i < kNames; i++) {
        const std::string n = "F" + std::to_string(i) + ".ZIP";
        std::vector<long> from_a;
        if (i % 2 == 0) from_a.push_back(1);
        if (i % 3 == 0) from_a.push_back(2);
        ASSERT_EQ(DupeOtherAreas(0, n), from_a) << n;
        std::vector<long> from_c{0};
        if (i % 2 == 0) from_c.push_back(1);
        ASSERT_EQ(DupeOtherAreas(2, "f" + std::to_string(i) + ".zip"), from_c) << n;
        ASSERT_EQ(DupeOtherAreas(0, "G" + std::to_string(i) + ".ZIP"), std::vector<long>{}) << n;
    }
}

// Lists only read: not one byte of any list changes.
TEST_F(DupeIndex, TheListsAreOnlyRead) {
    Area("UPLOADS", {"FOO.ZIP"});
    Area("GAMES", {"FOO.ZIP"});
    const std::string before = bbs_.GetData("UPLOADS.DIR") + bbs_.GetData("GAMES.DIR");
    DupeIndexBuild();
    EXPECT_EQ(DupeOtherAreas(0, "FOO.ZIP"), std::vector<long>{1});
    EXPECT_EQ(bbs_.GetData("UPLOADS.DIR") + bbs_.GetData("GAMES.DIR"), before);
}

// Each area whose list cannot be read is said once; the others are indexed.
TEST_F(DupeIndex, AnAreaWhoseListCannotBeReadIsSaidOnceAndTheRestAreIndexed) {
    Area("UPLOADS", {"FOO.ZIP"});
    Area("GONE", {"FOO.ZIP"});
    ASSERT_EQ(::unlink((bbs_.data + "GONE.DIR").c_str()), 0);
    Area("ADIR", {"FOO.ZIP"});
    ASSERT_EQ(::unlink((bbs_.data + "ADIR.DIR").c_str()), 0);
    ASSERT_EQ(::mkdir((bbs_.data + "ADIR.DIR").c_str(), 0700), 0);
    // A list of the other build's entries: its names lie elsewhere.
    const std::size_t other = UPLOADS_SIZE == 144 ? 146 : 144;
    Area("OTHER", {});
    bbs_.PutData("OTHER.DIR", fx::AreaList({fx::Entry("FOO.ZIP", "x", "01/05/95", "SYSOP #1", 0, 1, 0, 1, other),
                                            fx::Entry("BAR.ZIP", "x", "01/05/95", "SYSOP #1", 0, 1, 0, 1, other)},
                                           other));
    Area("GAMES", {"FOO.ZIP"});
    DupeIndexBuild();
    EXPECT_EQ(DupeOtherAreas(0, "FOO.ZIP"), std::vector<long>{4});
    const std::string log = LogText();
    const char* const said[] = {"The names of area GONE are not in the index of duplicates: ",
                                "The names of area ADIR are not in the index of duplicates: ",
                                "The names of area OTHER are not in the index of duplicates: "};
    for (const char* line : said) EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(Count(log, "index of duplicates"), 3u) << log;
    EXPECT_EQ(Count(log, "OTHER.DIR: it holds entries of the other build's size."), 1u) << log;
}

// Two areas with one list are one area's names, not duplicates of each other.
TEST_F(DupeIndex, TwoAreasWithOneListAreNoDuplicatesOfEachOther) {
    Area("UPLOADS", {"FOO.ZIP"});
    Area("SAME", {"FOO.ZIP"});
    ASSERT_EQ(::unlink((bbs_.data + "SAME.DIR").c_str()), 0);
    ASSERT_EQ(::link((bbs_.data + "UPLOADS.DIR").c_str(), (bbs_.data + "SAME.DIR").c_str()), 0);
    DupeIndexBuild();
    EXPECT_EQ(DupeOtherAreas(0, "FOO.ZIP"), std::vector<long>{});
    EXPECT_EQ(Count(LogText(), "index of duplicates"), 0u);
}

// What the pass hands over: the entries it keeps and the files added.
TEST_F(DupeIndex, AWorkedOnListsDuplicatesAreFindingsAndOneLogLineNothingMore) {
    Area("UPLOADS", {"FOO.ZIP", "ONCE.ZIP", "foo.arj"});
    Area("GAMES", {"FOO.ZIP", "FOO.ARJ"});
    Area("UTILS", {"FOO.ZIP"});
    JsonOption json;
    json.given = true;
    json.path = bbs_.root + "run.json";
    char prog[] = "dirvelox";
    char* argv[] = {prog, nullptr};
    JsonBegin(json, 1, argv, argv);
    MainSettings m;
    JsonPassBegins(m);
    DupeIndexBuild();
    JsonAreaBegins(0);
    DupeAreaBegins(0);
    for (const char* name : {"FOO.ZIP", "ONCE.ZIP", "foo.arj"}) DupeEntry(Rec(name));
    // A file added here whose name a later area adds too.
    DupeAdded(Rec("NEW.ZIP"));
    DupeAreaEnds();
    JsonAreaBegins(2);
    DupeAreaBegins(2);
    DupeAdded(Rec("new.zip"));
    DupeAreaEnds();
    JsonAreaBegins(-1);
    ASSERT_EQ(JsonAccount(0, "Normal exit. Done processing.", ""), "");
    const std::string account = fx::ReadFile(json.path);
    for (const char* finding :
         {"{\"kind\":\"duplicate\",\"entry\":\"FOO.ZIP\",\"other_areas\":[\"GAMES\",\"UTILS\"]}",
          "{\"kind\":\"duplicate\",\"entry\":\"foo.arj\",\"other_areas\":[\"GAMES\"]}",
          "{\"kind\":\"duplicate\",\"entry\":\"new.zip\",\"other_areas\":[\"UPLOADS\"]}"})
        EXPECT_EQ(Count(account, finding), 1u) << finding << "\n" << account;
    EXPECT_EQ(Count(account, "\"kind\":\"duplicate\""), 3u) << account;
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Area UPLOADS: 2 entr(y/ies) whose name another area has too (GAMES and "
                         "UTILS) -- nothing is changed for them."),
              1u)
        << log;
    EXPECT_EQ(Count(log, "Area UTILS: 1 entr(y/ies) whose name another area has too (UPLOADS) -- "
                         "nothing is changed for them."),
              1u)
        << log;
    EXPECT_EQ(TellSummary(), "");
}

// Files added in many areas, of many sizes, are each found from any other
// area however the additions were merged, and never from their own.
TEST_F(DupeIndex, FilesAddedInManyAreasAreEachFoundFromTheOthers) {
    const long areas = 24;
    Area("UPLOADS", {"FOO.ZIP"});
    for (long a = 1; a <= areas; a++) Area("AREA" + std::to_string(a), {});
    DupeIndexBuild();
    for (long a = 1; a <= areas; a++) {
        DupeAreaBegins(a);
        for (long i = 0; i < a % 7 + 1; i++) DupeAdded(Rec("A" + std::to_string(a) + "-" + std::to_string(i) + ".ZIP"));
        DupeAdded(Rec("SHARED.ZIP"));
        DupeAreaEnds();
    }
    std::vector<long> all;
    for (long a = 1; a <= areas; a++) all.push_back(a);
    EXPECT_EQ(DupeOtherAreas(0, "shared.zip"), all);
    for (long a = 1; a <= areas; a++) {
        for (long i = 0; i < a % 7 + 1; i++) {
            const std::string name = "A" + std::to_string(a) + "-" + std::to_string(i) + ".ZIP";
            EXPECT_EQ(DupeOtherAreas(0, name), std::vector<long>{a}) << name;
            EXPECT_EQ(DupeOtherAreas(a, name), std::vector<long>{}) << name;
        }
    }
}

// So many files added that the table of their names grows while the run
// goes on: every one is still found, the first as the last.
TEST_F(DupeIndex, TheNamesOfThousandsOfFilesAddedAreAllFound) {
    const long areas = 10, each = 700;
    Area("UPLOADS", {"FOO.ZIP"});
    for (long a = 1; a <= areas; a++) Area("AREA" + std::to_string(a), {});
    DupeIndexBuild();
    auto name = [](long a, long i) { return "N" + std::to_string(a) + "-" + std::to_string(i) + ".ZIP"; };
    for (long a = 1; a <= areas; a++) {
        DupeAreaBegins(a);
        for (long i = 0; i < each; i++) DupeAdded(Rec(name(a, i)));
        DupeAreaEnds();
    }
    DupeAreaBegins(0);
    for (long a = 1; a <= areas; a++)
        for (long i = 0; i < each; i++) {
            ASSERT_EQ(DupeOtherAreas(0, name(a, i)), std::vector<long>{a}) << name(a, i);
            ASSERT_EQ(DupeOtherAreas(a, name(a, i)), std::vector<long>{}) << name(a, i);
        }
    EXPECT_EQ(DupeOtherAreas(0, "N1-700.ZIP"), std::vector<long>{});
}

// Without --add-new no list is read for it and nothing is told.
TEST_F(DupeIndex, ARunThatDoesNotAskReadsNoListForIt) {
    AddNew = false;
    Area("UPLOADS", {"FOO.ZIP"});
    Area("GAMES", {"FOO.ZIP"});
    DupeIndexBuild();
    DupeAreaBegins(0);
    DupeEntry(Rec("FOO.ZIP"));
    DupeAreaEnds();
    EXPECT_EQ(DupeOtherAreas(0, "FOO.ZIP"), std::vector<long>{});
    EXPECT_EQ(Count(LogText(), "duplicates"), 0u);
    EXPECT_EQ(Count(LogText(), "another area"), 0u);
}

}  // namespace
