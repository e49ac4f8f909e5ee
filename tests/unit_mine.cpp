// The text and date helpers, and the log and debug channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "dirvelox.h"
#include "fixtures.h"

namespace {

// Compares the text and date helpers with tables of input and expected output, then checks the log
// channel by reading back the bytes it wrote. The log tests each get a fresh temporary directory,
// which SetUp makes current before it opens the log there. Contents flushes before it reads, so an
// expected string stands for the whole log so far. OkLogEntry and the working directory belong to
// the whole process, so TearDown resets both for whatever test runs next.
struct TextCase {
    const char* in;
    const char* out;
};

TEST(Helpers, StripNewlineDropsTheLastCharacterWhateverItIs) {
    const TextCase cases[] = {
        {"C:\\WWIV\\DATA\\", "C:\\WWIV\\DATA"},
        {"C:\\WWIV\\DATA\\\n", "C:\\WWIV\\DATA\\"},
        {"LAST", "LAS"},
        {"A", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StripNewline(c.in), c.out) << c.in;
}

TEST(Helpers, StripSpaceWalksThirteenBytesUpToTheFirstNul) {
    char field[14] = {};
    std::memcpy(field, "FILE 1  .ZIP", 12);  // three blanks, then the NUL
    EXPECT_EQ(StripSpace(field), "FILE1.ZIP");
    // Byte 13 keeps its NUL from the initialiser; the 13 bytes before it are all blanks, so
    // nothing is left.
    std::memset(field, ' ', 13);
    EXPECT_EQ(StripSpace(field), "");
    // No NUL in the 13 bytes: all of them, nothing behind.
    std::memcpy(field, "ABCDEFGHIJKLMN", 14);
    // The N has overwritten the terminator at index 13, so only the count of 13 can end the walk
    // here.
    EXPECT_EQ(StripSpace(field), "ABCDEFGHIJKLM");
}

// The file an entry names: blanks out first, then one trailing dot, as
// WWIV 5 finds "readme" stored as "README  .   ".
TEST(Helpers, AnEntrysFileDropsItsBlanksAndThenATrailingDot) {
    const struct {
        const char* stored;
        const char* file;
    } cases[] = {
        {"README  .   ", "README"}, {"README.", "README"}, {"TOOLS   .ZIP", "TOOLS.ZIP"},
        {"A.B.", "A.B"},          {"..", "."},           {"        ", ""},
        {".", ""},
    };
    for (const auto& c : cases) {
        char field[14] = {};
        std::memcpy(field, c.stored, std::strlen(c.stored));
        EXPECT_EQ(EntryFileName(field), c.file) << c.stored;
    }
}

// The names of a directory by folded form: an entry's field finds the file
// it names whatever its case (A to Z only), names that differ in case only
// are one group, and a field of 13 bytes with no NUL is read no further.
TEST(Helpers, FoldedNamesFindAnEntrysFileInAnyCaseAndGroupCaseTwins) {
    FoldedNames names;
    names.Assign({"tools.zip", "README", "Pic.GIF", "PIC.gif", "\xC4" "ble.txt", "long.name.txt"});
    const struct {
        const char* stored;
        long group;  // -1: no name on disk
    } cases[] = {
        {"TOOLS   .ZIP", 0}, {"README  .   ", 1}, {"PIC     .GIF", 2},
        {"\xC4" "BLE    .TXT", 3}, {"\xE4" "BLE    .TXT", -1}, {"LONG.NAME.TXT", 4},
        {"TOOLS   .ARJ", -1}, {"            ", -1},
    };
    for (const auto& c : cases) {
        char field[13];
        std::memcpy(field, c.stored, sizeof field);
        EXPECT_EQ(names.FindEntry(field), c.group) << c.stored;
    }
    EXPECT_EQ(names.Groups(), 5u);
    EXPECT_EQ(names.GroupOf(3), names.GroupOf(2));
    EXPECT_EQ(names.Count(names.GroupOf(2)), 2);
    EXPECT_EQ(names.Count(names.GroupOf(0)), 1);
    EXPECT_EQ(names.Find("Tools.Zip"), 0);
    FoldedNames none;
    none.Assign({});
    EXPECT_EQ(none.FindEntry("TOOLS   .ZIP"), -1);
}

// Names of any length are found, those too long to sit in the table's own
// places too; the removals and the additions of one listing share a table.
TEST(Helpers, FoldedNamesOfAnyLengthAndOneTablePerListing) {
    const std::vector<std::string> listing = {
        std::string(16, 'a'), std::string(17, 'b'), std::string(24, 'c'),
        "A-Name-Of-Forty-Characters-For-The-Test.", "a-name-of-forty-characters-for-the-test."};
    FoldedNames names;
    names.Assign(listing);
    EXPECT_EQ(names.Groups(), 4u);
    EXPECT_EQ(names.Find(std::string(16, 'A')), 0);
    EXPECT_EQ(names.Find(std::string(17, 'B')), 1);
    EXPECT_EQ(names.Find(std::string(24, 'C')), 2);
    EXPECT_EQ(names.Find(std::string(15, 'a')), -1);
    EXPECT_EQ(names.Find(std::string(16, 'b')), -1);
    EXPECT_EQ(names.Find(std::string(23, 'C')), -1);
    EXPECT_EQ(names.Find(std::string(25, 'c')), -1);
    EXPECT_EQ(names.Count(names.Find("A-NAME-OF-FORTY-CHARACTERS-FOR-THE-TEST.")), 2);

    std::shared_ptr<const FoldedNames> first = FoldedListing(listing);
    EXPECT_EQ(FoldedListing(listing), first);
    std::vector<std::string> other = listing;
    other.back() = "another.txt";
    std::shared_ptr<const FoldedNames> second = FoldedListing(other);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->Find("ANOTHER.TXT"), 4);
    EXPECT_EQ(first->Find("ANOTHER.TXT"), -1);
}

// A star cuts the text from its own place on, while a text without one keeps even its newline. A
// colour mark takes the character behind it along, or goes alone at the end of the text.
TEST(Helpers, StripStarAndStripColor) {
    const TextCase star[] = {
        {"UPLOADS*\n", "UPLOADS"},
        {"UPLOADS\n", "UPLOADS\n"},
        {"*UPLOADS", ""},
    };
    for (const auto& c : star) EXPECT_EQ(StripStar(c.in), c.out) << c.in;
    // The literals are split because "\x031" would be read as a single hex escape.
    const TextCase colour[] = {
        {"\x03" "1HI", "HI"},
        {"\x03" "1", ""},
        {"A\x03", "A"},
        {"", ""},
    };
    for (const auto& c : colour) EXPECT_EQ(StripColor(c.in), c.out) << c.in;
}

TEST(Helpers, CenteringCountsVisibleCharacters) {
    // The indent is 40 less half the length: 40 - 12 = 28 here, and 40 - 18 = 22 for 36
    // characters.
    EXPECT_EQ(CenterText(std::string(24, 'T')), std::string(28, ' ') + std::string(24, 'T'));
    EXPECT_EQ(CenterText(std::string(36, 'T')), std::string(22, ' ') + std::string(36, 'T'));
    // The string is 26 bytes long, but the two colour bytes take no column, so the indent stays
    // 28.
    std::string coloured = "\x03" "2" + std::string(24, 'T');
    EXPECT_EQ(CenterText(coloured), std::string(28, ' ') + coloured);
    // A text as wide as the line gets no indent, and is not cut.
    EXPECT_EQ(CenterText(std::string(90, 'T')), std::string(90, 'T'));
    // 18 and 19 characters both give 31, as 40 less half the length rounded down. For 80 that
    // would be 0, which is raised to 1.
    EXPECT_EQ(center("A MORVANE RELEASE!", 80), 31);
    EXPECT_EQ(center(std::string(19, 'x'), 80), 31);
    EXPECT_EQ(center(std::string(80, 'x'), 80), 1);  // never column 0
}

TEST(Helpers, DatesRoundTripWithTheYearWithinItsCentury) {
    const TextCase cases[] = {
        {"06/15/1995", "06/15/95"},
        {"01/01/1980", "01/01/80"},
        {"12/31/1999", "12/31/99"},
        {"02/29/2000", "02/29/00"},
        {"07/04/2024", "07/04/24"},
        // Two-digit years: 80..99 are 19xx, 00..79 are 20xx.
        {"06/15/95", "06/15/95"},
        {"07/04/24", "07/04/24"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daten_to_date(static_cast<std::uint32_t>(DateToDaten(c.in))), c.out) << c.in;
    // The round trip prints only two year digits and so cannot tell 1924 from 2024; the split date
    // shows the century.
    DosDateTime d = dos_localtime(DateToDaten("07/04/24"));
    EXPECT_EQ(d.year, 2024);
    d = dos_localtime(DateToDaten("06/15/95"));
    EXPECT_EQ(d.year, 1995);
}

TEST(Helpers, DateToDatenKeepsTheTimeOfDay) {
    DosDateTime now = dos_localtime(dos_time());
    DosDateTime d = dos_localtime(DateToDaten("06/15/1995"));
    EXPECT_EQ(d.hour, now.hour);
    EXPECT_EQ(d.minute, now.minute);
}

// ---- Log and debug channel, in a directory of their own -----------------

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/dvx-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_, sizeof old_), old_);
        // The log is opened by a relative name, so the change of directory has to come first.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_TRUE(OpenLog("DIRVELOX.LOG"));
        OkLogEntry = 1;
    }
    void TearDown() override {
        OkLogEntry = 1;
        CloseLog();

        // Leave the directory before it is deleted, so that the next test starts from one that
        // exists.
        EXPECT_EQ(chdir(old_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string Contents() {
        FlushLog();
        return fx::ReadFile(dir_ + "/DIRVELOX.LOG");
    }
    std::string dir_;
    char old_[4096];
};

TEST_F(LogTest, OrdinaryLinesEndInCrLfAndTakeNoSecondFormatting) {
    // The argument itself holds "%s": a second formatting pass would try to expand it.
    Log("Processing dir: %s", "100%s");
    Log("\n[opened]");
    EXPECT_EQ(Contents(), "Processing dir: 100%s\r\n\r\n[opened]\r\n");
}

TEST_F(LogTest, DebugLinesNeedTheSwitchFileAndPassTheLogSwitch) {
    Debug("not written");
    fx::WriteFile(dir_ + "/DEBUG.XXX", "");
    Log("/L  -- Turning off log file entries.");
    // From here on Log writes nothing, while Debug still gets its line through and leaves the
    // switch at 0.
    OkLogEntry = 0;
    Debug("Using %s", "X");
    Log("suppressed");
    // The text's own newline and the line's end each become CR LF, which leaves an empty line
    // behind the prefix.
    Debug("\n");
    EXPECT_EQ(OkLogEntry, 0);
    EXPECT_EQ(Contents(),
              "/L  -- Turning off log file entries.\r\nDEBUG: Using X\r\nDEBUG: \r\n\r\n");
}

TEST_F(LogTest, FileExistLogsTheReasonButNeverForTheMarkerFile) {
    EXPECT_EQ(FileExist("DIRVELOX.BUP"), 0);
    EXPECT_EQ(FileExist("CHAIN.TXT"), 0);
    EXPECT_EQ(FileExist("."), 1);  // a directory counts as existing
    // Comparing the whole log proves that the missing DIRVELOX.BUP left no line.
    EXPECT_EQ(Contents(), "ERR: Dirvelox could not locate CHAIN.TXT!\r\n");
}

TEST_F(LogTest, SystemErrorExplainsFiveKindsAndNothingElse) {
    SystemError(DOSERR_ACCESS_DENIED, "X.DIR");
    SystemError(DOSERR_INSUFFICIENT_MEMORY, "ARJ");
    SystemError(DOSERR_BAD_ENVIRONMENT, "cmd");
    SystemError(DOSERR_BAD_FORMAT, "cmd");
    // This code adds no line: the expected log ends with the message for DOSERR_BAD_FORMAT.
    SystemError(DOSERR_DISK_FULL, "cmd");
    EXPECT_EQ(Contents(),
              "ERR: Permission to access X.DIR denied!\r\n"
              "ERR: ARJ requires more memory free to run!\r\n"
              "ERR: Dirvelox system error (ARGLIST). Please notify Orvald!\r\n"
              "ERR: Dirvelox system error (NOEXEC). Please notify Orvald!\r\n");
}

TEST_F(LogTest, SystemExecuteLogsTheCommandAndJudgesOnlyTheStart) {
    fx::WriteFile(dir_ + "/DEBUG.XXX", "");
    setenv("COMSPEC", "/bin/sh", 1);
    EXPECT_EQ(SystemExecute("exit %d", 3), 1);  // a failing command still ran
    // With an interpreter that does not exist the start itself fails: the result is 0, and the log
    // names the command, not the interpreter.
    setenv("COMSPEC", (dir_ + "/NOSUCH.COM").c_str(), 1);
    EXPECT_EQ(SystemExecute("true"), 0);
    unsetenv("COMSPEC");
    std::string log = Contents();
    EXPECT_NE(log.find("DEBUG: CommandLine: exit 3\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERR: Dirvelox could not locate true!\r\n"), std::string::npos) << log;
}

}  // namespace
