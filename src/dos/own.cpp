// The program's own files (the journal, the record, the marker, its
// temporary files): judged on a descriptor that never follows a link and
// never waits on a FIFO, and put aside, never followed, when they are not
// the program's own.
#include <ctime>
#include <vector>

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
    struct stat seen;
    bool known = false;
    int missing = DOSERR_NONE;
    if (!dos_resolve_stat(path, host, seen, known, err, &missing))
        return -1;
    if (missing != DOSERR_NONE)  // the look-up found no name of it at all
        return dos_fail(err, missing), -1;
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

// ---- Clearing a name and making a file there afresh ---------------------------

// The name `host` still names the file behind `st`: nobody has put another
// file in its place since it was judged.
static bool still_there(const std::string& host, const struct stat& st) {
    struct stat now;
    return dos_sys.lstat(host.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

static bool unlink_name(const std::string& host, int& err) {
    dos_names_changed(host);
    if (dos_sys.unlink(host.c_str()) != 0 && errno != ENOENT)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    return true;
}

// One look at the name: what lies there is removed when it is the
// program's own or a link, put aside otherwise. `again` when it changed
// between the judgement and the removal.
static bool clear_once(const std::string& path, const std::string& host, DosOwnClear& what,
                       bool& again, int& err) {
    again = false;
    int fd = dos_open_own(path, O_RDONLY, what.found, err);
    if (fd >= 0) {
        struct stat st;
        bool known = dos_sys.fstat(fd, &st) == 0;
        dos_sys.close(fd);
        if (!known || !still_there(host, st)) {
            again = true;
            return true;
        }
        what.done = DOS_CLEARED_OWN;
        return unlink_name(host, err);
    }
    if (what.found == DOS_OWN_MISSING)
        return err == DOSERR_FILE_NOT_FOUND ? (err = DOSERR_NONE, true) : false;
    if (what.found == DOS_OWN_LINK) {
        struct stat st;
        if (dos_sys.lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            again = true;
            return true;
        }
        what.done = DOS_CLEARED_LINK;
        return unlink_name(host, err);
    }
    what.done = DOS_CLEARED_ASIDE;
    return dos_put_aside(path, what.aside, err);
}

bool dos_clear_own(const std::string& path, DosOwnClear& what, int& err) {
    what = DosOwnClear();
    std::string host;
    if (!dos_resolve(path, host, err))
        return err == DOSERR_FILE_NOT_FOUND ? (err = DOSERR_NONE, true) : false;
    for (int tries = 0; tries < 3; tries++) {
        bool again = false;
        DosOwnClear seen;
        bool ok = clear_once(path, host, seen, again, err);
        if (!again) {
            what = seen;
            return ok;
        }
    }
    return dos_fail(err, DOSERR_FILE_CHANGED);
}

// O_EXCL makes the file new, and fchmod gives it 0600 whatever the umask:
// what the run writes for itself is nobody else's to read or change.
static int create_fresh(const std::string& host, int flags, int& err) {
    dos_names_changed(host);
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
        dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        return -1;
    }
    if (dos_sys.fchmod(fd, 0600) != 0) {
        int e = errno;
        dos_sys.close(fd);
        dos_sys.unlink(host.c_str());
        dos_fail(err, dos_error_from_errno(e, DOS_ON_WRITE));
        return -1;
    }
    return fd;
}

int dos_create_own(const std::string& path, int flags, DosOwnClear& cleared, int& err) {
    cleared = DosOwnClear();
    // Mostly nothing lies at the name: O_EXCL makes the file at once, and
    // only a name that is taken is cleared first.
    std::string first;
    if (dos_resolve(path, first, err)) {
        int fd = create_fresh(first, flags, err);
        if (fd >= 0 || err != DOSERR_FILE_EXISTS) return fd;
    }
    for (int tries = 0; tries < 3; tries++) {
        DosOwnClear now;
        if (!dos_clear_own(path, now, err))
            return -1;
        if (now.done != DOS_CLEARED_NONE) cleared = now;
        std::string host;
        if (!dos_resolve(path, host, err))
            return -1;
        int fd = create_fresh(host, flags, err);
        // Somebody made the name between the clearing and the open.
        if (fd >= 0 || err != DOSERR_FILE_EXISTS) return fd;
    }
    return -1;
}

// ---- Random names ----------------------------------------------------------------

static bool random_bytes(unsigned char* p, std::size_t n) {
    int fd = dos_retry([] { return dos_sys.open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0) return false;
    int err = 0;
    ssize_t got = dos_read_full(fd, reinterpret_cast<char*>(p), n, err);
    dos_sys.close(fd);
    return got == static_cast<ssize_t>(n);
}

// Without the random device the clock and the process stand in: the name
// must only be new, and mkdir tells when it is not.
std::string dos_random_letters(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (!random_bytes(bytes.data(), n)) {
        struct timespec now = {};
        dos_sys.clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
                               static_cast<unsigned long long>(now.tv_sec) ^
                               (static_cast<unsigned long long>(getpid()) << 32);
        for (unsigned char& b : bytes) {
            x ^= x >> 33;
            x *= 0xFF51AFD7ED558CCDULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string letters;
    for (unsigned char b : bytes) letters += static_cast<char>('A' + b % 26);
    return letters;
}

// ---- Directories of the program's own --------------------------------------------

bool dos_make_own_dir(const std::string& path, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    dos_names_changed(host);
    if (dos_sys.mkdir(host.c_str(), 0700) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    err = DOSERR_NONE;
    return true;
}

// A descriptor of the directory `host` when it is one of the program's own
// (a directory, not a link, the run's user's or root's, and writable by
// its owner only); -1 with `fault` otherwise.
static int open_own_dir(const std::string& host, DosOwnFault& fault, int& err) {
    fault = DOS_OWN_MISSING;
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0);
    });
    if (fd < 0) {
        int e = errno;
        struct stat lst;
        if (e == ENOENT) return dos_fail(err, DOSERR_PATH_NOT_FOUND), -1;
        bool link = dos_sys.lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        fault = link ? DOS_OWN_LINK : DOS_OWN_NOT_FILE;
        err = DOSERR_NONE;
        return -1;
    }
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0) {
        dos_sys.close(fd);
        fault = DOS_OWN_NOT_FILE;
        return -1;
    }
    uid_t me = dos_sys.geteuid();
    fault = !S_ISDIR(st.st_mode)                     ? DOS_OWN_NOT_FILE
            : st.st_uid != me && st.st_uid != 0      ? DOS_OWN_OWNER
            : (st.st_mode & 022) != 0                ? DOS_OWN_WRITABLE
                                                     : DOS_OWN_OK;
    if (fault != DOS_OWN_OK) {
        dos_sys.close(fd);
        err = DOSERR_NONE;
        return -1;
    }
    return fd;
}

// Everything inside the directory behind `dirfd`, by names relative to
// it: a name turned into a link meanwhile is removed, never followed.
static bool remove_within(int dirfd, int depth, int& err) {
    int listfd = dos_sys.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listfd < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    DIR* d = dos_sys.fdopendir(listfd);
    if (!d) {
        int e = errno;
        dos_sys.close(listfd);
        return dos_fail(err, dos_error_from_errno(e, DOS_ON_PATH));
    }
    std::vector<std::string> names;
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    dos_sys.closedir(d);
    bool ok = true;
    for (const std::string& name : names) {
        if (dos_sys.unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if ((errno != EISDIR && errno != EPERM) || depth >= 16) {
            ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
            continue;
        }
        int sub = dos_sys.openat(dirfd, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (sub < 0) {
            ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
            continue;
        }
        ok = remove_within(sub, depth + 1, err) && ok;
        dos_sys.close(sub);
        if (dos_sys.unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    }
    return ok;
}

bool dos_remove_own_dir(const std::string& path, DosOwnClear& what, int& err) {
    what = DosOwnClear();
    std::string host;
    if (!dos_resolve(path, host, err))
        return err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND ? (err = DOSERR_NONE, true)
                                                                           : false;
    int fd = open_own_dir(host, what.found, err);
    if (fd < 0 && what.found == DOS_OWN_MISSING)
        return err == DOSERR_PATH_NOT_FOUND ? (err = DOSERR_NONE, true) : false;
    dos_names_changed(host);
    if (fd < 0 && what.found == DOS_OWN_LINK) {
        what.done = DOS_CLEARED_LINK;
        return unlink_name(host, err);
    }
    if (fd < 0) {
        what.done = DOS_CLEARED_ASIDE;
        return dos_put_aside(path, what.aside, err);
    }
    FdHolder dir(fd);
    what.done = DOS_CLEARED_OWN;
    if (!remove_within(fd, 0, err)) return false;
    // rmdir never follows a link, and takes only an empty directory.
    if (dos_sys.rmdir(host.c_str()) != 0 && errno != ENOENT)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    err = DOSERR_NONE;
    return true;
}

bool dos_chdir_own(const std::string& path, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    DosOwnFault fault = DOS_OWN_MISSING;
    FdHolder dir(open_own_dir(host, fault, err));
    if (dir.fd < 0) return fault == DOS_OWN_MISSING ? false : dos_fail(err, DOSERR_ACCESS_DENIED);
    if (dos_sys.fchdir(dir.fd) != 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    dos_names_changed();  // relative names now lead elsewhere
    dos_index_cwd_moved();
    dos_switch_files_forget();
    err = DOSERR_NONE;
    return true;
}

bool dos_ownership(const std::string& path, DosOwnership& o, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    struct stat st;
    if (dos_sys.stat(host.c_str(), &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    o.uid = st.st_uid;
    o.gid = st.st_gid;
    o.mode = st.st_mode & 07777;
    return true;
}

bool dos_in_group(unsigned long gid) {
    if (dos_sys.getegid() == static_cast<gid_t>(gid))
        return true;
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == static_cast<gid_t>(gid))
            return true;
    return false;
}

bool dos_exact_file_size(const std::string& path, long long& size, int& err) {
    std::string host;
    if (!dos_resolve_as_named(path, host, err))
        return false;
    struct stat st;
    if (dos_sys.stat(host.c_str(), &st) != 0)
        return dos_fail(err, errno == ENOENT ? dos_missing_error(host)
                                             : dos_error_from_errno(errno, DOS_ON_FILE));
    if (!S_ISREG(st.st_mode))
        return dos_fail(err, DOSERR_FILE_NOT_FOUND);
    size = st.st_size;
    return true;
}
