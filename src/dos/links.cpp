// A second name for a file: a hard link where the file system has them, a
// forced copy where it has none (vfat, exfat), so that the first name can be
// replaced while the file lives on under the second.
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

static bool NoHardLinks(int e) { return e == EPERM || e == EXDEV || e == ENOTSUP || e == EOPNOTSUPP; }

static bool CopyBytes(int in, int out, int& err) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = dos_read_full(in, buf.data(), buf.size(), err);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!dos_write_all(out, buf.data(), static_cast<std::size_t>(n), err)) return false;
    }
}

// The bytes into a new file beside them, created never replacing, forced.
static bool CopyInto(const std::string& src, const std::string& dst, int& err) {
    FdHolder in(dos_retry([&] { return dos_sys.open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0); }));
    struct stat st;
    if (in.fd < 0 || dos_sys.fstat(in.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    FdHolder out(dos_retry([&] {
        return dos_sys.open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            st.st_mode & 07777);
    }));
    if (out.fd < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    bool ok = CopyBytes(in.fd, out.fd, err);
    if (ok && dos_sys.fsync(out.fd) != 0) ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    ok = out.close(err) && ok;
    if (!ok) dos_sys.unlink(dst.c_str());
    return ok;
}

bool dos_link_or_copy(const std::string& from, const std::string& to, bool& copied, int& err) {
    copied = false;
    std::string src, dst;
    if (!dos_resolve(from, src, err)) return false;
    if (!dos_host_as_written(to, dst)) return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    dos_names_changed(dst);
    if (dos_sys.link(src.c_str(), dst.c_str()) != 0) {
        if (!NoHardLinks(errno)) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
        if (!CopyInto(src, dst, err)) return false;
        copied = true;
    }
    return dos_sync_host_dir(dos_host_dir(dst), err);
}
