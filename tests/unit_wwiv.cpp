// The --chain option taken out of the arguments, and dirs.json's areas read
// into directory records at the offsets of the host's layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

// ---- --chain --------------------------------------------------------------------

struct ChainCase {
    const char* what;
    std::vector<std::string> args;  // after argument 0
    // True as soon as the option is seen, even with no value after it or an empty one; path is
    // then "", so callers have to look at both.
    bool given;
    std::string path;
    // In their given order. Argument 0 and the closing null are left out here and account for the
    // "+ 2" in the size check.
    std::vector<std::string> rest;  // what the switch reader gets, after argument 0
};

TEST(ChainOption, TheOptionAndItsValueNeverReachTheSwitches) {
    const std::vector<ChainCase> cases = {
        {"none", {"/S", "/D"}, false, "", {"/S", "/D"}},
        {"separate value", {"/S", "--chain", "/srv/e/1/temp/chain.txt", "/D"}, true, "/srv/e/1/temp/chain.txt", {"/S", "/D"}},
        {"joined value", {"--chain=/srv/Chain.Txt", "/S"}, true, "/srv/Chain.Txt", {"/S"}},
        // A value that looks like a switch or an option is still the value.
        {"value like a switch", {"--chain", "/S"}, true, "/S", {}},
        {"value like an option", {"--chain", "--help"}, true, "--help", {}},
        {"no value at the end", {"/S", "--chain"}, true, "", {"/S"}},
        {"empty joined value", {"--chain=", "/S"}, true, "", {"/S"}},
        {"the last one counts", {"--chain=a", "--chain", "b"}, true, "b", {}},
        {"another option is not it", {"--chains", "--chain-x=1", "/S"}, false, "", {"--chains", "--chain-x=1", "/S"}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Owns the characters argv points at. It has to be filled before the pointers are taken: a
        // later insert could move the strings and leave argv dangling.
        std::vector<std::string> store = {"dirvelox"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // No null is added behind the last pointer, so the count handed over is what bounds the
        // scan.
        for (auto& s : store) argv.push_back(&s[0]);
        ChainOption chain = TakeChainOption(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(chain.given, c.given);
        EXPECT_EQ(chain.path, c.path);
        // Fatal on a mismatch, because the loop below indexes rest. For "joined value" the size is
        // 3: "dirvelox", "/S" and the null.
        ASSERT_EQ(chain.rest.size(), c.rest.size() + 2) << "argument 0, the rest, a null";
        EXPECT_STREQ(chain.rest.front(), "dirvelox");
        EXPECT_EQ(chain.rest.back(), nullptr);
        // Shifted by one to step over argument 0. A char* against a std::string compares the text,
        // not the address.
        for (std::size_t i = 0; i < c.rest.size(); ++i) EXPECT_EQ(chain.rest[i + 1], c.rest[i]);
    }
}

// Argument 0 is the program, whatever its name.
TEST(ChainOption, ArgumentZeroIsNeverTheOption) {
    // Were argument 0 taken for the option, "/S" would become its value and given would be true.
    // Instead both arguments stay, and with the null that makes 3.
    char a0[] = "--chain", a1[] = "/S";
    char* argv[] = {a0, a1};
    ChainOption chain = TakeChainOption(2, argv);
    EXPECT_FALSE(chain.given);
    EXPECT_EQ(chain.rest.size(), 3u);
}

// ---- dirs.json ----------------------------------------------------------------------

class DirsJsonRead : public InBbsMain {
protected:
    // The areas of a dirs.json that holds `dirs` as its array's text.
    std::vector<TableArea> Read(const std::string& dirs) {
        // The text goes in raw between the brackets, so a caller separates several areas with
        // commas itself and can also pass something that is no object, such as null.
        bbs_.PutData("dirs.json", "{\"version\": 1, \"dirs\": [" + dirs + "]}");
        std::vector<TableArea> areas;
        long long length = 0;
        // A non-fatal check, since gtest's ASSERT macros need a function returning void. After a
        // failure the areas are still returned, so callers assert their number before indexing.
        EXPECT_TRUE(ReadDirsJson(bbs_.data + "dirs.json", areas, length)) << LogText();
        return areas;
    }
    // Copies the record's raw memory, so that fields are checked at the fixed offsets in fx::dir
    // and not through the struct's own members, which would hide a shifted layout.
    static std::string Bytes(const DirectoryRec& rec) {
        return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
};

// Keys the record has no use for here, such as area_tags, do no harm. A name that is missing or a
// number gives an empty field and no fault, unlike a filename or path that is not a text.
TEST_F(DirsJsonRead, NameFilenamePathAndMaskFillTheirFieldsOfTheRecord) {
    std::vector<TableArea> areas = Read(
        "{\"name\": \"Sysop\", \"filename\": \"SYSOP\", \"path\": \"dloads/sysop/\", \"acs\": \"\", \"maxfiles\": 50, "
        "\"mask\": 64, \"area_tags\": [{\"area_tag\": \"X\"}], \"conf\": \"A\"},"
        "{\"filename\": \"misc\", \"path\": \"dloads/misc\"},"
        "{\"name\": \"" + std::string(45, 'N') + "\", \"filename\": \"12345678\", \"path\": \"C:\\\\FILES\"},"
        "{\"name\": 7, \"filename\": \"\", \"path\": \"\"},"
        "{\"filename\": \"P\", \"path\": \"" + std::string(79, 'p') + "\"}");
    // Has to hold before the loop, which runs over areas but also indexes the five rows of want.
    ASSERT_EQ(areas.size(), 5u);
    struct Want {
        std::string name, filename, path;
        std::uint16_t mask;
    };
    const Want want[] = {
        {"Sysop", "SYSOP", "dloads/sysop/", 64},
        {"", "misc", "dloads/misc/", 0},            // the separator WWIV 5 leaves off
        {std::string(40, 'N'), "12345678", "C:\\FILES\\", 0},  // a name is cut to its field
        {"", "", "", 0},                            // an empty path stays the current directory
        {"", "P", std::string(79, 'p') + "/", 0},   // 80 characters fill the field
    };
    for (std::size_t i = 0; i < areas.size(); ++i) {
        SCOPED_TRACE(i);
        std::string rec = Bytes(areas[i].rec);
        EXPECT_EQ(areas[i].fault, "");
        // The filename is kept twice, beside the record and inside it, and both have to agree.
        EXPECT_EQ(areas[i].filename, want[i].filename);
        EXPECT_EQ(fx::FieldText(rec, fx::dir::name, fx::dir::name_len), want[i].name);
        EXPECT_EQ(fx::FieldText(rec, fx::dir::filename, fx::dir::filename_len), want[i].filename);
        // The separator added follows the path's own style: "C:\FILES" gets a backslash,
        // "dloads/misc" a slash.
        EXPECT_EQ(fx::FieldText(rec, fx::dir::path, fx::dir::path_len), want[i].path);
        EXPECT_EQ(fx::U16(rec, fx::dir::mask), want[i].mask);
    }
    EXPECT_EQ(fx::U16(Bytes(areas[0].rec), fx::dir::maxfiles), 50);
}

// A fault belongs to its area and does not fail the file: Read still expects success, and the
// faulty area stays in the list with the reason in its fault.
TEST_F(DirsJsonRead, AnAreaWhoseTextsDoNotFitOrAreNoTextsCarriesItsFault) {
    // Areas are counted from 1 in messages, so areas[0] is "area 1".
    const std::string at = bbs_.data + "dirs.json, area 1: ";
    struct Case {
        std::string area;
        std::string fault;
    };
    // The path's length is judged after the separator is added: 80 characters become 81 and are
    // refused, where 79 still fit. The mask fills 16 bits, hence the limit of 65535; a quoted
    // number or a fraction is refused, not converted.
    const std::vector<Case> cases = {
        {"{\"filename\": \"123456789\", \"path\": \"x/\"}",
         "its filename \"123456789\" is longer than the 8 characters of its field"},
        {"{\"path\": \"x/\"}", "its filename is not a text"},
        {"{\"filename\": [\"A\"], \"path\": \"x/\"}", "its filename is not a text"},
        {"{\"filename\": \"A\\u0000B\", \"path\": \"x/\"}", "its filename holds a NUL character"},
        {"{\"filename\": \"A\"}", "its path is not a text"},
        {"{\"filename\": \"A\", \"path\": \"" + std::string(80, 'p') + "\"}",
         "its path \"" + std::string(80, 'p') + "/\" is longer than the 80 characters of its field"},
        {"{\"filename\": \"A\", \"path\": \"x/\", \"mask\": \"64\"}", "its mask is not a number from 0 to 65535"},
        {"{\"filename\": \"A\", \"path\": \"x/\", \"mask\": 1.5}", "its mask is not a number from 0 to 65535"},
        {"{\"filename\": \"A\", \"path\": \"x/\", \"mask\": -1}", "its mask is not a number from 0 to 65535"},
        {"{\"filename\": \"A\", \"path\": \"x/\", \"mask\": 65536}", "its mask is not a number from 0 to 65535"},
        {"null", "it is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area);
        std::vector<TableArea> areas = Read(c.area);
        ASSERT_EQ(areas.size(), 1u);
        EXPECT_EQ(areas[0].fault, at + c.fault);
    }
}

// WWIV 5 writes its texts' bytes as they are. A file that is not UTF-8 keeps
// them; one that is keeps its UTF-8. An escape stands for its character's
// byte in the first and for its UTF-8 in the second (beyond 255, in both).
TEST_F(DirsJsonRead, TextsKeepTheBytesOfTheFile) {
    struct Case {
        const char* what;
        std::string json_name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"code page 437", "Files \xB0\xB1\xB2", "Files \xB0\xB1\xB2"},
        {"code page 437 and an escape", "\xB0 \\u00e9 \\u2500", "\xB0 \xE9 \xE2\x94\x80"},
        {"an overlong form is no UTF-8", "\xC0\x80", "\xC0\x80"},
        {"UTF-8", "Caf\xC3\xA9 \\u00e9", "Caf\xC3\xA9 \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TableArea> areas =
            Read("{\"name\": \"" + c.json_name + "\", \"filename\": \"A\", \"path\": \"x/\"}");
        ASSERT_EQ(areas.size(), 1u);
        EXPECT_EQ(fx::FieldText(Bytes(areas[0].rec), fx::dir::name, fx::dir::name_len), c.bytes);
    }
}

TEST_F(DirsJsonRead, AFileThatIsNoTableIsRefusedWithItsReason) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::string path = bbs_.data + "dirs.json";
    // Line and column count from 1 and point at the offending character: in the first text the "}"
    // is the 11th, and in the second the column starts again after each line break, giving 4 for
    // the "x". The last two texts are valid JSON and fail on their shape instead.
    const std::vector<Case> cases = {
        {"{\"dirs\": [}", "ERR: " + path + ": it is not JSON (line 1, column 11)!"},
        {"{\"dirs\":\n  [1,\n   x]}", "ERR: " + path + ": it is not JSON (line 3, column 4)!"},
        {"\xB0{", "ERR: " + path + ": it is not JSON (line 1, column 1)!"},
        {"{\"dirs\": 1}", "ERR: " + path + " holds no \"dirs\" array of areas!"},
        {"\"dirs\"", "ERR: " + path + " holds no \"dirs\" array of areas!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Written directly, as Read would wrap the text in a valid table and expect success.
        bbs_.PutData("dirs.json", c.text);
        std::vector<TableArea> areas;
        long long length = 0;
        EXPECT_FALSE(ReadDirsJson(path, areas, length));
        EXPECT_TRUE(e2e::HasLine(LogText(), c.line)) << LogText();
    }
}

}  // namespace
