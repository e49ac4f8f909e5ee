// Generations of the backup archive and the record of what each run wrote.
#include <sys/stat.h>
#include <utime.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "e2e_log.h"

namespace {

using e2e::Has;
using e2e::Joined;

using e2e::ShellOut;

// A directory iterator gives names in no fixed order, so they are sorted: two listings can then be
// compared whole, as the test of bad values does before and after its run.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the digest in the form the record's archive and list lines use: 16 lower-case hex digits,
// padded with zeros on the left. A value of 0x2a becomes 000000000000002a; the 17th char is for
// the closing NUL.
std::string Hex(const std::string& bytes) {
    DosDigest d;
    d.add(bytes.data(), bytes.size());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value()));
    return text;
}

// UPLOADS.DIR with one entry downloaded `n` times: /Z has it to change.
std::string Downloaded(std::uint16_t n) {
    // Two calls differ in the count alone, which lets CountIn tell runs apart later. The last 7 is
    // the recorded size and has to agree with the file OneArea puts there.
    return fx::AreaList({fx::Entry("UP.ZIP", "The file", "01/05/95", "SYSOP #1", n, 1, 0, 7)});
}

void OneArea(const e2e::Bbs& bbs, std::uint16_t downloads) {
    bbs.AddArea("UPLOADS", Downloaded(downloads));
    bbs.PutAreaFile("UPLOADS", "UP.ZIP", 7);
}

// The main directory's dated archives of `ext`, sorted by name.
std::vector<std::string> Dated(const e2e::Bbs& bbs, const std::string& ext) {
    // The 2 in the prefix is the first digit of the year, so DVX-BU.ZIP itself is passed over. The
    // ending must match too: for ZIP, DVX-BU.20100101-000000.ZIP counts and its record, ending in
    // .ZIP.DVX, does not. The length is checked first because the subtraction after it is unsigned
    // and would wrap on a short name.
    std::vector<std::string> found;
    for (const auto& name : ListDir(bbs.main))
        if (name.rfind("DVX-BU.2", 0) == 0 && name.size() > ext.size() + 1 &&
            name.compare(name.size() - ext.size() - 1, std::string::npos, "." + ext) == 0)
            found.push_back(name);
    std::sort(found.begin(), found.end());
    return found;
}

// The downloads count of the list in an archive: which run it is from.
int CountIn(const e2e::Bbs& bbs, const std::string& archive) {
    std::string list = ShellOut("unzip -p '" + bbs.main + archive + "' UPLOADS.DIR");
    // Record 0 is the list's header and the entry is record 1, so anything shorter than two
    // records has no count to read. The answer is then -1, which no 16-bit count can equal.
    if (list.size() < 2 * fx::kEntrySize) return -1;
    // The count is stored low byte first: bytes 2C 01 give 0x2C + 256 = 300. Without the casts a
    // byte of 0x80 or more could turn negative and spoil the sum.
    return static_cast<unsigned char>(list[fx::kEntrySize + fx::up::numdloads]) |
           static_cast<unsigned char>(list[fx::kEntrySize + fx::up::numdloads + 1]) << 8;
}

// The runs: before each, the BBS counted one more download.
void FixRuns(const e2e::Bbs& bbs, int from, int to, const std::vector<std::string>& extra) {
    for (int i = from; i <= to; i++) {
        // The list is put back with count i before the run, so there is something to change each
        // time and the archive made by run i holds i. That number is what CountIn reads back.
        bbs.PutData("UPLOADS.DIR", Downloaded(static_cast<std::uint16_t>(i)));
        std::vector<std::string> args = {"/Z"};
        args.insert(args.end(), extra.begin(), extra.end());
        e2e::RunResult r = e2e::Run(bbs, args);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_EQ(r.code, 0) << "run " << i << ": " << r.Describe();
    }
}

// The newlines are dropped, so a test that compares a whole record has to add them again. Tests
// address the lines by position: 0 the header, 1 the marker, 2 the archive, 3 the outcome, then a
// line for the list and the end line.
std::vector<std::string> RecordLines(const e2e::Bbs& bbs, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(bbs.Get(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Eight runs keep three: the newest, each with its record; runs within one
// second get -2, -3 after their stamp.
TEST(Generations, TheNewestOnesAreKeptEachWithItsRecord) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 0);
    // Run 1 finds no earlier archive, so eight runs date seven, with counts 1 to 7. Keeping three
    // of them leaves 5, 6 and 7, while 8 is still in DVX-BU.ZIP.
    FixRuns(bbs, 1, 8, {"--keep-backups", "3"});
    std::vector<std::string> dated = Dated(bbs, "ZIP");
    ASSERT_EQ(dated.size(), 3u) << Joined(ListDir(bbs.main));
    std::vector<int> runs;
    for (const auto& name : dated) {
        runs.push_back(CountIn(bbs, name));
        EXPECT_TRUE(bbs.Has(name + ".DVX")) << name;
        const std::string archive = bbs.Get(name);
        // The record goes on naming DVX-BU.ZIP after both files got their dated names, so the size
        // and digest are what tie it to this archive.
        EXPECT_EQ(RecordLines(bbs, name + ".DVX")[2],
                  "archive DVX-BU.ZIP " + std::to_string(archive.size()) + " " + Hex(archive))
            << "the record went with its own archive";
    }
    // Name order need not be run order: '-' sorts before '.', so a stamp followed by -2 comes
    // ahead of the same stamp without it. The counts are sorted before they are compared.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(CountIn(bbs, "DVX-BU.ZIP"), 8);
    EXPECT_TRUE(Has(e2e::Stamped(e2e::Log(bbs)),
                    "--keep-backups -- Keeping the newest 3 dated generation(s) of the backup archive."));
}

TEST(Generations, SevenAreKeptUnlessToldAndZeroKeepsOnlyTheCurrent) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 0);
    // Nine runs date eight archives, one more than the default of seven, so the oldest has to go.
    FixRuns(bbs, 1, 9, {});
    EXPECT_EQ(Dated(bbs, "ZIP").size(), 7u) << Joined(ListDir(bbs.main));
    FixRuns(bbs, 10, 10, {"--keep-backups=0"});
    EXPECT_TRUE(Dated(bbs, "ZIP").empty()) << Joined(ListDir(bbs.main));
    // Dated sees the archives alone; this loop also catches a record or other file left behind by
    // a removed generation.
    for (const auto& name : ListDir(bbs.main))
        EXPECT_TRUE(name.rfind("DVX-BU.", 0) != 0 || name == "DVX-BU.ZIP" || name == "DVX-BU.ZIP.DVX")
            << name << " is no generation's";
    EXPECT_EQ(CountIn(bbs, "DVX-BU.ZIP"), 10);
}

// What the record says of a list is what the list was and is, byte for byte.
TEST(Generations, TheRecordHoldsTheArchiveAndEachListWrittenAndReplaced) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 4);
    const std::string before = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    const std::string after = bbs.GetData("UPLOADS.DIR");
    ASSERT_NE(after, before);
    struct stat st {};
    ASSERT_EQ(::stat((bbs.main + "DVX-BU.ZIP.DVX").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> lines = RecordLines(bbs, "DVX-BU.ZIP.DVX");
    // Fatal, since the lines below are read by index.
    ASSERT_EQ(lines.size(), 6u) << Joined(lines);
    EXPECT_EQ(lines[0], "DVXREC 1");
    EXPECT_EQ(lines[1].rfind("marker ", 0), 0u);
    const std::string archive = bbs.Get("DVX-BU.ZIP");
    EXPECT_EQ(lines[2], "archive DVX-BU.ZIP " + std::to_string(archive.size()) + " " + Hex(archive));
    EXPECT_EQ(lines[3], "outcome 1 0");
    // The new list's size and digest come first, then those of the bytes it replaced, then where
    // those bytes can be found: here in the archive, under the list's name.
    EXPECT_EQ(lines[4], "list " + std::to_string(after.size()) + " " + Hex(after) + " " +
                            std::to_string(before.size()) + " " + Hex(before) + " archive UPLOADS.DIR");
    EXPECT_EQ(lines[5], "end 1");
    for (const auto& name : ListDir(bbs.main)) EXPECT_EQ(name.find(".NEW"), std::string::npos) << name;
}

// Without an archive the replaced bytes are kept beside the record, and the
// record before is a generation of its own.
TEST(Generations, WithoutAnArchiveTheReplacedBytesAreKeptBesideTheRecord) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 1);
    const std::string first = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(e2e::Run(bbs, {"/Z", "/C!"}).code, 0);
    EXPECT_FALSE(bbs.Has("DVX-BU.ZIP"));
    std::vector<std::string> lines = RecordLines(bbs, "DVX-BU.NONE.DVX");
    ASSERT_EQ(lines.size(), 6u) << Joined(lines);
    EXPECT_EQ(lines[2], "archive none");
    EXPECT_NE(lines[4].find(" K@0 UPLOADS.DIR"), std::string::npos) << lines[4];
    EXPECT_EQ(bbs.Get("DVX-BU.NONE.DVX.K"), first);

    // A count of 2 makes these bytes differ from the first ones, so the checks show which run's
    // bytes each .K file holds.
    const std::string second = Downloaded(2);
    bbs.PutData("UPLOADS.DIR", second);
    ASSERT_EQ(e2e::Run(bbs, {"/Z", "/C!"}).code, 0);
    EXPECT_EQ(bbs.Get("DVX-BU.NONE.DVX.K"), second);
    std::vector<std::string> dated;
    // No ending is asked for here, because both the dated record and its .K file are wanted. A
    // name sorts ahead of the same name with more after it, so the record is first.
    for (const auto& name : ListDir(bbs.main))
        if (name.rfind("DVX-BU.2", 0) == 0) dated.push_back(name);
    std::sort(dated.begin(), dated.end());
    ASSERT_EQ(dated.size(), 2u) << Joined(dated);
    // The lines were read before the second run, so this shows that the first record was moved
    // unchanged.
    EXPECT_EQ(bbs.Get(dated[0]), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" +
                                     lines[4] + "\n" + lines[5] + "\n");
    EXPECT_EQ(bbs.Get(dated[1]), first);
    EXPECT_EQ(dated[1], dated[0] + ".K");
}

// A record that is not its archive's gives the generation no name: the
// archive's own time does.
TEST(Generations, ARecordThatDoesNotMatchItsArchiveIsNotUsed) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 1);
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    std::vector<std::string> lines = RecordLines(bbs, "DVX-BU.ZIP.DVX");
    ASSERT_GE(lines.size(), 3u);
    // The false record says 2001 and the archive's own time is set to 2010, so the dated name
    // tells which of the two was used.
    lines[1] = "marker 978307200 0";  // 2001-01-01
    lines[2] = "archive DVX-BU.ZIP 12 0123456789abcdef";
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    bbs.Put("DVX-BU.ZIP.DVX", text);
    ::chmod((bbs.main + "DVX-BU.ZIP.DVX").c_str(), 0600);
    struct utimbuf when {1262304000, 1262304000};  // 2010-01-01
    ASSERT_EQ(::utime((bbs.main + "DVX-BU.ZIP").c_str(), &when), 0);
    bbs.PutData("UPLOADS.DIR", Downloaded(2));
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    EXPECT_EQ(Dated(bbs, "ZIP"), std::vector<std::string>{"DVX-BU.20100101-000000.ZIP"});
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "DVX-BU.ZIP.DVX does not match DVX-BU.ZIP")) << e2e::Log(bbs);
}

// Killed between the link and the rename, the run leaves DVX-BU.ZIP; the
// next run takes the dated name it left for the same archive.
TEST(Generations, ARunKilledBetweenTheLinkAndTheRenameLeavesTheCurrentArchive) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 1);
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    const std::string previous = bbs.Get("DVX-BU.ZIP");
    bbs.PutData("UPLOADS.DIR", Downloaded(2));
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = {{"DVX_SEAM_KILL_AFTER_LINK", "1"}};
    e2e::RunResult cut = e2e::Run(bbs, {"/Z"}, opts);
    // Proves that the run was cut off at the seam; a run that ended normally would make the checks
    // below mean something else.
    ASSERT_EQ(cut.signal, SIGKILL) << cut.Describe();
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), previous);
    ASSERT_EQ(Dated(bbs, "ZIP").size(), 1u);
    e2e::RunResult next = e2e::Run(bbs, {"/Z"});
    EXPECT_EQ(next.code, 0) << next.Describe();  // no list of the cut-off run was touched
    // The start after the cut-off run leaves the current archive as it is; the run after that one
    // replaces it and needs the dated name.
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), previous);
    FixRuns(bbs, 3, 3, {});
    std::vector<std::string> dated = Dated(bbs, "ZIP");
    ASSERT_EQ(dated.size(), 1u) << "the dated name left is taken, no second one: " << Joined(dated);
    EXPECT_EQ(bbs.Get(dated[0]), previous);
    EXPECT_TRUE(bbs.Has(dated[0] + ".DVX"));
}

TEST(Generations, WithoutHardLinksTheCurrentArchiveIsCopied) {
    e2e::Bbs bbs;
    bbs.Chain();
    OneArea(bbs, 1);
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}).code, 0);
    const std::string previous = bbs.Get("DVX-BU.ZIP");
    bbs.PutData("UPLOADS.DIR", Downloaded(2));
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = {{"DVX_SEAM_NO_HARD_LINKS", "1"}};
    ASSERT_EQ(e2e::Run(bbs, {"/Z"}, opts).code, 0);
    std::vector<std::string> dated = Dated(bbs, "ZIP");
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(bbs.Get(dated[0]), previous);
    EXPECT_TRUE(Has(e2e::Stamped(e2e::Log(bbs)),
                    "This file system has no hard links: DVX-BU.ZIP was copied to " + dated[0] + "."))
        << e2e::Log(bbs);
}

TEST(Generations, ABadKeepBackupsValueEndsTheRunWithCode64AndTouchesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--keep-backups", "1000"}, {"--keep-backups=-1"}, {"--keep-backups", "x"},
        {"--keep-backups="},        {"--keep-backups"},    {"--keep-backups=7a"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Joined(args));
        // A new tree for each case, so that nothing one run leaves can hide what the next one
        // does.
        e2e::Bbs bbs;
        bbs.Chain();
        OneArea(bbs, 1);
        std::vector<std::string> run = {"/Z"};
        // The bad option goes last, which leaves the bare --keep-backups with no value after it.
        // The /Z ahead of it would have had a list to change.
        run.insert(run.end(), args.begin(), args.end());
        const auto before = ListDir(bbs.main);
        const std::string list = bbs.GetData("UPLOADS.DIR");
        e2e::RunResult r = e2e::Run(bbs, run);
        EXPECT_EQ(r.code, 64) << r.Describe();
        EXPECT_NE(r.err.find("--keep-backups takes a number of generations from 0 to 999"), std::string::npos)
            << r.err;
        // Equal listings mean that no archive, record or other file was added or removed. They
        // compare names, not contents, so the list's bytes are checked on their own.
        EXPECT_EQ(ListDir(bbs.main), before);
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), list);
    }
}

}  // namespace
