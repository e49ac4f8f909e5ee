// A WWIV 5 system on Linux as it lies, in a tree from mkbbs --layout wwiv5:
// config.json names the data directory, the node's chain.txt comes through
// --chain, and dirs.json is the area table, compared with DIRS.DAT.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using fx::kEntrySize;
namespace up = fx::up;

// Every regular file of a directory (not its subdirectories) with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Keys are bare file names, so two snapshots compare equal only when the same names are
    // present with the same bytes. A file that a run adds, removes or alters in the directory
    // therefore breaks an EXPECT_EQ on them.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = fx::ReadFile(e.path().string());
    return files;
}

// Folds only ASCII A to Z and leaves other bytes alone, whatever the locale, so bytes above 127
// pass through unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A tree that mkbbs lays as WWIV 5 does, in the temporary tree's w5/. Its
// areas: SYSOP, misc and UPLOADS (the last exempt from the size check).
struct Wwiv5 {
    e2e::Bbs bbs;  // holds the tree; its own main/ is not used
    std::string main, data;

    // The tree is laid anew for each object, so a test may damage it freely. bbs is declared first
    // and its root therefore exists before the paths are built on it. When mkbbs fails the whole
    // test program aborts, since no check on a half-laid tree would mean anything.
    explicit Wwiv5(int entries = 4) {
        main = bbs.root + "w5/";
        // Both paths end in a slash, because the helpers append relative names directly. Tests
        // that need the form without a separator cut off the last character.
        data = main + "data/";
        std::string cmd = std::string(DVX_TOOLS_DIR) + "/mkbbs " + main +
                          " --layout wwiv5 --areas 3 --entries-per-area " + std::to_string(entries) +
                          " >/dev/null";
        if (std::system(cmd.c_str()) != 0) fx::FixtureFault("mkbbs --layout wwiv5 failed");
    }

    // opts is taken by value, so setting cwd here does not reach the caller, and a cwd that the
    // caller set is replaced. Every run through this helper starts in the WWIV 5 main directory.
    e2e::RunResult Run(const std::vector<std::string>& args, e2e::RunOpts opts = {}) const {
        opts.cwd = main;
        return e2e::Run(bbs, args, opts);
    }
    std::string Get(const std::string& rel) const { return fx::ReadFile(main + rel); }
    void Put(const std::string& rel, const std::string& bytes) const { fx::WriteFile(main + rel, bytes); }
    bool Has(const std::string& rel) const { return fx::FileExists(main + rel); }
    std::string Log() const { return Get(e2e::kLogName); }
    std::string Chain() const { return main + "e/1/temp/chain.txt"; }

    // Entries of an area's list whose recorded size is not their file's.
    int WrongSizes(const std::string& area) const {
        // Compares the list with the files on disk independently of the program's log: each
        // entry's name is turned into a path under dloads/ and the file's size is set against the
        // numbytes field.
        std::string list = Get("data/" + area + ".dir");
        int wrong = 0;
        // Starts at 1 because record 0 is the header, whose numbytes is the entry count. The bound
        // admits complete records only, so fx::Record cannot abort on a cut-off tail: 720 bytes
        // hold five records of 144, and k runs from 1 to 4.
        for (std::size_t k = 1; (k + 1) * kEntrySize <= list.size(); ++k) {
            std::string e = fx::Record(list, k, kEntrySize);
            // Names may be padded inside the field: "NEW     .ZIP" becomes "NEW.ZIP" here and
            // "new.zip" on disk after Lower.
            std::string name;
            for (char c : fx::FieldText(e, up::filename, up::filename_len))
                if (c != ' ') name += c;
            struct stat st;
            // An entry whose file does not exist is not counted as wrong, so a result of 0 does
            // not show that every file is there.
            std::string file = main + "dloads/" + Lower(area) + "/" + Lower(name);
            if (::stat(file.c_str(), &st) == 0 &&
                static_cast<std::uint32_t>(st.st_size) != fx::U32(e, up::numbytes))
                ++wrong;
        }
        return wrong;
    }
    // Looks at the filename field of the header record, where these tests expect "|MARKER|" once a
    // run has written the list. The size is tested first because FieldText aborts on a string
    // shorter than the field.
    bool Rewritten(const std::string& area) const {
        std::string list = Get("data/" + area + ".dir");
        return list.size() >= kEntrySize && fx::FieldText(list, up::filename, up::filename_len) == "|MARKER|";
    }
};

std::string JsonArea(const std::string& name, const std::string& filename, const std::string& path,
                     int mask = 0) {
    // The texts go in without JSON escaping, so a caller must not pass quotes or backslashes. In
    // return, raw bytes of any code page reach the file unchanged.
    return "{\"name\": \"" + name + "\", \"filename\": \"" + filename + "\", \"path\": \"" + path +
           "\", \"acs\": \"user.dsl >= 10\", \"maxfiles\": 500, \"mask\": " + std::to_string(mask) +
           ", \"area_tags\": [], \"conf\": \"\"}";
}

// Joins elements that are already JSON text and does not check them, which lets a test put in an
// area with a field of the wrong type, or an element that is no object at all.
std::string DirsJson(const std::vector<std::string>& areas) {
    std::string out = "{\"version\": 1, \"dirs\": [";
    for (std::size_t i = 0; i < areas.size(); ++i) out += (i ? ", " : "") + areas[i];
    return out + "]}\n";
}

// Gives the areas in the order the log names them, so comparing the result with a list checks the
// order as well as the set.
std::vector<std::string> Processed(const std::string& log) {
    std::vector<std::string> worked;
    // rfind with position 0 matches only at the start of the line. The 16 is the length of
    // "Processing dir: ", so what remains after the mark and that text is the area's name.
    for (const auto& l : e2e::Lines(log, false))
        if (l.rfind(e2e::kDirMark + "Processing dir: ", 0) == 0) worked.push_back(l.substr(e2e::kDirMark.size() + 16));
    return worked;
}

// The expected order of work for an untouched tree. The spelling matters too: the names are
// compared exactly, with their mixed case.
const std::vector<std::string> kAreas = {"SYSOP", "misc", "UPLOADS"};

// unzip -Z1 prints one bare member name per line in archive order, so tests can check the order in
// which files were stored. A missing or unreadable archive yields an empty vector, because the
// error text is discarded.
std::vector<std::string> Unzipped(const std::string& archive) {
    std::vector<std::string> names;
    std::string cmd = "unzip -Z1 " + archive + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string n = line;
        if (!n.empty() && n.back() == '\n') n.pop_back();
        names.push_back(n);
    }
    if (p) ::pclose(p);
    return names;
}

// ---- The data directory -----------------------------------------------------------

TEST(Wwiv5, ARunFromTheMainDirectoryWithoutChainTxtFixesTheListsThroughConfigJson) {
    Wwiv5 w;
    // With a chain file here the run could take the data directory from it, and the test would no
    // longer show that config.json is enough.
    ASSERT_FALSE(w.Has("CHAIN.TXT"));
    // Guards against a vacuous pass: if the sizes were right from the start, the zero expected
    // after the run would prove nothing.
    ASSERT_GT(w.WrongSizes("SYSOP"), 0) << "the tree has a size to fix";
    const std::string json = w.Get("data/dirs.json"), dat = w.Get("data/dirs.dat");

    e2e::RunResult r = w.Run({"/S", "/D", "/U1"});
    EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Processed(w.Log()), kAreas);
    for (const std::string& area : kAreas) EXPECT_TRUE(w.Rewritten(area)) << area;
    // Only these two areas are checked for sizes. UPLOADS is exempt from the size check, so its
    // entries may still differ although its list was rewritten.
    EXPECT_EQ(w.WrongSizes("SYSOP"), 0);
    EXPECT_EQ(w.WrongSizes("misc"), 0);
    EXPECT_EQ(w.Get("data/dirs.json"), json);
    EXPECT_EQ(w.Get("data/dirs.dat"), dat);
    EXPECT_FALSE(e2e::Contains(w.Log(), "differ at area")) << w.Log();
    // The lists under their names on disk, and the table the host falls back on.
    EXPECT_EQ(Unzipped(w.main + "DVX-BU.ZIP"),
              (std::vector<std::string>{"SYSOP.dir", "misc.dir", "UPLOADS.dir", "dirs.dat"}));
    // The crash marker must be gone after a run that ended normally.
    EXPECT_FALSE(w.Has("DIRVELOX.BUP"));
}

TEST(Wwiv5, TheChainFileOfANodeOrOneCopiedIntoTheMainDirectoryNamesTheDataDirectory) {
    struct Case {
        const char* what;
        // A function and not a plain vector, because the paths are known only once the case's own
        // tree exists. The last case also uses the call to put chain.txt in place before the
        // program starts.
        std::function<std::vector<std::string>(const Wwiv5&)> args;
    };
    const std::vector<Case> cases = {
        {"--chain PATH", [](const Wwiv5& w) { return std::vector<std::string>{"/S", "--chain", w.Chain(), "/Z"}; }},
        {"--chain=PATH", [](const Wwiv5& w) { return std::vector<std::string>{"--chain=" + w.Chain(), "/S", "/Z"}; }},
        {"chain.txt in the main directory", [](const Wwiv5& w) {
             w.Put("chain.txt", w.Get("e/1/temp/chain.txt"));
             return std::vector<std::string>{"/S", "/Z"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wwiv5 w;
        const std::string chain = w.Get("e/1/temp/chain.txt");
        ASSERT_EQ(chain.find('\r'), std::string::npos);
        ASSERT_NE(chain.find("\n" + w.data.substr(0, w.data.size() - 1) + "\n"), std::string::npos)
            << "line 18 without a separator";
        // Only the chain file can name the data directory; and an upper-cased
        // --chain would find this file, which names none.
        w.Put("config.json", "this is no JSON");
        // File names are case-sensitive on Linux, so this is a second file beside chain.txt. A
        // program that folded the argument's case would end up in nosuch/ and fail.
        w.Put("e/1/temp/CHAIN.TXT", fx::ChainTxt(w.main + "nosuch/"));
        e2e::RunResult r = w.Run(c.args(w));
        EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
        EXPECT_EQ(w.WrongSizes("SYSOP"), 0);
        EXPECT_EQ(Processed(w.Log()), kAreas);
        EXPECT_FALSE(e2e::Contains(Lower(w.Log()), "chain.txt")) << "no log line names the chain file";
    }
}

TEST(Wwiv5, TheSwitchReaderNeverSeesTheChainOptionOrItsValue) {
    // /RA alone is a report-only run, which says nothing of descriptions it
    // would cut: a --chain that reached the switches would make it another.
    Wwiv5 w(8);
    e2e::RunResult r = w.Run({"/RA", "--chain", w.Chain()});
    EXPECT_EQ(r.code, 0) << r.Describe();
    // Shows that the report was really written. Without this, the missing log line checked next
    // could simply come from a run that did nothing.
    EXPECT_TRUE(e2e::Contains(w.Get("DIRVELOX.RPT"), "[>DESCRIPTION DESCREPANCY<]"));
    EXPECT_FALSE(e2e::Contains(w.Log(), "description is too long")) << w.Log();
}

TEST(Wwiv5, AChainFileWithoutASeparatorOnLine18WorksInADosStyleTreeToo) {
    e2e::Bbs bbs;
    bbs.Chain(bbs.data.substr(0, bbs.data.size() - 1));
    // The entry records 99 bytes while the file put on disk below has 7. Only a run that found the
    // data directory, joined the file name to it correctly and corrected the list leaves 7 in
    // record 1; record 0 is the header.
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "a", "01/05/95", "SYSOP #1", 0, 1, 0, 99)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 7);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(bbs);
    EXPECT_EQ(fx::U32(fx::Record(bbs.GetData("UPLOADS.DIR"), 1, kEntrySize), up::numbytes), 7u);
}

TEST(Wwiv5, AnAbsoluteDatadirOfConfigJsonIsTakenAsItStands) {
    e2e::Bbs bbs(e2e::DataDir::kOutside);
    // The data directory lies outside the main directory and is given as an absolute path without
    // its final slash, so prefixing it with the main directory would lead nowhere.
    bbs.Put("config.json", "{\"version\": 1, \"config\": {\"datadir\": \"" +
                               bbs.data.substr(0, bbs.data.size() - 1) + "\", \"userreclen\": 1024}}");
    bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "a", "01/05/95", "SYSOP #1", 0, 1, 0, 99)}));
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 7);
    bbs.Put("DEBUG.XXX", "");
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(bbs);
    EXPECT_EQ(fx::U32(fx::Record(bbs.GetData("UPLOADS.DIR"), 1, kEntrySize), up::numbytes), 7u);
    // The line holds both forms: the directory as used, with its separator added, and the datadir
    // text exactly as config.json gives it.
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "DEBUG: DATA directory " + bbs.data + " from config.json (datadir " +
                                                bbs.data.substr(0, bbs.data.size() - 1) + ")."))
        << e2e::Log(bbs);
}

TEST(Wwiv5, AConfigJsonThatNamesNoDataDirectoryEndsTheStartWithCode2) {
    struct Case {
        const char* what;
        std::string config;
        // Only the middle of the message; the test adds the "config.json: " prefix and the ending
        // that the cases share.
        std::string wrong;
    };
    // Each case breaks one step on the way to datadir: parsing, the top-level object, the "config"
    // object, then the key, its type and its content. The first text is 29 characters long and
    // stops before its closing braces, so the error is reported at column 30, just past the end.
    // 1E99999 is valid JSON syntax but exceeds the range of a double, and it spoils the file even
    // though datadir itself is readable.
    const std::vector<Case> cases = {
        {"not JSON", "{\"config\": {\"datadir\": \"data\"", "it is not JSON (line 1, column 30)"},
        {"a number past a double", "{\"config\": {\"datadir\": \"data\", \"x\": 1E99999}}",
         "it is not JSON that can be read (a number out of range)"},
        {"not an object", "[1, 2]", "it is not a JSON object"},
        {"no config", "{\"version\": 1, \"datadir\": \"data\"}", "it holds no \"config\" object"},
        {"config not an object", "{\"config\": \"data\"}", "it holds no \"config\" object"},
        {"no datadir", "{\"config\": {\"dloadsdir\": \"dloads\"}}", "its \"config\" has no \"datadir\""},
        {"datadir a number", "{\"config\": {\"datadir\": 7}}", "its \"datadir\" is not a text"},
        {"datadir empty", "{\"config\": {\"datadir\": \"\"}}", "its \"datadir\" is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wwiv5 w;
        w.Put("config.json", c.config);
        auto before = Snapshot(w.data);
        e2e::RunResult r = w.Run({"/S", "/D"});
        // The same reason is expected in two places: on standard error with the program's name and
        // the code around it, and in the log on its Reason line.
        const std::string reason = "config.json: " + c.wrong + " -- cannot find the DATA directory";
        EXPECT_EQ(r.code, 2) << r.Describe();
        EXPECT_EQ(r.err, "dirvelox: " + reason + " (code 2)\n");
        EXPECT_TRUE(e2e::HasLine(w.Log(), "               Reason: " + reason)) << w.Log();
        EXPECT_EQ(Snapshot(w.data), before);
        // Neither the crash marker nor the backup archive may exist: the start has to end before
        // the backup stage, or a later run could take the leftovers for an interrupted one.
        EXPECT_FALSE(w.Has("DIRVELOX.BUP"));
        EXPECT_FALSE(w.Has("DVX-BU.ZIP"));
    }
}

TEST(Wwiv5, WithoutChainTxtAndConfigJsonTheRunSaysToStartInTheMainDirectory) {
    Wwiv5 w;
    ::unlink((w.main + "config.json").c_str());
    // With both sources gone the message speaks of CHAIN.TXT alone, and the exit code is the same
    // 2 as for a config.json that is present but unusable.
    e2e::RunResult r = w.Run({"/S"});
    EXPECT_EQ(r.code, 2) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: Cannot find CHAIN.TXT -- run from main BBS directory! (code 2)\n");
}

TEST(Wwiv5, AChainOptionThatNamesNoReadableFileEndsTheStart) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string reason;
        std::string cause;  // what standard error adds to the reason
    };
    // One tree serves all the cases, which is possible because none of these runs may change the
    // data directory. It must exist before the table below, whose arguments and messages contain
    // its path.
    Wwiv5 w;
    fx::MakeDirs(w.main + "adir");
    // A missing file and an option without a value give code 2, while a path that exists but
    // cannot be read as a file gives 3. Both spellings of the option are covered, with the option
    // first and last among the arguments.
    const std::vector<Case> cases = {
        {"a missing file", {"/S", "--chain", w.main + "nosuch.txt"}, 2,
         "Cannot find " + w.main + "nosuch.txt -- the chain file that --chain names!", ""},
        {"a directory", {"--chain=" + w.main + "adir", "/S"}, 3, "Unknown error reading " + w.main + "adir",
         " -- " + w.main + "adir cannot be opened (access denied)"},
        {"no value", {"/S", "--chain"}, 2, "--chain names no file -- give it the path of the node's chain.txt!", ""},
        {"an empty value", {"--chain=", "/S"}, 2, "--chain names no file -- give it the path of the node's chain.txt!",
         ""},
    };
    auto before = Snapshot(w.data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((w.main + e2e::kLogName).c_str());
        // The log was removed just before, so the lines checked below come from this run and not
        // from an earlier case in the same tree.
        e2e::RunResult r = w.Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        // The cause stands between the reason and the code on standard error only; the Reason line
        // of the log is expected without it.
        EXPECT_EQ(r.err, "dirvelox: " + c.reason + c.cause + " (code " + std::to_string(c.code) + ")\n");
        EXPECT_TRUE(e2e::HasLine(w.Log(), "               Reason: " + c.reason)) << w.Log();
        EXPECT_TRUE(e2e::HasLine(w.Log(), "--chain -- Reading the DATA directory from line 18 of the chain file it "
                                          "names."))
            << w.Log();
        EXPECT_EQ(Snapshot(w.data), before);
    }
}

TEST(Wwiv5, ACrashRecoveryStartedWithChainKnowsTheDataDirectory) {
    Wwiv5 w;
    // Taken before the backup and the damage, so it is the state that recovery has to bring back.
    const auto original = Snapshot(w.data);
    // The archive of the lists as they are, and a table, as a run that was
    // cut off after its backup leaves them.
    ASSERT_EQ(std::system(("cd " + w.data + " && zip -q -j ../DVX-BU.ZIP *.dir && cd .. && " + DVX_TOOLS_DIR +
                           "/tabwrite >/dev/null")
                              .c_str()),
              0);
    // What a cut-off run leaves: its marker, older than its archive, and a
    // half-written list.
    w.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // utimensat takes the access time first and the modification time second. Both are set five
    // seconds back, so the marker is clearly older than the archive made a moment ago, even where
    // file times are coarse.
    times[0].tv_sec -= 5;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, (w.main + "DIRVELOX.BUP").c_str(), times, 0);
    w.Put("data/SYSOP.dir", "half a list");
    w.Put("config.json", "no JSON: only --chain can name the data directory");

    e2e::RunResult r = w.Run({"--chain", w.Chain(), "/S"});
    EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
    EXPECT_TRUE(e2e::HasLine(w.Log(), "               Reason: Backup archive extraction successful!")) << w.Log();
    // Covers the whole directory, not just the damaged SYSOP.dir. The original lists still hold
    // wrong sizes, so a run that went on to correct them after the recovery would fail here.
    EXPECT_EQ(Snapshot(w.data), original);
}

// ---- dirs.json as the area table --------------------------------------------------

TEST(Wwiv5, TheRunFollowsDirsJsonAndLogsWhereDirsDatDiffers) {
    {
        SCOPED_TRACE("dirs.json has more areas");
        Wwiv5 w;
        // NEWAREA only in dirs.json, OLDAREA only in DIRS.DAT (where UPLOADS
        // stands in dirs.json), and misc's path differs.
        fx::MakeDirs(w.main + "dloads/newarea");
        // The file has 11 bytes while its entry says 99, so finding 11 in the list later proves
        // that NEWAREA was worked on, with its path taken from dirs.json.
        w.Put("dloads/newarea/new.zip", std::string(11, 'n'));
        w.Put("data/NEWAREA.dir", fx::AreaList({fx::Entry("NEW     .ZIP", "new", "01/05/95", "SYSOP #1", 0, 1, 0, 99)}));
        const std::string oldarea = fx::AreaList({fx::Entry("OLD.ZIP", "old", "01/05/95", "SYSOP #1", 0, 1, 0, 99)});
        w.Put("data/OLDAREA.dir", oldarea);
        // The path of misc is given without a final slash on purpose: the log line expected below
        // shows it as "dloads/misc/", with the separator added.
        w.Put("data/dirs.json", DirsJson({JsonArea("Sysop", "SYSOP", "dloads/sysop/"),
                                          JsonArea("Miscellaneous", "misc", "dloads/misc"),
                                          JsonArea("New Uploads", "UPLOADS", "dloads/uploads/", 64),
                                          JsonArea("New area", "NEWAREA", "dloads/newarea/")}));
        std::string dat = w.Get("data/dirs.dat");
        // DIRS.DAT has no header, so area 2 begins at byte 141 and area 3 at byte 282. Each
        // replacement is as long as what it replaces, which keeps the records after it in place.
        dat.replace(fx::kDirRecSize, fx::kDirRecSize, fx::DirRec("Miscellaneous", "misc", "dloads/old/"));
        dat.replace(2 * fx::kDirRecSize, fx::kDirRecSize, fx::DirRec("Old area", "OLDAREA", "dloads/old/"));
        w.Put("data/dirs.dat", dat);
        const std::string json = w.Get("data/dirs.json");

        e2e::RunResult r = w.Run({"/S", "/C!"});
        EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
        std::string log = w.Log();
        EXPECT_EQ(Processed(log), (std::vector<std::string>{"SYSOP", "misc", "UPLOADS", "NEWAREA"}));
        EXPECT_EQ(w.WrongSizes("misc"), 0) << "misc's files are those of dirs.json's path";
        EXPECT_EQ(fx::U32(fx::Record(w.Get("data/NEWAREA.dir"), 1, kEntrySize), up::numbytes), 11u);
        EXPECT_EQ(w.Get("data/OLDAREA.dir"), oldarea);
        // Areas are numbered from 1. Area 3 differs in filename, path and mask, and one line joins
        // them with semicolons. Its display name differs as well, "New Uploads" against "Old
        // area", but the expected line leaves that out.
        for (const char* line :
             {"dirs.json and DIRS.DAT differ at area 2 (misc): path \"dloads/misc/\" in dirs.json, \"dloads/old/\" "
              "in DIRS.DAT -- the run follows dirs.json.",
              "dirs.json and DIRS.DAT differ at area 3 (UPLOADS): filename \"UPLOADS\" in dirs.json, \"OLDAREA\" in "
              "DIRS.DAT; path \"dloads/uploads/\" in dirs.json, \"dloads/old/\" in DIRS.DAT; mask 64 in dirs.json, 0 "
              "in DIRS.DAT -- the run follows dirs.json.",
              "dirs.json and DIRS.DAT differ at area 4 (NEWAREA): only dirs.json has it -- the run follows dirs.json."})
            EXPECT_TRUE(e2e::HasLine(log, line)) << line << "\n" << log;
        // The exact count makes sure that area 1 is not reported and that no area is reported
        // twice.
        EXPECT_EQ(e2e::CountOf(log, "differ at area"), 3u) << log;
        EXPECT_EQ(w.Get("data/dirs.json"), json);
        EXPECT_EQ(w.Get("data/dirs.dat"), dat);
    }
    {
        SCOPED_TRACE("DIRS.DAT has more areas");
        Wwiv5 w;
        // The reverse case: the table has a single area, so the two further records of DIRS.DAT
        // must be logged but not worked on.
        w.Put("data/dirs.json", DirsJson({JsonArea("Sysop", "SYSOP", "dloads/sysop/")}));
        const std::string misc = w.Get("data/misc.dir");
        e2e::RunResult r = w.Run({"/S", "/C!"});
        EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
        EXPECT_EQ(Processed(w.Log()), std::vector<std::string>{"SYSOP"});
        EXPECT_EQ(w.Get("data/misc.dir"), misc);
        EXPECT_TRUE(e2e::HasLine(w.Log(), "dirs.json and DIRS.DAT differ at area 2 (misc): only DIRS.DAT has it -- "
                                          "the run follows dirs.json."))
            << w.Log();
        EXPECT_TRUE(e2e::HasLine(w.Log(), "dirs.json and DIRS.DAT differ at area 3 (UPLOADS): only DIRS.DAT has it "
                                          "-- the run follows dirs.json."))
            << w.Log();
    }
}

TEST(Wwiv5, DirsJsonWithoutDirsDatIsTheWholeTable) {
    Wwiv5 w;
    ::unlink((w.data + "dirs.dat").c_str());
    e2e::RunResult r = w.Run({"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
    EXPECT_EQ(Processed(w.Log()), kAreas);
    EXPECT_EQ(w.WrongSizes("SYSOP"), 0);
    // Both spellings are checked, since a run that created the missing table could do so under
    // either name.
    EXPECT_FALSE(fx::FileExists(w.data + "dirs.dat"));
    EXPECT_FALSE(fx::FileExists(w.data + "DIRS.DAT"));
    // With no dirs.dat to save, the archive holds the three lists alone; a run with the table
    // present stores it as a fourth member.
    EXPECT_EQ(Unzipped(w.main + "DVX-BU.ZIP"), (std::vector<std::string>{"SYSOP.dir", "misc.dir", "UPLOADS.dir"}));

    // A second run in the same tree, still without dirs.dat. Its result, 24, is not a failure
    // here: the include file must then name each area from dirs.json, in table order and in its
    // own spelling.
    r = w.Run({"/A"});
    EXPECT_EQ(r.code, 24) << r.Describe();
    EXPECT_EQ(w.Get("DIRVELOX.INC"), "SYSOP*\nmisc*\nUPLOADS*\n");
}

TEST(Wwiv5, ADirsJsonThatCannotBeReadAsATableEndsTheRunBeforeAnyListIsTouched) {
    struct Case {
        const char* what;
        std::string json;
        int code;
        std::string err_line;  // what follows the path on its ERR line; "" for none
    };
    // Code 11 stands for a table that cannot be used and 12 for a valid one with no areas. The
    // cut-off text is 10 characters long, hence column 11. The "[]" case is valid JSON whose top
    // level is an array and so cannot hold "dirs".
    const std::vector<Case> cases = {
        {"not JSON", "{\"dirs\": [", 11, ": it is not JSON (line 1, column 11)!"},
        {"no dirs array", "{\"version\": 1, \"dirs\": {}}", 11, " holds no \"dirs\" array of areas!"},
        {"no dirs at all", "[]", 11, " holds no \"dirs\" array of areas!"},
        {"no areas", "{\"version\": 1, \"dirs\": []}", 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wwiv5 w;
        w.Put("data/dirs.json", c.json);
        auto before = Snapshot(w.data);
        e2e::RunResult r = w.Run({"/S"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        std::string log = w.Log();
        std::string path = w.data + "dirs.json";
        // The reason follows from the code: with 11 it is "Could not open" even though the file
        // exists, and the ERR line carries the actual cause. With 12 there is no such line to look
        // for.
        std::string reason = c.code == 11 ? "Could not open " + path : path + " is *EMPTY*.  Cannot proceed.";
        EXPECT_TRUE(e2e::HasLine(log, "               Reason: " + reason)) << log;
        if (!c.err_line.empty()) {
            EXPECT_TRUE(e2e::HasLine(log, "ERR: " + path + c.err_line)) << log;
        }
        EXPECT_EQ(Processed(log), std::vector<std::string>{});
        EXPECT_EQ(Snapshot(w.data), before);
    }
}

TEST(Wwiv5, AnAreaOfDirsJsonThatDoesNotFitADirectoryRecordIsPassedOver) {
    Wwiv5 w;
    // 7 + 80 + 1 = 88 characters, over the 80 that the path field can hold.
    const std::string long_path = "dloads/" + std::string(80, 'p') + "/";
    // Only the first area is usable. The others each break one rule: a filename of 9 characters
    // where 8 fit, a filename that is a number, the long path, a mask beyond 16 bits, and an
    // element that is a string.
    w.Put("data/dirs.json",
          DirsJson({JsonArea("Sysop", "SYSOP", "dloads/sysop/"), JsonArea("Long", "LONGNAMES", "dloads/misc/"),
                    "{\"name\": \"Number\", \"filename\": 42, \"path\": \"dloads/misc/\"}",
                    JsonArea("Deep", "misc", long_path), JsonArea("Masked", "UPLOADS", "dloads/uploads/", 70000),
                    "\"no object\""}));
    const auto lists = Snapshot(w.data);
    e2e::RunResult r = w.Run({"/S", "/C!"});
    // The run goes on past the bad areas but must not report plain success, so the code is 8
    // although SYSOP is corrected below.
    EXPECT_EQ(r.code, 8) << r.Describe() << w.Log();
    std::string log = w.Log();
    const std::string at = "ERR: " + w.data + "dirs.json, area ";
    for (const std::string& line :
         {at + "2: its filename \"LONGNAMES\" is longer than the 8 characters of its field -- its area keeps its list.",
          at + "3: its filename is not a text -- its area keeps its list.",
          at + "4: its path \"" + long_path + "\" is longer than the 80 characters of its field -- its area keeps its list.",
          at + "5: its mask is not a number from 0 to 65535 -- its area keeps its list.",
          at + "6: it is not a JSON object -- its area keeps its list."})
        EXPECT_TRUE(e2e::HasLine(log, line)) << line << "\n" << log;
    EXPECT_EQ(w.WrongSizes("SYSOP"), 0);
    // misc and UPLOADS are still in dirs.dat with usable records. Their lists must stay as they
    // were, so the run may not fall back on that table for an area that dirs.json describes badly.
    EXPECT_EQ(w.Get("data/misc.dir"), lists.at("misc.dir"));
    EXPECT_EQ(w.Get("data/UPLOADS.dir"), lists.at("UPLOADS.dir"));
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: 5 list(s) did not reach the DATA directory -- see the ERR: "
                                  "lines of this run."))
        << log;
}

TEST(Wwiv5, AreaNamesInTheCodePageOfTheBbsReachTheReportAsTheyAre) {
    Wwiv5 w;
    // WWIV 5 writes the bytes of its texts as they are: no UTF-8.
    w.Put("data/dirs.json", DirsJson({JsonArea("Sysop \xB0\xB1\xB2 files", "SYSOP", "dloads/sysop/")}));
    e2e::RunResult r = w.Run({"/RS"});
    EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
    // B0, B1 and B2 are continuation bytes without a lead byte, so they are not valid UTF-8, and a
    // reader that insisted on UTF-8 would reject or replace them. In the literal, the space after
    // \xB2 is needed: a hex escape takes in every hex digit that follows, and the "f" of "files"
    // is one.
    EXPECT_TRUE(e2e::Contains(w.Get("DIRVELOX.RPT"), "DIR:Sysop \xB0\xB1\xB2 files ")) << w.Get("DIRVELOX.RPT");
}

TEST(Wwiv5, AUserRecordLengthOtherThan1024StopsTheUploaderFixOnly) {
    Wwiv5 w;
    std::string config = w.Get("config.json");
    std::size_t at = config.find("\"userreclen\": 1024");
    ASSERT_NE(at, std::string::npos);
    // The 18 is the length of the text searched for, from the opening quote of the key to the last
    // digit of 1024. The rest of config.json stays as mkbbs wrote it.
    w.Put("config.json", config.replace(at, 18, "\"userreclen\": 512"));
    auto before = Snapshot(w.data);
    e2e::RunResult r = w.Run({"/S", "/U1"});
    EXPECT_EQ(r.code, 14) << r.Describe();
    EXPECT_TRUE(e2e::HasLine(w.Log(), "ERR: config.json gives userreclen 512, but the user lookup reads " + w.data +
                                          "USER.LST in records of 1024 bytes!"))
        << w.Log();
    EXPECT_EQ(Snapshot(w.data), before);

    // config.json still says 512. Without /U1 the record length must not matter, so the same tree
    // now gives code 0.
    r = w.Run({"/S"});
    EXPECT_EQ(r.code, 0) << r.Describe() << w.Log();
}

}  // namespace
