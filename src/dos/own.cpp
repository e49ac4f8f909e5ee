// The program's own files (the journal, the record, the marker, its
// temporary files): judged on a descriptor that never follows a link and
// never waits on a FIFO, and put aside, never followed, when they are not
// the program's own.
#include <ctime>

#include "dos/dos.h"
#include "dos/syscall.h"

const char* dos_own_fault_text(DosOwnFault f) {
    switch (f) {
    case DOS_OWN_OK: return "the program's own";
    case DOS_OWN_MISSING: return "not there";
    case DOS_OWN_LINK: return "a symbolic link";
    case DOS_OWN_NOT_FILE: return "not a regular file";
    case DOS_OWN_OWNER: return "owned by another user";
    case DOS_OWN_WRITABLE: return "writable by its group or others";
    }
    return "not the program's own";
}

DosOwnFault dos_own_judge(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return DOS_OWN_LINK;
    if (!S_ISREG(st.st_mode)) return DOS_OWN_NOT_FILE;
    uid_t me = dos_sys.geteuid();
    if (st.st_uid != me && st.st_uid != 0) return DOS_OWN_OWNER;
    if ((st.st_mode & 022) != 0) return DOS_OWN_WRITABLE;
    return DOS_OWN_OK;
}

int dos_open_own(const std::string& path, int flags, DosOwnFault& fault, int& err) {
    fault = DOS_OWN_MISSING;
    std::string host;
    if (!dos_resolve(path, host, err))
        return -1;
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    });
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return dos_fail(err, dos_missing_error(host)), -1;
        struct stat lst;
        // O_NOFOLLOW refuses a link with ELOOP; its name is judged, not its target.
        if (e == ELOOP && dos_sys.lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            fault = DOS_OWN_LINK;
            err = DOSERR_NONE;
            return -1;
        }
        fault = DOS_OWN_NOT_FILE;
        dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
        return -1;
    }
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0) {
        int e = errno;
        dos_sys.close(fd);
        fault = DOS_OWN_NOT_FILE;
        dos_fail(err, dos_error_from_errno(e, DOS_ON_READ));
        return -1;
    }
    fault = dos_own_judge(st);
    if (fault != DOS_OWN_OK || !dos_set_blocking(fd)) {
        dos_sys.close(fd);
        if (fault == DOS_OWN_OK) fault = DOS_OWN_NOT_FILE;
        err = DOSERR_NONE;
        return -1;
    }
    err = DOSERR_NONE;
    return fd;
}

std::string dos_utc_stamp(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    struct tm tm;
    char buf[32];
    if (gmtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm) == 0)
        return "00000000-000000";
    return buf;
}

bool dos_put_aside(const std::string& path, std::string& aside, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    const std::string stamp = dos_utc_stamp(dos_sys.time(nullptr));
    dos_names_changed(host);
    for (int n = 1; n < 1000; n++) {
        std::string to = host + "." + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".BAD";
        struct stat st;
        if (dos_sys.lstat(to.c_str(), &st) == 0)
            continue;
        // rename moves the name itself: a link is moved, never followed.
        if (dos_sys.rename(host.c_str(), to.c_str()) != 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
        int serr = DOSERR_NONE;
        dos_sync_host_dir(dos_host_dir(host), serr);
        aside = path.substr(0, path.size() - dos_host_base(host).size()) +
                dos_host_base(to);
        err = DOSERR_NONE;
        return true;
    }
    return dos_fail(err, DOSERR_FILE_EXISTS);
}
