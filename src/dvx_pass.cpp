// dvx_pass: the directory pass over DIRS.DAT, the checks and fixes of each
// file entry, and the discrepancy report.
#include <cstring>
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
}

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
    while (m.DateFile.read_line(line, std::string::npos)) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;  // names no file
        DateChanges[line.substr(0, blank)].push_back(line.substr(blank + 1));
    }
}

// ------------------------------------------------------------- entry checks

static void CheckDescription(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                             const std::string& name) {
    std::size_t length =
        RecText(&rec, UPLOADS_SIZE, offsetof(UploadsRec, description)).size();
    if (length <= 58) return;
    if (!NoWrite)
        Log(FIX_MARK "%s's description is too long, shortening to 58 characters!",
            name.c_str());
    if (m.ReportAll)
        ReportBlock(m, "[>DESCRIPTION DESCREPANCY<]", dir, rec,
                    Format("  WWIV LENGTH:%-2d  NEW LENGTH:58 characters",
                           static_cast<int>(length)));
    rec.description[58] = '\0';
}

static void CheckSize(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                      const std::string& name, const std::string& RealFile) {
    if (!(m.FixSize || m.ReportSize || m.ReportAll) || (dir.mask & 0x40)) return;
    // Only a regular file is the entry's file: a blank name leaves the path
    // of the area's directory, whose size is no file's size.
    long long FILE_dossize = 0;
    int err = 0;
    if (!dos_regular_file_size(RealFile, FILE_dossize, err)) {
        if (err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND ||
            err == DOSERR_ACCESS_DENIED)
            SystemError(err, RealFile);
        else
            Log("ERR: Unknown error getting %s's stats!", RealFile.c_str());
        return;
    }
    if (FILE_dossize == static_cast<long long>(rec.numbytes)) return;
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
    if (!m.FixUpload) return;
    if (m.UserNumName.size() >= sizeof rec.upby) {
        Log("ERR: Uploader text %s does not fit %s's uploader field!",
            m.UserNumName.c_str(), name.c_str());
        return;
    }
    Log(FIX_MARK "Fixing %s's uploader field -- (%s -> %s)", name.c_str(), upby.c_str(),
        m.UserNumName.c_str());
    rec.ownerusr = static_cast<std::uint16_t>(USERnum);
    SetField(rec.upby, sizeof rec.upby, m.UserNumName);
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
    if (m.ZeroDloads) rec.numdloads = 0;
}

// --------------------------------------------------------------- the pass

// Why the entry loop of a list stopped.
enum class ListEnd { Done, Key };

static UploadsRec MarkerRecord(std::uint32_t count) {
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

struct AreaList {
    std::string path;
    std::vector<char> bytes;
    long count_by_length = 0;
    long NUMBER_files = 0;
    DosFileId seen;            // the list as it was read, for the final move
    DosDigest digest;          // and of its bytes
    bool logged = false;       // why it was not read is logged
    bool passed_over = false;  // and its area counts as passed over
};

// The BBS writes a list under flock(LOCK_EX): the list is read under the same
// lock, so a write in progress finishes first, and what it was then is kept
// so that the final move replaces it only if the BBS has not written it since.
static bool LockAreaList(DosFile& FILE_data, AreaList& list) {
    if (FILE_data.lock(static_cast<int>(LockWait) * 1000) && FILE_data.identity(list.seen))
        return true;
    list.logged = true;
    int err = FILE_data.error();
    if (err == DOSERR_INTERRUPTED) {
        Log("ERR: %s was not read: a signal ended the wait for its lock; its area "
            "keeps its list.",
            list.path.c_str());
        return false;
    }
    if (err == DOSERR_LOCK_VIOLATION)
        Log("ERR: %s is locked by another program -- waited %ld second(s); its area is "
            "passed over. Run Dirvelox again for it.",
            list.path.c_str(), static_cast<long>(LockWait));
    else
        Log("ERR: Could not lock %s -- its area is passed over.", list.path.c_str());
    list.passed_over = true;
    return false;
}

static bool ReadAreaList(const std::string& path, AreaList& list) {
    DosFile FILE_data;
    list.path = path;
    if (!FILE_data.open(path, "rb", Share)) return false;
    if (!LockAreaList(FILE_data, list)) return false;
    long long length = FILE_data.length();
    list.bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    std::size_t got = list.bytes.empty() ? 0 : FILE_data.read(list.bytes.data(), list.bytes.size());
    FILE_data.close();
    if (got != list.bytes.size()) return false;  // a list read in part would lose entries
    list.digest.add(list.bytes.data(), list.bytes.size());
    long records = static_cast<long>(list.bytes.size() / UPLOADS_SIZE);
    list.count_by_length = records >= 2 ? records - 1 : 0;
    if (records >= 1) {
        UploadsRec header;
        std::memcpy(&header, list.bytes.data(), UPLOADS_SIZE);
        list.NUMBER_files = static_cast<long>(header.numbytes);
    }
    return true;
}

// The rewritten list being built on the work disk.
struct Output {
    DosFile file;
    std::uint32_t written = 0;
    bool ok = true;
};

static ListEnd WorkOnEntries(MainSettings& m, const DirectoryRec& dir, const AreaList& list,
                             Output* out) {
    std::string Check;
    bool examined = false;
    std::string dirpath = RecText(&dir, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
    for (long entry = 1; entry <= list.NUMBER_files; entry++) {
        if (KeyEndsPass(m)) return ListEnd::Key;
        ShowQuietLine(m.Quiet);
        std::size_t offset = static_cast<std::size_t>(entry) * UPLOADS_SIZE;
        if (offset + UPLOADS_SIZE > list.bytes.size()) break;  // past the end of the list
        UploadsRec UPLOADS_rec;
        std::memcpy(&UPLOADS_rec, list.bytes.data() + offset, UPLOADS_SIZE);
        std::string name = RecText(&UPLOADS_rec, UPLOADS_SIZE, 0);
        if (examined && name == Check) continue;
        Check = name;
        examined = true;
        if (!m.Quiet) ShowEntry(UPLOADS_rec.filename, entry, list.NUMBER_files);
        ScreenShow();
        CheckEntry(m, dir, UPLOADS_rec, dirpath + StripSpace(UPLOADS_rec.filename));
        if (out) {
            if (!out->file.write(&UPLOADS_rec, UPLOADS_SIZE)) out->ok = false;
            out->written++;
        }
    }
    return ListEnd::Done;
}

// Completes a rewritten list: the marker record again, with the number of
// entries the list holds, and everything forced to disk. A list that could
// not be written whole, or whose area was cut off by a key, is removed so
// that its area keeps the list it has.
static void FinishOutput(Output& out, const std::string& path, const std::string& listname,
                         UploadsRec& marker, ListEnd end) {
    int err = 0;
    if (end == ListEnd::Key) {
        out.file.close();
        dos_delete(path, err);
        Log("ERR: %s was cut off by a %s and is not moved; its area keeps its list.",
            path.c_str(), sig_pending() ? "signal" : "key");
        return;
    }
    marker.numbytes = out.written;
    bool ok = out.ok && out.file.seek(0) && out.file.write(&marker, UPLOADS_SIZE) &&
              out.file.sync();
    int error = out.file.error();
    ok = out.file.close() && ok;
    if (error == DOSERR_NONE) error = out.file.error();
    if (!ok) {
        SystemError(error, path);
        Log("ERR: Could not write %s -- its area keeps its list.", path.c_str());
        dos_delete(path, err);
        ListFailed();
        return;
    }
    RegisterList(listname);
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

static bool OtherBuildsList(const AreaList& list) {
    if (list.bytes.size() < offsetof(UploadsRec, numbytes) + 4) return false;
    std::uint32_t count = 0;
    std::memcpy(&count, list.bytes.data() + offsetof(UploadsRec, numbytes), sizeof count);
    std::size_t records = static_cast<std::size_t>(count) + 1;
    return list.bytes.size() != records * UPLOADS_SIZE &&
           list.bytes.size() == records * OTHER_UPLOADS_SIZE;
}

// An area passed over for a fault of its list: a run that rewrites lists
// does not bring it into the data directory, and a run that only reports
// reports nothing of it. Either way the run is not a normal one.
static void PassOver(const MainSettings& m) {
    if (m.Write)
        ListFailed();
    else
        AreaPassedOver();
}

static ListEnd WorkOnDirectory(MainSettings& m, const DirectoryRec& dir) {
    std::string filename = RecText(&dir, DIRECTORY_SIZE, offsetof(DirectoryRec, filename));
    Log("\xF9\xF9\xF9Processing dir: %s", filename.c_str());
    if (!PlainFileName(filename)) {
        Log("ERR: The area file name \"%s\" is not a plain file name (it holds a path, a "
            "drive, \"..\", a wildcard or a control character) -- its area keeps its list.",
            filename.c_str());
        PassOver(m);
        return ListEnd::Done;
    }
    std::string FILE_datapath = DATA_dir + filename + ".DIR";
    if (!FileExist(FILE_datapath)) {
        Log("ERR: Could not locate the file: %s", FILE_datapath.c_str());
        return ListEnd::Done;
    }
    AreaList list;
    if (!ReadAreaList(FILE_datapath, list)) {
        if (list.passed_over) PassOver(m);
        // A signal that cut the open or the wait for the lock short ends the
        // pass; the list is sound.
        if (sig_pending()) return ListEnd::Key;
        if (!list.logged) Log("ERR: Could not open %s", FILE_datapath.c_str());
        return ListEnd::Done;
    }
    if (OtherBuildsList(list)) {
        Log("ERR: %s holds %d-byte entries, not the %d bytes of this build -- it is not "
            "rewritten and its area keeps its list. Use " OTHER_PROGRAM " for this BBS!",
            FILE_datapath.c_str(), static_cast<int>(OTHER_UPLOADS_SIZE),
            static_cast<int>(UPLOADS_SIZE));
        PassOver(m);
        return ListEnd::Done;
    }
    TotalFiles += static_cast<std::int32_t>(list.count_by_length);
    if (list.count_by_length == 0) Log("ERR: %s has no files listed!", FILE_datapath.c_str());
    Debug("%s has %ld files listed", FILE_datapath.c_str(), list.NUMBER_files);

    if (!m.Write) return WorkOnEntries(m, dir, list, nullptr);
    std::string listname = filename + ".DIR";
    std::string outpath = WorkDisk + listname;
    int err = 0;
    if (dos_exists(outpath)) dos_set_attr(outpath, DOS_ATTR_NORMAL, err);
    Output OUTPUT_file;
    if (!OUTPUT_file.file.open(outpath, "wb")) bye(21, "Could not open temporary output file!");
    UploadsRec marker = MarkerRecord(static_cast<std::uint32_t>(list.count_by_length));
    OUTPUT_file.ok = OUTPUT_file.file.write(&marker, UPLOADS_SIZE);
    ListEnd end = WorkOnEntries(m, dir, list, &OUTPUT_file);
    SeenList(listname, list.seen, list.digest.value());
    FinishOutput(OUTPUT_file, outpath, listname, marker, end);
    return end;
}

static std::vector<char> ReadDirsDat() {
    if (!FileExist(DIRSDAT_path)) bye(10, "Could not find %s!", DIRSDAT_path.c_str());
    DosFile DIRECTORY_data;
    if (!DIRECTORY_data.open(DIRSDAT_path, "rb", Share))
        bye(11, "Could not open %s", DIRSDAT_path.c_str());
    long long length = DIRECTORY_data.length();
    std::vector<char> bytes(length > 0 ? static_cast<std::size_t>(length) : 0);
    std::size_t got = bytes.empty() ? 0 : DIRECTORY_data.read(bytes.data(), bytes.size());
    DIRECTORY_data.close();
    if (got != bytes.size()) bye(11, "Could not open %s", DIRSDAT_path.c_str());
    Debug("File length of DIRS.DAT is: %lld bytes", length);
    Debug("Size of each directoryrec record: %d bytes", static_cast<int>(DIRECTORY_SIZE));
    Debug("Total number of directories is: %ld",
          static_cast<long>(bytes.size() / DIRECTORY_SIZE));
    return bytes;
}

static void CloseStreams(MainSettings& m) {
    if (m.RFile.is_open() && !m.RFile.close()) {
        Log("ERR: Could not write %s -- the report ends there!", m.ReportFile.c_str());
    }
    if (m.IFile.is_open()) m.IFile.close();
    if (m.DateFile.is_open()) m.DateFile.close();
}

void DirectoryPass(MainSettings& m) {
    std::vector<char> dirs = ReadDirsDat();
    long NUMBER_dirs = static_cast<long>(dirs.size() / DIRECTORY_SIZE);
    if (NUMBER_dirs > 254 && WorkDisk.size() < 4) {
        Log("\nWARNING: You have more than 256 transfer directories (%ld), and have specified",
            NUMBER_dirs);
        Log("a root directory as a work disk (%s).  DOS limitations do not allow more than 256",
            WorkDisk.c_str());
        Log("files in the root directory of a drive.  Please specify a different work disk/path!");
        bye(22, "Too many files for a root directory.");
    }
    if (NUMBER_dirs == 0) bye(12, "%s is *EMPTY*.  Cannot proceed.", DIRSDAT_path.c_str());

    LoadDateChanges(m);
    FlushLog();
    kb_hit();  // the keyboard goes raw with the screen: no key echoes over it
    DrawProcessingScreen(m.CLS, NUMBER_dirs);
    sig_pass(true);
    for (long index = 0; index < NUMBER_dirs && !sig_pending(); index++) {
        DirectoryRec DIRECTORY_rec;
        std::memcpy(&DIRECTORY_rec, dirs.data() + index * DIRECTORY_SIZE, DIRECTORY_SIZE);
        if (!m.Quiet) ShowDirectory(DIRECTORY_rec.name, index);
        ScreenShow();
        if (!m.InclusionFile.empty() &&
            !Selected(m, RecText(&DIRECTORY_rec, DIRECTORY_SIZE,
                                 offsetof(DirectoryRec, filename))))
            continue;
        ListEnd end = WorkOnDirectory(m, DIRECTORY_rec);
        // The area's lines reach the file before the next area begins.
        FlushLog();
        if (end == ListEnd::Key) break;
    }
    CloseStreams(m);
    sig_pass(false);
    bye(0, "Normal exit. Done processing.");
}
