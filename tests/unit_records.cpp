// The host records against fixtures built byte by byte at the table offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "dirvelox.h"
#include "fixtures.h"

namespace {

// Lays out records as raw bytes, copies them over the host structs and compares field by field, so
// a struct whose layout drifts from the tables fails here. FromBytes does the copy and also checks
// that fixture and struct have the same size. The last two tests cover reading a text that fills
// its field without a NUL, and storing a text only if it fits.
template <typename Rec>
Rec FromBytes(const std::string& bytes) {
    Rec r;
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

TEST(Records, EntryFieldsLandAtTheirOffsets) {
#ifdef DVX_GOLD
    const std::size_t size = fx::kGoldEntrySize;
#else
    const std::size_t size = fx::kEntrySize;
#endif
    std::string bytes = fx::Entry("FILE0001.ZIP", "A file", "01/05/95", "SYSOP #1", 7, 1,
                                  0x12345678u, 4096, size, -2);
    fx::PutU8(bytes, fx::up::filetype, 3);
    fx::PutU16(bytes, fx::up::ownersys, 9);
    // The two bytes differ, so a swapped byte order would show.
    fx::PutU16(bytes, fx::up::mask, 0x0102);
    UploadsRec r = FromBytes<UploadsRec>(bytes);
    EXPECT_STREQ(r.filename, "FILE0001.ZIP");
    EXPECT_STREQ(r.description, "A file");
    EXPECT_STREQ(r.date, "01/05/95");
    EXPECT_STREQ(r.upby, "SYSOP #1");
    // The unary plus makes a plain value of the field: EXPECT_EQ takes references, which a packed
    // field cannot give, and a byte-wide number could be printed as a character.
    EXPECT_EQ(+r.filetype, 3);
    EXPECT_EQ(+r.numdloads, 7);
    EXPECT_EQ(+r.ownersys, 9);
    EXPECT_EQ(+r.ownerusr, 1);
    EXPECT_EQ(+r.mask, 0x0102);
    EXPECT_EQ(+r.daten, 0x12345678u);
    EXPECT_EQ(+r.numbytes, 4096u);
#ifdef DVX_GOLD
    EXPECT_EQ(+r.gold, -2);
#endif
    // Written whole, the record gives back the same bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r), sizeof r), bytes);
}

TEST(Records, DirectoryAndUserFieldsLandAtTheirOffsets) {
    DirectoryRec d = FromBytes<DirectoryRec>(
        fx::DirRec("Uploads area", "UPLOADS", "C:\\FILES\\UP\\", 0x40));
    EXPECT_STREQ(d.name, "Uploads area");
    EXPECT_STREQ(d.filename, "UPLOADS");
    EXPECT_STREQ(d.path, "C:\\FILES\\UP\\");
    EXPECT_EQ(+d.mask, 0x40);
    EXPECT_EQ(+d.maxfiles, 500);

    UserRec u = FromBytes<UserRec>(fx::UserRecBytes("SYSOP"));
    EXPECT_EQ(RecText(&u, sizeof u, 0), "SYSOP");
    EXPECT_EQ(+u.sl, 30);
}

TEST(Records, AFullTextRunsOnToTheNextNulButNotPastTheRecord) {
    std::string bytes = fx::Entry("F.ZIP", fx::LongDescription('D'), "01/05/95", "", 0, 0, 0, 0,
                                  UPLOADS_SIZE);
    // 59 description bytes without a NUL run on through the date.
    EXPECT_EQ(RecText(bytes.data(), bytes.size(), 13), std::string(59, 'D') + "01/05/95");
    // A record with no NUL at all ends at its last byte.
    std::string full(UPLOADS_SIZE, 'Z');
    EXPECT_EQ(RecText(full.data(), full.size(), 140).size(), UPLOADS_SIZE - 140);
    // An offset equal to the record's size leaves no bytes to read and gives an empty text.
    EXPECT_EQ(RecText(full.data(), full.size(), UPLOADS_SIZE), "");
}

TEST(Records, SetFieldRefusesATextThatDoesNotFit) {
    char field[9];
    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(SetField(field, sizeof field, "12/31/99"));
    // Both strings are built with a length of 9, so the closing NUL is compared too; the x filling
    // would show if it were not written.
    EXPECT_EQ(std::string(field, 9), std::string("12/31/99\0", 9));
    // Ten characters and a NUL need 11 bytes. The refusal leaves the earlier text whole instead of
    // storing a cut one.
    EXPECT_FALSE(SetField(field, sizeof field, "12/31/1999"));
    EXPECT_STREQ(field, "12/31/99");
}

}  // namespace
