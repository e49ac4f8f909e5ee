// The program's own staging directories: made fresh under a name nobody can
// guess, filled with copies taken under the host's lock, removed whole; and
// a file finished in one put over its final name in a single rename.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

// ---- Fresh directories

// From the kernel's pool; a system without /dev/urandom still gets a name
// that differs from run to run.
std::string dos_random_hex(int digits) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>((digits + 1) / 2));
    int fd = dos_sys.open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
    int err = 0;
    bool got = fd >= 0 && dos_read_full(fd, reinterpret_cast<char*>(bytes.data()), bytes.size(),
                                        err) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) dos_sys.close(fd);
    if (!got) {
        struct timespec now;
        dos_sys.clock_gettime(CLOCK_REALTIME, &now);
        // The stack's place differs from process to process.
        unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) ^
                               static_cast<unsigned long long>(now.tv_sec) ^
                               static_cast<unsigned long long>(
                                   reinterpret_cast<std::uintptr_t>(&now));
        for (unsigned char& b : bytes) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string hex;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex.substr(0, static_cast<std::size_t>(digits));
}

bool dos_mkdir_fresh(const std::string& path, int& err) {
    std::string host;
    if (!dos_host_as_written(path, host))
        return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    dos_names_changed(host);
    if (dos_sys.mkdir(host.c_str(), 0700) != 0)
        return dos_fail(err, errno == EEXIST ? DOSERR_FILE_EXISTS
                                             : dos_error_from_errno(errno, DOS_ON_PATH));
    err = DOSERR_NONE;
    return true;
}

// Deep enough for any archiver's leftovers; a deeper tree is not ours.
enum { TREE_DEPTH = 16 };

static bool remove_tree(const std::string& host, int depth, int& err) {
    struct stat st;
    if (dos_sys.lstat(host.c_str(), &st) != 0)
        return errno == ENOENT ? true : dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    if (!S_ISDIR(st.st_mode)) {
        if (dos_sys.unlink(host.c_str()) == 0 || errno == ENOENT) return true;
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    }
    if (depth > TREE_DEPTH) return dos_fail(err, DOSERR_ACCESS_DENIED);
    std::vector<std::string> names;
    if (DIR* d = dos_sys.opendir(host.c_str())) {
        while (struct dirent* e = dos_sys.readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        dos_sys.closedir(d);
    }
    bool ok = true;
    for (const std::string& n : names) ok = remove_tree(host + "/" + n, depth + 1, err) && ok;
    if (dos_sys.rmdir(host.c_str()) != 0 && errno != ENOENT)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    return ok;
}

bool dos_remove_own_tree(const std::string& path, int& err) {
    std::string host;
    if (!dos_host_as_written(path, host))
        return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    dos_names_changed(host);
    err = DOSERR_NONE;
    return remove_tree(host, 0, err);
}

// ---- A copy under the host's lock

// Each piece under the lock and the same file each time: a list that the
// host writes between two pieces is no one list (DOSERR_FILE_CHANGED).
static bool copy_pieces(int in, int out, int wait_ms, std::size_t piece, DosDigest& digest,
                        long long& size, int& err) {
    std::vector<char> buf(piece > 0 ? piece : 1);
    DosFileId seen, now;
    long long at = 0;
    for (bool first = true;; first = false) {
        if (!dos_lock_fd(in, wait_ms, err)) return false;
        bool have = dos_fd_identity(in, now, err);
        bool same = have && (first || now == seen);
        if (first) seen = now;
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(static_cast<long long>(buf.size()), now.size - at));
        ssize_t got = -1;
        if (same && dos_sys.lseek(in, static_cast<off_t>(at), SEEK_SET) >= 0)
            got = dos_read_full(in, buf.data(), want, err);
        dos_sys.flock(in, LOCK_UN);
        if (!have) return false;
        if (!same) return dos_fail(err, DOSERR_FILE_CHANGED);
        if (got < 0 || static_cast<std::size_t>(got) != want)
            return dos_fail(err, got < 0 ? err : DOSERR_FILE_CHANGED);
        if (!dos_write_all(out, buf.data(), want, err)) return false;
        digest.add(buf.data(), want);
        at += static_cast<long long>(want);
        if (at >= seen.size) break;
    }
    size = at;
    return true;
}

bool dos_copy_locked(const std::string& src, const std::string& dst, int wait_ms,
                     std::size_t piece, DosDigest& digest, long long& size, int& err) {
    std::string from, to;
    if (!dos_resolve(src, from, err)) return false;
    if (!dos_host_as_written(dst, to)) return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    FdHolder in(dos_open_regular(from, O_RDONLY | O_CLOEXEC, err));
    if (in.fd < 0) return false;
    struct stat st;
    if (dos_sys.fstat(in.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    dos_names_changed(to);
    FdHolder out(dos_retry([&] {
        return dos_sys.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
    }));
    if (out.fd < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    // The copy carries the list's permissions into the archive, so that a
    // list extracted from it is as the BBS had it.
    bool ok = copy_pieces(in.fd, out.fd, wait_ms, piece, digest, size, err) &&
              (dos_sys.fchmod(out.fd, st.st_mode & 0777) == 0 ||
               dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE)));
    ok = out.close(err) && ok;
    if (!ok) dos_sys.unlink(to.c_str());
    return ok;
}

// ---- Publishing a finished file

bool dos_publish(const std::string& from, const std::string& to, int& err) {
    std::string src, dst;
    if (!dos_resolve(from, src, err)) return false;
    if (!dos_host_as_written(to, dst)) return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    {
        FdHolder fd(dos_retry([&] {
            return dos_sys.open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        }));
        if (fd.fd < 0) return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
        if (dos_sys.fsync(fd.fd) != 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    }
    dos_names_changed(dst);
    // rename replaces the name itself: a link there is replaced, never followed.
    if (dos_sys.rename(src.c_str(), dst.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    return dos_sync_host_dir(dos_host_dir(dst), err);
}
