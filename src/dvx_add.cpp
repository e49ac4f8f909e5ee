// dvx_add: --add-new, by which the files that reach an area's directory by
// hand, FTP or a file echo become entries of its list, as WWIV 5 makes an
// upload's entry; and every file it will not add, said with why. A name is
// never cut or renamed, and a file still arriving waits for the next run.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "dirvelox.h"

#define FIX_MARK "<<\xFA>>"

bool AddNew = false;
std::int32_t AddFaults = 0;

namespace {

constexpr long kDefaultAfter = 600;        // seconds a file must have rested
constexpr long long kTooBig = 4LL << 30;   // numbytes holds less
constexpr std::size_t kUpbyKept = 35;      // what WWIV 5 shows of an uploader
constexpr std::size_t kInstanceSize = 100; // one record per node
constexpr long kUploadFresh = 3600;        // a node's record older than this is stale
constexpr std::size_t kPiece = 1024;       // entries read at a time

int Uploader = 1;           // --uploader N
bool UploaderGiven = false;
long AddAfter = kDefaultAfter;
std::string UploaderText;   // upby of every entry added; empty: none is added
std::string NotThisRun;     // why nothing is added in this run; empty: files are added
long long UploadTime = 0;   // date and daten of the run's additions

// The areas of one directory, by identity: the first of them in the table
// that may take files gets them all.
struct Directories {
    bool known = false;
    std::vector<long> group;   // per area: its directory's number, -1 for none
    std::vector<long> target;  // per directory: the area that takes its files, -1 for none
    std::vector<bool> own;     // per directory: the main, data or work directory
    std::vector<std::vector<long>> members;      // per directory: its areas
    std::unordered_set<std::string> data_names;  // every area's list and .ext, upper case
};
Directories Dirs;

// What the current area's additions go by.
struct AreaAdditions {
    bool on = false;
    std::string dirpath, area, list;
    // The directory's names as listed when the area began, and by folded
    // form: how many there are of it and whether an entry names it.
    std::vector<std::string> names;
    std::unordered_set<std::string> odd;  // of them, those that may be no regular file
    std::shared_ptr<const FoldedNames> folds = std::make_shared<FoldedNames>();
    std::vector<bool> named;  // per folded form
    // The kept entries' names not looked up yet: looked up a batch at a
    // time, away from the pass's calls, while the table is at hand.
    std::vector<char> unmarked;
    long kept = 0;  // entries its rewritten list holds
    long maxfiles = 0;
};
AreaAdditions Area;

// One file that is to become an entry.
struct NewFile {
    std::string name;  // on disk
    DosFileFacts facts;
};

// The entries made in this pass, by list, for a list worked on again in a
// later round: the bytes the BBS wrote since then get them too.
std::unordered_map<std::string, std::vector<UploadsRec>> Made;

// DOS folds the letters A to Z only, as the name look-up does.
std::string Folded(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Upper(const std::string& name) {
    std::string u = name;
    for (char& c : u) c = UpperChar(c);
    return u;
}

enum { CODE_BAD_UPLOADER = 64 };

// ------------------------------------------------------------ findings

void FindingAdded(const NewFile& f, const UploadsRec& rec) {
    std::string entry = StripSpace(rec.filename);
    Log(FIX_MARK "Adding %s -- %s%s, %lld bytes of %s, as an upload of %s.", entry.c_str(),
        Area.dirpath.c_str(), f.name.c_str(), f.facts.size, RecText(&rec, UPLOADS_SIZE,
        offsetof(UploadsRec, date)).c_str(), UploaderText.c_str());
    JsonFinding(JSON_ADDED, entry, {{"path", JsonName(Area.dirpath + f.name)},
                                    {"bytes", JsonNumber(f.facts.size)}});
    DupeAdded(rec);
}

void FindingNotAdded(const std::string& name, const std::string& why) {
    Log("Not adding %s%s -- %s.", Area.dirpath.c_str(), name.c_str(), why.c_str());
    JsonFinding(JSON_NOT_ADDED, "", {{"path", JsonName(Area.dirpath + name)},
                                     {"why", JsonCp437(why)}});
}

// ------------------------------------------------------------ the names

bool DeviceName(const std::string& base) {
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* d : kDevices)
        if (base == d) return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// Why WWIV 5 could not take the name as an entry's, or "" when it can.
std::string NameRefused(const std::string& name) {
    if (name.empty()) return "it has no name";
    char first = name[0];
    if (first == '-' || first == '@' || first == ' ')
        return Format("its name begins with \"%c\", which WWIV 5 refuses", first);
    for (unsigned char c : name) {
        if (c < 32 || c > 126) return "its name holds a byte WWIV 5 refuses (a control byte or one above 126)";
        if (std::strchr("/\\:><|+,;^\"'` *?[]=", c) != nullptr)
            return Format("its name holds \"%c\", which WWIV 5 refuses", c);
    }
    std::size_t dot = name.find('.');
    if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos)
        return "its name has more than one dot, and does not fit 8.3";
    if (dot == name.size() - 1) return "its name ends in a dot, and does not fit 8.3";
    std::string base = name.substr(0, dot);
    if (base.size() > 8) return "its name has more than 8 characters before the dot, and does not fit 8.3";
    if (dot != std::string::npos && name.size() - dot - 1 > 3)
        return "its name has more than 3 characters after the dot, and does not fit 8.3";
    if (DeviceName(Upper(base))) return "its name is a DOS device's";
    return "";
}

// The files that describe others, the program's own and the BBS's.
std::string NotAnUpload(const std::string& name) {
    static const char* const kKept[] = {"FILES.BBS", "DESCRIPT.ION", "FILE_ID.DIZ", "DESC.SDI",
                                        "00_INDEX.TXT", "DIRS.DAT", "USER.LST", "NAMES.LST",
                                        "CONFIG.DAT", "INSTANCE.DAT", "($).($)"};
    std::string u = Upper(name);
    for (const char* k : kKept)
        if (u == k) return "it is a file of the BBS's or a file's description, no upload";
    static const char* const kOwn[] = {"DIRVELOX.", "DVX-BU.", "DVX-NEW-", "DVXWORK"};
    for (const char* k : kOwn)
        if (u.compare(0, std::strlen(k), k) == 0) return "it is one of this program's files";
    if (Dirs.data_names.count(u) > 0)
        return "it is the name of an area's list or extended descriptions";
    return "";
}

// The entry's 8.3 name: upper case, blank-padded ("FOO     .ZIP"; a name
// without a dot "NAME    .   ").
std::string AlignedName(const std::string& name) {
    std::string u = Upper(name);
    std::size_t dot = u.find('.');
    std::string base = u.substr(0, dot), ext = dot == std::string::npos ? "" : u.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + "." + ext;
}

// --------------------------------------------------------- the uploader

// As WWIV 5 shows a name: a capital after a blank, "-" or ".", else small.
std::string Properized(const std::string& name) {
    std::string out;
    bool cap = true;
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '.') {
            cap = true;
            out += c;
            continue;
        }
        out += cap ? UpperChar(c) : LowerChar(c);
        cap = false;
    }
    return out;
}

// " #N" is kept whole: the next run finds the uploader complete.
std::string UpbyOf(const std::string& name, int number) {
    std::string tail = Format(" #%d", number);
    std::string kept = Properized(name).substr(0, kUpbyKept - tail.size());
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return kept + tail;
}

// The uploader's record, read as /U reads it; a user list that cannot be
// opened ends the run, a number it has no name for adds nothing.
void FindUploader(const MainSettings& m) {
    std::string reclen = UserRecLenMismatch();
    if (!reclen.empty()) {
        Log("ERR: %s, but the user lookup reads %s in records of 1024 bytes!", reclen.c_str(),
            m.USERLST_path.c_str());
        bye(14, "Cannot look up users in %s: %s", m.USERLST_path.c_str(), reclen.c_str());
    }
    StopIfNoDataDir(14);
    DosFile users;
    if (!users.open(m.USERLST_path, "rb", Share))
        bye(14, Cause(LogErr("%s cannot be opened (%s)", m.USERLST_path.c_str(),
                             dos_error_text(users.error()))),
            "ERR: Could not open %s for reading!", m.USERLST_path.c_str());
    long long records = users.length() / static_cast<long long>(USER_SIZE);
    UserRec ur;
    bool read = Uploader < records &&
                users.seek(static_cast<long long>(Uploader) * static_cast<long long>(USER_SIZE)) &&
                users.read(&ur, USER_SIZE) == USER_SIZE;
    users.close();
    std::string name = read ? RecText(&ur, USER_SIZE, 0) : "";
    if (!name.empty()) {
        UploaderText = UpbyOf(name, Uploader);
        return;
    }
    NotThisRun = LogErr("%s has no user #%d with a name -- no file is added in this run.",
                        m.USERLST_path.c_str(), Uploader);
    AddFaults++;
}

// ------------------------------------------------------ a node uploading

std::uint16_t U16At(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A node that is online and uploading writes its entry when the upload ends:
// a file of it found now is a file still arriving.
void LookForUploads() {
    std::string path = DATA_dir + "instance.dat";
    if (!dos_exists(path)) return;
    DosFile f;
    std::string bytes;
    if (f.open(path, "rb", Share)) {
        long long length = f.length();
        bytes.resize(static_cast<std::size_t>(std::max(0LL, std::min(length, 1LL << 20))));
        bytes.resize(bytes.empty() ? 0 : f.read(&bytes[0], bytes.size()));
        f.close();
    } else {
        NotThisRun = Format("%s could not be read (%s), and a node may be uploading",
                            path.c_str(), dos_error_text(f.error()));
        return;
    }
    long long now = dos_time();
    for (std::size_t at = 0; at + kInstanceSize <= bytes.size(); at += kInstanceSize) {
        const char* r = bytes.data() + at;
        std::uint32_t updated;
        std::memcpy(&updated, r + 10, 4);
        if (!(U16At(r + 4) & 0x0001) || U16At(r + 6) != 43) continue;
        if (static_cast<long long>(updated) + kUploadFresh < now) continue;
        NotThisRun = Format("node %lu is uploading (%s)",
                            static_cast<unsigned long>(at / kInstanceSize + 1), path.c_str());
        return;
    }
}

// The account has its findings by area: the first area that would have
// taken files tells it.
bool NotThisRunTold = false;

void SayNotThisRun() {
    if (NotThisRunTold) return;
    NotThisRunTold = true;
    JsonFinding(JSON_NOT_ADDED, "", {{"why", JsonCp437(NotThisRun)}});
}

void ReadAddAfter() {
    std::string value;
    AddAfter = kDefaultAfter;
    if (!dos_getenv("DVX_ADD_AFTER", value)) return;
    bool digits = !value.empty() && value.size() <= 9;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        Log("ERR: DVX_ADD_AFTER=%s is not a number of seconds -- a file must have rested %ld "
            "seconds to be added.",
            value.c_str(), kDefaultAfter);
        return;
    }
    AddAfter = std::atol(value.c_str());
}

// ------------------------------------------------------- the directories

bool IdentityOf(const std::string& dir, DosFileId& id) {
    bool regular = false;
    int err = 0;
    return dos_path_identity(dir.empty() ? "." : dir, id, regular, err) && !regular;
}

bool SameDir(const DosFileId& a, const DosFileId& b) {
    return a.device == b.device && a.inode == b.inode;
}

long NumberOf(std::vector<DosFileId>& ids, const DosFileId& id) {
    for (std::size_t i = 0; i < ids.size(); i++)
        if (SameDir(ids[i], id)) return static_cast<long>(i);
    ids.push_back(id);
    return static_cast<long>(ids.size() - 1);
}

void KnowDirectories() {
    if (Dirs.known) return;
    Dirs.known = true;
    const std::vector<TableArea>& areas = RunAreaTable().areas;
    std::vector<DosFileId> ids;
    DosFileId id;
    for (const std::string& own : {std::string("."), DATA_dir, WorkDisk})
        if (IdentityOf(own, id)) NumberOf(ids, id);
    std::size_t owns = ids.size();
    for (const TableArea& a : areas) {
        std::string path = RecText(&a.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
        Dirs.group.push_back(IdentityOf(path, id) ? NumberOf(ids, id) : -1);
    }
    Dirs.target.assign(ids.size(), -1);
    Dirs.own.assign(ids.size(), false);
    Dirs.members.assign(ids.size(), {});
    for (std::size_t i = 0; i < owns; i++) Dirs.own[i] = true;
    for (std::size_t i = 0; i < areas.size(); i++) {
        long g = Dirs.group[i];
        if (!areas[i].filename.empty()) {
            Dirs.data_names.insert(Upper(areas[i].filename) + ".DIR");
            Dirs.data_names.insert(Upper(areas[i].filename) + ".EXT");
        }
        if (g >= 0) Dirs.members[static_cast<std::size_t>(g)].push_back(static_cast<long>(i));
        if (g >= 0 && Dirs.target[g] < 0 && areas[i].fault.empty() && !(areas[i].rec.mask & 0xC0))
            Dirs.target[g] = static_cast<long>(i);
    }
}

// The directory's names when the area begins: the removals have just listed
// it too, and a file that arrives during the pass waits for the next run.
bool ListDirectory() {
    std::vector<std::string> odd;
    if (!dos_dir_names(Area.dirpath.empty() ? "." : Area.dirpath, Area.names, odd)) {
        std::string why = "its directory cannot be listed";
        Log("Area %s: no file is added to its directory: %s.", Area.area.c_str(), why.c_str());
        JsonFinding(JSON_NOT_ADDED, "", {{"why", JsonCp437(why)}});
        return false;
    }
    Area.odd.insert(odd.begin(), odd.end());
    Area.folds = FoldedListing(Area.names);
    Area.named.assign(Area.folds->Groups(), false);
    return true;
}

// A name on disk that an entry names is no new file.
void MarkNamed(const char* filename13) {
    long group = Area.folds->FindEntry(filename13);
    if (group >= 0) Area.named[static_cast<std::size_t>(group)] = true;
}

// The names another area's list gives, read whole under one hold of its lock
// (in pieces: a list is not held in memory whole).
bool ReadNames(const std::string& path) {
    DosFile f;
    if (!f.open(path, "rb", Share) || !f.lock(static_cast<int>(LockWait) * 1000)) return false;
    UploadsRec header;
    std::size_t got = f.read(&header, UPLOADS_SIZE);
    bool ok = got == UPLOADS_SIZE || (got == 0 && f.error() == DOSERR_NONE);
    long long left = got == UPLOADS_SIZE ? static_cast<long long>(header.numbytes) : 0;
    std::vector<char> piece(kPiece * UPLOADS_SIZE);
    while (ok && left > 0) {
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(left, static_cast<long long>(kPiece)));
        std::size_t n = f.read(piece.data(), want * UPLOADS_SIZE) / UPLOADS_SIZE;
        ok = f.error() == DOSERR_NONE;
        for (std::size_t e = 0; e < n; e++) MarkNamed(piece.data() + e * UPLOADS_SIZE);
        if (n < want) break;  // the header counts more than the list holds
        left -= static_cast<long long>(n);
    }
    ok = f.unlock() && ok;
    return ok;
}

// The other areas of the directory: a name their lists give is no new file.
// One whose list cannot be read whole leaves the directory as it is.
bool OthersRead(const MainSettings& m, long index) {
    const std::vector<TableArea>& areas = RunAreaTable().areas;
    const std::vector<AreaListName>& names = RunListNames(m);
    long g = Dirs.group[static_cast<std::size_t>(index)];
    for (long member : Dirs.members[static_cast<std::size_t>(g)]) {
        if (member == index) continue;
        const std::size_t i = static_cast<std::size_t>(member);
        const AreaListName& n = names[i];
        std::string path = DATA_dir + n.name;
        bool read = areas[i].fault.empty() && n.fault.empty() && !n.missing && !n.no_file &&
                    ReadNames(path);
        if (read) continue;
        std::string why = Format("area %s has the same directory, and its list %s could not be "
                                 "read whole",
                                 areas[i].filename.c_str(), path.c_str());
        Log("Area %s: no file is added to its directory: %s.", Area.area.c_str(), why.c_str());
        JsonFinding(JSON_NOT_ADDED, "", {{"why", JsonCp437(why)}});
        return false;
    }
    return true;
}

// ------------------------------------------------------- the files found

// Why a file of the directory is not added, or "" when it is.
std::string FileRefused(const std::string& name, DosFileFacts& facts, bool& gone) {
    if (name[0] == '.') return "its name begins with a dot";
    std::string why = NameRefused(name);
    if (!why.empty()) return why + "; it is not cut or renamed";
    why = NotAnUpload(name);
    if (!why.empty()) return why;
    if (Wwiv5Tree() && Folded(name) != name)
        return Format("WWIV 5 opens an area's files by their lower-case names and could not "
                      "open it -- mv -n %s%s %s%s",
                      Area.dirpath.c_str(), name.c_str(), Area.dirpath.c_str(),
                      Folded(name).c_str());
    int err = 0;
    // The DIZ is read from the file the status described, through its open test.
    DosHeldFile held;
    if (!dos_file_facts(Area.dirpath + name, facts, err, &held)) {
        gone = err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND;
        return Format("its status could not be read (%s)", dos_error_text(err));
    }
    if (facts.link) return "it is a symbolic link";
    if (!facts.regular) return "it is no regular file";
    if (!facts.readable) return "the run's user cannot open it";
    if (facts.size == 0) return "it is empty";
    if (facts.size >= kTooBig) return "it holds 4 GiB or more, more than an entry can count";
    long long now = dos_time();
    if (facts.mtime_s + AddAfter > now || facts.ctime_s + AddAfter > now)
        return Format("it changed less than %ld seconds ago and may still be arriving "
                      "(DVX_ADD_AFTER)",
                      AddAfter);
    return DizRefusal(Area.dirpath, name, &held);
}

// A subdirectory of the area is no file to add, and no line is said of it.
bool Subdirectory(const std::string& name, const std::unordered_set<std::string>& odd) {
    if (odd.count(name) == 0) return false;
    DosFileFacts facts;
    int err = 0;
    return dos_file_facts(Area.dirpath + name, facts, err) && facts.directory;
}

std::string PairRefused(bool named) {
    return named ? "another name on disk differs from it in case only, and an entry names one "
                   "of them"
                 : "another name on disk differs from it in case only; neither is added";
}

// The names on disk that may be new files, in sorted order: those no entry
// names, and those that differ from another in case only.
std::vector<std::size_t> Unnamed() {
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < Area.names.size(); i++) {
        long group = Area.folds->GroupOf(i);
        if (!Area.named[static_cast<std::size_t>(group)] || Area.folds->Count(group) > 1)
            left.push_back(i);
    }
    std::sort(left.begin(), left.end(),
              [](std::size_t a, std::size_t b) { return Area.names[a] < Area.names[b]; });
    return left;
}

// The directory's files that no entry names, newest first, ties by name.
std::vector<NewFile> FilesFound() {
    std::vector<NewFile> found;
    for (std::size_t i : Unnamed()) {
        const std::string& n = Area.names[i];
        long group = Area.folds->GroupOf(i);
        bool named = Area.named[static_cast<std::size_t>(group)];
        bool pair = Area.folds->Count(group) > 1;
        if (Subdirectory(n, Area.odd)) continue;
        NewFile f{n, DosFileFacts()};
        bool gone = false;
        std::string why = pair ? PairRefused(named) : FileRefused(n, f.facts, gone);
        if (gone) continue;  // removed since the area began: nothing to add
        if (why.empty())
            found.push_back(f);
        else
            FindingNotAdded(n, why);
    }
    std::sort(found.begin(), found.end(), [](const NewFile& a, const NewFile& b) {
        if (a.facts.mtime_s != b.facts.mtime_s) return a.facts.mtime_s > b.facts.mtime_s;
        if (a.facts.mtime_ns != b.facts.mtime_ns) return a.facts.mtime_ns > b.facts.mtime_ns;
        return a.name < b.name;
    });
    return found;
}

UploadsRec EntryOf(const NewFile& f) {
    UploadsRec rec;
    std::memset(&rec, 0, sizeof rec);
    SetField(rec.filename, sizeof rec.filename, AlignedName(f.name));
    DizDescribeEntry(Area.dirpath, f.name, Area.area, rec);
    SetField(rec.date, sizeof rec.date, dos_strftime("%m/%d/%y", UploadTime));
    SetField(rec.upby, sizeof rec.upby, UploaderText);
    // WWIV 5 keeps the file's own date in the last bytes of upby's field.
    if (Wwiv5Tree())
        SetField(rec.upby + 37, sizeof rec.upby - 37, dos_strftime("%m/%d/%y", f.facts.mtime_s));
    rec.ownerusr = static_cast<std::uint16_t>(Uploader);
    rec.daten = static_cast<std::uint32_t>(UploadTime);
    rec.numbytes = static_cast<std::uint32_t>(f.facts.size);
    return rec;
}

// Moves what follows the header `by` bytes on, from the end backwards, so
// that the new entries go in after the header; the file's position is then
// at its end.
bool MakeRoom(DosFile& out, long long by) {
    long long length = out.length();
    if (length < 0) return false;
    const long long kPiece = 1LL << 20;
    long long at = length;
    // Every byte of the buffer is read into before it is written out: it is
    // never cleared.
    const long long room = std::min(kPiece, std::max(0LL, at - static_cast<long long>(UPLOADS_SIZE)));
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::max(room, 1LL))]);
    while (at > static_cast<long long>(UPLOADS_SIZE)) {
        const std::size_t n = static_cast<std::size_t>(std::min(kPiece, at - static_cast<long long>(UPLOADS_SIZE)));
        at -= static_cast<long long>(n);
        if (!out.seek(at) || out.read(buf.get(), n) != n) return false;
        if (!out.seek(at + by) || !out.write(buf.get(), n)) return false;
    }
    return true;
}

bool WriteNew(DosFile& out, const std::vector<UploadsRec>& recs) {
    if (recs.empty()) return true;
    long long by = static_cast<long long>(recs.size() * UPLOADS_SIZE);
    long long end = out.length() + by;
    return MakeRoom(out, by) && out.seek(static_cast<long long>(UPLOADS_SIZE)) &&
           out.write(recs.data(), static_cast<std::size_t>(by)) && out.seek(end);
}

}  // namespace

bool TakeAddNew(std::vector<char*>& args) {
    AddNew = false;
    Uploader = 1;
    UploaderGiven = false;
    AddFaults = 0;
    UploaderText.clear();
    NotThisRun.clear();
    NotThisRunTold = false;
    Dirs = Directories();
    Made.clear();
    static const std::string kEquals = "--uploader=";
    std::vector<char*> rest;
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i] == nullptr ? "" : args[i];
        std::string value;
        if (i > 0 && arg == "--add-new") {
            AddNew = true;
            continue;
        }
        if (i > 0 && arg == "--uploader") {
            value = i + 1 < args.size() && args[i + 1] != nullptr ? args[++i] : "";
        } else if (i > 0 && arg.compare(0, kEquals.size(), kEquals) == 0) {
            value = arg.substr(kEquals.size());
        } else {
            rest.push_back(args[i]);
            continue;
        }
        bool digits = !value.empty() && value.size() <= 5;
        for (char c : value) digits = digits && c >= '0' && c <= '9';
        long n = digits ? std::atol(value.c_str()) : 0;
        if (n < 1 || n > 65535) {
            TellStderr(CODE_BAD_UPLOADER,
                       Format("--uploader takes a user number from 1 to 65535, not \"%s\"",
                              value.c_str()));
            dos_exit(CODE_BAD_UPLOADER);
        }
        Uploader = static_cast<int>(n);
        UploaderGiven = true;
    }
    args.swap(rest);
    return AddNew;
}

void AddNewTakesOver(MainSettings& m) {
    if (!AddNew && UploaderGiven)
        Log("--uploader -- User #%d would be the uploader of the files --add-new adds; without "
            "it no file is added.",
            Uploader);
    if (!AddNew) return;
    Log("--add-new -- Adding the files found in the areas' directories that no list names, as "
        "uploads of user #%d.",
        Uploader);
    m.Write = 1;
    NoWrite = 0;
    UploadTime = dos_time();
    ReadAddAfter();
    FindUploader(m);
    if (!UploaderText.empty()) Log("       Using user: %s", UploaderText.c_str());
    if (NotThisRun.empty()) LookForUploads();
    if (!NotThisRun.empty() && AddFaults == 0)
        Log("--add-new: no file is added in this run: %s.", NotThisRun.c_str());
}

bool AddLooks(const DirectoryRec& dir) { return AddNew && !(dir.mask & 0xC0); }

void AddAreaBegin(const MainSettings& m, const TableArea& area, const AreaListName& names) {
    Area = AreaAdditions();
    if (!AddLooks(area.rec)) return;
    KnowDirectories();
    const std::vector<TableArea>& areas = RunAreaTable().areas;
    long index = static_cast<long>(&area - areas.data());
    long g = Dirs.group[static_cast<std::size_t>(index)];
    Area.dirpath = RecText(&area.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
    Area.area = area.filename;
    Area.list = names.name;
    if (g < 0 || Dirs.own[static_cast<std::size_t>(g)]) {
        if (g >= 0)
            Log("Area %s has the main, DATA or work directory as its directory: no file is "
                "added to it.",
                area.filename.c_str());
        return;
    }
    if (Dirs.target[static_cast<std::size_t>(g)] != index) return;
    if (!NotThisRun.empty()) return SayNotThisRun();
    // A run that writes no list adds nothing; a dry run shows what it would.
    if (!m.Write && !DryRun) return;
    Area.maxfiles = area.rec.maxfiles;
    Area.on = ListDirectory() && OthersRead(m, index);
}

namespace {

constexpr std::size_t kFieldSize = sizeof(UploadsRec::filename);
constexpr std::size_t kBatch = 1024;

void MarkUnmarked() {
    for (std::size_t at = 0; at < Area.unmarked.size(); at += kFieldSize) MarkNamed(&Area.unmarked[at]);
    Area.unmarked.clear();
}

}  // namespace

void AddEntryKept(const UploadsRec& rec) {
    if (!Area.on) return;
    Area.unmarked.insert(Area.unmarked.end(), rec.filename, rec.filename + kFieldSize);
    if (Area.unmarked.size() >= kBatch * kFieldSize) MarkUnmarked();
    Area.kept++;
}

long AddNewEntries(DosFile* out, bool* ok) {
    if (!Area.on) return 0;
    MarkUnmarked();
    Area.on = false;
    std::vector<NewFile> found = FilesFound();
    long places = std::max(0L, Area.maxfiles - Area.kept);
    std::vector<UploadsRec> recs;
    for (std::size_t i = 0; i < found.size(); i++) {
        if (static_cast<long>(i) >= places) {
            FindingNotAdded(found[i].name,
                            Format("the area holds its maxfiles of %ld entries with the newer "
                                   "files added",
                                   Area.maxfiles));
            continue;
        }
        recs.push_back(EntryOf(found[i]));
        FindingAdded(found[i], recs.back());
        DizTell();
        TotalChanged++;
        CountEntryChange();
    }
    if (out && !WriteNew(*out, recs)) *ok = false;
    if (!recs.empty()) Made[Area.list] = recs;
    return static_cast<long>(recs.size());
}

void AddToRound(const std::string& list, const DirectoryRec& dir, std::string& bytes) {
    auto made = Made.find(list);
    if (made == Made.end() || bytes.size() < UPLOADS_SIZE) return;
    std::size_t records = bytes.size() / UPLOADS_SIZE;
    UploadsRec header;
    std::memcpy(&header, bytes.data(), UPLOADS_SIZE);
    std::size_t count = std::min<std::size_t>(header.numbytes, records - 1);
    std::unordered_set<std::string> named;
    for (std::size_t e = 1; e <= count; e++)
        named.insert(Folded(EntryFileName(bytes.data() + e * UPLOADS_SIZE)));
    std::string add;
    std::size_t places = dir.maxfiles > count ? dir.maxfiles - count : 0;
    for (const UploadsRec& rec : made->second) {
        if (add.size() / UPLOADS_SIZE >= places) break;
        // The BBS may have listed the file itself since.
        if (named.count(Folded(EntryFileName(rec.filename))) > 0) continue;
        add.append(reinterpret_cast<const char*>(&rec), UPLOADS_SIZE);
    }
    if (add.size() / UPLOADS_SIZE != made->second.size())
        Log("%s was written by the BBS during the run: %lu of the %lu file(s) added to it are "
            "in it now; the others (listed since, or past its maxfiles) are not added.",
            list.c_str(), static_cast<unsigned long>(add.size() / UPLOADS_SIZE),
            static_cast<unsigned long>(made->second.size()));
    header.numbytes = static_cast<std::uint32_t>(count + add.size() / UPLOADS_SIZE);
    std::memcpy(&bytes[0], &header, UPLOADS_SIZE);
    bytes.insert(UPLOADS_SIZE, add);
}
