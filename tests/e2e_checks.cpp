// The checks and fixes of each file entry, the date-change file and the
// discrepancy report, seen from a sysop's run.
#include <algorithm>
#include <ctime>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

// ---- Helpers ------------------------------------------------------------------

std::string Today() {
    // A date as MM/DD/YY takes eight characters and its NUL, so 16 bytes hold it. The day is taken
    // in local time, as in DayOf, so the two results can be compared as text.
    char b[16];
    time_t t = ::time(nullptr);
    std::strftime(b, sizeof b, "%m/%d/%y", std::localtime(&t));
    return b;
}

std::string Pad(const std::string& s, std::size_t width) {
    // The guard comes first because width - s.size() is unsigned and would wrap for a longer
    // string. Such a string comes back whole, never cut.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Unread fields hold host values, so an entry rebuilt from some fields shows.
std::string Entry(const std::string& name, const std::string& date, const std::string& upby,
                  std::uint32_t size = 10, std::uint16_t numdloads = 0, std::uint16_t ownerusr = 1,
                  const std::string& description = "A file") {
    // The argument order differs from fx::Entry, which takes the size last. The daten value is the
    // same for each entry whatever its date text, so a fix that sets the text and forgets daten
    // shows up.
    std::string e = fx::Entry(name, description, date, upby, numdloads, ownerusr, 789300000u, size);
    fx::PutU8(e, up::filetype, 0x5A);
    fx::PutU16(e, up::ownersys, 0x1234);
    fx::PutU16(e, up::mask, 0x8001);
    return e;
}

// The entries of a rewritten list, the marker left out.
std::vector<std::string> EntriesOf(const std::string& file) {
    std::vector<std::string> out;
    // Record 0 is the marker, so k starts at 1. The bound asks for the end of record k to lie
    // inside the file: a list with six entries has seven records and k runs from 1 to 6. A partial
    // record at the end is dropped, and an empty file gives an empty vector.
    for (std::size_t k = 1; (k + 1) * kEntrySize <= file.size(); ++k) out.push_back(fx::Record(file, k, kEntrySize));
    return out;
}

// An entry with the given fields blanked, to compare what a fix must not touch.
std::string Without(std::string e, const std::vector<std::pair<std::size_t, std::size_t>>& fields) {
    // The blanks are as long as the field they replace, so later offsets still hold and several
    // fields can be blanked in turn. Blank the same fields on both sides of a comparison; whatever
    // differs then lies outside them.
    for (auto [off, len] : fields) e.replace(off, len, std::string(len, '\0'));
    return e;
}
// Each pair is an offset and a length in bytes. The literal 4 and 2 must agree with the widths in
// which the tests read these fields, U32 for daten and U16 for ownerusr and numdloads.
const std::pair<std::size_t, std::size_t> kDate{up::date, up::date_len}, kDaten{up::daten, 4},
    kUpby{up::upby, up::upby_len}, kOwner{up::ownerusr, 2}, kDloads{up::numdloads, 2};

// The local calendar day of a daten value, "MM/DD/YY".
std::string DayOf(std::uint32_t daten) {
    char b[16];
    // daten holds seconds, of which the tests compare just the day, since the time of day that a
    // fix stores is not laid down here.
    time_t t = static_cast<time_t>(daten);
    std::strftime(b, sizeof b, "%m/%d/%y", std::localtime(&t));
    return b;
}

void ExpectChanged(const std::string& log, long changed) {
    // The number counts changes, not entries: a file whose date is changed twice adds two to it.
    EXPECT_TRUE(e2e::HasLine(log, " Total Number Changed: " + std::to_string(changed))) << log;
}

// A tree with one area, "Uploads Area" (UPLOADS), listing `entries`.
void OneArea(const e2e::Bbs& bbs, const std::vector<std::string>& entries, std::uint16_t mask = 0) {
    bbs.Chain();
    // The mask goes into the area's record, not into the entries. No listed file is created here,
    // so a test that needs one on disk must put it there itself, and one that wants no size check
    // passes fx::kMaskNoSizeCheck.
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads Area", "UPLOADS", bbs.Area("UPLOADS"), mask)}));
    bbs.PutData("UPLOADS.DIR", fx::AreaList(entries));
}

// ---- Entry checks -------------------------------------------------------------

TEST(EntryChecks, ADateIsMalformedUnlessItHoldsExactlyTwoSlashes) {
    struct Case {
        const char* name;
        const char* date;
        bool malformed;
    };
    // The slashes alone decide: one-digit months and days pass in D1.ZIP, the dates of D3.ZIP to
    // D5.ZIP have no slash, and D6.ZIP has three although it starts with a good date.
    const std::vector<Case> cases = {
        {"D1.ZIP", "1/5/95", false},   {"D2.ZIP", "01/05/95", false}, {"D3.ZIP", "01-05-95", true},
        {"D4.ZIP", "010595", true},    {"D5.ZIP", "", true},          {"D6.ZIP", "01/05/95/", true},
    };
    e2e::Bbs bbs;
    std::vector<std::string> entries;
    for (const Case& c : cases) entries.push_back(Entry(c.name, c.date, "SYSOP #1"));
    OneArea(bbs, entries);

    // Each entry has a complete uploader, so the dates are the one thing in this list for /D to
    // fix.
    e2e::RunResult r = e2e::Run(bbs, {"/D", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string today = Today();
    std::vector<std::string> got = EntriesOf(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(got.size(), cases.size());
    std::string log = e2e::Log(bbs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " dated '" + c.date + "'");
        // A date that fills its field runs on into the uploader, as read.
        std::string old = fx::FieldText(entries[i], up::date, up::date_len + up::upby_len);
        // D6.ZIP's nine characters leave no room for a NUL, so its old text is logged as
        // 01/05/95/SYSOP #1. For the empty date of D5.ZIP nothing stands before the arrow.
        std::string fix_line = e2e::kFixMark + "Fixing " + c.name + "'s date field -- (" + old + " -> " + today + ")";
        if (!c.malformed) {
            // The whole entry is compared, so writing the same date back with a new daten would
            // fail here too.
            EXPECT_EQ(got[i], entries[i]);
            EXPECT_FALSE(e2e::Contains(log, std::string(c.name) + "'s date")) << log;
            continue;
        }
        EXPECT_EQ(fx::FieldText(got[i], up::date, up::date_len), today);
        // The date is stored twice, as text and as daten, and a fix has to bring both to the same
        // day.
        EXPECT_EQ(DayOf(fx::U32(got[i], up::daten)), today);
        EXPECT_EQ(Without(got[i], {kDate, kDaten}), Without(entries[i], {kDate, kDaten}));
        EXPECT_TRUE(e2e::HasLine(log, fix_line)) << log;
    }
    // D3.ZIP to D6.ZIP are the four malformed dates.
    ExpectChanged(log, 4);
}

TEST(EntryChecks, AnUploaderIsCompleteOnlyWithABlankBeforeTheHash) {
    struct Case {
        const char* name;
        const char* upby;
        std::uint16_t ownerusr;
        bool missing;
    };
    // The form of the text is what counts: GUEST #7 is kept although the user list below has two
    // names. The faulty entries start with owner 5, so the change to 1 can be seen.
    const std::vector<Case> cases = {
        {"U1.ZIP", "SYSOP #1", 1, false}, {"U2.ZIP", "GUEST #7", 7, false}, {"U3.ZIP", "SYSOP", 5, true},
        {"U4.ZIP", "SYSOP#1", 5, true},   {"U5.ZIP", "", 5, true},
    };
    e2e::Bbs bbs;
    std::vector<std::string> entries;
    for (const Case& c : cases) entries.push_back(Entry(c.name, "01/05/95", c.upby, 10, 0, c.ownerusr));
    OneArea(bbs, entries);
    // /U1 names user 1, the first name of this list, and the fix writes that name and number as
    // "SYSOP #1".
    bbs.PutData("USER.LST", fx::UserLst({"SYSOP", "GUEST"}));

    e2e::RunResult r = e2e::Run(bbs, {"/U1", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> got = EntriesOf(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(got.size(), cases.size());
    std::string log = e2e::Log(bbs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " uploaded by '" + c.upby + "'");
        if (!c.missing) {
            EXPECT_EQ(got[i], entries[i]);
            continue;
        }
        EXPECT_EQ(fx::FieldText(got[i], up::upby, up::upby_len), "SYSOP #1");
        EXPECT_EQ(fx::U16(got[i], up::ownerusr), 1u);
        // The owner number changes along with the uploader text, so both are blanked. The 0x1234
        // that Entry put into ownersys is still compared.
        EXPECT_EQ(Without(got[i], {kUpby, kOwner}), Without(entries[i], {kUpby, kOwner}))
            << "ownersys and the rest stay";
        EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "Fixing " + c.name + "'s uploader field -- (" + c.upby +
                                          " -> SYSOP #1)"))
            << log;
    }
    ExpectChanged(log, 3);
}

// A description that fills its 59 bytes runs on into the date; the cut
// ends it inside its own field and leaves the date as it was.
TEST(EntryChecks, ADescriptionFillingItsFieldIsCutTo58Characters) {
    // /Z rewrites the list and /RA reports, yet both must log the shortening and count no change.
    for (bool fix_run : {true, false}) {
        SCOPED_TRACE(fix_run ? "/Z run" : "/RA /C! run");
        e2e::Bbs bbs;
        const std::string full = Entry("LONG.ZIP", "01/05/95", "SYSOP #1", 10, 5, 1, fx::LongDescription());
        // 58 characters and a NUL fill the 59 bytes exactly, the longest text that needs no cut.
        // 65535 is the largest value the 16-bit download count can hold.
        const std::string fits = Entry("FITS.ZIP", "01/05/95", "SYSOP #1", 10, 65535, 1, std::string(58, 'Y'));
        // No size check: the entries' files are not there.
        OneArea(bbs, {full, fits}, fx::kMaskNoSizeCheck);
        e2e::RunResult r = e2e::Run(bbs, fix_run ? std::vector<std::string>{"/Z", "/C!"}
                                                 : std::vector<std::string>{"/RA", "/C!"});
        ASSERT_EQ(r.code, 0) << r.Describe();
        std::string log = e2e::Log(bbs);
        EXPECT_TRUE(e2e::HasLine(log, e2e::kFixMark + "LONG.ZIP's description is too long, shortening to 58 characters!"))
            << log;
        EXPECT_FALSE(e2e::Contains(log, "FITS.ZIP's description")) << log;
        // Neither the cut description nor the zeroed downloads add to this total.
        ExpectChanged(log, 0);
        // The bytes of the list are looked at after the /Z run alone.
        if (!fix_run) continue;

        std::vector<std::string> got = EntriesOf(bbs.GetData("UPLOADS.DIR"));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].substr(up::description, 58), std::string(58, 'X'));
        EXPECT_EQ(fx::U8(got[0], up::description + 58), 0u) << "byte 71 ends the description";
        EXPECT_EQ(got[0].substr(up::date, up::date_len), full.substr(up::date, up::date_len));
        // The expected entry is the original with a single byte changed, which proves that the cut
        // moves nothing. The download counts are blanked because /Z zeroes them, and they are
        // checked on their own below.
        std::string want = full;
        want[up::description + 58] = '\0';
        EXPECT_EQ(Without(got[0], {kDloads}), Without(want, {kDloads}));
        EXPECT_EQ(Without(got[1], {kDloads}), Without(fits, {kDloads})) << "58 characters fit";
        // Zeroed downloads are no change of the count.
        EXPECT_EQ(fx::U16(got[0], up::numdloads), 0u);
        EXPECT_EQ(fx::U16(got[1], up::numdloads), 0u);
    }
}

// ---- The date-change file ---------------------------------------------------------

TEST(DateChangeFile, EveryMatchingLineIsAppliedInFileOrderWithItsWholeDate) {
    e2e::Bbs bbs;
    // The list pads names to eight characters before the dot while the date-change file writes
    // A.ZIP, so a match has to bring both to one form.
    const std::vector<std::string> entries = {
        Entry("A       .ZIP", "01/01/80", "SYSOP #1"), Entry("FILE0001.ZIP", "01/01/80", "SYSOP #1"),
        Entry("C       .ZIP", "01/01/80", "SYSOP #1"), Entry("B       .ZIP", "01/01/80", "SYSOP #1"),
        Entry("KEEP    .ZIP", "01/01/80", "SYSOP #1"),
    };
    OneArea(bbs, entries);
    bbs.Put("DIRVELOX.FIL",
            "A.ZIP 01/02/1990\n"
            "FILE0001.ZIP 06/15/1995\r\n"  // an 8.3 name with a four-digit year
            "A.ZIP 03/04/1991\n"
            "GHOST.ZIP 01/01/1990\n"
            "NOBLANK\n"
            " KEEP.ZIP 01/01/1990\n"  // a leading blank names no file
            "C.ZIP 12/25/85\n"
            "B.ZIP 07/04/1996");  // no line end

    e2e::RunResult r = e2e::Run(bbs, {"/F", "/RD", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    std::vector<std::string> got = EntriesOf(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(got.size(), entries.size());
    // A.ZIP has two lines in the file and ends with the date of the later one, 03/04/1991. Years
    // are stored with two digits. KEEP.ZIP has no place here and is compared apart, whole.
    const std::vector<const char*> want = {"03/04/91", "06/15/95", "12/25/85", "07/04/96"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(fx::FieldText(entries[i], up::filename, up::filename_len));
        EXPECT_EQ(fx::FieldText(got[i], up::date, up::date_len), want[i]);
        EXPECT_EQ(DayOf(fx::U32(got[i], up::daten)), want[i]);
        EXPECT_EQ(Without(got[i], {kDate, kDaten}), Without(entries[i], {kDate, kDaten}));
    }
    EXPECT_EQ(got[4], entries[4]);

    std::vector<std::string> changes;
    // The lines lose their mark but keep their order, so the comparison below also fails on an
    // extra line, such as one for GHOST.ZIP.
    for (const std::string& l : e2e::Lines(e2e::Log(bbs)))
        if (l.rfind(e2e::kFixMark + "Changing ", 0) == 0) changes.push_back(l.substr(e2e::kFixMark.size()));
    // The entries come in list order and the lines for each entry in file order. That is why both
    // changes of A.ZIP stand before FILE0001.ZIP, whose line lies between them in the file.
    const std::vector<std::string> want_log = {
        "Changing A.ZIP's date field -- making it equal to: 01/02/90",
        "Changing A.ZIP's date field -- making it equal to: 03/04/91",
        "Changing FILE0001.ZIP's date field -- making it equal to: 06/15/95",
        "Changing C.ZIP's date field -- making it equal to: 12/25/85",
        "Changing B.ZIP's date field -- making it equal to: 07/04/96",
    };
    EXPECT_EQ(changes, want_log);
    // Four entries changed, A.ZIP twice, make five.
    ExpectChanged(e2e::Log(bbs), 5);
    EXPECT_FALSE(e2e::Contains(bbs.Get("DIRVELOX.RPT"), "[>")) << "/RD reports only malformed dates";
}

TEST(DateChangeFile, AMalformedDateIsFixedToTodayThenChangedByTheFile) {
    e2e::Bbs bbs;
    const std::string entry = Entry("E       .ZIP", "1-1-95", "SYSOP #1");
    OneArea(bbs, {entry}, fx::kMaskNoSizeCheck);
    bbs.Put("DIRVELOX.FIL", "E.ZIP 02/03/1994\n");

    e2e::RunResult r = e2e::Run(bbs, {"/D", "/RA", "/F", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string today = Today();
    std::vector<std::string> got = EntriesOf(bbs.GetData("UPLOADS.DIR"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(fx::FieldText(got[0], up::date, up::date_len), "02/03/94");
    EXPECT_EQ(DayOf(fx::U32(got[0], up::daten)), "02/03/94");

    std::string log = e2e::Log(bbs);
    std::vector<std::string> lines = e2e::Lines(log);
    auto fixed = std::find(lines.begin(), lines.end(),
                           e2e::kFixMark + "Fixing E.ZIP's date field -- (1-1-95 -> " + today + ")");
    auto changed = std::find(lines.begin(), lines.end(),
                             e2e::kFixMark + "Changing E.ZIP's date field -- making it equal to: 02/03/94");
    // Both lines must exist before their positions are compared, since a missing one would give
    // the end of the vector as its place.
    ASSERT_TRUE(fixed != lines.end() && changed != lines.end()) << log;
    EXPECT_LT(fixed - lines.begin(), changed - lines.begin());
    // One entry counts twice here, once for the fix and once for the change.
    ExpectChanged(log, 2);

    std::vector<std::string> rpt = e2e::Lines(bbs.Get("DIRVELOX.RPT"));
    ASSERT_GE(rpt.size(), 2u);
    // The report uses the padded name of the list, the log the short one. Trailing blanks are part
    // of the line and are compared.
    const std::string dir_line = "DIR:" + Pad("Uploads Area", 40) + "  FILE:" + Pad("E       .ZIP", 14);
    // The second block gives today as the old date, not 1-1-95, because the change starts from
    // what the fix left.
    const std::vector<std::string> blocks = {
        "[>DATE DESCREPANCY<]", dir_line, "  WWIV:" + Pad("1-1-95", 9) + "  FIX:" + Pad(today, 9), "",
        "[>DATE CHANGE<]",      dir_line, "  OLD:" + Pad(today, 9) + "  NEW:" + Pad("02/03/94", 9), "",
    };
    // The opening line and the blank line after it are skipped, which the size check above makes
    // possible.
    EXPECT_EQ(std::vector<std::string>(rpt.begin() + 2, rpt.end()), blocks);
}

// ---- The discrepancy report ---------------------------------------------------------

TEST(DiscrepancyReport, EachDiscrepancyIsAFourLineBlockInCheckOrder) {
    e2e::Bbs bbs;
    // Each entry shows its own faults: LONG has the right size and a description that is too long,
    // SIZE differs in its size, and BAD has a malformed date and no uploader.
    OneArea(bbs, {
                     Entry("LONG    .ZIP", "01/05/95", "SYSOP #1", 10, 0, 1, fx::LongDescription()),
                     Entry("SIZE    .ZIP", "01/05/95", "SYSOP #1", 100),
                     Entry("BAD     .ZIP", "010595", ""),  // its file is missing: no size block
                 });
    bbs.PutAreaFile("UPLOADS", "LONG.ZIP", 10);
    bbs.PutAreaFile("UPLOADS", "SIZE.ZIP", 300);

    e2e::RunResult r = e2e::Run(bbs, {"/RA", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string today = Today();
    std::vector<std::string> rpt = e2e::Lines(bbs.Get("DIRVELOX.RPT"));  // CR LF throughout
    ASSERT_GE(rpt.size(), 2u);
    EXPECT_EQ(rpt[0].rfind("[Dirvelox descrepancy file opened: ", 0), 0u) << rpt[0];
    EXPECT_EQ(rpt[1], "");
    auto dir_line = [](const std::string& file) {
        return "DIR:" + Pad("Uploads Area", 40) + "  FILE:" + Pad(file, 14);
    };
    // The length 67 is the 59 bytes of the description plus the eight characters of 01/05/95 it
    // runs on into. Sizes and dates are padded to nine characters with two blanks between the
    // columns. Without a /U switch the proposed uploader is "Undetermined.".
    const std::vector<std::string> blocks = {
        "[>DESCRIPTION DESCREPANCY<]", dir_line("LONG    .ZIP"), "  WWIV LENGTH:67  NEW LENGTH:58 characters", "",
        "[>SIZE DESCREPANCY<]", dir_line("SIZE    .ZIP"), "  WWIV SIZE:100        DOS SIZE:300      ", "",
        "[>DATE DESCREPANCY<]", dir_line("BAD     .ZIP"), "  WWIV:010595     FIX:" + Pad(today, 9), "",
        "[>UPLOADER DESCREPANCY<]", dir_line("BAD     .ZIP"),
        "  WWIV:" + std::string(33, ' ') + "  FIX:" + Pad("Undetermined.", 33), "",
    };
    EXPECT_EQ(std::vector<std::string>(rpt.begin() + 2, rpt.end()), blocks);
    std::string log = e2e::Log(bbs);
    // The missing file goes to the log as an error, the run still ends with code 0, and reporting
    // changes nothing.
    EXPECT_TRUE(e2e::HasLine(log, "ERR: Dirvelox could not locate " + bbs.main + "files/UPLOADS/BAD.ZIP!")) << log;
    ExpectChanged(log, 0);
}

}  // namespace
