// The system-call table and the translation of errno into DOS errors.
#include "dos/syscall.h"

#include "dos/dos.h"

#include <cstdlib>

// ---- The host's calls -----------------------------------------------------
// Thin wrappers where the POSIX prototype differs from the table's (open is
// variadic, time and sysinfo are plain functions with C linkage).
static int host_open(const char* path, int flags, mode_t mode) {
    // The mode counts only when flags hold O_CREAT or O_TMPFILE, so passing it for every open does
    // no harm.
    return ::open(path, flags, mode);
}

static int host_openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}

static time_t host_time(time_t* t) { return ::time(t); }

static int host_sysinfo(struct sysinfo* info) { return ::sysinfo(info); }

// std::exit runs the atexit handlers and static destructors and flushes stdio first, so this entry
// does not suit a signal handler or a forked child.
static void host_exit(int status) { std::exit(status); }

// The variadic third argument is fixed as an int here: F_GETFL and F_SETFL fit, but a command that
// takes a pointer, such as F_SETLK, cannot go through this entry.
static int host_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

static int host_flock(int fd, int operation) { return ::flock(fd, operation); }

static int host_nanosleep(const struct timespec* req, struct timespec* rem) {
    return ::nanosleep(req, rem);
}

static int host_clock_gettime(clockid_t clock, struct timespec* now) {
    return ::clock_gettime(clock, now);
}

static int host_setgroups(size_t count, const gid_t* groups) {
    return ::setgroups(count, groups);
}

// The entries are matched to the fields of DosSyscalls by position alone. Neighbours of the same
// type, such as stat and lstat or geteuid and getuid, could be swapped without a compile error,
// and an entry left out at the end would be a null pointer. A new call therefore goes at the same
// place in both lists.
const DosSyscalls dos_sys_default = {
    host_open,    ::read,    ::write,        ::close,    ::lseek,
    ::fsync,      ::fstat,   ::fchmod,       ::rename,   ::unlink,
    ::stat,       ::lstat,   ::chmod,        ::access,   ::opendir,
    ::readdir,    ::closedir, ::getcwd,      ::chdir,    ::posix_spawn,
    ::waitpid,    host_time, host_sysinfo, host_exit,
    ::readlink,   host_fcntl, host_flock, host_nanosleep, host_clock_gettime,
    ::fstatat,    ::ftruncate, ::mkdir,    ::rmdir,   ::sync_file_range,
    ::geteuid,    ::getuid,  ::getegid,      ::getgid,   ::getpwuid_r,
    ::getgrouplist, host_setgroups, ::setgid, ::setuid,  ::pipe2,
    ::fchown,
    host_openat,  ::unlinkat, ::fdopendir,  ::fchdir,
    ::link,
};

// A full copy, so replacing an entry here leaves dos_sys_default intact to restore from. It must
// stay below that table, because objects in one source file are initialized in the order they are
// defined.
DosSyscalls dos_sys = dos_sys_default;

// ---- errno to DOS errors --------------------------------------------------
int dos_error_from_errno(int e, DosErrWhat what) {
    switch (e) {
    case 0:
        return DOSERR_NONE;
    case ENOENT:
        return what == DOS_ON_PATH ? DOSERR_PATH_NOT_FOUND
                                   : DOSERR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return DOSERR_PATH_NOT_FOUND;
    // EISDIR belongs here because opening a directory for writing fails with it, and ETXTBSY
    // because a running program's file refuses to be written.
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
        return DOSERR_ACCESS_DENIED;
    // DOS's write-protected disk: the sysop must remount it, not chmod.
    case EROFS:
        return DOSERR_WRITE_PROTECT;
    case ENOMEM:
        return DOSERR_INSUFFICIENT_MEMORY;
    case E2BIG:
        return DOSERR_BAD_ENVIRONMENT;
    case ENOEXEC:
        return DOSERR_BAD_FORMAT;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return DOSERR_DISK_FULL;
    case EIO:
        // Only DOS_ON_READ gives a read fault; DOS_ON_FILE and DOS_ON_PATH report EIO as a write
        // fault, just as DOS_ON_WRITE does.
        return what == DOS_ON_READ ? DOSERR_READ_FAULT : DOSERR_WRITE_FAULT;
    case EEXIST:
    case ENOTEMPTY:
        return DOSERR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return DOSERR_TOO_MANY_FILES;
    // dos_retry repeats interrupted calls, so EINTR from one of them gets here only when a pending
    // signal is to end the run.
    case EINTR:
        return DOSERR_INTERRUPTED;
    default:
        return DOSERR_GENERAL_FAILURE;
    }
}

// The results are string literals: they stay valid for the whole run and must not be freed.
const char* dos_error_text(int doserr) {
    switch (doserr) {
    case DOSERR_NONE: return "no error";
    case DOSERR_FILE_NOT_FOUND: return "file not found";
    case DOSERR_PATH_NOT_FOUND: return "path not found";
    case DOSERR_TOO_MANY_FILES: return "too many open files";
    case DOSERR_ACCESS_DENIED: return "access denied";
    case DOSERR_INSUFFICIENT_MEMORY: return "insufficient memory";
    case DOSERR_BAD_ENVIRONMENT: return "argument list too long";
    case DOSERR_BAD_FORMAT: return "not an executable";
    case DOSERR_WRITE_PROTECT: return "Read-only file system";
    case DOSERR_WRITE_FAULT: return "write fault";
    case DOSERR_READ_FAULT: return "read fault";
    case DOSERR_DISK_FULL: return "disk full";
    case DOSERR_FILE_EXISTS: return "file exists";
    case DOSERR_INTERRUPTED: return "interrupted";
    case DOSERR_FILE_CHANGED: return "changed by another program";
    case DOSERR_JOURNAL_DAMAGED: return "the journal's copy fails its digest";
    case DOSERR_BAD_ARCHIVE: return "damaged archive";
    case DOSERR_READ_ONLY: return "read-only";
    // DOSERR_GENERAL_FAILURE has no case of its own and shares this text with unknown codes.
    default: return "general failure";
    }
}

bool dos_fail(int doserr) {
    dos_last_err = doserr;
    return false;
}

bool dos_fail(int& err, int doserr) {
    // Both places get the same code, so the caller's err and the layer's last error agree.
    err = doserr;
    return dos_fail(doserr);
}

// ---- Host path helpers ----------------------------------------------------
std::string dos_host_dir(const std::string& host) {
    std::string::size_type end = host.size();
    // Trailing slashes do not count as a component: "/a/b//" is cut to its first 4 characters, the
    // slash before "b" is at 2, and the result is "/a". Stopping at 1 keeps the root itself.
    while (end > 1 && host[end - 1] == '/')
        --end;
    // For an empty path end - 1 wraps to the largest value, which rfind takes as the end of the
    // string; it finds nothing and the result is ".".
    std::string::size_type slash = host.rfind('/', end - 1);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return host.substr(0, slash);
}

std::string dos_host_base(const std::string& host) {
    std::string::size_type end = host.size();
    while (end > 1 && host[end - 1] == '/')
        --end;
    std::string::size_type slash = host.rfind('/', end - 1);
    // "/a/b//" gives begin 3 and end 4, hence "b". The root gives begin 1 and end 1, hence an
    // empty name.
    std::string::size_type begin = slash == std::string::npos ? 0 : slash + 1;
    return host.substr(begin, end - begin);
}

int dos_missing_error(const std::string& host) {
    struct stat st;
    std::string dir = dos_host_dir(host);
    // stat follows links, so a link to a directory counts as one. Any failure of this stat, not
    // just ENOENT, makes the answer a missing path. It can also overwrite errno, so callers save
    // theirs first.
    if (dos_sys.stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return DOSERR_FILE_NOT_FOUND;
    return DOSERR_PATH_NOT_FOUND;
}

// ---- Opens that never wait --------------------------------------------------
bool dos_set_blocking(int fd) {
    // The current flags are read first so that the others, such as O_APPEND, survive; if that
    // fails, nothing is set.
    int flags = dos_sys.fcntl(fd, F_GETFL, 0);
    return flags >= 0 && dos_sys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int dos_open_nonblocking(const std::string& host, int flags, int& err) {
    int fd = dos_retry([&] { return dos_sys.open(host.c_str(), flags | O_NONBLOCK, 0666); });
    if (fd < 0) {
        // Saved before dos_missing_error runs, since its stat may change errno.
        int e = errno;
        dos_fail(err, e == ENOENT ? dos_missing_error(host) : dos_error_from_errno(e, DOS_ON_FILE));
    }
    return fd;
}

// Keeps `fd` only when it is a regular file, and lets it wait again. Its
// status flags are those it was opened with, so they are set, not asked.
// The status it took goes to `kept` when asked for.
static int keep_regular(int fd, int flags, int& err, struct stat* kept) {
    struct stat own;
    // A caller's kept is filled straight from fstat, so it may hold a status even when the file is
    // then refused.
    struct stat& st = kept ? *kept : own;
    // The type is tested only after fstat has filled st. F_SETFL ignores the access mode and
    // creation flags, so the flags of the open can be passed whole.
    if (dos_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        dos_sys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // The descriptor belongs to this function until it is returned, so each refusal closes it
        // and callers have nothing to clean up.
        dos_sys.close(fd);
        dos_fail(err, DOSERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

int dos_open_regular(const std::string& host, int flags, int& err, struct stat* st) {
    // A FIFO would hold the open until a writer came; O_NONBLOCK lets it
    // return at once, and the status tells what was opened.
    int fd = dos_open_nonblocking(host, flags, err);
    if (fd < 0)
        return -1;
    // The flags go on without the added O_NONBLOCK, which is how the descriptor comes to block
    // again.
    return keep_regular(fd, flags, err, st);
}

int dos_open_regular_as_written(const std::string& path, int flags, std::string& host, int& err,
                                struct stat* st) {
    if (!dos_host_as_written(path, host))
        return -2;
    int fd = dos_retry([&] { return dos_sys.open(host.c_str(), flags | O_NONBLOCK, 0666); });
    if (fd >= 0)
        return keep_regular(fd, flags, err, st);
    const int e = errno;
    // Neither err nor the last error is set for these two, because the caller still has a look-up
    // to try. A file that exists but is refused gives -1 instead, which ends the attempt.
    if (e == ENOENT || e == ENOTDIR)
        return -2;
    dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
    return -1;
}
