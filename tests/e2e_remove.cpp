// --remove-missing: the entries whose files are gone leave their list, and
// the guards keep every entry of an area whose files may only be out of
// reach; the account of an area's extended descriptions.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "e2e_log.h"

namespace {

std::uint32_t HoursAgo(long hours) {
    // Entries store daten as an unsigned 32-bit count of seconds, so the result is narrowed to
    // that; with 2 it lies 7200 seconds before now.
    return static_cast<std::uint32_t>(std::time(nullptr) - hours * 3600);
}

// The default size of 3 equals the 3 bytes the tests write for a present file, so list and disk
// agree unless a test wants otherwise.
std::string Listed(const std::string& name, std::uint32_t numbytes = 3, std::uint32_t daten = 0,
                   std::uint16_t mask = 0) {
    std::string e = fx::Entry(name, "An archive", "01/05/95", "SYSOP #1", 0, 1, daten, numbytes);
    fx::PutU16(e, fx::up::mask, mask);
    return e;
}

// The entries of a list after its header.
std::vector<std::string> Entries(const std::string& list) {
    std::vector<std::string> out;
    // Starts at 1 to step over the header, whose count and time may change in a rewrite. Comparing
    // only the entries lets a test demand byte for byte equality for a list that was rewritten.
    for (std::size_t k = 1; (k + 1) * fx::kEntrySize <= list.size(); k++)
        out.push_back(fx::Record(list, k, fx::kEntrySize));
    return out;
}

// Area A with `present` entries whose files are there, then `gone`; returns
// every entry in list order.
std::vector<std::string> AreaA(const e2e::Bbs& bbs, int present,
                               const std::vector<std::string>& gone, std::uint16_t mask = 0) {
    // Files are made only for the names F0.ZIP, F1.ZIP and so on. Entries in `gone` get none, so a
    // caller that wants one of them present, or replaced by something odd, adds it after this
    // call.
    std::vector<std::string> entries;
    for (int i = 0; i < present; i++) {
        std::string name = "F" + std::to_string(i) + ".ZIP";
        entries.push_back(Listed(name));
    }
    entries.insert(entries.end(), gone.begin(), gone.end());
    bbs.AddArea("A", fx::AreaList(entries), mask);
    for (int i = 0; i < present; i++) bbs.PutAreaFile("A", "F" + std::to_string(i) + ".ZIP", 3);
    return entries;
}

using fx::ExtRecord;

TEST(RemoveMissing, EntriesWhoseFilesAreGoneLeaveTheListAndTheRestStaysByteForByte) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::vector<std::string> entries = AreaA(bbs, 3, {});
    // Placed between F0 and F1, so that a removal in the middle of the list is covered as well as
    // the one at its end.
    entries.insert(entries.begin() + 1, Listed("GONE.ZIP"));
    entries.push_back(Listed("README  .   "));      // readme on disk, in lower case
    entries.push_back(Listed("UPPER.TXT"));         // upper case on disk too
    entries.push_back(Listed("OLD.ZIP", 0, HoursAgo(48)));  // a placeholder long since given up
    entries.push_back(Listed("GONE2.ZIP"));
    // Replaces the shorter list AreaA stored; the files it made for F0 to F2 stay in place.
    bbs.PutData("A.DIR", fx::AreaList(entries));
    bbs.PutAreaFile("A", "readme", 3);
    bbs.PutAreaFile("A", "UPPER.TXT", 3);
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string log = e2e::Log(bbs);
    for (const char* name : {"GONE.ZIP", "OLD.ZIP", "GONE2.ZIP"})
        EXPECT_TRUE(e2e::Contains(log, e2e::kFixMark + "Removing " + name +
                                           " -- its file is not there."))
            << log;
    EXPECT_FALSE(e2e::Contains(log, "Removing README")) << log;
    EXPECT_FALSE(e2e::Contains(log, "Removing UPPER")) << log;
    // The error for a missing file ends its name with an exclamation mark. An entry that is
    // removed gets its removal line and not this error on top.
    EXPECT_FALSE(e2e::Contains(log, "GONE.ZIP!")) << "no line of a missing file: " << log;
    const std::string list = bbs.Get("data/A.DIR");
    // The order is now F0, GONE, F1, F2, README, UPPER, OLD, GONE2. Positions 1, 6 and 7 must go
    // and the rest must keep their order.
    std::vector<std::string> want = {entries[0], entries[2], entries[3], entries[4], entries[5]};
    EXPECT_EQ(Entries(list), want);
    // Read from the start of the list, this is the header's numbytes, which counts entries: eight
    // before, five after the three removals.
    EXPECT_EQ(fx::U32(list, fx::up::numbytes), 5u);
}

// Each guard keeps every entry whose file is gone (or the one it guards),
// with its line; the other switches still work on the area.
TEST(RemoveMissing, TheGuardsKeepTheEntriesWithALine) {
    struct Case {
        const char* what;
        std::uint16_t mask;
        int present, gone;
        std::vector<std::string> args;
        std::string line;
        int kept_gone;  // of the gone entries, how many stay
        int code = 0;
    };
    // The share only matters once more than ten entries are gone. 11 of 31 is over a tenth and
    // keeps them all, whereas 3 of 8 in the test above are removed. In the two masked cases 1 of
    // 13 would pass this guard, so the mask alone keeps the entry. G9.ZIP and G10.ZIP are the last
    // of their rows.
    const std::vector<Case> cases = {
        {"a CD-ROM area", 0x40, 12, 1, {}, "Area A is a CD-ROM area: no entry is removed", 1},
        {"an offline area", 0x80, 12, 1, {}, "Area A is an offline area: no entry is removed", 1},
        {"more than a tenth", 0, 20, 11, {},
         "ERR: 11 of the 31 entries of area A have no file, more than a tenth -- none is removed", 11},
        {"ten at most", 0, 200, 10, {}, "Removing G9.ZIP", 0},
        {"more than a tenth with =all", 0, 20, 11, {"--remove-missing=all"}, "Removing G10.ZIP", 0},
        {"all gone", 0, 0, 3, {}, "ERR: Area A is not there: none of the 3 file(s)", 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        std::vector<std::string> gone;
        for (int i = 0; i < c.gone; i++) gone.push_back(Listed("G" + std::to_string(i) + ".ZIP"));
        std::vector<std::string> entries = AreaA(bbs, c.present, gone, c.mask);
        std::vector<std::string> args = {"/C!", "/Z"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A case with its own arguments brings its own form of the switch, such as =all; the
        // others get the plain one.
        if (c.args.empty()) args.push_back("--remove-missing");
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, c.code) << r.Describe();
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::Contains(log, c.line)) << log;
        std::size_t want = static_cast<std::size_t>(c.present + c.kept_gone);
        EXPECT_EQ(Entries(bbs.Get("data/A.DIR")).size(), want);
        // Only the guard against too many missing files is summed up this way. The mask rules out
        // the CD-ROM and offline cases, and `present` rules out the area that has no files at all,
        // which ends with code 8 instead.
        if (c.kept_gone > 0 && c.mask == 0 && c.present > 0) {
            EXPECT_TRUE(e2e::Contains(r.err, "1 area(s) kept whole: too many files gone")) << r.err;
        }
    }
}

// The guards of one entry: each keeps its entry with a line.
TEST(RemoveMissing, AnEntryWhoseFileMayBeThereStays) {
    struct Case {
        const char* what;
        std::string entry;
        std::string env;  // DVX_SEAM_STATUS_FAILS, for the seam build
        bool link;        // a link at its name that leads nowhere
        std::string line;
    };
    // The number after the name is the error the lookup reports: on Linux 5 is EIO and 116 is
    // ESTALE. Neither says that the file is gone, unlike a plain "no such file", so the entry must
    // stay.
    const std::vector<Case> cases = {
        {"a fresh placeholder", Listed("GONE.ZIP", 0, HoursAgo(2)), "", false,
         "Keeping GONE.ZIP: its file is not there yet"},
        {"a failing disk", Listed("GONE.ZIP"), "GONE.ZIP:5", false,
         "Keeping GONE.ZIP: its file could not be looked up"},
        {"a stale mount", Listed("GONE.ZIP"), "GONE.ZIP:116", false,
         "Keeping GONE.ZIP: its file could not be looked up"},
        {"a dangling link", Listed("GONE.ZIP"), "", true,
         "Keeping GONE.ZIP: something that is no file has its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        std::vector<std::string> entries = AreaA(bbs, 3, {c.entry});
        // Following this link finds no file, yet the name is taken in the directory. A lookup that
        // only followed links would see it as missing.
        if (c.link) ::symlink("nowhere", (bbs.main + "files/A/GONE.ZIP").c_str());
        e2e::RunOpts opts;
        if (!c.env.empty()) {
            // The variable is meant for the seam build, so the cases that need no forced error run
            // the ordinary program.
            opts.program = DVX_PROGRAM_SEAM;
            opts.env.push_back({"DVX_SEAM_STATUS_FAILS", c.env});
        }
        e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"}, opts);
        EXPECT_EQ(r.code, 0) << r.Describe();
        const std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::Contains(log, c.line)) << log;
        EXPECT_FALSE(e2e::Contains(log, e2e::kFixMark + "Removing")) << log;
        EXPECT_EQ(Entries(bbs.Get("data/A.DIR")), entries);
    }
}

TEST(RemoveMissing, AListFoundByACaseVariantOfItsNameKeepsEveryEntry) {
    e2e::Bbs bbs;
    bbs.Chain();
    // AreaA stores the list as A.DIR. The rename moves it, so a.dir is the only list and the
    // area's own spelling finds nothing.
    std::vector<std::string> entries = AreaA(bbs, 3, {Listed("GONE.ZIP")});
    ::rename((bbs.data + "A.DIR").c_str(), (bbs.data + "a.dir").c_str());
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "has its list under")) << e2e::Log(bbs);
    EXPECT_EQ(Entries(bbs.Get("data/a.dir")), entries);
}

// The .ext is reported on in any run; one that is not well formed is never
// written, and no entry of its area is removed.
TEST(RemoveMissing, TheExtIsReportedOnAndOneNotWellFormedKeepsEveryEntry) {
    e2e::Bbs bbs;
    bbs.Chain();
    // F0 and F1 have no mark but get a record in the .ext below, while GONE and DUP have both.
    // That makes the two disagreements the report must count.
    std::vector<std::string> entries =
        AreaA(bbs, 2, {Listed("GONE.ZIP", 3, 0, 0x0800), Listed("DUP.ZIP", 3, 0, 0x0800)});
    bbs.PutAreaFile("A", "DUP.ZIP", 3);
    // One fault of each kind: ORPHAN.ZIP has no entry, DUP.ZIP has two records, the text of F1.ZIP
    // is 10,000 bytes long, and the last 7 bytes are too few for a record's head.
    std::string ext = ExtRecord("GONE.ZIP", "Its long text") + ExtRecord("F0.ZIP", "No mark") +
                      ExtRecord("ORPHAN.ZIP", "An upload on its way") +
                      ExtRecord("DUP.ZIP", "First") + ExtRecord("DUP.ZIP", "Second") +
                      ExtRecord("F1.ZIP", std::string(10000, 'x')) + std::string(7, 'h');
    bbs.PutData("A.EXT", ext);
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string log = e2e::Log(bbs);
    for (const char* line :
         {"A.EXT is not well formed -- it is not written, and no entry of area A is removed.",
          "A.EXT: 1 name(s) with more than one record",
          "A.EXT: 1 record(s) of 10,000 bytes or more",
          "A.EXT is not well formed: a record's head is cut at offset",
          "A.EXT: 1 record(s) that no entry has",
          "A.EXT: 2 entr(y/ies) whose mark of an extended description (mask 0x0800) disagrees"})
        EXPECT_TRUE(e2e::Contains(log, line)) << line << "\n" << log;
    EXPECT_EQ(Entries(bbs.Get("data/A.DIR")), entries);
    // The program may report on such a file but has to leave it as it is, since it can't tell
    // where the damaged records end.
    EXPECT_EQ(bbs.Get("data/A.EXT"), ext);

    // A length past the end, or below zero, ends the reading of the records.
    for (std::int16_t len : {std::int16_t(-1), std::int16_t(500)}) {
        std::string bad = ExtRecord("F0.ZIP", "x");
        // Writes the length field at offset 13 of the record's head. Stored in 16 bits, -1 becomes
        // 0xFFFF, so it must be read as signed to be below zero; 500 runs far past a text of one
        // character.
        fx::PutU16(bad, 13, static_cast<std::uint16_t>(len));
        bbs.PutData("A.EXT", bad);
        // Run without --remove-missing, which shows that the report does not depend on that
        // switch. A damaged .ext alone leaves the exit code at 0.
        EXPECT_EQ(e2e::Run(bbs, {"/C!"}).code, 0);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A.EXT is not well formed: the record of F0.ZIP"))
            << e2e::Log(bbs);
    }
}

TEST(RemoveMissing, ADryRunShowsTheRemovalsAndChangesNothing) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::vector<std::string> entries = AreaA(bbs, 3, {Listed("GONE.ZIP")});
    const std::string before = bbs.Get("data/A.DIR");
    e2e::RunResult r = e2e::Run(bbs, {"--dry-run", "/RA", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    // The log shows the same line as a real removal, so only the unchanged list and the word
    // "would" on standard error tell the two kinds of run apart.
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "Removing GONE.ZIP -- its file is not there."));
    EXPECT_EQ(bbs.Get("data/A.DIR"), before);
    EXPECT_TRUE(e2e::Contains(r.err, "would change 1 entry in 1 list")) << r.err;
}

TEST(RemoveMissing, AnyOtherValueEndsWithCode64) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaA(bbs, 1, {Listed("GONE.ZIP")});
    const std::string before = bbs.Get("data/A.DIR");
    e2e::RunResult r = e2e::Run(bbs, {"--remove-missing=yes"});
    // 64 is the customary exit code for wrong usage. A mistyped value must stop the run rather
    // than fall back to the plain switch, which would remove GONE.ZIP here.
    EXPECT_EQ(r.code, 64) << r.Describe();
    EXPECT_EQ(bbs.Get("data/A.DIR"), before);
}

}  // namespace
