// A new file's description from its FILE_ID.DIZ: the reader of archives
// (made here by the real archivers), its bounds, and the text rules.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/dos.h"
#include "fixtures.h"

namespace {

// Line ends are CR LF, the title has trailing blanks and the banner has bytes above 0x7F. The
// archive tests compare against this byte for byte, so any trimming or translation by the reader
// would show.
const std::string kDiz = "\xC9\xCD\xCD\xBB\r\nCOOL GAME v1.0  \r\nA game of skill.\r\n";

// The shell looks the name up on its PATH, and exit status 0 means found. The name goes into the
// command unquoted, so it must be a plain program name.
bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Each test works in a temporary directory of its own. Put fills src/, Make runs an archiver
// inside src/ that writes the archive one level up through "../", and Read takes the archive from
// root. No archive therefore lies among its own members.
class DizArchives : public ::testing::Test {
protected:
    std::string root;  // ends in "/"

    void SetUp() override {
        // mkdtemp writes the real name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/dvxdizXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = std::string(tmpl) + "/";
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0); }

    void Put(const std::string& rel, const std::string& bytes) {
        std::size_t slash = rel.rfind('/');
        // The substring keeps the slash: "SUB/FILE_ID.DIZ" has it at 3, so "src/SUB/" is made. A
        // name without a slash needs only "src/".
        fx::MakeDirs(root + "src/" + (slash != std::string::npos ? rel.substr(0, slash + 1) : ""));
        fx::WriteFile(root + "src/" + rel, bytes);
    }
    // Runs `line` in the directory of the archive's members.
    void Make(const std::string& line) {
        fx::MakeDirs(root + "src/");
        // The braces make the redirection cover the whole line, even one with its own "&&". A
        // failed assertion here returns from Make only; the calling test runs on.
        ASSERT_EQ(std::system(("cd '" + root + "src' && { " + line + "; } >/dev/null 2>&1").c_str()), 0) << line;
    }
    // The return value and the error are dropped, because callers judge by the outcome and the
    // reason in the DosDiz.
    DosDiz Read(const std::string& name) {
        DosDiz diz;
        int err = 0;
        dos_read_diz(root + name, diz, err);
        return diz;
    }
};

struct Archiver {
    const char* program;
    // Must hold the placeholder NAME, which the test replaces with the spelling of the DIZ under
    // test.
    const char* line;  // makes ../A.<ext> of the members named
    const char* archive;
};

// FILE_ID.DIZ in either case, from every archiver here, through each form
// the reader takes (compressed tar, self-extractor behind a stub).
TEST_F(DizArchives, TheDizIsReadFromEveryArchiversArchiveInAnyCase) {
    // In the last entry cat puts the zip behind the unzipsfx program, and "zip -A" then corrects
    // the offsets in it for the bytes now in front.
    const std::vector<Archiver> archivers = {
        {"zip", "zip -q ../A.ZIP README.TXT NAME", "A.ZIP"},
        {"7z", "7z a -bd ../A.7Z README.TXT NAME", "A.7Z"},
        {"tar", "tar czf ../A.TGZ README.TXT NAME", "A.TGZ"},
        {"tar", "tar cJf ../A.TAR.XZ README.TXT NAME", "A.TAR.XZ"},
        {"unzipsfx", "zip -q ../Z.ZIP README.TXT NAME && cat $(command -v unzipsfx) ../Z.ZIP > ../S.EXE && zip -qA ../S.EXE",
         "S.EXE"},
    };
    for (const Archiver& a : archivers) {
        for (const char* name : {"FILE_ID.DIZ", "file_id.diz"}) {
            SCOPED_TRACE(std::string(a.archive) + " " + name);
            // A missing archiver is passed over with continue. GTEST_SKIP would return from the
            // test and drop the archivers still to come.
            if (!HaveProgram(a.program)) {
                std::cout << "[ SKIPPED  ] " << a.program << " is not installed\n";
                continue;
            }
            // The asterisk stands outside the quotes so that the shell expands it, and root itself
            // stays. Without this step the second pass would find A.ZIP already there, and zip
            // would add file_id.diz beside the old FILE_ID.DIZ.
            ASSERT_EQ(std::system(("rm -rf '" + root + "'*").c_str()), 0);
            // This member is named ahead of the DIZ, so the reader has to get past 5,000 bytes of
            // something else first.
            Put("README.TXT", std::string(5000, 'r'));
            Put(name, kDiz);
            std::string line = a.line;
            // Only the first NAME is replaced. A line without one would make replace throw, since
            // find then returns npos.
            line.replace(line.find("NAME"), 4, name);
            Make(line);
            DosDiz diz = Read(a.archive);
            EXPECT_EQ(diz.found, DOS_DIZ_FOUND) << diz.why;
            // The name comes back in the case the archive holds it, not folded to upper case.
            EXPECT_EQ(diz.name, name);
            EXPECT_EQ(diz.bytes, kDiz);
            EXPECT_FALSE(diz.cut);
        }
    }
}

TEST_F(DizArchives, LhaArchivesAreRead) {
    if (!HaveProgram("lha")) GTEST_SKIP() << "lha is not installed";
    Put("FILE_ID.DIZ", kDiz);
    Make("lha -aq ../A.LHA FILE_ID.DIZ");
    EXPECT_EQ(Read("A.LHA").bytes, kDiz);
}

TEST_F(DizArchives, DescSdiServesOnlyWhereNoDizIs) {
    Put("DESC.SDI", "Only the SDI\r\n");
    Make("zip -q ../SDI.ZIP DESC.SDI");
    DosDiz sdi = Read("SDI.ZIP");
    EXPECT_EQ(sdi.found, DOS_DIZ_FOUND);
    EXPECT_EQ(sdi.name, "DESC.SDI");
    EXPECT_EQ(sdi.bytes, "Only the SDI\r\n");

    // FILE_ID.DIZ wins, though it comes after.
    Put("FILE_ID.DIZ", kDiz);
    // zip stores the members in the order given, so DESC.SDI is met first. A reader that stopped
    // at the first name it could use would return the wrong text.
    Make("zip -q ../BOTH.ZIP DESC.SDI FILE_ID.DIZ");
    DosDiz both = Read("BOTH.ZIP");
    EXPECT_EQ(both.name, "FILE_ID.DIZ");
    EXPECT_EQ(both.bytes, kDiz);
}

TEST_F(DizArchives, OnlyTheTopLevelCounts) {
    Put("SUB/FILE_ID.DIZ", kDiz);
    Put("README.TXT", "r");
    // With -r the DIZ is stored as "SUB/FILE_ID.DIZ". A reader that looked at the last part of the
    // path alone would take it.
    Make("zip -qr ../DEEP.ZIP SUB README.TXT");
    DosDiz deep = Read("DEEP.ZIP");
    EXPECT_EQ(deep.found, DOS_DIZ_NONE);
    EXPECT_NE(deep.why.find("no FILE_ID.DIZ"), std::string::npos) << deep.why;

    // tar's "./" is the top level.
    Put("FILE_ID.DIZ", kDiz);
    Make("tar cf ../DOT.TAR ./FILE_ID.DIZ");
    EXPECT_EQ(Read("DOT.TAR").bytes, kDiz);
}

// The outcomes told apart: damaged, no archive, ARJ, plain compressed file.
TEST_F(DizArchives, DamagedNoArchiveAndArjAreToldApart) {
    std::string zip = fx::StoredZip({{"FILE_ID.DIZ", "Good text\r\n"}});
    // The search works because the member's text lies uncompressed in the image. One byte is
    // swapped for another, so no size or offset changes and only the checksum disagrees.
    std::size_t at = zip.find("Good");
    zip[at] = 'X';  // its CRC no longer matches
    fx::WriteFile(root + "CRC.ZIP", zip);
    DosDiz crc = Read("CRC.ZIP");
    EXPECT_EQ(crc.found, DOS_DIZ_DAMAGED) << crc.why;

    // A zip's local header is 30 bytes and "FILE_ID.DIZ" another 11, so a cut at 40 ends inside
    // the member's name. Too little is left to count as a damaged archive, hence the other
    // outcome.
    fx::WriteFile(root + "CUT.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "Good text\r\n"}}).substr(0, 40));
    EXPECT_EQ(Read("CUT.ZIP").found, DOS_DIZ_NOT_ARCHIVE);

    fx::WriteFile(root + "TEXT.ZIP", "Just words, no archive.\r\n");
    EXPECT_EQ(Read("TEXT.ZIP").found, DOS_DIZ_NOT_ARCHIVE);

    // Only this part depends on arj, so it is left out by a condition and the gzip checks below
    // still run.
    if (HaveProgram("arj")) {
        Put("FILE_ID.DIZ", kDiz);
        Make("arj a ../A.ARJ FILE_ID.DIZ");
        DosDiz arj = Read("A.ARJ");
        EXPECT_EQ(arj.found, DOS_DIZ_NOT_ARCHIVE);
        EXPECT_NE(arj.why.find("ARJ"), std::string::npos) << arj.why;
    }

    std::string words;
    // The numbers run 0, 7919, 5831 and so on, without a repeat. The text thus stays sizeable when
    // compressed, and half of the gzip file is a stream broken off in the middle.
    for (int i = 0; i < 3000; i++) words += std::to_string(i * 7919 % 10007) + " ";
    Put("README", words);
    Make("gzip -c README > ../README.GZ");
    DosDiz gz = Read("README.GZ");
    // A whole gzip file that holds no DIZ counts as having none. The same file cut in half must
    // count as damaged instead.
    EXPECT_EQ(gz.found, DOS_DIZ_NONE) << gz.why;
    std::string gzipped = fx::ReadFile(root + "README.GZ");
    fx::WriteFile(root + "BAD.GZ", gzipped.substr(0, gzipped.size() / 2));
    EXPECT_EQ(Read("BAD.GZ").found, DOS_DIZ_DAMAGED);
}

// An ISO 9660 image of the members, as libarchive's own writer makes one.
std::string IsoImage(const std::vector<std::pair<std::string, std::string>>& members) {
    // The writer puts the image into this fixed buffer of 4 MiB, so the members and the image's
    // own tables must fit in it. The buffer has to outlive the close below.
    std::vector<char> out(4 << 20);
    std::size_t used = 0;
    struct archive* w = archive_write_new();
    archive_write_set_format_iso9660(w);
    archive_write_open_memory(w, out.data(), out.size(), &used);
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.first.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size must be set before the header is written, as the writer takes no more data for
        // a member than was declared.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.second.size()));
        archive_write_header(w, e);
        archive_write_data(w, m.second.data(), m.second.size());
        archive_entry_free(e);
    }
    // The ISO writer lays out the image only when it is closed, because it needs all members for
    // that. `used` is therefore complete from here on, and the result must not be built earlier.
    archive_write_close(w);
    archive_write_free(w);
    return std::string(out.data(), used);
}

// A CD image is read for its DIZ like any archive, whatever its name; bytes
// that only look like one at its start are none.
TEST_F(DizArchives, ACdImageIsReadForItsDiz) {
    const std::string iso = IsoImage({{"FILE_ID.DIZ", kDiz}, {"README.TXT", std::string(5000, 'r')}});
    // The changes made below, the cut at 40,000 and the byte at 32,770, must both fall inside the
    // image.
    ASSERT_GT(iso.size(), 49152u);
    // Volume descriptors start at sector 16, and 16 * 2048 = 32768. The first byte there is the
    // descriptor's type and the mark follows it, hence 32769.
    ASSERT_EQ(iso.compare(32769, 5, "CD001"), 0);
    for (const char* name : {"DISC.ISO", "DISC.BIN"}) {
        fx::WriteFile(root + name, iso);
        DosDiz diz = Read(name);
        EXPECT_EQ(diz.found, DOS_DIZ_FOUND) << name << ": " << diz.why;
        EXPECT_EQ(diz.bytes, kDiz) << name;
    }
    // Without its descriptors (cut short) or its mark, no image.
    fx::WriteFile(root + "CUT.ISO", iso.substr(0, 40000));
    // At 40,000 bytes the mark at 32,769 is still there, so the mark alone must not be enough.
    // Which of the other outcomes is given is left open.
    EXPECT_NE(Read("CUT.ISO").found, DOS_DIZ_FOUND);
    std::string unmarked = iso;
    // This turns "CD001" into "CX001" and leaves the rest of the image whole.
    unmarked[32770] = 'X';
    fx::WriteFile(root + "MARK.ISO", unmarked);
    EXPECT_NE(Read("MARK.ISO").found, DOS_DIZ_FOUND);
}

TEST_F(DizArchives, AnEncryptedDizIsNoDescriptionAndNoDamage) {
    Put("FILE_ID.DIZ", kDiz);
    // Password encryption in a zip covers the contents but not the names. The reader thus sees
    // that a DIZ is there and cannot have its text.
    Make("zip -q -P secret ../LOCKED.ZIP FILE_ID.DIZ");
    DosDiz diz = Read("LOCKED.ZIP");
    EXPECT_EQ(diz.found, DOS_DIZ_NONE);
    EXPECT_NE(diz.why.find("encrypted"), std::string::npos) << diz.why;

    // Its names encrypted too: nothing to read, and still no damage.
    Make("7z a -bd -psecret -mhe=on ../HIDDEN.7Z FILE_ID.DIZ");
    DosDiz hidden = Read("HIDDEN.7Z");
    EXPECT_EQ(hidden.found, DOS_DIZ_NONE) << hidden.why;
    EXPECT_NE(hidden.why.find("encrypted"), std::string::npos) << hidden.why;
}

// The bounds: 64 KiB of the DIZ, 4,096 headers, 16 MiB decompressed.
TEST_F(DizArchives, OneArchiveCostsNoMoreThanItsBounds) {
    // 1 MiB is sixteen times what is kept. The outcome is still "found", and only the cut flag
    // tells that text is missing.
    Put("FILE_ID.DIZ", std::string(1 << 20, 'd'));
    Make("zip -q ../BIG.ZIP FILE_ID.DIZ");
    DosDiz big = Read("BIG.ZIP");
    EXPECT_EQ(big.found, DOS_DIZ_FOUND);
    EXPECT_EQ(big.bytes.size(), static_cast<std::size_t>(DOS_DIZ_MAX_BYTES));
    EXPECT_TRUE(big.cut);

    std::vector<std::pair<std::string, std::string>> many;
    // The empty members use up all the headers allowed, which makes the DIZ the first one past the
    // bound.
    for (int i = 0; i < DOS_DIZ_MAX_HEADERS; i++) many.push_back({"F" + std::to_string(i), ""});
    many.push_back({"FILE_ID.DIZ", "Late\r\n"});
    fx::WriteFile(root + "MANY.ZIP", fx::StoredZip(many));
    EXPECT_EQ(Read("MANY.ZIP").found, DOS_DIZ_BOUNDED);
    // With one member fewer the DIZ is exactly the last header allowed: 4,095 others and then the
    // DIZ.
    many.erase(many.begin());
    fx::WriteFile(root + "ENOUGH.ZIP", fx::StoredZip(many));
    EXPECT_EQ(Read("ENOUGH.ZIP").found, DOS_DIZ_FOUND);

    // A central directory that the reader would take in whole.
    std::string wide = fx::StoredZip({{"FILE_ID.DIZ", "x\r\n"}});
    // The zip's end record is 22 bytes when it has no comment, so ten bytes before the end is its
    // byte 12, the size of the central directory. It now claims 17 MiB, one more than the bound.
    fx::PutU32(wide, wide.size() - 10, 17u << 20);
    // The zeros in front make the file long enough for the claimed size, so the file's length
    // alone does not disprove it.
    fx::WriteFile(root + "WIDE.ZIP", std::string(17 << 20, '\0') + wide);
    EXPECT_EQ(Read("WIDE.ZIP").found, DOS_DIZ_BOUNDED);

    // Zeros compress to very little, so the archive is small while the data ahead of the DIZ is 17
    // MiB.
    Put("A.DAT", std::string(17 << 20, '\0'));
    Make("tar czf ../DEEP.TGZ A.DAT FILE_ID.DIZ");
    EXPECT_EQ(Read("DEEP.TGZ").found, DOS_DIZ_BOUNDED);
    // A solid 7z counts what it decompresses to reach the DIZ.
    Make("printf 'late\\r\\n' > FILE_ID.DIZ && 7z a -bd -ms=on ../DEEP.7Z A.DAT FILE_ID.DIZ");
    DosDiz solid = Read("DEEP.7Z");
    EXPECT_EQ(solid.found, DOS_DIZ_BOUNDED) << solid.name;
}

// The file judged by its look-up is the file read: one put at its name
// since is not read, and what is no regular file is never held.
TEST_F(DizArchives, TheFileHeldByItsLookUpIsTheOneRead) {
    fx::WriteFile(root + "GAME.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "The first\r\n"}}));
    fx::WriteFile(root + "OTHER.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "Another\r\n"}}));
    DosFileFacts facts;
    DosHeldFile held;
    int err = 0;
    ASSERT_TRUE(dos_file_facts(root + "GAME.ZIP", facts, err, &held));
    EXPECT_TRUE(facts.readable);
    ASSERT_TRUE(held.held());
    // The rename puts the other archive at the name just looked up. From here on, the held file
    // and the name lead to different bytes.
    ASSERT_EQ(std::rename((root + "OTHER.ZIP").c_str(), (root + "GAME.ZIP").c_str()), 0);
    DosDiz diz;
    EXPECT_TRUE(dos_read_diz(root + "GAME.ZIP", &held, diz, err));
    EXPECT_EQ(diz.bytes, "The first\r\n");
    // Without a held file the reader goes by the name, and so gets the archive that was moved
    // there.
    EXPECT_TRUE(dos_read_diz(root + "GAME.ZIP", nullptr, diz, err));
    EXPECT_EQ(diz.bytes, "Another\r\n");
    // Read again through it, from wherever the first read left it: a
    // compressed tar is read from its start.
    Put("FILE_ID.DIZ", kDiz);
    Make("tar czf ../GAME.TGZ FILE_ID.DIZ");
    ASSERT_TRUE(dos_file_facts(root + "GAME.TGZ", facts, err, &held));
    for (int twice = 0; twice < 2; twice++) {
        EXPECT_TRUE(dos_read_diz(root + "GAME.TGZ", &held, diz, err));
        EXPECT_EQ(diz.bytes, kDiz) << twice;
    }

    ASSERT_EQ(::symlink((root + "GAME.ZIP").c_str(), (root + "LINK.ZIP").c_str()), 0);
    ASSERT_TRUE(dos_file_facts(root + "LINK.ZIP", facts, err, &held));
    EXPECT_TRUE(facts.link);
    // `held` still had GAME.TGZ from the look-up before, so this also shows that a look-up which
    // holds nothing lets go of the earlier file.
    EXPECT_FALSE(held.held());
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A look-up that
    // simply opened the name would hang the test.
    ASSERT_EQ(::mkfifo((root + "PIPE.ZIP").c_str(), 0644), 0);
    ASSERT_TRUE(dos_file_facts(root + "PIPE.ZIP", facts, err, &held));
    EXPECT_FALSE(facts.regular);
    EXPECT_FALSE(held.held());
}

TEST_F(DizArchives, ALinkOrNothingAtTheNameIsUnreadable) {
    fx::WriteFile(root + "REAL.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "x\r\n"}}));
    ASSERT_EQ(::symlink((root + "REAL.ZIP").c_str(), (root + "LINK.ZIP").c_str()), 0);
    DosDiz diz;
    int err = 0;
    // The link leads to a sound archive, so the refusal is due to the link itself.
    EXPECT_FALSE(dos_read_diz(root + "LINK.ZIP", diz, err));
    EXPECT_EQ(diz.found, DOS_DIZ_UNREADABLE);
    EXPECT_FALSE(dos_read_diz(root + "GONE.ZIP", diz, err));
}

// Refused: a name that says archive and bytes that are none, or damaged;
// anything else without a DIZ is only undescribed.
TEST_F(DizArchives, AnArchiveByItsNameMustBeOne) {
    // The name is both the file's name on disk and the one judged, while the bytes may contradict
    // it.
    struct Case {
        const char* name;
        std::string bytes;
        DizOutcome outcome;
    };
    std::string damaged = fx::StoredZip({{"FILE_ID.DIZ", "Text here\r\n"}});
    damaged[damaged.find("Text")] = 'N';
    // The same damaged bytes are refused as GAME.ZIP and merely undescribed as GAME.EXE, so the
    // name decides. In the last case a DIZ is found, but neither of its lines has a letter, so it
    // gives no description.
    const std::vector<Case> cases = {
        {"GAME.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "Space game\r\nMore\r\n"}}), DIZ_DESCRIBED},
        {"GAME.ZIP", fx::StoredZip({{"README", "r"}}), DIZ_NO_DESCRIPTION},
        {"EMPTY.ZIP", fx::StoredZip({}), DIZ_NO_DESCRIPTION},
        {"GAME.ZIP", damaged, DIZ_REFUSED},
        {"game.rar", "not a rar at all", DIZ_REFUSED},
        {"DATA.TAR.GZ", "neither", DIZ_REFUSED},
        {"GAME.EXE", damaged, DIZ_NO_DESCRIPTION},
        {"GAME.ARJ", "\x60\xEA not readable", DIZ_NO_DESCRIPTION},
        {"NOTES.TXT", "plain words", DIZ_NO_DESCRIPTION},
        {"NOEXT", "plain words", DIZ_NO_DESCRIPTION},
        {"DIZ.ZIP", fx::StoredZip({{"FILE_ID.DIZ", "\xC4\xC4\xC4\r\n1995\r\n"}}), DIZ_NO_DESCRIPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share the name GAME.ZIP, and each one writes over the file before it.
        fx::WriteFile(root + c.name, c.bytes);
        DizResult r = DizDescribe(root + c.name, c.name);
        EXPECT_EQ(r.outcome, c.outcome) << r.why;
        // A reason is due for the merely undescribed file as well as for the refused one.
        if (r.outcome != DIZ_DESCRIBED) {
            EXPECT_FALSE(r.why.empty());
        }
    }
    for (const char* ext : {"ZIP", "7z", "Lzh", "lha", "RAR", "tar", "TGZ", "gz", "BZ2", "xz"})
        EXPECT_TRUE(DizMustBeArchive(std::string("A.") + ext)) << ext;
    // The whole extension must match, so ZIPX is not ZIP, and a bare "ZIP" has no extension. ARJ
    // is not demanded: the reader cannot open it, and a good ARJ file would be refused.
    for (const char* name : {"A.ARJ", "A.EXE", "A.ZOO", "ZIP", "A.ZIPX", "A.TXT"})
        EXPECT_FALSE(DizMustBeArchive(name)) << name;
}

// ---- The text rules

TEST(DizText, TheFirstLineWithALetterIsTheDescriptionTheRestTheExtended) {
    struct Case {
        const char* rule;
        std::string bytes, description, extended;
    };
    // In the control-byte case FF turns into a blank, while the tab, 0x01 and 0x7F vanish, which
    // gives "A BCD". Its literal is split after \x0C because the B would otherwise be read as a
    // further hex digit.
    const std::vector<Case> cases = {
        {"CR LF, LF and a lone CR each end a line", "One\r\nTwo\nThree\rFour", "One", "Two\nThree\nFour\n"},
        {"banners and lines without a letter go before", "\r\n\xC9\xCD\xCD\xBB\r\n  ** 1995 **\r\nTitle\r\nx\r\n",
         "Title", "x\n"},
        {"box drawing is trimmed like blanks", "\xBA  Cool Game  \xBA\r\n", "Cool Game", ""},
        {"FF and SUB are blanks, other control bytes gone", "A\x0C" "B\tC\x01\x7F" "D\x1A\r\nE\x1A", "A BCD", "E\n"},
        {"trailing blanks and blank last lines go", "T\r\n  kept  \r\n\r\n   \r\n", "T", "  kept\n"},
        {"inner blank lines stay", "T\r\na\r\n\r\nb\r\n", "T", "a\n\nb\n"},
        {"cut to 55", "  " + std::string(60, 'x') + "\r\n", std::string(55, 'x'), ""},
        {"cut at 55 leaves no trailing blank", std::string(54, 'y') + "  z", std::string(54, 'y'), ""},
        {"high CP437 bytes are kept", "Caf\x82 \xAB\xAC\r\n\x80\x81\r\n", "Caf\x82 \xAB\xAC", "\x80\x81\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        DizText t = DizFromBytes(c.bytes);
        EXPECT_TRUE(t.found);
        EXPECT_EQ(t.description, c.description);
        EXPECT_EQ(t.extended, c.extended);
        // The flag speaks of the extended text only: it stays false even where the description was
        // cut to 55.
        EXPECT_FALSE(t.cut);
    }
    for (const std::string none : {"", "\r\n\r\n", "\xC9\xCD\xBB\r\n2024 -- 1.0\r\n", "\x01\x02\x1A"})
        EXPECT_FALSE(DizFromBytes(none).found);
}

TEST(DizText, TheExtendedDescriptionIsBoundedByLinesAndBytes) {
    std::string lines;
    for (int i = 0; i < 200; i++) lines += "Line " + std::to_string(i) + "\r\n";
    DizText t = DizFromBytes(lines);
    EXPECT_EQ(t.description, "Line 0");
    EXPECT_EQ(t.lines, DIZ_EXTENDED_LINES);
    EXPECT_TRUE(t.cut);
    EXPECT_EQ(t.extended.substr(t.extended.size() - 8), "Line 99\n");

    // 64 KiB in 80 lines of 800 bytes: under 10,000 bytes, the last line cut.
    std::string wide = "Title\r\n";
    // Each line takes 801 bytes in the result, so twelve whole ones make 9,612. The thirteenth
    // gets only the room that is left.
    for (int i = 0; i < 80; i++) wide += std::string(800, 'w') + "\r\n";
    DizText w = DizFromBytes(wide);
    EXPECT_TRUE(w.cut);
    EXPECT_EQ(w.extended.size(), static_cast<std::size_t>(DIZ_EXTENDED_MAX - 1));
    // The cut line keeps its line end, so room for that byte is set aside before the text is cut.
    EXPECT_EQ(w.extended.back(), '\n');
    EXPECT_EQ(w.lines, 13);

    // One line of 64 KiB without a line end.
    DizText one = DizFromBytes("T\n" + std::string(DOS_DIZ_MAX_BYTES, 'q'));
    EXPECT_EQ(one.extended.size(), static_cast<std::size_t>(DIZ_EXTENDED_MAX - 1));
    EXPECT_TRUE(one.cut);

    // Exactly 99 lines is whole.
    std::string ninety_nine = "T\r\n";
    // The description line "T" does not count towards the 99.
    for (int i = 0; i < 99; i++) ninety_nine += "l\r\n";
    EXPECT_FALSE(DizFromBytes(ninety_nine).cut);
}

}  // namespace
