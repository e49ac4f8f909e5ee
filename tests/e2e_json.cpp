// --json FILE: the account of a run that a script reads, checked as a script
// would read it (with a JSON library), key by key, and against the one table
// of its keys, doc/json-keys.tsv.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e_util.h"

using nlohmann::json;

namespace {

// User 1 as an uploader field holds it: the name that EveryFinding gives to bbs.Users, then its
// number. As Entry's default uploader it is a known user, so an uploader finding comes only from
// an entry that names someone else.
const std::string kSysop = "SYSOP #1";
// Bytes of a description by code page 437: Ç, │ and ·.
const std::string kCp437Bytes = "\x80\xB3\xFA";
// The same three characters in UTF-8, as JSON text must hold them: 2, 3 and 2 bytes, so 3 bytes in
// a list become 7 in the account. Lengths of list fields are therefore reckoned with kCp437Bytes,
// never with this string.
const std::string kCp437Text = "\xC3\x87\xE2\x94\x82\xC2\xB7";

// The defaults are those of a plain entry: a well-formed date, a known uploader, no downloads, a
// short description. A test names only what it wants to be wrong. The argument order differs from
// that of fx::Entry, which takes the description second and the size last.
std::string Entry(const std::string& name, std::uint32_t size, const std::string& date = "01/05/95",
                  const std::string& upby = kSysop, std::uint16_t dloads = 0,
                  const std::string& description = "A file") {
    return fx::Entry(name, description, date, upby, dloads, 1, 0, size);
}

// With exceptions turned off, text that does not parse gives a discarded value, so the failure can
// show the whole text. EXPECT does not end the caller, which still gets that value back.
json ReadAccount(const std::string& path) {
    std::string text = fx::ReadFile(path);
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "no JSON in " << path << ":\n" << text;
    return doc;
}

// The tree with a finding of every kind, every state but not_reached.
struct EveryFinding {
    // Owns the tree that the paths below point into, so the struct must outlive each read of the
    // account and of the lists.
    e2e::Bbs bbs;
    std::string description;  // LONG.ZIP's 59 bytes
    std::string fixes_dir, gone_dir;

    // The order of the AddArea calls matters: the tests expect the account to tell the areas as
    // FIXES, CUT, GONE, OTHER, SKIP, and look up the first and the last by index.
    EveryFinding() {
        bbs.Chain();
        bbs.Users({"SYSOP"});
        // The 5 stands for "Cut " and the "!" at the end: 4 + 3 + 51 + 1 = 59 bytes. The "!" marks
        // the last byte, so a test can see that just this one is lost when the text is cut to 58.
        description = "Cut " + kCp437Bytes + std::string(59 - 5 - kCp437Bytes.size(), 'd') + "!";
        // Positions count here, from 1: the second DUP.ZIP is entry 10, the number its finding
        // must give, and EXTRA.ZIP is entry 11, the one beyond the header's count of 10. An entry
        // put in or moved changes both.
        std::vector<std::string> fixes = {
            Entry("TWO.ZIP", 200),
            Entry("BAD.ZIP", 10, "01-05-95"),
            Entry("NOUP.ZIP", 10, "01/05/95", "nobody"),
            Entry("DL.ZIP", 10, "01/05/95", kSysop, 7),
            Entry("LONG.ZIP", 10, "01/05/95", kSysop, 0, description),
            Entry("CHG.ZIP", 10),
            Entry("GONE.ZIP", 10),
            Entry("DENY.ZIP", 10),
            Entry("DUP.ZIP", 10),
            Entry("DUP.ZIP", 10),
            Entry("EXTRA.ZIP", 10),
        };
        // The header counts one entry less than the list holds.
        fixes_dir = bbs.AddArea("FIXES", fx::AreaList(10, fixes), 0, "Fixes " + kCp437Bytes);
        // GONE.ZIP is left out, which makes its finding. The others get the 10 bytes their entries
        // state, so none of them adds a size finding. DENY.ZIP does exist: its error comes from
        // the environment that Run sets.
        for (const char* f : {"BAD.ZIP", "NOUP.ZIP", "DL.ZIP", "LONG.ZIP", "CHG.ZIP", "DENY.ZIP",
                              "DUP.ZIP", "EXTRA.ZIP"})
            bbs.PutAreaFile("FIXES", f, 10);
        // 250 bytes against the 200 in the list: the one size finding of this area.
        bbs.PutAreaFile("FIXES", "TWO.ZIP", 250);
        // A last entry cut 50 bytes short, which the header still counts.
        std::string cut = fx::AreaList(2, {Entry("ONE.ZIP", 10)}) + Entry("TWO.ZIP", 10).substr(0, 94);
        // The header's 2 counts the whole entry and the cut one. Header and first entry take 144
        // bytes each, so the remnant begins at offset 288 and is 144 - 50 = 94 bytes long.
        bbs.AddArea("CUT", cut);
        bbs.PutAreaFile("CUT", "ONE.ZIP", 10);
        // The area gets no file, since rmdir removes only an empty directory. The list stays
        // behind in the data directory, so the area is known while its files' directory is
        // missing.
        gone_dir = bbs.AddArea("GONE", fx::AreaList({Entry("A.ZIP", 10)}));
        ::rmdir(gone_dir.c_str());
        // A list whose entries have another size than the rest: the program must pass it over
        // whole instead of reading it at the wrong stride.
        bbs.AddArea("OTHER", fx::AreaList({fx::Entry("G.ZIP", "Gold", "01/05/95", kSysop, 0, 1, 0, 10,
                                                     fx::kGoldEntrySize)},
                                          fx::kGoldEntrySize));
        // The one area that no line of DIRVELOX.INC below matches, which makes it not_selected.
        bbs.AddArea("SKIP", fx::AreaList({Entry("S.ZIP", 10)}));
        // The year has four digits here and two in a list, so the finding must tell the new date
        // as 02/03/94.
        bbs.Put("DIRVELOX.FIL", "CHG.ZIP 02/03/1994\n");
        bbs.Put("DIRVELOX.INC", "FIXES*\nCUT*\nGONE*\nOTHER*\n");
    }

    // Runs the seam build, which takes from its environment the name of a file whose status it is
    // to report as denied. Tests run as root, whom file permissions would not stop. The order of
    // the switches is also the order in which the account must repeat them.
    e2e::RunResult Run(const std::string& file) {
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = {{"DVX_SEAM_DENIED_STATUS", std::string("DENY.ZIP")}};
        return e2e::Run(bbs, {"--json", file, "/S", "/D", "/U1", "/Z", "/F", "/I", "/C!"}, opts);
    }
};

// Returns a pointer into doc, valid only while doc lives and is not changed. The document must
// hold "areas", and each area a "filename", since operator[] on a const json does not allow for a
// missing key. Null comes with a failure already recorded, so a caller only has to stop or skip.
const json* AreaNamed(const json& doc, const std::string& filename) {
    for (const json& a : doc["areas"])
        if (a["filename"] == filename) return &a;
    ADD_FAILURE() << "no area " << filename;
    return nullptr;
}

// Gives the first finding of the kind; a second one of the same kind would go unseen here. The
// area is dumped on failure to show what was found instead. The pointer has the same lifetime rule
// as that of AreaNamed.
const json* FindingOf(const json& area, const std::string& kind) {
    for (const json& f : area["findings"])
        if (f["kind"] == kind) return &f;
    ADD_FAILURE() << "no finding " << kind << " in " << area.dump();
    return nullptr;
}

// Every key of the account as its table names it: "areas[].state", and
// "kind:size" for each kind of finding.
void CollectKeys(const json& v, const std::string& at, std::set<std::string>& keys) {
    // A key is entered before its value is looked into, so an object or array is a key of its own:
    // {"totals": {"files": 13}} gives "totals" and "totals.files".
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string key = at.empty() ? it.key() : at + "." + it.key();
            keys.insert(key);
            // The kinds are values, not keys, and are entered beside the paths so that the table
            // has to list each kind as well.
            if (it.key() == "kind" && it->is_string()) keys.insert("kind:" + it->get<std::string>());
            CollectKeys(*it, key, keys);
        }
    } else if (v.is_array()) {
        // The index is left out, so all elements share one path: a state in any area gives
        // "areas[].state". Elements that are plain strings, as in "switches", add nothing, and an
        // empty array leaves only its own key.
        for (const json& e : v) CollectKeys(e, at + "[]", keys);
    }
}

// Takes the text before the first tab of each line that is neither empty nor a # comment; a line
// without a tab counts whole, as find then gives npos. A table that cannot be opened yields no
// lines, which the check for an empty set reports.
std::set<std::string> TableKeys() {
    std::ifstream in(std::string(DVX_SOURCE_DIR) + "/doc/json-keys.tsv");
    std::set<std::string> keys;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') keys.insert(line.substr(0, line.find('\t')));
    EXPECT_FALSE(keys.empty());
    return keys;
}

}  // namespace

TEST(JsonAccount, ARunWithEveryFindingIsToldKeyByKey) {
    EveryFinding t;
    const std::string file = t.bbs.root + "run.json";
    e2e::RunResult r = t.Run(file);
    EXPECT_EQ(r.code, 8) << r.Describe();
    json doc = ReadAccount(file);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["program"], "dirvelox-seam");
    EXPECT_EQ(doc["program_version"], "1.10");
    EXPECT_EQ(doc["code"], 8);
    // The main directory is told without its trailing slash, the data directory just below with
    // it.
    EXPECT_EQ(doc["main_directory"], t.bbs.main.substr(0, t.bbs.main.size() - 1));
    EXPECT_EQ(doc["data_directory"], t.bbs.data);
    // Arguments are told in two arrays, slash switches here and dashed options below, each in the
    // order given. A braced list of plain strings makes a JSON array; only a list made up wholly
    // of pairs that begin with a string makes an object.
    EXPECT_EQ(doc["switches"], json({"/S", "/D", "/U1", "/Z", "/F", "/I", "/C!"}));
    EXPECT_EQ(doc["options"], json({"--json", file}));
    EXPECT_EQ(doc["dry_run"], false);
    // The clock decides these values, so only their length can be checked.
    for (const char* when : {"started", "ended"})
        EXPECT_EQ(doc[when].get<std::string>().size(), 20u) << doc[when];
    ASSERT_EQ(doc["areas"].size(), 5u);
    EXPECT_EQ(doc["areas"][0]["filename"], "FIXES") << "in the table's order";
    EXPECT_EQ(doc["areas"][4]["filename"], "SKIP");

    const json* fixes = AreaNamed(doc, "FIXES");
    ASSERT_NE(fixes, nullptr);
    EXPECT_EQ((*fixes)["name"], "Fixes " + kCp437Text);
    EXPECT_EQ((*fixes)["list"], t.bbs.data + "FIXES.DIR");
    EXPECT_EQ((*fixes)["directory"], t.fixes_dir);
    EXPECT_EQ((*fixes)["state"], "worked");
    EXPECT_FALSE(fixes->contains("why"));
    // All 11 entries are counted, the one beyond the header's 10 included. After the run 11 - 1
    // repeat - 1 beyond the count = 9 are left; GONE.ZIP and DENY.ZIP stay listed.
    EXPECT_EQ((*fixes)["entries_before"], 11);
    EXPECT_EQ((*fixes)["entries_after"], 9) << "a repeat dropped, the entry beyond the count not kept";
    struct Want {
        const char* kind;
        json finding;  // without its kind
    };
    // Only the keys named here are compared, so a finding may hold more. The description_cut
    // finding has a test of its own, and the new date of BAD.ZIP is checked after the loop. In
    // beyond_count, 11 entries against a header of 10 leave a count of 1.
    const Want wants[] = {
        {"size", {{"entry", "TWO.ZIP"}, {"old", 200}, {"new", 250}, {"fixed", true}}},
        {"date", {{"entry", "BAD.ZIP"}, {"old", "01-05-95"}, {"fixed", true}}},
        {"uploader", {{"entry", "NOUP.ZIP"}, {"old", "nobody"}, {"new", kSysop}, {"fixed", true}}},
        {"downloads_zeroed", {{"entry", "DL.ZIP"}, {"old", 7}, {"fixed", true}}},
        {"date_change", {{"entry", "CHG.ZIP"}, {"old", "01/05/95"}, {"new", "02/03/94"}, {"fixed", true}}},
        {"file_not_found", {{"entry", "GONE.ZIP"}, {"path", t.fixes_dir + "GONE.ZIP"}}},
        {"stat_error", {{"entry", "DENY.ZIP"}, {"path", t.fixes_dir + "DENY.ZIP"}, {"error", "access denied"}}},
        {"duplicate_dropped", {{"entry", "DUP.ZIP"}, {"number", 10}, {"fixed", true}}},
        {"beyond_count", {{"count", 1}, {"header_count", 10}}},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.kind);
        const json* f = FindingOf(*fixes, w.kind);
        if (f == nullptr) continue;
        for (auto it = w.finding.begin(); it != w.finding.end(); ++it)
            EXPECT_EQ((*f)[it.key()], *it) << it.key();
    }
    // What date replaces the bad one is not set by the fixture, so only its form is held to: eight
    // characters, as in 01/05/95.
    const json* date = FindingOf(*fixes, "date");
    if (date) {
        EXPECT_EQ((*date)["new"].get<std::string>().size(), 8u);
    }

    const json* cut = AreaNamed(doc, "CUT");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ((*cut)["state"], "worked");
    const json* kept = FindingOf(*cut, "cut_entry");
    if (kept) {
        // Compared whole, unlike the findings above: a key added to this kind fails here.
        EXPECT_EQ(*kept, json({{"kind", "cut_entry"}, {"offset", 288}, {"bytes", 94}}));
    }

    struct State {
        const char* area;
        const char* state;
        const char* why;  // a part of it
    };
    // None of these areas is worked, so each must say why and have an empty findings array, not a
    // missing one. GONE lists A.ZIP, whose file is gone with its directory, yet this must not be
    // told as a file not found.
    for (const State& s : {State{"GONE", "not_there", "its directory is missing"},
                           State{"OTHER", "passed_over", "146-byte entries"},
                           State{"SKIP", "not_selected", "DIRVELOX.INC"}}) {
        SCOPED_TRACE(s.area);
        const json* a = AreaNamed(doc, s.area);
        if (a == nullptr) continue;
        EXPECT_EQ((*a)["state"], s.state);
        EXPECT_TRUE(e2e::Contains((*a)["why"].get<std::string>(), s.why)) << (*a)["why"];
        EXPECT_EQ((*a)["findings"], json::array());
    }
    const json* skip = AreaNamed(doc, "SKIP");
    if (skip) {
        // An area that was not selected has a null for its list, where a worked one has the path.
        EXPECT_EQ((*skip)["list"], nullptr);
    }
    const json* gone = AreaNamed(doc, "GONE");
    if (gone) {
        EXPECT_EQ((*gone)["entries_after"], 1) << "it keeps its list";
    }

    // Compared whole, so a new total must be added here. Areas counts all five, worked or not. The
    // one file not found is GONE.ZIP: neither DENY.ZIP, whose status could not be read, nor the
    // file of the missing directory counts as such.
    EXPECT_EQ(doc["totals"], json({{"files", 13}, {"changed", 4}, {"areas", 5}, {"files_not_found", 1},
                                   {"lists_passed_over", 1}, {"areas_not_there", 1}, {"cut_entries", 1}}));
}

TEST(JsonAccount, ADescriptionIsToldByCodePage437WithControlBytesEscaped) {
    EveryFinding t;
    const std::string file = t.bbs.root + "run.json";
    t.Run(file);
    json doc = ReadAccount(file);
    const json* fixes = AreaNamed(doc, "FIXES");
    ASSERT_NE(fixes, nullptr);
    const json* cut = FindingOf(*fixes, "description_cut");
    ASSERT_NE(cut, nullptr);
    // The 59 bytes fill the field: the date behind them is read as their end.
    std::string old = "Cut " + kCp437Text + std::string(59 - 5 - kCp437Bytes.size(), 'd') + "!01/05/95";
    // In the list's bytes the old text is 59 + 8 = 67 long, since no end mark stands between the
    // full field and the date. The new one is 58: the "!" is gone, which leaves room for the end
    // mark.
    EXPECT_EQ((*cut)["old"], old);
    EXPECT_EQ((*cut)["new"], "Cut " + kCp437Text + std::string(59 - 5 - kCp437Bytes.size(), 'd'));
    EXPECT_EQ((*cut)["fixed"], true);
    // No byte of the file is a control byte: they are written as escapes.
    std::string raw = fx::ReadFile(file);
    // The cast is needed because char may be signed: the bytes of UTF-8 text from 0x80 up would
    // then be negative and pass for control bytes. Line breaks between the JSON's own parts are
    // allowed.
    for (char c : raw) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);
}

TEST(JsonAccount, AnEarlyEndingHoldsItsCodeAndReason) {
    // Without CHAIN.TXT the run ends before it knows a data directory or any area. The account
    // must still be whole: null for what was not learned, an empty array of areas, and totals of
    // zero.
    e2e::Bbs bbs;  // no CHAIN.TXT, no config.json
    const std::string file = bbs.root + "run.json";
    e2e::RunResult r = e2e::Run(bbs, {"/S", "--json", file});
    EXPECT_EQ(r.code, 2) << r.Describe();
    json doc = ReadAccount(file);
    EXPECT_EQ(doc["code"], 2);
    EXPECT_EQ(doc["reason"], "Cannot find CHAIN.TXT -- run from main BBS directory!");
    EXPECT_EQ(doc["cause"], nullptr);
    EXPECT_EQ(doc["data_directory"], nullptr);
    EXPECT_EQ(doc["areas"], json::array());
    EXPECT_EQ(doc["totals"]["areas"], 0);
}

TEST(JsonAccount, AreasAKeyKeptFromThePassAreNotReached) {
    e2e::Bbs bbs;
    bbs.Chain();
    for (const char* area : {"ONE", "TWO"}) {
        bbs.AddArea(area, fx::AreaList({Entry("A.ZIP", 10)}));
        bbs.PutAreaFile(area, "A.ZIP", 10);
    }
    const std::string file = bbs.root + "run.json";
    e2e::RunOpts opts;
    // A key already waiting on standard input ends the pass before the first area is worked. That
    // is a normal ending, hence code 0, and both areas must still be told.
    opts.stdin_bytes = "x";
    e2e::RunResult r = e2e::Run(bbs, {"--json", file, "/S", "/C!"}, opts);
    EXPECT_EQ(r.code, 0) << r.Describe();
    json doc = ReadAccount(file);
    ASSERT_EQ(doc["areas"].size(), 2u);
    for (const json& a : doc["areas"]) {
        EXPECT_EQ(a["state"], "not_reached");
        EXPECT_EQ(a["why"], "a key ended the pass first");
    }
    EXPECT_EQ(bbs.GetData("ONE.DIR"), fx::AreaList({Entry("A.ZIP", 10)})) << "its list is kept";
}

// A dry run writes nothing in the tree but its log and report, and the
// account that --json asks for, which says it was a dry run.
TEST(JsonAccount, ADryRunWritesItsAccountAndSaysSo) {
    e2e::Bbs bbs;
    bbs.Chain();
    const std::string list = fx::AreaList({Entry("A.ZIP", 10)});
    bbs.AddArea("ONE", list);
    // 20 bytes against the 10 in the list, so /S has a finding to make. The account must tell it
    // with fixed false, and the list must stay the same byte for byte.
    bbs.PutAreaFile("ONE", "A.ZIP", 20);
    const std::string file = bbs.root + "run.json";
    e2e::RunResult r = e2e::Run(bbs, {"--dry-run", "--json", file, "/S"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    json doc = ReadAccount(file);
    EXPECT_EQ(doc["dry_run"], true);
    EXPECT_EQ(doc["options"], json({"--dry-run", "--json", file}));
    EXPECT_EQ(doc["switches"], json({"/S"}));
    const json* one = AreaNamed(doc, "ONE");
    ASSERT_NE(one, nullptr);
    const json* size = FindingOf(*one, "size");
    if (size) {
        EXPECT_EQ((*size)["fixed"], false) << "a dry run fixes nothing";
    }
    EXPECT_EQ(bbs.GetData("ONE.DIR"), list);
}

// The value is a path, whatever it begins with: never a switch, never upper-cased.
TEST(JsonAccount, TheFileIsTheValueAsGivenInEitherForm) {
    struct Case {
        const char* form;
        bool equals;
        bool relative;
    };
    // Three forms: the value as the next argument, the value after an equals sign, and a relative
    // path.
    for (const Case& c : {Case{"--json /abs", false, false}, Case{"--json=/abs", true, false},
                          Case{"--json rel", false, true}}) {
        SCOPED_TRACE(c.form);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("ONE", fx::AreaList({Entry("A.ZIP", 10)}));
        bbs.PutAreaFile("ONE", "A.ZIP", 20);  // a size that /S would fix
        // Read as a switch, "/sys/..." would be /S.
        const std::string value = c.relative ? "Run.json" : "/sys/.." + bbs.root + "Run.json";
        // A relative value is looked for in the main directory.
        const std::string where = c.relative ? bbs.main + "Run.json" : value;
        std::vector<std::string> args =
            c.equals ? std::vector<std::string>{"--json=" + value} : std::vector<std::string>{"--json", value};
        args.push_back("/C!");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.err, "");
        json doc = ReadAccount(where);
        EXPECT_EQ(doc["switches"], json({"/C!"}));
        std::string log = e2e::Log(bbs);
        // The log must repeat the value as it was typed, neither resolved nor shortened.
        EXPECT_TRUE(e2e::HasLine(log, "--json -- Writing an account of this run for scripts to " + value +
                                          " at its end."))
            << log;
        EXPECT_FALSE(e2e::Contains(log, "/S  --")) << "its value is no switch";
        EXPECT_EQ(doc["areas"][0]["state"], "worked");
        // The file has 20 bytes and the list says 10, so a value misread as /S would leave a size
        // finding here.
        EXPECT_EQ(doc["areas"][0]["findings"], json::array()) << "no size check ran";
    }
}

// Tests run as root, who may write anywhere: a path under a file, and a
// directory at the file's name, stand for a directory the run cannot write.
TEST(JsonAccount, AFileThatCannotBeWrittenEndsANormalRunWithCode8AndItsCause) {
    struct Case {
        const char* named;
        const char* rel;
        const char* why;
    };
    // In the first case a parent of the path is a plain file, in the second the target itself is a
    // directory. The two fail for different causes, and the message must name the right one.
    for (const Case& c : {Case{"a path under a file", "afile/run.json", "path not found"},
                          Case{"a directory at its name", "adir", "access denied"}}) {
        SCOPED_TRACE(c.named);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("ONE", fx::AreaList({Entry("A.ZIP", 10)}));
        bbs.PutAreaFile("ONE", "A.ZIP", 10);
        fx::WriteFile(bbs.root + "afile", "x");
        fx::MakeDirs(bbs.root + "adir/inside");
        const std::string file = bbs.root + c.rel;
        e2e::RunResult r = e2e::Run(bbs, {"--json", file, "/C!"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        // The same sentence is expected twice: in the log after "ERR: ", and on standard error as
        // the cause within the closing line. The account itself cannot tell of this failure, so
        // these two places must.
        const std::string err = "The JSON account " + file + " could not be written (" + c.why +
                                ") -- scripts that read it find an earlier run's. Give --json a file in "
                                "a directory that this run's user can write.";
        EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + err)) << e2e::Log(bbs);
        EXPECT_EQ(r.err, "dirvelox: The JSON account of this run could not be written -- see the ERR: "
                         "lines of this run. -- " + err + " (code 8)\n");
        EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "                 Code: 8"));
        // Nothing of the account is left beside it.
        std::vector<std::string> left;
        if (DIR* d = ::opendir(bbs.root.c_str())) {
            // Looks for hidden files left in the root, where an unfinished account would lie.
            // rfind with position 0 tests only the start of the name, and the size test leaves out
            // "." and "..".
            while (struct dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind(".", 0) == 0 && std::string(e->d_name).size() > 2)
                    left.push_back(e->d_name);
            ::closedir(d);
        }
        EXPECT_EQ(left, std::vector<std::string>());
    }
}

TEST(JsonAccount, ACodeOf25WritesNoAccountOverTheOtherRuns) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.AddArea("ONE", fx::AreaList({Entry("A.ZIP", 10)}));
    const std::string file = bbs.root + "run.json";
    fx::WriteFile(file, "the other run's");
    // The data directory held by another run: this start ends with code 25.
    int fd = ::open(bbs.data.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open descriptor, so it must stay open until the run has ended;
    // closing it lets go of the lock. With LOCK_NB the test fails at once instead of waiting if
    // the lock cannot be had.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    e2e::RunResult r = e2e::Run(bbs, {"--json", file, "/C!"});
    ::close(fd);
    EXPECT_EQ(r.code, 25) << r.Describe();
    // The file belongs to the run that holds the lock, so the start that was turned away must
    // leave it as it is, even to report its own code.
    EXPECT_EQ(fx::ReadFile(file), "the other run's");
}

TEST(JsonAccount, AJsonWithoutAFileIsAMistakenCommandLine) {
    // The option stands last, so nothing follows that could be taken for its value; the second
    // form has an equals sign with nothing after it.
    for (const char* arg : {"--json", "--json="}) {
        SCOPED_TRACE(arg);
        e2e::Bbs bbs;
        bbs.Chain();
        e2e::RunResult r = e2e::Run(bbs, {"/C!", arg});
        EXPECT_EQ(r.code, 64) << r.Describe();
        EXPECT_EQ(r.err, "dirvelox: --json names no file -- give it the path of the file that the "
                         "run's JSON account is to be written to (code 64)\n");
        // The command line is refused before the log is opened, so standard error alone tells of
        // the mistake.
        EXPECT_FALSE(bbs.Has("DIRVELOX.LOG"));
    }
}

// The table and the program agree both ways: every key written is in the
// table, and every key of the table is written by one of these runs.
TEST(JsonAccount, EveryKeyWrittenIsInTheTableAndEveryKeyOfTheTableIsWritten) {
    // Gathers the keys of all the runs below, since no single run writes every key. A key new to
    // the table needs a run here that brings it about.
    std::set<std::string> written;
    {
        EveryFinding t;
        t.Run(t.bbs.root + "run.json");
        CollectKeys(ReadAccount(t.bbs.root + "run.json"), "", written);
    }
    {
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("ONE", fx::AreaList({Entry("A.ZIP", 10)}));
        e2e::RunOpts opts;
        opts.stdin_bytes = "x";
        e2e::Run(bbs, {"--json", bbs.root + "run.json", "/S", "/C!"}, opts);
        CollectKeys(ReadAccount(bbs.root + "run.json"), "", written);
    }
    {
        // What --remove-missing finds: entries removed (one with its .ext
        // record), one kept where a directory has its name, an orphan
        // record, and a CD-ROM area it leaves alone.
        e2e::Bbs bbs;
        bbs.Chain();
        // Only A.ZIP gets a file. GONE.ZIP and EXT.ZIP have nothing at their names, while DIR.ZIP
        // gets a directory, which is not a missing file and so keeps its entry.
        bbs.AddArea("ONE", fx::AreaList({Entry("A.ZIP", 10), Entry("GONE.ZIP", 10),
                                         Entry("EXT.ZIP", 10), Entry("DIR.ZIP", 10)}));
        bbs.PutAreaFile("ONE", "A.ZIP", 10);
        ASSERT_EQ(::mkdir((bbs.Area("ONE") + "DIR.ZIP").c_str(), 0755), 0);
        // Builds one extended description record: a 13-byte name field, the length of the text as
        // 16 bits at offset 13, then the text. "Its text" has 8 characters, so its record takes 15
        // + 8 = 23 bytes and the next one begins right there.
        auto ext = [](const std::string& name, const std::string& text) {
            std::string r(15, '\0');
            fx::PutText(r, 0, 13, name);
            fx::PutU16(r, 13, static_cast<std::uint16_t>(text.size()));
            return r + text;
        };
        bbs.PutData("ONE.EXT", ext("EXT.ZIP", "Its text") + ext("ORPHAN.ZIP", "On its way"));
        bbs.AddArea("CD", fx::AreaList({Entry("C.ZIP", 10)}), 0x40);
        e2e::Run(bbs, {"--json", bbs.root + "run.json", "--remove-missing", "/C!"});
        CollectKeys(ReadAccount(bbs.root + "run.json"), "", written);
    }
    {
        // More than a tenth and more than ten of an area's files gone.
        e2e::Bbs bbs;
        bbs.Chain();
        std::vector<std::string> list;
        // 12 of 13 files are missing, which is above both limits: more than ten, and more than a
        // tenth (1.3). A.ZIP is the one still there.
        for (int i = 0; i < 12; i++) list.push_back(Entry("G" + std::to_string(i) + ".ZIP", 10));
        list.push_back(Entry("A.ZIP", 10));
        bbs.AddArea("ONE", fx::AreaList(list));
        bbs.PutAreaFile("ONE", "A.ZIP", 10);
        e2e::Run(bbs, {"--json", bbs.root + "run.json", "--remove-missing", "/C!"});
        CollectKeys(ReadAccount(bbs.root + "run.json"), "", written);
    }
    {
        // A file added, one that is not, and a name another area lists.
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        bbs.AddArea("ONE", fx::AreaList({}));
        // What is named as an archive must be one to be added.
        fx::WriteFile(bbs.main + "files/ONE/new.zip", fx::StoredZip({{"README", "r"}}));
        bbs.PutAreaFile("ONE", "too.long.zip", 10);
        bbs.AddArea("TWO", fx::AreaList({Entry("NEW.ZIP", 10)}));
        bbs.PutAreaFile("TWO", "NEW.ZIP", 10);
        e2e::RunOpts opts;
        opts.env = {{"DVX_ADD_AFTER", std::string("0")}};
        e2e::Run(bbs, {"--json", bbs.root + "run.json", "--add-new", "/C!"}, opts);
        CollectKeys(ReadAccount(bbs.root + "run.json"), "", written);
    }
    std::set<std::string> table = TableKeys();
    // Each direction catches another slip: a key the program writes but the table lacks, and a key
    // the table still lists though no run here brings it about.
    for (const std::string& k : written) EXPECT_TRUE(table.count(k)) << k << " is not in doc/json-keys.tsv";
    for (const std::string& k : table) EXPECT_TRUE(written.count(k)) << k << " is written by no run";
    // Guards the test itself: if CollectKeys stopped short of the findings and the table lacked
    // their keys too, both loops would still pass.
    EXPECT_TRUE(written.count("areas[].findings[].new")) << "the both-ways check reads the findings";
}
