// Locks beside a live BBS: flock(LOCK_EX) waited for within a bound, the
// identity of a file as its descriptor sees it, the check that a list about
// to be written is still the one that was read, and the run's own lock.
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
    if (n == 0) return;  // an empty form (a .ext emptied) may come without a buffer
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

bool dos_path_identity(const std::string& path, DosFileId& id, bool& regular, int& err) {
    std::string host;
    struct stat st;
    bool known = false;
    if (!dos_resolve_stat(path, host, st, known, err))
        return false;
    // The look-up's own status serves when it took one.
    if (!known && dos_sys.stat(host.c_str(), &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    id = identity_of(st);
    regular = S_ISREG(st.st_mode);
    err = DOSERR_NONE;
    return true;
}

void dos_sleep_ms(int ms) {
    if (ms > 0)
        pause_ms(ms);
}

bool dos_fd_identity(int fd, DosFileId& id, int& err) {
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    id = identity_of(st);
    return true;
}

// The digest of the whole file behind `fd`, read from its start: its
// `size` bytes, as the status that matched under the lock gives it, and one
// more, which a file that grew since gives, changing the digest.
static bool digest_fd(int fd, long long size, std::uint64_t& digest, int& err) {
    if (dos_sys.lseek(fd, 0, SEEK_SET) < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    std::vector<char> buf(static_cast<std::size_t>(std::min<long long>(size + 1, 64 * 1024)));
    DosDigest d;
    for (long long left = size + 1; left > 0;) {
        std::size_t want =
            static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(buf.size())));
        ssize_t r = dos_retry([&] { return dos_sys.read(fd, buf.data(), want); });
        if (r < 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
        if (r == 0)
            break;
        d.add(buf.data(), static_cast<std::size_t>(r));
        left -= r;
        // A short read is the end; one cut short otherwise reads as a change.
        if (static_cast<std::size_t>(r) < want)
            break;
    }
    digest = d.value();
    return true;
}

// The list is still what the guard has seen: the same status and, for a
// plain file whose digest is known, the same bytes.
bool dos_still_seen(int fd, const DosReplaceGuard& guard, int& err) {
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    return dos_still_seen(fd, st, guard, err);
}

bool dos_still_seen(int fd, const struct stat& st, const DosReplaceGuard& guard, int& err) {
    if (identity_of(st) != guard.seen)
        return dos_fail(err, DOSERR_FILE_CHANGED);
    if (!guard.has_digest || !S_ISREG(st.st_mode))
        return true;
    std::uint64_t digest = 0;
    if (!digest_fd(fd, static_cast<long long>(st.st_size), digest, err))
        return false;
    return digest == guard.digest || dos_fail(err, DOSERR_FILE_CHANGED);
}

// The descriptor stays open, and so the lock held, until the process ends;
// the commands that the run starts do not inherit it.
// The descriptors that hold the directories' locks.
static std::vector<int> dir_locks;

void dos_unlock_dirs() {
    for (int fd : dir_locks)
        dos_sys.close(fd);
    dir_locks.clear();
}

bool dos_lock_dir(const std::string& dir, int& err) {
    std::string host;
    if (!dos_resolve(dir, host, err))
        return false;
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (fd < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    if (dos_retry([&] { return dos_sys.flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
        dir_locks.push_back(fd);
        err = DOSERR_NONE;
        return true;
    }
    int e = errno;
    dos_sys.close(fd);
    if (e == EWOULDBLOCK)
        return dos_fail(err, DOSERR_LOCK_VIOLATION);
    return dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
}
