// The verification of a new backup archive: every copy given to the
// archiver is in it, whole, with its length and digest, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirvelox.h"
#include "fixtures.h"

namespace {

StagedFile Copy(const std::string& name, const std::string& bytes) {
    DosDigest d;
    d.add(bytes.data(), bytes.size());
    StagedFile f;
    f.name = name;
    f.size = static_cast<long long>(bytes.size());
    f.digest = d.value();
    return f;
}

TEST(Verify, AnArchiveIsSoundOnlyWhenItHoldsEachCopyAsGivenAndNothingElse) {
    const std::string list(432, 'L'), table(141, 'T');
    const std::vector<StagedFile> given = {Copy("UPLOADS.DIR", list), Copy("DIRS.DAT", table)};
    std::string other = list;
    other[200] = 'X';  // the same length, another byte
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        bool sound;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"every copy, in another order", {{"DIRS.DAT", table}, {"UPLOADS.DIR", list}}, true, ""},
        {"a list left out", {{"DIRS.DAT", table}}, false, "UPLOADS.DIR is not in it"},
        {"a member of the right name and length with other bytes", {{"UPLOADS.DIR", other}, {"DIRS.DAT", table}}, false,
         "UPLOADS.DIR in it is not the copy the archiver was given"},
        {"a list cut short", {{"UPLOADS.DIR", list.substr(0, 288)}, {"DIRS.DAT", table}}, false,
         "UPLOADS.DIR in it is not the copy the archiver was given"},
        {"a name in another case", {{"uploads.dir", list}, {"DIRS.DAT", table}}, false,
         "it holds uploads.dir, which the archiver was not given"},
        {"something more", {{"UPLOADS.DIR", list}, {"DIRS.DAT", table}, {"EVIL.DIR", "x"}}, false,
         "it holds EVIL.DIR, which the archiver was not given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = fx::StoredZip(c.members);
        DosArchive a;
        int err = 0;
        ASSERT_TRUE(a.open_bytes(zip.data(), zip.size(), err));
        std::string why;
        EXPECT_EQ(VerifyArchive(a, given, why), c.sound) << why;
        EXPECT_EQ(why, c.why);
    }
}

TEST(Verify, AnArchiveThatCannotBeReadIsNotSound) {
    const std::string list(144, 'L');
    std::string zip = fx::StoredZip({{"UPLOADS.DIR", list}});
    zip[zip.find(list) + 10] = 'X';  // the CRC no longer matches
    DosArchive a;
    int err = 0;
    ASSERT_TRUE(a.open_bytes(zip.data(), zip.size(), err));
    std::string why;
    EXPECT_FALSE(VerifyArchive(a, {Copy("UPLOADS.DIR", list)}, why));
    EXPECT_EQ(why.rfind("UPLOADS.DIR in it cannot be read (", 0), 0u) << why;
}

// The staging directory's name: nothing in it but the prefix and hex digits,
// and no dot, so that no archive extension is ever read into it.
TEST(Verify, TheStagingDirectorysNameIsOfItsOwnFormOnly) {
    const std::string name = StageName();
    EXPECT_TRUE(IsStageName(name)) << name;
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (const char* not_ours : {"DVX-NEW-", "DVX-NEW-0123456789ab/..", "DVX-NEW-0123456789AB", "DVX-BU.ZIP",
                                 "../DVX-NEW-0123456789a", "DVX-NEW-0123456789abc"})
        EXPECT_FALSE(IsStageName(not_ours)) << not_ours;
    EXPECT_TRUE(IsStageName("DVX-NEW-0123456789ab"));
}

}  // namespace
