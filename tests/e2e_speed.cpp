// What the fast paths must not change: the status look-ahead gives the same
// run as asking one file after another, and a list of any length is read in
// bounded memory.
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "e2e_log.h"
#include "e2e_util.h"

namespace {

const char* const kAreas[] = {"ALPHA", "BETA", "GAMMA"};

std::string Name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "F%04d.ZIP", i);
    return buf;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An area whose entries hit every way a file can be found or not: present,
// missing, only in another case, in two other cases, a directory in its
// place, repeats (one across the boundary of the pass's reading pieces),
// sizes that differ, uploaders to fix and long descriptions.
std::string MakeArea(const e2e::Bbs& bbs, const std::string& area, int entries, bool with_dir) {
    std::string dir = with_dir ? bbs.Area(area) : bbs.main + "files/" + area + "/";
    std::vector<std::string> list;
    std::string prev;
    for (int i = 1; i <= entries; ++i) {
        std::string name = (i % 13 == 0 || i == 1025) ? prev : Name(i);
        std::size_t disk = static_cast<std::size_t>(i % 50);
        std::uint32_t recorded = static_cast<std::uint32_t>(i % 3 == 0 ? disk + 7 : disk);
        std::string upby = i % 5 == 0 ? "NOBODY" : "SYSOP #1";
        std::string desc = i % 9 == 0 ? fx::LongDescription() : "File " + std::to_string(i);
        list.push_back(fx::Entry(name, desc, "01/05/95", upby, 3, 1, 0, recorded));
        prev = name;
        if (!with_dir || name != Name(i)) continue;
        if (i % 7 == 0) continue;  // missing
        if (i % 19 == 0) {
            fx::MakeDirs(dir + name);
        } else if (i % 17 == 0) {
            bbs.PutAreaFile(area, "f" + name.substr(1, 4) + ".ZIP", disk + 1);
            bbs.PutAreaFile(area, "F" + name.substr(1, 4) + ".zip", disk);
        } else {
            bbs.PutAreaFile(area, i % 11 == 0 ? Lower(name) : name, disk);
        }
    }
    std::string path = bbs.AddArea(area, fx::AreaList(list));
    return path;
}

void MakeTree(const e2e::Bbs& bbs) {
    bbs.Chain();
    bbs.Users({"SYSOP"});
    MakeArea(bbs, kAreas[0], 2100, true);
    MakeArea(bbs, kAreas[1], 300, true);
    MakeArea(bbs, kAreas[2], 40, false);  // its files directory does not exist
}

// The report without its opening line, which carries the time.
std::string Findings(const std::string& report) {
    std::string out;
    for (const std::string& l : e2e::Lines(report))
        if (l.rfind("[Dirvelox descrepancy file opened:", 0) != 0) out += l + "\n";
    return out;
}

// A list with the time of its marker record taken out.
std::string Untimed(std::string list) {
    if (list.size() >= fx::up::daten + 4) list.replace(fx::up::daten, 4, 4, '\0');
    return list;
}

struct Outcome {
    int code = -1;
    std::vector<std::string> log;
    std::string report;
    std::vector<std::string> lists;
};

// A run on the tree as MakeTree left it: its lists are put back first, and
// the log and the report start afresh.
Outcome RunWith(const e2e::Bbs& bbs, const std::vector<std::string>& pristine,
                const std::optional<std::string>& threads) {
    for (std::size_t a = 0; a < pristine.size(); ++a)
        bbs.PutData(std::string(kAreas[a]) + ".DIR", pristine[a]);
    std::remove((bbs.main + e2e::kLogName).c_str());
    std::remove((bbs.main + "DIRVELOX.RPT").c_str());
    e2e::RunOpts opts;
    opts.env = {{"DVX_STAT_THREADS", threads}};
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/U1", "/Z", "/RA", "/C!", "/Q"}, opts);
    Outcome o;
    o.code = r.code;
    o.log = e2e::Stamped(e2e::Log(bbs));
    o.report = Findings(bbs.Get("DIRVELOX.RPT"));
    for (const char* area : kAreas) o.lists.push_back(Untimed(bbs.GetData(std::string(area) + ".DIR")));
    return o;
}

}  // namespace

TEST(Speed, LookAheadGivesTheSameLogReportAndListsAsAskingOneFileAfterAnother) {
    e2e::Bbs bbs;
    MakeTree(bbs);
    std::vector<std::string> pristine;
    for (const char* area : kAreas) pristine.push_back(bbs.GetData(std::string(area) + ".DIR"));
    Outcome alone = RunWith(bbs, pristine, "0");
    ASSERT_EQ(alone.code, 8) << "the third area is not there";
    // A fixed pool, the largest, and one that fits itself to the disk.
    for (const std::optional<std::string>& threads :
         {std::optional<std::string>("8"), std::optional<std::string>("64"),
          std::optional<std::string>()}) {
        SCOPED_TRACE("DVX_STAT_THREADS=" + threads.value_or("(not set)"));
        Outcome ahead = RunWith(bbs, pristine, threads);
        EXPECT_EQ(ahead.code, 8);
        EXPECT_EQ(ahead.log, alone.log);
        EXPECT_EQ(ahead.report, alone.report);
        for (std::size_t a = 0; a < alone.lists.size(); ++a)
            EXPECT_TRUE(ahead.lists[a] == alone.lists[a]) << kAreas[a] << " differs";
    }

    // The tree holds what the comparison is meant to cover.
    std::string log;
    for (const std::string& l : alone.log) log += l + "\n";
    EXPECT_TRUE(e2e::Contains(log, "ERR: Dirvelox could not locate")) << "missing files";
    EXPECT_TRUE(e2e::Contains(log, "ERR: Area " + std::string(kAreas[2]) + " is not there: none "
                                   "of the 40 file(s) its list names is there"))
        << "an area without its files";
    EXPECT_TRUE(e2e::Contains(log, "F0033.ZIP's size field -- (40 -> 33 bytes)"))
        << "a file in lower case";
    EXPECT_TRUE(e2e::Contains(log, "F0051.ZIP's size field -- (8 -> 1 bytes)"))
        << "two variants: the first in sorted order";
    // Entry 1025 repeats entry 1024 across the reading pieces: dropped.
    std::string alpha = alone.lists[0];
    std::size_t entries = alpha.size() / fx::kEntrySize - 1;
    EXPECT_EQ(fx::U32(alpha, fx::up::numbytes), entries);
    EXPECT_EQ(entries, 2100u - 2100 / 13 - 1);
}

// A list far larger than memory, whose header counts three entries: the run
// examines those three and ends normally, and the list read in pieces costs
// no more memory than a small one.
TEST(Speed, HugeSparseListWithASmallHeaderCountIsExaminedInBoundedMemory) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    std::vector<std::string> entries = {
        fx::Entry("A.ZIP", "One", "01/05/95", "SYSOP #1", 1, 1, 0, 9),
        fx::Entry("B.ZIP", "Two", "01/05/95", "SYSOP #1", 1, 1, 0, 2),
        fx::Entry("C.ZIP", "Three", "01/05/95", "SYSOP #1", 1, 1, 0, 3)};
    bbs.AddArea("HUGE", fx::AreaList(3, entries));
    bbs.PutAreaFile("HUGE", "A.ZIP", 1);
    bbs.PutAreaFile("HUGE", "B.ZIP", 2);
    bbs.PutAreaFile("HUGE", "C.ZIP", 3);
    const long long huge = 64LL << 30;
    if (::truncate((bbs.data + "HUGE.DIR").c_str(), huge) != 0)
        GTEST_SKIP() << "this file system refuses a sparse file of 64 GiB";

    e2e::RunResult r = e2e::Run(bbs, {"/S", "/Z", "/C!", "/Q"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: Normal exit. Done processing."));
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing A.ZIP's size field -- (9 -> 1 bytes)"));
    EXPECT_TRUE(e2e::HasLine(
        log, "Total Number of Files: " + std::to_string(huge / fx::kEntrySize - 1)));
    std::string list = bbs.GetData("HUGE.DIR");
    // The bytes after its last whole record stay at its end.
    ASSERT_EQ(list.size(), 4 * fx::kEntrySize + huge % fx::kEntrySize);
    EXPECT_EQ(list.substr(4 * fx::kEntrySize), std::string(huge % fx::kEntrySize, '\0'));
    EXPECT_EQ(fx::U32(list, fx::up::numbytes), 3u);
    EXPECT_EQ(fx::FieldText(list, 3 * fx::kEntrySize, fx::up::filename_len), "C.ZIP");

    struct rusage ru {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
#if defined(__SANITIZE_ADDRESS__)
    const long limit_kb = 512 * 1024;  // the sanitizer's own shadow memory
#else
    const long limit_kb = 32 * 1024;
#endif
    EXPECT_LT(ru.ru_maxrss, limit_kb) << "peak RSS of the run in kB";
}

// A list longer than the pass keeps in memory goes to the work disk piece by
// piece: every entry arrives once and in order, fixed, the marker counts them
// and the bytes after the last whole entry stay at the end.
TEST(Speed, AListLongerThanThePassGathersIsWrittenPieceByPiece) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    const int n = 5000;
    std::vector<std::string> entries;
    for (int i = 1; i <= n; ++i)
        entries.push_back(fx::Entry(Name(i), "File " + std::to_string(i), "01/05/95",
                                    i % 3 == 0 ? "NOBODY" : "SYSOP #1", 3, 1, 0, 10));
    const std::string tail(50, 't');
    bbs.AddArea("LONG", fx::AreaList(entries) + tail, 0x40);  // no size check: no files

    e2e::RunResult r = e2e::Run(bbs, {"/U1", "/Z", "/C!", "/Q"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::string list = bbs.GetData("LONG.DIR");
    ASSERT_EQ(list.size(), (n + 1) * fx::kEntrySize + tail.size());
    EXPECT_EQ(fx::U32(list, fx::up::numbytes), static_cast<std::uint32_t>(n));
    EXPECT_EQ(list.substr(list.size() - tail.size()), tail);
    for (int i = 1; i <= n; ++i) {
        std::size_t at = static_cast<std::size_t>(i) * fx::kEntrySize;
        ASSERT_EQ(fx::FieldText(list, at, fx::up::filename_len), Name(i)) << "entry " << i;
        ASSERT_EQ(fx::FieldText(list, at + fx::up::upby, fx::up::upby_len), "SYSOP #1")
            << "entry " << i;
        ASSERT_EQ(fx::U16(list, at + fx::up::numdloads), 0u) << "entry " << i;
    }
}
