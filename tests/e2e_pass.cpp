// The directory pass and the final move: which lists are rewritten, what
// they hold, which of them reach the data directory, and what a key does.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
using fx::kGoldEntrySize;
namespace up = fx::up;

// ---- Helpers ------------------------------------------------------------------

// The fields the program never reads get host values, so a list rebuilt
// from a few fields instead of carried over whole shows up.
std::string WithUnreadFields(std::string e) {
    // Each byte of these values is nonzero and no two bytes within a value are equal, so a field
    // that came back cleared or with its bytes swapped differs from the input.
    fx::PutU8(e, up::filetype, 0x5A);
    fx::PutU16(e, up::ownersys, 0x1234);
    fx::PutU16(e, up::mask, 0x8001);
    return e;
}

// A sound entry: it passes every check of a fix run unchanged.
std::string Sound(const std::string& name, std::uint32_t size, std::size_t rec = kEntrySize,
                  std::int16_t gold = 0) {
    // 789300000 is 10:00 UTC on 5 January 1995, the same day as the text "01/05/95", so the two
    // forms of the date agree. A test that changes one of these arguments may make the entry fail
    // a check and be rewritten.
    return WithUnreadFields(
        fx::Entry(name, "A sound file", "01/05/95", "SYSOP #1", 0, 1, 789300000u, size, rec, gold));
}

// Cuts a list into whole records, the header or marker first. A tail shorter than one record is
// left out, so tests that care about such a tail compare the file's bytes or length instead. The
// size must be above zero, or the loop has no end.
std::vector<std::string> Records(const std::string& file, std::size_t size = kEntrySize) {
    std::vector<std::string> out;
    for (std::size_t k = 0; (k + 1) * size <= file.size(); ++k) out.push_back(fx::Record(file, k, size));
    return out;
}

// "" when equal, else where the two first differ.
std::string Diff(const std::string& got, const std::string& want) {
    // Returning text rather than a bool lets a test write EXPECT_EQ(Diff(a, b), "") and get one
    // short line on failure instead of two dumps of binary records.
    if (got == want) return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // When one string is the start of the other, the position is the shorter length: "abc" against
    // "abcd" gives sizes 3/4 and byte 3.
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}

// The record the program writes at the head of every rewritten list.
void ExpectMarker(const std::string& rec, std::uint32_t count, std::size_t size = kEntrySize) {
    // The fields are read at fixed offsets below, so a record of another length must stop the
    // check here. A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(rec.size(), size);
    // Starting from zeros makes the comparison cover the whole record: each byte not set below,
    // the gold field of the longer record included, must be zero in the marker.
    std::string want(size, '\0');
    fx::PutText(want, up::filename, up::filename_len, "|MARKER|");
    fx::PutText(want, up::description, up::description_len,
                "This DIR file was processed by Dirvelox v1.10!");
    fx::PutText(want, up::date, up::date_len, "12/31/99");
    fx::PutText(want, up::upby, up::upby_len, "Dirvelox WWIV file area upkeep");
    // The time of the run can't be known beforehand, so the record's own daten is copied into the
    // expected one. That makes the comparison blind to this field, and the age check below is what
    // tests it.
    fx::PutU32(want, up::daten, fx::U32(rec, up::daten));
    // In the first record of a list numbytes holds no size but the number of entries that follow,
    // so a list of two files has 2 here.
    fx::PutU32(want, up::numbytes, count);
    EXPECT_EQ(Diff(rec, want), "") << "marker record";
    long long age = static_cast<long long>(::time(nullptr)) - fx::U32(rec, up::daten);
    // A clock time up to five minutes old leaves room for a slow run, while a value carried over
    // from the entries, which date from 1995, fails.
    EXPECT_TRUE(age >= 0 && age < 300) << "marker daten is " << age << "s old";
}

// Every file of a directory, by name.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // A map sorts by name, so two snapshots of an unchanged directory are equal whatever order
    // readdir returns. A directory that can't be opened gives an empty map, the same as an empty
    // one.
    std::map<std::string, std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // The name is appended to the directory as it is, so `dir` has to end in a slash.
            if (n != "." && n != "..") files[n] = fx::ReadFile(dir + n);
        }
        ::closedir(d);
    }
    return files;
}

// Names in `dir` that end in ".DIR" in any case.
std::vector<std::string> DirLists(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : Snapshot(dir)) {
        std::string up_name = name;
        // toupper is undefined for negative values, which a plain char above 127 may be, hence the
        // cast to unsigned char first.
        for (char& c : up_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The name must be longer than the suffix, so a file called just ".DIR" is no list. The
        // name goes out in its stored case, which lets a caller open it and see case variants as
        // separate entries.
        if (up_name.size() > 4 && up_name.compare(up_name.size() - 4, 4, ".DIR") == 0) out.push_back(name);
    }
    return out;
}

// The two totals of the shutdown block.
void ExpectTotals(const std::string& log, long files, long changed) {
    // The labels are right-aligned in the log, which is why the second one starts with a space.
    // HasLine is given the whole line, so the padding has to be kept when the text changes.
    EXPECT_TRUE(e2e::HasLine(log, "Total Number of Files: " + std::to_string(files))) << log;
    EXPECT_TRUE(e2e::HasLine(log, " Total Number Changed: " + std::to_string(changed))) << log;
}

// Checks the exit status and the log's account of it separately, since a caller such as cron sees
// the first and a reader of the log the second. A pass ended by a key also counts as normal here;
// one ended by a signal does not.
void ExpectNormalExit(const e2e::Bbs& bbs, const e2e::RunResult& r) {
    EXPECT_EQ(r.code, 0) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: Normal exit. Done processing.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "                 Code: 0")) << log;
}

// A tree with CHAIN.TXT and one area UPLOADS whose list is `list`.
void OneArea(const e2e::Bbs& bbs, const std::string& list, std::uint16_t mask = 0) {
    // The list is stored as the bytes given, with no header added, so a test can pass a damaged or
    // empty one. Files for the entries are up to the caller, through PutAreaFile.
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"), mask)}));
    bbs.PutData("UPLOADS.DIR", list);
}

const std::vector<std::string> kFixAll = {"/S", "/D", "/U1", "/Z", "/C!"};

// ---- The rewritten list -------------------------------------------------------

TEST(DirectoryPass, AFixRunRewritesTheListWithAMarkerAndCarriesEntriesOverWhole) {
    e2e::Bbs bbs;
    // Names in a list may be padded to eight characters before the dot. The files on disk and the
    // log lines below use KEPT.ZIP and BROKEN.ZIP, so the padding has to be dropped before a
    // lookup or a message.
    const std::string kept = Sound("KEPT    .ZIP", 300);
    std::string broken = WithUnreadFields(
        fx::Entry("BROKEN  .ZIP", "Needs every fix", "1-5-95", "", 9, 0, 789300000u, 100));
    OneArea(bbs, fx::AreaList({kept, broken}));
    bbs.PutAreaFile("UPLOADS", "KEPT.ZIP", 300);
    bbs.PutAreaFile("UPLOADS", "BROKEN.ZIP", 4321);
    // The repaired entry must show this one user: "SYSOP #1" as the uploader's text and 1 as
    // ownerusr.
    bbs.PutData("USER.LST", fx::UserLst({"SYSOP"}));

    e2e::RunResult r = e2e::Run(bbs, kFixAll);
    ExpectNormalExit(bbs, r);
    // The expected date is today's in local time. The entry's old daten lies in 1995, so this also
    // shows that the repair takes the time of the run and does not derive the text from the old
    // daten.
    const std::string now_date = [] {
        char b[16];
        time_t t = ::time(nullptr);
        std::strftime(b, sizeof b, "%m/%d/%y", std::localtime(&t));
        return std::string(b);
    }();

    std::vector<std::string> recs = Records(bbs.GetData("UPLOADS.DIR"));
    // One marker and two entries. The ASSERT stops the test before the indexes below can run past
    // the end of the vector.
    ASSERT_EQ(recs.size(), 3u);
    ExpectMarker(recs[0], 2);
    EXPECT_EQ(Diff(recs[1], kept), "") << "an entry no check changed is carried over byte for byte";

    const std::string& fixed = recs[2];
    EXPECT_EQ(fx::U32(fixed, up::numbytes), 4321u);
    EXPECT_EQ(fx::FieldText(fixed, up::date, up::date_len), now_date);
    // The repaired daten has to move together with the date text: both must be of the time of the
    // run.
    long long age = static_cast<long long>(::time(nullptr)) - fx::U32(fixed, up::daten);
    EXPECT_TRUE(age >= 0 && age < 300) << "fixed daten is " << age << "s old";
    EXPECT_EQ(fx::FieldText(fixed, up::upby, up::upby_len), "SYSOP #1");
    EXPECT_EQ(fx::U16(fixed, up::ownerusr), 1u);
    EXPECT_EQ(fx::U16(fixed, up::numdloads), 0u);
    // Outside the fixed fields the entry is the host's, byte for byte.
    auto outside = [](std::string e) {
        // Blanks the same six fields in whichever entry it gets. Applied to both the repaired and
        // the original entry, it leaves only bytes no fix may touch. The lengths 2 and 4 are those
        // of the 16-bit and 32-bit fields.
        for (auto [off, len] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {up::date, up::date_len}, {up::upby, up::upby_len}, {up::numdloads, 2},
                 {up::ownerusr, 2}, {up::daten, 4}, {up::numbytes, 4}})
            e.replace(off, len, std::string(len, '\0'));
        return e;
    };
    EXPECT_EQ(Diff(outside(fixed), outside(broken)), "");

    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing BROKEN.ZIP's size field -- (100 -> 4321 bytes)")) << log;
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing BROKEN.ZIP's date field -- (1-5-95 -> " + now_date + ")")) << log;
    EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing BROKEN.ZIP's uploader field -- ( -> SYSOP #1)")) << log;
    // An entry that needed nothing must leave no trace in the log either, so a line per checked
    // file would break this.
    EXPECT_FALSE(e2e::Contains(log, "KEPT.ZIP")) << log;
    // Two files and three changes: the total counts fixes, not entries. Size, date and uploader of
    // BROKEN.ZIP each have a log line and count once; what happened to numdloads and ownerusr adds
    // nothing.
    ExpectTotals(log, 2, 3);
}

TEST(DirectoryPass, TheGoldBuildCarriesTheGoldFieldAndZeroesItInTheMarker) {
    e2e::Bbs bbs;
    // A negative gold value shows that the sign survives, and the different value in the second
    // entry shows that each entry keeps its own.
    const std::string kept = Sound("KEPT    .ZIP", 300, kGoldEntrySize, -1234);
    const std::string resized = Sound("RESIZED .ZIP", 5, kGoldEntrySize, 77);
    OneArea(bbs, fx::AreaList({kept, resized}, kGoldEntrySize));
    bbs.PutAreaFile("UPLOADS", "KEPT.ZIP", 300);
    bbs.PutAreaFile("UPLOADS", "RESIZED.ZIP", 60);

    e2e::RunOpts gold;
    // Lists with the gold field have records of another length, so the run has to use the build
    // that expects them; the entry size and this option must be changed together.
    gold.gold = true;
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"}, gold);
    ExpectNormalExit(bbs, r);

    std::string list = bbs.GetData("UPLOADS.DIR");
    // The length is checked before the cut into records, because a program working with the other
    // record size would shift each later field and make the failures below hard to read.
    ASSERT_EQ(list.size(), 3 * kGoldEntrySize);
    std::vector<std::string> recs = Records(list, kGoldEntrySize);
    ExpectMarker(recs[0], 2, kGoldEntrySize);
    EXPECT_EQ(Diff(recs[1], kept), "");
    EXPECT_EQ(fx::I16(recs[2], up::gold), 77);
    EXPECT_EQ(fx::U32(recs[2], up::numbytes), 60u);
    // The expected entry is the input with only numbytes changed from 5 to 60, so the comparison
    // also covers gold and the fields the program never reads.
    std::string want = resized;
    fx::PutU32(want, up::numbytes, 60);
    EXPECT_EQ(Diff(recs[2], want), "");
    ExpectTotals(e2e::Log(bbs), 2, 1);
}

// The header's count and the records the file holds disagree: the list
// holds the entries that were read, and its header says how many. Bytes
// beyond the entries read (more records, half a record) still count for the
// final move's check that the list is the one read: it is replaced.
TEST(DirectoryPass, AHeaderCountThatDisagreesWithTheFileGivesAListCountingWhatItHolds) {
    struct Case {
        // What stands in the list's header, whether true or not.
        std::uint32_t header;
        int records;
        // Entries the rewritten list must hold: the smaller of the header's count and the records
        // in the file. Header 3 with 5 records gives 3, and so does header 5 with 3 records.
        std::size_t kept;
        std::size_t stray;  // bytes of half a record at the end
    };
    for (Case c : {Case{3, 5, 3, 0}, Case{5, 3, 3, 0}, Case{3, 5, 3, 100}, Case{5, 3, 3, 100}}) {
        SCOPED_TRACE("header " + std::to_string(c.header) + " of " + std::to_string(c.records) +
                     " and " + std::to_string(c.stray) + " bytes");
        e2e::Bbs bbs;
        std::vector<std::string> entries;
        for (int i = 1; i <= c.records; ++i) entries.push_back(Sound("FILE" + std::to_string(i) + ".ZIP", 10));
        // This form of AreaList takes the header's count apart from the entries, which is how the
        // two come to disagree. The stray bytes go behind the last whole record.
        OneArea(bbs, fx::AreaList(c.header, entries) + std::string(c.stray, 'x'));

        e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
        ExpectNormalExit(bbs, r);
        std::vector<std::string> recs = Records(bbs.GetData("UPLOADS.DIR"));
        ASSERT_EQ(recs.size(), c.kept + 1);
        ExpectMarker(recs[0], static_cast<std::uint32_t>(c.kept));
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(Diff(recs[i + 1], entries[i]), "") << "entry " << i + 1;
        // The files of the area are counted by the list's length.
        ExpectTotals(e2e::Log(bbs), c.records, 0);
    }
}

TEST(DirectoryPass, OnlyAnEntryRepeatingTheOneBeforeItIsDropped) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS")),
                                         fx::DirRec("Games", "GAMES", bbs.Area("GAMES"))}));
    // The sizes 1 to 5 serve as tags: entries that share a name still differ in their bytes, so
    // the comparisons below tell which of two A.ZIP entries was kept.
    const std::string a = Sound("A.ZIP", 1), a_again = Sound("A.ZIP", 2), b = Sound("B.ZIP", 3),
                      a_later = Sound("A.ZIP", 4), a_lower = Sound("a.zip", 5);
    bbs.PutData("UPLOADS.DIR", fx::AreaList({a, a_again, b, a_later, a_lower}));
    bbs.PutData("GAMES.DIR", fx::AreaList({a}));

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
    ExpectNormalExit(bbs, r);
    std::vector<std::string> up_recs = Records(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(up_recs.size(), 5u);
    // Five entries were read and one was dropped. The marker has to count the four that were
    // written, or a reader of the list would expect a record that is not there.
    ExpectMarker(up_recs[0], 4);
    EXPECT_EQ(Diff(up_recs[1], a), "");
    EXPECT_EQ(Diff(up_recs[2], b), "") << "the repeat right after A.ZIP is dropped";
    EXPECT_EQ(Diff(up_recs[3], a_later), "") << "A.ZIP again after B.ZIP is kept";
    EXPECT_EQ(Diff(up_recs[4], a_lower), "") << "names differing in case are different";
    std::vector<std::string> games = Records(bbs.GetData("GAMES.DIR"));
    // The comparison with the entry before must not reach across lists, and no memory of names
    // from the whole run may exist: A.ZIP has already been met in UPLOADS when this list is read.
    ASSERT_EQ(games.size(), 2u) << "a name seen in another list is kept";
    EXPECT_EQ(Diff(games[1], a), "");
}

TEST(DirectoryPass, AMissingAreaListIsLoggedAndTheNextAreaIsWorked) {
    e2e::Bbs bbs;
    bbs.Chain();
    // The area without a list stands first, so that the pass has something left to do after the
    // error.
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Gone", "GONE", bbs.Area("GONE")),
                                         fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    const std::string e = Sound("A.ZIP", 1);
    bbs.PutData("UPLOADS.DIR", fx::AreaList({e}));

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
    ExpectNormalExit(bbs, r);
    std::vector<std::string> lines = e2e::Lines(e2e::Log(bbs));
    const std::string path = bbs.data + "GONE.DIR";
    auto at = std::find(lines.begin(), lines.end(), e2e::kDirMark + "Processing dir: GONE");
    // The lines at[1] to at[3] are read below, so at least four lines must remain from `at` on.
    // Checking for the end first keeps the subtraction meaningful.
    ASSERT_TRUE(at != lines.end() && lines.end() - at >= 4) << e2e::Log(bbs);
    EXPECT_EQ(at[1], "ERR: Dirvelox could not locate " + path + "!");
    EXPECT_EQ(at[2], "ERR: Could not locate the file: " + path);
    EXPECT_EQ(at[3], e2e::kDirMark + "Processing dir: UPLOADS");
    // Failing to find a list must not create one: neither a marker-only list nor an empty file may
    // turn up in the data directory.
    EXPECT_FALSE(bbs.HasData("GONE.DIR"));
    EXPECT_EQ(Records(bbs.GetData("UPLOADS.DIR")).size(), 2u) << "the next area was rewritten";
    ExpectTotals(e2e::Log(bbs), 1, 0);
}

TEST(DirectoryPass, AListWithoutEntriesIsReportedAndBecomesAMarkerOnlyList) {
    // Three ways to have no entry: no header at all, a header that says 0, and a header that says
    // 1 with only 100 bytes behind it, too few for a record.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"header only", fx::HeaderRec(0)},
        {"header and part of a record", fx::HeaderRec(1) + std::string(100, 'q')},
    };
    for (const auto& [what, list] : cases) {
        SCOPED_TRACE(what);
        e2e::Bbs bbs;
        OneArea(bbs, list);
        e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
        ExpectNormalExit(bbs, r);
        std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "UPLOADS.DIR has no files listed!")) << log;
        // Part of an entry after the header is kept behind the marker.
        std::string out = bbs.GetData("UPLOADS.DIR");
        // Bytes behind the header that make up no whole entry. The third case gives 100; for the
        // empty file and the lone header the result is 0, and the test for the size keeps the
        // unsigned subtraction from wrapping.
        std::size_t tail = list.size() > kEntrySize ? list.size() - kEntrySize : 0;
        ASSERT_EQ(out.size(), kEntrySize + tail);
        // With no tail both sides are empty strings: substr may start exactly at the end of a
        // string.
        EXPECT_EQ(out.substr(kEntrySize), list.substr(list.size() - tail));
        ExpectMarker(out.substr(0, kEntrySize), 0);
        ExpectTotals(log, 0, 0);
    }
}

TEST(DirectoryPass, AnAreaFlaggedNoSizeCheckKeepsItsSizes) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT",
                fx::DirsDat({fx::DirRec("Cdrom", "CDROM", bbs.Area("CDROM"), fx::kMaskNoSizeCheck),
                             fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    const std::string wrong = Sound("WRONG.ZIP", 100), absent = Sound("ABSENT.ZIP", 100);
    // Both areas get the same bytes, so the flag on the first area is the only thing that can make
    // their results differ.
    const std::string list = fx::AreaList({wrong, absent});
    bbs.PutData("CDROM.DIR", list);
    bbs.PutData("UPLOADS.DIR", list);
    bbs.PutAreaFile("CDROM", "WRONG.ZIP", 300);
    bbs.PutAreaFile("UPLOADS", "WRONG.ZIP", 300);

    e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
    ExpectNormalExit(bbs, r);
    std::vector<std::string> cd = Records(bbs.GetData("CDROM.DIR"));
    ASSERT_EQ(cd.size(), 3u);
    EXPECT_EQ(Diff(cd[1], wrong), "");
    EXPECT_EQ(Diff(cd[2], absent), "");
    std::string log = e2e::Log(bbs);
    // Checking for the path catches more than a changed size would: the missing ABSENT.ZIP must
    // not be reported for the flagged area either.
    EXPECT_FALSE(e2e::Contains(log, bbs.main + "files/CDROM/")) << "nothing is looked up in the flagged area\n" << log;

    // The same entries in an ordinary area: one fixed, one missing on disk.
    std::vector<std::string> ul = Records(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(ul.size(), 3u);
    EXPECT_EQ(fx::U32(ul[1], up::numbytes), 300u);
    EXPECT_EQ(Diff(ul[2], absent), "");
    EXPECT_TRUE(e2e::HasLine(log, "ERR: Dirvelox could not locate " + bbs.main + "files/UPLOADS/ABSENT.ZIP!")) << log;
    // Both areas count towards the files, two each, while the one change is the size of WRONG.ZIP
    // in UPLOADS, 100 to 300. A missing file is reported but is no change.
    ExpectTotals(log, 4, 1);
}

// ---- The final move -------------------------------------------------------------

TEST(FinalMove, TheRewrittenListReplacesTheDataListAndLeavesTheWorkDisk) {
    for (bool own_work_disk : {false, true}) {
        SCOPED_TRACE(own_work_disk ? "/W work disk" : "main directory as work disk");
        e2e::Bbs bbs;
        OneArea(bbs, fx::AreaList({Sound("A.ZIP", 1)}));
        std::vector<std::string> args = {"/Z", "/C!"};
        // The switch and its path form a single argument with nothing between them.
        if (own_work_disk) args.push_back("/W" + bbs.work);
        e2e::RunResult r = e2e::Run(bbs, args);
        ExpectNormalExit(bbs, r);
        ExpectMarker(fx::Record(bbs.GetData("UPLOADS.DIR"), 0, kEntrySize), 1);
        EXPECT_TRUE(DirLists(bbs.main).empty());
        // Looked at in both rounds, so a program that used the other work disk than the one it was
        // told to use is caught as well.
        EXPECT_TRUE(DirLists(bbs.work).empty());
        EXPECT_EQ(DirLists(bbs.data), std::vector<std::string>{"UPLOADS.DIR"});
    }
}

// Runs that change nothing never touch the data directory. The single
// argument /ra is a report-only run, with its backup made like any other.
TEST(FinalMove, RunsThatOnlyReportLeaveTheDataDirectoryAsItWas) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* report_text;  // expected in DIRVELOX.RPT, "" for none
    };
    // The first case differs from the second in letter case and in having no other argument, so it
    // covers both reading switches in either case and a run started by the report switch alone.
    const std::vector<Case> cases = {
        {{"/ra"}, 0, "[>UPLOADER DESCREPANCY<]"},
        {{"/RA", "/C!"}, 0, "[>UPLOADER DESCREPANCY<]"},
        {{"/RD", "/C!"}, 0, "[>DATE DESCREPANCY<]"},
        {{"/RU", "/C!"}, 0, "  FIX:Undetermined."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
        // The entry is wrong in several ways at once: a date without separators, an uploader who
        // is not in any user list set up here, and 5 bytes listed against 50 on disk. Each kind of
        // report thus has something to find, and a run that fixed anything would change the list.
        bbs.PutData("UPLOADS.DIR", fx::AreaList({WithUnreadFields(
                                       fx::Entry("A.ZIP", "", "010595", "NOBODY", 3, 0, 1, 5))}));
        bbs.PutAreaFile("UPLOADS", "A.ZIP", 50);
        const auto before = Snapshot(bbs.data);

        e2e::RunResult r = e2e::Run(bbs, c.args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print the full contents
        // of each file in the directory.
        EXPECT_TRUE(Snapshot(bbs.data) == before) << "the data directory changed";
        EXPECT_TRUE(DirLists(bbs.main).empty());
        std::string log = e2e::Log(bbs);
        EXPECT_FALSE(e2e::Contains(log, e2e::kFixMark + "Fixing")) << log;
        if (*c.report_text) {
            EXPECT_TRUE(e2e::Contains(bbs.Get("DIRVELOX.RPT"), c.report_text)) << bbs.Get("DIRVELOX.RPT");
        }
    }
}

TEST(FinalMove, AListStoredInLowerCaseIsReplacedNotDoubled) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS"))}));
    bbs.PutData("uploads.dir", fx::AreaList({Sound("A.ZIP", 1)}));

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
    ExpectNormalExit(bbs, r);
    std::vector<std::string> lists = DirLists(bbs.data);
    ASSERT_EQ(lists.size(), 1u) << "two case variants of one list";
    // The file is read under whatever name it was found by, since the test leaves open which
    // letter case the replaced list has. What matters is that there is just one.
    std::vector<std::string> recs = Records(fx::ReadFile(bbs.data + lists[0]));
    ASSERT_EQ(recs.size(), 2u);
    ExpectMarker(recs[0], 1);
    EXPECT_TRUE(DirLists(bbs.main).empty());
}

TEST(FinalMove, AStaleListOfAnAreaNotWorkedThisRunStaysOffTheDataDirectory) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS")),
                                         fx::DirRec("Sysop", "SYSOP", bbs.Area("SYSOP"))}));
    const std::string uploads = fx::AreaList({Sound("A.ZIP", 1)});
    bbs.PutData("UPLOADS.DIR", uploads);
    bbs.PutData("SYSOP.DIR", fx::AreaList({Sound("B.ZIP", 1)}));
    // With /I the run works only on areas that match a pattern in this file, here SYSOP, so
    // UPLOADS is passed over and its list in the main directory can't be one this run made.
    bbs.Put("DIRVELOX.INC", "SYSOP*\n");
    const std::string stale = fx::AreaList({Sound("OLD.ZIP", 1), Sound("OLDER.ZIP", 1)});
    // Without /W the main directory is the work disk, so this is the very place where a rewritten
    // UPLOADS.DIR would stand. A final move that took each *.DIR it found there would carry it to
    // the data directory.
    bbs.Put("UPLOADS.DIR", stale);  // left by an earlier run that was cut off

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/I", "/C!"});
    ExpectNormalExit(bbs, r);
    EXPECT_EQ(Diff(bbs.GetData("UPLOADS.DIR"), uploads), "") << "the stale list reached the BBS";
    ExpectMarker(fx::Record(bbs.GetData("SYSOP.DIR"), 0, kEntrySize), 1);
    EXPECT_EQ(Diff(bbs.Get("UPLOADS.DIR"), stale), "") << "a list this run did not make is not touched";
    EXPECT_FALSE(bbs.Has("SYSOP.DIR"));
    ExpectTotals(e2e::Log(bbs), 1, 0);  // the area passed over is not counted
}

// Keeps the data directory from taking new files for the life of a test.
// Permissions do not stop root, so root makes the directory immutable.
class ClosedDirectory {
public:
    explicit ClosedDirectory(const std::string& dir) : dir_(dir) {
        if (::getuid() != 0) {
            // Without write permission on the directory no name can be added, removed or renamed
            // in it. The files already there can still be written, since that depends on their own
            // permissions.
            ok_ = ::chmod(dir.c_str(), 0555) == 0;
            return;
        }
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The present flags are read first and only one bit is added, because setting them
        // replaces the whole word and would otherwise clear the others.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // A filesystem without this flag, or a root without the needed capability, makes one
            // of the calls fail. ok_ then stays false and the test can skip instead of failing.
            ok_ = immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ClosedDirectory() {
        // Covers the ordinary user and also a root whose attempt failed; in both cases the flag
        // was not set by this object and only the permissions are put back.
        if (!immutable_) {
            ::chmod(dir_.c_str(), 0755);
            return;
        }
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Clears just the one bit. A directory left immutable could not be emptied or removed,
            // not even by root, until someone cleared the flag by hand.
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
    // Set only once the flag is really in place, so the destructor knows which of the two ways of
    // closing it has to undo.
    bool immutable_ = false;
};

TEST(FinalMove, AListThatCannotBeCopiedStaysOnTheWorkDisk) {
    e2e::Bbs bbs;
    const std::string list = fx::AreaList({Sound("A.ZIP", 1)});
    OneArea(bbs, list);
    const auto before = Snapshot(bbs.data);
    // Declared after `bbs`, so it is destroyed first, and the directory is open again by the time
    // the destructor of `bbs` runs. The tree has to be complete before this line, since nothing
    // can be added to the directory afterwards.
    ClosedDirectory closed(bbs.data);
    if (!closed.ok()) GTEST_SKIP() << "cannot close " << bbs.data << " to new files here";

    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: 1 list(s) did not reach the DATA directory -- see "
                                  "the ERR: lines of this run."))
        << log;
    // bbs.data ends in a slash, but the message names the directory without one, so the last
    // character is cut off.
    std::string data_dir = bbs.data.substr(0, bbs.data.size() - 1);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: Could not copy " + bbs.main + "UPLOADS.DIR to " + data_dir + "!")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "Make certain to manually copy the new *.DIR files to your DATA dir!")) << log;
    EXPECT_TRUE(Snapshot(bbs.data) == before) << "the data directory changed";
    // The copy on the work disk is now the only one with the work of this run, so it must be
    // whole: the marker and the one entry.
    std::vector<std::string> kept = Records(bbs.Get("UPLOADS.DIR"));
    ASSERT_EQ(kept.size(), 2u) << "the rewritten list is kept for a manual copy";
    ExpectMarker(kept[0], 1);
}

// ---- Keys ---------------------------------------------------------------------------

TEST(PassKeys, AKeyEndsThePassAndTheListInProgressIsNotMoved) {
    e2e::Bbs bbs;
    const std::string list = fx::AreaList({Sound("A.ZIP", 1), Sound("B.ZIP", 1)});
    OneArea(bbs, list);
    e2e::RunOpts key;
    // The byte is already waiting on standard input when the pass starts, so the key is there at
    // the first moment the program looks for one and no timing is involved.
    key.stdin_bytes = "x";
    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"}, key);
    // The user asked for the end, so a key gives code 0 and the usual reason, even though the list
    // was cut off.
    ExpectNormalExit(bbs, r);
    EXPECT_EQ(Diff(bbs.GetData("UPLOADS.DIR"), list), "");
    EXPECT_TRUE(DirLists(bbs.main).empty()) << "a leftover list on the work disk";
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "UPLOADS.DIR was cut off by a key and is not moved; its area keeps its list."))
        << e2e::Log(bbs);
}

// A list without entries is finished before any key is read, so the key
// cuts the second area: the first is moved, the second keeps its list.
TEST(PassKeys, ListsCompletedBeforeTheKeyAreMoved) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("New", "NEW", bbs.Area("NEW")),
                                         fx::DirRec("Uploads", "UPLOADS", bbs.Area("UPLOADS")),
                                         fx::DirRec("Games", "GAMES", bbs.Area("GAMES"))}));
    bbs.PutData("NEW.DIR", fx::HeaderRec(0));
    const std::string uploads = fx::AreaList({Sound("A.ZIP", 1)});
    const std::string games = fx::AreaList({Sound("G.ZIP", 1)});
    bbs.PutData("UPLOADS.DIR", uploads);
    bbs.PutData("GAMES.DIR", games);
    e2e::RunOpts key;
    key.stdin_bytes = "x";
    e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"}, key);
    ExpectNormalExit(bbs, r);
    std::string moved = bbs.GetData("NEW.DIR");
    // Exactly one record: NEW had no entries, so its finished list is the marker alone.
    ASSERT_EQ(moved.size(), kEntrySize);
    ExpectMarker(moved, 0);
    EXPECT_EQ(Diff(bbs.GetData("UPLOADS.DIR"), uploads), "");
    EXPECT_EQ(Diff(bbs.GetData("GAMES.DIR"), games), "");
    std::string log = e2e::Log(bbs);
    EXPECT_FALSE(e2e::Contains(log, "Processing dir: GAMES")) << "no area is taken up after the key\n" << log;
    EXPECT_TRUE(DirLists(bbs.main).empty());
}

// Whether the process is blocked in the open of a file.
bool InOpen(pid_t pid) {
    // On Linux this file begins with the number of the system call a process is blocked in, and
    // holds the word "running" when it is not blocked.
    std::string call = fx::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    // rfind with position 0 tests only the start of the string. The space after the number keeps a
    // longer number with the same first digits from matching.
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

// The second area's list is a FIFO that the seam build opens as a plain
// open would, so the pass blocks in that open; the signal alone must end the
// wait and the pass, as a key ends it.
TEST(PassKeys, ASignalEndsThePassAsAKeyDoesEvenInsideABlockingCall) {
    if (!fx::FileExists("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall here";
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("New", "NEW", bbs.Area("NEW")),
                                         fx::DirRec("Slow", "SLOW", bbs.Area("SLOW")),
                                         fx::DirRec("Games", "GAMES", bbs.Area("GAMES"))}));
    bbs.PutData("NEW.DIR", fx::AreaList({Sound("N.ZIP", 1)}));
    const std::string games = fx::AreaList({Sound("G.ZIP", 1)});
    bbs.PutData("GAMES.DIR", games);
    const std::string fifo = bbs.data + "SLOW.DIR";
    // Opening a FIFO for reading waits until some process opens it for writing. None does here, so
    // the wait lasts until something from outside ends it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Written by the thread below and read only after the join, so it needs no lock; `done` is the
    // one value both threads use while the program runs.
    e2e::RunResult r;
    std::atomic<bool> done{false};
    std::thread run([&] {
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = {{"DVX_SEAM_BLOCKING_OPEN", "SLOW.DIR"}};
        // Bounds the whole test: if the signal fails to end the wait, the run is still ended after
        // 20 seconds, the join returns and timed_out tells the two outcomes apart.
        opts.timeout_s = 20;
        r = e2e::Run(bbs, {"/Z", "/C!"}, opts);
        done = true;
    });
    pid_t pid = 0;
    bool waiting = false;
    // 3000 turns of 10 ms are about 30 seconds, longer than the 20 the run may take, so the
    // program gets its full time. `done` ends the loop early when the run is over before it ever
    // blocked.
    for (int i = 0; i < 3000 && !waiting && !done; ++i) {
        if (pid == 0) pid = e2e::ProcessIn(bbs.main);
        waiting = pid > 0 && InOpen(pid);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent only once the process is known to sit in the open. A signal sent earlier would test an
    // ordinary moment of the pass and not the blocked call.
    if (waiting) ::kill(pid, SIGTERM);
    run.join();
    // This has to come after the join: a failed ASSERT returns from the test, and destroying a
    // std::thread that was not joined ends the whole test program.
    ASSERT_TRUE(waiting) << "the pass never waited on the second list";
    EXPECT_FALSE(r.timed_out) << "the signal did not end the blocked open";

    // The lists finished before it are moved, but a pass that a signal
    // ended is no normal end: code 8, and cron hears of it.
    EXPECT_EQ(r.code, 8) << r.Describe();
    // The two areas are SLOW, whose list was being opened, and GAMES, which was never reached. NEW
    // was finished and is not among them.
    EXPECT_TRUE(e2e::Contains(r.err, ": The pass was ended by SIGTERM -- 2 area(s) were not worked on. (code 8)\n")) << r.err;
    ExpectMarker(bbs.GetData("NEW.DIR").substr(0, kEntrySize), 1);
    EXPECT_EQ(Diff(bbs.GetData("GAMES.DIR"), games), "");
    std::string log = e2e::Log(bbs);
    EXPECT_FALSE(e2e::Contains(log, "Processing dir: GAMES")) << "no area after the signal\n" << log;
    EXPECT_TRUE(e2e::HasLine(log, "ERR: SIGTERM ended the pass; 2 area(s) were not worked on.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "               Reason: The pass was ended by SIGTERM -- 2 area(s) were "
                                  "not worked on."))
        << log;
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_TRUE(DirLists(bbs.main).empty());
}

TEST(PassKeys, TheQuietKeyDoesNotEndThePass) {
    // Both letter cases, and the key pressed twice, so that a second press does not end the pass
    // either.
    for (const char* keys : {"F", "f", "FF"}) {
        SCOPED_TRACE(keys);
        e2e::Bbs bbs;
        OneArea(bbs, fx::AreaList({Sound("A.ZIP", 1), Sound("B.ZIP", 1), Sound("C.ZIP", 1)}));
        e2e::RunOpts opts;
        opts.stdin_bytes = keys;
        e2e::RunResult r = e2e::Run(bbs, {"/Z", "/C!"}, opts);
        ExpectNormalExit(bbs, r);
        std::vector<std::string> recs = Records(bbs.GetData("UPLOADS.DIR"));
        ASSERT_EQ(recs.size(), 4u);
        ExpectMarker(recs[0], 3);
        EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "cut off")) << e2e::Log(bbs);
    }
}

// ---- The root directory limit ------------------------------------------------------

TEST(DirectoryPass, TooManyAreasForARootWorkDiskEndWithCode22) {
    for (int areas : {254, 255}) {
        SCOPED_TRACE(std::to_string(areas) + " areas");
        e2e::Bbs bbs;
        bbs.Chain();
        // Each record names the same area, which has no list in the data directory. With 254 areas
        // the run therefore goes through without writing a list to the real root directory, which
        // is its work disk here.
        std::vector<std::string> recs(areas, fx::DirRec("Nowhere", "NOWHERE", bbs.Area("NOWHERE")));
        bbs.PutData("DIRS.DAT", fx::DirsDat(recs));
        // "/W/" is the switch /W followed by the path "/".
        e2e::RunResult r = e2e::Run(bbs, {"/S", "/W/", "/C!"});
        std::string log = e2e::Log(bbs);
        // The last count that is accepted. 255 is the first that is refused, although the text of
        // the warning speaks of more than 256.
        if (areas == 254) {
            ExpectNormalExit(bbs, r);
            EXPECT_FALSE(e2e::Contains(log, "WARNING")) << log;
            continue;
        }
        EXPECT_EQ(r.code, 22) << r.Describe();
        std::vector<std::string> lines = e2e::Lines(log);
        auto at = std::find(lines.begin(), lines.end(),
                            "WARNING: You have more than 256 transfer directories (255), and have specified");
        // at[-1] is read below, so the line may not be the first, and at[2] needs three lines from
        // `at` on.
        ASSERT_TRUE(at != lines.begin() && at != lines.end() && lines.end() - at >= 3) << log;
        EXPECT_EQ(at[-1], "") << "the warning begins with an empty line";
        EXPECT_EQ(at[1], "a root directory as a work disk (/).  DOS limitations do not allow more than 256");
        EXPECT_EQ(at[2], "files in the root directory of a drive.  Please specify a different work disk/path!");
        EXPECT_TRUE(e2e::HasLine(log, "               Reason: Too many files for a root directory.")) << log;
        // The refusal has to come before any area is taken up, so that no list is left half done.
        EXPECT_FALSE(e2e::Contains(log, "Processing dir:")) << log;
    }
}

}  // namespace
