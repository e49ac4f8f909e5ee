// dirvelox: start-up of a run, from the log's opening to the hand-over to
// the directory pass.
#include <cstdlib>

#include "dirvelox.h"

std::string DATA_dir;
std::string DIRSDAT_path;
std::string WorkDisk;
std::uint8_t DIRECT = 1;
std::uint8_t Share = 0;
std::uint8_t NoWrite = 0;
std::int16_t USERnum = 0;
std::int32_t TotalFiles = 0;
std::int32_t TotalChanged = 0;
bool DataDirKnown = false;
std::string ProgramName = "dirvelox";

// A log that cannot be written leaves the sysop without a record of what the
// run did, so the run does not start. No code of the exit table fits.
enum { CODE_NO_LOG = 6 };

static std::string UserText(unsigned long uid) {
    std::string name = dos_user_name(uid);
    return name.empty() ? Format("uid %lu", uid) : name;
}

// What the sysop needs to mend it: the system's reason, and whose the log
// is when it is not this run's user's.
static std::string LogFault(int err) {
    std::string why = dos_error_text(err);
    unsigned long owner = 0, me = dos_user_id();
    int ignored = 0;
    if (dos_file_owner("DIRVELOX.LOG", owner, ignored))
        why += "; it belongs to " + UserText(owner);
    return why + ", and this run is user " + UserText(me);
}

static void OpenLogOrStop() {
    int err = 0;
    if (OpenLog("DIRVELOX.LOG", &err)) return;
    con_print(DVX_NAME " cannot open DIRVELOX.LOG for writing -- nothing was "
                       "done. Check the directory's permissions and free space.\n");
    con_flush();
    TellStderr(CODE_NO_LOG, "DIRVELOX.LOG cannot be opened for writing; nothing was done",
               LogFault(err));
    dos_exit(CODE_NO_LOG);
}

// Two runs on one BBS would each take the other's marker file for a run that
// was cut off. The table leaves code 25 unused.
enum { CODE_RUN_LOCKED = 25 };
static int RunLockFault = DOSERR_NONE;

// Taken on the main directory itself before anything is read or written;
// a second start touches nothing, not even the log the first one writes.
static void TakeRunLock() {
    int err = 0;
    if (dos_lock_dir(".", err)) return;
    if (err == DOSERR_LOCK_VIOLATION) {
        std::string here;
        if (!dos_getcwd(here, err)) here = ".";
        TellStderr(CODE_RUN_LOCKED,
                   "another run of Dirvelox is working on the main directory " + here);
        dos_exit(CODE_RUN_LOCKED);
    }
    RunLockFault = err;  // said once the log is open
}

static std::string CurrentDirectory(std::uint8_t code) {
    std::string cwd;
    int err = 0;
    if (!dos_getcwd(cwd, err))
        bye(code, Cause(LogErr("The current directory cannot be read (%s)", dos_error_text(err))),
            "Error reading current directory.");
    return cwd;
}

// The data directory as a directory to compare: an empty 18th line puts the
// BBS files in the current directory, as names are joined to it directly.
static std::string DataDirectory() { return DATA_dir.empty() ? "." : DATA_dir; }

// The data directory holds the journal and the lists that a run writes: two
// runs from two main directories over one data directory (a copy of the
// tree, a second BBS) must not both work on it. A start that cannot have it
// writes nothing in it and leaves what it found for the next start.
bool DataDirUnlocked = false;
static std::vector<std::string> LockedDirs;

static bool LockedAlready(const std::string& dir) {
    for (const std::string& held : LockedDirs)
        if (dos_same_dir(held, dir)) return true;
    return false;
}

static void NoteRecoveryWaiting() {
    KeepMarker = true;
    if (dos_exists("DIRVELOX.BUP") || dos_exists(DATA_dir + "DIRVELOX.JNL"))
        Log("The marker, the journal and the record of an interrupted run are left as they "
            "are: their recovery waits for the next start.");
}

static void LockDataDir() {
    if (!DataDirFault.empty()) return;  // said where the run stops for it
    int err = RunLockFault;
    if (dos_same_dir(".", DataDirectory())) {
        if (err == DOSERR_NONE) return;  // the main directory's lock stands for both
    } else if (dos_lock_dir(DataDirectory(), err)) {
        LockedDirs.push_back(DataDirectory());
        dos_watch_names(DataDirectory());
        return;
    } else if (err == DOSERR_LOCK_VIOLATION) {
        Log("ERR: Another run of Dirvelox is working on the DATA directory %s -- this start "
            "touches nothing in it.",
            DATA_dir.c_str());
        NoteRecoveryWaiting();
        bye(CODE_RUN_LOCKED, "another run of Dirvelox is working on the DATA directory %s",
            DATA_dir.c_str());
    }
    DataDirUnlocked = true;
    Log("ERR: The DATA directory %s could not be locked for this run (%s) -- nothing is "
        "written in it: the run only reports.",
        DATA_dir.c_str(), dos_error_text(err));
    NoteRecoveryWaiting();
}

void LockWorkDisk(const std::string& disk) {
    if (disk.empty() || dos_same_dir(disk, ".") || dos_same_dir(disk, DataDirectory()) ||
        LockedAlready(disk))
        return;
    int err = 0;
    if (dos_lock_dir(disk, err)) {
        LockedDirs.push_back(disk);
        return;
    }
    if (err == DOSERR_LOCK_VIOLATION) {
        // The switch's text is upper case; the directory's own name tells more.
        std::string host;
        if (!dos_resolve(disk, host, err)) host = disk;
        Log("ERR: Another run of Dirvelox is working on the work disk %s -- this start "
            "touches nothing on it.",
            host.c_str());
        NoteRecoveryWaiting();
        bye(CODE_RUN_LOCKED, "another run of Dirvelox is working on the work disk %s",
            host.c_str());
    }
    Log("The work disk %s could not be locked for this run (%s); it goes on without the "
        "lock.",
        disk.c_str(), dos_error_text(err));
}

static void CheckWorkDisk() {
    WorkDisk = WithSep(WorkDisk);
    if (dos_same_dir(WorkDisk, DataDirectory())) {
        Log("ERR: Work drive and DATA directory may not be the same, resetting!");
        WorkDisk = WithSep(CurrentDirectory(19));
        // Building the lists over the ones being read would lose them.
        if (dos_same_dir(WorkDisk, DataDirectory()))
            bye(20, "Work disk cannot be the DATA directory! (%s)", WorkDisk.c_str());
    }
    std::string saved = CurrentDirectory(19);
    std::string enter = WorkDisk.size() > 1 ? StripNewline(WorkDisk) : WorkDisk;
    int err = 0;
    if (!dos_chdir(enter, err)) bye(20, "Work disk cannot be accessed! (%s)", WorkDisk.c_str());
    if (!dos_chdir(saved, err))
        bye(19, Cause(LogErr("The current directory cannot be entered again (%s)",
                             dos_error_text(err))),
            "Error reading current directory.");
    LockWorkDisk(WorkDisk);
}

static void OpenDateFile(MainSettings& m) {
    if (m.DateDataFile.empty()) return;
    if (!m.DateFile.open(m.DateDataFile, "rt")) {
        Log("ERR: Could not open %s. Ignoring switch.", m.DateDataFile.c_str());
        m.DateDataFile.clear();
    }
}

static void WriteMarker(const MainSettings& m) {
    DosFile bup;
    bool ok = CreateOwn(bup, "DIRVELOX.BUP", "wt") &&
              bup.printf("%s\n", m.ArcName.c_str()) &&
              bup.puts("This file is used for DIRVELOX crash recovery -- do "
                       "*NOT* delete.\n\n");
    int err = bup.error();
    bool closed = bup.close();
    if (closed && ok) return;
    if (err == DOSERR_NONE) err = bup.error();
    bye(17, Cause(LogErr("DIRVELOX.BUP cannot be written (%s)", dos_error_text(err))),
        "Could not create DIRVELOX.BUP");
}

static const char* OnOff(bool on) { return on ? "ON" : "OFF"; }
static const char* YesNo(bool on) { return on ? "YES" : "NO"; }

static void DumpSettings(const MainSettings& m) {
    Debug("\n");
    Debug(" BIOS screen writes are: %s", DIRECT ? "OFF" : "ON");
    Debug("        File sharing is: %s", OnOff(Share));
    Debug("          Quiet mode is: %s", OnOff(m.Quiet));
    Debug("Making archival backups: %s", YesNo(m.ARCup));
    if (m.ARCup) Debug("      Archive extension: %s", m.ArcName.c_str());
    Debug("         Size fixing is: %s", OnOff(m.FixSize));
    Debug("         Date fixing is: %s", OnOff(m.FixDate));
    Debug("     Uploader fixing is: %s", OnOff(m.FixUpload));
    Debug("       Date changing is: %s", OnOff(!m.DateDataFile.empty()));
    if (!m.DateDataFile.empty())
        Debug("Date changing data file: %s", m.DateDataFile.c_str());
    Debug("   Using inclusion file: %s", YesNo(!m.InclusionFile.empty()));
    if (!m.InclusionFile.empty())
        Debug("   Using inclusion file: %s", m.InclusionFile.c_str());
    Debug("        Working disk is: %s", WorkDisk.c_str());
    Debug("      *.DIR creation is: %s", OnOff(m.Write));
    Debug("          Report all is: %s", OnOff(m.ReportAll));
    Debug(" Report date changes is: %s", OnOff(m.ReportDate));
    Debug(" Report size changes is: %s", OnOff(m.ReportSize));
    Debug("Report uploader changes: %s", OnOff(m.ReportUploader));
    Debug("  Zero out dloads field: %s", YesNo(m.ZeroDloads));
    Debug("\n");
}

static std::string BaseName(const char* path) {
    std::string p = path != nullptr && *path != '\0' ? path : "dirvelox";
    std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Linux users type dashes: an argument that begins with "-" is one of the
// options below or a mistake, and a mistake must not start a run with a
// backup and changes. --version and --help answer before anything is
// opened, read or written: no log, no marker, no recovery; code 0.
enum { CODE_BAD_OPTION = 64 };

// Every option the program knows: what it answers to, and how the line of
// a mistaken one names it.
struct LongOption {
    const char* name;
    const char* alias;  // its short form, or null
    const char* shown;
};
static const LongOption LongOptions[] = {
    {"--add-new", nullptr, "--add-new"},
    {"--chain", nullptr, "--chain PATH"},
    {"--dry-run", nullptr, "--dry-run"},
    {"--force", nullptr, "--force"},
    {"--help", "-h", "--help (-h)"},
    {"--json", nullptr, "--json FILE"},
    {"--keep-backups", nullptr, "--keep-backups N"},
    {"--remove-missing", nullptr, "--remove-missing[=all]"},
    {"--undo", nullptr, "--undo"},
    {"--uploader", nullptr, "--uploader N"},
    {"--version", nullptr, "--version"},
};

static bool KnownOption(const std::string& arg) {
    if (arg.rfind("--chain=", 0) == 0 || arg.rfind("--json=", 0) == 0) return true;
    for (const LongOption& o : LongOptions)
        if (arg == o.name || (o.alias != nullptr && arg == o.alias)) return true;
    return false;
}

// "a, b and c".
static std::string OptionList() {
    std::string list;
    const std::size_t n = sizeof LongOptions / sizeof *LongOptions;
    for (std::size_t i = 0; i < n; i++) {
        if (i > 0) list += i + 1 == n ? " and " : ", ";
        list += LongOptions[i].shown;
    }
    return list;
}

static void AnswerOptions(int NumberParameters, char** Switch) {
    // The value of --chain is a path, whatever it begins with.
    for (int i = 1; i < NumberParameters; i++) {
        std::string arg = Switch[i];
        if (arg == "--chain") {
            i++;
        } else if (!arg.empty() && arg[0] == '-' && !KnownOption(arg)) {
            TellStderr(CODE_BAD_OPTION,
                       Format("unknown option %s -- switches begin with \"/\"; the options are "
                              "%s",
                              arg.c_str(), OptionList().c_str()));
            dos_exit(CODE_BAD_OPTION);
        }
    }
    for (int i = 1; i < NumberParameters; i++) {
        std::string arg = Switch[i];
        if (arg == "--chain") {
            i++;
            continue;
        }
        if (arg == "--version") {
            con_print(DVX_NAME "\n");
        } else if (arg == "--help" || arg == "-h") {
            LinuxHelp();
        } else {
            continue;
        }
        con_restore();
        dos_exit(0);
    }
}

// A run started as root in a BBS that belongs to another user becomes that
// user before anything is written: what it creates stays the BBS's, and no
// command from the BBS's tree runs as root. No code of the exit table fits.
enum { CODE_NO_USER = 26 };
static DosRunUser RunUser;

static void GiveUpRoot() {
    int err = 0;
    if (dos_become_owner(".", RunUser, err)) return;
    TellStderr(CODE_NO_USER,
               Format("cannot give up root for the owner of this directory (%s: %s) -- nothing "
                      "was done",
                      RunUser.failed.c_str(), dos_error_text(err)));
    dos_exit(CODE_NO_USER);
}

static void NoteRunUser() {
    if (!RunUser.changed) return;
    std::string who = RunUser.name.empty() ? Format("uid %lu", RunUser.uid)
                                           : Format("%s (uid %lu)", RunUser.name.c_str(), RunUser.uid);
    Debug("Started as root: running as %s, the owner of the main directory, with group %lu and "
          "%lu supplementary group(s).",
          who.c_str(), RunUser.gid, static_cast<unsigned long>(RunUser.groups));
}

// --json's value names the account's file; a --json without one is a
// mistaken command line.
static void RefuseEmptyJson(const JsonOption& json) {
    if (!json.given || !json.path.empty()) return;
    TellStderr(CODE_BAD_OPTION, "--json names no file -- give it the path of the file that "
                                "the run's JSON account is to be written to");
    dos_exit(CODE_BAD_OPTION);
}

void DirveloxMain(int NumberParameters, char** Switch) {
    // One set per run: a harness that runs the program in-process starts afresh.
    MainSettings m;
    dos_unlock_dirs();
    LockedDirs.clear();
    DataDirUnlocked = false;
    JournalsKeptAside = 0;
    FromJournal = FromArchive = 0;
    const int given_count = NumberParameters;
    char** given = Switch;
    // --chain and --json and their values are options, never switches.
    ChainOption chain = TakeChainOption(NumberParameters, Switch);
    // So is --dry-run, which is read before any switch and never echoed.
    DryRun = TakeDryRun(chain.rest);
    const bool keep_given = TakeKeepBackups(chain.rest);
    TakeRemoveMissing(chain.rest);
    TakeAddNew(chain.rest);
    TakeUndo(chain.rest);
    JsonOption json =
        TakeJsonOption(static_cast<int>(chain.rest.size()) - 1, chain.rest.data());
    NumberParameters = static_cast<int>(json.rest.size()) - 1;
    Switch = json.rest.data();
    ForgetAreaTable();
    TellForget();
    JsonForget();
    ProgramName = BaseName(NumberParameters > 0 ? Switch[0] : nullptr);
    dos_clock_init();
    dos_heap_init();
    sig_install();
    sig_program(ProgramName);
    sig_orderly(true);
    AnswerOptions(NumberParameters, Switch);
    RefuseEmptyJson(json);
    RefuseLoneForce();
    TakeRunLock();
    GiveUpRoot();
    OpenLogOrStop();
    JsonBegin(json, given_count, given, json.rest.data());

    std::string shell;
    if (!dos_interpreter(shell)) bye(1, "COMSPEC enviroment variable not set!");
    LogText(dos_strftime("\n[Dirvelox log file opened: %B %d, %Y at %H:%M.%S]", dos_time()));
    DryRunBegins();
    Debug("Memory left @ start: %ldk (FCL) %ldk (CL)", dos_free_far_kb(),
          dos_free_near_kb());
    if (RunLockFault != DOSERR_NONE)
        Debug("The main directory could not be locked for this run (%s): it goes on "
              "without the lock.",
              dos_error_text(RunLockFault));
    NoteRunUser();
    WorkDisk = CurrentDirectory(19);
    // A long option says what it does in the log, as every switch does. The
    // chain file's path is a node's, and stays out of the log.
    if (chain.given)
        Log("--chain -- Reading the DATA directory from line 18 of the chain file it names.");
    if (json.given)
        Log("--json -- Writing an account of this run for scripts to %s at its end.",
            json.path.c_str());
    if (keep_given)
        Log("--keep-backups -- Keeping the newest %d dated generation(s) of the backup archive.",
            KeepBackups);
    UndoBegins();

    FindDataDir(chain);
    DIRSDAT_path = DATA_dir + "DIRS.DAT";
    Debug("Using %s as directory database file.", DIRSDAT_path.c_str());
    m.USERLST_path = DATA_dir + "USER.LST";
    Debug("Using %s as user list database file.", m.USERLST_path.c_str());
    DataDirKnown = true;
    CheckDataDir();
    LockDataDir();
    ReadLockWait();
    SignalCheck();
    if (DryRun) {
        DryRunStopIfPending();
    } else if (!DataDirUnlocked) {
        RemoveCopyLeftovers(DATA_dir);
        SettleUndoJournal();
        SettleRecoveryJournals();
        SettleJournal();
        FinishEnding();
        Marker marker;
        if (FindMarker(marker)) CrashRecovery(marker);
    }
    RunUndoIfAsked(NumberParameters, Switch);

    ReadSwitches(m, NumberParameters, Switch);
    RemoveMissingTakesOver(m);
    AddNewTakesOver(m);
    SignalCheck();
    DryRunTakesOver(m);
    if (DataDirUnlocked) m.Write = m.ARCup = 0;
    CheckWorkDisk();
    RemoveCopyLeftovers(WorkDisk);
    CheckInclusionFile(m);
    SignalCheck();
    OpenDateFile(m);
    // A run that can change no list needs nothing to recover from, and its
    // backup would replace the only copy of the lists before the last fix.
    const bool changes = m.Write && !NoWrite;
    if (changes && !DryRun) WriteMarker(m);
    if (changes && !DryRun) NoteMarkerTime();
    DumpSettings(m);
    // The area table is read once, before the backup: the backup, /A and
    // the pass all work on that one table.
    RunAreaTable();
    SignalCheck();
    RunListNames(m);
    if (changes) RecordRun(WorkCopies(m), m.ARCup ? StageName() : "");

    if (!changes && m.ARCup)
        Log("No list can change in this run -- no backup is made.");
    else if (m.ARCup &&
             !ArcUp(m.ArcName, m.InclusionFile.empty() ? "($).($)" : m.InclusionFile))
    {
        SignalCheck();
        bye(18, Cause(ArchiveFault), "Could not create archival backups!");
    }
    SignalCheck();
    DirectoryPass(m);
}
