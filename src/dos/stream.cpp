// DOS file streams (buffered, with the text mode's CR LF line ends), the
// registry that closes them all at exit, and the verified copy of a file.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

enum { STREAM_BUFFER = 64 * 1024 };

// ---- Plain descriptor I/O -------------------------------------------------
bool dos_write_all(int fd, const char* p, std::size_t n, int& err) {
    while (n > 0) {
        ssize_t w = dos_retry([&] { return dos_sys.write(fd, p, n); });
        if (w < 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        if (w == 0)
            return dos_fail(err, DOSERR_WRITE_FAULT);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

ssize_t dos_read_full(int fd, char* p, std::size_t n, int& err) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = dos_retry([&] { return dos_sys.read(fd, p + got, n - got); });
        if (r < 0) {
            dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// ---- Streams --------------------------------------------------------------
// One buffer serves both directions: it holds read-ahead bytes or bytes
// waiting to be written, never both.
namespace {
struct Stream {
    int fd = -1;
    bool text = true;
    bool append = false;
    std::vector<char> buf;
    std::size_t rpos = 0, rlen = 0;  // read-ahead: buf[rpos..rlen)
    std::size_t wlen = 0;            // waiting to be written: buf[0..wlen)
    int err = DOSERR_NONE;
    // A write was lost: the file has a gap, so no later flush or close may
    // report success.
    bool lost = false;
    bool locked = false;  // holds the file's lock (a stop waits for its end)
    Stream* prev = nullptr;
    Stream* next = nullptr;

    bool fail(int doserr) { return dos_fail(err, doserr); }
    bool flush_writes();
    bool drop_read_ahead();
    bool fill();
    int get_byte();
    int get_char();
    bool put_byte(char c);
    bool put_bytes(const char* p, std::size_t n);
    bool close();
};
}  // namespace

struct DosFile::Impl : Stream {};

// The open streams, for dos_close_all(). A plain pointer, not a container,
// so that it is still valid while static streams are destroyed at exit.
static Stream* open_streams = nullptr;

static void register_stream(Stream* s) {
    s->prev = nullptr;
    s->next = open_streams;
    if (open_streams)
        open_streams->prev = s;
    open_streams = s;
}

static void unregister_stream(Stream* s) {
    if (s->prev)
        s->prev->next = s->next;
    else if (open_streams == s)
        open_streams = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

bool Stream::flush_writes() {
    if (wlen == 0)
        return !lost || fail(err ? err : DOSERR_WRITE_FAULT);
    std::size_t n = wlen;
    wlen = 0;
    if (lost)
        return fail(err ? err : DOSERR_WRITE_FAULT);
    if (!dos_write_all(fd, buf.data(), n, err)) {
        lost = true;
        return false;
    }
    return true;
}

// Before a write or a seek, the host's file position goes back to where the
// program has read to.
bool Stream::drop_read_ahead() {
    std::size_t unread = rlen - rpos;
    rpos = rlen = 0;
    if (unread == 0 || append)
        return true;
    if (dos_sys.lseek(fd, -static_cast<off_t>(unread), SEEK_CUR) < 0)
        return fail(dos_error_from_errno(errno, DOS_ON_READ));
    return true;
}

bool Stream::fill() {
    if (wlen > 0 && !flush_writes())
        return false;
    rpos = rlen = 0;
    ssize_t r = dos_retry([&] { return dos_sys.read(fd, buf.data(), buf.size()); });
    if (r < 0)
        return fail(dos_error_from_errno(errno, DOS_ON_READ));
    rlen = static_cast<std::size_t>(r);
    return rlen > 0;
}

int Stream::get_byte() {
    if (rpos == rlen && !fill())
        return -1;
    return static_cast<unsigned char>(buf[rpos++]);
}

// In text mode CR LF arrives as LF; a CR without its LF stays as it is.
int Stream::get_char() {
    int c = get_byte();
    if (c != '\r' || !text)
        return c;
    if (rpos == rlen && !fill())
        return c;
    if (buf[rpos] == '\n') {
        ++rpos;
        return '\n';
    }
    return c;
}

bool Stream::put_byte(char c) {
    if (wlen == buf.size() && !flush_writes())
        return false;
    buf[wlen++] = c;
    return true;
}

bool Stream::put_bytes(const char* p, std::size_t n) {
    while (n > 0) {
        if (wlen == buf.size() && !flush_writes())
            return false;
        std::size_t take = std::min(n, buf.size() - wlen);
        std::memcpy(buf.data() + wlen, p, take);
        wlen += take;
        p += take;
        n -= take;
    }
    return true;
}

bool Stream::close() {
    bool ok = flush_writes();
    unregister_stream(this);
    int f = fd;
    fd = -1;
    rpos = rlen = wlen = 0;
    if (dos_sys.close(f) != 0 && errno != EINTR && ok)
        ok = fail(dos_error_from_errno(errno, DOS_ON_WRITE));
    std::vector<char>().swap(buf);
    if (locked) {
        locked = false;
        sig_hold_end();
    }
    return ok;
}

DosFile::DosFile() : impl_(new Impl) {}

DosFile::~DosFile() {
    if (impl_->fd >= 0)
        impl_->close();
    delete impl_;
}

// Modes as the C library reads them; DOS's default translation is text.
static bool parse_mode(const char* mode, int& flags, bool& text, bool& append) {
    if (!mode)
        return false;
    bool plus = std::strchr(mode, '+') != nullptr;
    text = std::strchr(mode, 'b') == nullptr;
    append = false;
    switch (mode[0]) {
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        append = true;
        break;
    default:
        return false;
    }
    flags |= O_CLOEXEC;
    return true;
}

// The program writes only files of its own, and never through a link at
// their name: the link's target could be any file of the machine.
static int open_for_writing(const std::string& host, int flags, int& err) {
    struct stat lst;
    if (dos_sys.lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        dos_fail(err, DOSERR_ACCESS_DENIED);
        return -1;
    }
    int fd = dos_open_nonblocking(host, flags | O_NOFOLLOW, err);
    if (fd < 0)
        return -1;
    struct stat st;
    if ((dos_sys.fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) || !dos_set_blocking(fd)) {
        dos_sys.close(fd);
        dos_fail(err, DOSERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

// `share` needs nothing: a POSIX open never denies other programs.
bool DosFile::open(const std::string& path, const char* mode, bool share) {
    (void)share;
    if (impl_->fd >= 0)
        close();
    Impl& s = *impl_;
    s.err = DOSERR_NONE;
    s.lost = false;
    int flags;
    if (!parse_mode(mode, flags, s.text, s.append))
        return s.fail(DOSERR_GENERAL_FAILURE);
    // Resolving first makes "wt" on DIRS.BUP replace an existing dirs.bup
    // rather than create a second name beside it.
    std::string host;
    int err = DOSERR_NONE;
    // A file read is mostly there as written: its open answers at once.
    int fd = mode[0] == 'r' ? dos_open_regular_as_written(path, flags, host, err) : -2;
    if (fd == -1)
        return s.fail(err);
    if (fd == -2 && !dos_resolve(path, host, err))
        return s.fail(err);
    if (flags & O_CREAT)
        dos_names_changed(host);
    // What the program reads must be a regular file; what it writes is never
    // waited on either (a FIFO without a reader is refused at once).
    if (fd == -2)
        fd = mode[0] == 'r' ? dos_open_regular(host, flags, err) : open_for_writing(host, flags, err);
    if (fd < 0)
        return s.fail(err);
    s.fd = fd;
    s.buf.assign(STREAM_BUFFER, 0);
    s.rpos = s.rlen = s.wlen = 0;
    register_stream(impl_);
    return true;
}

// The stream takes a descriptor that was opened and judged elsewhere.
static bool attach(Stream& s, int fd) {
    s.fd = fd;
    s.buf.assign(STREAM_BUFFER, 0);
    s.rpos = s.rlen = s.wlen = 0;
    register_stream(&s);
    return true;
}

static bool start_own(Stream& s, const char* mode, char kind, int& flags) {
    s.err = DOSERR_NONE;
    s.lost = false;
    bool fits = mode && (mode[0] == kind || (kind == 'r' && mode[0] == 'a'));
    if (!fits || !parse_mode(mode, flags, s.text, s.append))
        return s.fail(DOSERR_GENERAL_FAILURE);
    flags &= O_ACCMODE | O_APPEND;  // never O_CREAT: what is read or added to is judged
    return true;
}

bool DosFile::open_own(const std::string& path, const char* mode, DosOwnFault& fault) {
    if (impl_->fd >= 0)
        close();
    fault = DOS_OWN_MISSING;
    int flags = 0, err = 0;
    if (!start_own(*impl_, mode, 'r', flags))
        return false;
    int fd = dos_open_own(path, flags, fault, err);
    if (fd < 0)
        return impl_->fail(err != DOSERR_NONE ? err : DOSERR_ACCESS_DENIED);
    return attach(*impl_, fd);
}

bool DosFile::create_own(const std::string& path, const char* mode, DosOwnClear& cleared) {
    if (impl_->fd >= 0)
        close();
    int flags = 0, err = 0;
    if (!start_own(*impl_, mode, 'w', flags))
        return false;
    int fd = dos_create_own(path, flags, cleared, err);
    if (fd < 0)
        return impl_->fail(err);
    return attach(*impl_, fd);
}

bool DosFile::is_open() const { return impl_->fd >= 0; }

int DosFile::descriptor() {
    if (impl_->fd < 0 || !flush())
        return -1;
    return impl_->fd;
}

int DosFile::error() const { return impl_->err; }

bool DosFile::close() {
    if (impl_->fd < 0)
        return impl_->fail(DOSERR_GENERAL_FAILURE);
    return impl_->close();
}

bool DosFile::read_line(std::string& line, std::size_t max) {
    line.clear();
    Impl& s = *impl_;
    if (s.fd < 0)
        return s.fail(DOSERR_GENERAL_FAILURE);
    while (line.size() < max) {
        int c = s.get_char();
        if (c < 0)
            break;
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return !line.empty();
}

bool DosFile::read_whole_line(std::string& line, std::size_t keep, bool& cut) {
    line.clear();
    cut = false;
    Impl& s = *impl_;
    if (s.fd < 0)
        return s.fail(DOSERR_GENERAL_FAILURE);
    bool any = false;
    for (;;) {
        int c = s.get_char();
        if (c < 0)
            break;
        any = true;
        if (c == '\n') {
            line += '\n';
            break;
        }
        if (line.size() < keep) {
            line += static_cast<char>(c);
            continue;
        }
        cut = true;
        // The rest of a long line is skipped a buffer at a time.
        for (;;) {
            const char* from = s.buf.data() + s.rpos;
            const void* nl = std::memchr(from, '\n', s.rlen - s.rpos);
            if (nl) {
                s.rpos = static_cast<std::size_t>(static_cast<const char*>(nl) - s.buf.data()) + 1;
                line += '\n';
                return true;
            }
            s.rpos = s.rlen;
            if (!s.fill())
                return true;
        }
    }
    return any;
}

std::size_t DosFile::read(void* buf, std::size_t n) {
    Impl& s = *impl_;
    if (s.fd < 0) {
        s.fail(DOSERR_GENERAL_FAILURE);
        return 0;
    }
    char* out = static_cast<char*>(buf);
    std::size_t got = 0;
    if (s.text) {
        while (got < n) {
            int c = s.get_char();
            if (c < 0)
                break;
            out[got++] = static_cast<char>(c);
        }
        return got;
    }
    while (got < n) {
        if (s.rpos == s.rlen) {
            // A request as big as the buffer goes straight to the caller.
            if (n - got >= s.buf.size()) {
                if (s.wlen > 0 && !s.flush_writes())
                    break;
                ssize_t r = dos_read_full(s.fd, out + got, n - got, s.err);
                if (r > 0)
                    got += static_cast<std::size_t>(r);
                break;
            }
            if (!s.fill())
                break;
        }
        std::size_t take = std::min(n - got, s.rlen - s.rpos);
        std::memcpy(out + got, s.buf.data() + s.rpos, take);
        s.rpos += take;
        got += take;
    }
    return got;
}

bool DosFile::write(const void* buf, std::size_t n) {
    Impl& s = *impl_;
    if (s.fd < 0)
        return s.fail(DOSERR_GENERAL_FAILURE);
    if (s.lost)
        return s.fail(s.err ? s.err : DOSERR_WRITE_FAULT);
    if (s.rlen > 0 && !s.drop_read_ahead())
        return false;
    const char* p = static_cast<const char*>(buf);
    if (!s.text && n >= s.buf.size()) {
        if (!s.flush_writes())
            return false;
        if (!dos_write_all(s.fd, p, n, s.err)) {
            s.lost = true;
            return false;
        }
        return true;
    }
    // Runs without a line end are copied whole; in text mode each "\n" then
    // goes in as CR LF.
    const char* end = p + n;
    while (p < end) {
        const char* stop = end;
        if (s.text) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (nl)
                stop = static_cast<const char*>(nl);
        }
        if (!s.put_bytes(p, static_cast<std::size_t>(stop - p)))
            return false;
        p = stop;
        if (p < end) {
            if (!s.put_byte('\r') || !s.put_byte('\n'))
                return false;
            ++p;
        }
    }
    return true;
}

bool DosFile::puts(const std::string& s) { return write(s.data(), s.size()); }

bool DosFile::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return impl_->fail(DOSERR_GENERAL_FAILURE);
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));
    return puts(text);
}

bool DosFile::seek(long long offset) {
    Impl& s = *impl_;
    if (s.fd < 0)
        return s.fail(DOSERR_GENERAL_FAILURE);
    if (!s.flush_writes())
        return false;
    s.rpos = s.rlen = 0;
    if (dos_sys.lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return s.fail(dos_error_from_errno(errno, DOS_ON_READ));
    return true;
}

long long DosFile::length() {
    Impl& s = *impl_;
    if (s.fd < 0) {
        s.fail(DOSERR_GENERAL_FAILURE);
        return -1;
    }
    if (!s.flush_writes())
        return -1;
    struct stat st;
    if (dos_sys.fstat(s.fd, &st) != 0) {
        s.fail(dos_error_from_errno(errno, DOS_ON_READ));
        return -1;
    }
    return st.st_size;
}

bool DosFile::flush() {
    if (impl_->fd < 0)
        return impl_->fail(DOSERR_GENERAL_FAILURE);
    return impl_->flush_writes();
}

bool DosFile::sync() {
    if (!flush())
        return false;
    if (dos_retry([&] { return dos_sys.fsync(impl_->fd); }) != 0)
        return impl_->fail(dos_error_from_errno(errno, DOS_ON_WRITE));
    return true;
}

bool DosFile::lock(int wait_ms) {
    if (impl_->fd < 0)
        return impl_->fail(DOSERR_GENERAL_FAILURE);
    if (impl_->locked)
        return true;
    if (!dos_lock_fd(impl_->fd, wait_ms, impl_->err))
        return false;
    impl_->locked = true;
    sig_hold_begin();
    return true;
}

bool DosFile::unlock() {
    Impl& s = *impl_;
    if (s.fd < 0)
        return s.fail(DOSERR_GENERAL_FAILURE);
    bool ok = s.flush_writes() && s.drop_read_ahead();
    // A file system without locks granted none to let go.
    if (dos_sys.flock(s.fd, LOCK_UN) != 0 && errno != ENOLCK && errno != EOPNOTSUPP &&
        errno != EINVAL && errno != ENOSYS)
        ok = s.fail(dos_error_from_errno(errno, DOS_ON_FILE));
    if (s.locked) {
        s.locked = false;
        sig_hold_end();
    }
    return ok;
}

bool DosFile::identity(DosFileId& id) {
    if (impl_->fd < 0)
        return impl_->fail(DOSERR_GENERAL_FAILURE);
    return dos_fd_identity(impl_->fd, id, impl_->err);
}

void dos_close_all() {
    while (open_streams)
        open_streams->close();
}

// ---- Verified copy --------------------------------------------------------
// The temporary copy's name begins with a dot, so no search for lists finds
// it if a crash leaves it behind.
static int create_temp(const std::string& dir, std::string& path, int& err) {
    static unsigned serial = 0;
    for (int tries = 0; tries < 100; ++tries) {
        path = dir + (dir.back() == '/' ? "" : "/") + ".dvxcopy-" +
               std::to_string(static_cast<long>(getpid())) + "-" +
               std::to_string(++serial) + ".tmp";
        dos_names_changed(path);
        int fd = dos_retry([&] {
            return dos_sys.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        });
        // The copy is the program's own until it is in place: 0600 whatever
        // the umask, as its trust rule asks of a leftover.
        if (fd >= 0 && dos_sys.fchmod(fd, 0600) != 0) {
            int e = errno;
            dos_sys.close(fd);
            dos_sys.unlink(path.c_str());
            dos_fail(err, dos_error_from_errno(e, DOS_ON_WRITE));
            path.clear();
            return -1;
        }
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
            path.clear();
            return -1;
        }
    }
    dos_fail(err, DOSERR_FILE_EXISTS);
    path.clear();
    return -1;
}

// Removes the temporary copy unless it has been renamed into place.
struct TempHolder {
    std::string path;
    ~TempHolder() {
        if (!path.empty()) {
            dos_names_changed(path);
            dos_sys.unlink(path.c_str());
        }
    }
};

// `at_dest` tells whether a failure was the copy's or the source's.
static bool copy_bytes(int from, int to, int& err, bool& at_dest) {
    static std::vector<char> buf(STREAM_BUFFER);  // one copy at a time
    for (;;) {
        ssize_t r = dos_read_full(from, buf.data(), buf.size(), err);
        at_dest = r >= 0;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (!dos_write_all(to, buf.data(), static_cast<std::size_t>(r), err))
            return false;
    }
}

// Reads both files again from their start and compares them byte for byte.
static bool same_bytes(int a, int b, int& err, bool& at_dest) {
    if (dos_sys.lseek(a, 0, SEEK_SET) < 0 || dos_sys.lseek(b, 0, SEEK_SET) < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    static std::vector<char> ba(STREAM_BUFFER), bb(STREAM_BUFFER);
    for (;;) {
        ssize_t ra = dos_read_full(a, ba.data(), ba.size(), err);
        ssize_t rb = ra < 0 ? 0 : dos_read_full(b, bb.data(), bb.size(), err);
        at_dest = ra >= 0;
        if (ra < 0 || rb < 0)
            return false;
        if (ra != rb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ra)) != 0)
            return dos_fail(err, DOSERR_WRITE_FAULT);
        if (ra == 0)
            return true;
    }
}

bool dos_sync_host_dir(const std::string& dir, int& err) {
    int fd = dos_retry([&] {
        return dos_sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    if (fd < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    FdHolder holder(fd);
    if (dos_retry([&] { return dos_sys.fsync(fd); }) != 0 && errno != EINVAL)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    return true;
}

bool dos_sync_dir(const std::string& dir, int& err) {
    std::string host;
    if (!dos_resolve(dir, host, err))
        return false;
    if (!dos_sync_host_dir(host, err))
        return false;
    err = DOSERR_NONE;
    return true;
}

static bool copy_verified(const std::string& src, const std::string& destdir,
                          int& err, bool& at_dest) {
    at_dest = false;
    std::string shost, dhost;
    if (!dos_resolve(src, shost, err))
        return false;
    at_dest = true;
    if (!dos_resolve(destdir, dhost, err))
        return false;
    at_dest = false;
    struct stat sst, dst, sdirst;
    if (dos_sys.stat(shost.c_str(), &sst) != 0) {
        int e = errno;
        return dos_fail(err, e == ENOENT ? dos_missing_error(shost)
                                         : dos_error_from_errno(e, DOS_ON_FILE));
    }
    if (!S_ISREG(sst.st_mode))
        return dos_fail(err, DOSERR_ACCESS_DENIED);
    at_dest = true;
    if (dos_sys.stat(dhost.c_str(), &dst) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    if (!S_ISDIR(dst.st_mode))
        return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    // A copy onto itself would end as an empty or a missing file.
    std::string sdir = dos_host_dir(shost);
    if (dos_sys.stat(sdir.c_str(), &sdirst) == 0 && sdirst.st_dev == dst.st_dev &&
        sdirst.st_ino == dst.st_ino)
        return dos_fail(err, DOSERR_FILE_EXISTS);

    std::string target =
        (dhost.back() == '/' ? dhost : dhost + "/") +
        dos_host_variant(dhost, dos_host_base(shost));

    // DOS does not overwrite a read-only file; a rename would.
    struct stat old;
    bool replacing = dos_sys.stat(target.c_str(), &old) == 0;
    if (replacing && (S_ISDIR(old.st_mode) || !(old.st_mode & S_IWUSR)))
        return dos_fail(err, DOSERR_ACCESS_DENIED);

    int sfd = dos_open_regular(shost, O_RDONLY | O_CLOEXEC, err);
    at_dest = sfd >= 0;
    if (sfd < 0)
        return false;
    FdHolder source(sfd);

    TempHolder temp;
    FdHolder copy(create_temp(dhost, temp.path, err));
    if (copy.fd < 0)
        return false;
    // A replaced list keeps the permissions the sysop gave it.
    if (replacing && S_ISREG(old.st_mode))
        dos_sys.fchmod(copy.fd, old.st_mode & 07777);

    if (!copy_bytes(source.fd, copy.fd, err, at_dest))
        return false;
    if (dos_retry([&] { return dos_sys.fsync(copy.fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if (!same_bytes(source.fd, copy.fd, err, at_dest))
        return false;
    if (!copy.close(err))
        return false;
    dos_names_changed(temp.path);
    dos_names_changed(target);
    if (dos_sys.rename(temp.path.c_str(), target.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    temp.path.clear();
    // From here the new copy is in place; a failure still tells the caller
    // to keep the source, as the copy's name may not survive a crash.
    if (!dos_sync_host_dir(dhost, err))
        return false;
    err = DOSERR_NONE;
    return true;
}

bool dos_copy_verified(const std::string& src, const std::string& destdir, int& err,
                       bool* at_dest) {
    bool dest = false;
    bool ok = copy_verified(src, destdir, err, dest);
    if (at_dest)
        *at_dest = !ok && dest;
    return ok;
}

// The name form of create_temp: ".dvxcopy-", the process id, "-", a serial
// number and ".tmp", digits only between.
static bool is_copy_temp_name(const std::string& name) {
    static const std::string head = ".dvxcopy-", tail = ".tmp";
    if (name.size() < head.size() + 3 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string mid = name.substr(head.size(), name.size() - head.size() - tail.size());
    std::string::size_type dash = mid.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == mid.size())
        return false;
    for (std::string::size_type i = 0; i < mid.size(); ++i)
        if (i != dash && (mid[i] < '0' || mid[i] > '9'))
            return false;
    return true;
}

std::vector<std::string> dos_copy_leftovers(const std::string& dir) {
    std::vector<std::string> names;
    std::string host;
    int err = DOSERR_NONE;
    if (!dos_resolve(dir, host, err))
        return names;
    const std::string prefix = host.back() == '/' ? host : host + "/";
    for (const std::string& name : dos_dir_names(host)) {
        struct stat st;
        if (is_copy_temp_name(name) && dos_sys.lstat((prefix + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    return names;
}
