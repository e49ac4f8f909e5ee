// Locks beside a live BBS: flock(LOCK_EX) waited for within a bound, the
// identity of a file as its descriptor sees it, and the check that a list
// about to be replaced is still the one that was read.
#include "dos/dos.h"
#include "dos/syscall.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Short enough that a lock freed by the host is taken at once, long enough
// that a ten-second wait costs the machine nothing.
constexpr long long LOCK_POLL_MS = 10;

bool operator==(const DosFileId& a, const DosFileId& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns &&
           a.ctime_s == b.ctime_s && a.ctime_ns == b.ctime_ns;
}

// Eight bytes a step, each step a bijection of the state (xor, then a
// multiply by an odd constant), and a bijective finish: two lists of one
// length that differ within a single aligned word never share a digest.
// Four lanes take the words in turn, so the steps of one block overlap in
// the processor instead of waiting on each other.
static inline std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h ^= w;
    h *= 0xFF51AFD7ED558CCDULL;
    return h ^ (h >> 29);
}

// The lanes stay in registers across a run of blocks; written out plainly,
// as the compiler's vector form of the 64-bit multiply is slower.
void DosDigest::blocks(const unsigned char* p, std::size_t n) {
    static_assert(kLanes == 4, "one variable a lane");
    std::uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (; n > 0; --n, p += kBlock) {
        std::uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        std::memcpy(&w2, p + 16, 8);
        std::memcpy(&w3, p + 24, 8);
        a = step(a, w0);
        b = step(b, w1);
        c = step(c, w2);
        d = step(d, w3);
    }
    h_[0] = a;
    h_[1] = b;
    h_[2] = c;
    h_[3] = d;
}

void DosDigest::add(const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (tail_n_ > 0) {
        std::size_t take = std::min(n, kBlock - tail_n_);
        std::memcpy(tail_ + tail_n_, p, take);
        tail_n_ += take;
        p += take;
        n -= take;
        if (tail_n_ < kBlock)
            return;
        blocks(tail_, 1);
        tail_n_ = 0;
    }
    blocks(p, n / kBlock);
    p += n / kBlock * kBlock;
    n %= kBlock;
    std::memcpy(tail_, p, n);
    tail_n_ = n;
}

std::uint64_t DosDigest::value() const {
    unsigned char last[kBlock] = {};
    std::memcpy(last, tail_, tail_n_);
    std::uint64_t w[kLanes];
    std::memcpy(w, last, sizeof w);
    std::uint64_t h = h_[0];
    for (int i = 0; i < kLanes; ++i)
        h = step(step(h, i ? h_[i] : 0), w[i]);
    h = step(h, length_);
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

static void pause_ms(long long ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal cuts the pause short; the caller looks at it.
    dos_sys.nanosleep(&ts, nullptr);
}

// Polling rather than a blocking flock: a blocking call cannot be bounded,
// and during the pass a signal only raises a flag, which a blocked call
// would never look at.
bool dos_lock_fd(int fd, int wait_ms, int& err) {
    const long long deadline = dos_monotonic_ms() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        if (dos_sys.flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        int e = errno;
        if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL || e == ENOSYS)
            return true;  // no locks on this file system: nobody holds one
        if (e != EWOULDBLOCK && e != EINTR)
            return dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
        if (sig_pending())
            return dos_fail(err, DOSERR_INTERRUPTED);
        long long left = deadline - dos_monotonic_ms();
        if (left <= 0)
            return dos_fail(err, DOSERR_LOCK_VIOLATION);
        pause_ms(left < LOCK_POLL_MS ? left : LOCK_POLL_MS);
    }
}

static DosFileId identity_of(const struct stat& st) {
    DosFileId id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<long long>(st.st_size);
    id.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
    id.mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
    id.ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
    id.ctime_ns = static_cast<long long>(st.st_ctim.tv_nsec);
    return id;
}

bool dos_fd_identity(int fd, DosFileId& id, int& err) {
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    id = identity_of(st);
    return true;
}

// The digest of the whole file behind `fd`, read from its start.
static bool digest_fd(int fd, std::uint64_t& digest, int& err) {
    if (dos_sys.lseek(fd, 0, SEEK_SET) < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    std::vector<char> buf(64 * 1024);
    DosDigest d;
    for (;;) {
        ssize_t r = dos_retry([&] { return dos_sys.read(fd, buf.data(), buf.size()); });
        if (r < 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
        if (r == 0)
            break;
        d.add(buf.data(), static_cast<std::size_t>(r));
    }
    digest = d.value();
    return true;
}

// The replaced file is still what the guard has seen: the same status and,
// for a plain file whose digest is known, the same bytes.
static bool still_seen(int fd, const struct stat& st, const DosReplaceGuard& guard, int& err) {
    if (identity_of(st) != guard.seen)
        return dos_fail(err, DOSERR_FILE_CHANGED);
    if (!guard.has_digest || !S_ISREG(st.st_mode))
        return true;
    std::uint64_t digest = 0;
    if (!digest_fd(fd, digest, err))
        return false;
    return digest == guard.digest || dos_fail(err, DOSERR_FILE_CHANGED);
}

// Whether a program waits in a blocking flock for the file with inode
// `inode`: Linux lists such a waiter in /proc/locks, marked "->". A waiter
// that opened the list before the rename would, once let in, write into the
// replaced file, and its entry would be lost. (The device is not compared:
// some file systems show another device there than their files' status.)
static bool someone_waits(std::uint64_t inode) {
    int fd = dos_retry([&] { return dos_sys.open("/proc/locks", O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0)
        return false;
    std::string text;
    std::vector<char> buf(16 * 1024);
    for (;;) {
        ssize_t r = dos_retry([&] { return dos_sys.read(fd, buf.data(), buf.size()); });
        if (r <= 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(r));
    }
    dos_sys.close(fd);
    const std::string want = ":" + std::to_string(inode) + " ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at) + " ";
        at = end + 1;
        std::size_t mark = line.find("->");
        if (mark != std::string::npos && line.find(want, mark) != std::string::npos)
            return true;
    }
    return false;
}

// Whether no other program has the file behind `fd` open: Linux grants a
// write lease on a file only then. Nobody can then wait for its lock either,
// and whoever opens it meanwhile waits for the lease, which goes with the
// descriptor after the rename. Where leases are not granted (not the file's
// owner, a file system without them), /proc/locks answers instead.
static bool nobody_else_has_open(int fd) {
#ifdef F_SETLEASE
    if (dos_sys.fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return false;
    dos_sys.fcntl(fd, F_SETOWN, 0);  // an open meanwhile signals nobody
    return true;
#else
    (void)fd;
    return false;
#endif
}

// Opens the file at `target` without waiting (the descriptor is only for the
// lock, the status and the digest), locks it within `wait_ms` and checks it.
// The name must still lead to the locked file: one replaced by a rename
// meanwhile is a change too.
static bool lock_and_check(const std::string& target, const DosReplaceGuard& guard,
                           int wait_ms, int& fd, std::uint64_t& inode, int& err) {
    fd = dos_retry([&] { return dos_sys.open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0); });
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT)
            return guard.check ? dos_fail(err, DOSERR_FILE_CHANGED) : true;
        return dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
    }
    struct stat locked, named;
    bool ok = dos_lock_fd(fd, wait_ms, err);
    if (ok && dos_sys.fstat(fd, &locked) != 0)
        ok = dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (ok && (dos_sys.stat(target.c_str(), &named) != 0 ||
               named.st_dev != locked.st_dev || named.st_ino != locked.st_ino))
        ok = dos_fail(err, DOSERR_FILE_CHANGED);
    if (ok && guard.check)
        ok = still_seen(fd, locked, guard, err);
    if (!ok) {
        dos_sys.close(fd);
        fd = -1;
        return false;
    }
    inode = static_cast<std::uint64_t>(locked.st_ino);
    return true;
}

// Under the lock, a host that locks as it writes cannot change the list
// between this check and the caller's rename. A host already waiting for the
// lock is let in first, and the list checked again after it.
bool dos_lock_unchanged(const std::string& target, const DosReplaceGuard& guard,
                        int& fd, int& err) {
    const long long deadline = dos_monotonic_ms() + (guard.wait_ms > 0 ? guard.wait_ms : 0);
    for (;;) {
        long long left = deadline - dos_monotonic_ms();
        std::uint64_t inode = 0;
        if (!lock_and_check(target, guard, left > 0 ? static_cast<int>(left) : 0, fd, inode, err))
            return false;
        if (fd < 0 || nobody_else_has_open(fd) || !someone_waits(inode))
            return true;
        dos_sys.close(fd);
        fd = -1;
        if (dos_monotonic_ms() >= deadline)
            return dos_fail(err, DOSERR_LOCK_VIOLATION);
        pause_ms(LOCK_POLL_MS);
    }
}
