// DIRVELOX: the BBS's record layouts, the build constant, the run's shared
// globals and the functions that the modules call across each other.
#ifndef DIRVELOX_H
#define DIRVELOX_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dos/dos.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the records are read and written whole: a little-endian host is needed"
#endif

#define DVX_VERSION "1.10"
#define DVX_NAME "Dirvelox v" DVX_VERSION

// ---- Host records ---------------------------------------------------------
// Packed and little-endian, read and written whole. A text that fills its
// array has no NUL and runs on into the next field (see RecText).
#pragma pack(push, 1)
struct UploadsRec {
    char filename[13];
    char description[59];
    char date[9];
    char upby[46];
    std::uint8_t filetype;
    std::uint16_t numdloads;
    std::uint16_t ownersys;
    std::uint16_t ownerusr;
    std::uint16_t mask;
    std::uint32_t daten;
    std::uint32_t numbytes;  // in the header record: the number of entries
#ifdef DVX_GOLD
    std::int16_t gold;
#endif
};

struct DirectoryRec {
    char name[41];
    char filename[9];
    char path[81];
    std::uint8_t dsl;
    std::uint8_t age;
    std::uint16_t dar;
    std::uint16_t maxfiles;
    std::uint16_t mask;  // 0x40: no size check for the area's entries
    std::uint16_t type;
};

// A record of the archiver table DVFILES.DAT. Record 0 is the table's header:
// its AddCommand holds the table's revision.
struct ArchiveCommands {
    char Extension[4];     // the backup archive is "DVX-BU." and this
    char ExtFileName[13];  // the extracting program
    char ExtCommand[6];    // not read
    char OverWrite[6];     // extract every file here, overwriting
    char AddFileName[13];  // the archiving program
    char AddCommand[3];    // add one file to the archive
    char UpDate[6];        // not read
};

struct UserRec {
    std::uint8_t name[31];
    std::uint8_t realname[21];
    std::uint8_t callsign[7];
    std::uint8_t phone[13];
    std::uint8_t dataphone[13];
    std::uint8_t street[31];
    std::uint8_t city[31];
    std::uint8_t state[3];
    std::uint8_t country[4];
    std::uint8_t zipcode[11];
    std::uint8_t pw[9];
    std::uint8_t laston[9];
    std::uint8_t firston[9];
    std::uint8_t note[61];
    std::uint8_t macros[3][81];
    std::uint8_t sex;
    std::int8_t res_char[78];
    std::uint8_t age;
    std::uint8_t inact;
    std::uint8_t comp_type;
    std::uint8_t defprot;
    std::uint8_t defed;
    std::uint8_t screenchars;
    std::uint8_t screenlines;
    std::uint8_t num_extended;
    std::uint8_t optional_val;
    std::uint8_t sl;
    std::uint8_t dsl;
    std::uint8_t exempt;
    std::uint8_t colors[10];
    std::uint8_t bwcolors[10];
    std::uint8_t votes[20];
    std::uint8_t illegal;
    std::uint8_t waiting;
    std::uint8_t ontoday;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t year;
    std::uint8_t language;
    std::int8_t res_byte[50];
    std::uint16_t homeuser;
    std::uint16_t homesys;
    std::uint16_t forwardusr;
    std::uint16_t forwardsys;
    std::uint16_t net_num;
    std::uint16_t msgpost;
    std::uint16_t emailsent;
    std::uint16_t feedbacksent;
    std::uint16_t fsenttoday1;
    std::uint16_t posttoday;
    std::uint16_t etoday;
    std::uint16_t ar;
    std::uint16_t dar;
    std::uint16_t restrict_;  // "restrict" is a keyword of C
    std::uint16_t ass_pts;
    std::uint16_t uploaded;
    std::uint16_t downloaded;
    std::uint16_t lastrate;
    std::uint16_t logons;
    std::uint16_t emailnet;
    std::uint16_t postnet;
    std::uint16_t deletedposts;
    std::uint16_t chainsrun;
    std::uint16_t gfilesread;
    std::uint16_t banktime;
    std::uint16_t homenet;
    std::int8_t res_short[48];
    std::uint32_t msgread;
    std::uint32_t uk;
    std::uint32_t dk;
    std::uint32_t daten;
    std::uint32_t sysstatus;
    std::uint32_t wwiv_regnum;
    std::uint32_t filepoints;
    std::uint32_t registered;
    std::uint32_t expires;
    std::int8_t res_long[48];
    float timeontoday;
    float extratime;
    float timeon;
    float pos_account;
    float neg_account;
    float gold;
    std::int8_t res_float[32];
    std::int8_t res_gp[100];
};
#pragma pack(pop)

// The build constant: every read, write and seek in an area list uses it.
constexpr std::size_t UPLOADS_SIZE = sizeof(UploadsRec);
constexpr std::size_t DIRECTORY_SIZE = sizeof(DirectoryRec);
constexpr std::size_t USER_SIZE = sizeof(UserRec);
#ifdef DVX_GOLD
static_assert(UPLOADS_SIZE == 146, "gold build entries are 146 bytes");
#else
static_assert(UPLOADS_SIZE == 144, "standard build entries are 144 bytes");
#endif
constexpr std::size_t ARCHIVER_SIZE = sizeof(ArchiveCommands);
static_assert(DIRECTORY_SIZE == 141, "directory records are 141 bytes");
static_assert(ARCHIVER_SIZE == 51, "archiver records are 51 bytes");
static_assert(USER_SIZE == 1024, "user records are 1024 bytes");
static_assert(offsetof(UploadsRec, numbytes) == 140, "UploadsRec layout");
static_assert(offsetof(DirectoryRec, mask) == 137, "DirectoryRec layout");
static_assert(offsetof(UserRec, res_gp) == 924, "UserRec layout");

// The text of a field at `offset` of a record: up to the first NUL, which
// may lie in a later field, but never past the record's end.
std::string RecText(const void* rec, std::size_t recsize, std::size_t offset);
// Its length, without making the text.
std::size_t RecTextLength(const void* rec, std::size_t recsize, std::size_t offset);
// Stores `text` into a field of `size` bytes, NUL-padded; false (and the
// field untouched) when it does not fit with its terminator.
bool SetField(char* field, std::size_t size, const std::string& text);

// ---- Shared globals (one line each; defined by the module that owns them) --
extern std::string DATA_dir;      // BBS data directory, ends in a separator
extern std::string DIRSDAT_path;  // DATA_dir + "DIRS.DAT"
extern std::string WorkDisk;      // where rewritten lists are built
extern std::uint8_t OkLogEntry;   // ordinary log lines on (/L clears it)
extern std::uint8_t DIRECT;       // screen through the video page (/B clears)
extern std::uint8_t Share;        // deny-none opens of the BBS files (/2)
extern std::uint8_t NoWrite;      // report-only run (/RA alone)
extern std::int16_t USERnum;      // user number for uploader fixes
extern std::int32_t TotalFiles;   // entries counted by the pass
extern std::int32_t TotalChanged; // changes made by the entry checks
extern bool DataDirKnown;         // CHAIN.TXT has given DATA_dir
// Why DATA_dir cannot be the data directory ("" when it can): it is missing
// or no directory. Set by CheckDataDir.
extern std::string DataDirFault;
extern bool KeepMarker;           // leave DIRVELOX.BUP for the next start
extern bool RecoveryRun;          // this run is a crash recovery
// Areas whose list this run should have rewritten but did not bring into the
// data directory (write or copy failed, area passed over for a fault of its
// list, list changed by the host, lock not granted). A run that counts any
// does not end as a normal exit: bye turns code 0 into code 8.
extern std::int32_t ListsFailed;
// Counts one such area; the caller has logged its ERR line.
void ListFailed();
// Areas that a run without rewritten lists (a report) passed over for a
// fault of their list: such a run does not end as a normal exit either.
extern std::int32_t AreasPassedOver;
void AreaPassedOver();
extern std::int32_t LockWait;     // seconds to wait for a list's lock (DVX_LOCK_WAIT)
// Areas passed over because their files are not there (directory missing,
// no directory, unreadable, or none of the list's files found): code 8.
extern std::int32_t AreasNotThere;
// Lists that end in a cut entry, whose bytes were kept: no fault of the run.
extern std::int32_t CutEntries;

// ---- Settings of main (read by the switches, the pass and the checks) -----
struct MainSettings {
    std::uint8_t ARCup = 1;
    std::string ArcName = "ZIP";
    std::uint8_t FixSize = 0, FixDate = 0, FixUpload = 0, ZeroDloads = 0;
    std::uint8_t ReportAll = 0, ReportDate = 0, ReportSize = 0,
                 ReportUploader = 0;
    std::uint8_t Quiet = 0;
    std::uint8_t Write = 0;
    std::string ReportFile = "DIRVELOX.RPT";
    std::string InclusionFile;
    std::string DateDataFile;
    std::string USERLST_path;
    std::string UserNumName;
    std::string CLS;
    std::vector<std::string> IncNames;  // the inclusion file's names, upper case
    DosFile IFile;
    DosFile DateFile;
    DosFile RFile;
};

// ---- dvx_tell: what cron mails ---------------------------------------------
// Standard error holds at most two lines of a run: the line of its ending
// and one summary of what the sysop must act on. A clean run writes none.

// The text of the ERR line that decided an ending, as bye is handed it.
struct Cause {
    explicit Cause(std::string why) : text(std::move(why)) {}
    std::string text;
};
// Logs "ERR: " and the text, and gives the text: for the ERR line that
// decides an ending, to be handed to bye as its Cause.
std::string LogErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The line of an ending: "<program>: <reason> (code N)", or with a cause
// "<program>: <reason> -- <cause> (code N)"; nothing for codes 0, 23 and 24.
void TellStderr(std::uint8_t code, const std::string& reason, const std::string& cause = "");
// Findings the sysop must act on, in the order of the summary line.
enum TellKind {
    TELL_FILES_NOT_FOUND,  // "N file(s) not found in M area(s)"
    TELL_LISTS_PASSED_OVER,  // "N list(s) passed over"
    TELL_AREAS_NOT_THERE,    // "N area(s) not there"
    TELL_CUT_ENTRIES,        // "N cut entr(y/ies)"
    TELL_KEPT_WHOLE,         // "N area(s) kept whole: too many files gone"
    TELL_KINDS
};
// The pass begins an area: the findings after this are that area's.
void TellNextArea();
// One finding of `kind` in the current area.
void TellCount(TellKind kind);
// While on, nothing is counted: the findings are counted already.
void TellMute(bool on);
// A run's own report, which heads the summary line instead of
// "needs attention: " (its text ends where the findings begin).
void TellHead(const std::string& head);
// The summary line, or "" when there is nothing to tell.
std::string TellSummary();
// Forgets every count and the head: a run starts with none.
void TellForget();

// ---- dvx_oldb: log, debug channel, shutdown --------------------------------
// DIRVELOX.LOG, open for the whole run. Lines are gathered and reach the
// file at FlushLog(), which the pass calls at the end of each area, before
// each outside command and on every way out.
bool OpenLog(const char* name, int* err = nullptr);
void FlushLog();
void CloseLog();
// Clears OkLogEntry for the rest of the run (/L), the signal's last line too.
void LogOff();
// Log and Debug lines: the texts of their arguments are made Printable.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The program's own line as given: no formatting, nothing replaced.
void LogText(const std::string& text);
[[noreturn]] void bye(std::uint8_t code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// A signal taken outside the pass (and the settlement, the recovery and the
// move, which look for it between two lists): the run ends in order with
// code 128 + the signal's number, "Run ended by SIGTERM.".
void SignalCheck();
[[noreturn]] void SignalEnd();
// An ending decided by an ERR line: its text is handed over as the cause
// that standard error gives after the reason.
[[noreturn]] void bye(std::uint8_t code, const Cause& cause, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- dvx_bu: archiver table, backup, recovery, final move ------------------
// 1 when DVFILES.DAT is of the current revision (after one regeneration at
// most); every finding is logged.
std::uint8_t CheckDAT();
std::uint8_t ArcUp(const std::string& Extension,
                   const std::string& DirsToInclude);
// The line that made the last ArcUp or ArcOut fail: the cause of the
// ending that follows ("" when the failure logged none).
extern std::string ArchiveFault;
// Restores the lists from DVX-BU.<Extension>; 1 when it was extracted.
struct RecoveryNeeds;
// Extracts the archive into a restore directory of its own and gives the
// lists that `needs` names the archive's copies.
std::uint8_t ArcOut(const std::string& Extension, const RecoveryNeeds& needs);
struct Marker;
[[noreturn]] void CrashRecovery(const Marker& marker);
// What a crash recovery put back, for its line on standard error.
extern std::string RecoveryNote;
// Deletes the unfinished copies that an interrupted run left in `dir`.
void RemoveCopyLeftovers(const std::string& dir);
// Registers a rewritten list that the pass has completed on the work disk:
// the data directory's list `name`, from the work copy `work`.
void RegisterList(const std::string& name, const std::string& work = std::string());
// A file that goes with the list `list`, written just before it in the move.
void RegisterBefore(const std::string& name, const std::string& work, const std::string& list);
bool ListInMove(const std::string& name);
// The list leaves the move (its work copy removed, counted as not written).
void TakeListOutOfMove(const std::string& name);
// The name of the work copy of the data directory's list `name`.
std::string WorkCopyName(const std::string& name);
// What the data directory's list `name` was when the pass read it, and the
// digest of its bytes: the final move replaces it only if it is still that.
void SeenList(const std::string& name, const DosFileId& seen, std::uint64_t digest,
              bool has_digest = true);
void ForgetLists();
// The settings and the area record a list was worked on for (see RoundArea).
void ListArea(const std::string& name, MainSettings& m, const DirectoryRec& dir);
bool ListAreaOf(const std::string& name, MainSettings*& m, const DirectoryRec*& dir);
void ForgetListAreas();
// The final move: each registered list written into the data directory's
// list in place from the journal, under the BBS's lock. A signal ends it
// between two lists (MoveEndedBy, ListsNotMoved).
void FinalMove(const std::string& Source, const std::string& Dest);
extern int MoveEndedBy;              // the signal that ended the move, or 0
extern std::int32_t ListsNotMoved;   // lists it left unwritten then

// ---- dvx_round: lists the BBS changed during the run, worked on again -----
// The status answers of the run's entries, with their time: the size check
// asks through EntryFileStatus; inside a round's hold it is answered from
// what was asked just before, never by a status call.
bool EntryFileStatus(const std::string& path, long long& size, int& err);
// The answers asked for from now on are no older than this moment.
void StatusAsked();
// The header of a rewritten list, counting `count` entries.
UploadsRec MarkerRecord(std::uint32_t count);
// The settings and the area a list is worked on for, should it be worked on
// again after the final move.
void RoundArea(const std::string& name, MainSettings& m, const DirectoryRec& dir);
void ForgetRoundAreas();  // with the area table whose records they use
// The pass is done with an area: its answers go, but for the files it
// counted as missing.
void AreaAnswersDone();
// After the final move: each of the lists `changed` (refused because the
// BBS wrote them since the pass read them) read, checked, journaled and
// written again, each within one hold of its lock, in at most three rounds.
// Gives the lists that still could not be written.
std::vector<std::string> WorkAgain(const std::vector<std::string>& changed,
                                   const std::string& Dest);
// What a list written in a round replaced: the BBS's bytes, as read under
// the hold in which the round wrote it. No archive of the run holds them.
struct RoundReplaced {
    std::string name;  // the list's name in the data directory
    int round = 0;
    std::string bytes;
    DosJournalEntry entry;  // the round's journal entry: the lengths and digests
};
const std::vector<RoundReplaced>& ListsReplacedInRounds();
// The round's journal at the journal's name, once the run is done with it.
bool RemoveRoundJournal(int& err);
void ForgetRounds();
// The move's journal and those of its entries still owed to the next start
// (written neither whole nor back): a round's journal carries them forward.
const DosJournal& MoveJournal();
const std::vector<std::size_t>& MoveOwed();
std::string MoveJournalPath();
// The journal at the journal's name is a round's now: the move's is not
// marked again. `owed` tells that it holds entries left for the next start,
// `partial` that one of them keeps only part of a list's old form.
void RoundsTookJournal(bool owed, bool partial);

// The journal of the final move (DIRVELOX.JNL in the data directory). The
// pass begins an entry for each list it will rewrite (false when the journal
// cannot take it: the list will not be moved), gives it the bytes it reads,
// and ends it with the completed work copy and the list's whole length.
// With `made`, the run makes the file (it is not there).
bool JournalBegin(const std::string& name, bool made = false);
void JournalOld(const void* bytes, std::size_t n);
void JournalEnd(const std::string& workpath, long long old_size);
// The same from the work copy's own descriptor, as it was written (-1: failed).
bool JournalEndFrom(int fd, long long old_size);
// The same from the bytes the work copy was written with, in one piece.
bool JournalEndBytes(const void* bytes, std::size_t n, long long old_size);
// At start-up, before the crash-recovery check: every list of a journal left
// by an interrupted move is settled to its old or its new form, under its
// lock. A list that the BBS wrote since stays (ListsLeftAsFound: code 8).
void SettleJournal();
// At start-up, after the settlement: the record of a run whose marker is
// gone (it was cut off in its ending) has what it names removed, then goes.
void FinishEnding();
// A run ended by a signal: its archiver's leftovers and its work copies, by
// the names its record gives (the record itself goes with the marker).
void RemoveRunLeftovers();
extern std::int32_t ListsLeftAsFound;
// Journals found that could not be trusted and were kept aside (code 8).
extern std::int32_t JournalsKeptAside;
// The data directory could not be locked for this run: it writes nothing in
// it and ends with code 8.
extern bool DataDirUnlocked;
// Takes the lock of a work disk that is neither the main nor the data
// directory before any work copy on it is made or removed; a start that
// finds it held ends with code 25.
void LockWorkDisk(const std::string& disk);
// bye's removals, just before the marker file's: the journal and the record.
void RemoveJournal();
void RemoveRecord();
// DIRVELOX.WRK beside the marker: the work disk, every work copy's name,
// the main directory's names and the backup's staging directory (when there
// is a backup), forced to disk before the backup.
void RecordRun(const std::vector<std::string>& work_copies, const std::string& stage_dir);
// The work copies that the pass may make of the run's area table.
std::vector<std::string> WorkCopies(const MainSettings& m);
void DeleteFiles(const std::string& Path, const std::string& File);
// Deletes the one file Path + Name (no wildcard is expanded).
void DeleteByName(const std::string& Path, const std::string& Name);

// ---- dvx_own: the program's own files ----------------------------------------
// The marker, the record, the temporary files and the restore directory are
// made anew (O_EXCL, mode 0600); what lies at their names is judged on a
// descriptor: a leftover of the program's own is removed, a link removed and
// never followed, anything else put aside as <name>.<UTC time>.BAD.
// Says what lay at an own name (an ERR line unless it was the program's own).
void TellCleared(const std::string& name, const DosOwnClear& c);
// Frees an own name by that rule; false (logged) when that failed.
bool RemoveOwn(const std::string& name);
// Opens a new own file at `name` ("wt", "wb"); false (logged) when it failed.
bool CreateOwn(DosFile& file, const std::string& name, const char* mode);
// The marker file of an interrupted run, as its descriptor shows it.
struct Marker {
    std::string extension;  // its first line, at most three characters
    long long made_ns = 0;  // its last change
};
// True when the marker is there and the program's own; one that is not is
// put aside, and the run ends with code 8 without a recovery.
bool FindMarker(Marker& found);
// DIRVELOX.WRK of an interrupted run.
struct RunRecord {
    std::string disk;                  // "D": the work disk
    std::vector<std::string> copies;   // "W": its work copies' names
    std::vector<std::string> before;   // "M": the main directory's names before the backup
    bool listed = false;               // it has "M" lines
    std::vector<std::string> restore;  // "R": restore directories of a recovery
    std::string stage;                 // "B": the staging directory of its backup
    std::string archive_copy;          // "C": a recovery's copy of the archive in the data directory
};
// Adds a line of `kind` to the record (made when there is none) and forces
// it, before the file it names is made.
bool RecordLine(char kind, const std::string& name);
// False when there is none, or when it is not the program's own: then it is
// not read, it is put aside and RecordRefused is set.
bool ReadRecord(RunRecord& r);
extern bool RecordRefused;  // the record was not read: a recovery ends with code 8
// A name that the recovery gives its restore directory ("DIRVELOX.RST." and
// capital letters).
bool RestoreDirName(const std::string& name);
// Picks a new restore directory in the data directory, writes its name
// into the record and forces it, then makes it (mode 0700); `path` is it.
bool MakeRestoreDir(std::string& path);
// Removes a restore directory and its contents through its descriptor.
void RemoveRestoreDir(const std::string& path);
// ---- dvx_stage: the backup's staging directory ------------------------------
// The archiver makes the new archive in a fresh directory of the program's
// own in the main directory, from copies of the lists taken there under
// their locks; it replaces DVX-BU.<ext> only when the archiver said success
// and every copy is in it, byte for byte.
struct StagedFile {
    std::string name;  // in the archive: the list's name on disk
    long long size = 0;
    std::uint64_t digest = 0;
};
// The staging directory's name, chosen once a run (for the record first).
std::string StageName();
// Whether `name` is of the form StageName() gives.
bool IsStageName(const std::string& name);
// Makes the directory; false after an ERR line.
bool StageOpen();
// Copies the file at `path` in under its lock, and takes the digest of
// what it wrote; `name` is the copy's name there. False after an ERR line.
bool StageCopy(const std::string& path, std::string& name);
// Removes the copy once the archiver has taken it.
void StageDrop(const std::string& name);
// A record's program as a command in the staging directory must name it: a
// relative path such as ./zip is one of the main directory.
std::string StageProgram(const std::string& field);
// Runs an archiver's command line in the staging directory.
std::uint8_t StageRun(const std::string& line, int& status);
// Verifies the archive the archiver made there (ZIP and 7Z read in-process,
// any other by extraction with the record's extractor) and puts it in place
// of `archive`; false after an ERR line, and `archive` is as it was.
bool StageFinish(const ArchiveCommands& arc, const std::string& archive);
// Removes the directory and all in it (bye calls it too).
void StageRemove();
// Whether every file of `expected` is in the archive, whole and with its
// length and digest, and nothing else is; `why` says what is not so.
bool VerifyArchive(DosArchive& archive, const std::vector<StagedFile>& expected,
                   std::string& why);

// ---- dvx_gen: generations of the backup and the record of a run -----------
enum { kDefaultGenerations = 7, kMaxGenerations = 999, CODE_BAD_OPTION_GEN = 64 };
extern int KeepBackups;  // dated generations kept of each extension
// Takes --keep-backups N and --keep-backups=N out of the arguments; a value
// other than 0 to 999 ends the run with code 64 before anything is opened.
bool TakeKeepBackups(std::vector<char*>& args);
// The marker file's time, for the run's record and its generation's name.
void NoteMarkerTime();
// The archive this run put in place and the copies the archiver was given.
void NoteArchiveMade(const std::string& archive, const std::vector<StagedFile>& members);
// Before a new archive takes the name `archive`, the current one gets a
// second, dated name (its record and kept files first); false (logged, in
// ArchiveFault) when it could not, and the old archive then stays current.
bool KeepGeneration(const std::string& archive, const std::string& ext);
// Removes, by their exact names, the generations of `ext` past the newest
// KeepBackups, with their records.
void PruneGenerations(const std::string& ext);
// One list the final move replaced: its journal entry and the journal.
struct ReplacedList {
    const DosJournal* journal = nullptr;
    const DosJournalEntry* entry = nullptr;  // the journal's own, which outlives the record
    // A list written in a later round: the bytes it replaced, which no
    // journal of the run keeps any longer.
    const std::string* old_bytes = nullptr;
};
// Writes <archive>.DVX (or DVX-BU.NONE.DVX) after the final move.
// `not_recorded`: the move's lists that are not among `lists`.
void WriteRunRecord(const std::vector<ReplacedList>& lists, long long not_recorded);
std::string RecordNameOf(const std::string& archive);
// A record as read back.
struct GenList {
    std::string name, source;  // source: "archive", "K@<offset>", "K<n>" or "not-undoable"
    long long kept_at = -1;    // K@<offset>: where in the record's kept file
    long long written_size = 0, replaced_size = 0;
    std::uint64_t written_digest = 0, replaced_digest = 0;
    bool has_replaced_digest = false;
};
struct GenRecord {
    std::string name;     // the record's own path
    std::string archive;  // empty: no archive
    long long archive_size = 0;
    std::uint64_t archive_digest = 0;
    long long marker_s = 0, marker_ns = 0;
    long long replaced = 0, not_replaced = 0;  // in the record; of the move, not in it
    std::vector<GenList> lists;
    // An undo's marks after the end: it went over every list ("undone"),
    // and these it could not do ("not-done <name>"), to be tried again.
    bool undone = false;
    std::vector<std::string> not_done;
};
// Reads a record of the program's own; false, with `why`, for one that is
// not, or is damaged, cut short or of another version.
bool ReadGenRecord(const std::string& path, GenRecord& r, std::string& why);
// Whether the archive at `archive` is the one the record names, by length
// and digest.
bool RecordMatches(const GenRecord& r, const std::string& archive);
// Marks the record at `path` undone, with the lists still to do, in a new
// file forced to disk and renamed over it (its directory forced).
bool MarkRecordUndone(const std::string& path, const std::vector<std::string>& not_done);
// The file of a record line's "K@<offset>" or "K<n>" source, beside the record.
std::string KeptFileOf(const std::string& record, const std::string& source);
// The bytes a list had before the run, as the record keeps them beside it
// (either form of a kept copy), checked by the record's length and digest;
// false, with `why`, when they are not all there or differ.
bool ReadKeptCopy(const GenRecord& r, const GenList& l, std::string& bytes, std::string& why);
// The length and digest of a whole file.
bool FileDigest(const std::string& path, long long& size, std::uint64_t& digest);

// ---- dvx_recov: the recovery's own writes -------------------------------------
// A list that needs the archive's copy: missing, not a whole list, or too
// long for the journal to keep whole and still as the interrupted run wrote
// it (`partial`, its entry in the run's journal).
struct RecoveryNeed {
    std::string name;
    const DosJournalEntry* partial = nullptr;
};
struct RecoveryNeeds {
    std::vector<RecoveryNeed> lists;
    long unfinished = 0;  // lists left for the next start (a lock, a write)
    // No record names the run's lists: every list of the archive that is
    // missing or not whole gets its copy.
    bool unknown = false;
};
// What the recovery put back, for its line on standard error.
extern std::int32_t FromJournal, FromArchive;
// At start-up, before the run's journal: the recovery's own journals of a
// recovery cut off, each list they name settled under its lock.
void SettleRecoveryJournals();
// Whether the run's journal's end mark tells of the list `name` (not when a
// recovery's journal wrote it since).
bool RecoveryEndMarks(const std::string& name);
// Removed with the run's journal.
void RemoveRecoveryJournals();
// The lists the interrupted run wrote get their old form back from its
// journal, through the recovery's journal DIRVELOX.RJN; those that need the
// archive are added to `needs`. `left` are lists the settlement left as the
// BBS wrote them.
void UndoInterruptedRun(const DosJournal& found, const std::vector<std::string>& left,
                        RecoveryNeeds& needs);
// The lists the run's record names and DIRS.DAT, where missing or not whole.
void FindNeeds(const RunRecord& record, RecoveryNeeds& needs);
// The archive's copies (in `restore_dir`) of the needed lists, through the
// recovery's journal DIRVELOX.RJA.
void RestoreNeeds(const RecoveryNeeds& needs, const std::string& restore_dir);
// The run's journal as the start found and settled it.
const DosJournal& FoundJournal();

// ---- dvx_mine: text and date helpers, outside commands ---------------------
std::string StripNewline(const std::string& s);
std::string StripSpace(const char* field13);
std::string StripStar(const std::string& s);
std::string StripColor(const std::string& s);
std::string CenterText(const std::string& s);
std::uint8_t center(const std::string& s, std::uint8_t width);
std::uint8_t FileExist(const std::string& name);
// What is kept of a line read from a text input; a longer line is said once
// per file with LineCut, and the rest of it skipped.
constexpr std::size_t kLineKept = 4096;
void LineCut(const std::string& file);
std::int32_t DateToDaten(const std::string& date);
std::string daten_to_date(std::uint32_t dt);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap);
// Bytes below 32 and 127 as "?": a text from data that goes into the log or
// the report can neither move the terminal that shows it nor forge a line.
std::string Printable(const std::string& s);
// VFormat with the texts of %s and %c made Printable; the format's own text
// (its line ends, the fix mark) is kept.
std::string VFormatPrintable(const char* fmt, va_list ap);
std::uint8_t SystemExecute(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
// SystemExecute of a whole line, with the command's exit status (-1 when the
// host could not tell). Without a terminal on standard output, what the
// command prints goes into the log.
std::uint8_t SystemRun(const std::string& line, int& status);
// SystemRun with the command started in the directory `dir`.
std::uint8_t SystemRunIn(const std::string& dir, const std::string& line, int& status);
// Logs the ERR line of a failed start or file access, and gives its text
// ("" for an error that it does not explain).
std::string SystemError(int Error, const std::string& File);
// A directory path with exactly one trailing separator.
std::string WithSep(const std::string& dir);
// The data directory without its trailing separator (a COPY destination).
std::string DataDirNoSep();
// Logs an ERR line when DATA_dir is missing or no directory, and keeps why
// in DataDirFault.
void CheckDataDir();
// Where a run first needs a file of the data directory: a missing one ends
// the run with `code` and a reason that names the directory, not the file.
void StopIfNoDataDir(std::uint8_t code);
// True when an area's `filename` names one file of its directory: no path
// separator, drive colon, "..", wildcard or control byte.
bool PlainFileName(const std::string& name);

// ---- dvx_scrn: screen writer and processing screen -------------------------
void dcrlt(std::uint8_t direct, std::uint8_t color, std::uint8_t row,
           std::uint8_t line, const char* text, ...)
    __attribute__((format(printf, 5, 6)));
void direct_write(std::uint8_t attr, std::uint8_t x, std::uint8_t y,
                  const char* s, ...) __attribute__((format(printf, 4, 5)));
void DrawProcessingScreen(const std::string& cls, long numdirs);
void ShowDirectory(const char* name41, long index);
void ShowQuietLine(bool quiet);
void ShowEntry(const char* filename13, long number, long count);
void ScreenShow();  // puts the page on the terminal when due
bool ScreenLive();  // a terminal shows the page: its texts are worth writing
void ScreenEnd();   // last update of the page, cursor back

// ---- dvx_sw: switches, inclusion file, file sharing ------------------------
void ReadSwitches(MainSettings& m, int NumberParameters, char** Switch);
void CreateInclusion(const std::string& FileName);
// LockWait from the environment; a value that is no number of seconds is
// logged and the default kept.
void ReadLockWait();
std::uint8_t share_installed();
void CheckInclusionFile(MainSettings& m);
bool Selected(const MainSettings& m, const std::string& filename);

// ---- dvx_usr: user list lookup --------------------------------------------
std::string CheckUserNum(std::int16_t UserNumber,
                         const std::string& UserListFile);

// ---- dvx_text: help screens -------------------------------------------------
// The two pages of /?, as the program always showed them.
void Help();
// The usage of --help and -h: the command line of this system, printed
// whole, for a terminal, a pipe or a pager alike.
void LinuxHelp();

// ---- dvx_wwiv: the data directory's source, WWIV 5's config.json, dirs.json --
// --chain PATH or --chain=PATH: the chain file to read instead of CHAIN.TXT
// (WWIV 5 appends a node's chain.txt to its nightly command).
struct ChainOption {
    bool given = false;       // --chain was given (the last one counts)
    std::string path;         // its value as given; empty when it had none
    std::vector<char*> rest;  // every other argument, argument 0 first, then a null
};
// Takes --chain and its value out of the arguments, so that the switch
// reader never sees them.
ChainOption TakeChainOption(int NumberParameters, char** Switch);
// Sets DATA_dir (with its trailing separator) from --chain, else CHAIN.TXT,
// else config.json in the main directory; ends the run when none can name it.
void FindDataDir(const ChainOption& chain);
// What config.json says of USER.LST's record length when it is not the
// 1024 bytes the user lookup reads; empty when it agrees or was not read.
std::string UserRecLenMismatch();
// UTF-8 as the JSON parser takes it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(const std::string& s);
// One area of the run's area table; its flag beside the record, where it
// takes no padding.
struct TableArea {
    DirectoryRec rec;      // what the pass reads of it
    bool utf8 = false;     // its texts are dirs.json's, UTF-8 as parsed
    std::string filename;  // its list's base name: what selects it and the log shows
    std::string fault;     // why it cannot be worked on; empty when it can
};
// The areas of dirs.json in its order; false, after an ERR line that says
// why (its text in `fault`, when given), when it cannot be read, is not JSON
// or holds no "dirs" array.
bool ReadDirsJson(const std::string& path, std::vector<TableArea>& areas, long long& length,
                  std::string* fault = nullptr);
// Logs one line for each position at which the two tables differ.
void CompareAreaTables(const std::vector<TableArea>& json_areas,
                       const std::vector<DirectoryRec>& dat);

// ---- dvx_pass: directory pass and entry checks ----------------------------
// The area table of the run: dirs.json when the data directory holds one
// (the host reads it first), else DIRS.DAT. Read once a run, at its first
// use; a table that cannot be read ends the run (codes 10, 11 and 12).
struct AreaTable {
    std::vector<TableArea> areas;
    std::string path;  // the file it was read from
};
const AreaTable& RunAreaTable();
void ForgetAreaTable();  // a run starts without one
[[noreturn]] void DirectoryPass(MainSettings& m);
// The report could not be opened or written whole: the run is no normal one.
extern std::int32_t ReportFaults;
// The signal that ended the pass (0 for none), and the areas it left.
extern int PassEndedBy;
extern long AreasNotWorked;
void CheckEntry(MainSettings& m, const DirectoryRec& dir, UploadsRec& rec,
                const std::string& RealFile);
// A list of the other build: its length and its header's count tell, and
// this build never reads its entries.
bool OtherBuildsList(long long length, std::uint32_t header_count);

// ---- dvx_list: which list an area names, which file an entry names ---------
// The file an entry names: `filename` without its blanks and then without a
// trailing "." (WWIV 5 stores readme as "README  .   " and finds it so).
std::string EntryFileName(const char* filename13);
// A WWIV 5 tree: config.json in the main directory or dirs.json in the data
// directory.
bool Wwiv5Tree();
// The list the BBS reads for an area: <filename>.dir on a WWIV 5 tree (as
// dirs.json spells it), <filename>.DIR elsewhere.
std::string ExactListName(const std::string& filename);
// An area's list as the run finds it.
// One for each area of the table: the flags last, where they take no padding.
struct AreaListName {
    std::string name;       // the name on disk the run works on (exact, or a stand-in)
    std::string fault;      // why the area is passed over (an ERR line's text)
    long work_number = -1;  // its work copy's number when its name alone is another's
    long shared_with = -1;  // the earlier area whose list is the same file
    bool chosen = false;    // the run works on the area (selected, a plain name)
    bool missing = false;   // no list at all under any name
    bool no_file = false;   // a directory, a FIFO or a device at its name
    bool backed_up = false; // given to the archiver already
    // Its work copy's name, no other area's in any case.
    std::string work() const {
        return work_number < 0 ? name : name + "." + std::to_string(work_number);
    }
};
// The lists of the run's areas, in the table's order: found once, before the
// backup (which logs the ERR line of two areas that share one file).
const std::vector<AreaListName>& RunListNames(const MainSettings& m);
void ForgetListNames();
// The lists of every area of the table, selected or not, found as the run's
// are (a list that an earlier area's is too is marked, not logged).
std::vector<AreaListName> TableListNames();
// The lists the backup takes for an inclusion name: each file once, never
// one that is no file (which is logged).
std::vector<std::string> BackupLists(const std::string& filename);

// ---- dvx_undo: --undo -------------------------------------------------------
// --undo [--force]: the lists the run of the current DVX-BU.<ext>'s record
// replaced are given back the bytes it replaced, in place, under their locks,
// through the undo's own journal (DIRVELOX.UJN in the data directory).
extern bool UndoAsked;
// Takes --undo and --force out of the arguments (argument 0 first, then a
// null); RefuseLoneForce ends a run given --force without --undo (code 64).
void TakeUndo(std::vector<char*>& args);
void RefuseLoneForce();
// The options' log lines.
void UndoBegins();
// At start-up, first of the journals: a cut-off undo's lists each end as
// they were before it or as it put them back.
void SettleUndoJournal();
// After the settlement and the crash-recovery check: the undo, which ends
// the run. `Switch` holds the switches (only /C<ext> is read).
void RunUndoIfAsked(int NumberParameters, char** Switch);
// The mode and owner a list made anew gets, as the recovery gives them.
DosWriteHow MadeListHow();
// The table's extractor for `Extension` run on `archive` in `dir`.
bool ExtractInto(const std::string& Extension, const std::string& archive,
                 const std::string& dir);

// ---- dvx_dry: --dry-run ----------------------------------------------------
// A run that goes through start-up and the pass as a real one, and writes
// nothing in the BBS tree but the log and the report.
extern bool DryRun;
// Takes --dry-run out of the arguments (argument 0 first, then a null), so
// that the switch reader and the command-line echo never see it.
bool TakeDryRun(std::vector<char*>& args);
// The log's line at the start of a dry run.
void DryRunBegins();
// A dry run that finds what an interrupted run or a recovery left ends
// here with code 8: it may settle and recover nothing.
void DryRunStopIfPending();
// After the switches: a dry run keeps what a real run would write, and
// turns the writer of lists and the backup off.
void DryRunTakesOver(MainSettings& m);
// Entries of the current list that a real run would change or drop; the
// list's end, whose count stands only when it was worked on to its end.
void CountEntryChange(long n = 1);
void CountListEnd(bool worked);
// bye's last log line of a dry run, and the head of its summary line.
void DryRunEnds();

// ---- dvx_json: the run's account for scripts (--json FILE) -----------------
// --json FILE or --json=FILE: a JSON account of the run, written at its
// ending (after the log is open; never for code 25) beside FILE and renamed
// over it. Its keys are those of doc/json-keys.tsv.
struct JsonOption {
    bool given = false;       // --json was given (the last one counts)
    std::string path;         // its value as given; empty when it had none
    std::vector<char*> rest;  // every other argument, argument 0 first, then a null
};
// Takes --json and its value out of the arguments, so that the switch reader
// never sees them: the value is a path, whatever it begins with.
JsonOption TakeJsonOption(int NumberParameters, char** Switch);
// The run's start, once the log is open: FILE (relative to the main
// directory), the time, and the arguments as given (`argv`, all of them)
// told apart from the switches (`switches`, the ones left for the reader).
void JsonBegin(const JsonOption& json, int argc, char** argv, char* const* switches);
// Forgets the account: a run starts with none.
void JsonForget();
// Text encoders for the account's values: bytes of the BBS's files by code
// page 437; a text WWIV 5's JSON gave, as parsed; a name from disk or the
// command line, as UTF-8 where it is, else by code page 437.
std::string JsonCp437(const std::string& bytes);
std::string JsonUtf8(const std::string& text);
std::string JsonName(const std::string& name);
std::string JsonNumber(long long n);
std::string JsonBool(bool b);
// What the pass finds of an entry or a list; each kind is one line of the
// table in dvx_json.cpp, and its facts are documented in doc/json-keys.tsv.
enum JsonKind {
    JSON_SIZE,
    JSON_DATE,
    JSON_DATE_CHANGE,
    JSON_UPLOADER,
    JSON_DOWNLOADS_ZEROED,
    JSON_DESCRIPTION_CUT,
    JSON_FILE_NOT_FOUND,
    JSON_STAT_ERROR,
    JSON_DUPLICATE_DROPPED,
    JSON_BEYOND_COUNT,
    JSON_CUT_ENTRY,
    JSON_REMOVED,   // --remove-missing took the entry out
    JSON_KEPT,      // --remove-missing kept an entry whose file is not found (why)
    JSON_GUARD,     // --remove-missing removes nothing from the area (why)
    JSON_EXT,       // the area's .ext: what it holds that WWIV 5 mishandles
    JSON_ADDED,     // --add-new made the file an entry
    JSON_NOT_ADDED, // --add-new left the file, or the area, as it is (why)
    JSON_DUPLICATE, // another area has an entry of the same name
    JSON_KINDS
};
struct JsonFact {
    const char* key;
    std::string value;  // made by an encoder above
};
// A finding of the current area: of the entry named `entry` (its name from
// the list), or of the whole list when `entry` is empty.
void JsonFinding(JsonKind kind, const std::string& entry, const std::vector<JsonFact>& facts);
// Whether the run keeps findings for its account: without it their facts
// need not be made.
bool JsonFindingsKept();
// How an area of the table fared.
enum JsonState { JSON_WORKED, JSON_PASSED_OVER, JSON_NOT_THERE, JSON_NOT_SELECTED, JSON_NOT_REACHED };
// The pass begins: every area of the table not reached yet, or not selected.
void JsonPassBegins(const MainSettings& m);
// The pass begins the area at `index` of the table: worked, unless said;
// -1 once the pass is over (a list worked on again later is told by it).
void JsonAreaBegins(long index);
// The current area's list as found (its data directory name) and the
// entries it holds; the entries its rewritten list holds.
void JsonAreaList(const std::string& name, long entries);
void JsonAreaWritten(long entries);
// The current area did not fare as worked: why (an ERR line's text).
void JsonAreaState(JsonState state, const std::string& why);
// The pass ended before it reached the areas still not reached: why.
void JsonPassEnds(const std::string& why);
// The final move did not bring the list `name` into the data directory.
void JsonListKept(const std::string& name);
// Writes the account of the ending; "" when it was written or not asked
// for, else the text of the ERR line that says why it could not be.
std::string JsonAccount(std::uint8_t code, const std::string& reason, const std::string& cause);

// ---- dvx_fold: a directory's names by folded form ------------------------
// The names of a directory grouped by their folded form (A to Z only, as DOS
// folds); every entry of an area is looked up in them, with no copy made.
class FoldedNames {
public:
    void Assign(const std::vector<std::string>& names);
    // The group of a folded name, or -1.
    long Find(const char* folded, std::size_t n) const;
    // The group of `name` once folded, or -1.
    long Find(const std::string& name) const;
    // The group of the file an entry names (EntryFileName's rule), or -1.
    long FindEntry(const char* filename13) const;
    // The group of the i-th name given, and how many names it has.
    long GroupOf(std::size_t i) const { return of_name_[i]; }
    long Count(long group) const { return count_[static_cast<std::size_t>(group)]; }
    std::size_t Groups() const { return folded_.size(); }

private:
    long Add(const std::string& folded);
    std::vector<std::string> folded_;   // per group
    std::vector<long> count_;           // per group
    std::vector<long> of_name_;         // per name given
    // A name short enough is held in its slot, as two words compared at
    // once: a look-up reads one place.
    static constexpr std::uint8_t kLong = 0xFF;
    static constexpr std::size_t kHeld = 16;
    struct Slot {
        std::uint32_t hash = 0, group = 0;  // group + 1, 0 for none
        std::uint64_t word[2] = {0, 0};     // the name, zero-padded
        std::uint8_t size = 0;              // of the name held here, kLong for none
    };
    std::vector<Slot> table_;  // open addressing
};
// The folded table of a directory's names, made once when the removals and
// the additions of an area both ask for the same listing.
std::shared_ptr<const FoldedNames> FoldedListing(const std::vector<std::string>& names);

// ---- dvx_rmv: --remove-missing, and the account of an area's .ext ----------
enum { REMOVE_OFF, REMOVE_GUARDED, REMOVE_ALL };
extern int RemoveMissing;
// Takes --remove-missing and --remove-missing=all out of the arguments, as
// --dry-run is taken; any other value is left for the option check.
bool TakeRemoveMissing(std::vector<char*>& args);
// After the switches: the option makes the run a changing one.
void RemoveMissingTakesOver(MainSettings& m);
// Whether the run looks for the files of the area's entries to remove them.
bool RemovalsLook(const DirectoryRec& dir);
// Gives each of the list's entries, read again, to the function until it
// returns false; false when the list could not be read so.
using EntryScan = std::function<bool(const std::function<bool(const char*)>&)>;
// An area's removals: its guards are judged before its first entry, and its
// .ext, when it has one, is read and reported on (at the end of the area).
void RmvAreaBegin(const TableArea& area, const AreaListName& names, const EntryScan& scan);
// Whether an examined entry (number `entry` of its list) leaves the list
// (its fix line is logged).
bool RmvEntryGoes(const UploadsRec& rec, long entry);
void RmvAreaEnd(bool read_whole);

// ---- dvx_diz: a new file's description from its FILE_ID.DIZ --------------------
enum { DIZ_DESCRIPTION_MAX = 55, DIZ_EXTENDED_LINES = 99, DIZ_EXTENDED_MAX = 10000 };
// What a FILE_ID.DIZ says, by WWIV 5's rules.
struct DizText {
    bool found = false;       // it has a line with an ASCII letter
    std::string description;  // that line, trimmed, at most DIZ_DESCRIPTION_MAX
    std::string extended;     // the lines after it, each followed by LF
    int lines = 0;            // how many those are
    bool cut = false;         // lines past DIZ_EXTENDED_LINES or DIZ_EXTENDED_MAX left out
};
DizText DizFromBytes(const std::string& cp437);
// A name whose extension says the file is an archive libarchive reads.
bool DizMustBeArchive(const std::string& name);
enum DizOutcome { DIZ_DESCRIBED, DIZ_NO_DESCRIPTION, DIZ_REFUSED };
struct DizResult {
    DizOutcome outcome = DIZ_NO_DESCRIPTION;
    DizText text;             // when DIZ_DESCRIBED
    std::string member;       // the member it came from
    bool member_cut = false;  // only its first DOS_DIZ_MAX_BYTES were read
    std::string why;          // why there is none, or why refused
};
// The description of the file at `path`, whose name on disk is `name`; read
// from `held` when it holds the file.
DizResult DizDescribe(const std::string& path, const std::string& name,
                      DosHeldFile* held = nullptr);
// --add-new: why the file `name` of the directory `dir` is not added (its
// archive refused), or "" when it may be; `held`, when it holds the file,
// is read instead of opening its name again.
std::string DizRefusal(const std::string& dir, const std::string& name,
                       DosHeldFile* held = nullptr);
// The new entry's description, and its extended description added to the
// .ext unit of the area whose filename is `area` (mask 0x0800) where the BBS
// will show it; DizTell() then logs what was said of it.
void DizDescribeEntry(const std::string& dir, const std::string& name, const std::string& area,
                      UploadsRec& rec);
void DizTell();
// ---- dvx_ext: an area's .ext written as its list is ---------------------------
// A record of a .ext: 13 bytes of name, a signed 16-bit length, its text.
struct ExtRecordAt {
    std::string name;            // up to the first NUL
    std::size_t at = 0, size = 0;  // its bytes, head included
    int len = 0;
};
struct ExtParse {
    std::vector<ExtRecordAt> records;  // the well-formed ones, in order
    bool well_formed = true;
    std::string why;       // what is not, when not
    std::string bad_name;  // the name of a record whose length is wrong
};
// The records of a .ext's bytes, up to the first that is not well formed.
bool ExtRecords(const std::string& bytes, ExtParse& parsed);
// A record as the host writes it (a text longer than 32,767 bytes is cut).
std::string ExtRecordBytes(const std::string& name, const std::string& text);
bool IsExtName(const std::string& name);
// Whether the file under exactly that name is there and a well-formed .ext.
bool ExtWellFormedAt(const std::string& path);
// The area's .ext in the data directory by the rule of the lists ("" for
// none); `fault` says why it is in doubt (a case variant in its place or
// beside it).
std::string ExtFileName(const std::string& filename, std::string& fault);
// Whether the run may change the area's .ext (it is then read for a change,
// backed up and in the run's record); one place for every option that does.
bool ExtMayChange(const DirectoryRec& dir);
// The .ext of an area a run may change, for the backup ("" for none).
std::string ExtToBackUp(const TableArea& area);
// The work copies of the .ext files the pass may make, for the run's record.
std::vector<std::string> ExtWorkCopies(const MainSettings& m);
// Reads the .ext for a change: once its change time is 2 seconds old (the
// lock let go), under its lock and checked again there, waiting at most
// DVX_LOCK_WAIT; false with the ERR line's text.
bool ExtReadForChange(const std::string& path, std::string& bytes, DosFileId& seen,
                      std::string& why);
// The same wait before the .ext is written; false when it is not 2 seconds
// old within DVX_LOCK_WAIT.
bool ExtStoodStill(const std::string& path);
// Before the .ext `name` in `dir` is written: one the run makes (`made`) is
// made with the owner, group and mode of its list; any other waits to stand
// still (ExtStoodStill). False, with the ERR line, when it is not written.
bool ExtReadyToWrite(const std::string& dir, const std::string& name, const std::string& list,
                     bool made);
// Whether a .ext of that identity (taken under its lock) stands still.
bool ExtStill(const DosFileId& id);
// The current area's .ext unit, from its read for a change to the area's
// end: entries removed and kept by name, records added; at the end, when the
// area's list is in the move and the .ext changes, the new .ext goes into
// the journal and the move just before its list (else the list leaves the
// move: it keeps its removed entries).
void ExtUnitBegin(const AreaListName& names, const std::string& ext, const std::string& bytes,
                  const DosFileId& seen, const ExtParse& parsed);
// The unit of an area without a .ext: one under its exact name is made in
// the move if records are added (journaled as one that was not there).
void ExtUnitBeginMade(const AreaListName& names, const std::string& filename);
// The exact name of the .ext made for the area's list `filename`.
std::string ExtMadeName(const std::string& filename);
void ExtEntry(const std::string& name, bool gone);
// Adds a record (an added entry's extended description) to the current
// area's unit; false when the area has no unit open for a change.
bool ExtAddRecord(const std::string& name, const std::string& text);
// Whether the current area's unit holds a record of `name`, read or added.
bool ExtUnitHolds(const std::string& name);
void ExtUnitEnd();
// For a .ext in the move: the list it goes with ("" for any other file).
std::string ExtUnitList(const std::string& name);
void ForgetExtUnits();
// After a settlement (forms by entry): a list and its .ext of one journal
// are left both old or both new; the one written alone gets its old form.
void ExtSettleUnits(const DosJournal& journal, const std::vector<DosListForm>& forms);

// ---- dvx_add: --add-new, the files found in the areas' directories ---------
extern bool AddNew;
// Runs whose uploader has no name in the user list: they add nothing, code 8.
extern std::int32_t AddFaults;
// Takes --add-new and --uploader N (--uploader=N) out of the arguments; a
// user number that is not from 1 to 65535 ends the run with code 64.
bool TakeAddNew(std::vector<char*>& args);
// After the switches: the option makes the run a changing one, and the
// uploader, DVX_ADD_AFTER and the nodes' uploads are looked at (a user list
// that cannot be opened ends the run with code 14).
void AddNewTakesOver(MainSettings& m);
// Whether the run looks at the area's files to add them.
bool AddLooks(const DirectoryRec& dir);
// An area's additions: whether it takes its directory's new files, and the
// names the directory's other areas list, judged before its first entry.
void AddAreaBegin(const MainSettings& m, const TableArea& area, const AreaListName& names);
// Each entry the area's rewritten list keeps.
void AddEntryKept(const UploadsRec& rec);
// After the list's last entry: the new files, each logged, inserted after the
// header of `out` (when the run writes one; `ok` cleared when that failed).
// Gives how many were added.
long AddNewEntries(DosFile* out, bool* ok);
// A list worked on again in a round (`bytes` as reworked) gets the entries
// the pass made for it, where it does not list their files by now.
void AddToRound(const std::string& list, const DirectoryRec& dir, std::string& bytes);

// ---- dvx_dupe: names that are entries of more than one area --------------
// With --add-new every entry of every area of the table (selected or not) is
// indexed once a run by its file's name (EntryFileName), without regard to
// case; each entry the pass keeps in a worked-on list, and each file added,
// whose name another area has too is a finding of kind duplicate, counted in
// the log's line of the area. Nothing is removed or refused for it, and the
// summary line does not count it.
bool DupesLook();  // the run looks for them: --add-new
// Reads every area's list, only reading it, each piece under its lock; an
// area whose list cannot be read is said once and its names are not in it.
void DupeIndexBuild();
// The areas other than `area` (indexes in the table, sorted) that have an
// entry named `name`, in the index or added this run.
std::vector<long> DupeOtherAreas(long area, const std::string& name);
// The pass begins the area at `index` of the table.
void DupeAreaBegins(long index);
// An entry the current area's list keeps.
void DupeEntry(const UploadsRec& rec);
// The entry of a file the run adds to the current area.
void DupeAdded(const UploadsRec& rec);
// The area's line in the log, when it has any.
void DupeAreaEnds();
void DupeForget();

// ---- dirvelox: start-up ----------------------------------------------------
// The name the program was started by, without its directory.
extern std::string ProgramName;
[[noreturn]] void DirveloxMain(int NumberParameters, char** Switch);

#endif
