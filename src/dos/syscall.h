// The seam between the DOS layer and the host: every system call that the
// layer makes goes through `dos_sys`, so a test can replace one entry (fail
// the Nth write with ENOSPC, refuse an open) and see what the program does.
// Also the one place where errno becomes a DOS error code.
//
// Only src/dos/ and the tests include this header.
#ifndef DVX_DOS_SYSCALL_H
#define DVX_DOS_SYSCALL_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "dos/dos.h"

// ---- The system calls -----------------------------------------------------
// Each entry has the signature of the POSIX call it stands for and sets errno
// the same way. `open` always takes a mode.
struct DosSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*close)(int fd);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fsync)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*fchmod)(int fd, mode_t mode);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*chmod)(const char* path, mode_t mode);
    int (*access)(const char* path, int how);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    char* (*getcwd)(char* buf, size_t size);
    int (*chdir)(const char* path);
    int (*posix_spawn)(pid_t* pid, const char* path,
                       const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[],
                       char* const envp[]);
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    time_t (*time)(time_t* t);
    int (*sysinfo)(struct sysinfo* info);
    // The end of the process; a harness that runs the program in-process
    // replaces it to get control back (it must not return).
    void (*exit)(int status);
    ssize_t (*readlink)(const char* path, char* buf, size_t size);
    int (*fcntl)(int fd, int cmd, int arg);
    int (*flock)(int fd, int operation);
    int (*nanosleep)(const struct timespec* req, struct timespec* rem);
    int (*clock_gettime)(clockid_t clock, struct timespec* now);
    int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
    int (*ftruncate)(int fd, off_t length);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*sync_file_range)(int fd, off64_t offset, off64_t count, unsigned int flags);
    // The run's user: who it is, the user database, giving up root.
    uid_t (*geteuid)();
    uid_t (*getuid)();
    gid_t (*getegid)();
    gid_t (*getgid)();
    int (*getpwuid_r)(uid_t uid, struct passwd* pw, char* buf, size_t size,
                      struct passwd** found);
    int (*getgrouplist)(const char* user, gid_t group, gid_t* groups, int* count);
    int (*setgroups)(size_t count, const gid_t* groups);
    int (*setgid)(gid_t gid);
    int (*setuid)(uid_t uid);
    int (*pipe2)(int fds[2], int flags);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // Calls on a directory by its descriptor: what it holds is removed
    // through it, never through a path that could be turned into a link.
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    int (*unlinkat)(int dirfd, const char* path, int flags);
    DIR* (*fdopendir)(int fd);
    int (*fchdir)(int fd);
    int (*link)(const char* from, const char* to);
};

// The calls the layer makes; a test may replace entries and must put the
// table back (dos_sys = dos_sys_default) when it is done.
extern DosSyscalls dos_sys;
// The host's own calls.
extern const DosSyscalls dos_sys_default;

// ---- errno to DOS errors --------------------------------------------------
// What the failed call was doing, where one errno has several DOS meanings:
// ENOENT is a missing file or a missing path, EIO a read or a write fault.
enum DosErrWhat { DOS_ON_FILE, DOS_ON_PATH, DOS_ON_READ, DOS_ON_WRITE };
int dos_error_from_errno(int e, DosErrWhat what);

// The DOS error of the layer's last failed call (dos_last_error()).
extern int dos_last_err;

// Records `doserr` as the layer's last error and returns false, so a failing
// call can end with `return dos_fail(err, ...)`.
bool dos_fail(int& err, int doserr);
bool dos_fail(int doserr);

// Repeats a call that was interrupted by a signal before it did anything,
// unless that signal ends the run: then the call fails with EINTR, so that a
// blocking call cannot keep the run from ending. close() is never repeated:
// on Linux the descriptor is gone even then.
template <class Call>
auto dos_retry(Call call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR && !sig_pending());
    return r;
}

// ---- Helpers shared by the layer's modules --------------------------------
// Opens `host` with O_NONBLOCK added, so that a FIFO or a device never holds
// the open; -1 on failure, with `err` set.
int dos_open_nonblocking(const std::string& host, int flags, int& err);
// Opens `host` for reading without waiting on a FIFO or a device, and keeps
// it only when it is a regular file: anything else counts as a file that
// cannot be opened (DOSERR_ACCESS_DENIED). -1 on failure, with `err` set.
int dos_open_regular(const std::string& host, int flags, int& err, struct stat* st = nullptr);
// dos_open_regular of `path` spelt as written, when it exists so (`host`
// then its spelling): one call where a look-up and an open would be two.
// -2 when the name is not there as written, so that the caller resolves it.
int dos_open_regular_as_written(const std::string& path, int flags, std::string& host, int& err,
                                struct stat* st = nullptr);
// Clears O_NONBLOCK again after an open that must not wait.
bool dos_set_blocking(int fd);
// dos_resolve that also hands back the status of the path when its look-up
// took one (`known`), so that a caller needs no second stat, and in
// `missing` the DOS error for a path that the look-up found surely missing
// (DOSERR_NONE when it did not).
bool dos_resolve_stat(const std::string& path, std::string& host, struct stat& st,
                      bool& known, int& err, int* missing = nullptr);
// The host spelling of a DOS path as written, with no look-up at all: what
// dos_resolve gives when the path exists so. False for a path that cannot
// be spelt so (empty, or a drive the environment does not name).
bool dos_host_as_written(const std::string& path, std::string& host);
// The name index of the host directory `dir` (built at its first use): the
// case variants of `name` that it may hold, in sorted order; the caller's
// stat tells which of them is there. False when the directory could not be
// read.
bool dos_index_variants(const std::string& dir, const std::string& name,
                        std::vector<std::string>& variants,
                        const unsigned long* asked_in = nullptr);
// Moves on whenever the indexes are dropped. A thread that passes the
// generation it was asked in to dos_index_variants gets no variants (false)
// once it has moved on: its answer is no longer wanted.
unsigned long dos_index_generation();
// Drops every name index but the work disk's.
void dos_index_forget();
// The work disk's index is read afresh at its next use.
void dos_index_forget_kept();
// The host directory whose index is kept through the run (the work disk).
void dos_index_keep_dir(const std::string& dir);
// The program makes, renames or deletes the host path `host`: when it lies
// on the work disk, its name joins that index (true).
bool dos_index_name_made(const std::string& host);
// The host directory (the data directory) whose index is read through a
// descriptor held for the run and used from area to area while the
// directory is unchanged; whether `dir` spells it.
void dos_index_watch_dir(const std::string& dir);
bool dos_index_is_watched(const std::string& dir);
// The names of the watched directory `dir` that are `name` in some case, by
// its current listing (a shared hash may give one that is not there); false
// for a directory that is not watched.
bool dos_index_watched_names(const std::string& dir, const std::string& name,
                             std::vector<std::string>& names);
// The current directory moved: a watch spelt relative to it ends.
void dos_index_cwd_moved();
// Whether indexes are kept (inside an area) or each miss reads afresh.
void dos_index_keep(bool on);
// The names just read of the host directory `dir` (inside an area) become
// its index for the rest of the area, while the program changes no name in
// it.
void dos_index_offer(const std::string& dir, const std::vector<std::string>& names);
// The program changes the host path `host` (empty: any name): an offered
// listing of its directory is dropped.
void dos_index_offer_stale(const std::string& host);
// The program may have changed any name (it ran a command, or changed its
// directory): the look-ahead stops, every index and the directory handles
// go.
void dos_names_changed();
// The program is about to make, rename or delete the host path `host`: the
// same, but the work disk's index is kept and learns the name.
void dos_names_changed(const std::string& host);
// Milliseconds of a clock that only moves forward (bounded waits, rates).
long long dos_monotonic_ms();
// Forgets where the switch files were found (the current directory changed).
void dos_switch_files_forget();
// The directory part of a host path ("." for a bare name).
std::string dos_host_dir(const std::string& host);
// The last component of a host path.
std::string dos_host_base(const std::string& host);
// The name under which `name` lies in the host directory `dir`: itself when
// it exists as given, else its first case variant in sorted order, else
// `name` as given.
std::string dos_host_variant(const std::string& dir, const std::string& name);
// flock(LOCK_EX) on `fd`, tried without blocking until it is granted or
// `wait_ms` have passed; a signal of the pass ends the wait.
bool dos_lock_fd(int fd, int wait_ms, int& err);
bool dos_fd_identity(int fd, DosFileId& id, int& err);
// The name `host` itself (not through a link) is the regular file behind `fd`.
bool dos_names_fd(const std::string& host, int fd, int& err);
// Whether the file behind `fd` is still what the guard has seen (its
// status and, where known, the digest of its bytes): DOSERR_FILE_CHANGED if
// not. Reads the file from its start.
bool dos_still_seen(int fd, const DosReplaceGuard& guard, int& err);
// The same from the status `st` just taken of `fd` under its lock.
bool dos_still_seen(int fd, const struct stat& st, const DosReplaceGuard& guard, int& err);
// Writes all of `n` bytes, however many calls the host needs.
bool dos_write_all(int fd, const char* p, std::size_t n, int& err);
// Reads up to `n` bytes, fewer only at the end of the file; -1 on failure.
ssize_t dos_read_full(int fd, char* p, std::size_t n, int& err);
// Forces a host directory's entries to disk. File systems that cannot sync a
// directory say EINVAL; that is no fault of the caller.
bool dos_sync_host_dir(const std::string& dir, int& err);
// Closes its descriptor on every way out.
struct FdHolder {
    int fd = -1;
    FdHolder() = default;
    explicit FdHolder(int f) : fd(f) {}
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    ~FdHolder() {
        if (fd >= 0)
            dos_sys.close(fd);
    }
    // Closes now and tells whether the host kept every byte.
    bool close(int& err) {
        int f = fd;
        fd = -1;
        if (dos_sys.close(f) != 0 && errno != EINTR)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        return true;
    }
};

// The trust rule of the program's own files (dos_open_own) on a status.
DosOwnFault dos_own_judge(const struct stat& st);

// For tests: the look-ahead's number of threads fixed at `n` (as
// DVX_STAT_THREADS=n), -1 to adapt, -2 to read DVX_STAT_THREADS again.
void dos_look_ahead_size(int n);
// The DOS error for a host path that ENOENT refused: a missing file when its
// directory exists, else a missing path.
int dos_missing_error(const std::string& host);

#endif
