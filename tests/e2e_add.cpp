// --add-new: the files found in an area's directory that no list names become
// entries as WWIV 5 makes an upload's, newest first after the header; the
// files it will not add are each said, and never cut or renamed.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

// The log lines that report an addition begin with this marker, while the "Not adding" lines are
// looked up without it. The escape ends at the first ">", which is no hex digit, so it stays one
// byte.
const std::string kFix = "<<\xFA>>";

// Without this setting every file PutFile makes would be refused: setting a file's times makes its
// change time now, and by default a file must have rested for 600 seconds.
std::vector<std::pair<std::string, std::optional<std::string>>> Rested() {
    return {{"DVX_ADD_AFTER", std::string("0")}};
}

// The options a test passes come first, and an option with a value must bring both words, as in
// {"--uploader", "5"}. A test of the waiting time itself has to call e2e::Run directly, since the
// wait is switched off here.
e2e::RunResult AddRun(const e2e::Bbs& bbs, std::vector<std::string> args = {}) {
    e2e::RunOpts opts;
    opts.env = Rested();
    args.push_back("--add-new");
    args.push_back("/C!");
    return e2e::Run(bbs, args, opts);
}

// The end record of a zip archive without members, as a self-extractor's
// archive after its stub: what is named as an archive must be one.
const std::string kEmptyZipEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// A name without a dot gives npos, and npos + 1 wraps to 0, so the whole path is compared and does
// not match. The cast to unsigned char matters for names with bytes above 127, for which toupper
// on a negative char would be undefined.
bool ArchiveName(const std::string& path) {
    std::string ext = path.substr(path.rfind('.') + 1);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext == "ZIP";
}

// A file of `size` bytes whose contents last changed `ago` seconds back; a
// .ZIP one is a zip archive (of at least 23 bytes).
void PutFile(const std::string& path, std::size_t size, long ago) {
    // A .ZIP file is filler followed by the 22-byte end record: 25 bytes asked for gives 3 of
    // filler and 22 of record. Anything from 1 to 22 still gets one byte of filler, so asking for
    // 3 makes a file of 23. Size 0 goes to the other branch and stays truly empty.
    if (ArchiveName(path) && size > 0)
        fx::WriteFile(path, std::string(size > kEmptyZipEnd.size() ? size - kEmptyZipEnd.size() : 1, 'z') + kEmptyZipEnd);
    else
        fx::WriteFile(path, std::string(size, 'z'));
    // Both the access and the modification time are set, after the write because writing would
    // move the modification time again. The change time cannot be set this way and becomes the
    // present moment. A failed ASSERT here leaves only this helper, not the test that called it.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The name is stored just as given, so a test can list "A.ZIP" unpadded and tell it apart from the
// padded form the program writes, such as "NEWER   .ZIP".
std::string Listed(const std::string& name, std::uint32_t size = 3) {
    return fx::Entry(name, "Listed already", "01/05/95", "SYSOP #1", 2, 1, 789300000u, size);
}

// Record 0 is the list's header, so entries count from k = 1.
std::string EntryName(const std::string& list, std::size_t k) {
    return fx::FieldText(fx::Record(list, k, kEntrySize), up::filename, up::filename_len);
}

// The header is a record of the same layout as an entry, and its numbytes field holds the number
// of entries instead of a file's size.
std::uint32_t Count(const std::string& list) { return fx::U32(list, up::numbytes); }

// Local time, month first with a two-digit year, the form in which an entry's date field and the
// log's "Adding" line are compared.
std::string Today() {
    char buf[16];
    std::time_t now = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%m/%d/%y", std::localtime(&now));
    return buf;
}

// Given the same `ago` as PutFile, this yields the day of that file's modification time.
std::string DateOf(long ago) {
    char buf[16];
    std::time_t t = std::time(nullptr) - ago;
    std::strftime(buf, sizeof buf, "%m/%d/%y", std::localtime(&t));
    return buf;
}

// An area whose DIRS.DAT record holds `maxfiles`.
void SetMaxfiles(const e2e::Bbs& bbs, std::size_t area, std::uint16_t maxfiles) {
    std::string dirs = bbs.GetData("DIRS.DAT");
    fx::PutU16(dirs, area * fx::kDirRecSize + fx::dir::maxfiles, maxfiles);
    bbs.PutData("DIRS.DAT", dirs);
}

// ---- What is added, and how -------------------------------------------------------

TEST(AddNew, NewFilesInThreeAreasBecomeEntriesNewestFirstWithEveryFieldAsAnUpload) {
    e2e::Bbs bbs;
    bbs.Chain();
    // The stored name is all capitals with a space, a hyphen and a dot, since a letter after any
    // of these must stay a capital in the uploader's text: "Sysop John-Doe.Jr".
    bbs.Users({"SYSOP JOHN-DOE.JR"});
    const std::string old = Listed("OLD.ZIP");
    bbs.AddArea("ONE", fx::AreaList({old}));
    bbs.AddArea("TWO", fx::AreaList({}));
    // The second entry is spelled with padding, which must still match the file "readme" on disk;
    // a plain text comparison would add that file a second time.
    bbs.AddArea("THREE", fx::AreaList({Listed("KEPT.ZIP"), Listed("README  .   ")}));
    const std::string one = bbs.main + "files/ONE/", two = bbs.main + "files/TWO/";
    // The ages set the order expected below: NEW2.ZIP at 1000 seconds is newest, then readme at
    // 2000, then new1.zip at 3000. The new files' sizes all differ, so an entry that took another
    // file's size would show.
    PutFile(one + "OLD.ZIP", 3, 9000);
    PutFile(one + "new1.zip", 25, 3000);
    PutFile(one + "readme", 22, 2000);  // no dot: "README  .   "
    PutFile(one + "NEW2.ZIP", 33, 1000);
    PutFile(two + "b.txt", 44, 500);
    PutFile(bbs.main + "files/THREE/kept.zip", 3, 500);  // listed in another case
    PutFile(bbs.main + "files/THREE/readme", 3, 500);    // listed as "README  .   "
    // The clock is read on both sides of the run, because an entry's daten is the moment it was
    // added and can only be checked as lying between the two.
    const std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
    e2e::RunResult r = AddRun(bbs);
    const std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.err, "");

    const std::string list = bbs.GetData("ONE.DIR");
    // Five records: the header, three new entries and the old one. The count in the header leaves
    // the header itself out and is 4.
    ASSERT_EQ(list.size(), 5 * kEntrySize);
    EXPECT_EQ(Count(list), 4u);
    struct Want {
        std::string filename;
        std::uint32_t size;
    };
    const std::vector<Want> want = {{"NEW2    .ZIP", 33}, {"README  .   ", 22}, {"NEW1    .ZIP", 25}};
    for (std::size_t k = 0; k < want.size(); k++) {
        SCOPED_TRACE(want[k].filename);
        // want[0] is record 1, directly after the header, so the table is in the order of the
        // list, newest first.
        const std::string e = fx::Record(list, k + 1, kEntrySize);
        EXPECT_EQ(fx::FieldText(e, up::filename, up::filename_len), want[k].filename);
        EXPECT_EQ(fx::FieldText(e, up::description, up::description_len), "No description");
        // The date is that of the run, not the file's own, although the files were given
        // modification times in the past.
        EXPECT_EQ(fx::FieldText(e, up::date, up::date_len), Today());
        EXPECT_EQ(fx::FieldText(e, up::upby, up::upby_len), "Sysop John-Doe.Jr #1");
        // A DOS tree's upby is 46 bytes: nothing after its text.
        EXPECT_EQ(e.substr(up::upby + 21, up::upby_len - 21), std::string(up::upby_len - 21, '\0'));
        EXPECT_EQ(fx::U8(e, up::filetype), 0);
        EXPECT_EQ(fx::U16(e, up::numdloads), 0);
        EXPECT_EQ(fx::U16(e, up::ownersys), 0);
        EXPECT_EQ(fx::U16(e, up::ownerusr), 1);
        EXPECT_EQ(fx::U16(e, up::mask), 0);
        EXPECT_GE(fx::U32(e, up::daten), before);
        EXPECT_LE(fx::U32(e, up::daten), after);
        // The header's daten may not be older than any entry's, so adding entries has to move it
        // forward too.
        EXPECT_GE(fx::U32(list, up::daten), fx::U32(e, up::daten)) << "the header's daten";
        EXPECT_EQ(fx::U32(e, up::numbytes), want[k].size);
    }
    // The old entry is pushed down to record 4 and must be the same byte for byte.
    EXPECT_EQ(fx::Record(list, 4, kEntrySize), old);
    const std::string listed = bbs.GetData("TWO.DIR");
    ASSERT_EQ(listed.size(), 2 * kEntrySize);
    EXPECT_EQ(EntryName(listed, 1), "B       .TXT");
    EXPECT_EQ(Count(bbs.GetData("THREE.DIR")), 2u) << "kept.zip and readme are listed";

    const std::string log = e2e::Log(bbs);
    // The log names the file as it is on disk, with its directory, and gives its real size: 11
    // bytes of filler and the 22-byte end record make 33.
    EXPECT_TRUE(e2e::Contains(log, kFix + "Adding NEW2.ZIP -- " + one + "NEW2.ZIP, 33 bytes of " +
                                       Today() + ", as an upload of Sysop John-Doe.Jr #1."))
        << log;
    EXPECT_LT(log.find(kFix + "Adding NEW2.ZIP"), log.find(kFix + "Adding README."));
    // Each addition counts as one change: three in ONE and one in TWO. THREE adds none.
    EXPECT_TRUE(e2e::Contains(log, " Total Number Changed: 4")) << log;
}

// A WWIV 5 tree: dirs.json gives maxfiles (500 without the key), the file's
// own date goes into actualdate at offset 118, and a name not all lower case
// is one WWIV 5 could not open.
TEST(AddNew, OnAWwiv5TreeTheFilesDateIsKeptAndANameInCapitalsIsNotAdded) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    const std::string sysop = bbs.Area("sysop"), misc = bbs.Area("misc");
    // The first area leaves maxfiles out and takes the default, so it has room. The second says 0,
    // which means no entries at all and not "no limit": m.zip is refused there.
    bbs.PutData("dirs.json",
                "{\"dirs\": [{\"name\": \"Sysop\", \"filename\": \"sysop\", \"path\": \"" + sysop +
                    "\"}, {\"name\": \"Misc\", \"filename\": \"misc\", \"path\": \"" + misc +
                    "\", \"maxfiles\": 0}]}");
    bbs.PutData("sysop.dir", fx::AreaList({}));
    bbs.PutData("misc.dir", fx::AreaList({}));
    // Three days back, so that the file's own date cannot be mistaken for the day of the run when
    // actualdate is read.
    PutFile(sysop + "new.zip", 5, 86400 * 3);
    PutFile(sysop + "Upper.zip", 5, 86400);
    PutFile(misc + "m.zip", 5, 86400);
    e2e::RunResult r = AddRun(bbs);
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string list = bbs.GetData("sysop.dir");
    ASSERT_EQ(list.size(), 2 * kEntrySize);
    const std::string e = fx::Record(list, 1, kEntrySize);
    EXPECT_EQ(EntryName(list, 1), "NEW     .ZIP");
    EXPECT_EQ(fx::FieldText(e, up::upby, up::upby_len), "Sysop #1");
    EXPECT_EQ(fx::FieldText(e, 118, 9), DateOf(86400 * 3));
    EXPECT_EQ(Count(bbs.GetData("misc.dir")), 0u);
    const std::string log = e2e::Log(bbs);
    // The reason ends with a command that would cure it. The program only prints the command; the
    // name on disk is left for the operator to change.
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + sysop + "Upper.zip -- WWIV 5 opens an area's "
                                   "files by their lower-case names and could not open it -- mv -n " +
                                   sysop + "Upper.zip " + sysop + "upper.zip."))
        << log;
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + misc + "m.zip -- the area holds its maxfiles "
                                   "of 0 entries"))
        << log;
}

// ---- What is not added ------------------------------------------------------------

TEST(AddNew, EachFileItWillNotAddIsSaidAndLeftAsItIs) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    bbs.AddArea("ONE", fx::AreaList({}));
    const std::string dir = bbs.main + "files/ONE/";
    // `name` is the exact name made on disk. `why` is compared as the text straight after the " --
    // " of the log line, so it may stop short of the full reason but must match from its first
    // character.
    struct Refused {
        std::string name;
        std::string why;  // the start of the line's reason
    };
    // Every row breaks one rule, and a name that breaks several would depend on the order of the
    // program's checks. The reserved names come in both cases, and "one.dir" is refused because it
    // matches the list of area ONE. The Twin rows need a file system that tells upper from lower
    // case, or they would be one file.
    const std::vector<Refused> table = {
        {"toolongname.zip", "its name has more than 8 characters before the dot"},
        {"a.abcd", "its name has more than 3 characters after the dot"},
        {"foo.tar.gz", "its name has more than one dot"},
        {"trail.", "its name ends in a dot"},
        {"-dash.zip", "its name begins with \"-\""},
        {"@at.zip", "its name begins with \"@\""},
        {" lead.zip", "its name begins with \" \""},
        {"sp ace.zip", "its name holds \" \""},
        {"semi;c.zip", "its name holds \";\""},
        {"plus+.zip", "its name holds \"+\""},
        {"q'uote.zip", "its name holds \"'\""},
        {"eq=.zip", "its name holds \"=\""},
        {"br[a].zip", "its name holds \"[\""},
        {"hi\x80.zip", "its name holds a byte WWIV 5 refuses"},
        {"tab\t.zip", "its name holds a byte WWIV 5 refuses"},
        {"con.zip", "its name is a DOS device's"},
        {"LPT1", "its name is a DOS device's"},
        {".hidden", "its name begins with a dot"},
        {"files.bbs", "it is a file of the BBS's or a file's description"},
        {"FILE_ID.DIZ", "it is a file of the BBS's or a file's description"},
        {"00_index.txt", "it is a file of the BBS's or a file's description"},
        {"DIRVELOX.LOG", "it is one of this program's files"},
        {"one.dir", "it is the name of an area's list"},
        {"empty.zip", "it is empty"},
        {"link.zip", "it is a symbolic link"},
        {"pipe.zip", "it is no regular file"},
        {"huge.zip", "it holds 4 GiB or more"},
        {"Twin.zip", "another name on disk differs from it in case only; neither is added"},
        {"TWIN.ZIP", "another name on disk differs from it in case only; neither is added"},
    };
    for (const Refused& c : table) {
        const std::string path = dir + c.name;
        if (c.name == "link.zip") {
            // The target is a relative name, so it resolves inside the same directory. good.zip is
            // written only after this loop; a link may be made before its target exists.
            ASSERT_EQ(::symlink("good.zip", path.c_str()), 0);
        } else if (c.name == "pipe.zip") {
            // Opening a pipe to read waits until someone opens it for writing, and nobody does
            // here, so a program that opened it before looking at its type would hang.
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (c.name == "huge.zip") {
            // Growing the empty file by truncate makes it sparse, so it takes almost no disk
            // space. 4 GiB is 4294967296, one more than the 32-bit numbytes field can hold. The LL
            // keeps the shift from overflowing an int.
            fx::WriteFile(path, "");
            ASSERT_EQ(::truncate(path.c_str(), 4LL << 30), 0);
        } else {
            PutFile(path, c.name == "empty.zip" ? 0 : 3, 5000);
        }
    }
    // One acceptable file among the refused ones shows that a refusal does not stop the rest: the
    // list must end with exactly this entry.
    PutFile(dir + "good.zip", 3, 5000);
    // Subdirectories are no files, and are passed by without a line.
    fx::MakeDirs(dir + "old files/");
    // A directory whose name would be refused as a file's, once for its space and once for its
    // leading dot, must still leave no trace in the log.
    fx::MakeDirs(dir + ".git/");
    e2e::RunResult r = AddRun(bbs, {"--json", bbs.root + "run.json"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.err, "") << "a file not added is no finding for the summary";
    const std::string list = bbs.GetData("ONE.DIR");
    ASSERT_EQ(list.size(), 2 * kEntrySize);
    EXPECT_EQ(EntryName(list, 1), "GOOD    .ZIP");
    const std::string log = e2e::Log(bbs);
    std::string shown;
    for (const Refused& c : table) {
        SCOPED_TRACE(c.name);
        std::string name;
        // The log shows control bytes as "?", so "tab\t.zip" is looked for as "tab?.zip". Bytes of
        // 128 and above are kept; the loop variable is unsigned so that they do not count as
        // negative and fall below 32.
        for (unsigned char ch : c.name) name += ch < 32 || ch == 127 ? '?' : static_cast<char>(ch);
        EXPECT_TRUE(e2e::Contains(log, "Not adding " + dir + name + " -- " + c.why)) << log;
        EXPECT_TRUE(fx::FileExists(dir + c.name) || c.name == "link.zip") << "never renamed";
    }
    EXPECT_FALSE(e2e::Contains(log, "old files")) << log;
    EXPECT_FALSE(e2e::Contains(log, ".git")) << log;
    const std::string json = fx::ReadFile(bbs.root + "run.json");
    // One JSON record for each refused file, both Twins included, and none for the two
    // subdirectories.
    EXPECT_EQ(e2e::CountOf(json, "\"not_added\""), table.size()) << json;
    EXPECT_EQ(e2e::CountOf(json, "\"added\""), 1u);
}

TEST(AddNew, AFileThatChangedWithinDvxAddAfterMayStillBeArrivingAndWaits) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    bbs.AddArea("ONE", fx::AreaList({}));
    // A copy that kept its old time: the change time is now.
    PutFile(bbs.main + "files/ONE/copied.zip", 3, 86400);
    // Run directly and not through AddRun, so that the default of 600 seconds applies.
    e2e::RunResult r = e2e::Run(bbs, {"--add-new", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(Count(bbs.GetData("ONE.DIR")), 0u);
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "Not adding " + bbs.main + "files/ONE/copied.zip -- it changed less "
                                             "than 600 seconds ago and may still be arriving"));
    e2e::RunOpts opts;
    // Nothing on disk is touched between the two runs, so the setting alone makes the difference.
    opts.env = {{"DVX_ADD_AFTER", std::string("0")}};
    r = e2e::Run(bbs, {"--add-new", "/C!"}, opts);
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(Count(bbs.GetData("ONE.DIR")), 1u);
}

// ---- Areas of one directory, maxfiles ---------------------------------------------

TEST(AddNew, OfTwoAreasOfOneDirectoryTheFirstTakesTheFilesThatNeitherLists) {
    // Whether x.zip is new to FIRST depends on what SECOND lists. With both lists read, only y.zip
    // is new. With SECOND's list missing nobody can tell, so neither file may be added.
    for (bool second_readable : {true, false}) {
        SCOPED_TRACE(second_readable ? "both lists read" : "the second list is missing");
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        const std::string path = bbs.AddArea("FIRST", fx::AreaList({}));
        std::string dirs = bbs.GetData("DIRS.DAT");
        // The second record reuses the path of the first, which is what makes two areas share one
        // directory.
        dirs += fx::DirRec("Second", "SECOND", path);
        bbs.PutData("DIRS.DAT", dirs);
        const std::string second = fx::AreaList({Listed("X.ZIP")});
        if (second_readable) bbs.PutData("SECOND.DIR", second);
        PutFile(path + "x.zip", 3, 5000);
        PutFile(path + "y.zip", 3, 5000);
        e2e::RunResult r = AddRun(bbs);
        const std::string first = bbs.GetData("FIRST.DIR");
        if (second_readable) {
            ASSERT_EQ(r.code, 0) << r.Describe();
            ASSERT_EQ(first.size(), 2 * kEntrySize);
            EXPECT_EQ(EntryName(first, 1), "Y       .ZIP");
            // SECOND neither loses its entry nor gets y.zip as well: a file that neither area
            // lists goes to one list only.
            EXPECT_EQ(bbs.GetData("SECOND.DIR").size(), second.size());
            EXPECT_EQ(Count(bbs.GetData("SECOND.DIR")), 1u);
        } else {
            EXPECT_EQ(first.size(), kEntrySize);
            EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "Area FIRST: no file is added to its "
                                                     "directory: area SECOND has the same "
                                                     "directory, and its list"))
                << e2e::Log(bbs);
        }
    }
}

TEST(AddNew, MaxfilesIsCountedAfterTheRemovalsAndTheNewestGoIn) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    bbs.AddArea("ONE", fx::AreaList({Listed("A.ZIP"), Listed("GONE.ZIP"), Listed("B.ZIP")}));
    // The list is full at the start: three entries and a maxfiles of 3. Removing GONE.ZIP, which
    // has no file, leaves two and so room for one, and newer.zip takes it ahead of older.zip.
    // Counting before the removal would refuse both.
    SetMaxfiles(bbs, 0, 3);
    const std::string dir = bbs.main + "files/ONE/";
    PutFile(dir + "A.ZIP", 3, 9000);
    PutFile(dir + "B.ZIP", 3, 9000);
    PutFile(dir + "older.zip", 3, 3000);
    PutFile(dir + "newer.zip", 3, 1000);
    e2e::RunResult r = AddRun(bbs, {"--remove-missing"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string list = bbs.GetData("ONE.DIR");
    ASSERT_EQ(Count(list), 3u);
    EXPECT_EQ(EntryName(list, 1), "NEWER   .ZIP");
    // Entries that were there before keep their own spelling; only the added one has the padded
    // name.
    EXPECT_EQ(EntryName(list, 2), "A.ZIP");
    EXPECT_EQ(EntryName(list, 3), "B.ZIP");
    const std::string log = e2e::Log(bbs);
    // The log follows the same order as the count: the removal first, then the addition it made
    // room for.
    EXPECT_LT(log.find("Removing GONE.ZIP"), log.find("Adding NEWER.ZIP")) << log;
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + dir + "older.zip -- the area holds its "
                                   "maxfiles of 3 entries with the newer files added"))
        << log;
}

// ---- The uploader and the nodes ----------------------------------------------------

TEST(AddNew, AnUploaderWithoutARecordAddsNothingAndAUserListThatCannotBeOpenedEndsTheRun) {
    {
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        bbs.AddArea("ONE", fx::AreaList({}));
        PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
        // The user list holds one user, so #5 does not exist. The run reports an error and exits
        // with 8, but adds nothing under a made-up name.
        e2e::RunResult r = AddRun(bbs, {"--uploader", "5"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(Count(bbs.GetData("ONE.DIR")), 0u);
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "ERR: " + bbs.data + "USER.LST has no user #5 "
                                                 "with a name -- no file is added in this run."))
            << e2e::Log(bbs);
    }
    {
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.AddArea("ONE", fx::AreaList({}));
        PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
        const std::string list = bbs.GetData("ONE.DIR");
        // bbs.Users was not called, so there is no USER.LST to open. This is another case than a
        // missing user: the run ends with 14 and the list stays byte for byte as it was.
        e2e::RunResult r = AddRun(bbs);
        EXPECT_EQ(r.code, 14) << r.Describe();
        EXPECT_EQ(bbs.GetData("ONE.DIR"), list);
    }
    {
        e2e::Bbs bbs;
        bbs.Chain();
        // Users are numbered from 1, so 0 is turned down as an option value and the run exits with
        // 64.
        e2e::RunResult r = e2e::Run(bbs, {"--add-new", "--uploader=0"});
        EXPECT_EQ(r.code, 64) << r.Describe();
    }
    {
        // A name of 30 characters and " #1000": the name is cut, " #1000" kept.
        e2e::Bbs bbs;
        bbs.Chain();
        // The first name belongs to user #1, so the last of 1000 is user #1000, the shortest round
        // number that makes the suffix six characters long.
        std::vector<std::string> users(1000, "NOBODY");
        users.back() = "ABCDEFGHIJ KLMNOPQRS-TUVWX.YZA";
        bbs.Users(users);
        bbs.AddArea("ONE", fx::AreaList({}));
        PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
        e2e::RunResult r = AddRun(bbs, {"--uploader", "1000"});
        ASSERT_EQ(r.code, 0) << r.Describe();
        const std::string e = fx::Record(bbs.GetData("ONE.DIR"), 1, kEntrySize);
        // The 30-character name loses its last letter: 29 characters and the 6 of " #1000" make
        // 35. Cutting the joined text at its end instead would damage the user number.
        EXPECT_EQ(fx::FieldText(e, up::upby, up::upby_len), "Abcdefghij Klmnopqrs-Tuvwx.Yz #1000");
        EXPECT_EQ(fx::U16(e, up::ownerusr), 1000);
    }
}

// instance.dat: 100 bytes a node, flags at 4 (0x0001 online), loc at 6
// (43 uploading), last_update at 10.
std::string Instance(std::uint16_t flags, std::uint16_t loc, long ago) {
    std::string r(100, '\0');
    fx::PutU16(r, 0, 2);
    fx::PutU16(r, 4, flags);
    fx::PutU16(r, 6, loc);
    fx::PutU32(r, 10, static_cast<std::uint32_t>(std::time(nullptr) - ago));
    return r;
}

TEST(AddNew, WhileANodeUploadsNothingIsAdded) {
    struct Case {
        const char* what;
        std::string instance;
        std::uint32_t added;
    };
    // Adding is held back only when a node is online, at the uploading location and recently
    // updated, all at once. Each later row breaks one of the three: the record is 7200 seconds old
    // instead of 60, the location is 42 instead of 43, or the online flag is clear.
    const std::vector<Case> cases = {
        {"a node online and uploading", Instance(0, 0, 0) + Instance(1, 43, 60), 0},
        {"a node uploading, updated two hours ago", Instance(1, 43, 7200), 1},
        {"a node online elsewhere", Instance(1, 42, 60), 1},
        {"a node offline", Instance(0, 43, 60), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        bbs.AddArea("ONE", fx::AreaList({}));
        bbs.PutData("instance.dat", c.instance);
        PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
        e2e::RunResult r = AddRun(bbs);
        // Holding back is no error: the run exits with 0 in every row, and the file is left for a
        // later run.
        ASSERT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(Count(bbs.GetData("ONE.DIR")), c.added);
        if (c.added == 0) {
            EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "--add-new: no file is added in this run: "
                                                     "node 2 is uploading"))
                << e2e::Log(bbs);
        }
    }
}

// A list the BBS writes during the run is worked on again after the move:
// it gets the entries the pass made for it, unless the BBS has listed their
// files itself by then.
TEST(AddNew, AListTheBbsWritesDuringTheRunKeepsItsNewEntriesUnlessItListsTheirFiles) {
    // CALLER.ZIP is unrelated to the pass, so both additions must survive. NEW.ZIP names the very
    // file the pass has made an entry for, in capitals where the disk has new.zip, and must not be
    // listed twice.
    for (const char* upload : {"CALLER.ZIP", "NEW.ZIP"}) {
        SCOPED_TRACE(upload);
        e2e::Bbs bbs;
        bbs.Chain();
        bbs.Users({"SYSOP"});
        bbs.AddArea("ONE", fx::AreaList({Listed("WAIT.ZIP"), Listed("HOLD.ZIP")}));
        const std::string dir = bbs.main + "files/ONE/";
        PutFile(dir + "WAIT.ZIP", 3, 9000);
        PutFile(dir + "HOLD.ZIP", 3, 9000);
        PutFile(dir + "new.zip", 7, 5000);
        // The run waits on this pipe when it comes to HOLD.ZIP, which gives the test a fixed
        // moment to write the list while the pass is under way.
        const std::string fifo = bbs.root + "hold";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = Rested();
        opts.env.push_back({"DVX_SEAM_HOLD_FIFO", fifo});
        opts.env.push_back({"DVX_SEAM_HOLD_STATUS", std::string("HOLD.ZIP")});
        opts.timeout_s = 30;
        // Set by the thread when the run has ended, and handed to OpenWriteEnd so that it need not
        // wait forever for a run that never opened the pipe.
        std::atomic<bool> done{false};
        e2e::RunResult r;
        std::thread run([&] {
            r = e2e::Run(bbs, {"--add-new", "/S", "/C!"}, opts);
            done = true;
        });
        int writer = e2e::OpenWriteEnd(fifo, done);
        ASSERT_GE(writer, 0) << "the pass never asked for HOLD.ZIP";
        // A node's upload: the list locked, read, the entry added, written back.
        const std::string path = bbs.data + "ONE.DIR";
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Taking the lock without waiting must succeed: the held run may not keep the list locked
        // while it looks at files, or a node could not record an upload.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        // Reading through a second descriptor does not drop the lock, since flock ties it to the
        // open file behind `fd`. It is released when `fd` is closed, before the run is let go on.
        std::string list = fx::ReadFile(path);
        list += fx::Entry(upload, "Uploaded during the run", "12/20/26", "CALLER #7", 0, 7,
                          789300000u, 7);
        // The header has to say 3 to take in the appended entry: WAIT.ZIP, HOLD.ZIP and the
        // upload.
        fx::PutU32(list, up::numbytes, 3);
        ASSERT_EQ(::pwrite(fd, list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
        ::close(fd);
        ::close(writer);
        // `r` is filled in by the thread and may be read only after this.
        run.join();
        EXPECT_EQ(r.code, 0) << r.Describe();
        const std::string got = bbs.GetData("ONE.DIR");
        const bool listed_by_bbs = std::string(upload) == "NEW.ZIP";
        // Three entries after the node's write, and a fourth only if the pass's own NEW.ZIP is
        // still needed.
        ASSERT_EQ(Count(got), listed_by_bbs ? 3u : 4u) << e2e::Log(bbs);
        // `k` walks the expected order. The entry of the pass stands directly after the header, if
        // it is there at all, and the rest move down by one.
        std::size_t k = 1;
        if (!listed_by_bbs) {
            EXPECT_EQ(EntryName(got, k++), "NEW     .ZIP");
        }
        EXPECT_EQ(EntryName(got, k++), "WAIT.ZIP");
        EXPECT_EQ(EntryName(got, k++), "HOLD.ZIP");
        EXPECT_EQ(EntryName(got, k), upload) << "the upload is kept";
        if (listed_by_bbs) {
            EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "0 of the 1 file(s) added to it are in it now"))
                << e2e::Log(bbs);
        }
    }
}

// ---- A dry run, and a run cut off -------------------------------------------------

TEST(AddNew, ADryRunShowsEveryAdditionAndRefusalAndWritesNoList) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    bbs.AddArea("ONE", fx::AreaList({Listed("A.ZIP")}));
    PutFile(bbs.main + "files/ONE/A.ZIP", 3, 5000);
    PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
    PutFile(bbs.main + "files/ONE/too.long.zip", 3, 5000);
    const std::string list = bbs.GetData("ONE.DIR");
    e2e::RunResult r = AddRun(bbs, {"--dry-run"});
    ASSERT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("ONE.DIR"), list);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, kFix + "Adding NEW.ZIP -- ")) << log;
    EXPECT_TRUE(e2e::Contains(log, "Not adding " + bbs.main + "files/ONE/too.long.zip -- ")) << log;
    // An addition counts as a changed entry in the summary; the refused file does not count.
    EXPECT_TRUE(e2e::Contains(r.err, "dry run: would change 1 entry in 1 list")) << r.err;
}

// The grown list is written in place through the journal: a run killed in
// that write leaves the next start the old list, and the run after adds.
TEST(AddNew, ARunKilledWhileTheListGrowsIsSettledByTheNextStart) {
    e2e::Bbs bbs;
    bbs.Chain();
    bbs.Users({"SYSOP"});
    std::vector<std::string> entries;
    for (int i = 0; i < 50; i++) entries.push_back(Listed("F" + std::to_string(i) + ".ZIP"));
    bbs.AddArea("ONE", fx::AreaList(entries));
    // Every listed file exists on disk, so new.zip is the only reason for the list to change.
    for (int i = 0; i < 50; i++) PutFile(bbs.main + "files/ONE/F" + std::to_string(i) + ".ZIP", 3, 9000);
    PutFile(bbs.main + "files/ONE/new.zip", 3, 5000);
    const std::string list = bbs.GetData("ONE.DIR");
    char real[4096];
    // The list's resolved path tells the seam which write to hold. realpath fails on a file that
    // does not exist, so the area must be set up before this.
    ASSERT_NE(::realpath((bbs.data + "ONE.DIR").c_str(), real), nullptr);
    const std::string fifo = bbs.root + "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = Rested();
    opts.env.push_back({"DVX_SEAM_HOLD_FIFO", fifo});
    opts.env.push_back({"DVX_SEAM_HOLD_WRITE_TO", std::string(real)});
    opts.timeout_s = 30;
    std::atomic<bool> done{false};
    e2e::RunResult held;
    std::thread run([&] {
        held = e2e::Run(bbs, {"--add-new", "/C!"}, opts);
        done = true;
    });
    int writer = e2e::OpenWriteEnd(fifo, done);
    ASSERT_GE(writer, 0) << "the move never wrote the list";
    // e2e::Run gives its result only once the process has ended, so the process is looked up by
    // its directory. The kill comes before the pipe is closed, or the run could go on and finish
    // its write.
    pid_t pid = e2e::ProcessIn(bbs.main);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::close(writer);
    run.join();
    EXPECT_EQ(held.signal, SIGKILL);
    // The list must already differ when the process dies. Otherwise the comparison after the next
    // start would pass without anything having been put back.
    EXPECT_NE(bbs.GetData("ONE.DIR"), list) << "the kill came before the write";

    // This start has no --add-new, so it can only settle the cut-off write and cannot add the file
    // again and hide a failed recovery.
    e2e::RunResult r = e2e::Run(bbs, {"/C!"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("ONE.DIR"), list) << "the next start puts the list back";
    r = AddRun(bbs);
    ASSERT_EQ(r.code, 0) << r.Describe();
    const std::string grown = bbs.GetData("ONE.DIR");
    ASSERT_EQ(Count(grown), 51u);
    EXPECT_EQ(EntryName(grown, 1), "NEW     .ZIP");
    // From record 2 on, the grown list equals the old one from record 1 on: the 50 entries moved
    // down by one and none changed. The header is left out because its count went from 50 to 51.
    EXPECT_EQ(grown.substr(2 * kEntrySize), list.substr(kEntrySize));
}

}  // namespace
