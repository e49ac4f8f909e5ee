// Byte-by-byte builders for the BBS files that the tests feed the program:
// directory records, area lists, user lists and the chain file. Every field
// is written at its byte offset, little-endian, never through the program's
// own structures, so a layout fault in the program shows up as a wrong byte.
//
// Texts are stored NUL-padded in their fields. A text exactly as long as its
// field fills it without a terminator (a 59-character description runs on
// into the date field, as the host's files can hold). A text longer than its
// field is a fault of the test and aborts it.
#ifndef DVX_TESTS_FIXTURES_H
#define DVX_TESTS_FIXTURES_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fx {

// ---- Record sizes and field offsets ---------------------------------------
constexpr std::size_t kEntrySize = 144;      // area list entry, standard build
constexpr std::size_t kGoldEntrySize = 146;  // area list entry, gold build
constexpr std::size_t kDirRecSize = 141;
constexpr std::size_t kUserRecSize = 1024;

// Area list entry.
namespace up {
constexpr std::size_t filename = 0, filename_len = 13;
constexpr std::size_t description = 13, description_len = 59;
constexpr std::size_t date = 72, date_len = 9;
constexpr std::size_t upby = 81, upby_len = 46;
constexpr std::size_t filetype = 127;
constexpr std::size_t numdloads = 128;
constexpr std::size_t ownersys = 130;
constexpr std::size_t ownerusr = 132;
constexpr std::size_t mask = 134;
constexpr std::size_t daten = 136;
constexpr std::size_t numbytes = 140;
constexpr std::size_t gold = 144;  // gold build only
}  // namespace up

// Directory record of DIRS.DAT.
namespace dir {
constexpr std::size_t name = 0, name_len = 41;
constexpr std::size_t filename = 41, filename_len = 9;
constexpr std::size_t path = 50, path_len = 81;
constexpr std::size_t dsl = 131;
constexpr std::size_t age = 132;
constexpr std::size_t dar = 133;
constexpr std::size_t maxfiles = 135;
constexpr std::size_t mask = 137;
constexpr std::size_t type = 139;
}  // namespace dir

// User record of USER.LST: only the name is read.
namespace usr {
constexpr std::size_t name = 0, name_len = 31;
}  // namespace usr

// Directory flag that exempts an area from the size check.
constexpr std::uint16_t kMaskNoSizeCheck = 0x40;

// ---- Raw writers ------------------------------------------------------------
[[noreturn]] inline void FixtureFault(const std::string& what) {
    std::fprintf(stderr, "fixture fault: %s\n", what.c_str());
    std::abort();
}

inline void PutBytes(std::string& rec, std::size_t off, const std::string& bytes) {
    if (off + bytes.size() > rec.size()) FixtureFault("bytes past the end of the record");
    rec.replace(off, bytes.size(), bytes);
}

// Stores `text` into a field of `len` bytes; the rest of the field is NUL.
inline void PutText(std::string& rec, std::size_t off, std::size_t len, const std::string& text) {
    if (text.size() > len) FixtureFault("text '" + text + "' is longer than its field");
    std::string field(len, '\0');
    field.replace(0, text.size(), text);
    PutBytes(rec, off, field);
}

inline void PutU8(std::string& rec, std::size_t off, std::uint8_t v) {
    PutBytes(rec, off, std::string(1, static_cast<char>(v)));
}

inline void PutU16(std::string& rec, std::size_t off, std::uint16_t v) {
    std::string b(2, '\0');
    b[0] = static_cast<char>(v & 0xFF);
    b[1] = static_cast<char>(v >> 8);
    PutBytes(rec, off, b);
}

inline void PutU32(std::string& rec, std::size_t off, std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    PutBytes(rec, off, b);
}

// ---- Field readers, for checking what the program wrote --------------------
inline std::uint8_t U8(const std::string& bytes, std::size_t off) {
    if (off + 1 > bytes.size()) FixtureFault("U8 past the end");
    return static_cast<std::uint8_t>(bytes[off]);
}

inline std::uint16_t U16(const std::string& bytes, std::size_t off) {
    if (off + 2 > bytes.size()) FixtureFault("U16 past the end");
    return static_cast<std::uint16_t>(U8(bytes, off) | (U8(bytes, off + 1) << 8));
}

inline std::int16_t I16(const std::string& bytes, std::size_t off) {
    return static_cast<std::int16_t>(U16(bytes, off));
}

inline std::uint32_t U32(const std::string& bytes, std::size_t off) {
    if (off + 4 > bytes.size()) FixtureFault("U32 past the end");
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | U8(bytes, off + i);
    return v;
}

// The text of a field: its bytes up to the first NUL, at most `len` of them.
inline std::string FieldText(const std::string& bytes, std::size_t off, std::size_t len) {
    if (off + len > bytes.size()) FixtureFault("field past the end");
    std::string field = bytes.substr(off, len);
    return field.substr(0, field.find('\0'));
}

// Record k of a file of fixed-size records.
inline std::string Record(const std::string& file, std::size_t k, std::size_t size) {
    if ((k + 1) * size > file.size()) FixtureFault("record past the end of the file");
    return file.substr(k * size, size);
}

// ---- DIRS.DAT ---------------------------------------------------------------
inline std::string DirRec(const std::string& name, const std::string& filename,
                          const std::string& path, std::uint16_t mask = 0) {
    std::string r(kDirRecSize, '\0');
    PutText(r, dir::name, dir::name_len, name);
    PutText(r, dir::filename, dir::filename_len, filename);
    PutText(r, dir::path, dir::path_len, path);
    // Fields the program passes over hold host values, not zeros, so a
    // record read at the wrong offset does not look empty.
    PutU8(r, dir::dsl, 10);
    PutU8(r, dir::age, 0);
    PutU16(r, dir::dar, 0);
    PutU16(r, dir::maxfiles, 500);
    PutU16(r, dir::mask, mask);
    PutU16(r, dir::type, 0);
    return r;
}

inline std::string DirsDat(const std::vector<std::string>& recs) {
    std::string out;
    for (const auto& r : recs) {
        if (r.size() != kDirRecSize) FixtureFault("directory record of the wrong size");
        out += r;
    }
    return out;
}

// ---- Area lists -------------------------------------------------------------
// One file entry. A 59-character description fills its field with no NUL.
inline std::string Entry(const std::string& filename, const std::string& description,
                         const std::string& date, const std::string& upby,
                         std::uint16_t numdloads, std::uint16_t ownerusr, std::uint32_t daten,
                         std::uint32_t numbytes, std::size_t size = kEntrySize,
                         std::int16_t gold = 0) {
    if (size != kEntrySize && size != kGoldEntrySize) FixtureFault("entry size must be 144 or 146");
    std::string r(size, '\0');
    PutText(r, up::filename, up::filename_len, filename);
    PutText(r, up::description, up::description_len, description);
    PutText(r, up::date, up::date_len, date);
    PutText(r, up::upby, up::upby_len, upby);
    PutU16(r, up::numdloads, numdloads);
    PutU16(r, up::ownerusr, ownerusr);
    PutU32(r, up::daten, daten);
    PutU32(r, up::numbytes, numbytes);
    if (size == kGoldEntrySize) PutU16(r, up::gold, static_cast<std::uint16_t>(gold));
    return r;
}

// One record of an area's .ext: the 13-byte name, a 16-bit length, the text.
inline std::string ExtRecord(const std::string& name, const std::string& text) {
    std::string r(15, '\0');
    PutText(r, 0, 13, name);
    PutU16(r, 13, static_cast<std::uint16_t>(text.size()));
    return r + text;
}

// A description of exactly 59 characters: it fills the field, no NUL.
inline std::string LongDescription(char fill = 'X') {
    return std::string(up::description_len, fill);
}

// The host's header record: only `numbytes` (the entry count) is meaningful.
inline std::string HeaderRec(std::uint32_t count, std::size_t size = kEntrySize) {
    std::string r(size, '\0');
    PutU32(r, up::numbytes, count);
    return r;
}

// A list whose header says `header_count`, followed by `entries`.
inline std::string AreaList(std::uint32_t header_count, const std::vector<std::string>& entries,
                            std::size_t size = kEntrySize) {
    std::string out = HeaderRec(header_count, size);
    for (const auto& e : entries) {
        if (e.size() != size) FixtureFault("entry of the wrong size for this list");
        out += e;
    }
    return out;
}

// A consistent list: the header counts the entries it holds.
inline std::string AreaList(const std::vector<std::string>& entries, std::size_t size = kEntrySize) {
    return AreaList(static_cast<std::uint32_t>(entries.size()), entries, size);
}

// ---- USER.LST ---------------------------------------------------------------
inline std::string UserRecBytes(const std::string& name) {
    std::string r(kUserRecSize, '\0');
    PutText(r, usr::name, usr::name_len, name);
    // A few fields behind the name, so a short read or a wrong offset shows.
    PutText(r, 31, 21, "REAL " + name.substr(0, 15));
    PutText(r, 59, 13, "555-555-1212");
    PutU8(r, 584, 30);   // sl
    PutU8(r, 585, 30);   // dsl
    return r;
}

// Record 0 holds no user; names[0] becomes user 1.
inline std::string UserLst(const std::vector<std::string>& names) {
    std::string out(kUserRecSize, '\0');
    for (const auto& n : names) out += UserRecBytes(n);
    return out;
}

// ---- CHAIN.TXT ----------------------------------------------------------------
// The host's chain file: 17 lines about the caller, the data directory on
// line 18, then more lines the program must not read.
inline std::string ChainTxt(const std::string& datadir, bool crlf = false, bool trailing = true) {
    const char* eol = crlf ? "\r\n" : "\n";
    const std::vector<std::string> before = {
        "1",          "SYSOP",  "System Operator", "",   "33", "M",  "0",   "01/05/95",
        "80",         "25",     "255",             "1",  "1",  "1",  "0",   "3600.000",
        "GFILES\\",
    };
    std::string out;
    for (const auto& l : before) out += l + eol;
    out += datadir + eol;
    if (trailing) {
        for (const char* l : {"DIRVELOX.LOG", "0", "1", "0", "19200", "0"}) out += std::string(l) + eol;
    }
    return out;
}

// ---- Files ----------------------------------------------------------------------
inline bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) FixtureFault("cannot write " + path);
}

// The whole file, or "" when it cannot be read (use FileExists to tell).
inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdir -p.
inline void MakeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                FixtureFault("cannot create directory " + part);
        }
    }
}

// ---- The archiver table DVFILES.DAT ---------------------------------------------
constexpr std::size_t kArcRecSize = 51;
namespace arc {
constexpr std::size_t extension = 0, extension_len = 4;
constexpr std::size_t extfilename = 4, extfilename_len = 13;
constexpr std::size_t extcommand = 17, extcommand_len = 6;
constexpr std::size_t overwrite = 23, overwrite_len = 6;
constexpr std::size_t addfilename = 29, addfilename_len = 13;
constexpr std::size_t addcommand = 42, addcommand_len = 3;
constexpr std::size_t update = 45, update_len = 6;
}  // namespace arc

// One archiver record; texts may fill their field without a NUL.
inline std::string ArcRec(const std::string& ext, const std::string& extract, const std::string& overwrite,
                          const std::string& add, const std::string& addcmd) {
    std::string rec(kArcRecSize, '\0');
    PutText(rec, arc::extension, arc::extension_len, ext);
    PutText(rec, arc::extfilename, arc::extfilename_len, extract);
    PutText(rec, arc::overwrite, arc::overwrite_len, overwrite);
    PutText(rec, arc::addfilename, arc::addfilename_len, add);
    PutText(rec, arc::addcommand, arc::addcommand_len, addcmd);
    return rec;
}

// The table: a header whose AddCommand holds `revision`, then the records.
inline std::string DvFiles(const std::string& revision, const std::vector<std::string>& recs) {
    std::string header(kArcRecSize, '\0');
    PutText(header, arc::addcommand, arc::addcommand_len, revision);
    std::string out = header;
    for (const auto& r : recs) out += r;
    return out;
}

// The table as the generator writes it: its header bears the generator's
// mark in ExtFileName.
inline std::string DvFilesByTabwrite(const std::vector<std::string>& recs) {
    std::string out = DvFiles("1", recs);
    PutText(out, arc::extfilename, arc::extfilename_len, "tabwrite");
    return out;
}

// A plain Info-ZIP record, as a sysop's own table may have it.
inline std::string ZipRec() { return ArcRec("ZIP", "unzip", "-o", "zip", "-j"); }
// The records that the generator writes: zip grows the archive in place.
inline std::string TabwriteZipRec() { return ArcRec("ZIP", "unzip", "-o", "zip -g", "-j"); }
inline std::string Tabwrite7zRec() { return ArcRec("7Z", "7z", "e -y", "7z -mx1", "a"); }

// ---- A ZIP archive, stored (no compression) ---------------------------------
// Local headers, the central directory and its end record at their offsets
// (PKWARE APPNOTE 4.3), so that a test can damage any byte of it.
inline std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto u32 = [&](std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16)); };
    std::string out, central;
    for (const auto& [name, data] : files) {
        const std::uint32_t crc = Crc32(data), size = static_cast<std::uint32_t>(data.size());
        const std::uint32_t at = static_cast<std::uint32_t>(out.size());
        // version 20, no flags, stored, time 0, date 1980-01-01
        const std::string common = u16(20) + u16(0) + u16(0) + u16(0) + u16(0x21) + u32(crc) + u32(size) + u32(size) +
                                   u16(static_cast<std::uint16_t>(name.size())) + u16(0);
        out += u32(0x04034b50) + common + name + data;
        central += u32(0x02014b50) + u16(20) + common + u16(0) + u16(0) + u16(0) + u32(0) + u32(at) + name;
    }
    const std::uint16_t n = static_cast<std::uint16_t>(files.size());
    const std::uint32_t cd_at = static_cast<std::uint32_t>(out.size());
    out += central;
    out += u32(0x06054b50) + u16(0) + u16(0) + u16(n) + u16(n) + u32(static_cast<std::uint32_t>(central.size())) +
           u32(cd_at) + u16(0);
    return out;
}

}  // namespace fx

#endif  // DVX_TESTS_FIXTURES_H
