// dvx_bu: the archiver table, the backup archive, crash recovery and the
// final move of the rewritten area lists into the data directory.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "dirvelox.h"

bool RecoveryRun = false;
bool RestoredHere = false;
bool KeepMarker = false;
std::int32_t ListsFailed = 0;

void ListFailed() { ListsFailed++; }
std::int32_t AreasPassedOver = 0;

void AreaPassedOver() { AreasPassedOver++; }

// ----------------------------------------------------------- archiver table

// The table's revision that this program needs.
static const int kRevision = 1;
// What tabwrite writes into the header's ExtFileName: a table so marked is
// the archivers that were installed when it was written, and may be written
// anew when one is asked for that it lacks.
static const char* const kTabwriteMark = "tabwrite";

struct LookupTexts {
    const char* open;     // the table cannot be opened
    const char* count;    // debug line with the number of archivers
    const char* nomatch;  // no record for the extension
    bool extracts;        // the record's extracting program is the one run
};
static const LookupTexts kBackupTexts = {"ERR: Unknown error opening DVFILES.DAT",
                                         "Number of archivers (BU): %ld",
                                         "ERR: No match found for archive type.", false};
static const LookupTexts kRecoveryTexts = {"Could not open DVFILES.DAT for crash recovery",
                                           "There are %ld archivers supported",
                                           "No known archive type found for DVX-BU.*", true};

// A text field of a table record: up to its NUL, never past the field.
template <std::size_t N>
static std::string Field(const char (&field)[N]) {
    return RecText(field, N, 0);
}

// ---- Trusted command sources

static std::string UserText(unsigned long uid) {
    std::string name = dos_user_name(uid);
    return name.empty() ? Format("uid %lu", uid) : Format("%s (uid %lu)", name.c_str(), uid);
}

// Who may own a file that gives this run its commands.
static std::string TrustedOwners() {
    unsigned long me = dos_user_id();
    return me == 0 ? std::string("root") : "root or " + UserText(me) + ", the user of this run";
}

// The bytes of a file that the BBS's own user, or a door it runs, can change
// must not become commands of a run that may be root's: the line says what
// is wrong and what the sysop changes.
static void LogDistrust(const std::string& name, const DosTrust& t, const char* refusal) {
    std::string owner = UserText(t.owner), mode = Format("%04o", t.mode);
    const char* path = t.path.c_str();
    switch (t.fault) {
    case DOS_TRUST_OK:
        break;
    case DOS_TRUST_LINK:
        Log("ERR: %s is a symbolic link (owner %s, mode %s) -- %s. Put a regular file in its "
            "place, owned by %s and writable by its owner only.",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_NOT_FILE:
        Log("ERR: %s is not a regular file (owner %s, mode %s) -- %s. Put a regular file in "
            "its place, owned by %s and writable by its owner only.",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_OWNER:
        Log("ERR: %s belongs to %s (mode %s) -- %s. Give it to %s (chown) and let only its "
            "owner write it (chmod go-w %s).",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str(), path);
        break;
    case DOS_TRUST_WRITABLE:
        Log("ERR: %s (owner %s, mode %s) may be written by %s -- %s. Let only its owner "
            "write it: chmod go-w %s",
            name.c_str(), owner.c_str(), mode.c_str(),
            (t.mode & 02) ? "anybody" : "its group", refusal, path);
        break;
    case DOS_TRUST_DIR_OWNER:
        Log("ERR: %s lies in %s, which belongs to %s (mode %s) -- %s. Give that directory to "
            "%s (chown).",
            name.c_str(), path, owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_DIR_WRITABLE:
        Log("ERR: %s lies in %s (owner %s, mode %s), which anybody may write -- %s. Take "
            "that right away: chmod o-w %s",
            name.c_str(), path, owner.c_str(), mode.c_str(), refusal, path);
        break;
    }
}

// ---- The generator

enum class Generator { None, Refused, Found };

// The generator: TABWRITE.EXE in the current directory (in any case), if it
// may be trusted, else tabwrite beside this program, trusted as installed.
// A TABWRITE.EXE that may not is refused, not passed over: the sysop must
// learn of it.
static Generator FindGenerator(std::string& command, std::string& name) {
    std::string host, dir;
    int err = 0;
    if (dos_exists("TABWRITE.EXE") && dos_resolve("TABWRITE.EXE", host, err)) {
        DosTrust t;
        if (!dos_trust_file(host, t, err)) {
            SystemError(err, "TABWRITE.EXE");
            return Generator::Refused;
        }
        if (t.fault != DOS_TRUST_OK) {
            LogDistrust("TABWRITE.EXE", t, "it is not run");
            return Generator::Refused;
        }
        command = dos_quote(host[0] == '/' ? host : "./" + host);
        name = "TABWRITE.EXE";
        return Generator::Found;
    }
    if (dos_program_dir(dir) && dos_exists(dir + "tabwrite")) {
        command = dos_quote(dir + "tabwrite");
        name = "tabwrite";
        return Generator::Found;
    }
    return Generator::None;
}

// No generator to run: logged as a missing TABWRITE.EXE, then the caller's
// own line.
static void NoGenerator(const char* line) {
    SystemError(DOSERR_FILE_NOT_FOUND, "TABWRITE.EXE");
    Log("%s", line);
}

// The lines of a command's output, as many as the log should hold.
static void LogOutput(const std::string& output, bool as_error) {
    const std::size_t kShown = 20;
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        std::string line = output.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        from = end == std::string::npos ? output.size() : end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (std::size_t i = 0; i < lines.size() && i < kShown; i++) {
        if (as_error)
            Log("       %s", lines[i].c_str());
        else
            Debug("       %s", lines[i].c_str());
    }
    if (lines.size() > kShown && as_error)
        Log("       (%lu more line(s) of its output not shown)",
            static_cast<unsigned long>(lines.size() - kShown));
}

// Runs the generator with its output kept: a generator that fails says why
// in the log, not only on a terminal that nobody watches. 1 when it could
// be started, as for any outside command.
static std::uint8_t RunGenerator(const std::string& command, const std::string& name) {
    Debug("CommandLine: %s", command.c_str());
    FlushLog();  // the log is current while the command runs
    std::string output;
    int status = 0, err = 0;
    if (!dos_system_output(command, output, status, err)) {
        SystemError(err, command);
        return 0;
    }
    if (status != 0)
        Log("ERR: %s failed (exit status %d)%s", name.c_str(), status,
            output.empty() ? " and said nothing." : ":");
    LogOutput(output, status != 0);
    return 1;
}

// ---- Reading the table

// The header's AddCommand text; false when the table cannot be opened. A
// table shorter than its header has the revision text it holds, if any.
static bool ReadRevision(std::string& text) {
    DosFile table;
    if (!table.open("DVFILES.DAT", "rb")) return false;
    ArchiveCommands header = {};
    table.read(&header, ARCHIVER_SIZE);
    table.close();
    text = Field(header.AddCommand);
    return true;
}

// Leading digits as a number; a text that does not begin with one is 0.
static int RevisionOf(const std::string& text) {
    int rev = 0;
    for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        rev = rev * 10 + (text[i] - '0');
    return rev;
}

std::uint8_t CheckDAT() {
    for (int check = 1;; check++) {
        std::string have;
        if (!ReadRevision(have)) {
            Log("ERR: Unknown error opening DVFILES.DAT");
            return 0;
        }
        if (RevisionOf(have) >= kRevision) {
            Log("DVFILES.DAT in use is current (rev. %d)", kRevision);
            return 1;
        }
        std::string need = std::to_string(kRevision);
        Log("DVFILES.DAT is not current - you have %s and need %s", have.c_str(), need.c_str());
        if (check == 2) {
            Log("TABWRITE.EXE is creating invalid DVFILES.DAT.  Get new TABWRITE.EXE!");
            return 0;
        }
        std::string command, name;
        Generator found = FindGenerator(command, name);
        if (found == Generator::None)
            NoGenerator("No TABWRITE.EXE is present, can't attempt update!");
        if (found != Generator::Found) return 0;
        Log("Attempting to update DVFILES.DAT to revision %s", need.c_str());
        if (!RunGenerator(command, name)) return 0;
    }
}

// A missing table is generated; a stale one is regenerated by CheckDAT.
static std::uint8_t PrepareTable() {
    if (!FileExist("DVFILES.DAT")) {
        std::string command, name;
        Generator found = FindGenerator(command, name);
        if (found == Generator::None)
            NoGenerator("ERR: Could not find DVFILES.DAT -or- TABWRITE.EXE!");
        if (found != Generator::Found || !RunGenerator(command, name)) return 0;
    }
    return CheckDAT();
}

// The program that a record runs for this caller, as the interpreter will
// look for it: the first word of its field. A table brought from DOS names
// programs that this system does not have.
static bool Installed(const ArchiveCommands& arc, bool extracts) {
    std::string field = Field(extracts ? arc.ExtFileName : arc.AddFileName);
    std::size_t first = field.find_first_not_of(' ');
    std::string program = first == std::string::npos ? std::string() : field.substr(first);
    program = program.substr(0, program.find(' '));
    std::string where;
    if (program.empty())
        Log("ERR: DVFILES.DAT's record for %s names no program.", Field(arc.Extension).c_str());
    else if (dos_find_program(program, where))
        return true;
    else
        Log("ERR: DVFILES.DAT's record for %s names %s, which is not installed (not found on "
            "PATH).",
            Field(arc.Extension).c_str(), program.c_str());
    return false;
}

enum class Lookup { Found, NoMatch, Failed };

// The first record for `Extension`, compared byte for byte, read from a
// table that may be trusted with commands, and naming a program that is
// there. `by_tabwrite` tells whether the table bears tabwrite's mark.
static Lookup FindArchiver(const std::string& Extension, const LookupTexts& texts,
                           ArchiveCommands& found, bool& by_tabwrite) {
    std::string bytes;
    DosTrust trust;
    int err = 0;
    by_tabwrite = false;
    if (!dos_read_trusted("DVFILES.DAT", bytes, trust, err)) {
        Log("%s", texts.open);
        return Lookup::Failed;
    }
    if (trust.fault != DOS_TRUST_OK) {
        LogDistrust("DVFILES.DAT", trust, "its commands are not run");
        return Lookup::Failed;
    }
    std::size_t records = bytes.size() / ARCHIVER_SIZE;
    Debug(texts.count, static_cast<long>(records > 0 ? records - 1 : 0));
    if (records > 0) {
        ArchiveCommands header;
        std::memcpy(&header, bytes.data(), ARCHIVER_SIZE);
        by_tabwrite = Field(header.ExtFileName) == kTabwriteMark;
    }
    for (std::size_t i = 1; i < records; i++) {
        std::memcpy(&found, bytes.data() + i * ARCHIVER_SIZE, ARCHIVER_SIZE);
        if (Field(found.Extension) != Extension) continue;
        if (Installed(found, texts.extracts)) return Lookup::Found;
        break;  // the first record of the extension is the one the table gives
    }
    Log("%s", texts.nomatch);
    return Lookup::NoMatch;
}

// A table that tabwrite wrote lists the archivers installed at that time:
// when it lacks the one asked for (zip installed since), it is written anew
// once and asked again. Any other table is the sysop's, and the line says
// how to have it replaced.
static bool LookUp(const std::string& Extension, const LookupTexts& texts, ArchiveCommands& arc) {
    bool by_tabwrite = false;
    Lookup found = FindArchiver(Extension, texts, arc, by_tabwrite);
    if (found != Lookup::NoMatch) return found == Lookup::Found;
    if (!by_tabwrite) {
        if (dos_exists("TABWRITE.EXE"))
            Log("ERR: DVFILES.DAT was not written by tabwrite: delete it, and TABWRITE.EXE "
                "unless that is a table generator for this system, and the table is written "
                "anew for the archivers installed now.");
        else
            Log("ERR: DVFILES.DAT was not written by tabwrite: delete it, and it is written "
                "anew for the archivers installed now.");
        return false;
    }
    Log("DVFILES.DAT was written by tabwrite: writing it anew for the archivers installed now.");
    std::string command, name;
    Generator generator = FindGenerator(command, name);
    if (generator == Generator::None)
        NoGenerator("ERR: DVFILES.DAT cannot be written anew: no TABWRITE.EXE here and no "
                    "tabwrite beside the program!");
    if (generator != Generator::Found || !RunGenerator(command, name)) return false;
    found = FindArchiver(Extension, texts, arc, by_tabwrite);
    if (found == Lookup::NoMatch)
        Log("ERR: No archiver for %s is installed: tabwrite lists zip (with unzip), 7z and arj "
            "when they are on PATH.",
            Extension.c_str());
    return found == Lookup::Found;
}

// ------------------------------------------------------------------- backup

// A file's path as one shell word: its name on disk, quoted, and never
// taken for a switch of the archiver.
static std::string PathArg(const std::string& path) {
    std::string host;
    int err = 0;
    if (!dos_resolve(path, host, err)) host = path;
    if (host.empty() || host[0] != '/') host = "./" + host;
    return dos_quote(host);
}

// The backup replaces the old archive, it never adds to it: every case
// variant of its name goes first.
static bool DeleteOldArchive(const std::string& archive) {
    for (const std::string& old : dos_case_variants(archive)) {
        int err = 0;
        dos_set_attr(old, DOS_ATTR_NORMAL, err);
        Debug("Deleting: %s", old.c_str());
        if (!dos_delete(old, err)) {
            SystemError(err, old);
            Log("ERR: Could not delete the old backup archive %s!", old.c_str());
            return false;
        }
    }
    return true;
}

static std::uint8_t AddToArchive(const ArchiveCommands& arc, const std::string& path) {
    return SystemExecute("%s %s DVX-BU %s", Field(arc.AddFileName).c_str(),
                         Field(arc.AddCommand).c_str(), PathArg(path).c_str());
}

// Archivers name the archive in lower case; the recovery looks for its DOS
// name.
static void GiveDosName(const std::string& archive) {
    int err = 0;
    if (dos_exists(archive) && !dos_rename_case(archive, err)) {
        SystemError(err, archive);
        Log("ERR: Could not rename the backup archive to %s!", archive.c_str());
    }
}

std::uint8_t ArcUp(const std::string& Extension, const std::string& DirsToInclude) {
    if (DirsToInclude == "($).($)") {
        Debug("Using temp. file ($).($) to backup all dirs...");
        CreateInclusion("($).($)");
    }
    ArchiveCommands arc;
    if (!PrepareTable() || !LookUp(Extension, kBackupTexts, arc)) return 0;
    std::string archive = "DVX-BU." + Field(arc.Extension);
    if (!DeleteOldArchive(archive)) return 0;
    Log("Backing-up using %s", Field(arc.AddFileName).c_str());

    DosFile list;
    if (!list.open(DirsToInclude, "rt")) {
        Log("ERR: Unknown error reading inclusion file (%s)", DirsToInclude.c_str());
        return 0;
    }
    std::string piece;
    while (list.read_line(piece, 9)) {
        std::string::size_type star = piece.find('*');
        if (star == std::string::npos) continue;
        std::string name = piece.substr(0, star);
        // The pass leaves such an area alone, and its name could reach a
        // file outside the data directory.
        if (!PlainFileName(name)) {
            Log("ERR: %s.DIR is not backed up: an area's name must be a plain file name!",
                name.c_str());
            continue;
        }
        if (!AddToArchive(arc, DATA_dir + name + ".DIR")) {
            list.close();
            return 0;
        }
    }
    list.close();
    if (!AddToArchive(arc, DIRSDAT_path)) return 0;

    GiveDosName(archive);
    if (!FileExist(archive)) {
        Log("ERR: Unknown error creating backup archive!");
        return 0;
    }
    return 1;
}

// ----------------------------------------------------------- crash recovery

static void RecoveryNotice() {
    con_clrscr();
    con_print(Format("%s has determined that during the last processing session it either\n",
                     DVX_NAME));
    con_print("lost power or rebooted the computer before this program had a chance to finish.\n");
    con_print("Dirvelox will now restore all your *.DIR & *.EXT files to their original status.\n");
    con_print("\n\rPRESS ANY KEY!\r\n");
    con_flush();
    kb_wait();
    kb_restore();  // the extractor writes to a terminal in its usual mode
}

// The path whose refusal ended a copy of `name` (in the current directory or
// in Source) into Dest: often the copy in Dest rather than its source.
static std::string RefusedPath(const std::string& Source, const std::string& name,
                               const std::string& Dest, bool at_dest) {
    return at_dest ? WithSep(Dest) + name : Source + name;
}

// The archive's copy in the data directory, made in-process and verified.
// When the data directory is the current one, the archive is its own copy.
static bool CopyArchive(const std::string& archive, const std::string& data, bool& copied) {
    Debug("CommandLine: COPY %s %s /V", archive.c_str(), data.c_str());
    copied = false;
    if (dos_same_dir(".", data)) return true;
    int err = 0;
    bool at_dest = false;
    if (!dos_copy_verified(archive, data, err, &at_dest)) {
        SystemError(err, RefusedPath("", archive, data, at_dest));
        Log("ERR: Could not copy %s to %s!", archive.c_str(), data.c_str());
        return false;
    }
    copied = true;
    return true;
}

static std::uint8_t Extract(const ArchiveCommands& arc, const std::string& archive) {
    std::string host;
    int err = 0;
    if (!dos_resolve(archive, host, err)) host = archive;
    return SystemExecute("%s %s %s", Field(arc.ExtFileName).c_str(), Field(arc.OverWrite).c_str(),
                         dos_quote(host).c_str());
}

std::uint8_t ArcOut(const std::string& Extension) {
    RecoveryNotice();
    Debug("Extracting out DVX-BU.%s for crash recovery", Extension.c_str());
    ArchiveCommands arc;
    if (!LookUp(Extension, kRecoveryTexts, arc)) return 0;
    std::string saved;
    int err = 0;
    if (!dos_getcwd(saved, err)) bye(9, "Error reading current directory.");

    std::string archive = "DVX-BU." + Extension;
    std::string data = DataDirNoSep();
    StopIfNoDataDir(5);
    bool copied = false;
    if (!CopyArchive(archive, data, copied)) return 0;
    if (!dos_chdir(data, err)) {
        SystemError(err, data);
        Log("Could not locate DATA directory! (%s)", data.c_str());
        return 0;
    }
    Debug("Changed directory to: %s", data.c_str());
    // A change of directory here always reaches the data directory, so the
    // lists are restored in place; bye's move of restored files is for an
    // extraction that lands beside the marker instead.
    RestoredHere = !dos_same_dir(".", data);
    if (!Extract(arc, archive)) {
        dos_chdir(saved, err);
        return 0;
    }
    if (copied) {
        std::string copy = DATA_dir + archive;
        Debug("Deleting: %s", copy.c_str());
        dos_delete(copy, err);
    }
    dos_chdir(saved, err);
    return 1;
}

// The extension is the marker's first line, at most three characters.
static std::string MarkerExtension() {
    DosFile bup;
    if (!bup.open("DIRVELOX.BUP", "rt")) bye(4, "Cannot open DIRVELOX.BUP for reading!");
    std::string line;
    bup.read_line(line, 3);
    bup.close();
    return line.substr(0, line.find('\n'));
}

// An archive older than the marker was not made by the run that was cut off
// (a run with /C! writes the marker and makes none): restoring it would undo
// later runs.
static bool OlderThanMarker(const std::string& archive) {
    long long made = 0, marked = 0;
    int err = 0;
    if (dos_mtime_ns(archive, made, err) && dos_mtime_ns("DIRVELOX.BUP", marked, err) &&
        made >= marked)
        return false;
    Log("ERR: %s is older than DIRVELOX.BUP: it is no backup of the interrupted run and is "
        "not restored!",
        archive.c_str());
    return true;
}

void CrashRecovery() {
    RecoveryRun = true;
    std::string Extension = MarkerExtension();
    std::string archive = "DVX-BU." + Extension;
    if (!FileExist(archive) || OlderThanMarker(archive))
        bye(7, "Could not find %s for crash recovery!", archive.c_str());
    if (ArcOut(Extension)) bye(0, "Backup archive extraction successful!");
    bye(5, "Could NOT dearchive backup data files!");
}

void RemoveCopyLeftovers(const std::string& dir) {
    std::string prefix = WithSep(dir);
    for (const std::string& name : dos_copy_leftovers(prefix)) {
        int err = 0;
        if (dos_delete(prefix + name, err))
            Log("Removed %s%s, an unfinished copy left by an interrupted run.", prefix.c_str(),
                name.c_str());
    }
}

// --------------------------------------------------------------- final move

// The lists that this run completed, by name: the final move takes these and
// nothing else, so a stale list of an earlier run never reaches the BBS.
static std::vector<std::string> Lists;

void RegisterList(const std::string& name) {
    if (std::find(Lists.begin(), Lists.end(), name) == Lists.end())
        Lists.push_back(name);
}

// A read-only list in the data directory is one the sysop froze: it is not
// replaced, as DOS's COPY would not replace it.
static bool ReadOnlyThere(const std::string& name, const std::string& Dest) {
    unsigned attr = 0;
    int err = 0;
    return dos_get_attr(WithSep(Dest) + name, attr, err) &&
           (attr & DOS_ATTR_READONLY) && !(attr & DOS_ATTR_DIRECTORY);
}

// What each list in the data directory was when the pass read it.
struct SeenAs {
    DosFileId id;
    std::uint64_t digest;
    bool has_digest;  // a list too long to digest is checked by its status
};
static std::map<std::string, SeenAs> Seen;

void SeenList(const std::string& name, const DosFileId& seen, std::uint64_t digest,
              bool has_digest) {
    Seen[name] = SeenAs{seen, digest, has_digest};
}

void ForgetLists() {
    Lists.clear();
    Seen.clear();
}

enum class Moved { Yes, Failed, HostsList };

// Every list is replaced under the BBS's lock, and a list the pass read only
// if the BBS has not written it since: its entries would be lost.
static DosReplaceGuard ReplaceGuard(const std::string& name) {
    DosReplaceGuard guard;
    guard.wait_ms = static_cast<int>(LockWait) * 1000;
    auto seen = Seen.find(name);
    guard.check = seen != Seen.end();
    if (guard.check) {
        guard.seen = seen->second.id;
        guard.has_digest = seen->second.has_digest;
        guard.digest = seen->second.digest;
    }
    return guard;
}

// The rewritten list of an area whose list the BBS holds or has changed is
// out of date: it is removed, and the next run works on the BBS's list.
static void DropStaleList(int err, const std::string& Source, const std::string& name,
                          const std::string& Dest) {
    std::string target = WithSep(Dest) + name;
    if (err == DOSERR_LOCK_VIOLATION)
        Log("ERR: %s is locked by another program -- waited %ld second(s); it is not "
            "replaced, and the list rewritten for it is removed. Run Dirvelox again for it.",
            target.c_str(), static_cast<long>(LockWait));
    else
        Log("ERR: %s was changed by the BBS during this run -- it is not replaced, and "
            "the list rewritten for it is removed. Run Dirvelox again for it.",
            target.c_str());
    DeleteByName(Source, name);
}

static Moved CopyOne(const std::string& Source, const std::string& name,
                     const std::string& Dest) {
    int err = 0;
    if (ReadOnlyThere(name, Dest)) {
        Log("ERR: %s%s is read-only and is not replaced!", WithSep(Dest).c_str(),
            name.c_str());
        Log("ERR: Could not copy %s%s to %s!", Source.c_str(), name.c_str(),
            Dest.c_str());
        return Moved::Failed;
    }
    bool at_dest = false;
    DosReplaceGuard guard = ReplaceGuard(name);
    // The directory is forced to disk once for all the lists, in FinalMove.
    if (!dos_copy_verified(Source + name, Dest, err, &at_dest, &guard, true)) {
        if (err == DOSERR_FILE_CHANGED || err == DOSERR_LOCK_VIOLATION) {
            DropStaleList(err, Source, name, Dest);
            return Moved::HostsList;
        }
        SystemError(err, RefusedPath(Source, name, Dest, at_dest));
        Log("ERR: Could not copy %s%s to %s!", Source.c_str(), name.c_str(),
            Dest.c_str());
        return Moved::Failed;
    }
    return Moved::Yes;
}

void FinalMove(const std::string& Source, const std::string& Dest,
               bool WithDirsDat) {
    if (dos_same_dir(Source, Dest)) {
        Debug("%s is the DATA directory itself: nothing to move.", Source.c_str());
        return;
    }
    Debug("CommandLine: COPY %s*.DIR %s /V", Source.c_str(), Dest.c_str());
    bool failed = false;
    std::vector<std::string> copied;
    for (const std::string& name : Lists) {
        Moved moved = CopyOne(Source, name, Dest);
        if (moved == Moved::Yes) {
            copied.push_back(name);
            continue;
        }
        failed = failed || moved == Moved::Failed;
        ListFailed();
        FlushLog();
    }
    // One sync of the data directory makes all the renames durable; only
    // then is a source deleted. Without it every source stays.
    int err = 0;
    if (!copied.empty() && !dos_sync_dir(Dest, err)) {
        SystemError(err, Dest);
        for (const std::string& name : copied) {
            Log("ERR: Could not copy %s%s to %s!", Source.c_str(), name.c_str(), Dest.c_str());
            ListFailed();
        }
        FlushLog();
        copied.clear();
        failed = true;
    }
    for (const std::string& name : copied) DeleteByName(Source, name);
    if (failed)
        Log("Make certain to manually copy the new *.DIR files to your DATA dir!");

    if (WithDirsDat && dos_exists("DIRS.DAT")) {
        std::string data = DataDirNoSep();
        Debug("CommandLine: COPY DIRS.DAT %s /V", data.c_str());
        int err = 0;
        bool at_dest = false;
        if (dos_copy_verified("DIRS.DAT", data, err, &at_dest)) {
            dos_delete("DIRS.DAT", err);
        } else {
            SystemError(err, RefusedPath("", "DIRS.DAT", data, at_dest));
            Log("Make certain to manually copy DIRS.DAT to your DATA dir!");
        }
    }
}

// A list is deleted by its own name, never through a pattern: a name that
// held a wildcard would widen the deletion to files that are not the run's.
void DeleteByName(const std::string& Path, const std::string& Name) {
    std::string name = Path + Name;
    int err = 0;
    dos_set_attr(name, DOS_ATTR_NORMAL, err);
    Debug("Deleting: %s", name.c_str());
    dos_delete(name, err);
}

// For the program's own fixed patterns only.
void DeleteFiles(const std::string& Path, const std::string& File) {
    std::string pattern = Path + File;
    Debug("Deleting: %s", pattern.c_str());
    for (const std::string& found : dos_find(pattern, DOS_ATTR_NORMAL)) {
        std::string name = Path + found;
        int err = 0;
        dos_set_attr(name, DOS_ATTR_NORMAL, err);
        // An exact name is its own pattern: said once.
        if (name != pattern) Debug("Deleting: %s", name.c_str());
        dos_delete(name, err);
    }
}
