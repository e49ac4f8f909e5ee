// dvx_bu: the archiver table, the backup archive, crash recovery and the
// final move of the rewritten area lists into the data directory.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "dirvelox.h"

bool RecoveryRun = false;
bool KeepMarker = false;
std::int32_t ListsFailed = 0;

void ListFailed() {
    ListsFailed++;
    TellCount(TELL_LISTS_PASSED_OVER);
}
std::int32_t AreasPassedOver = 0;

void AreaPassedOver() {
    AreasPassedOver++;
    TellCount(TELL_LISTS_PASSED_OVER);
}

// The final move's journal, beside the lists it is for.
static std::string JournalPath() { return DATA_dir + "DIRVELOX.JNL"; }
// Lists that the journal's settlement left as the BBS wrote them: the
// recovery leaves them alone too.
static std::vector<std::string> LeftBySettlement;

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

std::string ArchiveFault;

// The line that decides that the table, the backup or the restore fails.
static void Decided(const std::string& text) { ArchiveFault = text; }
// A line given whole, "ERR: " and all.
static void DecidedLine(const char* line) {
    Log("%s", line);
    std::string text = line;
    Decided(text.compare(0, 5, "ERR: ") == 0 ? text.substr(5) : text);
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
        ArchiveFault = LogErr("%s is a symbolic link (owner %s, mode %s) -- %s. Put a regular file in its "
            "place, owned by %s and writable by its owner only.",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_NOT_FILE:
        ArchiveFault = LogErr("%s is not a regular file (owner %s, mode %s) -- %s. Put a regular file in "
            "its place, owned by %s and writable by its owner only.",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_OWNER:
        ArchiveFault = LogErr("%s belongs to %s (mode %s) -- %s. Give it to %s (chown) and let only its "
            "owner write it (chmod go-w %s).",
            name.c_str(), owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str(), path);
        break;
    case DOS_TRUST_WRITABLE:
        ArchiveFault = LogErr("%s (owner %s, mode %s) may be written by %s -- %s. Let only its owner "
            "write it: chmod go-w %s",
            name.c_str(), owner.c_str(), mode.c_str(),
            (t.mode & 02) ? "anybody" : "its group", refusal, path);
        break;
    case DOS_TRUST_DIR_OWNER:
        ArchiveFault = LogErr("%s lies in %s, which belongs to %s (mode %s) -- %s. Give that directory to "
            "%s (chown).",
            name.c_str(), path, owner.c_str(), mode.c_str(), refusal, TrustedOwners().c_str());
        break;
    case DOS_TRUST_DIR_WRITABLE:
        if (t.mode & 02)
            ArchiveFault = LogErr("%s lies in %s (owner %s, mode %s), which anybody may write -- %s. "
                                  "Take that right away: chmod o-w %s",
                                  name.c_str(), path, owner.c_str(), mode.c_str(), refusal, path);
        else
            ArchiveFault = LogErr("%s lies in %s (owner %s, mode %s), which its group may write -- %s. "
                                  "A run as root takes commands and writes its backup only in a main "
                                  "directory that only root may write: chmod g-w %s, or give the "
                                  "directory to the BBS's user, whom the run then becomes.",
                                  name.c_str(), path, owner.c_str(), mode.c_str(), refusal, path);
        break;
    }
}

// ---- The generator

enum class Generator { None, Refused, Found };

// The generator to run: its name for the log, the command line the log
// shows, and the line that runs it.
struct GeneratorRun {
    std::string name, shown, line;
    DosProgram program;  // TABWRITE.EXE, open and judged
};

// The generator: TABWRITE.EXE in the current directory (in any case), if it
// may be trusted, else tabwrite beside this program, trusted as installed.
// A TABWRITE.EXE that may not is refused, not passed over: the sysop must
// learn of it. The one that runs is the file judged: it is run through its
// descriptor, never by its name again.
static Generator FindGenerator(GeneratorRun& run) {
    std::string host, dir;
    int err = 0;
    if (dos_exists("TABWRITE.EXE") && dos_resolve("TABWRITE.EXE", host, err)) {
        DosTrust t;
        if (!run.program.open(host, t, err)) {
            Decided(SystemError(err, "TABWRITE.EXE"));
            return Generator::Refused;
        }
        if (t.fault != DOS_TRUST_OK) {
            LogDistrust("TABWRITE.EXE", t, "it is not run");
            return Generator::Refused;
        }
        run.shown = dos_quote(host[0] == '/' ? host : "./" + host);
        run.line = run.program.command();
        run.name = "TABWRITE.EXE";
        return Generator::Found;
    }
    if (dos_program_dir(dir) && dos_exists(dir + "tabwrite")) {
        // The table it writes must be one the run may trust: a root run
        // writes nothing where its group could have put a link.
        DosTrust t;
        if (!dos_trust_dir_of("DVFILES.DAT", t, err)) {
            Decided(SystemError(err, "DVFILES.DAT"));
            return Generator::Refused;
        }
        if (t.fault != DOS_TRUST_OK) {
            LogDistrust("DVFILES.DAT", t, "tabwrite is not run to write it");
            return Generator::Refused;
        }
        run.shown = run.line = dos_quote(dir + "tabwrite");
        run.name = "tabwrite";
        return Generator::Found;
    }
    return Generator::None;
}

// No generator to run: logged as a missing TABWRITE.EXE, then the caller's
// own line.
static void NoGenerator(const char* line) {
    SystemError(DOSERR_FILE_NOT_FOUND, "TABWRITE.EXE");
    DecidedLine(line);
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
static std::uint8_t RunGenerator(GeneratorRun& run) {
    Debug("CommandLine: %s", run.shown.c_str());
    FlushLog();  // the log is current while the command runs
    std::string output;
    int status = 0, err = 0;
    bool started = dos_system_output(run.line, output, status, err);
    run.program.close();
    if (!started) {
        Decided(SystemError(err, run.shown));
        return 0;
    }
    if (status != 0) {
        std::string why = LogErr("%s failed (exit status %d)%s", run.name.c_str(), status,
                                 output.empty() ? " and said nothing." : ":");
        // What it said first is the cause; the log has the rest.
        std::string said = output.substr(0, output.find('\n'));
        if (!said.empty() && said.back() == '\r') said.pop_back();
        Decided(said.empty() ? why : why + " " + said);
    }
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
            // A generator that failed to write the table is the cause.
            if (ArchiveFault.empty())
                DecidedLine("ERR: Unknown error opening DVFILES.DAT");
            else
                Log("ERR: Unknown error opening DVFILES.DAT");
            return 0;
        }
        if (RevisionOf(have) >= kRevision) {
            Log("DVFILES.DAT in use is current (rev. %d)", kRevision);
            ArchiveFault.clear();  // a generator's complaint did not decide
            return 1;
        }
        std::string need = std::to_string(kRevision);
        Log("DVFILES.DAT is not current - you have %s and need %s", have.c_str(), need.c_str());
        if (check == 2) {
            DecidedLine("TABWRITE.EXE is creating invalid DVFILES.DAT.  Get new TABWRITE.EXE!");
            return 0;
        }
        GeneratorRun run;
        Generator found = FindGenerator(run);
        if (found == Generator::None)
            NoGenerator("No TABWRITE.EXE is present, can't attempt update!");
        if (found != Generator::Found) return 0;
        Log("Attempting to update DVFILES.DAT to revision %s", need.c_str());
        if (!RunGenerator(run)) return 0;
    }
}

// A missing table is generated; a stale one is regenerated by CheckDAT.
static std::uint8_t PrepareTable() {
    if (!FileExist("DVFILES.DAT")) {
        GeneratorRun run;
        Generator found = FindGenerator(run);
        if (found == Generator::None)
            NoGenerator("ERR: Could not find DVFILES.DAT -or- TABWRITE.EXE!");
        if (found != Generator::Found || !RunGenerator(run)) return 0;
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
        Decided(LogErr("DVFILES.DAT's record for %s names no program.",
                       Field(arc.Extension).c_str()));
    else if (dos_find_program(program, where))
        return true;
    else
        Decided(LogErr("DVFILES.DAT's record for %s names %s, which is not installed (not found "
                       "on PATH).",
                       Field(arc.Extension).c_str(), program.c_str()));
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
    ArchiveFault.clear();
    if (!dos_read_trusted("DVFILES.DAT", bytes, trust, err)) {
        DecidedLine(texts.open);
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
    // A record that names a missing program has said so: that is the cause.
    std::string named = ArchiveFault;
    DecidedLine(texts.nomatch);
    if (!named.empty()) Decided(named);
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
            Decided(LogErr("DVFILES.DAT was not written by tabwrite: delete it, and TABWRITE.EXE "
                           "unless that is a table generator for this system, and the table is "
                           "written anew for the archivers installed now."));
        else
            Decided(LogErr("DVFILES.DAT was not written by tabwrite: delete it, and it is "
                           "written anew for the archivers installed now."));
        return false;
    }
    Log("DVFILES.DAT was written by tabwrite: writing it anew for the archivers installed now.");
    GeneratorRun run;
    Generator generator = FindGenerator(run);
    if (generator == Generator::None)
        NoGenerator("ERR: DVFILES.DAT cannot be written anew: no TABWRITE.EXE here and no "
                    "tabwrite beside the program!");
    if (generator != Generator::Found || !RunGenerator(run)) return false;
    found = FindArchiver(Extension, texts, arc, by_tabwrite);
    if (found == Lookup::NoMatch)
        Decided(LogErr("No archiver for %s is installed: tabwrite lists zip (with unzip), 7z "
                       "and arj when they are on PATH.",
                       Extension.c_str()));
    return found == Lookup::Found;
}

// ------------------------------------------------------------------- backup

// The new archive takes the old one's place in one rename: a directory at
// its name cannot be replaced, and a link there was never the program's.
static bool ArchiveReplaceable(const std::string& archive) {
    for (const std::string& name : dos_case_variants(archive)) {
        unsigned attr = 0;
        int err = 0;
        if (dos_is_link(name)) {
            Decided(LogErr("%s is a symbolic link -- no backup is written through it!", name.c_str()));
            return false;
        }
        if (dos_get_attr(name, attr, err) && (attr & DOS_ATTR_DIRECTORY)) {
            Decided(LogErr("%s is a directory -- no backup archive can take its place!", name.c_str()));
            return false;
        }
    }
    return true;
}

// Any status but 0 fails the backup: 7z and arj say 1 for a warning, such
// as a file they could not read, and the archive may then lack a list.
static bool Failed(int status) { return status != 0; }

// 7z and arj use status 1 for warnings; an extraction that only warned has
// still put every file out.
static bool ExtractFailed(const ArchiveCommands& arc, int status) {
    std::string ext = Field(arc.Extension);
    return status < 0 || status > ((ext == "7Z" || ext == "ARJ") ? 1 : 0);
}

// The archiver is given the list's copy in the staging directory, by its
// name there: one shell word, never taken for a switch.
static std::uint8_t AddToArchive(const ArchiveCommands& arc, const std::string& path) {
    // An archiver given a missing file fails the whole call (zip: status 12).
    if (!FileExist(path)) {
        Log("%s is not there and is not backed up.", path.c_str());
        return 1;
    }
    std::string name;
    if (!StageCopy(path, name)) return 0;
    std::string line = Format("%s %s DVX-BU %s", StageProgram(Field(arc.AddFileName)).c_str(),
                              Field(arc.AddCommand).c_str(), dos_quote("./" + name).c_str());
    int status = 0;
    bool ran = StageRun(line, status);
    StageDrop(name);
    if (!ran) {
        Decided(LogErr("The archiver could not be started on: %s", line.c_str()));
        return 0;
    }
    if (!Failed(status)) return 1;
    Decided(LogErr("The archiver ended with status %d on: %s", status, line.c_str()));
    return 0;
}

// The lists of `DirsToInclude` and DIRS.DAT, each given to the archiver.
static std::uint8_t AddAll(const ArchiveCommands& arc, const std::string& DirsToInclude) {
    DosFile list;
    // The run's own list of all areas is read only as the file it made.
    DosOwnFault fault = DOS_OWN_OK;
    bool opened = DirsToInclude == "($).($)" ? list.open_own(DirsToInclude, "rt", fault)
                                              : list.open(DirsToInclude, "rt");
    if (fault != DOS_OWN_OK)
        Log("ERR: %s is %s -- it is not read.", DirsToInclude.c_str(), dos_own_fault_text(fault));
    if (!opened) {
        Decided(LogErr("Unknown error reading inclusion file (%s)", DirsToInclude.c_str()));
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
        for (const std::string& path : BackupLists(name))
            if (!AddToArchive(arc, path)) {
                list.close();
                return 0;
            }
    }
    list.close();
    // Beside dirs.json, which the host reads first, DIRS.DAT need not be there.
    bool dirs_dat = dos_exists(DIRSDAT_path) || !dos_exists(DATA_dir + "dirs.json");
    return !dirs_dat || AddToArchive(arc, DIRSDAT_path);
}

std::uint8_t ArcUp(const std::string& Extension, const std::string& DirsToInclude) {
    if (DirsToInclude == "($).($)") {
        Debug("Using temp. file ($).($) to backup all dirs...");
        CreateInclusion("($).($)");
    }
    ArchiveFault.clear();
    ArchiveCommands arc;
    if (!PrepareTable() || !LookUp(Extension, kBackupTexts, arc)) return 0;
    std::string archive = "DVX-BU." + Field(arc.Extension);
    if (!ArchiveReplaceable(archive)) return 0;
    Log("Backing-up using %s", Field(arc.AddFileName).c_str());
    bool made = StageOpen() && AddAll(arc, DirsToInclude) && StageFinish(arc, archive);
    StageRemove();
    return made ? 1 : 0;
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
    // Named in the record first: a recovery cut off leaves no copy behind.
    if (!RecordLine('C', archive)) return false;
    if (!dos_copy_verified(archive, data, err, &at_dest)) {
        SystemError(err, RefusedPath("", archive, data, at_dest));
        Decided(LogErr("Could not copy %s to %s!", archive.c_str(), data.c_str()));
        return false;
    }
    copied = true;
    return true;
}

// The archive is extracted into a directory of the program's own inside the
// data directory, never over the lists: what the BBS wrote since the cut-off
// must not be undone. Its name is new for every recovery (MakeRestoreDir).
static std::string RestoreDirPath;
static std::string RestoreDir() { return RestoreDirPath; }

static std::uint8_t Extract(const ArchiveCommands& arc, const std::string& archive) {
    std::string host;
    int err = 0;
    if (!dos_resolve(archive, host, err)) host = archive;
    std::string line = Format("%s %s %s", Field(arc.ExtFileName).c_str(),
                              Field(arc.OverWrite).c_str(), dos_quote(host).c_str());
    int status = 0;
    if (!SystemRun(line, status)) return 0;
    if (!ExtractFailed(arc, status)) return 1;
    Decided(LogErr("The extractor ended with status %d on: %s", status, line.c_str()));
    return 0;
}

static bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && dos_wildcard_match(a, b);
}

// The journal that the start found and settled; the recovery undoes from it.
static DosJournal Found;

const DosJournal& FoundJournal() { return Found; }

// What an archiver cut off in a backup leaves beside the archive: zip's
// temporary copy ("zi" and six letters or digits) or 7z's and arj's
// "<archive>.tmp".
static bool ArchiverLeftover(const std::string& name) {
    if (name.size() == 8 && (name[0] == 'z' || name[0] == 'Z') && (name[1] == 'i' || name[1] == 'I')) {
        bool plain = true;
        for (std::size_t i = 2; i < 8; i++)
            plain = plain && std::isalnum(static_cast<unsigned char>(name[i]));
        if (plain) return true;
    }
    for (const char* ext : {"ZIP", "7Z", "ARJ"})
        if (SameName(name, std::string("DVX-BU.") + ext + ".tmp")) return true;
    return false;
}

// The unfinished backup of the interrupted run: the old archive is still
// the current one, and the new one never was.
static void RemoveStageOf(const std::string& stage) {
    int err = 0;
    if (!IsStageName(stage) || !dos_exists(stage)) return;
    if (dos_remove_own_tree(stage, err))
        Log("Removed %s, the unfinished backup of the interrupted run.", stage.c_str());
    else
        Log("ERR: Could not remove %s, the unfinished backup of the interrupted run (%s)!",
            stage.c_str(), dos_error_text(err));
}

// The record of the interrupted run, read once by the recovery.
static RunRecord Record;

// The files that appeared in the main directory since the interrupted run's
// backup began and are an archiver's temporaries.
static void RemoveArchiverLeftovers() {
    std::vector<std::string> before = Record.before;
    std::sort(before.begin(), before.end());
    for (const std::string& name : dos_dir_names(".")) {
        int err = 0;
        if (!std::binary_search(before.begin(), before.end(), name) &&
            ArchiverLeftover(name) && dos_delete_own(name, err))
            Log("Removed %s, left by an archiver of the interrupted run.", name.c_str());
    }
}

// The interrupted run's work copies, by the exact names its record gives:
// only inside the work disk it names, only names without a separator, and
// never when that work disk is the data directory.
static void RemoveWorkCopies() {
    if (!ReadRecord(Record)) return;
    RemoveStageOf(Record.stage);
    // A recovery's copy of the archive, never the archive itself.
    if (!Record.archive_copy.empty() && PlainFileName(Record.archive_copy) &&
        !dos_same_dir(".", DataDirNoSep()) && dos_exists(DATA_dir + Record.archive_copy) &&
        RemoveOwn(DATA_dir + Record.archive_copy))
        Log("Removed %s%s, the archive's copy of an interrupted recovery.", DATA_dir.c_str(),
            Record.archive_copy.c_str());
    if (Record.listed) RemoveArchiverLeftovers();
    // The restore directories of a recovery cut off in its turn.
    for (const std::string& name : Record.restore)
        if (RestoreDirName(name)) RemoveRestoreDir(DATA_dir + name);
    const std::string& disk = Record.disk;
    if (disk.empty() || dos_same_dir(disk, DATA_dir.empty() ? "." : DATA_dir)) return;
    LockWorkDisk(disk);
    for (const std::string& name : Record.copies) {
        std::string path = WithSep(disk) + name;
        int err = 0;
        if (!PlainFileName(name) || !dos_exists(path)) continue;
        if (dos_delete_own(path, err))
            Log("Removed %s, a work copy of the interrupted run.", path.c_str());
    }
}

std::uint8_t ArcOut(const std::string& Extension, const RecoveryNeeds& needs) {
    RecoveryNotice();
    Debug("Extracting out DVX-BU.%s for crash recovery", Extension.c_str());
    ArchiveCommands arc;
    ArchiveFault.clear();
    if (!LookUp(Extension, kRecoveryTexts, arc)) return 0;
    std::string saved;
    int err = 0;
    if (!dos_getcwd(saved, err))
        bye(9, Cause(LogErr("The current directory cannot be read (%s)", dos_error_text(err))),
            "Error reading current directory.");

    std::string archive = "DVX-BU." + Extension;
    std::string data = DataDirNoSep();
    StopIfNoDataDir(5);
    bool copied = false;
    if (!CopyArchive(archive, data, copied)) return 0;
    if (!MakeRestoreDir(RestoreDirPath)) {
        if (copied) dos_delete_own(DATA_dir + archive, err);
        return 0;
    }
    // The copy's full path: the extraction runs in a directory of its own.
    std::string copy;
    if (!dos_resolve(copied ? DATA_dir + archive : archive, copy, err)) copy = archive;
    if (!dos_is_sep(copy[0])) copy = WithSep(saved) + copy;
    if (!dos_chdir_own(RestoreDir(), err)) {
        SystemError(err, RestoreDir());
        Log("Could not locate DATA directory! (%s)", data.c_str());
        RemoveRestoreDir(RestoreDir());
        return 0;
    }
    Debug("Changed directory to: %s", RestoreDir().c_str());
    std::uint8_t extracted = Extract(arc, copy);
    dos_chdir(saved, err);
    if (extracted) RestoreNeeds(needs, RestoreDir());
    RemoveRestoreDir(RestoreDir());
    // The copy goes whatever the outcome: the archive itself stays beside
    // the marker, and nothing of the run stays among the BBS's files.
    if (copied) {
        std::string path = DATA_dir + archive;
        Debug("Deleting: %s", path.c_str());
        dos_delete_own(path, err);
    }
    if (!extracted) return 0;
    return 1;
}

// An archive that the program cannot read itself (ARJ) is put out by the
// table's extractor into `dir`, a fresh directory of the program's own.
bool ExtractInto(const std::string& Extension, const std::string& archive,
                 const std::string& dir) {
    ArchiveCommands arc;
    ArchiveFault.clear();
    if (!LookUp(Extension, kRecoveryTexts, arc)) return false;
    std::string host, cwd;
    int err = 0;
    if (!dos_resolve(archive, host, err)) host = archive;
    if (!dos_is_sep(host[0]) && dos_getcwd(cwd, err)) host = WithSep(cwd) + host;
    std::string line = Format("%s %s %s", Field(arc.ExtFileName).c_str(),
                              Field(arc.OverWrite).c_str(), dos_quote(host).c_str());
    int status = 0;
    if (!SystemRunIn(dir, line, status)) return false;
    if (!ExtractFailed(arc, status)) return true;
    Decided(LogErr("The extractor ended with status %d on: %s", status, line.c_str()));
    return false;
}

// An archive older than the marker was not made by the run that was cut off
// (a run with /C! writes the marker and makes none): restoring it would undo
// later runs.
// The ERR line that says so, or "" for an archive of the interrupted run.
static std::string OlderThanMarker(const std::string& archive, const Marker& marker) {
    long long made = 0;
    int err = 0;
    if (dos_mtime_ns(archive, made, err) && made >= marker.made_ns) return "";
    return LogErr("%s is older than DIRVELOX.BUP: it is no backup of the interrupted run and "
                  "is not restored!",
                  archive.c_str());
}

std::string RecoveryNote;

// Said on standard error after every recovery, so that cron mails it: each
// outcome counted once.
enum class ArchiveUse { NotNeeded, NotRestored, Restored };
static void NoteRecovery(ArchiveUse use) {
    if (use == ArchiveUse::NotNeeded)
        RecoveryNote = Format("crash recovery: %ld list(s) put back from the journal; no archive "
                              "was needed",
                              static_cast<long>(FromJournal));
    else if (use == ArchiveUse::NotRestored && FromJournal == 0)
        RecoveryNote = "crash recovery of an interrupted run: nothing was put back from its "
                       "backup";
    else if (use == ArchiveUse::NotRestored)
        RecoveryNote = Format("crash recovery of an interrupted run: %ld list(s) put back from "
                              "its journal; nothing was put back from its backup",
                              static_cast<long>(FromJournal));
    else
        RecoveryNote = Format("crash recovery of an interrupted run: %ld list(s) put back from "
                              "its journal and %ld from its backup; the interrupted run's fixes "
                              "were not applied",
                              static_cast<long>(FromJournal), static_cast<long>(FromArchive));
    if (ListsLeftAsFound > 0)
        RecoveryNote += Format(", and %ld list(s) are left as they are",
                               static_cast<long>(ListsLeftAsFound));
}

void RemoveRunLeftovers() {
    if (KeepMarker || !dos_exists("DIRVELOX.WRK")) return;
    RemoveWorkCopies();
}

void FinishEnding() {
    if (dos_exists("DIRVELOX.BUP") || !dos_exists("DIRVELOX.WRK")) return;
    Log("DIRVELOX.WRK, the record of a run that ended, is left: what it names is removed.");
    RemoveWorkCopies();
    int err = 0;
    if (RemoveOwn("DIRVELOX.WRK")) dos_sync_dir(".", err);
}

void CrashRecovery(const Marker& marker) {
    RecoveryRun = true;
    std::string Extension = marker.extension;
    std::string archive = "DVX-BU." + Extension;
    // The cut-off run's work copies are never moved: they go in any case.
    RunRecord record;
    ReadRecord(record);
    RemoveWorkCopies();
    // The journal tells what the run wrote: that is undone first, and the
    // archive is needed only for lists that are missing or not whole.
    RecoveryNeeds needs;
    UndoInterruptedRun(Found, LeftBySettlement, needs);
    FindNeeds(record, needs);
    NoteRecovery(ArchiveUse::NotNeeded);
    if (needs.lists.empty() && !needs.unknown)
        bye(needs.unfinished > 0 ? 8 : 0, "Crash recovery done: no archive was needed.");
    NoteRecovery(ArchiveUse::NotRestored);
    const std::string need =
        needs.unknown ? std::string("no record names the lists of the interrupted run")
                      : Format("%ld list(s) need it", static_cast<long>(needs.lists.size()));
    if (!FileExist(archive)) {
        Log("%s is needed for crash recovery: %s.", archive.c_str(), need.c_str());
        bye(7, "Could not find %s for crash recovery!", archive.c_str());
    }
    std::string older = OlderThanMarker(archive, marker);
    if (!older.empty())
        bye(7, Cause(older), "%s is older than DIRVELOX.BUP and is not restored; %s",
            archive.c_str(), need.c_str());
    bool extracted = ArcOut(Extension, needs);
    NoteRecovery(extracted ? ArchiveUse::Restored : ArchiveUse::NotRestored);
    if (extracted) bye(0, "Backup archive extraction successful!");
    bye(5, Cause(ArchiveFault), "Could NOT dearchive backup data files!");
}

void RemoveCopyLeftovers(const std::string& dir) {
    std::string prefix = WithSep(dir);
    for (const std::string& name : dos_copy_leftovers(prefix)) {
        DosOwnClear c;
        int err = 0;
        if (DryRun)
            Log("Dry run: %s%s, an unfinished copy left by an interrupted run, is left as it is.",
                prefix.c_str(), name.c_str());
        else if (!dos_clear_own(prefix + name, c, err))
            SystemError(err, prefix + name);
        else if (c.done == DOS_CLEARED_OWN)
            Log("Removed %s%s, an unfinished copy left by an interrupted run.", prefix.c_str(),
                name.c_str());
        else
            TellCleared(prefix + name, c);
    }
}

// ------------------------------------------------------------------ journal

// The journal of the final move lies in the data directory, beside the lists
// it is for. The pass fills it as it reads each list and completes each
// rewritten one; the move forces it to disk once before it writes a list.
static DosJournal Journal;
static const std::size_t kNoEntry = static_cast<std::size_t>(-1);

// What each list in the data directory was when the pass read it.
struct SeenAs {
    DosFileId id;
    std::uint64_t digest;
    bool has_digest;  // a list too long to digest is checked by its status
};
// Its work copy's name: none given, the list's own, or another (in `OtherWork`).
enum class WorkName : unsigned char { None, Own, Other };
// All the run knows of a list, by its name: one look-up, one copy of the name.
struct ListState {
    SeenAs seen_as{};
    MainSettings* m = nullptr;          // what the pass worked on it for, if it did
    const DirectoryRec* rec = nullptr;  // its area's record in the run's table
    std::size_t entry = kNoEntry;       // its place among the journal's entries
    WorkName work = WorkName::None;
    bool in_move = false;  // among `Lists`
    bool seen = false;     // `seen_as` holds what the pass read
};
// The names are the map's own: `Lists` points at them, which no rehash moves.
static std::unordered_map<std::string, ListState> Known;
static std::unordered_map<std::string, std::string> OtherWork;  // by the list's name

static const ListState* KnownList(const std::string& name) {
    auto at = Known.find(name);
    return at == Known.end() ? nullptr : &at->second;
}
// The lists whose write may be cut short on disk (neither put back nor
// forced): the next start settles them from a journal of their own.
static std::vector<std::size_t> Unsettled;
static bool JournalBroken = false;  // a write failed: no list can be moved
static bool JournalOwned = false;   // this run made or settled the journal
static bool RoundJournal = false;   // the journal's name is a round's journal now
std::int32_t ListsLeftAsFound = 0;


static std::string EntryName;  // the list whose entry is being built, if any

// A list whose entry the journal cannot take keeps its list; when not even
// the entry can be taken back, no list of the run can be moved, said once.
static void JournalFault(int err) {
    int again = 0;
    if (!EntryName.empty() && Journal.is_open() && Journal.drop(again)) {
        Log("ERR: %s cannot take %s (%s) -- its area keeps its list.", JournalPath().c_str(),
            EntryName.c_str(), dos_error_text(err));
        EntryName.clear();
        return;
    }
    EntryName.clear();
    if (JournalBroken) return;
    JournalBroken = true;
    Log("ERR: %s cannot be written (%s) -- no rewritten list can reach the DATA directory "
        "in this run.",
        JournalPath().c_str(), dos_error_text(err));
    again = 0;
    Journal.remove(again);
}

bool JournalBegin(const std::string& name, bool made) {
    EntryName.clear();
    if (JournalBroken) return false;
    int err = 0;
    if (!Journal.is_open()) {
        JournalOwned = true;
        if (!Journal.create(JournalPath(), err)) {
            JournalFault(err);
            return false;
        }
    }
    if (!Journal.begin(name, err, made)) {
        JournalFault(err);
        return false;
    }
    EntryName = name;
    return true;
}

void JournalOld(const void* bytes, std::size_t n) {
    int err = 0;
    if (!EntryName.empty() && !Journal.add_old(bytes, n, err)) JournalFault(err);
}

bool JournalEndFrom(int fd, long long old_size) {
    int err = 0;
    if (EntryName.empty()) return true;
    bool ok = fd >= 0 && Journal.end_from(fd, old_size, err);
    if (!ok) JournalFault(fd < 0 ? DOSERR_READ_FAULT : err);
    EntryName.clear();
    return ok;
}

bool JournalEndBytes(const void* bytes, std::size_t n, long long old_size) {
    int err = 0;
    if (EntryName.empty()) return true;
    bool ok = Journal.end_with(bytes, n, old_size, err);
    if (!ok) JournalFault(err);
    EntryName.clear();
    return ok;
}

void JournalEnd(const std::string& workpath, long long old_size) {
    int err = 0;
    if (!EntryName.empty() && !Journal.end(workpath, old_size, err)) JournalFault(err);
    EntryName.clear();
}

// A journal is removed with the marker file, never before: a recovery of
// the run needs both.
void RemoveJournal() {
    if (KeepMarker || !DataDirKnown || DataDirUnlocked) return;
    // A recovery's own journals go once it is done, as the run's journal does.
    if (RecoveryRun) RemoveRecoveryJournals();
    if (!JournalOwned) return;
    int err = 0;
    bool had = Journal.is_open() || Found.is_open();
    if (RoundJournal) {
        had = RemoveRoundJournal(err) || had;
        Journal.forget();  // its name is the round's journal's
    }
    Journal.remove(err);
    Found.remove(err);
    if (had) dos_sync_dir(DataDirNoSep(), err);
}

// The run's record, beside the marker and on disk before the backup: "D"
// and the work disk, "W" and each work copy's name, "M" and each name the
// main directory held before the backup, "B" and the backup's staging
// directory. A recovery of the run cleans up by exact names from it.
void RecordRun(const std::vector<std::string>& work_copies, const std::string& stage_dir) {
    DosFile record;
    bool ok = CreateOwn(record, "DIRVELOX.WRK", "wt") &&
              record.printf("D %s\n", WorkDisk.c_str());
    if (ok && !stage_dir.empty()) ok = record.printf("B %s\n", stage_dir.c_str());
    for (std::size_t i = 0; ok && i < work_copies.size(); i++)
        ok = record.printf("W %s\n", work_copies[i].c_str());
    for (const std::string& name : dos_dir_names("."))
        ok = ok && record.printf("M %s\n", name.c_str());
    ok = ok && record.sync();
    int err = record.error();
    ok = record.close() && ok;
    if (ok && dos_sync_dir(".", err)) return;
    SystemError(err, "DIRVELOX.WRK");
    std::string why = LogErr("Could not write DIRVELOX.WRK, the record of this run's work "
                             "copies (%s)!",
                             dos_error_text(err));
    bye(17, Cause(why), "Could not create DIRVELOX.WRK");
}

void RemoveRecord() {
    int err = 0;
    if (KeepMarker) return;
    if (RemoveOwn("DIRVELOX.WRK")) dos_sync_dir(".", err);
}

static const char* FormText(DosListForm form) {
    switch (form) {
    case DOS_FORM_NEW: return "is as the interrupted run wrote it";
    case DOS_FORM_OLD: return "is as it was before the interrupted run";
    case DOS_FORM_TORN:
        return "was cut off in its write by the interrupted run and has its old form back";
    default: return "";
    }
}

std::int32_t JournalsKeptAside = 0;

// The extension of the archive to compare a distrusted journal's lists with.
static std::string ArchiveToCompare() {
    DosFile bup;
    std::string line;
    if (dos_exists("DIRVELOX.BUP") && bup.open("DIRVELOX.BUP", "rt")) {
        bup.read_line(line, 3);
        bup.close();
        line = line.substr(0, line.find('\n'));
    }
    return "DVX-BU." + (line.empty() ? std::string("ZIP") : line);
}

// A journal that cannot be trusted is evidence: it is kept under a name of
// its own, and no list is written from it.
static void KeepJournalAside(const std::string& why) {
    const std::string path = JournalPath();
    Found.forget();
    std::string aside;
    int err = 0;
    JournalsKeptAside++;
    if (!dos_put_aside(path, aside, err)) {
        Log("ERR: %s could not be trusted (%s) and could not be renamed (%s): no list is "
            "written from it; compare the lists it names with %s, then remove it.",
            path.c_str(), why.c_str(), dos_error_text(err), ArchiveToCompare().c_str());
        return;
    }
    Log("ERR: %s could not be trusted (%s) and is kept as %s: no list is written from it; "
        "compare the lists it names with %s",
        path.c_str(), why.c_str(), aside.c_str(), ArchiveToCompare().c_str());
}

// A journal that never took its sealed name belongs to a run cut off in its
// pass: no list was written from it.
static void RemoveUnsealedJournal() {
    const std::string path = JournalPath() + ".NEW";
    int err = 0;
    if (!dos_exists(path, err)) return;
    if (dos_is_link(path) || !dos_delete_own(path, err)) {
        if (dos_is_link(path) && dos_delete_own(path, err)) return;
        std::string aside;
        if (dos_put_aside(path, aside, err))
            Log("ERR: %s is not the program's own journal and is kept as %s.", path.c_str(),
                aside.c_str());
        else
            Log("ERR: %s could not be removed (%s).", path.c_str(), dos_error_text(err));
    }
}

// Each list of the journal settled under its lock; false when one could not
// be (its lock, a read), so that the journal stays.
static bool SettleEntries(const std::vector<DosJournalEntry>& entries, bool marker,
                          std::string& unsound, std::string& first_unsettled,
                          std::vector<DosListForm>& forms) {
    const std::string path = JournalPath();
    const bool finished = Found.finished();
    const long long boot = dos_boot_time_ns();
    bool settled = true;
    for (const DosJournalEntry& e : entries) {
        // A signal is taken between two lists; the journal stays for the next start.
        if (sig_pending()) {
            KeepMarker = true;
            sig_pass(false);
            SignalEnd();
        }
        std::string list = DATA_dir + e.name;
        forms.push_back(DOS_FORM_OTHER);
        DosListForm& form = forms.back();
        int err = 0;
        if (!PlainFileName(e.name)) {
            Log("ERR: %s names no list of the DATA directory (%s) -- it is passed over.",
                path.c_str(), e.name.c_str());
            continue;
        }
        if (!e.sound) {
            Log("ERR: %s's copy of %s fails its digests -- the list is not written from it "
                "and is left as it is.",
                path.c_str(), list.c_str());
            if (!unsound.empty()) unsound += ", ";
            unsound += e.name;
            continue;
        }
        if (!dos_journal_settle(Found, e, list, static_cast<int>(LockWait) * 1000, form, err,
                                boot, RecoveryEndMarks(e.name))) {
            std::string why =
                err == DOSERR_LOCK_VIOLATION
                    ? LogErr("%s is locked by another program -- waited %ld second(s); it is "
                             "not settled, and %s stays for the next start.",
                             list.c_str(), static_cast<long>(LockWait), path.c_str())
                    : LogErr("%s could not be settled (%s); %s stays for the next start.",
                             list.c_str(), dos_error_text(err), path.c_str());
            if (settled) first_unsettled = why;  // the cause the ending gives
            settled = false;
            continue;
        }
        if (form == DOS_FORM_MISSING && e.made && !finished) {
            Log("%s is not there, as before the interrupted run made it.", list.c_str());
        } else if (form == DOS_FORM_MISSING && marker && !finished) {
            Log("%s is missing; the recovery of the interrupted run puts it back.", list.c_str());
        } else if (finished && (form == DOS_FORM_OTHER || form == DOS_FORM_MISSING ||
                                form == DOS_FORM_MIXED)) {
            // The run had finished: what the BBS did since is the BBS's.
            Log("%s %s since the run wrote it.", list.c_str(),
                form == DOS_FORM_MISSING ? "was removed" : "was written by the BBS");
        } else if (form == DOS_FORM_OTHER || form == DOS_FORM_MISSING) {
            Log("ERR: %s %s since the interrupted run -- it is left as it is.", list.c_str(),
                form == DOS_FORM_MISSING ? "is missing" : "was written by the BBS");
            ListsLeftAsFound++;
            if (form == DOS_FORM_OTHER) LeftBySettlement.push_back(e.name);
        } else if (form == DOS_FORM_MIXED) {
            Log("ERR: %s is neither its form from before the interrupted run nor the one it "
                "wrote, and no write of that run was cut off in it -- it is left as it is.",
                list.c_str());
            ListsLeftAsFound++;
            LeftBySettlement.push_back(e.name);
        } else {
            Log("%s %s.", list.c_str(), FormText(form));
        }
    }
    return settled;
}

void SettleJournal() {
    RemoveUnsealedJournal();
    const std::string path = JournalPath();
    const bool marker = dos_exists("DIRVELOX.BUP");
    DosJournalState state = DOS_JOURNAL_NONE;
    DosOwnFault fault = DOS_OWN_OK;
    int err = 0;
    if (!Found.open_sealed(path, state, fault, err)) {
        SystemError(err, path);
        std::string why = LogErr("Could not read %s (%s) -- it stays for the next start.",
                                 path.c_str(), dos_error_text(err));
        KeepMarker = true;
        bye(8, Cause(why), "The journal %s of an interrupted run could not be read.",
            path.c_str());
    }
    if (state == DOS_JOURNAL_NONE) return;
    JournalOwned = true;
    if (state == DOS_JOURNAL_UNTRUSTED) return KeepJournalAside(dos_own_fault_text(fault));
    if (state == DOS_JOURNAL_DAMAGED)
        return KeepJournalAside("its end or the names it seals do not verify");
    const std::vector<DosJournalEntry> entries = Found.entries();
    Log("Settling %s, the journal of an interrupted final move (%ld list(s)).", path.c_str(),
        static_cast<long>(entries.size()));
    std::string unsound, first_unsettled;
    std::vector<DosListForm> forms;
    bool settled = SettleEntries(entries, marker, unsound, first_unsettled, forms);
    // With the marker the recovery puts back every list of the run anyway.
    if (settled && !marker) ExtSettleUnits(Found, forms);
    FlushLog();
    if (!settled) {
        KeepMarker = true;
        bye(8, Cause(first_unsettled),
            "A list of the interrupted run's journal could not be settled -- run "
            "Dirvelox again.");
    }
    if (!unsound.empty()) return KeepJournalAside("its copy of " + unsound + " fails its digests");
    if (Found.finished() && marker) {
        // Cut off after its move had finished: only the ending is left to do.
        Log("The interrupted run had finished its final move; nothing of it is undone.");
        RemoveWorkCopies();
        RecoveryRun = true;
        RecoveryNote.clear();
        bye(0, "The interrupted run's ending is completed.");
    }
    // With the marker, the recovery still needs the journal; bye removes it.
    if (!marker) {
        Found.remove(err);
        Log("%s is settled and removed.", path.c_str());
    }
}

// --------------------------------------------------------------- final move

// The lists that this run completed, by name: the final move takes these and
// nothing else, so a stale list of an earlier run never reaches the BBS.
static std::vector<const std::string*> Lists;
// Each list's work copy (two areas never share one) and whether it is in
// the move are kept in `Known`.
static void SetWorkCopy(const std::string& name, ListState& s, const std::string& work) {
    s.work = work == name ? WorkName::Own : WorkName::Other;
    if (s.work == WorkName::Other) OtherWork[name] = work;
    else OtherWork.erase(name);
}

// The list's entry, made when there is none; its name stays put.
static std::unordered_map<std::string, ListState>::iterator KnownEntry(const std::string& name) {
    return Known.emplace(name, ListState()).first;
}

static std::vector<const std::string*>::iterator ListAt(const std::string& name) {
    return std::find_if(Lists.begin(), Lists.end(),
                        [&name](const std::string* n) { return *n == name; });
}

void RegisterList(const std::string& name, const std::string& work) {
    auto k = KnownEntry(name);
    ListState& s = k->second;
    // A list registered again (a later round) keeps its place in the move.
    if (!s.in_move) Lists.push_back(&k->first);
    s.in_move = true;
    SetWorkCopy(name, s, work.empty() ? name : work);
}

static std::string WorkCopy(const std::string& name) {
    const ListState* s = KnownList(name);
    return s && s->work == WorkName::Other ? OtherWork.at(name) : name;
}

std::string WorkCopyName(const std::string& name) { return WorkCopy(name); }

void RegisterBefore(const std::string& name, const std::string& work, const std::string& list) {
    auto k = KnownEntry(name);
    Lists.insert(ListAt(list), &k->first);
    k->second.in_move = true;
    SetWorkCopy(name, k->second, work);
}

bool ListInMove(const std::string& name) {
    const ListState* s = KnownList(name);
    return s && s->in_move;
}

void TakeListOutOfMove(const std::string& name) {
    auto at = ListAt(name);
    if (at == Lists.end()) return;
    DeleteByName(WorkDisk, WorkCopy(name));
    Lists.erase(at);
    Known[name].in_move = false;
    ListFailed();
    JsonListKept(name);
}

void SeenList(const std::string& name, const DosFileId& seen, std::uint64_t digest,
              bool has_digest) {
    ListState& s = Known[name];
    s.seen = true;
    s.seen_as = SeenAs{seen, digest, has_digest};
}

void ListArea(const std::string& name, MainSettings& m, const DirectoryRec& dir) {
    ListState& s = Known[name];
    s.m = &m;
    s.rec = &dir;
}

bool ListAreaOf(const std::string& name, MainSettings*& m, const DirectoryRec*& dir) {
    const ListState* s = KnownList(name);
    m = s ? s->m : nullptr;
    dir = s ? s->rec : nullptr;
    return m != nullptr;
}

void ForgetListAreas() {
    for (auto& k : Known) k.second.m = nullptr, k.second.rec = nullptr;
}

void ForgetLists() {
    Lists.clear();
    Known.clear();
    OtherWork.clear();
    Unsettled.clear();
    int err = 0;
    if (Journal.sealed()) Journal.forget();
    else Journal.remove(err);
    JournalBroken = JournalOwned = false;
    EntryName.clear();
    RoundJournal = false;
    ForgetRounds();
    ForgetExtUnits();
}

enum class Moved { Yes, Failed, HostsList, Changed, Interrupted, WithItsList };

// Every list is written under the BBS's lock, and a list the pass read only
// if the BBS has not written it since: its entries would be lost.
static DosReplaceGuard ReplaceGuard(const std::string& name) {
    DosReplaceGuard guard;
    guard.wait_ms = static_cast<int>(LockWait) * 1000;
    const ListState* s = KnownList(name);
    guard.check = s && s->seen;
    if (guard.check) {
        guard.seen = s->seen_as.id;
        guard.has_digest = s->seen_as.has_digest;
        guard.digest = s->seen_as.digest;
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
    DeleteByName(Source, WorkCopy(name));
}


static std::size_t JournalIndex(const std::string& name) {
    const ListState* s = KnownList(name);
    return s ? s->entry : kNoEntry;
}



static void CopyFailed(const std::string& Source, const std::string& name,
                       const std::string& Dest) {
    Log("ERR: Could not copy %s%s to %s!", Source.c_str(), WorkCopy(name).c_str(),
        Dest.c_str());
}

// The end mark of a list forced to disk: its length and change time tell a
// later start that the list is still the run's, or the BBS's since.
static void MarkEnd(std::size_t index, long long size, long long ctime_ns) {
    int err = 0;
    if (index != kNoEntry && !Journal.mark(DOS_MARK_END, index, false, err, size, ctime_ns))
        Log("The journal %s could not take the end mark of %s (%s); a later start compares "
            "that list byte for byte.",
            JournalPath().c_str(), Journal.entries()[index].name.c_str(), dos_error_text(err));
}

// The journal entries of the lists this move replaced, in their order.
static std::vector<std::size_t> MovedEntries;

static Moved CopyOne(const std::string& Source, const std::string& name,
                     const std::string& Dest, DosSyncBatch& later, int tag) {
    const std::size_t index = JournalIndex(name);
    int err = 0;
    // Without its start mark a cut-off write could not be told from the BBS's.
    if (index == kNoEntry || !Journal.mark(DOS_MARK_START, index, false, err)) {
        if (index != kNoEntry)
            Log("ERR: %s cannot take the start mark of %s (%s) -- its area keeps its list.",
                JournalPath().c_str(), name.c_str(), dos_error_text(err));
        CopyFailed(Source, name, Dest);
        return Moved::Failed;
    }
    const DosJournalEntry& entry = Journal.entries()[index];
    bool at_dest = false, torn = false;
    DosWritten written;
    std::string target = WithSep(Dest) + name;
    // A read-only list in the data directory is one the sysop froze: it is
    // not replaced, as DOS's COPY would not replace it.
    DosReplaceGuard guard = ReplaceGuard(name);
    guard.keep_read_only = true;
    if (!dos_journal_put(Journal, entry, target, guard, err, at_dest, torn, &later, tag,
                         &written)) {
        if (err == DOSERR_READ_ONLY) {
            Log("ERR: %s%s is read-only and is not replaced!", WithSep(Dest).c_str(),
                name.c_str());
            CopyFailed(Source, name, Dest);
            return Moved::Failed;
        }
        // A list the BBS wrote since is worked on again after the move.
        if (err == DOSERR_FILE_CHANGED) return Moved::Changed;
        if (err == DOSERR_LOCK_VIOLATION) {
            DropStaleList(err, Source, name, Dest);
            return Moved::HostsList;
        }
        if (err == DOSERR_INTERRUPTED) return Moved::Interrupted;  // the caller says it
        SystemError(err, at_dest ? target : JournalPath());
        if (torn) {
            // Neither form now: the next start puts the old one back.
            Log("ERR: %s could not be written whole nor put back (%s); the next start of "
                "Dirvelox puts its old form back from %s.",
                target.c_str(), dos_error_text(err), JournalPath().c_str());
            Unsettled.push_back(index);
        } else {
            Log("ERR: %s could not be written (%s) and keeps its list.", target.c_str(),
                dos_error_text(err));
        }
        CopyFailed(Source, name, Dest);
        return Moved::Failed;
    }
    if (written.forced) MarkEnd(index, written.size, written.ctime_ns);
    DeleteByName(Source, WorkCopy(name));
    MovedEntries.push_back(index);
    return Moved::Yes;
}

// ------------------------------------------------ a list and its .ext, one unit

// The lists whose .ext could not be written, and the .ext files written
// whose list is still to come.
static std::vector<std::string> UnitsLeft;
static std::map<std::string, std::string> ExtWritten;

static void ExtNotWritten(const std::string& Source, const std::string& name,
                          const std::string& Dest, Moved moved) {
    std::string target = WithSep(Dest) + name;
    if (moved == Moved::Changed)
        Log("ERR: %s was changed since this run read it, or has not stood still for 2 "
            "seconds within %ld second(s) -- it is not written.",
            target.c_str(), static_cast<long>(LockWait));
    DeleteByName(Source, WorkCopy(name));
    UnitsLeft.push_back(ExtUnitList(name));
}

// A .ext the run made and could not write is not left behind empty.
static void TakeMadeBack(std::size_t index, const std::string& Dest) {
    const DosJournalEntry& e = Journal.entries()[index];
    const std::string target = WithSep(Dest) + e.name;
    DosListForm form = DOS_FORM_OTHER;
    bool undone = false;
    int err = 0;
    if (dos_journal_undo(Journal, e, target, static_cast<int>(LockWait) * 1000, form, undone, err) &&
        undone) {
        MarkEnd(index, 0, 0);
        Log("%s, which the run made, is removed: it could not be written.", target.c_str());
    }
}

// A .ext written for a list that is not: its old form back at once.
static void TakeExtBack(const std::string& list, const std::string& Dest) {
    auto it = ExtWritten.find(list);
    if (it == ExtWritten.end()) return;
    const std::string ext = it->second;
    ExtWritten.erase(it);
    const std::size_t index = JournalIndex(ext);
    std::string target = WithSep(Dest) + ext;
    DosListForm form = DOS_FORM_OTHER;
    bool undone = false;
    int err = 0;
    DosWritten written;
    DosWriteHow how;
    how.written = &written;
    if (index != kNoEntry &&
        dos_journal_undo(Journal, Journal.entries()[index], target,
                         static_cast<int>(LockWait) * 1000, form, undone, err, how) &&
        undone) {
        // A later start must find it the run's, in its old form.
        MarkEnd(index, written.size, written.ctime_ns);
        Log("%s has its old form back: its list %s%s is not written.", target.c_str(),
            WithSep(Dest).c_str(), list.c_str());
        MovedEntries.erase(std::remove(MovedEntries.begin(), MovedEntries.end(), index),
                           MovedEntries.end());
        return;
    }
    Log("ERR: %s could not be given its old form back (%s), and its list %s%s is not written: "
        "the records of the entries this run removed are missing from it.",
        target.c_str(), form != DOS_FORM_NEW ? "it was written since" : dos_error_text(err),
        WithSep(Dest).c_str(), list.c_str());
    ListsLeftAsFound++;
}

// An area's .ext is written just before its list: the list only once its
// .ext is, and a list that is not written takes its .ext back.
static Moved CopyInUnit(const std::string& Source, const std::string& name,
                        const std::string& Dest, DosSyncBatch& later, int tag) {
    const std::string list = ExtUnitList(name);
    if (!list.empty()) {
        const std::size_t at = JournalIndex(name);
        const bool made = at != kNoEntry && Journal.entries()[at].made;
        Moved moved = ExtReadyToWrite(WithSep(Dest), name, list, made)
                          ? CopyOne(Source, name, Dest, later, tag)
                          : made ? Moved::Failed : Moved::Changed;
        if (moved == Moved::Yes) ExtWritten[list] = name;
        else ExtNotWritten(Source, name, Dest, moved);
        if (made && moved != Moved::Yes) TakeMadeBack(at, Dest);
        return moved == Moved::Yes ? moved : Moved::WithItsList;
    }
    if (std::find(UnitsLeft.begin(), UnitsLeft.end(), name) != UnitsLeft.end()) {
        Log("ERR: %s%s is not replaced: its .ext could not be written, and the list keeps "
            "its removed entries. Run Dirvelox again for it.",
            WithSep(Dest).c_str(), name.c_str());
        DeleteByName(Source, WorkCopy(name));
        return Moved::HostsList;
    }
    Moved moved = CopyOne(Source, name, Dest, later, tag);
    if (moved != Moved::Yes) TakeExtBack(name, Dest);
    ExtWritten.erase(name);
    return moved;
}

// The journal reaches the disk before the first list is written, so that an
// interruption at any moment of the move can be settled.
static bool SealJournal() {
    if (JournalBroken || !Journal.is_open()) return false;
    int err = 0;
    EntryName.clear();
    if (!Journal.seal(err)) {
        JournalFault(err);
        return false;
    }
    for (auto& k : Known) k.second.entry = kNoEntry;
    for (std::size_t i = 0; i < Journal.entries().size(); i++)
        Known[Journal.entries()[i].name].entry = i;
    return true;
}

// At most this many lists are written between two forcings of the journal.
static const std::size_t kMoveBatch = 256;

// The begin marks of the next batch of lists, forced once: a list of the
// batch found cut off at the next start was the run's to write.
static bool BeginBatch(std::size_t from) {
    int err = 0;
    for (std::size_t k = from; k < Lists.size() && k < from + kMoveBatch; k++) {
        std::size_t index = JournalIndex(*Lists[k]);
        if (index != kNoEntry && !Journal.mark(DOS_MARK_BEGIN, index, false, err)) break;
    }
    if (err == DOSERR_NONE && Journal.force(err)) return true;
    Log("ERR: %s cannot take the marks of the next lists (%s) -- no further list is "
        "replaced in this run.",
        JournalPath().c_str(), dos_error_text(err));
    return false;
}

int MoveEndedBy = 0;
std::int32_t ListsNotMoved = 0;

// Lists whose forcing to disk failed are written again and forced at once.
static void ForceAgain(const std::vector<int>& failed, const std::string& Dest) {
    for (int i : failed) {
        const std::string& name = *Lists[static_cast<std::size_t>(i)];
        const std::size_t index = JournalIndex(name);
        std::string target = WithSep(Dest) + name;
        int err = 0;
        DosWritten written;
        if (index != kNoEntry && dos_journal_force(Journal, Journal.entries()[index], target,
                                                   static_cast<int>(LockWait) * 1000, err,
                                                   &written)) {
            if (written.forced) MarkEnd(index, written.size, written.ctime_ns);
            continue;
        }
        Log("ERR: %s could not be forced to disk (%s); the next start of Dirvelox settles it "
            "from %s.",
            target.c_str(), dos_error_text(err), JournalPath().c_str());
        if (index != kNoEntry) Unsettled.push_back(index);
        ListFailed();
        JsonListKept(name);
    }
}

// The lists that may be cut short on disk go into a journal of their own,
// which takes the journal's name, so that the next start settles exactly
// those and undoes none of the lists written whole. False when it could not
// be made: the whole journal and the marker then stay.
static bool KeepUnsettled() {
    DosJournal kept;
    int err = 0;
    bool ok = kept.create(JournalPath(), err);
    for (std::size_t k = 0; ok && k < Unsettled.size(); k++)
        ok = kept.copy_entry(Journal, Journal.entries()[Unsettled[k]], err);
    ok = ok && kept.seal(err);
    // Each write was begun and started: the next start may settle it as cut off.
    for (std::size_t k = 0; ok && k < kept.entries().size(); k++)
        ok = kept.mark(DOS_MARK_BEGIN, k, false, err) && kept.mark(DOS_MARK_START, k, false, err);
    ok = ok && kept.force(err);
    if (!ok) {
        int again = 0;
        if (!kept.sealed()) kept.remove(again);
        Log("ERR: %s of the lists still to be settled could not be written (%s); the whole "
            "journal and DIRVELOX.BUP stay for the next start.",
            JournalPath().c_str(), dos_error_text(err));
        return false;
    }
    bool partial = false;
    for (const DosJournalEntry& e : kept.entries()) {
        partial = partial || e.old_kept < e.old_size;
        Log("%s is left for the next start to settle, from %s.", (DATA_dir + e.name).c_str(),
            JournalPath().c_str());
    }
    kept.forget();
    Journal.forget();  // its name is the kept journal's now
    JournalOwned = false;
    // A list too long to keep whole in a journal needs the archive's copy.
    if (partial) KeepMarker = true;
    return true;
}

// The lists the BBS changed since the pass read them get rounds of their
// own; those still not written keep the BBS's form, as a signal leaves them.
static void OnceMore(const std::vector<std::string>& changed, const std::string& Source,
                     const std::string& Dest) {
    std::vector<std::string> left = changed;
    if (!sig_pending()) left = WorkAgain(changed, Dest);
    for (const std::string& name : left) {
        DropStaleList(DOSERR_FILE_CHANGED, Source, name, Dest);
        ListFailed();
        JsonListKept(name);
    }
    for (const std::string& name : changed)
        if (std::find(left.begin(), left.end(), name) == left.end())
            DeleteByName(Source, WorkCopy(name));
    FlushLog();
}

const DosJournal& MoveJournal() { return Journal; }
const std::vector<std::size_t>& MoveOwed() { return Unsettled; }
std::string MoveJournalPath() { return JournalPath(); }

void RoundsTookJournal(bool owed, bool partial) {
    RoundJournal = true;
    Unsettled.clear();
    if (!owed) return;
    JournalOwned = false;  // it stays for the next start to settle
    if (partial) KeepMarker = true;
}

// The move's last word in its journal: every list that reached the disk
// whole is the run's, and a later start undoes none of them.
static void EndMove() {
    if (RoundJournal) return;  // the last round has said it
    if (!Journal.is_open() || !Journal.sealed()) return;
    if (!Unsettled.empty()) {
        if (!KeepUnsettled()) KeepMarker = true;
        return;
    }
    int err = 0;
    if (!Journal.mark(DOS_MARK_FINISHED, 0, true, err))
        Log("The journal %s could not take the mark that the move finished (%s).",
            JournalPath().c_str(), dos_error_text(err));
}

// What the move wrote whole and forced, for the run's record; a list left
// for the next start to settle is not among them.
static std::vector<ReplacedList> ListsReplaced() {
    std::vector<ReplacedList> lists;
    lists.reserve(MovedEntries.size() + ListsReplacedInRounds().size());
    for (std::size_t i : MovedEntries)
        if (std::find(Unsettled.begin(), Unsettled.end(), i) == Unsettled.end())
            lists.push_back(ReplacedList{&Journal, &Journal.entries()[i]});
    return lists;
}

void FinalMove(const std::string& Source, const std::string& Dest) {
    if (dos_same_dir(Source, Dest)) {
        Debug("%s is the DATA directory itself: nothing to move.", Source.c_str());
        return;
    }
    Debug("CommandLine: COPY %s*.DIR %s /V", Source.c_str(), Dest.c_str());
    if (Lists.empty()) return;
    bool sealed = SealJournal();
    bool failed = false;
    Unsettled.clear();
    MovedEntries.clear();
    UnitsLeft.clear();
    ExtWritten.clear();
    DosSyncBatch later;
    later.on_forced([](int tag, long long size, long long ctime_ns) {
        MarkEnd(JournalIndex(*Lists[static_cast<std::size_t>(tag)]), size, ctime_ns);
    });
    // A signal now waits for the list in progress and ends the move after it.
    sig_pass(true);
    sig_clear();
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < Lists.size(); i++) {
        Moved moved = Moved::Failed;
        if (sealed && i % kMoveBatch == 0) {
            later.flush();
            sealed = BeginBatch(i);
        }
        if (sealed)
            moved = CopyInUnit(Source, *Lists[i], Dest, later, static_cast<int>(i));
        else
            CopyFailed(Source, *Lists[i], Dest);
        // A .ext's list follows it before a signal is taken.
        if (moved == Moved::WithItsList || (moved == Moved::Yes && !ExtUnitList(*Lists[i]).empty()))
            continue;
        if (moved == Moved::Changed) changed.push_back(*Lists[i]);
        if (moved == Moved::Failed || moved == Moved::HostsList) {
            failed = failed || moved == Moved::Failed;
            ListFailed();
            JsonListKept(*Lists[i]);
            FlushLog();
        }
        if (!sig_pending()) continue;
        MoveEndedBy = sig_last();
        for (std::size_t k = moved == Moved::Interrupted ? i : i + 1; k < Lists.size(); k++) {
            // A .ext is not written without its list, which says it.
            if (!ExtUnitList(*Lists[k]).empty()) {
                DeleteByName(Source, WorkCopy(*Lists[k]));
                continue;
            }
            Log("ERR: %s%s is not replaced: %s ended the final move; its area keeps its "
                "list.",
                WithSep(Dest).c_str(), Lists[k]->c_str(), sig_name(MoveEndedBy));
            DeleteByName(Source, WorkCopy(*Lists[k]));
            ListsNotMoved++;
            JsonListKept(*Lists[k]);
        }
        break;
    }
    // The lists reach the disk before the journal's last mark.
    ForceAgain(later.finish(), Dest);
    std::vector<ReplacedList> replaced = ListsReplaced();
    if (!changed.empty()) OnceMore(changed, Source, Dest);
    // A list written in a later round replaced the BBS's bytes, which the
    // record keeps beside it for an undo.
    for (const RoundReplaced& r : ListsReplacedInRounds())
        replaced.push_back(ReplacedList{nullptr, &r.entry, &r.bytes});
    sig_pass(false);
    EndMove();
    WriteRunRecord(replaced, static_cast<long long>(Lists.size() - replaced.size()));
    if (failed)
        Log("Make certain to manually copy the new *.DIR files to your DATA dir!");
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
