// The record of a run read back: only a whole record of this version, the
// program's own, is taken, line for line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "fixtures.h"

namespace {

// The sample that the refusal cases below edit one piece at a time. A list line holds the written
// size and digest, the replaced size and digest, the source and the name. In the second one "-"
// stands where the replaced digest would be, and "end 2" counts the two list lines.
const std::string kWhole =
    "DVXREC 1\n"
    "marker 1798776000 250\n"
    "archive DVX-BU.ZIP 431 540426c37446b8d2\n"
    "outcome 2 1\n"
    "list 288 20771d5f0b1503d1 288 5c0c0152a08aaa5f archive UPLOADS.DIR\n"
    "list 300000000 00000000000000ff 300000000 - not-undoable BIG.DIR\n"
    "end 2\n";

// Changes the first occurrence only, and `from` must be in the text: otherwise find() gives npos
// and replace() throws std::out_of_range. So the wording of kWhole and the strings passed here
// have to change together.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// A directory of its own for each record, so cases cannot see each other's files. The destructor
// unlinks just the record, and rmdir fails on a directory that is not empty: a test that puts more
// files beside the record must unlink them itself.
struct RecordFile {
    std::string dir, path;
    RecordFile() {
        char tmpl[] = "/tmp/dvx-gen-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/DVX-BU.ZIP.DVX";
    }
    ~RecordFile() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    // The explicit chmod sets the mode whatever the umask is; without it a usual umask would turn
    // 0666 into 0644 and the test of a record others may write would not test that.
    void Put(const std::string& bytes, mode_t mode = 0600) const {
        fx::WriteFile(path, bytes);
        ::chmod(path.c_str(), mode);
    }
};

TEST(RunRecord, AWholeRecordIsReadLineForLine) {
    RecordFile f;
    f.Put(kWhole);
    GenRecord r;
    std::string why;
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    EXPECT_EQ(r.marker_s, 1798776000);
    EXPECT_EQ(r.marker_ns, 250);
    EXPECT_EQ(r.archive, "DVX-BU.ZIP");
    EXPECT_EQ(r.archive_size, 431);
    EXPECT_EQ(r.archive_digest, 0x540426c37446b8d2ULL);
    EXPECT_EQ(r.replaced, 2);
    EXPECT_EQ(r.not_replaced, 1);
    ASSERT_EQ(r.lists.size(), 2u);
    EXPECT_EQ(r.lists[0].name, "UPLOADS.DIR");
    EXPECT_EQ(r.lists[0].source, "archive");
    EXPECT_EQ(r.lists[0].written_digest, 0x20771d5f0b1503d1ULL);
    EXPECT_TRUE(r.lists[0].has_replaced_digest);
    EXPECT_EQ(r.lists[1].source, "not-undoable");
    EXPECT_FALSE(r.lists[1].has_replaced_digest);
    EXPECT_EQ(r.lists[1].written_size, 300000000);
}

TEST(RunRecord, ARecordThatIsNotWholeOrNotOursIsNotTaken) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"cut short before its end", kWhole.substr(0, kWhole.find("end "))},
        {"cut inside a line", kWhole.substr(0, kWhole.find("archive UPLOADS") + 3)},
        {"another version", Replaced(kWhole, "DVXREC 1", "DVXREC 2")},
        {"an end that counts other lines", Replaced(kWhole, "end 2", "end 3")},
        {"a digest that is not 16 digits", Replaced(kWhole, "20771d5f0b1503d1", "20771d5f0b1503")},
        {"a written list without a digest", Replaced(kWhole, "20771d5f0b1503d1", "-")},
        {"a source it does not know", Replaced(kWhole, "not-undoable", "elsewhere")},
        {"a length that is no number", Replaced(kWhole, "outcome 2 1", "outcome two 1")},
        {"a line it does not know", Replaced(kWhole, "outcome", "result")},
        {"empty", ""},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        RecordFile f;
        f.Put(bytes);
        GenRecord r;
        // Fresh for each case, so a text in it comes from this read and not from an earlier
        // refusal.
        std::string why;
        EXPECT_FALSE(ReadGenRecord(f.path, r, why));
        EXPECT_FALSE(why.empty());
    }
    RecordFile f;
    // The bytes are those that the first test reads successfully; the mode is the one difference.
    f.Put(kWhole, 0666);
    GenRecord r;
    std::string why;
    EXPECT_FALSE(ReadGenRecord(f.path, r, why)) << "others may write it";
}

// An undo's marks follow the end: a record without them is not undone, and
// marking again replaces the marks before.
TEST(RunRecord, TheUndosMarksAfterTheEndAreReadAndReplaced) {
    RecordFile f;
    f.Put(kWhole);
    GenRecord r;
    std::string why;
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    EXPECT_FALSE(r.undone);
    EXPECT_TRUE(r.not_done.empty());

    ASSERT_TRUE(MarkRecordUndone(f.path, {"UPLOADS.DIR"}));
    EXPECT_EQ(fx::ReadFile(f.path), kWhole + "undone\nnot-done UPLOADS.DIR\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    EXPECT_TRUE(r.undone);
    EXPECT_EQ(r.not_done, std::vector<std::string>{"UPLOADS.DIR"});
    // The same GenRecord is read into again: two lists and not four show that a read starts afresh
    // instead of adding to what was there.
    ASSERT_EQ(r.lists.size(), 2u);

    ASSERT_TRUE(MarkRecordUndone(f.path, {}));
    // The earlier not-done line is gone, so marking rewrites what follows the end line and does
    // not append to it.
    EXPECT_EQ(fx::ReadFile(f.path), kWhole + "undone\n");
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    EXPECT_TRUE(r.undone);
    EXPECT_TRUE(r.not_done.empty());
    // A later version's line after the end is passed over.
    f.Put(kWhole + "undone\nsomething-later 1\n");
    // An unknown line is refused before the end line, as "result 2 1" is above, but tolerated
    // after it.
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    EXPECT_TRUE(r.undone);
}

// Pads to 16 digits with leading zeros, because the reader refuses a shorter digest; the 17th byte
// of the buffer is for the NUL.
std::string DigestHex(const std::string& bytes) {
    DosDigest d;
    d.add(bytes.data(), bytes.size());
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(d.value()));
    return buf;
}

// The record's kept copies: one file for the run, each list at its offset,
// and the file of one list that earlier runs kept; a copy whose bytes are
// not all there, or not the recorded ones, is none.
TEST(RunRecord, AKeptCopyIsReadInEitherFormAndOnlyWhole) {
    // The three lengths, 432, 288 and 144 bytes, and the three letters all differ, so a copy read
    // from the wrong place or file cannot pass for the right one.
    const std::string one(144 * 3, 'a'), two(144 * 2, 'b'), old(144, 'c');
    RecordFile f;
    // "K@0" and "K@432" are offsets into the shared file, the record's path with ".K" added; "K1"
    // names a separate file ending in ".K1" and has no offset.
    const std::string text = "DVXREC 1\nmarker 1 0\narchive none\noutcome 3 0\n"
                             "list 10 00000000000000ff " + std::to_string(one.size()) + " " +
                             DigestHex(one) + " K@0 ONE.DIR\n"
                             "list 10 00000000000000ff " + std::to_string(two.size()) + " " +
                             DigestHex(two) + " K@" + std::to_string(one.size()) + " TWO.DIR\n"
                             "list 10 00000000000000ff " + std::to_string(old.size()) + " " +
                             DigestHex(old) + " K1 OLD.DIR\nend 3\n";
    f.Put(text);
    fx::WriteFile(f.path + ".K", one + two);
    ::chmod((f.path + ".K").c_str(), 0600);
    fx::WriteFile(f.path + ".K1", old);
    ::chmod((f.path + ".K1").c_str(), 0600);
    GenRecord r;
    std::string why, bytes;
    ASSERT_TRUE(ReadGenRecord(f.path, r, why)) << why;
    ASSERT_EQ(r.lists.size(), 3u);
    EXPECT_EQ(r.lists[1].kept_at, static_cast<long long>(one.size()));
    const std::string want[] = {one, two, old};
    for (std::size_t i = 0; i < 3; i++) {
        EXPECT_TRUE(ReadKeptCopy(r, r.lists[i], bytes, why)) << r.lists[i].name << ": " << why;
        EXPECT_EQ(bytes, want[i]) << r.lists[i].name;
    }
    // Cut short: the second copy no longer fits; other bytes: the digest tells.
    fx::WriteFile(f.path + ".K", one + two.substr(1));
    // The file is now 719 bytes. The first copy takes bytes 0 to 431 and is untouched; the second
    // needs 432 to 719 and lacks its last byte.
    EXPECT_TRUE(ReadKeptCopy(r, r.lists[0], bytes, why)) << why;
    EXPECT_FALSE(ReadKeptCopy(r, r.lists[1], bytes, why));
    EXPECT_FALSE(why.empty());
    // Still 720 bytes, so the first copy's range fits, but it now holds 288 b's and then 144 a's:
    // the length cannot tell, and the digest must.
    fx::WriteFile(f.path + ".K", two + one);
    EXPECT_FALSE(ReadKeptCopy(r, r.lists[0], bytes, why));
    // The string held the first copy after the successful read above; a refused read must not
    // leave old or unverified bytes for the caller to use.
    EXPECT_TRUE(bytes.empty());
    ::unlink((f.path + ".K").c_str());
    ::unlink((f.path + ".K1").c_str());
}

}  // namespace
