// The processing screen as it lands in the video page: texts, columns, lines
// and colours, the wrap at column 80 and the stop at the page's last cell.
// Unit tests run without a terminal, so nothing is drawn and the banner does
// not wait; the page is what a terminal would be shown.
#include <gtest/gtest.h>

#include <string>

#include "dirvelox.h"

namespace {

// The text in the page from column `col` of line `line` (both from 1).
std::string PageText(int col, int line, int len) {
    std::string s;
    for (int i = 0; i < len; ++i) {
        const int cell = (line - 1) * VID_COLS + (col - 1) + i;
        s += static_cast<char>(vid_cell(cell % VID_COLS, cell / VID_COLS) & 0xFF);
    }
    return s;
}

// The attribute of each of `len` cells from column `col` of line `line`, or
// -1 when they differ.
int PageAttr(int col, int line, int len) {
    int attr = -2;
    for (int i = 0; i < len; ++i) {
        const int cell = (line - 1) * VID_COLS + (col - 1) + i;
        const int a = vid_cell(cell % VID_COLS, cell / VID_COLS) >> 8;
        if (attr == -2) attr = a;
        if (a != attr) return -1;
    }
    return attr;
}

class ProcessingScreen : public ::testing::Test {
protected:
    void SetUp() override {
        saved_direct_ = DIRECT;
        DIRECT = 1;
        vid_clear();
    }
    void TearDown() override { DIRECT = saved_direct_; }

private:
    std::uint8_t saved_direct_ = 1;
};

struct Placed {
    const char* what;
    int col, line;
    std::string text;
    int colour;
};

TEST_F(ProcessingScreen, FixedTextsStandAtTheirPlacesInTheirColours) {
    DrawProcessingScreen("/S /C! ", 7);
    const Placed table[] = {
        {"title", 1, 1, "Dirvelox v1.10 is now processing your file entries!", 12},
        {"switches label", 1, 3, "Command line switches used:", 5},
        {"command-line echo", 29, 3, "/S /C! ", 13},
        {"directory label", 1, 4, "DIRECTORY:", 2},
        {"file label", 1, 5, "     FILE:", 3},
        {"directory brackets", 60, 4, "(", 5},
        {"directory brackets", 64, 4, "of", 5},
        {"directory brackets", 69, 4, ")", 5},
        {"directory total", 66, 4, "007", 13},
        {"file brackets", 60, 5, "(", 4},
        {"file brackets", 64, 5, "of", 4},
        {"file brackets", 69, 5, ")", 4},
        {"entry number", 61, 5, "000", 12},
        {"entry count", 66, 5, "000", 12},
        {"banner, last frame white", 31, 6, "A MORVANE RELEASE!", 15},
    };
    for (const Placed& p : table) {
        const int len = static_cast<int>(p.text.size());
        EXPECT_EQ(PageText(p.col, p.line, len), p.text) << p.what;
        EXPECT_EQ(PageAttr(p.col, p.line, len), p.colour) << p.what;
    }
    // The directory number stays blank until the first directory.
    EXPECT_EQ(PageText(61, 4, 3), "   ");
    // The credit line is there, in yellow.
    EXPECT_NE(PageText(1, 2, 10), std::string(10, ' '));
    EXPECT_EQ(PageAttr(1, 2, 10), 14);
    // The banner begins at column 31, and the screen ends with line 7.
    EXPECT_EQ(PageText(30, 6, 1), " ");
    EXPECT_EQ(PageText(1, 8, 80), std::string(80, ' '));
}

TEST_F(ProcessingScreen, ALongCommandLineEchoRunsOnIntoLineFourAndIsOverwritten) {
    const std::string cls(60, 'X');
    DrawProcessingScreen(cls, 1);
    // 52 characters fit line 3 from column 29; the rest starts line 4.
    EXPECT_EQ(PageText(29, 3, 52), std::string(52, 'X'));
    EXPECT_EQ(PageText(1, 4, 10), "DIRECTORY:");
    EXPECT_EQ(PageAttr(1, 4, 10), 2);
}

TEST_F(ProcessingScreen, FieldsShowNameNumberAndCount) {
    DrawProcessingScreen("", 3);
    ShowDirectory("A rather long directory name for a test", 0);
    ShowDirectory("Short", 2);
    EXPECT_EQ(PageText(12, 4, 40), "Short" + std::string(35, ' '));
    EXPECT_EQ(PageAttr(12, 4, 40), 10);
    EXPECT_EQ(PageText(61, 4, 3), "002");
    EXPECT_EQ(PageAttr(61, 4, 3), 13);

    // The 13-byte field is read as stored: blanks kept, nothing past it.
    char field[14] = "FILE    .ZIPQ";
    field[13] = '!';  // beyond the field: must not appear
    ShowEntry(field, 1, 12);
    EXPECT_EQ(PageText(12, 5, 14), "FILE    .ZIPQ ");
    EXPECT_EQ(PageAttr(12, 5, 14), 11);
    EXPECT_EQ(PageText(60, 5, 10), "(001of012)");
    EXPECT_EQ(PageAttr(61, 5, 3), 12);
    EXPECT_EQ(PageAttr(66, 5, 3), 12);
}

TEST_F(ProcessingScreen, AFourDigitCountOverwritesTheClosingBracket) {
    DrawProcessingScreen("", 1);
    ShowEntry("A.ZIP", 1, 1234);
    EXPECT_EQ(PageText(60, 5, 11), "(001of1234 ");
    EXPECT_EQ(PageAttr(66, 5, 4), 12);
}

TEST_F(ProcessingScreen, QuietLineShowsTheMessageAndFiftyBlanksEraseIt) {
    DrawProcessingScreen("", 1);
    ShowQuietLine(true);
    const std::string msg = "{Dirvelox v1.10 is now in QUIET mode!}";
    ASSERT_EQ(msg.size(), 38u);
    EXPECT_EQ(PageText(1, 7, 38), msg);
    EXPECT_EQ(PageAttr(1, 7, 38), 15);
    ShowQuietLine(false);
    EXPECT_EQ(PageText(1, 7, 50), std::string(50, ' '));
    EXPECT_EQ(PageAttr(1, 7, 50), 15);
}

TEST_F(ProcessingScreen, APercentInANameOrTheEchoIsShownAsItStands) {
    DrawProcessingScreen("/I100%S.TXT %d ", 1);
    ShowDirectory("Files at 100%s %n %%", 0);
    ShowEntry("%s%n%d.ZIP", 1, 1);
    EXPECT_EQ(PageText(29, 3, 15), "/I100%S.TXT %d ");
    EXPECT_EQ(PageText(12, 4, 20), "Files at 100%s %n %%");
    EXPECT_EQ(PageText(12, 5, 10), "%s%n%d.ZIP");
}

// ---- The screen writer -------------------------------------------------------------
TEST(ScreenWriter, DirectWriteCountsFromZeroAndDcrltFromOne) {
    vid_clear();
    direct_write(9, 0, 0, "%s-%d", "a", 5);
    dcrlt(1, 9, 1, 2, "%s-%d", "b", 6);
    EXPECT_EQ(PageText(1, 1, 3), "a-5");
    EXPECT_EQ(PageText(1, 2, 3), "b-6");
    EXPECT_EQ(PageAttr(1, 1, 3), 9);
    EXPECT_EQ(PageAttr(1, 2, 3), 9);
}

TEST(ScreenWriter, TextPastColumn80GoesOnAtTheStartOfTheNextLine) {
    vid_clear();
    direct_write(7, 75, 9, "%s", "0123456789");
    EXPECT_EQ(PageText(76, 10, 5), "01234");
    EXPECT_EQ(PageText(1, 11, 5), "56789");
    EXPECT_EQ(PageAttr(1, 11, 5), 7);
}

TEST(ScreenWriter, TextPastThePagesLastCellStopsThere) {
    vid_clear();
    direct_write(14, 76, 24, "%s", "ABCDEFGH");
    EXPECT_EQ(PageText(77, 25, 4), "ABCD");
    EXPECT_EQ(PageAttr(77, 25, 4), 14);
    // Nothing wrapped round to the top of the page.
    EXPECT_EQ(PageText(1, 1, 4), "    ");
    // A text that begins beyond the page stores nothing.
    direct_write(14, 200, 200, "%s", "Z");
    EXPECT_EQ(PageText(1, 1, 1), " ");
}

TEST(ScreenWriter, TheConsoleWayPutsTheSameTextsInThePage) {
    vid_clear();
    dcrlt(0, 13, 66, 4, "%03ld", 7L);
    dcrlt(0, 10, 79, 1, "%s", "xyz");
    EXPECT_EQ(PageText(66, 4, 3), "007");
    EXPECT_EQ(PageAttr(66, 4, 3), 13);
    EXPECT_EQ(PageText(79, 1, 3), "xyz");
    EXPECT_EQ(PageAttr(79, 1, 3), 10);
}

}  // namespace
