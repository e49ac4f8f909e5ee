// Which list an area names and which file an entry names, as the BBS finds
// them: the list a WWIV 5 tree reads, case variants, two areas with one
// list, lists that are no files, areas whose files are not there, a cut
// last entry, and the date WWIV 5 keeps behind the uploader.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "e2e_log.h"
#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

std::string Entry(const std::string& name, std::uint32_t size, const std::string& upby = "SYSOP #1") {
    return fx::Entry(name, "A file", "01/05/95", upby, 0, 1, 789300000u, size);
}

bool IsProcessed(const std::string& list) {
    return list.size() >= kEntrySize && fx::FieldText(list, up::filename, up::filename_len) == "|MARKER|";
}

std::uint32_t SizeOf(const std::string& list, std::size_t k) {
    return fx::U32(fx::Record(list, k, kEntrySize), up::numbytes);
}

std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A WWIV 5 tree laid out by hand: config.json names the data directory, and
// dirs.json is the area table. Each area's files lie in main/files/<name>/.
struct Wwiv5Tree {
    e2e::Bbs bbs;
    std::string areas;

    Wwiv5Tree() {
        bbs.Put("config.json", "{\"config\": {\"datadir\": \"data\", \"userreclen\": 1024}}\n");
        bbs.Users({"SYSOP"});
    }
    // An area of dirs.json with its files directory; no list is written.
    std::string Area(const std::string& filename, std::uint16_t mask = 0) {
        std::string path = bbs.Area(filename);
        if (!areas.empty()) areas += ",\n";
        areas += "{\"name\": \"" + filename + " area\", \"filename\": \"" + filename +
                 "\", \"path\": \"" + path + "\", \"mask\": " + std::to_string(mask) + "}";
        bbs.PutData("dirs.json", "{\"dirs\": [" + areas + "]}\n");
        return path;
    }
};

// ---- The file an entry names -----------------------------------------------------

// WWIV 5 stores a name without extension with its dot and finds the file
// without it; the blanks go first, as everywhere.
TEST(WhichFile, AnEntryWithoutAnExtensionIsFoundWithoutItsDot) {
    struct Case {
        const char* stored;
        const char* on_disk;
        const char* logged;
    } cases[] = {
        {"README  .   ", "readme", "README."},
        {"README.", "README", "README."},
        {"TOOLS   .ZIP", "tools.zip", "TOOLS.ZIP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("SYSOP", fx::AreaList({Entry(c.stored, 1)}));
        bbs.PutAreaFile("SYSOP", c.on_disk, 9);
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(SizeOf(bbs.GetData("SYSOP.DIR"), 1), 9u);
        std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing " + c.logged + "'s size field -- (1 -> 9 bytes)"))
            << log;
        EXPECT_FALSE(e2e::Contains(log, "could not locate")) << log;
    }
}

// ---- The list an area names ------------------------------------------------------

// The exact name wins; a case variant stands in only where it is missing;
// both side by side leave the BBS's list in doubt.
TEST(WhichList, TheListWorkedOnIsTheOneTheBbsReads) {
    struct Case {
        bool wwiv5;
        std::vector<std::string> lists;  // in the data directory
        int code;
        std::string rewritten;  // empty: none
    } cases[] = {
        {true, {"SYSOP.dir"}, 0, "SYSOP.dir"},
        {true, {"SYSOP.DIR"}, 0, "SYSOP.DIR"},
        {true, {"SYSOP.dir", "SYSOP.DIR"}, 8, ""},
        {false, {"SYSOP.DIR"}, 0, "SYSOP.DIR"},
        {false, {"sysop.dir"}, 0, "sysop.dir"},
        {false, {"SYSOP.DIR", "SYSOP.dir"}, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wwiv5 ? "WWIV 5: " : "DOS: ") + c.lists[0] +
                     (c.lists.size() > 1 ? " and " + c.lists[1] : ""));
        Wwiv5Tree w;
        e2e::Bbs& bbs = w.bbs;
        if (c.wwiv5) {
            w.Area("SYSOP");
        } else {
            std::remove((bbs.main + "config.json").c_str());
            bbs.Chain();
            bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Sysop", "SYSOP", bbs.Area("SYSOP"))}));
        }
        bbs.PutAreaFile("SYSOP", "A.ZIP", 7);
        for (const std::string& name : c.lists) bbs.PutData(name, fx::AreaList({Entry("A.ZIP", 1)}));
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        std::string log = e2e::Log(bbs);
        for (const std::string& name : c.lists) {
            EXPECT_EQ(IsProcessed(bbs.GetData(name)), name == c.rewritten) << name << "\n" << log;
            EXPECT_TRUE(e2e::Contains(Shell("unzip -Z1 " + bbs.main + "DVX-BU.ZIP"), name + "\n") ==
                        (name == c.rewritten || (c.rewritten.empty() && name == c.lists[0])))
                << "the backup holds the list worked on";
        }
        EXPECT_EQ(bbs.HasData(c.wwiv5 ? "SYSOP.dir" : "SYSOP.DIR"), std::count(c.lists.begin(), c.lists.end(), c.wwiv5 ? "SYSOP.dir" : "SYSOP.DIR") > 0)
            << "no list is made under the exact name";
        if (c.rewritten.empty()) {
            std::string line = e2e::LineWith(log, "ERR: " + bbs.data + c.lists[0]);
            EXPECT_TRUE(e2e::Contains(line, bbs.data + c.lists[1])) << log;
            EXPECT_TRUE(e2e::Contains(line, "the BBS reads " + bbs.data + c.lists[0])) << log;
        }
    }
}

// Areas utils and UTILS of a WWIV 5 tree read utils.dir and UTILS.dir: each
// is fixed in its own list, and a variant that another area names never
// stands in for a missing list.
TEST(WhichList, AreasWhoseNamesDifferInCaseEachWorkOnTheirOwnList) {
    for (bool both : {true, false}) {
        SCOPED_TRACE(both ? "both lists there" : "utils.dir missing");
        Wwiv5Tree w;
        e2e::Bbs& bbs = w.bbs;
        w.Area("utils");
        w.Area("UTILS");
        bbs.PutAreaFile("utils", "A.ZIP", 7);
        bbs.PutAreaFile("UTILS", "B.ZIP", 8);
        if (both) bbs.PutData("utils.dir", fx::AreaList({Entry("A.ZIP", 1)}));
        bbs.PutData("UTILS.dir", fx::AreaList({Entry("B.ZIP", 1), Entry("C.ZIP", 1)}));
        bbs.PutAreaFile("UTILS", "C.ZIP", 9);
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/W" + bbs.work});
        EXPECT_EQ(r.code, 0) << r.Describe();
        std::string log = e2e::Log(bbs);
        std::string upper = bbs.GetData("UTILS.dir");
        ASSERT_EQ(upper.size(), 3 * kEntrySize) << log;
        EXPECT_EQ(SizeOf(upper, 1), 8u);
        EXPECT_EQ(SizeOf(upper, 2), 9u);
        if (both) {
            std::string lower = bbs.GetData("utils.dir");
            ASSERT_EQ(lower.size(), 2 * kEntrySize);
            EXPECT_EQ(SizeOf(lower, 1), 7u);
            EXPECT_EQ(Shell("unzip -Z1 " + bbs.main + "DVX-BU.ZIP"), "utils.dir\nUTILS.dir\n");
        } else {
            EXPECT_FALSE(bbs.HasData("utils.dir"));
            EXPECT_TRUE(e2e::HasLine(log, "ERR: Could not locate the file: " + bbs.data + "utils.dir")) << log;
        }
        EXPECT_FALSE(e2e::Contains(log, "changed by the BBS")) << log;
    }
}

// A cut-off run on a WWIV 5 tree: the list it lost comes back under the
// name the BBS reads, beside a copy in another case, which stays as it is.
TEST(WhichList, ARecoveryRemakesAMissingListUnderTheNameTheBbsReads) {
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "SYSOP.DIR beside" : "alone");
        Wwiv5Tree w;
        e2e::Bbs& bbs = w.bbs;
        w.Area("SYSOP");
        bbs.PutAreaFile("SYSOP", "A.ZIP", 7);
        const std::string before = fx::AreaList({Entry("A.ZIP", 1)});
        bbs.PutData("SYSOP.dir", before);
        ASSERT_EQ(e2e::Run(bbs, {"/S"}).code, 0);
        bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
        struct stat st;
        ASSERT_EQ(::stat((bbs.main + "DVX-BU.ZIP").c_str(), &st), 0);
        struct timespec times[2] = {st.st_mtim, st.st_mtim};
        times[0].tv_sec -= 5;
        times[1].tv_sec -= 5;
        ::utimensat(AT_FDCWD, (bbs.main + "DIRVELOX.BUP").c_str(), times, 0);
        std::remove((bbs.data + "SYSOP.dir").c_str());
        const std::string copy = std::string(kEntrySize, 'c');
        if (variant) bbs.PutData("SYSOP.DIR", copy);

        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(bbs.GetData("SYSOP.dir"), before);
        EXPECT_EQ(bbs.HasData("SYSOP.DIR"), variant);
        if (variant) {
            EXPECT_EQ(bbs.GetData("SYSOP.DIR"), copy);
        }
    }
}

// ---- Two areas, one list ---------------------------------------------------------

// The same filename twice, or two names of one file: the list is worked on
// once, for the first area; the second is passed over before the backup,
// which takes the list once.
TEST(OneList, TwoAreasWhoseListsAreOneFileWorkOnItOnce) {
    for (bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "a hard link" : "the same filename");
        e2e::Bbs bbs;
        bbs.Chain();
        std::string first = bbs.Area("SOURCE");
        std::string second = bbs.Area("OTHER");
        std::string other_name = hard_link ? "OTHER" : "SOURCE";
        bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Source", "SOURCE", first),
                                             fx::DirRec("Other", other_name, second)}));
        bbs.PutData("SOURCE.DIR", fx::AreaList({Entry("A.ZIP", 1)}));
        if (hard_link) {
            ASSERT_EQ(::link((bbs.data + "SOURCE.DIR").c_str(), (bbs.data + "OTHER.DIR").c_str()), 0);
        }
        bbs.PutAreaFile("SOURCE", "A.ZIP", 7);
        bbs.PutAreaFile("OTHER", "A.ZIP", 5);
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        std::string list = bbs.GetData("SOURCE.DIR");
        ASSERT_TRUE(IsProcessed(list));
        EXPECT_EQ(SizeOf(list, 1), 7u) << "the first area's fix reached the list";
        std::vector<std::string> log = e2e::Stamped(e2e::Log(bbs));
        std::string err = "ERR: " + bbs.data + other_name + ".DIR of area " + other_name +
                          " is the list of area SOURCE too (" + bbs.data + "SOURCE.DIR) -- it is "
                          "worked on once, for area SOURCE, and area " + other_name + " is passed over.";
        auto at = std::find(log.begin(), log.end(), err);
        auto backup = std::find(log.begin(), log.end(), "Backing-up using zip");
        EXPECT_TRUE(at != log.end() && at < backup) << e2e::Log(bbs);
        EXPECT_EQ(e2e::CountOf(e2e::Log(bbs), "'s size field"), 1u) << e2e::Log(bbs);
        EXPECT_EQ(Shell("unzip -Z1 " + bbs.main + "DVX-BU.ZIP"), "SOURCE.DIR\nDIRS.DAT\n");
    }
}

// ---- Lists that are no files -----------------------------------------------------

// A FIFO or a directory at a list's name: no archiver is given it, whatever
// the archiver, and the pass passes its area over; the other areas are done.
TEST(NoFile, AListThatIsNoFileIsGivenToNoArchiverAndPassedOver) {
    for (const char* arc : {"ZIP", "7Z", "ARJ"}) {
        SCOPED_TRACE(arc);
        std::string program = std::string(arc) == "ZIP" ? "zip" : std::string(arc) == "7Z" ? "7z" : "arj";
        if (Shell("command -v " + program).empty()) GTEST_SKIP() << program << " is not installed";
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("GOOD", fx::AreaList({Entry("A.ZIP", 1)}));
        bbs.PutAreaFile("GOOD", "A.ZIP", 7);
        bbs.AddArea("PIPE", "");
        bbs.AddArea("SUBDIR", "");
        std::remove((bbs.data + "PIPE.DIR").c_str());
        std::remove((bbs.data + "SUBDIR.DIR").c_str());
        ASSERT_EQ(::mkfifo((bbs.data + "PIPE.DIR").c_str(), 0644), 0);
        fx::MakeDirs(bbs.data + "SUBDIR.DIR");
        e2e::RunResult r = e2e::Run(bbs, {"/S", std::string("/C") + arc});
        EXPECT_EQ(r.code, 8) << r.Describe();
        std::string log = e2e::Log(bbs);
        for (const char* name : {"PIPE.DIR", "SUBDIR.DIR"}) {
            EXPECT_TRUE(e2e::HasLine(log, bbs.data + name + " is no file (a directory, a FIFO or a device) "
                                                        "and is given to no archiver."))
                << log;
            EXPECT_TRUE(e2e::HasLine(log, "ERR: Could not open " + bbs.data + name)) << log;
        }
        EXPECT_EQ(SizeOf(bbs.GetData("GOOD.DIR"), 1), 7u);
    }
}

// ---- Areas not there -------------------------------------------------------------

// An area whose directory is gone, is no directory, or holds none of its
// list's files is said once and keeps its list; one under the CD-ROM mask
// is not judged.
TEST(NotThere, AnAreaWhoseFilesAreNotThereIsSaidOnceAndKeepsItsList) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::uint16_t mask;
        const char* why;  // empty: not judged
        bool unreadable = false;  // its listing fails, as for a user without the right
    } cases[] = {
        {"directory removed", [](const std::string& d) { e2e::Bbs::RemoveTree(d); }, 0,
         "its directory is missing"},
        {"directory emptied", [](const std::string& d) { std::remove((d + "G.ZIP").c_str()); std::remove((d + "H.ZIP").c_str()); }, 0,
         "none of the 2 file(s) its list names is there"},
        {"a file in its place",
         [](const std::string& d) {
             e2e::Bbs::RemoveTree(d);
             fx::WriteFile(d.substr(0, d.size() - 1), "x");
         },
         0, "its directory is no directory"},
        {"CD-ROM mask", [](const std::string& d) { e2e::Bbs::RemoveTree(d); }, fx::kMaskNoSizeCheck, ""},
        {"directory unreadable", [](const std::string&) {}, 0, "its directory cannot be read", true},
    };
    for (const Case& c : cases) {
        for (const char* sw : {"/S", "/RA"}) {
            SCOPED_TRACE(std::string(c.what) + " " + sw);
            e2e::Bbs bbs;
            bbs.Chain();
            bbs.AddArea("GOOD", fx::AreaList({Entry("A.ZIP", 1)}));
            bbs.PutAreaFile("GOOD", "A.ZIP", 7);
            std::string games = bbs.AddArea("GAMES", fx::AreaList({Entry("G.ZIP", 1), Entry("H.ZIP", 2)}), c.mask);
            bbs.PutAreaFile("GAMES", "G.ZIP", 3);
            bbs.PutAreaFile("GAMES", "H.ZIP", 3);
            const std::string list = bbs.GetData("GAMES.DIR");
            c.make(games);
            e2e::RunOpts opts;
            if (c.unreadable) {
                opts.program = DVX_PROGRAM_SEAM;
                opts.env = {{"DVX_SEAM_UNREADABLE_DIR", "GAMES"}};
            }
            e2e::RunResult r = e2e::Run(bbs, {sw, "/C!"}, opts);
            std::string log = e2e::Log(bbs);
            EXPECT_EQ(r.code, *c.why ? 8 : 0) << r.Describe();
            EXPECT_FALSE(e2e::Contains(log, "could not locate " + games)) << log;
            EXPECT_TRUE(e2e::HasLine(log, "Total Number of Files: 3")) << log;
            if (!*c.why) continue;
            EXPECT_EQ(bbs.GetData("GAMES.DIR"), list);
            EXPECT_EQ(e2e::CountOf(log, "ERR: Area GAMES"), 1u) << log;
            EXPECT_TRUE(e2e::HasLine(log, "ERR: Area GAMES is not there: " + std::string(c.why) + " (" + games +
                                              ") -- " + bbs.data + "GAMES.DIR is not rewritten and keeps its 2 entries."))
                << log;
            EXPECT_TRUE(e2e::HasLine(log, "               Reason: 1 area(s) are not there -- see the ERR: lines of this run."))
                << log;
            if (std::string(sw) == "/S") {
                EXPECT_EQ(SizeOf(bbs.GetData("GOOD.DIR"), 1), 7u) << "the other area is done";
            }
        }
    }
}

// ---- A cut last entry ------------------------------------------------------------

// A list whose header counts an entry it holds only part of is read again
// after a wait; still cut, its whole entries are worked on and its last
// bytes kept as they are, at its end.
TEST(CutEntry, ACutLastEntryIsKeptByteForByte) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.AddArea("SYSOP", fx::AreaList({Entry("A.ZIP", 1), Entry("B.ZIP", 1), Entry("C.ZIP", 1)}));
    bbs.PutAreaFile("SYSOP", "A.ZIP", 7);
    bbs.PutAreaFile("SYSOP", "B.ZIP", 8);
    std::string whole = bbs.GetData("SYSOP.DIR");
    std::string cut = whole.substr(0, whole.size() - 50);
    bbs.PutData("SYSOP.DIR", cut);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string got = bbs.GetData("SYSOP.DIR");
    ASSERT_EQ(got.size(), cut.size());
    EXPECT_EQ(fx::U32(got, up::numbytes), 2u);
    EXPECT_EQ(SizeOf(got, 1), 7u);
    EXPECT_EQ(SizeOf(got, 2), 8u);
    EXPECT_EQ(got.substr(3 * kEntrySize), cut.substr(3 * kEntrySize));
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "SYSOP.DIR ends in a cut entry: its 94 byte(s) from offset 432 "
                                  "are kept as they are at the end of the list."))
        << log;

    // The next run keeps them too, and says nothing of them.
    std::remove((bbs.main + e2e::kLogName).c_str());
    r = e2e::Run(bbs, {"/S", "/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("SYSOP.DIR").substr(3 * kEntrySize), cut.substr(3 * kEntrySize));
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "cut entry")) << e2e::Log(bbs);
}

// A node that completes its entry within the wait: the list is whole.
TEST(CutEntry, AnEntryANodeCompletesWithinTheWaitIsWorkedOnWhole) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.AddArea("SYSOP", fx::AreaList({Entry("A.ZIP", 1), Entry("B.ZIP", 1)}));
    bbs.PutAreaFile("SYSOP", "A.ZIP", 7);
    bbs.PutAreaFile("SYSOP", "B.ZIP", 8);
    const std::string whole = bbs.GetData("SYSOP.DIR");
    bbs.PutData("SYSOP.DIR", whole.substr(0, whole.size() - 50));
    pid_t node = ::fork();
    ASSERT_GE(node, 0);
    if (node == 0) {
        ::usleep(300 * 1000);
        FILE* f = std::fopen((bbs.data + "SYSOP.DIR").c_str(), "ab");
        if (f) {
            std::fwrite(whole.data() + whole.size() - 50, 1, 50, f);
            std::fclose(f);
        }
        ::_exit(0);
    }
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    int status = 0;
    ::waitpid(node, &status, 0);
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string got = bbs.GetData("SYSOP.DIR");
    ASSERT_EQ(got.size(), 3 * kEntrySize);
    EXPECT_EQ(SizeOf(got, 2), 8u);
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "cut entry")) << e2e::Log(bbs);
}

// A length of whole entries of the other build's size only is that build's
// list, whatever its header says: never taken for a list with a cut entry.
TEST(CutEntry, AListOfTheOtherBuildIsPassedOverWhateverItsHeaderCounts) {
    for (std::uint32_t header : {2u, 7u}) {
        SCOPED_TRACE(header);
        e2e::Bbs bbs;
        bbs.Chain();
        std::string gold = fx::AreaList(header, {fx::Entry("A.ZIP", "A", "01/05/95", "SYSOP #1", 0, 1, 0, 1, fx::kGoldEntrySize),
                                                  fx::Entry("B.ZIP", "B", "01/05/95", "SYSOP #1", 0, 1, 0, 1, fx::kGoldEntrySize)},
                                        fx::kGoldEntrySize);
        bbs.AddArea("SYSOP", gold);
        bbs.PutAreaFile("SYSOP", "A.ZIP", 7);
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(bbs.GetData("SYSOP.DIR"), gold);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "holds 146-byte entries")) << e2e::Log(bbs);
    }
}

// ---- The date WWIV 5 keeps -------------------------------------------------------

// WWIV 5's entry has 37 bytes of uploader and then the file's date at 118:
// the fix leaves the date, and cuts a long name before " #N".
TEST(Uploader, TheFixKeepsTheDateWwiv5KeepsBehindTheUploader) {
    struct Case {
        bool wwiv5;
        std::string user;
        int number;
        std::string written;
        bool cut;
    } cases[] = {
        {true, "SYSOP", 1, "SYSOP #1", false},
        {true, std::string(30, 'N'), 1000, std::string(29, 'N') + " #1000", true},
        {false, std::string(30, 'N'), 1000, std::string(30, 'N') + " #1000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Wwiv5Tree w;
        e2e::Bbs& bbs = w.bbs;
        std::vector<std::string> users(static_cast<std::size_t>(c.number), "SOMEONE");
        users.back() = c.user;
        if (c.wwiv5) {
            w.Area("SYSOP", fx::kMaskNoSizeCheck);
        } else {
            std::remove((bbs.main + "config.json").c_str());
            bbs.Chain();
            bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Sysop", "SYSOP", bbs.Area("SYSOP"), fx::kMaskNoSizeCheck)}));
        }
        bbs.Users(users);
        std::string e = Entry("A.ZIP", 1, "NOBODY");
        fx::PutBytes(e, 118, std::string("12/25/94", 8) + std::string(1, '\0'));
        bbs.PutData(c.wwiv5 ? "SYSOP.dir" : "SYSOP.DIR", fx::AreaList({e}));
        e2e::RunResult r = e2e::Run(bbs, {"/U" + std::to_string(c.number), "/C!"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        std::string got = fx::Record(bbs.GetData(c.wwiv5 ? "SYSOP.dir" : "SYSOP.DIR"), 1, kEntrySize);
        EXPECT_EQ(fx::FieldText(got, up::upby, up::upby_len), c.written);
        if (c.wwiv5) {
            EXPECT_EQ(got.substr(118, 9), std::string("12/25/94", 8) + std::string(1, '\0')) << "actualdate";
            EXPECT_EQ(got.substr(81 + c.written.size(), 37 - c.written.size()), std::string(37 - c.written.size(), '\0'));
        }
        std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing A.ZIP's uploader field -- (NOBODY -> " + c.written + ")"))
            << log;
        EXPECT_EQ(e2e::Contains(log, "WWIV 5 keeps 35 characters"), c.cut) << log;
    }
}

}  // namespace
