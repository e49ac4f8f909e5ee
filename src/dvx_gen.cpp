// dvx_gen: generations of the backup archive, and the record of what a run
// wrote. The archive a run replaces lives on under a dated name
// (DVX-BU.<YYYYMMDD-HHMMSS>.<ext>); the newest --keep-backups of each
// extension are kept. After its final move a run writes <archive>.DVX: what
// it replaced in each list and with what, so that a fix found bad days later
// can be taken back.
//
// The record, a text file of named lines (LF ends):
//   DVXREC 1
//   marker <seconds since 1970, UTC> <nanoseconds>
//   archive <name> <length> <digest>        or: archive none
//   outcome <lists in the record> <lists of the move that are not>
//   list <written length> <written digest> <replaced length> <replaced digest> <source> <name>
//   end <number of list lines>
// and, once --undo has gone over its lists (older records have none):
//   undone
//   not-done <name>                          (a list it could not put back yet)
// Digests are 16 hexadecimal digits (DosDigest), "-" where there is none.
// <source> says where the replaced bytes are: "archive" (the archive's member
// of that name), "K@<offset>" (<replaced length> bytes at that offset of the
// file <record name>.K beside the record, which holds every list the archive
// lacks, forced once), "K<n>" (the file <record name>.K<n>, as earlier
// versions kept each list), "not-undoable" (a list too long for a full
// digest, or bytes that could not be kept), or "made" (a file that was not
// there: the run made it, and an undo removes it; older records have none).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "dirvelox.h"

int KeepBackups = kDefaultGenerations;

static long long MarkerSec = 0, MarkerNs = 0;  // this run's marker, once written

static bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

static const char* const kRecordHead = "DVXREC 1";

// The archive this run put in place, and the copies it was given.
static std::string Made;
static std::vector<StagedFile> Members;

void NoteArchiveMade(const std::string& archive, const std::vector<StagedFile>& members) {
    Made = archive;
    Members = members;
}

static std::string ArchiveMade() { return Made; }

static bool ArchivedMember(const std::string& name, StagedFile& member) {
    for (const StagedFile& f : Members)
        if (f.name == name) return (member = f), true;
    for (const StagedFile& f : Members)
        if (SameText(f.name, name)) return (member = f), true;
    return false;
}

// The name itself, in this case: a case variant is another file here.
static bool ExactlyThere(const std::string& name) {
    for (const std::string& found : dos_case_variants(name))
        if (found == name) return true;
    return false;
}

// ---------------------------------------------------------------- option

static bool ParseKeep(const std::string& text, int& n) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    n = std::atoi(text.c_str());
    return n <= kMaxGenerations;
}

static void BadKeep(const std::string& given) {
    TellStderr(CODE_BAD_OPTION_GEN,
               Format("--keep-backups takes a number of generations from 0 to %d, not \"%s\"",
                      kMaxGenerations, given.c_str()));
    dos_exit(CODE_BAD_OPTION_GEN);
}

bool TakeKeepBackups(std::vector<char*>& args) {
    KeepBackups = kDefaultGenerations;
    MarkerSec = MarkerNs = 0;
    Made.clear();
    Members.clear();
    static const std::string kEquals = "--keep-backups=";
    bool given = false;
    std::vector<char*> rest;
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i] == nullptr ? "" : args[i];
        std::string value;
        if (i > 0 && arg == "--keep-backups") {
            value = i + 1 < args.size() && args[i + 1] != nullptr ? args[++i] : "";
        } else if (i > 0 && arg.compare(0, kEquals.size(), kEquals) == 0) {
            value = arg.substr(kEquals.size());
        } else {
            rest.push_back(args[i]);
            continue;
        }
        if (!ParseKeep(value, KeepBackups)) BadKeep(value);
        given = true;
    }
    args.swap(rest);
    return given;
}

// ---------------------------------------------------------------- names

std::string RecordNameOf(const std::string& archive) { return archive + ".DVX"; }

static std::string KeptName(const std::string& record, std::size_t n) {
    return Format("%s.K%lu", record.c_str(), static_cast<unsigned long>(n));
}

static std::string KeptFileName(const std::string& record) { return record + ".K"; }

static std::string Hex(std::uint64_t v) {
    return Format("%016llx", static_cast<unsigned long long>(v));
}

static bool Digits(const std::string& s, std::size_t at, std::size_t n) {
    if (s.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}


// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

static int Num(const std::string& s, std::size_t at, std::size_t n) {
    return std::atoi(s.substr(at, n).c_str());
}

// "DVX-BU.<stamp>[-n].<ext>" exactly so written: its time and number.
static bool DatedName(const std::string& name, const std::string& ext, long long& t, int& n) {
    const std::string head = "DVX-BU.", tail = "." + ext;
    if (name.size() < head.size() + 15 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::size_t at = head.size();
    const std::string mid = name.substr(at, name.size() - at - tail.size());
    if (!Digits(mid, 0, 8) || mid[8] != '-' || !Digits(mid, 9, 6)) return false;
    n = 1;
    if (mid.size() > 15) {
        if (mid[15] != '-' || !Digits(mid, 16, mid.size() - 16) || mid.size() > 20) return false;
        n = std::atoi(mid.c_str() + 16);
        if (n < 2) return false;
    }
    t = DaysFromCivil(Num(mid, 0, 4), static_cast<unsigned>(Num(mid, 4, 2)),
                      static_cast<unsigned>(Num(mid, 6, 2))) * 86400LL +
        Num(mid, 9, 2) * 3600LL + Num(mid, 11, 2) * 60LL + Num(mid, 13, 2);
    return true;
}

// A case variant of a dated name or of the current one, not so written.
static bool VariantName(const std::string& name, const std::string& ext) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == name) return false;
    long long t = 0;
    int n = 0;
    std::string upext = ext;
    for (char& c : upext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "DVX-BU." + upext || DatedName(upper, upext, t, n);
}

// ---------------------------------------------------------------- record

void NoteMarkerTime() {
    long long ns = 0;
    int err = 0;
    if (!dos_mtime_ns("DIRVELOX.BUP", ns, err)) ns = dos_time() * 1000000000LL;
    MarkerSec = ns / 1000000000LL;
    MarkerNs = ns % 1000000000LL;
}

static bool Token(const std::string& line, std::size_t& at, std::string& word) {
    std::size_t from = line.find_first_not_of(' ', at);
    if (from == std::string::npos) return false;
    std::size_t to = line.find(' ', from);
    word = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    at = to == std::string::npos ? line.size() : to;
    return true;
}

static bool Number(const std::string& w, long long& v) {
    if (w.empty() || w.size() > 18 || w.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::atoll(w.c_str());
    return true;
}

static bool Digest(const std::string& w, std::uint64_t& v, bool& has) {
    has = w != "-";
    if (!has) return true;
    if (w.size() != 16 || w.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    v = std::strtoull(w.c_str(), nullptr, 16);
    return true;
}

static bool ParseList(const std::string& line, GenList& l) {
    std::size_t at = 4;
    std::string w[5];
    for (std::string& word : w)
        if (!Token(line, at, word)) return false;
    bool has_new = false;
    if (!Number(w[0], l.written_size) || !Digest(w[1], l.written_digest, has_new) || !has_new ||
        !Number(w[2], l.replaced_size) || !Digest(w[3], l.replaced_digest, l.has_replaced_digest))
        return false;
    l.source = w[4];
    std::size_t from = line.find_first_not_of(' ', at);
    if (from == std::string::npos) return false;
    l.name = line.substr(from);
    if (l.source.size() > 2 && l.source.compare(0, 2, "K@") == 0)
        return Digits(l.source, 2, l.source.size() - 2) && Number(l.source.substr(2), l.kept_at);
    return l.source == "archive" || l.source == "not-undoable" || l.source == "made" ||
           (l.source.size() > 1 && l.source[0] == 'K' && Digits(l.source, 1, l.source.size() - 1));
}

static bool ParseArchive(const std::string& line, GenRecord& r) {
    std::size_t at = 7;
    std::string name, size, digest;
    if (!Token(line, at, name)) return false;
    if (name == "none") return at == line.size() || line.find_first_not_of(' ', at) == std::string::npos;
    bool has = false;
    r.archive = name;
    return Token(line, at, size) && Token(line, at, digest) && Number(size, r.archive_size) &&
           Digest(digest, r.archive_digest, has) && has;
}

static bool ParseLine(const std::string& line, GenRecord& r, bool& ended) {
    std::size_t at = 0;
    std::string key, a, b;
    if (!Token(line, at, key)) return false;
    if (key == "marker")
        return Token(line, at, a) && Token(line, at, b) && Number(a, r.marker_s) &&
               Number(b, r.marker_ns);
    if (key == "archive") return ParseArchive(line, r);
    if (key == "outcome")
        return Token(line, at, a) && Token(line, at, b) && Number(a, r.replaced) &&
               Number(b, r.not_replaced);
    if (key == "list") {
        GenList l;
        if (!ParseList(line, l)) return false;
        r.lists.push_back(l);
        return true;
    }
    long long n = 0;
    ended = key == "end" && Token(line, at, a) && Number(a, n) &&
            n == static_cast<long long>(r.lists.size());
    return ended;
}

// An undo's mark after the end; any other line there is a later version's.
static void ParseMark(const std::string& line, GenRecord& r) {
    static const std::string kNotDone = "not-done ";
    if (line == "undone")
        r.undone = true;
    else if (line.compare(0, kNotDone.size(), kNotDone) == 0 && line.size() > kNotDone.size())
        r.not_done.push_back(line.substr(kNotDone.size()));
}

bool ReadGenRecord(const std::string& path, GenRecord& r, std::string& why) {
    r = GenRecord();
    r.name = path;
    DosFile f;
    DosOwnFault fault = DOS_OWN_MISSING;
    if (!f.open_own(path, "rt", fault)) {
        why = fault == DOS_OWN_OK ? "it cannot be read" : dos_own_fault_text(fault);
        return false;
    }
    std::string line;
    bool cut = false, ended = false, headed = false;
    while (!ended && f.read_whole_line(line, 4096, cut)) {
        line = StripNewline(line);
        if (cut) break;
        if (!headed) {
            headed = line == kRecordHead;
            if (!headed) break;
            continue;
        }
        if (!ParseLine(line, r, ended)) break;
    }
    while (ended && f.read_whole_line(line, 4096, cut))
        if (!cut) ParseMark(StripNewline(line), r);
    f.close();
    if (!ended) why = headed ? "it is cut short or damaged" : "it is no record of this version";
    return ended;
}

bool ReadKeptCopy(const GenRecord& r, const GenList& l, std::string& bytes, std::string& why) {
    bytes.clear();
    const bool shared = l.source.compare(0, 2, "K@") == 0;
    if (!shared && (l.source.size() < 2 || l.source[0] != 'K')) {
        why = "is no kept copy";
        return false;
    }
    DosFile f;
    DosOwnFault fault = DOS_OWN_MISSING;
    if (!f.open_own(KeptFileOf(r.name, l.source), "rb", fault)) {
        why = fault == DOS_OWN_OK ? "cannot be read" : dos_own_fault_text(fault);
        return false;
    }
    const long long at = shared ? l.kept_at : 0;
    const long long length = f.length();
    if (length < 0 || at > length || l.replaced_size > length - at ||
        (!shared && length != l.replaced_size) || !f.seek(at)) {
        why = "is cut short";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(l.replaced_size));
    const bool read = bytes.empty() || f.read(&bytes[0], bytes.size()) == bytes.size();
    f.close();
    DosDigest d;
    d.add(bytes.data(), bytes.size());
    if (!read || !l.has_replaced_digest || d.value() != l.replaced_digest) {
        bytes.clear();
        why = read ? "fails the record's digest" : "cannot be read";
        return false;
    }
    return true;
}

bool RecordMatches(const GenRecord& r, const std::string& archive) {
    if (r.archive.empty()) return false;
    long long size = 0;
    std::uint64_t digest = 0;
    int err = 0;
    if (!dos_regular_file_size(archive, size, err) || size != r.archive_size) return false;
    return FileDigest(archive, size, digest) && size == r.archive_size &&
           digest == r.archive_digest;
}

std::string KeptFileOf(const std::string& record, const std::string& source) {
    return source.compare(0, 2, "K@") == 0 ? KeptFileName(record) : record + "." + source;
}

// The record's lines up to its end, without the marks of an undo before.
static bool RecordBody(const std::string& path, std::string& text) {
    DosFile f;
    DosOwnFault fault = DOS_OWN_MISSING;
    if (!f.open_own(path, "rt", fault)) return false;
    std::string line;
    bool cut = false, ended = false;
    while (!ended && f.read_whole_line(line, 4096, cut) && !cut) {
        line = StripNewline(line);
        text += line + "\n";
        ended = line.compare(0, 4, "end ") == 0;
    }
    f.close();
    return ended;
}

static bool WriteRecordFile(const std::string& record, const std::string& text);

bool MarkRecordUndone(const std::string& path, const std::vector<std::string>& not_done) {
    std::string text;
    if (!RecordBody(path, text)) {
        Log("ERR: %s cannot be read again to mark it undone!", path.c_str());
        return false;
    }
    text += "undone\n";
    for (const std::string& name : not_done) text += "not-done " + name + "\n";
    return WriteRecordFile(path, text);
}

// ------------------------------------------------------------ generations

// What names a generation: its record's marker time when the record is its
// own, else the archive's last change.
static long long GenerationTime(const std::string& archive, const std::string& record) {
    GenRecord r;
    std::string why;
    if (ExactlyThere(record)) {
        if (ReadGenRecord(record, r, why) && RecordMatches(r, archive))
            return r.marker_s;
        Log("%s does not match %s (%s) -- it is not used.", record.c_str(), archive.c_str(),
            why.empty() ? "another archive's length or digest" : why.c_str());
    }
    long long ns = 0;
    int err = 0;
    if (!dos_mtime_ns(archive, ns, err)) ns = dos_time() * 1000000000LL;
    return ns / 1000000000LL;
}

// The dated name for it: -2, -3 ... after the stamp where one is taken,
// always past the highest number of that stamp, so that the newest of one
// second is never the one a pruning takes for the oldest.
static std::string FreeDatedName(const std::string& ext, long long t) {
    const std::string stamp = dos_utc_stamp(t);
    const std::string plain = Format("DVX-BU.%s.%s", stamp.c_str(), ext.c_str());
    int highest = 0;
    for (const std::string& name : dos_dir_names(".")) {
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string tail = ".DVX";
        if (upper.size() > tail.size() && upper.compare(upper.size() - 4, 4, tail) == 0)
            upper.erase(upper.size() - 4);
        long long at = 0;
        int n = 0;
        std::string upext = ext;
        for (char& c : upext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (DatedName(upper, upext, at, n) && at == t) highest = std::max(highest, n);
    }
    for (int n = highest + 1;; n++) {
        std::string name = n == 1 ? plain
                                  : Format("DVX-BU.%s-%d.%s", stamp.c_str(), n, ext.c_str());
        if (dos_case_variants(name).empty() && dos_case_variants(RecordNameOf(name)).empty())
            return name;
    }
}

// The record and what it keeps follow their archive to its dated name,
// before the archive itself.
static bool MoveRecord(const std::string& from_archive, const std::string& to_archive) {
    const std::string from = RecordNameOf(from_archive), to = RecordNameOf(to_archive);
    int err = 0;
    for (std::size_t n = 1; ExactlyThere(KeptName(from, n)); n++)
        if (!dos_publish(KeptName(from, n), KeptName(to, n), err)) break;
    if (err == DOSERR_NONE && ExactlyThere(KeptFileName(from)))
        dos_publish(KeptFileName(from), KeptFileName(to), err);
    if (err == DOSERR_NONE && ExactlyThere(from)) dos_publish(from, to, err);
    if (err == DOSERR_NONE) return true;
    SystemError(err, from);
    Log("ERR: Could not rename %s to %s (%s)!", from.c_str(), to.c_str(), dos_error_text(err));
    return false;
}

// Whether `dated` already is the current archive: a run cut off between the
// link and the rename left both names on one file.
static bool SameFile(const std::string& a, const std::string& b) {
    DosFileId x, y;
    bool rx = false, ry = false;
    int err = 0;
    return dos_path_identity(a, x, rx, err) && dos_path_identity(b, y, ry, err) && rx && ry &&
           x.device == y.device && x.inode == y.inode;
}

static std::string LeftLink(const std::string& archive, const std::string& ext) {
    for (const std::string& name : dos_dir_names(".")) {
        long long t = 0;
        int n = 0;
        if (DatedName(name, ext, t, n) && SameFile(name, archive))
            return name;
    }
    return "";
}

bool KeepGeneration(const std::string& archive, const std::string& ext) {
    if (!ExactlyThere(archive)) return true;
    std::string dated = LeftLink(archive, ext);
    if (!dated.empty()) {
        Debug("%s already is %s, left by a run that was cut off.", dated.c_str(), archive.c_str());
        return MoveRecord(archive, dated);
    }
    dated = FreeDatedName(ext, GenerationTime(archive, RecordNameOf(archive)));
    if (!MoveRecord(archive, dated)) return false;
    bool copied = false;
    int err = 0;
    if (!dos_link_or_copy(archive, dated, copied, err)) {
        SystemError(err, dated);
        ArchiveFault = LogErr("Could not keep %s as %s (%s) -- the backup is not replaced!",
                              archive.c_str(), dated.c_str(), dos_error_text(err));
        return false;
    }
    if (copied)
        Log("This file system has no hard links: %s was copied to %s.", archive.c_str(),
            dated.c_str());
    Log("%s is kept as %s.", archive.c_str(), dated.c_str());
    return true;
}

struct Generation {
    std::string name;
    long long t = 0;
    int n = 0;
};

static std::vector<Generation> Generations(const std::string& ext) {
    std::vector<Generation> found;
    for (const std::string& name : dos_dir_names(".")) {
        Generation g;
        g.name = name;
        if (DatedName(name, ext, g.t, g.n)) {
            found.push_back(g);
        } else if (VariantName(name, ext)) {
            DosFileId id;
            bool regular = false;
            int err = 0;
            if (!dos_path_identity(name, id, regular, err) || !regular) continue;
            g.t = id.ctime_s;
            found.push_back(g);
        }
    }
    std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) {
        return a.t != b.t ? a.t > b.t : a.n > b.n;
    });
    return found;
}

static void RemoveGeneration(const std::string& name) {
    int err = 0;
    Log("Removing %s, an older generation of the backup.", name.c_str());
    if (ExactlyThere(name) && !dos_delete_own(name, err)) {
        SystemError(err, name);
        Log("ERR: Could not remove %s (%s)!", name.c_str(), dos_error_text(err));
        return;
    }
    const std::string record = RecordNameOf(name);
    for (std::size_t n = 1; ExactlyThere(KeptName(record, n)); n++)
        dos_delete_own(KeptName(record, n), err);
    if (ExactlyThere(KeptFileName(record))) dos_delete_own(KeptFileName(record), err);
    if (ExactlyThere(record)) dos_delete_own(record, err);
}

void PruneGenerations(const std::string& ext) {
    std::vector<Generation> found = Generations(ext);
    for (std::size_t i = static_cast<std::size_t>(KeepBackups); i < found.size(); i++)
        RemoveGeneration(found[i].name);
    int err = 0;
    if (found.size() > static_cast<std::size_t>(KeepBackups)) dos_sync_dir(".", err);
}

// ------------------------------------------------------ the run's record

// Where the bytes a list had before are: "K" for the kept file.
static std::string SourceOf(const ReplacedList& l) {
    if (l.entry->made) return "made";
    if (l.entry->old_kept != l.entry->old_size) return "not-undoable";
    StagedFile member;
    if (ArchivedMember(l.entry->name, member) && member.size == l.entry->old_size &&
        member.digest == l.entry->old_digest)
        return "archive";
    if (!l.old_bytes && (l.journal == nullptr || !l.journal->is_open())) return "not-undoable";
    return "K";
}

namespace {
// The one file that keeps the replaced bytes the archive lacks, every list
// after the one before, forced to disk once for the run. Its name reaches
// the disk with the record's: the record is published into the same
// directory, and that forces the directory after it.
struct KeptFile {
    std::string path;
    DosFile f;
    long long at = 0;
    bool broken = false;  // its length is no longer known
};
}  // namespace

static void NotKept(const ReplacedList& l, const std::string& path, int err) {
    SystemError(err, path);
    Log("ERR: Could not keep the old bytes of %s in %s (%s) -- that list cannot be undone!",
        l.entry->name.c_str(), path.c_str(), dos_error_text(err));
}

// Adds the list's old bytes; their offset, or -1 when they could not be kept.
static long long KeepOld(KeptFile& k, const ReplacedList& l) {
    int err = DOSERR_NONE;
    if (!k.broken && !k.f.is_open() && !CreateOwn(k.f, k.path, "wb")) {
        err = k.f.error();
        k.broken = true;
    }
    if (k.broken) {
        NotKept(l, k.path, err != DOSERR_NONE ? err : DOSERR_WRITE_FAULT);
        return -1;
    }
    const long long at = k.at;
    bool ok = l.old_bytes ? k.f.write(l.old_bytes->data(), l.old_bytes->size())
                          : dos_journal_write_old(*l.journal, *l.entry, k.f, err);
    if (l.old_bytes && !ok) err = k.f.error();
    if (ok) k.at += l.entry->old_size;
    else k.broken = true;  // where the next copy would begin is not known
    if (ok) return at;
    NotKept(l, k.path, err);
    return -1;
}

// Forces the kept file; false when what it holds cannot be trusted.
static bool KeptFileDone(KeptFile& k) {
    if (!k.f.is_open()) return !k.broken;
    bool ok = k.f.sync();
    int err = k.f.error();
    ok = k.f.close() && ok;
    if (!ok) {
        SystemError(err != DOSERR_NONE ? err : DOSERR_WRITE_FAULT, k.path);
        int gone = 0;
        dos_delete_own(k.path, gone);
    }
    return ok && !k.broken;
}

static std::string ListLine(const ReplacedList& l, const std::string& source) {
    const DosJournalEntry& e = *l.entry;
    bool full = e.old_kept == e.old_size;
    return Format("list %lld %s %lld %s %s %s\n", e.new_size, Hex(e.new_digest).c_str(),
                  e.old_size, full ? Hex(e.old_digest).c_str() : "-", source.c_str(),
                  e.name.c_str());
}

// Where each list's old bytes are: an offset in the kept file, or one of these.
constexpr long long kNotUndoable = -1, kMade = -2, kArchived = -3;

static std::string SourceText(long long at) {
    if (at == kMade) return "made";
    if (at == kArchived) return "archive";
    if (at < 0) return "not-undoable";
    return Format("K@%lld", at);
}

static std::string RecordHead(const std::vector<ReplacedList>& lists, long long not_replaced) {
    std::string text = std::string(kRecordHead) + "\n";
    text += Format("marker %lld %lld\n", MarkerSec, MarkerNs);
    long long size = 0;
    std::uint64_t digest = 0;
    const std::string archive = ArchiveMade();
    if (!archive.empty() && FileDigest(archive, size, digest))
        text += Format("archive %s %lld %s\n", archive.c_str(), size, Hex(digest).c_str());
    else
        text += "archive none\n";
    text += Format("outcome %lu %lld\n", static_cast<unsigned long>(lists.size()), not_replaced);
    return text;
}

// The old bytes the archive lacks, kept; where each list's old bytes are.
static std::vector<long long> KeepSources(const std::string& record,
                                          const std::vector<ReplacedList>& lists) {
    KeptFile kept;
    kept.path = KeptFileName(record);
    std::vector<long long> sources;
    sources.reserve(lists.size());
    for (const ReplacedList& l : lists) {
        const std::string source = SourceOf(l);
        if (source == "K") sources.push_back(std::max(KeepOld(kept, l), kNotUndoable));
        else if (source == "made") sources.push_back(kMade);
        else if (source == "archive") sources.push_back(kArchived);
        else sources.push_back(kNotUndoable);
    }
    if (!KeptFileDone(kept))
        for (std::size_t i = 0; i < lists.size(); i++) {
            if (sources[i] < 0) continue;
            sources[i] = kNotUndoable;
            Log("ERR: Could not keep the old bytes of %s in %s -- that list cannot be undone!",
                lists[i].entry->name.c_str(), kept.path.c_str());
        }
    return sources;
}

// Written line by line as it is made: a record of many lists is never whole
// in memory.
static bool WriteRecordLines(DosFile& f, const std::string& head,
                             const std::vector<ReplacedList>& lists,
                             const std::vector<long long>& sources) {
    bool ok = f.puts(head);
    for (std::size_t i = 0; ok && i < lists.size(); i++)
        ok = f.puts(ListLine(lists[i], SourceText(sources[i])));
    return ok && f.puts(Format("end %lu\n", static_cast<unsigned long>(lists.size())));
}

// The record published whole under its name, or not at all.
static bool PublishRecord(const std::string& record,
                          const std::function<bool(DosFile&)>& write) {
    const std::string temp = record + ".NEW";
    DosFile f;
    bool ok = CreateOwn(f, temp, "wb") && write(f) && f.sync();
    int err = f.error();
    ok = f.close() && ok;
    if (ok && dos_publish(temp, record, err)) return true;
    SystemError(err, record);
    Log("ERR: Could not write %s, the record of what this run wrote (%s)!", record.c_str(),
        dos_error_text(err));
    dos_delete_own(temp, err);
    return false;
}

static bool WriteRecordFile(const std::string& record, const std::string& text) {
    return PublishRecord(record, [&text](DosFile& f) { return f.puts(text); });
}

// A run without an archive keeps its record as a generation of its own.
static std::string NoArchiveRecord() {
    const std::string current = "DVX-BU.NONE";
    const std::string record = RecordNameOf(current);
    if (ExactlyThere(record)) {
        GenRecord r;
        std::string why;
        long long t = ReadGenRecord(record, r, why) ? r.marker_s : dos_time();
        std::string dated = FreeDatedName("NONE", t);
        MoveRecord(current, dated);
    }
    return record;
}

static void PruneNoArchive() {
    std::vector<Generation> found;
    for (const std::string& name : dos_dir_names(".")) {
        const std::string tail = ".DVX";
        if (name.size() <= tail.size() || name.compare(name.size() - 4, 4, tail) != 0) continue;
        Generation g;
        g.name = name.substr(0, name.size() - 4);
        if (DatedName(g.name, "NONE", g.t, g.n)) found.push_back(g);
    }
    std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) {
        return a.t != b.t ? a.t > b.t : a.n > b.n;
    });
    for (std::size_t i = static_cast<std::size_t>(KeepBackups); i < found.size(); i++)
        RemoveGeneration(found[i].name);
}

void WriteRunRecord(const std::vector<ReplacedList>& lists, long long not_replaced) {
    // Nothing to undo: the record of the run before stays where it is.
    if (lists.empty()) return;
    const std::string archive = ArchiveMade();
    const std::string record = archive.empty() ? NoArchiveRecord() : RecordNameOf(archive);
    // The kept copies are made as an area's files are: the names of their
    // directory are read once, not once for each.
    dos_area_begin();
    const std::string head = RecordHead(lists, not_replaced);
    const std::vector<long long> sources = KeepSources(record, lists);
    dos_area_end();
    auto lines = [&](DosFile& f) { return WriteRecordLines(f, head, lists, sources); };
    if (PublishRecord(record, lines))
        Debug("%s records the %lu list(s) this run replaced.", record.c_str(),
              static_cast<unsigned long>(lists.size()));
    if (archive.empty()) PruneNoArchive();
}
