// The DOS services that DIRVELOX uses, provided on POSIX.
//
// The program's modules speak DOS: paths with backslashes and drive letters,
// file names in any case, text files with CR LF line ends, attribute tests,
// find first/next with wildcards, COMMAND.COM, the keyboard, and a text screen
// of 80x25 character cells. This layer gives them those services and is the
// only code that includes POSIX headers. Every system call goes through the
// seam of syscall.h, so a test can make the Nth write fail.
//
// Conventions: a call that can fail returns bool (true for success) and
// leaves a DOS error code (DOSERR_*) in its `err` argument or in
// dos_last_error(). errno never crosses this header.
//
// Names (resolved once, before any host call):
//   - `\` and `/` both separate components.
//   - "C:\X" stands for $DVX_DRIVE_C followed by "/X"; a drive without a
//     variable names nothing (DOSERR_PATH_NOT_FOUND).
//   - A component missing under its exact name matches its case variants; the
//     first in sorted order wins. Creating or replacing a file whose name exists
//     in another case replaces that file.
#ifndef DVX_DOS_H
#define DVX_DOS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- DOS error codes ------------------------------------------------------
enum : int {
    DOSERR_NONE = 0,
    DOSERR_FILE_NOT_FOUND = 2,
    DOSERR_PATH_NOT_FOUND = 3,
    DOSERR_TOO_MANY_FILES = 4,
    DOSERR_ACCESS_DENIED = 5,
    DOSERR_INSUFFICIENT_MEMORY = 8,
    DOSERR_BAD_ENVIRONMENT = 10,  // argument list too long
    DOSERR_BAD_FORMAT = 11,       // not an executable
    DOSERR_WRITE_PROTECT = 19,    // a read-only file system
    DOSERR_WRITE_FAULT = 29,
    DOSERR_READ_FAULT = 30,
    DOSERR_GENERAL_FAILURE = 31,
    DOSERR_LOCK_VIOLATION = 33,   // another program holds the file's lock
    DOSERR_DISK_FULL = 39,
    DOSERR_FILE_EXISTS = 80,
    DOSERR_INTERRUPTED = 95,
    // Not a DOS code: the file is no longer the one that was read (another
    // program wrote, replaced or removed it).
    DOSERR_FILE_CHANGED = 256,
    // Not a DOS code: the journal's copy of a list fails its digest.
    DOSERR_JOURNAL_DAMAGED = 257,
    // Not a DOS code: an archive that cannot be read (damaged, cut short, a
    // member whose CRC does not match, or no archive of a known kind).
    DOSERR_BAD_ARCHIVE = 258,
    // Not a DOS code: a file with DOS's read-only attribute that a replace
    // keeps as it is.
    DOSERR_READ_ONLY = 259,
};

// The DOS error of the last failed call of this layer.
int dos_last_error();
// A short English reason for a DOS error code ("disk full").
const char* dos_error_text(int doserr);

// ---- Names and paths ------------------------------------------------------
// The host path that a DOS path names. For a path that does not exist the
// missing components are kept as given (a file about to be created).
bool dos_resolve(const std::string& path, std::string& host, int& err);
// The host path with the directories resolved and the last name kept as
// written, whatever case variants of it lie beside it.
bool dos_resolve_as_named(const std::string& path, std::string& host, int& err);
// True when `path` begins with a drive letter and a colon.
bool dos_has_drive(const std::string& path);
// True for a path separator, `\` or `/`.
bool dos_is_sep(char c);

// ---- Files, attributes and directories -------------------------------------
enum : unsigned {
    DOS_ATTR_NORMAL = 0x00,
    DOS_ATTR_READONLY = 0x01,
    DOS_ATTR_HIDDEN = 0x02,
    DOS_ATTR_SYSTEM = 0x04,
    DOS_ATTR_DIRECTORY = 0x10,
    DOS_ATTR_ARCHIVE = 0x20,
};
// Whether the name itself is a symbolic link (it is not followed).
bool dos_is_link(const std::string& path);
// Existence by attributes: files of any kind and directories exist.
bool dos_exists(const std::string& path, int& err);
bool dos_exists(const std::string& path);
// A switch file that the operator may create or remove at any moment, asked
// about again and again: the name as written costs one status call a
// question, and so does a case variant once found; a variant that has not
// been found is looked for by reading the directory at most once a second.
bool dos_switch_file_exists(const std::string& path);
bool dos_get_attr(const std::string& path, unsigned& attr, int& err);
// Only DOS_ATTR_READONLY has a meaning on POSIX (the owner's write bit).
bool dos_set_attr(const std::string& path, unsigned attr, int& err);
// The size of a file by its status.
bool dos_file_size(const std::string& path, long long& size, int& err);
// The size of a regular file, from one status call. Anything else at the
// path (a directory, a device, a pipe) is no file: DOSERR_FILE_NOT_FOUND, as
// DOS would say.
bool dos_regular_file_size(const std::string& path, long long& size, int& err);
bool dos_delete(const std::string& path, int& err);
// Deletes one of the program's own files (marker, journal, record) whatever
// its mode: the read-only rule is for the BBS's files. A link at the name is
// removed, never its target. A missing file is no error.
bool dos_delete_own(const std::string& path, int& err);
bool dos_getcwd(std::string& path, int& err);
// A directory of the program's own; an existing one is no error.
bool dos_mkdir(const std::string& path, int& err);
// Removes an empty directory.
bool dos_rmdir(const std::string& path, int& err);
bool dos_chdir(const std::string& path, int& err);
// The names in a directory as they are (no status asked of any), sorted;
// empty when it cannot be read.
std::vector<std::string> dos_dir_names(const std::string& dir);
// The same names, each with what the listing itself tells of it: whether it
// is a regular file, and then its device and inode (no status call).
struct DosDirEntry {
    std::string name;
    bool regular = false;
    std::uint64_t device = 0, inode = 0;
};
std::vector<DosDirEntry> dos_dir_entries(const std::string& dir);
// Why `dir` cannot serve as a directory of files: DOSERR_PATH_NOT_FOUND
// (missing), DOSERR_FILE_EXISTS (something else at its name),
// DOSERR_ACCESS_DENIED (it cannot be read); DOSERR_NONE when it can.
int dos_dir_fault(const std::string& dir);
// Whether the file at `path` (found in any case, as dos_regular_file_size
// finds it) is gone: DOSERR_FILE_NOT_FOUND or DOSERR_PATH_NOT_FOUND only when
// no name of it is there at all; DOSERR_NONE for a regular file;
// DOSERR_FILE_EXISTS for a name that holds no file (a directory, a FIFO, a
// device, a link that leads nowhere); else the error of the look-up.
int dos_file_gone(const std::string& path);
// The names in `dir`, unsorted, and in `odd` those of them that may be no
// regular file (a link, a directory, a FIFO, a device, or of a kind the
// listing does not tell); false when it cannot be listed.
bool dos_dir_names(const std::string& dir, std::vector<std::string>& names,
                   std::vector<std::string>& odd);
// Whether two paths name the same directory (identity, not text).
bool dos_same_dir(const std::string& a, const std::string& b);
// Every file of the directory whose name is the last component of `path` in
// some case, as paths (the directory part of `path` and the name on disk).
std::vector<std::string> dos_case_variants(const std::string& path);
// Gives the file that `path` names (in any case) exactly the name written in
// `path`: "DVX-BU.ZIP" renames dvx-bu.zip. A file already so named is left.
bool dos_rename_case(const std::string& path, int& err);
// The time of the last change of a file's contents, in nanoseconds.
bool dos_mtime_ns(const std::string& path, long long& ns, int& err);
// What the name itself is (never followed through a link): its kind, size
// and times, and whether the run's user can open it for reading.
struct DosFileFacts {
    bool regular = false, link = false, directory = false, readable = false;
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0;  // last change of its contents
    long long ctime_s = 0;                // last change of the file, its moves too
};
// A regular file that dos_file_facts could open, held open from that open:
// what is read of it next (its DIZ) is read from the very file judged, and
// its name is not opened again. Closed when it goes.
class DosHeldFile {
public:
    DosHeldFile() = default;
    ~DosHeldFile();
    DosHeldFile(const DosHeldFile&) = delete;
    DosHeldFile& operator=(const DosHeldFile&) = delete;
    bool held() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    void hold(int fd);  // the descriptor is its own from now on, at its start
    void release();
    // Whether nothing has been read through it yet (it is at its start);
    // false from the first asking on.
    bool first_use();

private:
    int fd_ = -1;
    bool unread_ = false;
};
bool dos_file_facts(const std::string& path, DosFileFacts& facts, int& err,
                    DosHeldFile* keep = nullptr);

// ---- Areas: name index and look-ahead --------------------------------------
// From dos_area_begin() to dos_area_end() a name missing under its exact
// case is looked up in an index of its directory, read once at the first
// miss; the layer drops the indexes itself whenever the program creates,
// renames or deletes a file or runs a command, and names made by someone
// else are seen from the next area on.
void dos_area_begin();
void dos_area_end();
// The directory (the work disk) whose index is kept from area to area rather
// than read again: the names the program makes there are added to it, and a
// name as written is always asked first, so only a case variant that someone
// else makes there during the run may be missed.
void dos_keep_names(const std::string& dir);
// The directory (the data directory) whose index is used from area to area,
// and outside areas, for as long as the directory itself is unchanged.
void dos_watch_names(const std::string& dir);
// On a network mount every status is a round trip: the pass names the files
// that it will ask dos_regular_file_size about next, in order, and a pool of
// threads asks ahead. The answers are taken in the pass's order, so a run
// does and says exactly what it would without (DVX_STAT_THREADS=0 turns the
// pool off, a number sets its size). A call still on its way when the pass
// no longer needs its answer is not waited for, and while the pass waits for
// one, a signal of the pass ends the wait (DOSERR_INTERRUPTED).
void dos_status_ahead(std::vector<std::string> paths);

// ---- Find first/next ------------------------------------------------------
// DOS wildcard match of a file name: case-insensitive, `*` and `?`, with the
// base name and the extension matched on their own ("*.DIR", "*.*").
bool dos_wildcard_match(const std::string& pattern, const std::string& name);
// The names (not paths) that match `pattern` (a directory prefix and a
// wildcard), in the order the search returns them. With DOS_ATTR_NORMAL the
// search finds plain, read-only and archive files: no directories, and no
// hidden files (a name beginning with "." counts as hidden).
std::vector<std::string> dos_find(const std::string& pattern, unsigned attr);

// ---- Locks and file identity ----------------------------------------------
// A BBS that runs beside us (WWIV 5 on Linux) holds flock(LOCK_EX) on a data
// file for as long as it has it open, reads included. We take the same lock
// to read a list and to replace it, so neither side sees the other's half-done
// work. A lock is waited for at most a bound, never for ever: one not granted
// in time is DOSERR_LOCK_VIOLATION; a wait that a signal of the pass cut off is
// DOSERR_INTERRUPTED. A file system without locks has no holder to wait for.

// What a file is, as far as another program's change shows: the same file
// (device and inode), its length, and its modification and status-change
// times to the nanosecond. No program can set the status-change time back.
struct DosFileId {
    std::uint64_t device = 0, inode = 0;
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0;
    long long ctime_s = 0, ctime_ns = 0;
};
bool operator==(const DosFileId& a, const DosFileId& b);
inline bool operator!=(const DosFileId& a, const DosFileId& b) { return !(a == b); }
// Makes the empty file `path` under its exact name (O_EXCL|O_NOFOLLOW: never
// one that is there, nor through a link) with the owner, group and mode of
// the file `like`, forced to disk with its directory; its identity in `made`.
bool dos_make_like(const std::string& path, const std::string& like, DosFileId& made, int& err);
// Removes the file `path` (its name as written, never through a link) under
// its lock, only while it is what `guard` has seen (DOSERR_FILE_CHANGED if not).
struct DosReplaceGuard;
bool dos_remove_if_same(const std::string& path, const DosReplaceGuard& guard, int& err);

// A digest of a file's bytes, fed in pieces cut anywhere. The status times
// alone do not prove that a file is unchanged: where the host stamps times
// by its clock tick, a write just after a read can leave them as they were.
class DosDigest {
public:
    void add(const void* data, std::size_t n);
    std::uint64_t value() const;

private:
    static constexpr int kLanes = 4;
    static constexpr std::size_t kBlock = 8 * kLanes;
    void blocks(const unsigned char* p, std::size_t n);
    std::uint64_t h_[kLanes] = {0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL,
                                0x94D049BB133111EBULL, 0x2545F4914F6CDD1DULL};
    std::uint64_t length_ = 0;
    unsigned char tail_[kBlock] = {};
    std::size_t tail_n_ = 0;
};

// What the file at `path` is (followed through a link), and whether it is a
// regular file: two names of one file have one device and inode.
bool dos_path_identity(const std::string& path, DosFileId& id, bool& regular, int& err);
// Waits `ms` milliseconds; a signal cuts the wait short.
void dos_sleep_ms(int ms);

// What the write of a list in place waits for and checks before it writes.
struct DosReplaceGuard {
    int wait_ms = 0;     // how long to wait for the lock on the list
    bool check = false;  // the list must still be `seen`
    DosFileId seen;
    bool has_digest = false;  // and hold bytes of this digest
    std::uint64_t digest = 0;
    bool keep_read_only = false;  // a read-only list is not replaced (DOSERR_READ_ONLY)
};

// One run at a time: flock(LOCK_EX|LOCK_NB) on the directory `dir` itself
// (no file is made for it), held until the process ends. Another holder is
// DOSERR_LOCK_VIOLATION; a file system without locks gives its own error.
bool dos_lock_dir(const std::string& dir, int& err);
// Lets go of every directory lock this process took (a harness that runs
// the program again in the same process starts with none).
void dos_unlock_dirs();

// ---- Streams --------------------------------------------------------------
// A DOS file stream. Modes are those of the C library with DOS's "t"/"b":
// "rt", "rb", "wt", "wb", "a+t", "a+b". In text mode a written "\n" reaches
// the file as CR LF, and reading, CR LF and a lone LF both arrive as "\n".
// `share` opens an existing file for reading with deny-none sharing (POSIX
// opens never deny, so it is the plain open). Every open stream is known to
// dos_close_all(), which the program's single exit calls.
enum DosOwnFault : int;  // the program's own files, below
struct DosOwnClear;
class DosFile {
public:
    DosFile();
    ~DosFile();
    DosFile(const DosFile&) = delete;
    DosFile& operator=(const DosFile&) = delete;

    bool open(const std::string& path, const char* mode, bool share = false);
    // One of the program's own files ("rt", "rb", or "at" to add to it), used only when the trust
    // rule of dos_open_own holds for the open file itself; `fault` says.
    bool open_own(const std::string& path, const char* mode, DosOwnFault& fault);
    // One of the program's own files made anew ("wt", "wb"), as
    // dos_create_own makes it; `cleared` says what lay at its name.
    bool create_own(const std::string& path, const char* mode, DosOwnClear& cleared);
    bool is_open() const;
    int error() const;  // DOS error of the last failed call
    bool close();       // flushes first; false when that failed

    // fgets: at most `max` characters, stopping after a line end; false at
    // the end of the file when nothing was read.
    bool read_line(std::string& line, std::size_t max);
    // A whole line, of which at most `keep` characters are kept (and its
    // line end): the rest up to the line end is skipped, never taken for
    // another line, and `cut` says so. False at the end of the file.
    bool read_whole_line(std::string& line, std::size_t keep, bool& cut);
    // Reads up to n bytes; returns how many arrived (0 at the end).
    std::size_t read(void* buf, std::size_t n);
    bool write(const void* buf, std::size_t n);
    bool puts(const std::string& s);
    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool seek(long long offset);
    bool rewind() { return seek(0); }
    long long length();  // the file length, as DOS filelength
    bool flush();
    bool sync();  // flush and force to disk
    // The open file's descriptor, its bytes written out first (-1 if none):
    // for a reader that must read the very file that was written.
    int descriptor();
    // flock(LOCK_EX) on the open file, waited for at most `wait_ms`; it is
    // held until unlock() or the stream is closed.
    bool lock(int wait_ms);
    // Lets the lock go. Bytes read ahead under it are dropped, so that every
    // byte read later comes from the file as it is under the next lock.
    bool unlock();
    // The identity of the open file, as its descriptor sees it.
    bool identity(DosFileId& id);

private:
    struct Impl;
    Impl* impl_;
};
// Flushes and closes every open stream (DOS flushall/fcloseall).
void dos_close_all();

// The verified, atomic copy of one file into a directory: the copy is
// written beside its destination under a temporary name, forced to disk,
// compared byte for byte with its source and renamed over the destination
// (the destination's existing case variant, if any). A read-only
// destination is not replaced (DOSERR_ACCESS_DENIED). On failure the
// destination is unchanged and no temporary file remains, and `at_dest`
// (when given) tells whether the failure was the destination's rather than
// the source's. Not for the BBS's lists, which keep their inode: see the
// journal below.
bool dos_copy_verified(const std::string& src, const std::string& destdir,
                       int& err, bool* at_dest = nullptr);
// Forces a directory's entries to disk.
bool dos_sync_dir(const std::string& dir, int& err);
// The temporary copies that dos_copy_verified left in `dir` when the process
// was killed before it could rename or remove them: names, not paths, and
// only those of its own name form.
std::vector<std::string> dos_copy_leftovers(const std::string& dir);

// ---- Owners -----------------------------------------------------------------
struct DosOwnership {
    unsigned long uid = 0, gid = 0;
    unsigned mode = 0;  // permission bits
};
// The owner, group and mode of what `path` names (a link is followed).
bool dos_ownership(const std::string& path, DosOwnership& o, int& err);
// The size of the regular file under the very name `path` gives (a case
// variant beside it is another file).
bool dos_exact_file_size(const std::string& path, long long& size, int& err);
// Whether the run's user belongs to the group `gid`.
bool dos_in_group(unsigned long gid);

// ---- The program's own files ------------------------------------------------
// A file that the program made for itself (the journal, the record, the
// marker, its temporary files) is trusted at a later start only when it is
// a regular file, not a link, owned by the run's user or root and writable
// by its owner only.
enum DosOwnFault : int {
    DOS_OWN_OK,
    DOS_OWN_MISSING,   // nothing at the name
    DOS_OWN_LINK,      // a symbolic link (never followed)
    DOS_OWN_NOT_FILE,  // a directory, a FIFO, a device, or it cannot be opened
    DOS_OWN_OWNER,     // neither the run's user's nor root's
    DOS_OWN_WRITABLE,  // its group or others may write it
};
const char* dos_own_fault_text(DosOwnFault f);
// Opens what lies at `path` (O_NOFOLLOW, never waiting on a FIFO) and judges
// it by its descriptor: a descriptor only when `fault` is DOS_OWN_OK, else -1
// (`err` set when the open failed for another reason than the fault).
int dos_open_own(const std::string& path, int flags, DosOwnFault& fault, int& err);
// The UTC time `t` as YYYYMMDD-HHMMSS, for names of files put aside.
std::string dos_utc_stamp(long long t);
// Renames the name `path` itself (a link is moved, never followed) to
// `<name>.<UTC time>.BAD` (with -2, -3 ... where that exists) and forces its
// directory; `aside` is the new path, spelt as `path` is.
bool dos_put_aside(const std::string& path, std::string& aside, int& err);

// What lay at one of the program's own names before it made the file anew,
// and what became of it.
enum DosOwnCleared {
    DOS_CLEARED_NONE,   // nothing was there
    DOS_CLEARED_OWN,    // a leftover of the program's own: removed
    DOS_CLEARED_LINK,   // a symbolic link: removed, never followed
    DOS_CLEARED_ASIDE,  // anything else: put aside, to `aside`
};
struct DosOwnClear {
    DosOwnCleared done = DOS_CLEARED_NONE;
    DosOwnFault found = DOS_OWN_MISSING;  // the judgement of what was there
    std::string aside;
};
// Frees the name `path` by that rule. False when the removal or the rename
// failed (`err`); what was found is in `what` even then.
bool dos_clear_own(const std::string& path, DosOwnClear& what, int& err);
// Frees the name and makes a new file there (O_EXCL, mode 0600 whatever the
// umask), opened with `flags` (O_WRONLY or O_RDWR): its descriptor, or -1.
int dos_create_own(const std::string& path, int flags, DosOwnClear& cleared, int& err);
// `n` random capital letters, for names that nobody can make beforehand.
std::string dos_random_letters(std::size_t n);
// A new directory of the program's own (mode 0700); one already there, of
// whatever kind, is DOSERR_FILE_EXISTS.
bool dos_make_own_dir(const std::string& path, int& err);
// Removes a directory of the program's own and what it holds, through a
// descriptor of it; a link at its name is removed, never followed, and
// anything else not its own is put aside. A missing one is no error.
bool dos_remove_own_dir(const std::string& path, DosOwnClear& what, int& err);
// Enters a directory of the program's own through its judged descriptor.
bool dos_chdir_own(const std::string& path, int& err);

// ---- Whole files for other programs ------------------------------------------
// Writes `bytes` as the file at the host path `path`, taken as written (no
// drive, no case variant, no `\` as a separator): into a new file of random
// letters beside it (O_EXCL|O_NOFOLLOW), forced to disk, then renamed over
// `path`, so that a reader finds the old file or the new one, whole. A link
// at `path` is replaced, never followed. On failure nothing new is left.
bool dos_replace_whole(const std::string& path, const std::string& bytes, int& err);

// ---- The journaled write of lists in place ---------------------------------
// A list reaches the data directory by being written into the existing file,
// in place, under the host's lock: it keeps its inode, owner, mode, links and
// attributes, and a node that waits for the lock then reads the new list.
// Before the first list is written, a journal beside the lists holds each
// one's old bytes (what the pass read) and its new bytes, with their digests,
// forced to disk with its directory: whatever cuts a write off, the next
// start can tell each list's form and put the old one back.
//
// The journal is built under the name `<sealed name>.NEW` (made afresh,
// mode 0600) and takes its sealed name only once it is whole on disk, so a
// journal under the sealed name always verifies; one that does not was
// damaged after its seal and is no ground to write a list from. It is
// written, sealed and read through the one descriptor it was made or opened
// with, never reopened by its name.
//
// Layout, little-endian: the head "DVXJRNL1"; each entry as its old bytes,
// its new bytes, its name, and a tail of 56 bytes: name length, length of
// the old bytes kept, new length, old digest, new digest, the old form's
// whole length (u64 each) and "DVXENTRY" ("DVXENTRM" for a file the run
// made: it did not exist, and its old form is none); at the end
// "DVXJEND1", the number of entries and the digest of the head, the names
// and the tails (u64 each). After the end, marks of 48 bytes each tell how
// far the move got: "DVXMARK1", kind and entry index (u32 each), a length,
// a change time in nanoseconds, the sealed journal's length and the digest
// of the mark's first 40 bytes (u64 each). Marks that do not verify end the
// marks; they never make the sealed part damaged.
enum DosJournalMark : unsigned {
    DOS_MARK_BEGIN = 1,     // the list's batch is about to be written
    DOS_MARK_START = 2,     // the list's write is about to begin
    DOS_MARK_END = 3,       // the list is written and forced: its length and change time
    DOS_MARK_FINISHED = 4,  // every list of the move is written and forced
};
struct DosJournalEntry {
    std::string name;  // the list's name in the data directory
    long long old_at = 0, old_size = 0;  // where its forms lie in the journal
    long long new_at = 0, new_size = 0;
    // The journal keeps the old form's first `old_kept` bytes: all of it, or,
    // for a list too long to read whole, those that the new form overwrites.
    long long old_kept = 0;
    std::uint64_t old_digest = 0, new_digest = 0;
    // Both forms matched their digests when the journal was opened; no list
    // is written from an entry that does not.
    bool sound = true;
    // The file did not exist before the run made it; taking it back to old
    // removes it.
    bool made = false;
    // The marks the journal holds for it.
    bool begun = false, started = false, ended = false;
    long long end_size = 0, end_ctime_ns = 0;
};

// What the write of a list left, when it was forced at once.
struct DosWritten {
    bool forced = false;  // forced to disk by the write itself (else by a batch)
    long long size = 0, ctime_ns = 0;
};

// What open_sealed found at the journal's name.
enum DosJournalState {
    DOS_JOURNAL_NONE,       // nothing there
    DOS_JOURNAL_SEALED,     // a sealed journal, its end and names verified
    DOS_JOURNAL_UNTRUSTED,  // not the program's own file (see dos_open_own)
    DOS_JOURNAL_DAMAGED,    // its end or its names do not verify
};

class DosJournal {
public:
    DosJournal();
    ~DosJournal();
    DosJournal(const DosJournal&) = delete;
    DosJournal& operator=(const DosJournal&) = delete;

    // A new, empty journal to be sealed at `path`, built at `path`.NEW,
    // which must not exist (a link there is refused).
    bool create(const std::string& path, int& err);
    bool is_open() const;
    bool sealed() const;
    // An entry for the list `name`; its old bytes follow through add_old.
    // An entry begun and not ended is dropped by the next begin or by seal.
    // With `made`, the run makes the file: it does not exist.
    bool begin(const std::string& name, int& err, bool made = false);
    bool add_old(const void* data, std::size_t n, int& err);
    // The entry's new bytes: the whole file at `path`; `old_size` is the old
    // form's whole length, of which add_old gave the first bytes (at least
    // those that the new form covers). The entry is complete.
    bool end(const std::string& path, long long old_size, int& err);
    // The entry's new bytes from the open file `fd`, read from its start.
    bool end_from(int fd, long long old_size, int& err);
    // The entry's new bytes as the caller holds them, those it has just
    // written.
    bool end_with(const void* data, std::size_t n, long long old_size, int& err);
    // An entry of `from` turned round: its new form as the old, its old form
    // as the new, for the write that undoes it (a whole old form only).
    bool copy_entry_undoing(const DosJournal& from, const DosJournalEntry& e, int& err);
    // A copy of the entry `e` of the journal `from`, both forms read through
    // its descriptor and checked against their digests first.
    bool copy_entry(const DosJournal& from, const DosJournalEntry& e, int& err);
    // Forgets the entry begun last, whether or not its end was reached: its
    // bytes are cut off the journal and count in no digest.
    bool drop(int& err);
    // The end record written, the journal forced to disk, renamed to its
    // sealed name and its directory forced.
    bool seal(int& err);
    // Opens the journal at its sealed name `path` for settling: judged as the
    // program's own file on its descriptor (`fault` tells why not), its end
    // and names verified, and each entry's forms checked (`sound`). False
    // only when it could not be read (`err`).
    bool open_sealed(const std::string& path, DosJournalState& state, DosOwnFault& fault,
                     int& err);
    // A mark after the seal for the entry at `index` of entries() (none for
    // DOS_MARK_FINISHED); forced to disk with everything before it when
    // `force`.
    bool mark(DosJournalMark kind, std::size_t index, bool force, int& err, long long size = 0,
              long long ctime_ns = 0);
    bool force(int& err);
    // A journal that holds the mark that its move finished.
    bool finished() const;
    // The complete entries, in their order.
    const std::vector<DosJournalEntry>& entries() const;
    // The descriptor the journal is written and read through (-1 if closed).
    int descriptor() const;
    // Closes the journal and deletes it under the name it has now (a
    // missing one is no error).
    bool remove(int& err);
    void forget();  // closes it and forgets it, leaving the file

private:
    // An entry of `from` (both forms checked first) made here with `old_n`
    // bytes at `old_at` as its old form and `new_n` at `new_at` as its new.
    bool copy_forms(const DosJournal& from, const DosJournalEntry& e, long long old_at,
                    long long old_n, long long new_at, long long new_n, long long old_size,
                    int& err);
    struct Impl;
    Impl* impl_;
};

// Writes the entry's new form into the list at `target` in place, holding
// flock(LOCK_EX) on it (waited for at most guard.wait_ms) and only if it is
// still what the guard has seen (DOSERR_FILE_CHANGED if not): write, cut to
// length, force to disk, read back and compare. A write that fails puts the
// old form back at once; `torn` tells that even that failed, so the list is
// neither form and the journal must stay for the next start. `at_dest` tells
// whether the failure was the list's rather than the journal's.
// With `later`, the list is not forced to disk under its lock: its
// write-back is started, and `later` forces it with the others (`tag` names
// it there).
// `written` tells what a write forced at once left (for its end mark).
class DosSyncBatch;
bool dos_journal_put(const DosJournal& journal, const DosJournalEntry& e,
                     const std::string& target, const DosReplaceGuard& guard, int& err,
                     bool& at_dest, bool& torn, DosSyncBatch* later = nullptr, int tag = 0,
                     DosWritten* written = nullptr);

// Lists written in place and not yet forced to disk, forced together (a few
// hundred at a time); the journal that covers them stays until they are.
class DosSyncBatch {
public:
    DosSyncBatch() = default;
    ~DosSyncBatch();
    DosSyncBatch(const DosSyncBatch&) = delete;
    DosSyncBatch& operator=(const DosSyncBatch&) = delete;
    void add(int fd, int tag);  // takes the descriptor
    // Told of each list as it is forced, with its length and change time.
    void on_forced(std::function<void(int tag, long long size, long long ctime_ns)> told) {
        told_ = std::move(told);
    }
    // Forces every list held now.
    void flush();
    // Forces every list still held; the tags of those that could not be.
    std::vector<int> finish();

private:
    struct Held {
        int fd, tag;
    };
    std::vector<Held> held_;
    std::vector<int> failed_;
    std::function<void(int, long long, long long)> told_;
};
// A list that could not be forced to disk: under its lock, if it is still
// the entry's new form, written again and forced at once.
bool dos_journal_force(const DosJournal& journal, const DosJournalEntry& e,
                       const std::string& target, int wait_ms, int& err,
                       DosWritten* written = nullptr);

// A list held under its lock (flock(LOCK_EX), waited for at most `wait_ms`)
// from take() to let_go(): read whole once taken, written through the same
// descriptor, so nothing the BBS writes falls between the read and the write.
// A stop waits for the hold's end. A list longer than `max` bytes is not
// read (DOSERR_INSUFFICIENT_MEMORY) and not held.
class DosListHold {
public:
    DosListHold() = default;
    ~DosListHold();
    DosListHold(const DosListHold&) = delete;
    DosListHold& operator=(const DosListHold&) = delete;
    bool take(const std::string& target, int wait_ms, long long max, std::string& bytes,
              int& err);
    void let_go();
    bool held() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

private:
    bool read_held(const std::string& host, long long max, std::string& bytes, int& err);
    int fd_ = -1;
};
// The entry's new form written into the held list, forced to disk, read back
// and compared; a write that fails puts the old form (kept whole) back, and
// `torn` tells that even that failed.
bool dos_journal_put_held(const DosJournal& journal, const DosJournalEntry& e,
                          const DosListHold& hold, int& err, bool& torn,
                          DosWritten* written = nullptr);

// What a list is, measured against its journal entry.
enum DosListForm {
    DOS_FORM_NEW,      // as the run wrote it
    DOS_FORM_OLD,      // as the pass read it
    DOS_FORM_TORN,     // a write of the new form cut off: each byte old or new
    DOS_FORM_OTHER,    // written by someone else since
    DOS_FORM_MISSING,  // no list at that name
    // Each byte old or new, but the marks do not show a write of the run cut
    // off in it: not settled, kept as it is.
    DOS_FORM_MIXED,
};
// Under the list's lock (waited for at most `wait_ms`): the form of the list
// at `target`; a torn list is given its old form back, in place, and stays
// DOS_FORM_TORN in `form`. A list is torn only when the journal marks its
// write as begun and started and not ended, or begun and not started with
// a change time before `boot_ns` (only a power loss leaves that); a list
// whose end mark no longer matches was written since (DOS_FORM_OTHER). False when the lock was not granted
// (DOSERR_LOCK_VIOLATION) or a read or the write failed.
// Without `end_marks` the end mark is not looked at: the list was written
// since by the recovery, through a journal of its own.
bool dos_journal_settle(const DosJournal& journal, const DosJournalEntry& e,
                        const std::string& target, int wait_ms, DosListForm& form, int& err,
                        long long boot_ns = 0, bool end_marks = true);
// The time the system was started, in nanoseconds since 1970.
long long dos_boot_time_ns();

// The recovery of an interrupted run: under the list's lock, a list that is
// still the entry's new form gets its old form back in place (`undone`);
// any other form is only told.
// What a write of the recovery does around its write: `before` runs under the
// list's lock just before it (false: no write), and `written` tells what the
// write left; `end_marks` as for dos_journal_settle. A list made anew gets
// `mode` and, where given (not -1), `uid` and `gid`.
struct DosWriteHow {
    std::function<bool()> before;
    DosWritten* written = nullptr;
    bool end_marks = true;
    int mode = 0666;
    bool exact_mode = false;  // `mode` as given, whatever the umask
    long uid = -1, gid = -1;
};
bool dos_journal_undo(const DosJournal& journal, const DosJournalEntry& e,
                      const std::string& target, int wait_ms, DosListForm& form, bool& undone,
                      int& err, const DosWriteHow& how = DosWriteHow());
// What dos_restore_from found.
enum DosRestored {
    DOS_RESTORE_SAME,      // the file is the copy, byte for byte
    DOS_RESTORE_PUT_BACK,  // it was missing or not `well_formed`: the copy is in it now
    DOS_RESTORE_DIFFERENT, // a sound file other than the copy: left as it is
};
// Under the lock of the file at `target` (made anew when missing): the
// bytes of `copy` are written into it in place when it is not well formed.
// With `exact`, target's own name is taken as written: a case variant of it
// is another file, and a missing one is made beside it.
bool dos_restore_from(const std::string& copy, const std::string& target, int wait_ms,
                      bool (*well_formed)(long long size), DosRestored& outcome, int& err,
                      bool exact = false, const DosWriteHow& how = DosWriteHow());
// Under the lock of the list at `target`, still the entry's new form: the
// bytes of `copy` (the archive's copy of a list too long for the journal to
// keep whole) are written into it in place. `undone` tells that they were.
bool dos_journal_replace(const DosJournal& journal, const DosJournalEntry& e,
                         const std::string& copy, const std::string& target, int wait_ms,
                         DosListForm& form, bool& undone, int& err,
                         const DosWriteHow& how = DosWriteHow());
// The digest of the first `n` bytes of the file at `path` (false when it is
// shorter or cannot be read).
bool dos_file_prefix_digest(const std::string& path, long long n, std::uint64_t& digest,
                            int& err);

// The entry's whole old form, checked against its digest, added to `out`
// where it stands (not forced). An entry that keeps only part of it is
// DOSERR_JOURNAL_DAMAGED.
bool dos_journal_write_old(const DosJournal& journal, const DosJournalEntry& e, DosFile& out,
                           int& err);

// ---- Staging directories ------------------------------------------------------
// A directory of the program's own, made fresh (never one found there) and
// removed whole; the copies it holds are taken under the host's lock; what
// is finished in it replaces its final name in one rename.

// `digits` lower-case hexadecimal digits nobody can guess, for a fresh name.
std::string dos_random_hex(int digits);
// Makes the directory `path` (mode 0700); one already there, of whatever
// kind, is DOSERR_FILE_EXISTS.
bool dos_mkdir_fresh(const std::string& path, int& err);
// Removes what lies at `path` (the name as written) with everything in it;
// links are removed, never followed. Nothing there is no error.
bool dos_remove_own_tree(const std::string& path, int& err);
// Copies the file at `src` into a new file `dst` (created, never replaced),
// `piece` bytes at a time, each piece under flock(LOCK_EX) on `src` (waited
// for at most `wait_ms`), let go between pieces; the file must be the same
// under every lock (DOSERR_FILE_CHANGED if not). The copy gets the
// permissions of `src`; on failure it is removed. `digest` takes the bytes
// written into it (a fresh one for each try), `size` is its length.
bool dos_copy_locked(const std::string& src, const std::string& dst, int wait_ms,
                     std::size_t piece, DosDigest& digest, long long& size, int& err);
// Forces `from` to disk and renames it over `to` (the name as written; a
// link there is replaced, never followed), then forces `to`'s directory.
bool dos_publish(const std::string& from, const std::string& to, int& err);

// A second name `to` (as written, never replaced: DOSERR_FILE_EXISTS) for
// the file at `from`, its directory forced. Where the file system has no
// hard links (vfat, exfat), `copied` tells that the bytes were copied into a
// new file forced to disk instead.
bool dos_link_or_copy(const std::string& from, const std::string& to, bool& copied, int& err);

// ---- The run's log ----------------------------------------------------------
// An append-only text file (CR LF line ends) whose lines are gathered in
// memory and written in one piece: at log_flush(), when the gathered lines
// fill the buffer, and, when a signal ends the process, by the signal
// handler. A killed run loses at most the lines since the last flush. The
// write that fails is the only one that reports it (false, with `err`);
// from then on the file takes no more lines, so it never has a gap.
bool log_open(const std::string& path, int& err);
bool log_is_open();
bool log_line(const std::string& text, int& err);  // the text, then a line end
bool log_flush(int& err);
bool log_close(int& err);
// Whether a signal that ends the process adds a last line naming itself
// (on from log_open; off once the run's ordinary lines are).
void log_signal_line(bool on);

// ---- Archives ---------------------------------------------------------------
// ZIP and 7Z archives read in-process (libarchive), never through an outside
// program: one member after another, each with its name and size, its bytes
// read to its end (a member whose CRC does not match fails the read).
struct DosArchiveMember {
    std::string name;        // as the archive stores it
    long long size = 0;      // when size_known
    bool size_known = false;
    bool is_file = false;    // a regular file (not a directory or a link)
};
class DosArchive {
public:
    DosArchive();
    ~DosArchive();
    DosArchive(const DosArchive&) = delete;
    DosArchive& operator=(const DosArchive&) = delete;

    // The archive at `path` (a link there is refused), or `n` bytes in
    // memory, which must stay until close(). DOSERR_BAD_ARCHIVE for bytes
    // that are no archive of a known kind, and for a 7z archive whose
    // header is cut short or asks for more memory than any archive of
    // lists needs.
    bool open(const std::string& path, int& err);
    bool open_bytes(const void* data, std::size_t n, int& err);
    // The next member; false at the end (`err` DOSERR_NONE) or on a fault.
    bool next(DosArchiveMember& m, int& err);
    // The current member's bytes, piece by piece, to its end; `take` may
    // stop the read (false), which fails it. Once per member.
    bool read(const std::function<bool(const char*, std::size_t)>& take, int& err);
    // The current member whole; one longer than `max` bytes fails.
    bool read_whole(std::string& bytes, std::size_t max, int& err);
    // What the reader said of its last fault, for the log.
    std::string why() const;
    void close();

    struct Impl;

private:
    bool fail(int doserr, int& err);
    bool refused(int bounded, int& err);
    Impl* impl_;
};

// ---- Descriptions inside archives ---------------------------------------------
// FILE_ID.DIZ, else DESC.SDI, at an archive's top level in any case, read
// in-process (libarchive, every format it reads but ARJ, which it does not)
// into memory: nothing is extracted, no outside program is run, and one
// archive costs at most DOS_DIZ_MAX_HEADERS member headers,
// DOS_DIZ_MAX_WORK bytes decompressed and DOS_DIZ_MAX_BYTES of the
// description.
enum { DOS_DIZ_MAX_HEADERS = 4096, DOS_DIZ_MAX_BYTES = 64 * 1024 };
constexpr long long DOS_DIZ_MAX_WORK = 16LL << 20;
enum DosDizFound {
    DOS_DIZ_FOUND,        // `bytes` holds it
    DOS_DIZ_NONE,         // a readable archive without either file
    DOS_DIZ_NOT_ARCHIVE,  // no archive of a kind the reader knows
    DOS_DIZ_DAMAGED,      // an archive the reader finds damaged on the way
    DOS_DIZ_BOUNDED,      // a bound reached before either file was found
    DOS_DIZ_UNREADABLE,   // the file itself cannot be opened or read (`err`)
};
struct DosDiz {
    DosDizFound found = DOS_DIZ_UNREADABLE;
    std::string name;   // the member as the archive stores it
    std::string bytes;  // its first DOS_DIZ_MAX_BYTES bytes
    bool cut = false;   // it is longer than that
    std::string why;    // for the log, when not found
    int err = DOSERR_NONE;
};
// The archive at `path` (a link there is refused). False only for
// DOS_DIZ_UNREADABLE.
bool dos_read_diz(const std::string& path, DosDiz& diz, int& err);
// The same of the file `held` holds (which stays held); of `path` when it holds none.
bool dos_read_diz(const std::string& path, DosHeldFile* held, DosDiz& diz, int& err);
// The same of `n` bytes in memory.
void dos_read_diz_bytes(const void* data, std::size_t n, DosDiz& diz);

// ---- Environment and commands --------------------------------------------
bool dos_getenv(const char* name, std::string& value);
// The command interpreter: $COMSPEC when set, else /bin/sh when present.
bool dos_interpreter(std::string& program);
// Runs INTERPRETER -c LINE and waits. False only when the interpreter could
// not be started. `status` (when given) gets the command's exit status, 128
// + N for a command ended by signal N, -1 when the host could not tell.
// With `output`, what the command writes on its standard output and error
// is gathered there (its first 64 KiB) instead of reaching the program's own.
bool dos_system(const std::string& line, int& err, int* status = nullptr,
                std::string* output = nullptr);
// The same, with the command started in the directory `dir` (this process
// stays where it is).
bool dos_system_in(const std::string& dir, const std::string& line, int& err, int* status,
                   std::string* output);
// `arg` as one shell word, so that no shell syntax in it takes effect.
std::string dos_quote(const std::string& arg);
// The directory of the running program's own executable, ending in "/".
bool dos_program_dir(std::string& dir);
// Whether `program` (the first word of a command line) is one that the
// interpreter would find: a name with a "/" as written, any other on PATH
// (a regular file that may be run). `found` is where it lies.
bool dos_find_program(const std::string& program, std::string& found);
// dos_system with the command's standard output and standard error gathered
// (the first `max` bytes kept) instead of shown, and its exit status: 0 to
// 255, or 128 and the signal that ended it.
bool dos_system_output(const std::string& line, std::string& output, int& status,
                       int& err, std::size_t max = 8192);

// ---- The run's user ---------------------------------------------------------
// A run started as root in a main directory that belongs to another user
// becomes that user before it writes anything: every file it creates is
// then the BBS's, and every command runs as the BBS's user.
struct DosRunUser {
    bool changed = false;  // root was given up
    unsigned long uid = 0, gid = 0;
    std::string name;         // in the user database; empty when it has no entry
    std::size_t groups = 0;   // supplementary groups taken
    std::string failed;       // the step that failed ("setuid")
};
// Gives up root for the owner of `dir` (its uid; the primary and the
// supplementary groups of its entry in the user database, or the
// directory's group and none for a uid without an entry) when the process
// runs as root and `dir` is not root's; does nothing otherwise. False, with
// `who.failed` and `err`, when a step failed: the process must then end.
bool dos_become_owner(const std::string& dir, DosRunUser& who, int& err);
// The effective user, and the name of a user ("" without an entry).
unsigned long dos_user_id();
std::string dos_user_name(unsigned long uid);
// The owner of what lies at `path` (a link is not followed).
bool dos_file_owner(const std::string& path, unsigned long& uid, int& err);

// ---- Trusted command sources -----------------------------------------------
// A file whose bytes become commands (the archiver table, a table generator
// in the BBS's tree) is used only when nobody but the effective user and
// root can change it: a regular file, not a link, owned by one of them and
// writable neither by its group nor by others, in a directory owned by one
// of them that others may not write (its group may, a shared BBS tree,
// unless the run is root's).
enum DosTrustFault {
    DOS_TRUST_OK,
    DOS_TRUST_LINK,          // a symbolic link
    DOS_TRUST_NOT_FILE,      // a directory, a FIFO, a device
    DOS_TRUST_OWNER,         // another user's
    DOS_TRUST_WRITABLE,      // its group or others may write it
    DOS_TRUST_DIR_OWNER,     // its directory is another user's
    DOS_TRUST_DIR_WRITABLE,  // others may write its directory
};
struct DosTrust {
    DosTrustFault fault = DOS_TRUST_OK;
    std::string path;  // the file, or for a directory's fault the directory (absolute)
    unsigned long owner = 0;
    unsigned mode = 0;  // permission bits of `path`
};
// Judges the file that `path` names. False only when its status cannot be
// had (`err`); otherwise `t.fault` tells.
bool dos_trust_file(const std::string& path, DosTrust& t, int& err);
// Judges only the directory that `path` lies in, as for a file there: where
// the run writes a file that gives it commands (a table the generator writes).
bool dos_trust_dir_of(const std::string& path, DosTrust& t, int& err);
// Reads the whole file, judged on the open file itself, so that it cannot
// be exchanged between the judgement and the read. False when it cannot be
// opened or read (`err`); `bytes` only when `t.fault` is DOS_TRUST_OK.
bool dos_read_trusted(const std::string& path, std::string& bytes, DosTrust& t, int& err);

// A program of the BBS's tree (a table generator), opened once without
// following a link and judged on its descriptor, then run through that
// descriptor as "/proc/self/fd/N": the file that runs is the file judged,
// whatever is put at its name meanwhile.
class DosProgram {
public:
    DosProgram() = default;
    ~DosProgram();
    DosProgram(const DosProgram&) = delete;
    DosProgram& operator=(const DosProgram&) = delete;
    // False only when its status cannot be had (`err`); otherwise
    // `t.fault` tells, and the program is open only when it is DOS_TRUST_OK.
    bool open(const std::string& path, DosTrust& t, int& err);
    bool is_open() const;
    // The command line that runs it, for the interpreter.
    std::string command() const;
    void close();

private:
    int fd_ = -1;
};

// ---- End of the process -------------------------------------------------
// Ends the process with `code` (the program's single exit calls it last).
[[noreturn]] void dos_exit(int code);

// ---- Clock ----------------------------------------------------------------
struct DosDateTime {
    int year;    // with century
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;
    int second;
};
// Takes the local time zone once for the whole run (call it first, before
// any other thread runs).
void dos_clock_init();
// Sets the heap up for a run that frees and makes the same buffers per area.
void dos_heap_init();
long long dos_time();  // seconds since 1970-01-01
// The same clock in nanoseconds, as the files' change times are stamped.
long long dos_now_ns();
// Milliseconds from some fixed moment, never set back: for the age of an answer.
long long dos_ticks_ms();
DosDateTime dos_localtime(long long t);
// Local calendar time to seconds; false when it cannot be represented.
bool dos_mktime(const DosDateTime& dt, long long& t);
// strftime with English month names whatever the locale: %B %b %d %m %Y %y
// %H %M %S %% are known.
std::string dos_strftime(const char* fmt, long long t);

// ---- Memory ---------------------------------------------------------------
long dos_free_far_kb();   // the system's free memory, in kilobytes
long dos_free_near_kb();  // the heap's free bytes, in kilobytes

// ---- Keyboard -------------------------------------------------------------
// When standard input is a terminal it is read raw (no echo, no line
// buffering, Ctrl-C a key) from the first keyboard call until kb_restore(),
// which every way out calls. Otherwise its bytes are the keys, and at its end
// no key is waiting and kb_wait() returns at once.
bool kb_hit();
int kb_getch();  // the next key without echo; -1 at the end of input
void kb_wait();  // waits for one key and reads it
void kb_restore();

// ---- Video page and console -----------------------------------------------
// The 80x25 page of (character, attribute) cells that the program writes
// into, shown on the terminal with ANSI sequences, code page 437 as Unicode.
enum { VID_COLS = 80, VID_ROWS = 25 };
// Appends the UTF-8 form of code point `cp` (below 0x10000) to `out`.
void dos_put_utf8(std::string& out, unsigned cp);
// Stores `text` from column x, line y (from 0), two bytes a cell, wrapping at
// column 80 and stopping at the page's last cell.
void vid_store(unsigned attr, int x, int y, const std::string& text);
// The cell at column x, line y: character in the low byte, attribute in the
// high byte.
std::uint16_t vid_cell(int x, int y);
void vid_clear();
// Shows the changed cells on the terminal, at most so often (force: now).
void vid_show(bool force);
// Monochrome when NO_COLOR is set or TERM is "dumb".
bool vid_colour();
bool con_is_terminal();  // standard output is a terminal

// The console library: positioned, coloured output through standard output.
// When standard output is not a terminal these write no escape sequence.
void con_clrscr();
void con_cursor(bool visible);
void con_textcolor(int colour);
void con_gotoxy(int col, int line);  // from 1
void con_puts(const std::string& text);
void con_delay(int ms);  // no wait when standard output is not a terminal
// Plain console output (help pages, notices, the final line).
void con_print(const std::string& text);
// A line for standard error, written at once (what the log cannot take).
void con_error(const std::string& text);
void con_flush();
// Puts the terminal back: cursor shape, colours, keyboard mode.
void con_restore();

// ---- Signals --------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP. Inside a pass (sig_pass(true)) they set a flag
// that sig_pending() reports; at any other moment they restore the terminal
// and end the process as an interrupted run.
// The final move takes them the same way (sig_pass(true)), so that none
// cuts a list's write: it looks between two lists.
void sig_install();
// The program's name for the line on standard error of a run that a signal
// ends at once ("NAME: Run ended by SIGTERM. (code 143)").
void sig_program(const std::string& name);
void sig_pass(bool in_pass);
bool sig_in_pass();
// With sig_orderly(true), a signal outside the pass sets the flag too (and is
// passed on to the outside command that runs, see sig_child): the program
// ends in order at its next look (the flag), and ends at once only if it has
// not begun that ending (sig_ending) within seconds.
void sig_orderly(bool on);
void sig_ending();
// The outside command that runs now (0: none); `group` when it leads a
// process group of its own.
void sig_child(long pid, bool group);
bool sig_pending();
// The number of the signal that sig_pending() reports (0 for none).
int sig_last();
// "SIGTERM", "SIGINT", "SIGHUP" ("a signal" for any other number).
const char* sig_name(int sig);
// Forgets a pending signal (the move starts afresh after the pass's).
void sig_clear();
// A list's lock is held from sig_hold_begin() to sig_hold_end() (they nest):
// a stop (SIGTSTP) that comes meanwhile is taken when the last hold ends, so
// that no node waits on a lock while the run is stopped.
void sig_hold_begin();
void sig_hold_end();
// Runs `start` with those three signals, SIGTSTP and SIGCONT blocked, so that every thread it
// starts inherits the block and only the main thread ever takes them; the
// caller's own mask is put back after it. Every thread starts so.
void sig_start_threads(const std::function<void()>& start);

#endif
