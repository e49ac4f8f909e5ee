// A file made beside a list for it: under its exact name, never over one
// that is there nor through a link, with the list's owner, group and mode,
// so that the BBS finds it its own as it finds the list.
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) dos_sys.close(fd);
    }
};

bool StatOf(const std::string& like, struct stat& st, int& err) {
    std::string host;
    if (!dos_resolve(like, host, err)) return false;
    Fd f;
    f.fd = dos_open_regular(host, O_RDONLY | O_CLOEXEC, err);
    if (f.fd < 0) return false;
    if (dos_sys.fstat(f.fd, &st) == 0) return true;
    return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
}

// Owner first: a change of owner clears the mode's set-id bits.
bool TakeOn(int fd, const struct stat& like, int& err) {
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if ((st.st_uid != like.st_uid || st.st_gid != like.st_gid) &&
        dos_sys.fchown(fd, like.st_uid, like.st_gid) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if (dos_sys.fchmod(fd, like.st_mode & 0777) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    return true;
}

}  // namespace

bool dos_make_like(const std::string& path, const std::string& like, DosFileId& made, int& err) {
    struct stat ls;
    std::string host;
    if (!StatOf(like, ls, err) || !dos_resolve_as_named(path, host, err)) return false;
    Fd f;
    dos_names_changed(host);
    f.fd = dos_sys.open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    struct stat st;
    bool ok = TakeOn(f.fd, ls, err) && dos_sys.fsync(f.fd) == 0 && dos_sys.fstat(f.fd, &st) == 0;
    if (ok) {
        made = DosFileId();
        made.device = static_cast<std::uint64_t>(st.st_dev);
        made.inode = static_cast<std::uint64_t>(st.st_ino);
        made.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
        made.mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
        made.ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
        made.ctime_ns = static_cast<long long>(st.st_ctim.tv_nsec);
        return dos_sync_host_dir(dos_host_dir(host), err);
    }
    if (err == DOSERR_NONE) err = dos_error_from_errno(errno, DOS_ON_WRITE);
    // What could not become the list's own is not left behind.
    dos_sys.unlink(host.c_str());
    return false;
}

bool dos_names_fd(const std::string& host, int fd, int& err) {
    struct stat named, held;
    if (dos_sys.fstat(fd, &held) != 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    // lstat: a link put at the name leads elsewhere, and its removal would
    // remove the link.
    if (dos_sys.lstat(host.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return dos_fail(err, DOSERR_FILE_CHANGED);
    return true;
}

static bool HoldsDigest(int fd, std::uint64_t digest, int& err) {
    if (dos_sys.lseek(fd, 0, SEEK_SET) != 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    DosDigest d;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t got = dos_read_full(fd, buf.data(), buf.size(), err);
        if (got < 0) return false;
        if (got == 0) break;
        d.add(buf.data(), static_cast<std::size_t>(got));
    }
    return d.value() == digest || dos_fail(err, DOSERR_FILE_CHANGED);
}

bool dos_remove_if_same(const std::string& path, const DosReplaceGuard& guard, int& err) {
    std::string host;
    if (!dos_resolve_as_named(path, host, err)) return false;
    Fd f;
    f.fd = dos_open_regular(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, err);
    if (f.fd < 0 || !dos_lock_fd(f.fd, guard.wait_ms, err)) return false;
    DosFileId id;
    if (!dos_names_fd(host, f.fd, err) || !dos_fd_identity(f.fd, id, err)) return false;
    if (guard.check && (id != guard.seen || (guard.has_digest && !HoldsDigest(f.fd, guard.digest, err))))
        return err != DOSERR_NONE ? false : dos_fail(err, DOSERR_FILE_CHANGED);
    dos_names_changed(host);
    if (dos_sys.unlink(host.c_str()) != 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    return dos_sync_host_dir(dos_host_dir(host), err);
}
