// The journaled write of lists in place: the journal of the final move, the
// write of one list into its existing file under the host's lock, and the
// settlement of a move that was cut off, at the next start.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

const char kHead[] = "DVXJRNL1";
const char kEntryMark[] = "DVXENTRY";
// The mark of an entry whose file the run made: it did not exist before.
const char kMadeMark[] = "DVXENTRM";
const char kEndMark[] = "DVXJEND1";
constexpr std::size_t kMark = 8;
constexpr std::size_t kTail = 6 * 8 + kMark;
constexpr std::size_t kEnd = kMark + 2 * 8;
constexpr std::size_t kChunk = 64 * 1024;
const char kMarkMagic[] = "DVXMARK1";
constexpr std::size_t kMarkSize = 48;
// The marks of a move lie within this much of the journal's end: a few for
// each list of the largest table.
constexpr long long kMarkWindow = 64LL << 20;
// No list of a BBS has a longer name; a tail that says more is no tail.
constexpr std::uint64_t kNameMax = 4096;

void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool seek_to(int fd, long long at, int& err) {
    if (dos_sys.lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    return true;
}

// Exactly `n` bytes from offset `at`; a file that ends before is a fault.
bool read_at(int fd, long long at, char* p, std::size_t n, int& err) {
    if (!seek_to(fd, at, err))
        return false;
    ssize_t got = dos_read_full(fd, p, n, err);
    if (got < 0)
        return false;
    return static_cast<std::size_t>(got) == n || dos_fail(err, DOSERR_READ_FAULT);
}

// The name at `host` still leads to the file behind `fd`: a list renamed
// over while its lock was waited for is not the list that was locked.
bool still_named(const std::string& host, int fd, struct stat& held, int& err) {
    struct stat named;
    if (dos_sys.fstat(fd, &held) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (dos_sys.stat(host.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return dos_fail(err, DOSERR_FILE_CHANGED);
    return true;
}

bool still_named(const std::string& host, int fd, int& err) {
    struct stat held;
    return still_named(host, fd, held, err);
}

}  // namespace

// ---- The journal ------------------------------------------------------------
// The digest that the end record keeps: the head, then each complete entry's
// name and tail, in their order.
static DosDigest HeadDigest() {
    DosDigest d;
    d.add(kHead, kMark);
    return d;
}

static DosDigest MetaDigest(const std::vector<std::string>& metas) {
    DosDigest d = HeadDigest();
    for (const std::string& m : metas)
        d.add(m.data(), m.size());
    return d;
}

struct DosJournal::Impl {
    int fd = -1;
    std::string host;      // where the journal lies now
    std::string sealed_host;  // its sealed name
    bool is_sealed = false;
    bool is_finished = false;
    long long sealed_size = 0;
    long long size = 0;  // bytes written; the descriptor stands at the end
    std::vector<DosJournalEntry> entries;
    // The end's digest so far: one running digest, not every entry's text.
    DosDigest metas = HeadDigest();
    // The entry being built.
    bool building = false;
    DosJournalEntry entry;
    DosDigest old_digest;

    bool append(const void* p, std::size_t n, int& err) {
        if (!dos_write_all(fd, static_cast<const char*>(p), n, err))
            return false;
        size += static_cast<long long>(n);
        return true;
    }
    bool drop_unfinished(int& err) {
        if (!building)
            return true;
        building = false;
        // A write that failed may have left part of its bytes behind the
        // known end: the cut takes them too.
        if (dos_sys.ftruncate(fd, static_cast<off_t>(entry.old_at)) != 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        if (!seek_to(fd, entry.old_at, err))
            return false;
        size = entry.old_at;
        return true;
    }
    // The new form's bytes from `src` (from `at`, `n` of them, or to its end
    // when `n` is negative), then the entry's name and tail.
    bool append_new(int src, long long at, long long n, long long old_size, int& err);
    void start_new(long long old_size);
    std::string finish_new(const DosDigest& nd);
    std::uint64_t meta_value() const { return metas.value(); }
    void close() {
        if (fd >= 0)
            dos_sys.close(fd);
        fd = -1;
        building = false;
        is_sealed = is_finished = false;
        sealed_size = 0;
        entries.clear();
        metas = HeadDigest();
        size = 0;
    }
};

DosJournal::DosJournal() : impl_(new Impl) {}
DosJournal::~DosJournal() {
    impl_->close();
    delete impl_;
}

bool DosJournal::create(const std::string& path, int& err) {
    impl_->close();
    impl_->host.clear();
    if (!dos_resolve(path, impl_->sealed_host, err))
        return false;
    impl_->host = impl_->sealed_host + ".NEW";
    dos_names_changed(impl_->host);
    // Made afresh: a file already at the name is another run's or a link.
    int fd = dos_retry([&] {
        return dos_sys.open(impl_->host.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
        impl_->host.clear();
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    }
    // It holds the lists' bytes, for this run alone, whatever the umask.
    if (dos_sys.fchmod(fd, 0600) != 0) {
        int e = errno;
        dos_sys.close(fd);
        dos_sys.unlink(impl_->host.c_str());
        impl_->host.clear();
        return dos_fail(err, dos_error_from_errno(e, DOS_ON_WRITE));
    }
    impl_->fd = fd;
    if (!impl_->append(kHead, kMark, err)) {
        int again = 0;
        remove(again);
        return false;
    }
    err = DOSERR_NONE;
    return true;
}

bool DosJournal::is_open() const { return impl_->fd >= 0; }
bool DosJournal::sealed() const { return impl_->is_sealed; }
int DosJournal::descriptor() const { return impl_->fd; }

bool DosJournal::begin(const std::string& name, int& err, bool made) {
    if (!impl_->drop_unfinished(err))
        return false;
    impl_->building = true;
    impl_->entry = DosJournalEntry();
    impl_->entry.name = name;
    impl_->entry.made = made;
    impl_->entry.old_at = impl_->size;
    impl_->old_digest = DosDigest();
    return true;
}

bool DosJournal::add_old(const void* data, std::size_t n, int& err) {
    if (!impl_->building)
        return true;
    if (!impl_->append(data, n, err))
        return false;
    impl_->old_digest.add(data, n);
    impl_->entry.old_size += static_cast<long long>(n);  // kept so far
    return true;
}

bool DosJournal::end(const std::string& path, long long old_size, int& err) {
    if (!impl_->building)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    FdHolder src(dos_open_regular(host, O_RDONLY | O_CLOEXEC, err));
    if (src.fd < 0)
        return false;
    return end_from(src.fd, old_size, err);
}

bool DosJournal::end_from(int fd, long long old_size, int& err) {
    if (!impl_->building)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    return impl_->append_new(fd, 0, -1, old_size, err);
}

bool DosJournal::end_with(const void* data, std::size_t n, long long old_size, int& err) {
    Impl& j = *impl_;
    if (!j.building)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    j.start_new(old_size);
    DosDigest nd;
    nd.add(data, n);
    j.entry.new_size = static_cast<long long>(n);
    std::string meta = j.finish_new(nd);
    // A short form goes in one write with its name and tail; a long one is
    // not copied for it.
    if (n <= kChunk) {
        std::string bytes(static_cast<const char*>(data), n);
        bytes += meta;
        if (!j.append(bytes.data(), bytes.size(), err))
            return false;
    } else if (!j.append(data, n, err) || !j.append(meta.data(), meta.size(), err)) {
        return false;
    }
    j.building = false;
    j.entries.push_back(j.entry);
    j.metas.add(meta.data(), meta.size());
    return true;
}

void DosJournal::Impl::start_new(long long old_size) {
    DosJournalEntry& e = entry;
    e.old_kept = e.old_size;
    e.old_size = std::max(old_size, e.old_kept);
    e.new_at = size;
}

// The entry's name and tail, which the end's digest covers once written.
std::string DosJournal::Impl::finish_new(const DosDigest& nd) {
    DosJournalEntry& e = entry;
    e.old_digest = old_digest.value();
    e.new_digest = nd.value();
    unsigned char tail[kTail];
    put_u64(tail, e.name.size());
    put_u64(tail + 8, static_cast<std::uint64_t>(e.old_kept));
    put_u64(tail + 16, static_cast<std::uint64_t>(e.new_size));
    put_u64(tail + 24, e.old_digest);
    put_u64(tail + 32, e.new_digest);
    put_u64(tail + 40, static_cast<std::uint64_t>(e.old_size));
    std::memcpy(tail + 48, e.made ? kMadeMark : kEntryMark, kMark);
    std::string meta = e.name;
    meta.append(reinterpret_cast<const char*>(tail), kTail);
    return meta;
}

bool DosJournal::Impl::append_new(int src, long long at, long long n, long long old_size,
                                  int& err) {
    Impl& j = *this;
    if (!seek_to(src, at, err))
        return false;
    j.start_new(old_size);
    DosJournalEntry& e = j.entry;
    DosDigest nd;
    std::vector<char> buf(kChunk);
    for (long long done = 0; n < 0 || done < n;) {
        std::size_t want = n < 0 ? buf.size()
                                 : static_cast<std::size_t>(std::min<long long>(kChunk, n - done));
        ssize_t got = dos_read_full(src, buf.data(), want, err);
        if (got < 0)
            return false;
        if (got == 0) {
            if (n >= 0)
                return dos_fail(err, DOSERR_READ_FAULT);
            break;
        }
        if (!j.append(buf.data(), static_cast<std::size_t>(got), err))
            return false;
        nd.add(buf.data(), static_cast<std::size_t>(got));
        e.new_size += got;
        done += got;
    }
    std::string meta = j.finish_new(nd);
    if (!j.append(meta.data(), meta.size(), err))
        return false;
    j.building = false;
    j.entries.push_back(e);
    j.metas.add(meta.data(), meta.size());
    return true;
}

bool DosJournal::drop(int& err) { return impl_->drop_unfinished(err); }

bool DosJournal::seal(int& err) {
    Impl& j = *impl_;
    if (j.fd < 0 || j.is_sealed)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    if (!j.drop_unfinished(err))
        return false;
    unsigned char end[kEnd];
    std::memcpy(end, kEndMark, kMark);
    put_u64(end + 8, j.entries.size());
    put_u64(end + 16, j.meta_value());
    if (!dos_write_all(j.fd, reinterpret_cast<const char*>(end), kEnd, err))
        return false;
    j.size += static_cast<long long>(kEnd);
    j.sealed_size = j.size;
    if (dos_retry([&] { return dos_sys.fsync(j.fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    dos_names_changed(j.sealed_host);
    if (dos_sys.rename(j.host.c_str(), j.sealed_host.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    j.host = j.sealed_host;
    j.is_sealed = true;
    return dos_sync_host_dir(dos_host_dir(j.host), err);
}

const std::vector<DosJournalEntry>& DosJournal::entries() const { return impl_->entries; }

bool DosJournal::remove(int& err) {
    std::string host = impl_->host;
    impl_->close();
    impl_->host.clear();
    if (host.empty())
        return true;
    dos_names_changed(host);
    if (dos_sys.unlink(host.c_str()) != 0 && errno != ENOENT)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    return true;
}

void DosJournal::forget() {
    impl_->close();
    impl_->host.clear();
}

// ---- Reading a journal ------------------------------------------------------
// The entries lie before the end, each found from its tail, the last first.
static bool parse_entries(int fd, long long end_at, std::uint64_t count,
                          std::vector<DosJournalEntry>& entries, int& err) {
    long long pos = end_at;
    const long long first = static_cast<long long>(kMark);
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char tail[kTail];
        if (pos - first < static_cast<long long>(kTail) ||
            !read_at(fd, pos - static_cast<long long>(kTail), reinterpret_cast<char*>(tail), kTail, err))
            return false;
        const bool made = std::memcmp(tail + 48, kMadeMark, kMark) == 0;
        if (!made && std::memcmp(tail + 48, kEntryMark, kMark) != 0)
            return false;
        std::uint64_t name_len = get_u64(tail), old_size = get_u64(tail + 8),
                      new_size = get_u64(tail + 16), old_length = get_u64(tail + 40);
        long long room = pos - static_cast<long long>(kTail) - first;
        if (name_len > kNameMax || old_size > static_cast<std::uint64_t>(room) ||
            new_size > static_cast<std::uint64_t>(room) ||
            name_len + old_size + new_size > static_cast<std::uint64_t>(room))
            return false;
        DosJournalEntry e;
        e.made = made;
        long long name_at = pos - static_cast<long long>(kTail) - static_cast<long long>(name_len);
        if (old_length < old_size || old_length > (1ULL << 62))
            return false;
        e.new_size = static_cast<long long>(new_size);
        e.old_kept = static_cast<long long>(old_size);
        e.old_size = static_cast<long long>(old_length);
        e.new_at = name_at - e.new_size;
        e.old_at = e.new_at - e.old_kept;
        e.old_digest = get_u64(tail + 24);
        e.new_digest = get_u64(tail + 32);
        e.name.resize(static_cast<std::size_t>(name_len));
        if (name_len > 0 && !read_at(fd, name_at, &e.name[0], e.name.size(), err))
            return false;
        entries.push_back(e);
        pos = e.old_at;
    }
    std::reverse(entries.begin(), entries.end());
    return pos == first;
}

// The digest of `n` bytes at `at`; `err` is set when they cannot be read.
static std::uint64_t region_digest(int fd, long long at, long long n, int& err) {
    DosDigest d;
    std::vector<char> buf(kChunk);
    for (long long done = 0; done < n && err == DOSERR_NONE;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, n - done));
        if (!read_at(fd, at + done, buf.data(), len, err))
            break;
        d.add(buf.data(), len);
        done += static_cast<long long>(len);
    }
    return d.value();
}

// The head, then each entry's name and tail, in their order.
static bool read_metas(int fd, const std::vector<DosJournalEntry>& entries,
                       std::vector<std::string>& metas, int& err) {
    metas.clear();
    for (const DosJournalEntry& e : entries) {
        long long name_at = e.new_at + e.new_size;
        std::string buf(e.name.size() + kTail, '\0');
        if (!read_at(fd, name_at, &buf[0], buf.size(), err))
            return false;
        metas.push_back(buf);
    }
    return true;
}

// Whether a sealed journal ends at `sealed`: its end record, head, entries
// and names verify. `entries` and `metas` are filled when they do.
static bool sealed_at(int fd, long long sealed, std::vector<DosJournalEntry>& entries,
                      std::vector<std::string>& metas, bool& ok, int& err) {
    ok = false;
    entries.clear();
    metas.clear();
    if (sealed < static_cast<long long>(kMark + kEnd))
        return true;
    char head[kMark];
    unsigned char end[kEnd];
    if (!read_at(fd, 0, head, kMark, err) ||
        !read_at(fd, sealed - static_cast<long long>(kEnd), reinterpret_cast<char*>(end), kEnd,
                 err))
        return false;
    if (std::memcmp(head, kHead, kMark) != 0 || std::memcmp(end, kEndMark, kMark) != 0)
        return true;
    int perr = DOSERR_NONE;
    bool whole = parse_entries(fd, sealed - static_cast<long long>(kEnd), get_u64(end + 8),
                               entries, perr) &&
                 read_metas(fd, entries, metas, perr);
    if (perr != DOSERR_NONE)
        return dos_fail(err, perr);
    ok = whole && MetaDigest(metas).value() == get_u64(end + 16);
    return true;
}

// Where the sealed part of a journal of `size` bytes ends: at its end, or
// before the marks that follow it (a cut-off mark among them). 0 when no
// end verifies.
static bool find_seal(int fd, long long size, long long& sealed,
                      std::vector<DosJournalEntry>& entries, std::vector<std::string>& metas,
                      int& err) {
    bool ok = false;
    sealed = 0;
    if (!sealed_at(fd, size, entries, metas, ok, err))
        return false;
    if (ok) {
        sealed = size;
        return true;
    }
    const long long from = std::max(0LL, size - kMarkWindow);
    std::string window(static_cast<std::size_t>(size - from), '\0');
    if (!window.empty() && !read_at(fd, from, &window[0], window.size(), err))
        return false;
    for (std::size_t q = window.size() >= kEnd ? window.size() - kEnd : std::string::npos;
         q != std::string::npos; q = q == 0 ? std::string::npos : q - 1) {
        q = window.rfind(kEndMark, q, kMark);
        if (q == std::string::npos)
            break;
        long long at = from + static_cast<long long>(q) + static_cast<long long>(kEnd);
        if (!sealed_at(fd, at, entries, metas, ok, err))
            return false;
        if (ok) {
            sealed = at;
            return true;
        }
    }
    entries.clear();
    metas.clear();
    return true;
}

static std::uint64_t mark_digest(const unsigned char* m) {
    DosDigest d;
    d.add(m, kMarkSize - 8);
    return d.value();
}

// The marks after the seal, up to the first that does not verify.
static bool read_marks(int fd, long long sealed, long long size,
                       std::vector<DosJournalEntry>& entries, bool& finished, int& err) {
    finished = false;
    for (long long at = sealed; at + static_cast<long long>(kMarkSize) <= size;
         at += static_cast<long long>(kMarkSize)) {
        unsigned char m[kMarkSize];
        if (!read_at(fd, at, reinterpret_cast<char*>(m), kMarkSize, err))
            return false;
        if (std::memcmp(m, kMarkMagic, kMark) != 0 || get_u64(m + 40) != mark_digest(m) ||
            get_u64(m + 32) != static_cast<std::uint64_t>(sealed))
            break;
        const std::uint64_t kind_index = get_u64(m + 8);
        const unsigned kind = static_cast<unsigned>(kind_index & 0xffffffffu);
        const std::size_t index = static_cast<std::size_t>(kind_index >> 32);
        if (kind == DOS_MARK_FINISHED) {
            finished = true;
            continue;
        }
        if (index >= entries.size())
            break;
        DosJournalEntry& e = entries[index];
        if (kind == DOS_MARK_BEGIN) e.begun = true;
        else if (kind == DOS_MARK_START) e.started = true;
        else if (kind == DOS_MARK_END) {
            e.ended = true;
            e.end_size = static_cast<long long>(get_u64(m + 16));
            e.end_ctime_ns = static_cast<long long>(get_u64(m + 24));
        } else break;
    }
    return true;
}

bool DosJournal::open_sealed(const std::string& path, DosJournalState& state,
                             DosOwnFault& fault, int& err) {
    Impl& j = *impl_;
    j.close();
    j.host.clear();
    state = DOS_JOURNAL_NONE;
    int fd = dos_open_own(path, O_RDONLY, fault, err);
    if (fd < 0) {
        if (fault == DOS_OWN_MISSING)
            return err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND ||
                   err == DOSERR_NONE;
        if (err != DOSERR_NONE && fault == DOS_OWN_NOT_FILE && err != DOSERR_ACCESS_DENIED)
            return false;
        state = DOS_JOURNAL_UNTRUSTED;
        err = DOSERR_NONE;
        return true;
    }
    j.fd = fd;
    dos_resolve(path, j.host, err);
    j.sealed_host = j.host;
    j.is_sealed = true;
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    state = DOS_JOURNAL_DAMAGED;
    j.size = st.st_size;
    err = DOSERR_NONE;
    std::vector<DosJournalEntry> entries;
    std::vector<std::string> metas;
    long long sealed = 0;
    if (!find_seal(fd, st.st_size, sealed, entries, metas, err))
        return false;
    if (sealed == 0)
        return true;
    int perr = DOSERR_NONE;
    // Pages written out of order or damaged since show in the forms' digests.
    for (DosJournalEntry& e : entries) {
        e.sound = region_digest(fd, e.old_at, e.old_kept, perr) == e.old_digest &&
                  region_digest(fd, e.new_at, e.new_size, perr) == e.new_digest;
        if (perr != DOSERR_NONE)
            return dos_fail(err, perr);
    }
    if (!read_marks(fd, sealed, st.st_size, entries, j.is_finished, err))
        return false;
    j.sealed_size = sealed;
    j.metas = MetaDigest(metas);
    j.entries = std::move(entries);
    state = DOS_JOURNAL_SEALED;
    return true;
}

bool DosJournal::finished() const { return impl_->is_finished; }

bool DosJournal::force(int& err) {
    if (impl_->fd < 0)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    if (dos_retry([&] { return dos_sys.fsync(impl_->fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    return true;
}

bool DosJournal::mark(DosJournalMark kind, std::size_t index, bool force_now, int& err,
                      long long size, long long ctime_ns) {
    Impl& j = *impl_;
    if (j.fd < 0 || !j.is_sealed || (kind != DOS_MARK_FINISHED && index >= j.entries.size()))
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    unsigned char m[kMarkSize];
    std::memcpy(m, kMarkMagic, kMark);
    put_u64(m + 8, (static_cast<std::uint64_t>(index) << 32) | kind);
    put_u64(m + 16, static_cast<std::uint64_t>(size));
    put_u64(m + 24, static_cast<std::uint64_t>(ctime_ns));
    put_u64(m + 32, static_cast<std::uint64_t>(j.sealed_size));
    put_u64(m + 40, mark_digest(m));
    // Reads of the forms move the descriptor: the marks go at the end.
    if (!seek_to(j.fd, j.size, err) ||
        !dos_write_all(j.fd, reinterpret_cast<const char*>(m), kMarkSize, err))
        return false;
    j.size += static_cast<long long>(kMarkSize);
    if (kind == DOS_MARK_FINISHED) {
        j.is_finished = true;
    } else {
        DosJournalEntry& e = j.entries[index];
        if (kind == DOS_MARK_BEGIN) e.begun = true;
        if (kind == DOS_MARK_START) e.started = true;
        if (kind == DOS_MARK_END) {
            e.ended = true;
            e.end_size = size;
            e.end_ctime_ns = ctime_ns;
        }
    }
    return !force_now || force(err);
}

// ---- Checked forms --------------------------------------------------------------
// A form of an entry, checked against its digest before any list is written
// from it; one that fits is held in memory and written from there.
constexpr long long kInMemory = 16LL << 20;

struct Form {
    int jfd = -1;
    long long at = 0, n = 0;
    std::vector<char> mem;
    bool in_memory = false;
};

static bool check_form(int jfd, long long at, long long n, std::uint64_t digest, bool keep,
                       Form& f, int& err) {
    f.jfd = jfd;
    f.at = at;
    f.n = n;
    f.in_memory = keep && n <= kInMemory;
    if (f.in_memory) {
        f.mem.resize(static_cast<std::size_t>(n));
        if (n > 0 && !read_at(jfd, at, f.mem.data(), f.mem.size(), err))
            return false;
        DosDigest d;
        d.add(f.mem.data(), f.mem.size());
        return d.value() == digest || dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    }
    int e = DOSERR_NONE;
    std::uint64_t v = region_digest(jfd, at, n, e);
    if (e != DOSERR_NONE)
        return dos_fail(err, e);
    return v == digest || dos_fail(err, DOSERR_JOURNAL_DAMAGED);
}

static bool check_old(int jfd, const DosJournalEntry& e, bool keep, Form& f, int& err) {
    return check_form(jfd, e.old_at, e.old_kept, e.old_digest, keep, f, err);
}

static bool check_new(int jfd, const DosJournalEntry& e, bool keep, Form& f, int& err) {
    return check_form(jfd, e.new_at, e.new_size, e.new_digest, keep, f, err);
}

// `len` bytes of the form from `off`; from memory, else into `buf`.
static const char* form_bytes(const Form& f, long long off, std::size_t len,
                              std::vector<char>& buf, int& err) {
    if (f.in_memory)
        return f.mem.data() + off;
    if (!read_at(f.jfd, f.at + off, buf.data(), len, err))
        return nullptr;
    return buf.data();
}

// An entry of `from`, both forms checked first, made anew here with the form
// at `old_at` (`old_n` bytes) as its old one and the form at `new_at` as its
// new one.
bool DosJournal::copy_forms(const DosJournal& from, const DosJournalEntry& e, long long old_at,
                            long long old_n, long long new_at, long long new_n,
                            long long old_size, int& err) {
    const int src = from.descriptor();
    Form of, nf;
    if (src < 0 || !e.sound)
        return dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    if (!check_old(src, e, false, of, err) || !check_new(src, e, false, nf, err))
        return false;
    if (!begin(e.name, err, e.made && old_at == e.old_at))
        return false;
    std::vector<char> buf(kChunk);
    for (long long done = 0; done < old_n;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, old_n - done));
        if (!read_at(src, old_at + done, buf.data(), len, err) || !add_old(buf.data(), len, err))
            return false;
        done += static_cast<long long>(len);
    }
    return impl_->append_new(src, new_at, new_n, old_size, err);
}

bool DosJournal::copy_entry(const DosJournal& from, const DosJournalEntry& e, int& err) {
    return copy_forms(from, e, e.old_at, e.old_kept, e.new_at, e.new_size, e.old_size,
                             err);
}

bool DosJournal::copy_entry_undoing(const DosJournal& from, const DosJournalEntry& e,
                                    int& err) {
    // A file the run made is taken back by its removal, not by a write.
    if (e.old_kept < e.old_size || e.made)
        return dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    return copy_forms(from, e, e.new_at, e.new_size, e.old_at, e.old_kept, e.new_size,
                             err);
}

// A list's lock held: a stop waits for the hold's end. Declared before the
// descriptor whose close lets the lock go, so that it ends after it.
struct LockHold {
    bool held = false;
    void begin() {
        if (!held) sig_hold_begin();
        held = true;
    }
    ~LockHold() {
        if (held) sig_hold_end();
    }
};

// ---- Writing a list in place ------------------------------------------------
// The form becomes the list's first bytes, and the list is cut to `size`:
// written from its start, forced to disk, read back and compared. With
// `durable_first` the bytes reach the disk before the cut, which then takes
// away only bytes that are no longer needed.
static bool write_form(int fd, const Form& f, long long size, bool durable_first, int& err,
                       bool force_later = false) {
    static std::vector<char> a(kChunk), b(kChunk);  // one list at a time
    if (!seek_to(fd, 0, err))
        return false;
    for (long long done = 0; done < f.n;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, f.n - done));
        const char* p = form_bytes(f, done, len, a, err);
        if (!p || !dos_write_all(fd, p, len, err))
            return false;
        done += static_cast<long long>(len);
    }
    if (durable_first && dos_retry([&] { return dos_sys.fsync(fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if (dos_sys.ftruncate(fd, static_cast<off_t>(size)) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    // Forced later with the others, its write-back begins now.
    if (force_later)
        dos_sys.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    else if (dos_retry([&] { return dos_sys.fsync(fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (st.st_size != size)
        return dos_fail(err, DOSERR_WRITE_FAULT);
    for (long long done = 0; done < f.n;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, f.n - done));
        if (!read_at(fd, done, a.data(), len, err))
            return false;
        const char* p = form_bytes(f, done, len, b, err);
        if (!p)
            return false;
        if (std::memcmp(a.data(), p, len) != 0)
            return dos_fail(err, DOSERR_WRITE_FAULT);
        done += static_cast<long long>(len);
    }
    return true;
}

// Opens the list at `host` for writing in place without following a link
// or waiting on a FIFO or a device; -1 with `err` set, DOSERR_FILE_NOT_FOUND
// when there is none and DOSERR_ACCESS_DENIED for anything but a file.
static int open_list(const std::string& host, int& err, struct stat* st = nullptr) {
    int fd = dos_open_regular(host, O_RDWR | O_NOFOLLOW | O_CLOEXEC, err, st);
    if (fd < 0 && errno == ELOOP)
        dos_fail(err, DOSERR_ACCESS_DENIED);
    return fd;
}

// The list `target` opened for the move: by its name as written when it is
// there so, else as the look-up finds it; `host` its spelling, `st` (when
// given) the status of what was opened.
static int open_target(const std::string& target, std::string& host, int& err,
                       struct stat* st = nullptr) {
    int fd = dos_open_regular_as_written(target, O_RDWR | O_NOFOLLOW | O_CLOEXEC, host, err, st);
    if (fd >= 0)
        return fd;
    if (fd == -1) {
        if (errno == ELOOP)  // a link is never written through
            dos_fail(err, DOSERR_ACCESS_DENIED);
        return -1;
    }
    if (!dos_resolve(target, host, err))
        return -1;
    return open_list(host, err, st);
}

// The length and change time of the list behind `fd`, as its end mark keeps them.
static void note_written(int fd, DosWritten* written) {
    struct stat st;
    if (!written || dos_sys.fstat(fd, &st) != 0)
        return;
    written->forced = true;
    written->size = st.st_size;
    written->ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

bool dos_journal_put(const DosJournal& journal, const DosJournalEntry& e,
                     const std::string& target, const DosReplaceGuard& guard, int& err,
                     bool& at_dest, bool& torn, DosSyncBatch* later, int tag,
                     DosWritten* written) {
    at_dest = false;
    torn = false;
    if (written)
        *written = DosWritten();
    const int jfd = journal.descriptor();
    if (jfd < 0)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    // Both forms are checked before the list is touched: the old one puts
    // the list back if the write fails.
    Form nf, of;
    if (!e.sound)
        return dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    if (!check_new(jfd, e, true, nf, err) || !check_old(jfd, e, false, of, err))
        return false;
    at_dest = true;
    std::string host;
    LockHold hold;
    struct stat st;
    FdHolder list(open_target(target, host, err, &st));
    if (list.fd < 0) {
        if (err == DOSERR_FILE_NOT_FOUND && guard.check)
            return dos_fail(err, DOSERR_FILE_CHANGED);
        // Refused for writing: one that is read-only says so.
        if (err == DOSERR_ACCESS_DENIED && guard.keep_read_only && !host.empty() &&
            dos_sys.stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
            return dos_fail(err, DOSERR_READ_ONLY);
        return false;
    }
    // DOS's read-only attribute, from the descriptor's status at its open
    // rather than the name.
    if (guard.keep_read_only && !(st.st_mode & S_IWUSR))
        return dos_fail(err, DOSERR_READ_ONLY);
    if (!dos_lock_fd(list.fd, guard.wait_ms, err))
        return false;
    hold.begin();
    // One status of the held list serves both checks.
    struct stat held;
    if (!still_named(host, list.fd, held, err))
        return false;
    if (guard.check && !dos_still_seen(list.fd, held, guard, err))
        return false;
    // Where the journal lacks the old form's end, the cut that removes it
    // comes only once the new form is on disk.
    const bool partial = e.old_kept < e.old_size;
    if (write_form(list.fd, nf, e.new_size, partial, err, later && !partial)) {
        if (later && !partial) {
            dos_sys.flock(list.fd, LOCK_UN);  // the node waits no longer than the write
            later->add(list.fd, tag);
            list.fd = -1;
        } else {
            note_written(list.fd, written);
        }
        return true;
    }
    int again = DOSERR_NONE;
    torn = !write_form(list.fd, of, e.old_size, false, again);
    return false;
}

// ---- A list held under one lock ----------------------------------------------
DosListHold::~DosListHold() { let_go(); }

bool DosListHold::take(const std::string& target, int wait_ms, long long max,
                       std::string& bytes, int& err) {
    let_go();
    bytes.clear();
    std::string host;
    FdHolder list(open_target(target, host, err));
    if (list.fd < 0)
        return false;
    if (!dos_lock_fd(list.fd, wait_ms, err))
        return false;
    sig_hold_begin();
    fd_ = list.fd;
    list.fd = -1;
    if (read_held(host, max, bytes, err))
        return true;
    let_go();
    return false;
}

bool DosListHold::read_held(const std::string& host, long long max, std::string& bytes,
                            int& err) {
    struct stat st;
    if (!still_named(host, fd_, err))
        return false;
    if (dos_sys.fstat(fd_, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (st.st_size > max)
        return dos_fail(err, DOSERR_INSUFFICIENT_MEMORY);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    return bytes.empty() || read_at(fd_, 0, &bytes[0], bytes.size(), err);
}

void DosListHold::let_go() {
    if (fd_ < 0)
        return;
    dos_sys.close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
    sig_hold_end();
}

bool dos_journal_put_held(const DosJournal& journal, const DosJournalEntry& e,
                          const DosListHold& hold, int& err, bool& torn, DosWritten* written) {
    torn = false;
    if (written)
        *written = DosWritten();
    const int jfd = journal.descriptor();
    Form nf, of;
    if (jfd < 0 || !hold.held() || !e.sound || e.old_kept < e.old_size)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    if (!check_new(jfd, e, true, nf, err) || !check_old(jfd, e, false, of, err))
        return false;
    if (write_form(hold.descriptor(), nf, e.new_size, false, err)) {
        note_written(hold.descriptor(), written);
        return true;
    }
    int again = DOSERR_NONE;
    torn = !write_form(hold.descriptor(), of, e.old_size, false, again);
    return false;
}

// ---- Settling an interrupted move -------------------------------------------
// One pass over the list tells which of the forms it can still be.
static bool classify(int fd, int jfd, const DosJournalEntry& e, long long size,
                     DosListForm& form, int& err) {
    bool can_old = size == e.old_size, can_new = size == e.new_size;
    bool can_torn = size >= std::min(e.old_size, e.new_size) &&
                    size <= std::max(e.old_size, e.new_size);
    std::vector<char> l(kChunk), o(kChunk), n(kChunk);
    for (long long at = 0; at < size && (can_old || can_new || can_torn);) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, size - at));
        if (!read_at(fd, at, l.data(), len, err))
            return false;
        long long old_n = std::max(0LL, std::min<long long>(len, e.old_kept - at));
        long long old_end = std::max(0LL, std::min<long long>(len, e.old_size - at));
        long long new_n = std::max(0LL, std::min<long long>(len, e.new_size - at));
        if ((old_n > 0 && !read_at(jfd, e.old_at + at, o.data(), static_cast<std::size_t>(old_n), err)) ||
            (new_n > 0 && !read_at(jfd, e.new_at + at, n.data(), static_cast<std::size_t>(new_n), err)))
            return false;
        for (std::size_t i = 0; i < len; ++i) {
            const long long k = static_cast<long long>(i);
            const bool in_old = k < old_end, in_new = k < new_n;
            // Past what the journal kept of the old form, no byte was written
            // before the new form reached the disk.
            const bool old_here = in_old && (k >= old_n || l[i] == o[i]);
            const char b = l[i];
            if (can_old && !old_here) can_old = false;
            if (can_new && b != n[i]) can_new = false;
            // A write cut off leaves each byte old or new; past the old end,
            // where only the new form reaches, a power loss may leave zeros.
            if (can_torn && !(old_here || (in_new && b == n[i]) || (!in_old && in_new && b == 0)))
                can_torn = false;
        }
        at += static_cast<long long>(len);
    }
    form = can_new ? DOS_FORM_NEW : can_old ? DOS_FORM_OLD : can_torn ? DOS_FORM_TORN
                                                                      : DOS_FORM_OTHER;
    return true;
}

// The list at `target`, open, locked and measured against the entry. A list
// that is not there is DOS_FORM_MISSING and one that cannot be opened for
// writing (or is no file) DOS_FORM_OTHER, each with no descriptor held;
// false when the lock was not granted or a read failed.
static bool hold_list(const DosJournal& journal, const DosJournalEntry& e,
                      const std::string& target, int wait_ms, LockHold& hold, FdHolder& list,
                      DosListForm& form, int& err, bool end_marks = true) {
    form = DOS_FORM_MISSING;
    if (journal.descriptor() < 0)
        return dos_fail(err, DOSERR_GENERAL_FAILURE);
    if (!e.sound)
        return dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    std::string host;
    if (!dos_resolve(target, host, err))
        return err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND;
    list.fd = open_list(host, err);
    if (list.fd < 0) {
        if (err == DOSERR_FILE_NOT_FOUND)
            return true;
        if (err == DOSERR_ACCESS_DENIED) {
            form = DOS_FORM_OTHER;  // not a list the run could have written
            return true;
        }
        return false;
    }
    struct stat st;
    if (!dos_lock_fd(list.fd, wait_ms, err))
        return false;
    hold.begin();
    if (!still_named(host, list.fd, err))
        return false;
    if (dos_sys.fstat(list.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    // A list whose write was forced is the run's while its length and change
    // time are what the end mark keeps, and the BBS's once they are not.
    const long long ctime = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    if (end_marks && e.ended && (st.st_size != e.end_size || ctime != e.end_ctime_ns)) {
        form = DOS_FORM_OTHER;
        return true;
    }
    return classify(list.fd, journal.descriptor(), e, st.st_size, form, err);
}

long long dos_boot_time_ns() {
    struct timespec now, up;
    if (dos_sys.clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        dos_sys.clock_gettime(CLOCK_BOOTTIME, &up) != 0)
        return 0;
    return (static_cast<long long>(now.tv_sec) - up.tv_sec) * 1000000000LL +
           (now.tv_nsec - up.tv_nsec);
}

bool dos_journal_settle(const DosJournal& journal, const DosJournalEntry& e,
                        const std::string& target, int wait_ms, DosListForm& form, int& err,
                        long long boot_ns, bool end_marks) {
    LockHold hold;
    FdHolder list;
    if (!hold_list(journal, e, target, wait_ms, hold, list, form, err, end_marks))
        return false;
    if (form != DOS_FORM_TORN)
        return true;
    // Only a write of the run can be cut off: one it began and started, or,
    // after a power loss, one it began whose list has not changed since the
    // boot (the start mark, never forced, may be lost).
    struct stat st;
    if (dos_sys.fstat(list.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    const long long ctime = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    const bool cut_off = e.begun && (e.started || (boot_ns > 0 && ctime < boot_ns));
    if (!cut_off) {
        form = DOS_FORM_MIXED;
        return true;
    }
    Form of;
    return check_old(journal.descriptor(), e, true, of, err) &&
           write_form(list.fd, of, e.old_size, false, err);
}

// ---- Undoing a run ------------------------------------------------------------
// A file the run made had no old form: it is taken back by its removal,
// under its lock, while it is still what the run wrote or the empty file it
// made, and still the file at its name.
static bool unmake(const std::string& target, int fd, DosListForm form, bool& undone,
                   const DosWriteHow& how, int& err) {
    if (form != DOS_FORM_NEW && form != DOS_FORM_OLD)
        return true;
    std::string host;
    if (!dos_resolve(target, host, err) || !dos_names_fd(host, fd, err))
        return false;
    if (how.before && !how.before())
        return dos_fail(err, DOSERR_WRITE_FAULT);
    dos_names_changed(host);
    if (dos_sys.unlink(host.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if (!dos_sync_host_dir(dos_host_dir(host), err))
        return false;
    if (how.written)
        *how.written = DosWritten();
    undone = true;
    return true;
}

bool dos_journal_undo(const DosJournal& journal, const DosJournalEntry& e,
                      const std::string& target, int wait_ms, DosListForm& form, bool& undone,
                      int& err, const DosWriteHow& how) {
    undone = false;
    LockHold hold;
    FdHolder list;
    if (!hold_list(journal, e, target, wait_ms, hold, list, form, err, how.end_marks))
        return false;
    if (e.made)
        return unmake(target, list.fd, form, undone, how, err);
    // Only a whole old form can be put back; a list too long to read whole
    // kept only its first bytes in the journal.
    if (form != DOS_FORM_NEW || e.old_kept < e.old_size)
        return true;
    Form of;
    if (!check_old(journal.descriptor(), e, true, of, err))
        return false;
    if (how.before && !how.before())
        return dos_fail(err, DOSERR_WRITE_FAULT);
    if (!write_form(list.fd, of, e.old_size, false, err))
        return false;
    note_written(list.fd, how.written);
    undone = true;
    return true;
}

bool dos_journal_replace(const DosJournal& journal, const DosJournalEntry& e,
                         const std::string& copy, const std::string& target, int wait_ms,
                         DosListForm& form, bool& undone, int& err, const DosWriteHow& how) {
    undone = false;
    std::string chost;
    if (!dos_resolve(copy, chost, err))
        return false;
    FdHolder src(dos_open_regular(chost, O_RDONLY | O_CLOEXEC, err));
    if (src.fd < 0)
        return false;
    struct stat cst;
    if (dos_sys.fstat(src.fd, &cst) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    LockHold hold;
    FdHolder list;
    if (!hold_list(journal, e, target, wait_ms, hold, list, form, err, how.end_marks))
        return false;
    if (form != DOS_FORM_NEW)
        return true;
    if (how.before && !how.before())
        return dos_fail(err, DOSERR_WRITE_FAULT);
    Form f;
    f.jfd = src.fd;
    f.n = cst.st_size;
    // The copy reaches the disk before the cut, as the move's own write of a
    // list too long to keep does.
    if (!write_form(list.fd, f, cst.st_size, true, err))
        return false;
    note_written(list.fd, how.written);
    undone = true;
    return true;
}

bool dos_file_prefix_digest(const std::string& path, long long n, std::uint64_t& digest,
                            int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    FdHolder f(dos_open_regular(host, O_RDONLY | O_CLOEXEC, err));
    if (f.fd < 0)
        return false;
    struct stat st;
    if (dos_sys.fstat(f.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (st.st_size < n)
        return dos_fail(err, DOSERR_READ_FAULT);
    err = DOSERR_NONE;
    digest = region_digest(f.fd, 0, n, err);
    return err == DOSERR_NONE;
}

bool dos_restore_from(const std::string& copy, const std::string& target, int wait_ms,
                      bool (*well_formed)(long long size), DosRestored& outcome, int& err,
                      bool exact, const DosWriteHow& how) {
    outcome = DOS_RESTORE_SAME;
    std::string chost, thost;
    if (!dos_resolve(copy, chost, err))
        return false;
    FdHolder src(dos_open_regular(chost, O_RDONLY | O_CLOEXEC, err));
    if (src.fd < 0)
        return false;
    struct stat cst;
    if (dos_sys.fstat(src.fd, &cst) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (!(exact ? dos_resolve_as_named(target, thost, err) : dos_resolve(target, thost, err)))
        return false;
    int fd = open_list(thost, err);
    if (fd < 0 && err == DOSERR_FILE_NOT_FOUND) {
        // A missing list is made anew, and only if nobody made it meanwhile.
        dos_names_changed(thost);
        fd = dos_retry([&] {
            return dos_sys.open(thost.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(how.mode));
        });
        if (fd < 0)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
        // The BBS's own file, whoever runs the recovery.
        if (((how.uid >= 0 || how.gid >= 0) &&
             dos_sys.fchown(fd, static_cast<uid_t>(how.uid), static_cast<gid_t>(how.gid)) != 0) ||
            (how.exact_mode && dos_sys.fchmod(fd, static_cast<mode_t>(how.mode)) != 0)) {
            int e = errno;
            dos_sys.close(fd);
            dos_sys.unlink(thost.c_str());
            return dos_fail(err, dos_error_from_errno(e, DOS_ON_WRITE));
        }
    }
    if (fd < 0)
        return false;
    LockHold hold;
    FdHolder list(fd);
    struct stat st;
    if (!dos_lock_fd(list.fd, wait_ms, err))
        return false;
    hold.begin();
    if (!still_named(thost, list.fd, err))
        return false;
    if (dos_sys.fstat(list.fd, &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_READ));
    if (!well_formed(st.st_size)) {
        Form copy;
        copy.jfd = src.fd;
        copy.n = cst.st_size;
        if (how.before && !how.before())
            return dos_fail(err, DOSERR_WRITE_FAULT);
        if (!write_form(list.fd, copy, cst.st_size, false, err))
            return false;
        note_written(list.fd, how.written);
        outcome = DOS_RESTORE_PUT_BACK;
        return true;
    }
    // Whole lists are compared byte for byte with the archive's copy.
    bool same = st.st_size == cst.st_size;
    std::vector<char> a(kChunk), b(kChunk);
    for (long long at = 0; same && at < st.st_size;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, st.st_size - at));
        if (!read_at(list.fd, at, a.data(), len, err) || !read_at(src.fd, at, b.data(), len, err))
            return false;
        same = std::memcmp(a.data(), b.data(), len) == 0;
        at += static_cast<long long>(len);
    }
    outcome = same ? DOS_RESTORE_SAME : DOS_RESTORE_DIFFERENT;
    return true;
}

// ---- Forcing written lists to disk together ------------------------------------
// Each list's write-back was started under its lock; one fsync a list then
// mostly finds its pages on their way. At most kBatch descriptors are held.
constexpr std::size_t kBatch = 256;

DosSyncBatch::~DosSyncBatch() { flush(); }

void DosSyncBatch::add(int fd, int tag) {
    held_.push_back({fd, tag});
    if (held_.size() >= kBatch)
        flush();
}

void DosSyncBatch::flush() {
    for (const Held& h : held_) {
        struct stat st;
        if (dos_retry([&] { return dos_sys.fsync(h.fd); }) != 0)
            failed_.push_back(h.tag);
        else if (told_ && dos_sys.fstat(h.fd, &st) == 0)
            told_(h.tag, st.st_size,
                  static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec);
        dos_sys.close(h.fd);
    }
    held_.clear();
}

std::vector<int> DosSyncBatch::finish() {
    flush();
    std::vector<int> failed;
    failed.swap(failed_);
    return failed;
}

// A list whose forcing to disk failed is written again, under its lock, and
// forced at once: the pages that failed may never reach the disk.
bool dos_journal_force(const DosJournal& journal, const DosJournalEntry& e,
                       const std::string& target, int wait_ms, int& err, DosWritten* written) {
    LockHold hold;
    FdHolder list;
    DosListForm form = DOS_FORM_OTHER;
    if (!hold_list(journal, e, target, wait_ms, hold, list, form, err))
        return false;
    // A list the BBS has written since is the BBS's to force.
    if (form != DOS_FORM_NEW)
        return true;
    Form nf;
    if (!check_new(journal.descriptor(), e, true, nf, err) ||
        !write_form(list.fd, nf, e.new_size, false, err))
        return false;
    note_written(list.fd, written);
    return true;
}

// ---- The old form kept for an undo ------------------------------------------

bool dos_journal_write_old(const DosJournal& journal, const DosJournalEntry& e, DosFile& out,
                           int& err) {
    if (e.old_kept != e.old_size) return dos_fail(err, DOSERR_JOURNAL_DAMAGED);
    DosDigest d;
    std::vector<char> buf(kChunk);
    for (long long done = 0; done < e.old_kept;) {
        std::size_t len = static_cast<std::size_t>(std::min<long long>(kChunk, e.old_kept - done));
        if (!read_at(journal.descriptor(), e.old_at + done, buf.data(), len, err))
            return false;
        if (!out.write(buf.data(), len))
            return dos_fail(err, out.error());
        d.add(buf.data(), len);
        done += static_cast<long long>(len);
    }
    return d.value() == e.old_digest || dos_fail(err, DOSERR_JOURNAL_DAMAGED);
}
