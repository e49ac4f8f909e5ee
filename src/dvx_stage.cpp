// dvx_stage: the backup's staging directory. The archiver never works on
// DVX-BU.<ext> itself: it makes the new archive in a fresh directory of the
// program's own, from copies of the lists taken there under their locks, and
// its leftovers stay there. The new archive replaces the old one in one
// rename, only once the archiver said success and the archive holds every
// copy it was given, byte for byte; whatever fails, the old one stays.
#include <algorithm>

#include "dirvelox.h"

static std::string StageDir;  // chosen once a run
static bool StageMade = false;
static std::vector<StagedFile> Staged;

// No dot in it: nobody takes it for an archive of some extension.
static const char* const kStagePrefix = "DVX-NEW-";
enum { STAGE_DIGITS = 12 };

// A list is copied as the pass reads it: 1024 entries under one lock.
static const std::size_t kCopyPiece = 1024 * UPLOADS_SIZE;
// A list the BBS writes while it is copied is copied again, a few times.
enum { COPY_TRIES = 3 };

std::string StageName() {
    if (StageDir.empty()) StageDir = kStagePrefix + dos_random_hex(STAGE_DIGITS);
    return StageDir;
}

bool IsStageName(const std::string& name) {
    const std::string prefix = kStagePrefix;
    if (name.size() != prefix.size() + STAGE_DIGITS || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

static std::string InStage(const std::string& name) { return WithSep(StageName()) + name; }

bool StageOpen() {
    Staged.clear();
    int err = 0;
    if (dos_mkdir_fresh(StageName(), err)) {
        StageMade = true;
        return true;
    }
    SystemError(err, StageName());
    ArchiveFault = LogErr("Could not make %s, the directory the new backup archive is made in (%s)!",
                          StageName().c_str(), dos_error_text(err));
    return false;
}

void StageRemove() {
    Staged.clear();
    if (!StageMade) return;
    StageMade = false;
    int err = 0;
    Debug("Deleting: %s", StageName().c_str());
    if (dos_remove_own_tree(StageName(), err)) return;
    SystemError(err, StageName());
    Log("ERR: Could not remove %s, the backup's own directory (%s)!", StageName().c_str(),
        dos_error_text(err));
}

// ---------------------------------------------------------------- copies

// What came out of an extraction, as it lies there.
bool FileDigest(const std::string& path, long long& size, std::uint64_t& digest) {
    DosFile f;
    if (!f.open(path, "rb")) return false;
    DosDigest d;
    std::vector<char> buf(64 * 1024);
    size = 0;
    for (std::size_t n; (n = f.read(buf.data(), buf.size())) > 0;) {
        d.add(buf.data(), n);
        size += static_cast<long long>(n);
    }
    bool ok = f.error() == DOSERR_NONE;
    f.close();
    digest = d.value();
    return ok;
}

// Its name on disk, which the archive keeps.
static std::string NameOnDisk(const std::string& path) {
    std::string host;
    int err = 0;
    if (!dos_resolve(path, host, err)) host = path;
    std::size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? host : host.substr(slash + 1);
}

static bool CopyFailed(const std::string& path, int err) {
    if (err == DOSERR_LOCK_VIOLATION)
        ArchiveFault = LogErr("%s is locked by another program -- waited %ld second(s); it cannot "
                              "be backed up, and no list is changed. Run Dirvelox again.",
                              path.c_str(), static_cast<long>(LockWait));
    else if (err == DOSERR_FILE_CHANGED)
        ArchiveFault = LogErr("%s was changed by the BBS each time it was copied for the backup; "
                              "no list is changed. Run Dirvelox again.",
                              path.c_str());
    else
        ArchiveFault =
            LogErr("Could not copy %s for the backup (%s)!", path.c_str(), dos_error_text(err));
    return false;
}

bool StageCopy(const std::string& path, std::string& name) {
    name = NameOnDisk(path);
    const std::string copy = InStage(name);
    StagedFile f;
    f.name = name;
    int err = 0;
    bool copied = false;
    for (int i = 0; i < COPY_TRIES && !copied; i++) {
        DosDigest digest;
        copied = dos_copy_locked(path, copy, static_cast<int>(LockWait) * 1000, kCopyPiece,
                                 digest, f.size, err);
        f.digest = digest.value();
        if (!copied && err != DOSERR_FILE_CHANGED) break;
    }
    if (!copied) return CopyFailed(path, err);
    // An area named twice is given twice: the archive holds the later copy.
    Staged.erase(std::remove_if(Staged.begin(), Staged.end(),
                                [&](const StagedFile& s) { return s.name == name; }),
                 Staged.end());
    Staged.push_back(f);
    return true;
}

// The copy has served once the archiver has run on it: the backup needs
// only its digest from then on, not the room of a second set of lists.
void StageDrop(const std::string& name) {
    int err = 0;
    dos_delete_own(InStage(name), err);
}

std::string StageProgram(const std::string& field) {
    std::size_t first = field.find_first_not_of(' ');
    if (first == std::string::npos) return field;
    std::size_t end = field.find(' ', first);
    std::string program = field.substr(first, end == std::string::npos ? std::string::npos : end - first);
    std::string cwd;
    int err = 0;
    if (program.find('/') == std::string::npos || program[0] == '/' || !dos_getcwd(cwd, err))
        return field;
    return field.substr(0, first) + WithSep(cwd) + field.substr(first);
}

std::uint8_t StageRun(const std::string& line, int& status) {
    return SystemRunIn(StageName(), line, status);
}

// ---------------------------------------------------------- verification

// Matches one member against the copies; `found` marks those seen.
static bool MemberIsCopy(const std::vector<StagedFile>& expected, std::vector<bool>& found,
                         const std::string& name, bool is_file, long long size,
                         std::uint64_t digest, std::string& why) {
    for (std::size_t i = 0; i < expected.size(); i++) {
        if (expected[i].name != name) continue;
        if (!is_file || size != expected[i].size || digest != expected[i].digest) {
            why = name + " in it is not the copy the archiver was given";
            return false;
        }
        found[i] = true;
        return true;
    }
    why = "it holds " + name + ", which the archiver was not given";
    return false;
}

static bool NoneMissing(const std::vector<StagedFile>& expected, const std::vector<bool>& found,
                        std::string& why) {
    for (std::size_t i = 0; i < expected.size(); i++) {
        if (found[i]) continue;
        why = expected[i].name + " is not in it";
        return false;
    }
    return true;
}

bool VerifyArchive(DosArchive& archive, const std::vector<StagedFile>& expected,
                   std::string& why) {
    std::vector<bool> found(expected.size(), false);
    DosArchiveMember m;
    int err = 0;
    while (archive.next(m, err)) {
        DosDigest d;
        long long n = 0;
        bool read = archive.read(
            [&](const char* p, std::size_t k) {
                d.add(p, k);
                n += static_cast<long long>(k);
                return true;
            },
            err);
        if (!read) {
            why = m.name + " in it cannot be read (" + archive.why() + ")";
            return false;
        }
        if (!MemberIsCopy(expected, found, m.name, m.is_file, n, d.value(), why)) return false;
    }
    if (err != DOSERR_NONE) {
        why = "it cannot be read (" + archive.why() + ")";
        return false;
    }
    return NoneMissing(expected, found, why);
}

static bool VerifyByReader(const std::string& made, std::string& why) {
    DosArchive archive;
    int err = 0;
    if (!archive.open(made, err)) {
        why = "it cannot be opened (" + archive.why() + ")";
        return false;
    }
    return VerifyArchive(archive, Staged, why);
}

// An archive of a kind the program cannot read is extracted with the
// record's own extractor into a fresh directory of the program's own, and
// what came out is compared with the copies.
static bool VerifyByExtraction(const ArchiveCommands& arc, const std::string& made,
                               std::string& why) {
    const std::string check = InStage("CHECK");
    int err = 0;
    if (!dos_mkdir_fresh(check, err)) {
        why = Format("%s cannot be made to extract it into (%s)", check.c_str(),
                     dos_error_text(err));
        return false;
    }
    std::string host, cwd;
    if (!dos_resolve(made, host, err)) host = made;
    if (!dos_is_sep(host[0]) && dos_getcwd(cwd, err)) host = WithSep(cwd) + host;
    std::string line = Format("%s %s %s",
                              StageProgram(RecText(arc.ExtFileName, sizeof arc.ExtFileName, 0)).c_str(),
                              RecText(arc.OverWrite, sizeof arc.OverWrite, 0).c_str(),
                              dos_quote(host).c_str());
    int status = 0;
    if (!SystemRunIn(check, line, status)) {
        why = "its extractor could not be run";
        return false;
    }
    if (status != 0) {
        why = Format("its extractor ended with status %d on: %s", status, line.c_str());
        return false;
    }
    std::vector<bool> found(Staged.size(), false);
    for (const std::string& name : dos_dir_names(check)) {
        if (name == "." || name == "..") continue;
        long long size = -1;
        std::uint64_t digest = 0;
        bool is_file = FileDigest(WithSep(check) + name, size, digest);
        if (!MemberIsCopy(Staged, found, name, is_file, size, digest, why)) return false;
    }
    return NoneMissing(Staged, found, why);
}

// The old archive keeps a dated name and the new one takes its place in
// one rename; its case variants count as older generations.
static bool PutInPlace(const std::string& made, const std::string& archive,
                       const std::string& ext) {
    int err = 0;
    if (!KeepGeneration(archive, ext)) return false;
    if (!dos_publish(made, archive, err)) {
        SystemError(err, archive);
        ArchiveFault = LogErr("Could not put the new backup archive in place of %s (%s) -- the "
                              "previous one stays!",
                              archive.c_str(), dos_error_text(err));
        return false;
    }
    NoteArchiveMade(archive, Staged);
    PruneGenerations(ext);
    return true;
}

bool StageFinish(const ArchiveCommands& arc, const std::string& archive) {
    std::vector<std::string> made = dos_case_variants(InStage(archive));
    if (made.empty()) {
        Log("ERR: Dirvelox could not locate %s!", archive.c_str());
        ArchiveFault = LogErr("Unknown error creating backup archive!");
        return false;
    }
    const std::string ext = RecText(arc.Extension, sizeof arc.Extension, 0);
    std::string why;
    bool sound = ext == "ZIP" || ext == "7Z" ? VerifyByReader(made[0], why)
                                             : VerifyByExtraction(arc, made[0], why);
    if (!sound) {
        ArchiveFault = LogErr("The new backup archive is not sound: %s -- %s stays as it was!",
                              why.c_str(), archive.c_str());
        return false;
    }
    Debug("The new backup archive holds all %ld file(s) it was given.",
          static_cast<long>(Staged.size()));
    return PutInPlace(made[0], archive, ext);
}
