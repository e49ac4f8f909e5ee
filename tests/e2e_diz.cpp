// A file --add-new adds takes its description from the FILE_ID.DIZ in its
// archive, and its extended description goes into the area's .ext with its
// list; an upload named as an archive that is none, or damaged, is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

// The expected results come from these bytes: the lines before the title are passed over, the
// title loses its outer blanks and becomes the description, and the lines after it become
// kExtended.
const std::string kDiz = "\r\n\xC9\xCD\xCD\xCD\xBB\r\n  Star Trader v2.1  \r\nTrade among the stars.\r\n"
                         "For 1-4 players.\r\n\r\n";
// The line ends are LF and the blank line at the end is gone, which leaves the two lines the log
// counts.
const std::string kExtended = "Trade among the stars.\nFor 1-4 players.\n";

using fx::ExtRecord;

std::string Listed(const std::string& name) {
    // The size 3 matches the three bytes "old" that Uploads writes to OLD.ZIP. Keep the two in
    // step.
    return fx::Entry(name, "Listed already", "01/05/95", "SYSOP #1", 2, 1, 789300000u, 3);
}

// An upload whose contents and status last changed long ago.
void PutUpload(const std::string& path, const std::string& bytes, long ago = 5000) {
    fx::WriteFile(path, bytes);
    struct timespec times[2];
    // The times are set after the write, which would otherwise move the modification time to now.
    // Index 0 is the access time and index 1 the modification time.
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // A failed ASSERT returns from this helper alone, which is why it has to return void; the
    // calling test goes on with the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

e2e::RunResult AddRun(const e2e::Bbs& bbs, std::vector<std::string> args = {}) {
    e2e::RunOpts opts;
    opts.env = {{"DVX_ADD_AFTER", std::string("0")}};
    // The fixed switches go behind the test's own, so an option and its value, such as --json and
    // its path, stay together.
    args.push_back("--add-new");
    args.push_back("/C!");
    return e2e::Run(bbs, args, opts);
}

// The entry of the list whose aligned name is `name`.
std::string EntryNamed(const std::string& list, const std::string& name) {
    // Record 0 is the marker and is skipped. The division rounds down, so a partial record at the
    // end is not read. The first match wins, and a name that is not listed gives an empty string.
    for (std::size_t k = 1; k < list.size() / kEntrySize; k++) {
        std::string e = fx::Record(list, k, kEntrySize);
        if (fx::FieldText(e, up::filename, up::filename_len) == name) return e;
    }
    return "";
}

std::string Description(const std::string& entry) {
    return fx::FieldText(entry, up::description, up::description_len);
}

// The area starts with one listed file, so a list after a run holds the marker, OLD.ZIP and
// whatever was added. Set up uploads after construction, since dir comes from AddArea.
struct Uploads {
    e2e::Bbs bbs;
    std::string dir;
    std::string ext;  // the area's .ext as it was before the run

    explicit Uploads(bool with_ext = true) {
        bbs.Chain();
        bbs.Users({"SYSOP"});
        dir = bbs.AddArea("GAMES", fx::AreaList({Listed("OLD.ZIP")}));
        // These bytes are no archive although the name says so. The entry is listed already, so
        // the file is not judged as an upload.
        PutUpload(dir + "OLD.ZIP", "old");
        ext = ExtRecord("OLD     .ZIP", "An old text.\n");
        // With with_ext false the text stays in ext but no file is written, so a test can put it
        // under another name.
        if (with_ext) bbs.PutData("GAMES.EXT", ext);
    }
};

TEST(Descriptions, AnUploadsDizDescribesItsEntryAndItsExtendedDescriptionJoinsTheExt) {
    Uploads u;
    // The member's name is in lower case here, and it must be found all the same.
    PutUpload(u.dir + "STAR.ZIP", fx::StoredZip({{"README.TXT", "read me"}, {"file_id.diz", kDiz}}));
    PutUpload(u.dir + "PLAIN.ZIP", fx::StoredZip({{"README.TXT", "no description here"}}));
    // An ARJ upload is added without a description although libarchive cannot read it, unlike the
    // false RAR of the next test.
    PutUpload(u.dir + "OLD.ARJ", std::string("\x60\xEA", 2) + std::string(60, 'a'));
    e2e::RunResult r = AddRun(u.bbs);
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string list = u.bbs.GetData("GAMES.DIR");
    // The marker, OLD.ZIP and three uploads make five records.
    ASSERT_EQ(list.size(), 5 * kEntrySize);

    const std::string star = EntryNamed(list, "STAR    .ZIP");
    EXPECT_EQ(Description(star), "Star Trader v2.1");
    // 0x0800 marks an entry whose extended description is in the .ext. It must go with the record:
    // the entries without one keep a mask of 0.
    EXPECT_EQ(fx::U16(star, up::mask), 0x0800);
    for (const char* none : {"PLAIN   .ZIP", "OLD     .ARJ"}) {
        const std::string e = EntryNamed(list, none);
        EXPECT_EQ(Description(e), "No description") << none;
        EXPECT_EQ(fx::U16(e, up::mask), 0) << none;
    }
    // The new record follows the old bytes, which stay as they were.
    EXPECT_TRUE(u.bbs.GetData("GAMES.EXT") == u.ext + ExtRecord("STAR    .ZIP", kExtended));

    const std::string log = e2e::Log(u.bbs);
    EXPECT_TRUE(e2e::HasLine(log, "       Described by its file_id.diz.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "       Its extended description of 2 line(s) goes into " + u.bbs.data + "GAMES.EXT."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, "       No description: an ARJ archive, which libarchive does not read.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "       No description: the archive holds no FILE_ID.DIZ or DESC.SDI.")) << log;
}

TEST(Descriptions, AnUploadNamedAsAnArchiveThatIsNoneOrDamagedIsNotAdded) {
    Uploads u;
    std::string damaged = fx::StoredZip({{"FILE_ID.DIZ", "Damaged upload\r\n"}});
    // One changed byte keeps all lengths and offsets in the ZIP right, so the archive opens and
    // the member's checksum no longer fits.
    damaged[damaged.find("Damaged")] = 'X';
    PutUpload(u.dir + "BAD.ZIP", damaged);
    PutUpload(u.dir + "FAKE.RAR", "this is no rar archive at all");
    // An .EXE may be a plain program, so finding no archive in it is no reason to refuse it.
    PutUpload(u.dir + "SETUP.EXE", "MZ and no archive behind it");
    e2e::RunResult r = AddRun(u.bbs, {"--json", u.bbs.root + "run.json"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    const std::string list = u.bbs.GetData("GAMES.DIR");
    // The marker, OLD.ZIP and SETUP.EXE make three records; the two refused files are missing from
    // the list but remain in the directory. The run itself still ends with code 0 and an empty
    // standard error.
    ASSERT_EQ(list.size(), 3 * kEntrySize);
    EXPECT_EQ(Description(EntryNamed(list, "SETUP   .EXE")), "No description");
    const std::string log = e2e::Log(u.bbs);
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + u.dir + "BAD.ZIP -- its name says it is an archive, and "
                                   "libarchive finds FILE_ID.DIZ is damaged"))
        << log;
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + u.dir + "FAKE.RAR -- its name says it is an archive, and "
                                   "libarchive finds no archive of a kind libarchive reads"))
        << log;
    EXPECT_TRUE(fx::FileExists(u.dir + "BAD.ZIP") && fx::FileExists(u.dir + "FAKE.RAR"));
    const std::string json = fx::ReadFile(u.bbs.root + "run.json");
    EXPECT_EQ(e2e::CountOf(json, "\"not_added\""), 2u) << json;
    EXPECT_TRUE(e2e::Contains(json, "FILE_ID.DIZ is damaged")) << json;
    EXPECT_TRUE(u.bbs.GetData("GAMES.EXT") == u.ext) << "nothing to add to it";
}

// WWIV 5 shows the first record of a name: an orphan of the new entry's name
// would stand in for its text.
TEST(Descriptions, AnOrphanRecordOfTheNameKeepsTheNewEntryUnmarkedAndAddsNoRecord) {
    Uploads u;
    // The orphan is added to u.ext as well as to the file, so the comparison at the end is with
    // the bytes from before the run.
    u.ext += ExtRecord("STAR    .ZIP", "An orphan of a file long gone.\n");
    u.bbs.PutData("GAMES.EXT", u.ext);
    PutUpload(u.dir + "STAR.ZIP", fx::StoredZip({{"FILE_ID.DIZ", kDiz}}));
    e2e::RunResult r = AddRun(u.bbs);
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string star = EntryNamed(u.bbs.GetData("GAMES.DIR"), "STAR    .ZIP");
    EXPECT_EQ(Description(star), "Star Trader v2.1");
    // The short description lives in the entry and is still taken from the upload. The mark stays
    // off, as it would lead to the orphan's text.
    EXPECT_EQ(fx::U16(star, up::mask), 0);
    EXPECT_TRUE(u.bbs.GetData("GAMES.EXT") == u.ext);
    EXPECT_TRUE(e2e::Contains(e2e::Log(u.bbs), "holds a record of STAR.ZIP already, which WWIV 5 would show instead"))
        << e2e::Log(u.bbs);
}

// A case variant in place of the .ext leaves the BBS's .ext in doubt: none
// is made beside it.
TEST(Descriptions, WithOnlyACaseVariantOfTheExtTheEntryGetsItsDescriptionAndNoRecord) {
    Uploads u(false);
    // On a file system that tells case apart this is another file than GAMES.EXT, so the last
    // checks can see that it is untouched and that no second one was made.
    u.bbs.PutData("Games.Ext", u.ext);
    PutUpload(u.dir + "STAR.ZIP", fx::StoredZip({{"FILE_ID.DIZ", kDiz}}));
    e2e::RunResult r = AddRun(u.bbs);
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string star = EntryNamed(u.bbs.GetData("GAMES.DIR"), "STAR    .ZIP");
    EXPECT_EQ(Description(star), "Star Trader v2.1");
    EXPECT_EQ(fx::U16(star, up::mask), 0);
    EXPECT_TRUE(u.bbs.GetData("Games.Ext") == u.ext);
    EXPECT_FALSE(fx::FileExists(u.bbs.data + "GAMES.EXT"));
    EXPECT_TRUE(e2e::Contains(e2e::Log(u.bbs), "       Its extended description is not kept: "))
        << e2e::Log(u.bbs);
}

TEST(Descriptions, ADryRunShowsTheDescriptionsAndWritesNothing) {
    Uploads u;
    PutUpload(u.dir + "STAR.ZIP", fx::StoredZip({{"FILE_ID.DIZ", kDiz}}));
    // The list is read before the run, as it has to come out byte for byte the same.
    const std::string list = u.bbs.GetData("GAMES.DIR");
    e2e::RunResult r = AddRun(u.bbs, {"--dry-run"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_TRUE(u.bbs.GetData("GAMES.DIR") == list);
    EXPECT_TRUE(u.bbs.GetData("GAMES.EXT") == u.ext);
    const std::string log = e2e::Log(u.bbs);
    // The wording tells the runs apart: "would go into" here, "goes into" in a real run.
    EXPECT_TRUE(e2e::HasLine(log, "       Its extended description of 2 line(s) would go into " + u.bbs.data +
                                      "GAMES.EXT."))
        << log;
}

}  // namespace
