// dvx_pass: the area table of the run (dirs.json or DIRS.DAT), the directory
// pass over it, the checks and fixes of each file entry, and the discrepancy
// report.
#include <algorithm>
#include <cctype>
#include <memory>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "dirvelox.h"

#define FIX_MARK "<<\xFA>>"

// ------------------------------------------------------------ report blocks

// A report that could not be written whole is said, once: it is closed, so
// no later block lands after the gap.
static void ReportLost(MainSettings& m) {
    Log("ERR: Could not write %s -- the report ends there!", m.ReportFile.c_str());
    m.RFile.close();
    ReportFaults++;
}

std::int32_t ReportFaults = 0;
int PassEndedBy = 0;
long AreasNotWorked = 0;

static void ReportBlock(MainSettings& m, const char* heading, const DirectoryRec& dir,
                        const UploadsRec& rec, const std::string& detail) {
    if (!m.RFile.is_open()) return;
    bool ok = m.RFile.printf("%s\n", heading);
    // The area's name, the entry's name and the detail's fields are data.
    ok = m.RFile.printf("DIR:%-40s  FILE:%-14s\n",
                        Printable(RecText(&dir, DIRECTORY_SIZE, offsetof(DirectoryRec, name))).c_str(),
                        Printable(RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, filename))).c_str()) &&
         ok;
    ok = m.RFile.printf("%s\n\n", Printable(detail).c_str()) && ok;
    if (!m.RFile.flush() || !ok) ReportLost(m);
}

// --------------------------------------------------------- date-change file

// The date-change lines by file name, each name's lines in file order. Read
// once per run: applying them is then a lookup per entry, not a read of the
// whole file.
static std::unordered_map<std::string, std::vector<std::string>> DateChanges;

static void LoadDateChanges(MainSettings& m) {
    DateChanges.clear();
    if (m.DateDataFile.empty() || !m.DateFile.is_open()) return;
    std::string line;
    m.DateFile.rewind();
    bool cut = false, said = false;
    while (m.DateFile.read_whole_line(line, kLineKept, cut)) {
        if (cut && !said) LineCut(m.DateDataFile);
        said = said || cut;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;  // names no file
        DateChanges[line.substr(0, blank)].push_back(line.substr(blank + 1));
    }
}

// ------------------------------------------------------------- entry checks

// A finding of an entry for the run's JSON account: what the entry held, what
// the check found or made of it, and whether the rewritten list holds the fix.
// Its texts are made only for a run that keeps the account.
static void Found(JsonKind kind, const std::string& name, const std::string& old_value,
                  const std::string& new_value, bool fixed) {
    JsonFinding(kind, name, {{"old", old_value}, {"new", new_value}, {"fixed", JsonBool(fixed)}});
}

static void CheckDescription(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                             const std::string& name) {
    std::size_t length = RecTextLength(&rec, UPLOADS_SIZE, offsetof(UploadsRec, description));
    if (length <= 58) return;
    if (!NoWrite)
        Log(FIX_MARK "%s's description is too long, shortening to 58 characters!",
            name.c_str());
    if (m.ReportAll)
        ReportBlock(m, "[>DESCRIPTION DESCREPANCY<]", dir, rec,
                    Format("  WWIV LENGTH:%-2d  NEW LENGTH:58 characters",
                           static_cast<int>(length)));
    std::string text = RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, description));
    if (JsonFindingsKept())
        Found(JSON_DESCRIPTION_CUT, name, JsonCp437(text), JsonCp437(text.substr(0, 58)), m.Write);
    rec.description[58] = '\0';
}

// An entry whose file gave no status, for the run's JSON account.
static void FoundNoStatus(bool missing, const std::string& name, const std::string& RealFile,
                          int err) {
    if (!JsonFindingsKept()) return;
    if (missing)
        JsonFinding(JSON_FILE_NOT_FOUND, name, {{"path", JsonName(RealFile)}});
    else
        JsonFinding(JSON_STAT_ERROR, name,
                    {{"path", JsonName(RealFile)}, {"error", JsonUtf8(dos_error_text(err))}});
}

// Whether the size check asks for the status of the area's files.
static bool SizeCheckRuns(const MainSettings& m, const DirectoryRec& dir) {
    return (m.FixSize || m.ReportSize || m.ReportAll) && !(dir.mask & 0x40);
}

static void CheckSize(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                      const std::string& name, const std::string& RealFile) {
    if (!SizeCheckRuns(m, dir)) return;
    // One status call tells whether the file is there and its size. Only a
    // regular file is the entry's file: a blank name leaves the path of the
    // area's directory, whose size is no file's size.
    long long FILE_dossize = 0;
    int err = 0;
    if (!EntryFileStatus(RealFile, FILE_dossize, err)) {
        // A signal has ended the pass: the area is cut off, which is said.
        if (err == DOSERR_INTERRUPTED && sig_pending()) return;
        bool missing = err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND;
        // A file the list names and the disk lacks is the sysop's to mend.
        if (missing) TellCount(TELL_FILES_NOT_FOUND);
        FoundNoStatus(missing, name, RealFile, err);
        if (missing || err == DOSERR_ACCESS_DENIED)
            SystemError(err, RealFile);
        else
            Log("ERR: Unknown error getting %s's stats!", RealFile.c_str());
        return;
    }
    if (FILE_dossize == static_cast<long long>(rec.numbytes)) return;
    if (JsonFindingsKept())
        Found(JSON_SIZE, name, JsonNumber(rec.numbytes), JsonNumber(FILE_dossize),
              m.FixSize && m.Write);
    if (m.ReportSize || m.ReportAll)
        ReportBlock(m, "[>SIZE DESCREPANCY<]", dir, rec,
                    Format("  WWIV SIZE:%-9ld  DOS SIZE:%-9ld",
                           static_cast<long>(rec.numbytes),
                           static_cast<long>(FILE_dossize)));
    if (m.FixSize) {
        Log(FIX_MARK "Fixing %s's size field -- (%ld -> %ld bytes)", name.c_str(),
            static_cast<long>(rec.numbytes), static_cast<long>(FILE_dossize));
        rec.numbytes = static_cast<std::uint32_t>(FILE_dossize);
        TotalChanged++;
    }
}

static void CheckDate(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                      const std::string& name) {
    if (!(m.FixDate || m.ReportDate || m.ReportAll)) return;
    std::string date = RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, date));
    std::size_t slashes = 0;
    for (char c : date) slashes += c == '/';
    if (slashes == 2) return;
    long long now = dos_time();
    std::string today = dos_strftime("%m/%d/%y", now);
    if (JsonFindingsKept())
        Found(JSON_DATE, name, JsonCp437(date), JsonCp437(today), m.FixDate && m.Write);
    if (m.ReportDate || m.ReportAll)
        ReportBlock(m, "[>DATE DESCREPANCY<]", dir, rec,
                    Format("  WWIV:%-9s  FIX:%-9s", date.c_str(), today.c_str()));
    if (m.FixDate) {
        rec.daten = static_cast<std::uint32_t>(DateToDaten(dos_strftime("%m/%d/%Y", now)));
        Log(FIX_MARK "Fixing %s's date field -- (%s -> %s)", name.c_str(), date.c_str(),
            today.c_str());
        SetField(rec.date, sizeof rec.date, today);
        TotalChanged++;
    }
}

// WWIV 5 keeps `upby` in 37 bytes, its `actualdate` from offset 118, and
// cuts an uploader to 35 characters: the fix writes no more, and cuts the
// name rather than " #N", by which the next run finds the entry complete.
constexpr std::size_t kWwiv5Upby = 37, kWwiv5UpbyText = 35;
static bool UploaderCutSaid = false;

static std::string Wwiv5Uploader(const std::string& text) {
    if (text.size() <= kWwiv5UpbyText) return text;
    std::size_t mark = text.rfind(" #");
    if (mark == std::string::npos) mark = text.size();
    std::string number = text.substr(mark);
    if (number.size() >= kWwiv5UpbyText) return text;  // no name left: it does not fit
    std::string cut = text.substr(0, kWwiv5UpbyText - number.size()) + number;
    if (!UploaderCutSaid)
        Log("Uploader text %s is cut to %s: WWIV 5 keeps %d characters of an uploader.",
            text.c_str(), cut.c_str(), static_cast<int>(kWwiv5UpbyText));
    UploaderCutSaid = true;
    return cut;
}

static void CheckUploader(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                          const std::string& name) {
    if (!(m.FixUpload || m.ReportUploader || m.ReportAll)) return;
    std::string upby = RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, upby));
    if (upby.find(" #") != std::string::npos) return;
    if (m.ReportUploader || m.ReportAll) {
        if (!m.FixUpload) m.UserNumName = "Undetermined.";
        ReportBlock(m, "[>UPLOADER DESCREPANCY<]", dir, rec,
                    Format("  WWIV:%-33s  FIX:%-33s", upby.c_str(), m.UserNumName.c_str()));
    }
    if (!m.FixUpload) {
        if (JsonFindingsKept()) Found(JSON_UPLOADER, name, JsonCp437(upby), "null", false);
        return;
    }
    bool wwiv5 = Wwiv5Tree();
    std::string text = wwiv5 ? Wwiv5Uploader(m.UserNumName) : m.UserNumName;
    std::size_t field = wwiv5 ? kWwiv5Upby : sizeof rec.upby;
    bool fits = text.size() < field;
    if (JsonFindingsKept())
        Found(JSON_UPLOADER, name, JsonCp437(upby), JsonCp437(text), fits && m.Write);
    if (!fits) {
        Log("ERR: Uploader text %s does not fit %s's uploader field!",
            m.UserNumName.c_str(), name.c_str());
        return;
    }
    Log(FIX_MARK "Fixing %s's uploader field -- (%s -> %s)", name.c_str(), upby.c_str(),
        text.c_str());
    rec.ownerusr = static_cast<std::uint16_t>(USERnum);
    SetField(rec.upby, field, text);
    TotalChanged++;
}

static void ChangeDate(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                       const std::string& name) {
    if (m.DateDataFile.empty()) return;
    auto found = DateChanges.find(name);
    if (found == DateChanges.end()) return;
    for (const std::string& text : found->second) {
        std::int32_t daten = DateToDaten(text);
        std::string newdate = daten_to_date(static_cast<std::uint32_t>(daten));
        if (m.ReportAll)
            ReportBlock(m, "[>DATE CHANGE<]", dir, rec,
                        Format("  OLD:%-9s  NEW:%-9s",
                               RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, date)).c_str(),
                               newdate.c_str()));
        Log(FIX_MARK "Changing %s's date field -- making it equal to: %s", name.c_str(),
            newdate.c_str());
        if (JsonFindingsKept())
            Found(JSON_DATE_CHANGE, name,
                  JsonCp437(RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, date))),
                  JsonCp437(newdate), m.Write);
        rec.daten = static_cast<std::uint32_t>(daten);
        SetField(rec.date, sizeof rec.date, newdate);
        TotalChanged++;
    }
}

void CheckEntry(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                const std::string& RealFile) {
    std::string name = StripSpace(rec.filename);
    CheckDescription(m, dir, rec, name);
    CheckSize(m, dir, rec, name, RealFile);
    CheckDate(m, dir, rec, name);
    CheckUploader(m, dir, rec, name);
    ChangeDate(m, dir, rec, name);
    if (m.ZeroDloads && rec.numdloads != 0 && JsonFindingsKept())
        JsonFinding(JSON_DOWNLOADS_ZEROED, name,
                    {{"old", JsonNumber(rec.numdloads)}, {"fixed", JsonBool(m.Write)}});
    if (m.ZeroDloads) rec.numdloads = 0;
}

// --------------------------------------------------------------- the pass

// Why the entry loop of a list stopped. Passed: the list's lock was not
// granted or the BBS wrote the list while it was read; its ERR line is
// logged.
enum class ListEnd { Done, Key, Fault, Passed };

UploadsRec MarkerRecord(std::uint32_t count) {
    UploadsRec marker;
    std::memset(&marker, 0, sizeof marker);
    SetField(marker.filename, sizeof marker.filename, "|MARKER|");
    SetField(marker.description, sizeof marker.description,
             "This DIR file was processed by " DVX_NAME "!");
    SetField(marker.date, sizeof marker.date, "12/31/99");
    SetField(marker.upby, sizeof marker.upby, "Dirvelox WWIV file area upkeep");
    marker.daten = static_cast<std::uint32_t>(dos_time());
    marker.numbytes = count;
    return marker;
}

// A key ends the pass; F toggles quiet mode. A signal ends it like a key.
static bool KeyEndsPass(MainSettings& m) {
    if (sig_pending()) return true;
    if (!kb_hit()) return false;
    int key = kb_getch();
    if (key == 'f' || key == 'F') {
        m.Quiet = !m.Quiet;
        return false;
    }
    return key >= 0;
}

enum { PIECE_ENTRIES = 1024 };

// The entries of a list held in memory: `count` whole records from entry
// number `first` on.
struct Piece {
    std::vector<char> bytes;
    long first = 1;
    long count = 0;
    bool at_end = false;  // the file gave less than asked: nothing follows
};

// An open area list. Its entries are read in pieces of a bounded size, so
// that a list of any length runs in the same memory.
struct AreaList {
    std::string path;
    DosFile FILE_data;
    long long length = 0;
    long long position = 0;  // bytes read so far
    long count_by_length = 0;
    long NUMBER_files = 0;
    DosFileId seen;            // the list as it was read, for the final move
    DosDigest digest;          // and of its bytes
    bool held_before = false;  // `seen` is taken
    bool logged = false;       // why it was not read is logged
    bool passed_over = false;  // and its area counts as passed over
    std::string why;           // the ERR line's text that passed it over
    std::uint32_t header_count = 0;  // the header's count, where the file holds one
    bool has_digest = false;
    bool journaled = false;    // its bytes go into the final move's journal
    // The bytes of the first read, the header and the first piece, for a
    // journal begun after it.
    std::vector<char> head;
    Piece first;               // the first piece, as that read gave it
    bool has_first = false;    // that read was asked for entries
    // Bytes after the last whole record: kept at the end of a rewritten list.
    long long tail_at = 0;
    std::vector<char> tail;
};

// The BBS writes a list under flock(LOCK_EX): the pass takes the same lock
// for each read of the list, the header or one piece, so a write in progress
// finishes first, and lets it go before it asks for any file's status, so a
// node waits at most one piece's read. The first lock records what the list
// is, for the final move; every later one finds it still so, or the BBS has
// written it between two reads, and what the pass holds is no one list.
static bool LockAreaList(AreaList& list) {
    DosFile& FILE_data = list.FILE_data;
    DosFileId now;
    if (FILE_data.lock(static_cast<int>(LockWait) * 1000) && FILE_data.identity(now)) {
        if (!list.held_before) {
            list.seen = now;
            list.held_before = true;
        }
        if (now == list.seen) return true;
        FILE_data.unlock();
        list.logged = list.passed_over = true;
        list.why = LogErr("%s was changed by the BBS while it was read -- its area keeps its "
                          "list. Run Dirvelox again for it.",
                          list.path.c_str());
        return false;
    }
    int err = FILE_data.error();
    FILE_data.unlock();
    if (err == DOSERR_INTERRUPTED) {
        // A later read cut off so ends the area as a key does, which says so.
        if (!list.held_before)
            Log("ERR: %s was not read: a signal ended the wait for its lock; its area "
                "keeps its list.",
                list.path.c_str());
        list.logged = !list.held_before;
        return false;
    }
    list.logged = list.passed_over = true;
    if (err == DOSERR_LOCK_VIOLATION)
        list.why = LogErr("%s is locked by another program -- waited %ld second(s); its area "
                          "is passed over. Run Dirvelox again for it.",
                          list.path.c_str(), static_cast<long>(LockWait));
    else
        list.why = LogErr("Could not lock %s -- its area is passed over.", list.path.c_str());
    return false;
}

// Lets the lock go after a read; false when the list could not be left
// where the pass has read to.
static bool UnlockAreaList(AreaList& list) { return list.FILE_data.unlock(); }

// How the entry loop ends when a later lock was not had.
static ListEnd NotHeld(const AreaList& list) {
    if (list.passed_over) return ListEnd::Passed;
    return sig_pending() ? ListEnd::Key : ListEnd::Fault;
}

// The digest of the whole list's bytes, for the final move's check that the
// BBS has not written it since: fed by every read of the pass, and at the end
// by the bytes that follow the entries it read. A list too long to read again
// at the move is checked by its status alone.
static void DigestBytes(AreaList& list, const void* bytes, std::size_t n) {
    // The tail is what the length held when the list was opened, no more.
    long long from = std::max(list.position, list.tail_at);
    long long to = std::min(list.position + static_cast<long long>(n), list.length);
    const char* p = static_cast<const char*>(bytes);
    if (to > from)
        list.tail.insert(list.tail.end(), p + (from - list.position), p + (to - list.position));
    list.position += static_cast<long long>(n);
    if (list.has_digest) list.digest.add(bytes, n);
    if (list.journaled) JournalOld(bytes, n);
}

static ListEnd DigestRest(AreaList& list) {
    // The rest of a list too long to digest is not read: the journal then
    // keeps what the pass read, which is all that the new list overwrites.
    if (!list.has_digest || list.position >= list.length) return ListEnd::Done;
    std::vector<char> buf(PIECE_ENTRIES * UPLOADS_SIZE);
    // A list that has grown since is caught by the final move's check.
    while (list.position < list.length) {
        if (!LockAreaList(list)) return NotHeld(list);
        std::size_t got = list.FILE_data.read(buf.data(), buf.size());
        bool ok = list.FILE_data.error() == DOSERR_NONE;
        ok = UnlockAreaList(list) && ok;
        DigestBytes(list, buf.data(), got);
        if (!ok) return sig_pending() ? ListEnd::Key : ListEnd::Fault;
        if (got < buf.size()) break;
    }
    return ListEnd::Done;
}

// The entries that the first read gave beyond the header, as many as the
// pass's first piece takes, and whether the list ended before them.
static void TakeFirstPiece(AreaList& list, std::size_t got) {
    long want = std::min<long>(PIECE_ENTRIES, std::min(list.NUMBER_files, list.count_by_length));
    if (want <= 0) return;
    long have = static_cast<long>((got - std::min(got, UPLOADS_SIZE)) / UPLOADS_SIZE);
    Piece& piece = list.first;
    piece.count = std::min(want, have);
    piece.at_end = piece.count < want;
    if (piece.count > 0) {
        const char* from = list.head.data() + UPLOADS_SIZE;
        piece.bytes.assign(from, from + static_cast<std::size_t>(piece.count) * UPLOADS_SIZE);
    }
    list.has_first = true;
}

// Under the first hold: the list's length is that of the status its lock
// has just taken.
static bool ReadHeader(AreaList& list) {
    list.length = list.seen.size;
    if (list.length < 0) return false;
    const long long kDigestLimit = 256LL << 20;
    list.has_digest = list.length <= kDigestLimit;
    long long records = list.length / static_cast<long long>(UPLOADS_SIZE);
    list.count_by_length = static_cast<long>(records >= 2 ? records - 1 : 0);
    list.tail_at = records * static_cast<long long>(UPLOADS_SIZE);
    // The header and the first piece come in one read under one hold: the
    // pass needs no second hold for a list of one piece.
    std::size_t want = static_cast<std::size_t>(std::min<long long>(
        list.length, static_cast<long long>(UPLOADS_SIZE) * (1 + PIECE_ENTRIES)));
    std::size_t header_size = std::min(want, UPLOADS_SIZE);
    list.head.resize(want);
    std::size_t got = list.FILE_data.read(list.head.data(), want);
    if (got < header_size) return false;
    list.head.resize(got);
    DigestBytes(list, list.head.data(), got);
    // The count sits at the same place in both builds' headers, so it is
    // read even where this build's header would not fit.
    UploadsRec header;
    if (header_size > 0) std::memcpy(&header, list.head.data(), header_size);
    if (header_size >= offsetof(UploadsRec, numbytes) + sizeof header.numbytes)
        list.header_count = header.numbytes;
    if (records >= 1) list.NUMBER_files = static_cast<long>(header.numbytes);
    TakeFirstPiece(list, got);
    return true;
}

static bool ReadAreaList(const std::string& path, AreaList& list) {
    list.path = path;
    if (!list.FILE_data.open(path, "rb", Share)) return false;
    if (!LockAreaList(list)) return false;
    bool ok = ReadHeader(list);
    return UnlockAreaList(list) && ok;
}

// Reads the piece that begins with entry number `first`, never past the
// entries that the list's length held when it was opened.
static ListEnd ReadPiece(AreaList& list, Piece& piece, long first) {
    if (first == 1 && list.has_first) {
        piece = list.first;
        return ListEnd::Done;
    }
    long available = std::min(list.NUMBER_files, list.count_by_length);
    long want = piece.at_end ? 0 : std::min<long>(PIECE_ENTRIES, available - first + 1);
    piece.first = first;
    piece.count = 0;
    if (want <= 0) return ListEnd::Done;
    piece.bytes.resize(static_cast<std::size_t>(want) * UPLOADS_SIZE);
    if (!LockAreaList(list)) return NotHeld(list);
    std::size_t got = list.FILE_data.read(piece.bytes.data(), piece.bytes.size());
    bool ok = got == piece.bytes.size() || list.FILE_data.error() == DOSERR_NONE;
    ok = UnlockAreaList(list) && ok;
    DigestBytes(list, piece.bytes.data(), got);
    piece.count = static_cast<long>(got / UPLOADS_SIZE);
    // The list has become shorter: the rest is beyond its end.
    if (got != piece.bytes.size()) piece.at_end = true;
    if (ok) return ListEnd::Done;
    // A read cut short by a signal ends the pass as a key does.
    return sig_pending() ? ListEnd::Key : ListEnd::Fault;
}

// The files whose status the size check will ask for, in its order: those of
// the piece's entries that are examined (not dropped as repeats).
static void LookAhead(const Piece& piece, const std::string& dirpath, std::string Check,
                      bool examined) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(piece.count));
    for (long i = 0; i < piece.count; i++) {
        const char* rec = piece.bytes.data() + static_cast<std::size_t>(i) * UPLOADS_SIZE;
        std::string name = RecText(rec, UPLOADS_SIZE, 0);
        if (examined && name == Check) continue;
        Check = name;
        examined = true;
        paths.push_back(dirpath + EntryFileName(rec));
    }
    StatusAsked();
    dos_status_ahead(std::move(paths));
}

// A rewritten list up to this many entries is gathered whole in memory; a
// longer one goes to the work disk a piece at a time.
enum { WHOLE_ENTRIES = 2 * PIECE_ENTRIES };

// The rewritten list being built on the work disk. A list of at most
// WHOLE_ENTRIES is written whole at its end, its marker already counting its
// entries, and the journal takes it from memory; a longer one is written a
// piece at a time and its marker at last.
struct Output {
    DosFile file;
    std::uint32_t written = 0;
    bool ok = true;
    std::vector<char> pending;
    bool whole = true;  // `pending` holds the list from its marker on

    void put(const void* bytes, std::size_t n) {
        const char* p = static_cast<const char*>(bytes);
        pending.insert(pending.end(), p, p + n);
        if (whole ? pending.size() > (WHOLE_ENTRIES + 1) * UPLOADS_SIZE
                  : pending.size() >= PIECE_ENTRIES * UPLOADS_SIZE)
            flush();
    }
    void add(const UploadsRec& rec) {
        put(&rec, UPLOADS_SIZE);
        written++;
    }
    void flush() {
        if (!pending.empty() && !file.write(pending.data(), pending.size())) ok = false;
        pending.clear();
        whole = false;
    }
};

static ListEnd WorkOnEntries(MainSettings& m, const DirectoryRec& dir, AreaList& list,
                             Output* out) {
    std::string Check;
    bool examined = false;
    std::string dirpath = RecText(&dir, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
    // Without a terminal nobody sees the page: no text is formatted for it.
    bool screen = ScreenLive();
    bool ahead = SizeCheckRuns(m, dir);
    Piece piece;
    for (long entry = 1; entry <= list.NUMBER_files; entry++) {
        if (KeyEndsPass(m)) return ListEnd::Key;
        if (screen) ShowQuietLine(m.Quiet);
        if (entry >= piece.first + piece.count) {
            ListEnd end = ReadPiece(list, piece, entry);
            if (end != ListEnd::Done) return end;
            if (piece.count == 0) break;  // past the end of the list
            if (ahead) LookAhead(piece, dirpath, Check, examined);
        }
        const char* as_read =
            piece.bytes.data() + static_cast<std::size_t>(entry - piece.first) * UPLOADS_SIZE;
        UploadsRec UPLOADS_rec;
        std::memcpy(&UPLOADS_rec, as_read, UPLOADS_SIZE);
        std::string name = RecText(&UPLOADS_rec, UPLOADS_SIZE, 0);
        if (examined && name == Check) {
            CountEntryChange();  // a repeat is not kept
            if (JsonFindingsKept())
                JsonFinding(JSON_DUPLICATE_DROPPED, StripSpace(UPLOADS_rec.filename),
                            {{"number", JsonNumber(entry)}, {"fixed", JsonBool(out != nullptr)}});
            continue;
        }
        Check = name;
        examined = true;
        if (screen) {
            if (!m.Quiet) ShowEntry(UPLOADS_rec.filename, entry, list.NUMBER_files);
            ScreenShow();
        }
        if (RmvEntryGoes(UPLOADS_rec, entry)) {
            CountEntryChange();
            continue;
        }
        // Only the size check asks for the entry's file.
        CheckEntry(m, dir, UPLOADS_rec,
                   ahead ? dirpath + EntryFileName(UPLOADS_rec.filename) : std::string());
        DupeEntry(UPLOADS_rec);
        if (std::memcmp(&UPLOADS_rec, as_read, UPLOADS_SIZE) != 0) CountEntryChange();
        AddEntryKept(UPLOADS_rec);
        if (out) out->add(UPLOADS_rec);
    }
    // The entries found in the directory (only where the area is looked
    // through for them) go to the file after those kept.
    if (out && AddLooks(dir)) out->flush();
    long added = AddNewEntries(out ? &out->file : nullptr, out ? &out->ok : nullptr);
    if (out) out->written += static_cast<std::uint32_t>(added);
    return ListEnd::Done;
}

// A list gathered whole: its marker, then one write; the journal takes the
// very bytes written.
static bool WriteWhole(Output& out, const UploadsRec& marker, long long old_size) {
    std::memcpy(out.pending.data(), &marker, UPLOADS_SIZE);
    bool ok = out.ok && out.file.write(out.pending.data(), out.pending.size()) &&
              out.file.flush();
    if (ok) JournalEndBytes(out.pending.data(), out.pending.size(), old_size);
    return ok;
}

// A list written a piece at a time: its marker written again at its start.
// The journal takes the new form through the descriptor it was written
// with, never by the name, which another program could have replaced.
static bool WriteMarker(Output& out, const UploadsRec& marker, long long old_size) {
    out.flush();
    bool ok = out.ok && out.file.seek(0) && out.file.write(&marker, UPLOADS_SIZE);
    const int fd = ok ? out.file.descriptor() : -1;
    ok = ok && fd >= 0;
    if (ok) JournalEndFrom(fd, old_size);
    return ok;
}

// Completes a rewritten list: the marker record again, with the number of
// entries the list holds, and everything forced to disk. A list that could
// not be written whole, or whose area was cut off by a key, is removed so
// that its area keeps the list it has.
static void FinishOutput(Output& out, const std::string& path, const AreaListName& names,
                         UploadsRec& marker, ListEnd end, long long old_size) {
    int err = 0;
    if (end == ListEnd::Fault || end == ListEnd::Passed) {  // the caller says why and counts it
        out.file.close();
        dos_delete(path, err);
        return;
    }
    if (end == ListEnd::Key) {
        out.file.close();
        dos_delete(path, err);
        Log("ERR: %s was cut off by a %s and is not moved; its area keeps its list.",
            path.c_str(), sig_pending() ? "signal" : "key");
        return;
    }
    // The work copy is not forced to disk: the final move forces its copy
    // in the data directory, which is the one that counts.
    marker.numbytes = out.written;
    bool ok = out.whole ? WriteWhole(out, marker, old_size) : WriteMarker(out, marker, old_size);
    int error = out.file.error();
    ok = out.file.close() && ok;
    if (error == DOSERR_NONE) error = out.file.error();
    if (!ok) {
        SystemError(error, path);
        JsonAreaState(JSON_PASSED_OVER,
                      LogErr("Could not write %s -- its area keeps its list.", path.c_str()));
        dos_delete(path, err);
        ListFailed();
        return;
    }
    RegisterList(names.name, names.work());
    JsonAreaWritten(static_cast<long>(out.written));
}

// Both builds keep the header's count at the same offset, so a list of the
// other build shows by its length: it holds its header and its count of
// entries in the other size exactly, not in this one's. A list of this size
// whose count is merely wrong is repaired as usual.
#ifdef DVX_GOLD
#define OTHER_PROGRAM "dirvelox"
constexpr std::size_t OTHER_UPLOADS_SIZE = 144;
#else
#define OTHER_PROGRAM "dirvelox-gold"
constexpr std::size_t OTHER_UPLOADS_SIZE = 146;
#endif

bool OtherBuildsList(long long length, std::uint32_t header_count) {
    // A length of whole entries of the other size and not of this one is no
    // list of this build's with a cut entry: it is never worked on.
    if (length > 0 && length % static_cast<long long>(OTHER_UPLOADS_SIZE) == 0 &&
        length % static_cast<long long>(UPLOADS_SIZE) != 0)
        return true;
    if (length < static_cast<long long>(offsetof(UploadsRec, numbytes) + 4)) return false;
    long long records = static_cast<long long>(header_count) + 1;
    return length != records * static_cast<long long>(UPLOADS_SIZE) &&
           length == records * static_cast<long long>(OTHER_UPLOADS_SIZE);
}

static bool OtherBuildsList(const AreaList& list) {
    return OtherBuildsList(list.length, list.header_count);
}

// An area passed over for a fault of its list: a run that rewrites lists
// does not bring it into the data directory, and a run that only reports
// reports nothing of it. Either way the run is not a normal one.
static void PassOver(const MainSettings& m, const std::string& why) {
    JsonAreaState(JSON_PASSED_OVER, why);
    if (m.Write)
        ListFailed();
    else
        AreaPassedOver();
}

// The bytes after the last whole record of a list too long for the pass to
// read whole; and, for the journal, the old bytes that they will overwrite.
static ListEnd ReadTail(AreaList& list, std::uint32_t written) {
    long long tail_size = list.length - list.tail_at;
    if (tail_size <= 0 || list.has_digest) return ListEnd::Done;  // DigestRest read them
    long long new_length =
        (1 + static_cast<long long>(written)) * static_cast<long long>(UPLOADS_SIZE) + tail_size;
    if (!LockAreaList(list)) return NotHeld(list);
    bool ok = true;
    if (list.position < new_length) {
        std::vector<char> old(static_cast<std::size_t>(new_length - list.position));
        std::size_t got = list.FILE_data.read(old.data(), old.size());
        ok = list.FILE_data.error() == DOSERR_NONE;
        DigestBytes(list, old.data(), got);
    }
    list.tail.assign(static_cast<std::size_t>(tail_size), '\0');
    ok = ok && list.FILE_data.seek(list.tail_at) &&
         list.FILE_data.read(list.tail.data(), list.tail.size()) == list.tail.size();
    ok = list.FILE_data.seek(list.position) && ok;
    ok = UnlockAreaList(list) && ok;
    if (ok) return ListEnd::Done;
    return sig_pending() ? ListEnd::Key : ListEnd::Fault;
}

// Works on the entries of an open list, into a rewritten list when the run
// makes changes. Its work copy has a name of its area's own.
static ListEnd WorkOnList(MainSettings& m, const DirectoryRec& dir, AreaList& list,
                          const AreaListName& names) {
    if (!m.Write) return WorkOnEntries(m, dir, list, nullptr);
    std::string outpath = WorkDisk + names.work();
    Output OUTPUT_file;
    // The work copy is made anew: a link at its name is removed, never
    // written through.
    // Read and written: the journal takes the new form through this descriptor.
    if (!CreateOwn(OUTPUT_file.file, outpath, "w+b"))
        bye(21, Cause(LogErr("%s cannot be created (%s)", outpath.c_str(),
                             dos_error_text(OUTPUT_file.file.error()))),
            "Could not open temporary output file!");
    UploadsRec marker = MarkerRecord(static_cast<std::uint32_t>(list.count_by_length));
    OUTPUT_file.put(&marker, UPLOADS_SIZE);
    ListEnd end = WorkOnEntries(m, dir, list, &OUTPUT_file);
    if (end == ListEnd::Done) end = DigestRest(list);
    if (end == ListEnd::Done) end = ReadTail(list, OUTPUT_file.written);
    // What follows the last whole entry stays at the list's end, byte for
    // byte: a node may be writing it, and the next run keeps it too.
    if (end == ListEnd::Done && !list.tail.empty())
        OUTPUT_file.put(list.tail.data(), list.tail.size());
    SeenList(names.name, list.seen, list.digest.value(), list.has_digest);
    RoundArea(names.name, m, dir);
    FinishOutput(OUTPUT_file, outpath, names, marker, end, list.length);
    return end;
}

// No list of a BBS comes near this many entries; a header and a length that
// both claim more are damage, and reading them would take hours.
constexpr long kMaxEntries = 16777216L;

std::int32_t AreasNotThere = 0;
std::int32_t CutEntries = 0;

// Opens and reads the list's header, and passes the area over for a list
// that this build does not work on; false, with how the area ends, when
// there is nothing more to do.
static bool OpenList(MainSettings& m, const std::string& path, AreaList& list, ListEnd& end) {
    end = ListEnd::Done;
    if (!ReadAreaList(path, list)) {
        // Its open is the first look at the list; only a list that cannot be
        // opened is looked for.
        if (!list.passed_over && !list.logged && !sig_pending() && !list.FILE_data.is_open() &&
            !FileExist(path)) {
            JsonAreaState(JSON_PASSED_OVER, LogErr("Could not locate the file: %s", path.c_str()));
            return false;
        }
        if (list.passed_over) PassOver(m, list.why);
        // A signal that cut the open or the wait for the lock short ends the
        // pass; the list is sound.
        if (sig_pending()) end = ListEnd::Key;
        else if (!list.logged)
            PassOver(m, LogErr("Could not open %s", path.c_str()));
        return false;
    }
    if (list.header_count > kMaxEntries && list.count_by_length > kMaxEntries) {
        PassOver(m, LogErr("%s counts %lu entries and holds %ld, both beyond %ld -- it is no "
                           "list this program works on, and its area keeps its list.",
                           path.c_str(), static_cast<unsigned long>(list.header_count),
                           list.count_by_length, kMaxEntries));
        return false;
    }
    if (OtherBuildsList(list)) {
        PassOver(m, LogErr("%s holds %d-byte entries, not the %d bytes of this build -- it is "
                           "not rewritten and its area keeps its list. Use " OTHER_PROGRAM
                           " for this BBS!",
                           path.c_str(), static_cast<int>(OTHER_UPLOADS_SIZE),
                           static_cast<int>(UPLOADS_SIZE)));
        return false;
    }
    return true;
}

// The header counts an entry that the list holds only part of: a node may
// be appending it right now.
static bool CutShort(const AreaList& list) {
    return list.tail_at >= static_cast<long long>(UPLOADS_SIZE) && list.length > list.tail_at &&
           static_cast<long long>(list.header_count) > list.count_by_length;
}

// At most a second, without the list's lock, for the node to end its write.
static void WaitForWhole(const std::string& path) {
    for (int waited = 0; waited < 1000 && !sig_pending(); waited += 50) {
        dos_sleep_ms(50);
        long long size = 0;
        int err = 0;
        if (dos_file_size(path, size, err) && size % static_cast<long long>(UPLOADS_SIZE) == 0)
            return;
    }
}

// Gives the first `entries` entries to `each` until it returns false: those
// of the first piece as the first hold read them, the rest read again, each
// piece under the list's lock; false when the list has changed since or
// could not be locked or read.
static bool EachEntry(AreaList& list, long entries,
                      const std::function<bool(const char*)>& each) {
    // The first piece came with the header, under the first hold.
    long first = 1;
    for (; first <= std::min(entries, list.first.count); first++)
        if (!each(list.first.bytes.data() + static_cast<std::size_t>(first - 1) * UPLOADS_SIZE))
            return true;
    std::vector<char> buf;
    long piece = first > 1 ? static_cast<long>(PIECE_ENTRIES) : 8;
    while (first <= entries) {
        long want = std::min(piece, entries - first + 1);
        buf.resize(static_cast<std::size_t>(want) * UPLOADS_SIZE);
        DosFileId now;
        DosFile& f = list.FILE_data;
        if (!f.lock(static_cast<int>(LockWait) * 1000) || !f.identity(now) || now != list.seen) {
            f.unlock();
            return false;
        }
        bool ok = f.seek(static_cast<long long>(first) * static_cast<long long>(UPLOADS_SIZE));
        std::size_t got = ok ? f.read(buf.data(), buf.size()) : 0;
        ok = f.seek(list.position) && ok;
        ok = f.unlock() && ok;
        long n = static_cast<long>(got / UPLOADS_SIZE);
        if (!ok || n == 0) return false;
        for (long i = 0; i < n; i++)
            if (!each(buf.data() + static_cast<std::size_t>(i) * UPLOADS_SIZE)) return true;
        first += n;
        piece = PIECE_ENTRIES;
    }
    return true;
}

// Whether the file of any of the first `entries` entries is there; the look
// stops at the first found. What cannot be read or locked now decides
// nothing: the pass then says why.
static bool AnyFileThere(AreaList& list, const std::string& dirpath, long entries) {
    bool found = false;
    bool read = EachEntry(list, entries, [&](const char* rec) {
        long long size = 0;
        int err = 0;
        found = dos_regular_file_size(dirpath + EntryFileName(rec), size, err) ||
                (err != DOSERR_FILE_NOT_FOUND && err != DOSERR_PATH_NOT_FOUND);
        return !found;
    });
    return found || !read;
}

// An area whose files are not there (its directory gone, or a disk not
// mounted) is said once, and its list keeps every entry: a size check
// would otherwise log each entry as missing and end as a normal run.
static bool AreaNotThere(const MainSettings& m, const TableArea& area, AreaList& list,
                         const std::string& path) {
    if (!SizeCheckRuns(m, area.rec) && !RemovalsLook(area.rec) && !AddLooks(area.rec))
        return false;
    std::string dirpath = RecText(&area.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
    long entries = std::min(list.NUMBER_files, list.count_by_length);
    int fault = dos_dir_fault(dirpath);
    std::string why;
    if (fault == DOSERR_PATH_NOT_FOUND)
        why = "its directory is missing";
    else if (fault == DOSERR_FILE_EXISTS)
        why = "its directory is no directory";
    else if (fault != DOSERR_NONE)
        why = "its directory cannot be read";
    else if (entries > 0 && !AnyFileThere(list, dirpath, entries))
        why = Format("none of the %ld file(s) its list names is there", entries);
    if (why.empty()) return false;
    JsonAreaState(JSON_NOT_THERE,
                  LogErr("Area %s is not there: %s (%s) -- %s is not rewritten and keeps its "
                         "%ld entries.",
                         area.filename.c_str(), why.c_str(), dirpath.c_str(), path.c_str(),
                         list.count_by_length));
    AreasNotThere++;
    TellCount(TELL_AREAS_NOT_THERE);
    return true;
}

// Says what of a list is not worked on as an entry: a cut last entry, and
// the entries beyond its header's count.
static void SayUnevenEnds(const AreaList& list, const std::string& path) {
    if (CutShort(list)) {
        Log("ERR: %s ends in a cut entry: its %lld byte(s) from offset %lld are kept as they "
            "are at the end of the list.",
            path.c_str(), list.length - list.tail_at, list.tail_at);
        CutEntries++;
        TellCount(TELL_CUT_ENTRIES);
        JsonFinding(JSON_CUT_ENTRY, "", {{"offset", JsonNumber(list.tail_at)},
                                         {"bytes", JsonNumber(list.length - list.tail_at)}});
    }
    if (list.count_by_length > static_cast<long>(list.header_count) && list.NUMBER_files >= 0) {
        long beyond = list.count_by_length - static_cast<long>(list.header_count);
        JsonFinding(JSON_BEYOND_COUNT, "", {{"count", JsonNumber(beyond)},
                                            {"header_count", JsonNumber(list.header_count)}});
        Log("%s holds %ld entries beyond the %lu its header counts -- they are not examined "
            "and not kept.",
            path.c_str(), beyond, static_cast<unsigned long>(list.header_count));
    }
}

// A list that is not the one the BBS reads, or that another area works on,
// is not worked on for this area.
static bool ListInDoubt(const MainSettings& m, const AreaListName& names) {
    if (!names.fault.empty()) {
        PassOver(m, LogErr("%s", names.fault.c_str()));
        return true;
    }
    if (names.shared_with < 0) return false;
    const TableArea& first =
        RunAreaTable().areas[static_cast<std::size_t>(names.shared_with)];
    Log("%s%s is worked on for area %s: this area is passed over (see above).",
        DATA_dir.c_str(), names.name.c_str(), first.filename.c_str());
    PassOver(m, Format("%s%s is worked on for area %s", DATA_dir.c_str(), names.name.c_str(),
                       first.filename.c_str()));
    return true;
}

static ListEnd WorkOnArea(MainSettings& m, const TableArea& area, const AreaListName& names) {
    const DirectoryRec& dir = area.rec;
    const std::string& filename = area.filename;
    Log("\xF9\xF9\xF9Processing dir: %s", filename.c_str());
    TellNextArea();
    if (!area.fault.empty()) {
        PassOver(m, LogErr("%s -- its area keeps its list.", area.fault.c_str()));
        return ListEnd::Done;
    }
    if (!PlainFileName(filename)) {
        PassOver(m, LogErr("The area file name \"%s\" is not a plain file name (it holds a "
                           "path, a drive, \"..\", a wildcard or a control character) -- its "
                           "area keeps its list.",
                           filename.c_str()));
        return ListEnd::Done;
    }
    if (ListInDoubt(m, names)) return ListEnd::Done;
    std::string FILE_datapath = DATA_dir + names.name;
    if (names.missing) Log("ERR: Dirvelox could not locate %s!", FILE_datapath.c_str());
    if (names.missing) {
        JsonAreaState(JSON_PASSED_OVER,
                      LogErr("Could not locate the file: %s", FILE_datapath.c_str()));
        return ListEnd::Done;
    }
    std::unique_ptr<AreaList> list(new AreaList);
    ListEnd end = ListEnd::Done;
    if (!OpenList(m, FILE_datapath, *list, end)) return end;
    if (CutShort(*list)) {
        // Read once more when the node that writes it has had its time.
        list->FILE_data.close();
        WaitForWhole(FILE_datapath);
        if (sig_pending()) return ListEnd::Key;
        list.reset(new AreaList);
        if (!OpenList(m, FILE_datapath, *list, end)) return end;
    }
    JsonAreaList(names.name, list->count_by_length);
    SayUnevenEnds(*list, FILE_datapath);
    // A signed 32-bit counter as the log reports it: it wraps, it never traps.
    TotalFiles = static_cast<std::int32_t>(static_cast<std::int64_t>(TotalFiles) +
                                           list->count_by_length);
    if (list->count_by_length == 0) Log("ERR: %s has no files listed!", FILE_datapath.c_str());
    Debug("%s has %ld files listed", FILE_datapath.c_str(), list->NUMBER_files);
    if (AreaNotThere(m, area, *list, FILE_datapath)) return ListEnd::Done;
    long entries = std::min(list->NUMBER_files, list->count_by_length);
    AreaList& open = *list;
    RmvAreaBegin(area, names, [&open, entries](const std::function<bool(const char*)>& each) {
        return EachEntry(open, entries, each);
    });
    AddAreaBegin(m, area, names);

    // A list rewritten by this run reaches the data directory through the
    // journal, which keeps the bytes that the pass reads of it.
    list->journaled = m.Write && JournalBegin(names.name);
    if (list->journaled && !list->head.empty()) JournalOld(list->head.data(), list->head.size());
    end = WorkOnList(m, dir, *list, names);
    // The entries beyond the header's count are not kept either.
    if (list->count_by_length > static_cast<long>(list->header_count) && list->NUMBER_files >= 0)
        CountEntryChange(list->count_by_length - static_cast<long>(list->header_count));
    CountListEnd(end == ListEnd::Done);
    RmvAreaEnd(end == ListEnd::Done);
    if (end == ListEnd::Fault)
        list->why = LogErr("Could not read %s to its end -- its area keeps its list.",
                           FILE_datapath.c_str());
    if (end == ListEnd::Fault || end == ListEnd::Passed) PassOver(m, list->why);
    list->FILE_data.close();
    return end;
}

// The layer's name indexes and look-ahead live as long as one area, on every
// way out of it.
struct AreaScope {
    AreaScope() { dos_area_begin(); }
    ~AreaScope() {
        dos_area_end();
        AreaAnswersDone();
    }
    AreaScope(const AreaScope&) = delete;
    AreaScope& operator=(const AreaScope&) = delete;
};

static ListEnd WorkOnDirectory(MainSettings& m, const TableArea& area,
                               const AreaListName& names) {
    AreaScope scope;
    return WorkOnArea(m, area, names);
}

// ---------------------------------------------------------- the area table

static AreaTable TheTable;
static bool TableRead = false;

void ForgetAreaTable() {
    TheTable = AreaTable();
    TableRead = false;
    ForgetListNames();
    ForgetRoundAreas();
}

// The records of DIRS.DAT: false when it cannot be opened or read.
static bool ReadDirsDat(std::vector<DirectoryRec>& recs, long long& length, bool& read_fault) {
    DosFile dirs;
    read_fault = false;
    if (!dirs.open(DIRSDAT_path, "rb", Share)) return false;
    length = dirs.length();
    if (length < 0) return false;
    long count = static_cast<long>(length / static_cast<long long>(DIRECTORY_SIZE));
    recs.clear();
    recs.reserve(static_cast<std::size_t>(count));
    DirectoryRec rec;
    for (long k = 0; k < count; k++) {
        if (dirs.read(&rec, DIRECTORY_SIZE) != DIRECTORY_SIZE) {
            // A table cut short while it was read holds what was read.
            read_fault = dirs.error() != DOSERR_NONE;
            return !read_fault;
        }
        recs.push_back(rec);
    }
    return true;
}

// More areas than any BBS has: a table beyond it is damage (a sparse file of
// gigabytes), never read record by record.
constexpr long long kMaxAreas = 65536;

static void TooManyAreas(const std::string& path, long long count) {
    std::string why = LogErr("%s holds %lld records, more than the %lld a directory table can "
                             "have.",
                             path.c_str(), count, kMaxAreas);
    bye(12, Cause(why), "%s holds more than %lld areas.  Cannot proceed.", path.c_str(),
        kMaxAreas);
}

static void LoadDirsDat(AreaTable& t) {
    if (!FileExist(DIRSDAT_path)) bye(10, "Could not find %s!", DIRSDAT_path.c_str());
    long long size = 0;
    int err = 0;
    if (dos_file_size(DIRSDAT_path, size, err) &&
        size / static_cast<long long>(DIRECTORY_SIZE) > kMaxAreas)
        TooManyAreas(DIRSDAT_path, size / static_cast<long long>(DIRECTORY_SIZE));
    std::vector<DirectoryRec> recs;
    long long length = 0;
    bool read_fault = false;
    if (!ReadDirsDat(recs, length, read_fault)) {
        // A table that cannot be read to its end ends the run before any
        // list is moved.
        if (read_fault)
            bye(11, Cause(LogErr("Could not read %s -- no list is moved.", DIRSDAT_path.c_str())),
                "Could not open %s", DIRSDAT_path.c_str());
        bye(11, Cause(LogErr("%s cannot be opened (%s)", DIRSDAT_path.c_str(),
                             dos_error_text(dos_last_error()))),
            "Could not open %s", DIRSDAT_path.c_str());
    }
    Debug("File length of DIRS.DAT is: %lld bytes", length);
    Debug("Size of each directoryrec record: %d bytes", static_cast<int>(DIRECTORY_SIZE));
    Debug("Total number of directories is: %ld",
          static_cast<long>(length / static_cast<long long>(DIRECTORY_SIZE)));
    t.path = DIRSDAT_path;
    t.areas.reserve(recs.size());  // held to the run's end: no room to spare
    for (const DirectoryRec& rec : recs)
        t.areas.push_back(
            {rec, false, RecText(&rec, DIRECTORY_SIZE, offsetof(DirectoryRec, filename)), ""});
}

// WWIV 5 reads dirs.json and falls back to DIRS.DAT only without it; the two
// can disagree (DIRS.DAT loses fields, an upgrade rewrites dirs.json alone).
static void LoadDirsJson(AreaTable& t, const std::string& json) {
    long long length = 0;
    std::string fault;
    if (!ReadDirsJson(json, t.areas, length, &fault))
        bye(11, Cause(fault), "Could not open %s", json.c_str());
    t.path = json;
    Debug("Using %s as directory database file.", json.c_str());
    Debug("File length of dirs.json is: %lld bytes", length);
    Debug("Total number of directories is: %ld", static_cast<long>(t.areas.size()));
    if (!dos_exists(DIRSDAT_path)) return;
    std::vector<DirectoryRec> recs;
    bool read_fault = false;
    if (ReadDirsDat(recs, length, read_fault))
        CompareAreaTables(t.areas, recs);
    else
        Log("%s could not be read to compare it with %s; the run follows %s.",
            DIRSDAT_path.c_str(), json.c_str(), json.c_str());
}

const AreaTable& RunAreaTable() {
    if (TableRead) return TheTable;
    StopIfNoDataDir(10);
    AreaTable t;
    std::string json = DATA_dir + "dirs.json";
    if (dos_exists(json))
        LoadDirsJson(t, json);
    else
        LoadDirsDat(t);
    if (t.areas.empty()) bye(12, "%s is *EMPTY*.  Cannot proceed.", t.path.c_str());
    if (static_cast<long long>(t.areas.size()) > kMaxAreas)
        TooManyAreas(t.path, static_cast<long long>(t.areas.size()));
    TheTable = std::move(t);
    TableRead = true;
    return TheTable;
}

// The work copies the pass may make, for the record of the run.
std::vector<std::string> WorkCopies(const MainSettings& m) {
    std::vector<std::string> names;
    if (!m.Write) return names;
    for (const AreaListName& a : RunListNames(m))
        if (a.chosen && a.fault.empty() && a.shared_with < 0) names.push_back(a.work());
    for (const std::string& ext : ExtWorkCopies(m)) names.push_back(ext);
    return names;
}

static void CloseStreams(MainSettings& m) {
    if (m.RFile.is_open() && !m.RFile.close()) {
        Log("ERR: Could not write %s -- the report ends there!", m.ReportFile.c_str());
        ReportFaults++;
    }
    if (m.IFile.is_open()) m.IFile.close();
    if (m.DateFile.is_open()) m.DateFile.close();
}

void DirectoryPass(MainSettings& m) {
    const AreaTable& table = RunAreaTable();
    long NUMBER_dirs = static_cast<long>(table.areas.size());
    if (NUMBER_dirs > 254 && WorkDisk.size() < 4) {
        Log("\nWARNING: You have more than 256 transfer directories (%ld), and have specified",
            NUMBER_dirs);
        Log("a root directory as a work disk (%s).  DOS limitations do not allow more than 256",
            WorkDisk.c_str());
        Log("files in the root directory of a drive.  Please specify a different work disk/path!");
        bye(22, "Too many files for a root directory.");
    }

    LoadDateChanges(m);
    UploaderCutSaid = false;
    FlushLog();
    kb_hit();  // the keyboard goes raw with the screen: no key echoes over it
    DrawProcessingScreen(m.CLS, NUMBER_dirs);
    SignalCheck();  // one taken before the pass began is no signal of the pass
    sig_pass(true);
    const std::vector<AreaListName>& names = RunListNames(m);
    JsonPassBegins(m);
    DupeIndexBuild();
    dos_keep_names(WorkDisk);
    long index = 0;
    std::string last;  // the last area worked on
    for (; index < NUMBER_dirs && !sig_pending(); index++) {
        const TableArea& area = table.areas[static_cast<std::size_t>(index)];
        if (!m.Quiet) ShowDirectory(area.rec.name, index);
        ScreenShow();
        if (!m.InclusionFile.empty() && !Selected(m, area.filename)) continue;
        JsonAreaBegins(index);
        DupeAreaBegins(index);
        ListEnd end = WorkOnDirectory(m, area, names[static_cast<std::size_t>(index)]);
        DupeAreaEnds();
        // The area's lines reach the file before the next area begins.
        FlushLog();
        if (end == ListEnd::Key) {
            JsonAreaState(JSON_NOT_REACHED, "");
            break;
        }
        last = area.filename;
    }
    // A signal is no key: the areas it kept from the pass make the run's end
    // no normal one, though the lists finished before it are moved.
    if (sig_pending()) {
        PassEndedBy = sig_last();
        AreasNotWorked = NUMBER_dirs - index;
        Log("ERR: %s ended the pass; %ld area(s) were not worked on.", sig_name(PassEndedBy),
            AreasNotWorked);
        JsonPassEnds(Format("%s ended the pass first", sig_name(PassEndedBy)));
    } else if (index < NUMBER_dirs) {
        Log("A key ended the pass after %s.", last.empty() ? "no area" : last.c_str());
        JsonPassEnds("a key ended the pass first");
    }
    CloseStreams(m);
    JsonAreaBegins(-1);  // what is checked again after the pass, the pass has told
    sig_pass(false);
    bye(0, "Normal exit. Done processing.");
}
