// The system-call table and the translation of errno into DOS errors.
#include "dos/syscall.h"

#include "dos/dos.h"

#include <cstdlib>

// ---- The host's calls -----------------------------------------------------
// Thin wrappers where the POSIX prototype differs from the table's (open is
// variadic, time and sysinfo are plain functions with C linkage).
static int host_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

static time_t host_time(time_t* t) { return ::time(t); }

static int host_sysinfo(struct sysinfo* info) { return ::sysinfo(info); }

static void host_exit(int status) { std::exit(status); }

const DosSyscalls dos_sys_default = {
    host_open,    ::read,    ::write,        ::close,    ::lseek,
    ::fsync,      ::fstat,   ::fchmod,       ::rename,   ::unlink,
    ::stat,       ::lstat,   ::chmod,        ::access,   ::opendir,
    ::readdir,    ::closedir, ::getcwd,      ::chdir,    ::posix_spawn,
    ::waitpid,    host_time, host_sysinfo, host_exit,
    ::readlink,
};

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
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return DOSERR_ACCESS_DENIED;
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
        return what == DOS_ON_READ ? DOSERR_READ_FAULT : DOSERR_WRITE_FAULT;
    case EEXIST:
    case ENOTEMPTY:
        return DOSERR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return DOSERR_TOO_MANY_FILES;
    case EINTR:
        return DOSERR_INTERRUPTED;
    default:
        return DOSERR_GENERAL_FAILURE;
    }
}

bool dos_fail(int doserr) {
    dos_last_err = doserr;
    return false;
}

bool dos_fail(int& err, int doserr) {
    err = doserr;
    return dos_fail(doserr);
}

// ---- Host path helpers ----------------------------------------------------
std::string dos_host_dir(const std::string& host) {
    std::string::size_type end = host.size();
    while (end > 1 && host[end - 1] == '/')
        --end;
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
    std::string::size_type begin = slash == std::string::npos ? 0 : slash + 1;
    return host.substr(begin, end - begin);
}

int dos_missing_error(const std::string& host) {
    struct stat st;
    std::string dir = dos_host_dir(host);
    if (dos_sys.stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return DOSERR_FILE_NOT_FOUND;
    return DOSERR_PATH_NOT_FOUND;
}
