// The description inside an uploaded archive: FILE_ID.DIZ, else DESC.SDI,
// at its top level in any case, read with libarchive straight into memory.
// Nothing is extracted, no outside program is run (filters that would need
// one are never enabled), and what one archive may cost is bounded: its
// member headers, the bytes decompressed on the way, the description's own.
// Uploads are anybody's bytes, so the reader tells a damaged archive from
// one without a description and from a file that is no archive at all.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dos/bounds7z.h"
#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

enum { DIZ_BLOCK = 64 * 1024 };
// What every format's bid looks at, but the ISO 9660 one: the first read
// is no larger, so that a file that is no archive costs little to read.
enum { DIZ_FIRST = 4 * 1024 };

struct Source {
    int fd = -1;                           // the archive on disk, or
    const unsigned char* bytes = nullptr;  // the archive in memory
    std::size_t n = 0;
    bool read_failed = false;  // the disk, not the archive, failed
    int read_err = DOSERR_NONE;
    // Where the reader is, and where the descriptor is: a seek is made only
    // when a read needs one.
    std::uint64_t pos = 0, fd_pos = 0;
    // The file's first bytes, read once: the look at its start, every
    // format's bid and the first header are all answered from them.
    bool first_read = false;
    std::size_t first_n = 0;
    char first[DIZ_FIRST];
    char block[DIZ_BLOCK];
};

bool read_fault(Source& s, int err) {
    s.fd_pos = ~std::uint64_t{0};  // unknown: the next read seeks
    s.read_failed = true;
    s.read_err = err ? err : DOSERR_READ_FAULT;
    return false;
}

bool place(Source& s, std::uint64_t at) {
    if (s.fd_pos == at) return true;
    if (dos_sys.lseek(s.fd, static_cast<off_t>(at), SEEK_SET) < 0)
        return read_fault(s, dos_error_from_errno(errno, DOS_ON_READ));
    s.fd_pos = at;
    return true;
}

bool load_first(Source& s) {
    if (s.first_read) return true;
    int err = 0;
    if (!place(s, 0)) return false;
    ssize_t got = dos_read_full(s.fd, s.first, sizeof s.first, err);
    if (got < 0) return read_fault(s, err);
    s.first_n = static_cast<std::size_t>(got);
    s.fd_pos = s.first_n;
    s.first_read = true;
    return true;
}

la_ssize_t read_cb(struct archive*, void* data, const void** buf) {
    Source* s = static_cast<Source*>(data);
    if (s->pos < sizeof s->first) {
        if (!load_first(*s)) return -1;
        if (s->pos < s->first_n) {
            *buf = s->first + s->pos;
            std::size_t n = s->first_n - static_cast<std::size_t>(s->pos);
            s->pos = s->first_n;
            return static_cast<la_ssize_t>(n);
        }
    }
    *buf = s->block;
    if (!place(*s, s->pos)) return -1;
    ssize_t n = dos_retry([&] { return dos_sys.read(s->fd, s->block, sizeof s->block); });
    if (n < 0) {
        read_fault(*s, dos_error_from_errno(errno, DOS_ON_READ));
        return -1;
    }
    s->pos += static_cast<std::uint64_t>(n);
    s->fd_pos = s->pos;
    return static_cast<la_ssize_t>(n);
}

// Where the file ends is asked of the file; any other seek only moves the
// place of the next read.
la_int64_t seek_cb(struct archive*, void* data, la_int64_t offset, int whence) {
    Source* s = static_cast<Source*>(data);
    if (whence == SEEK_END) {
        off_t r = dos_sys.lseek(s->fd, static_cast<off_t>(offset), SEEK_END);
        if (r < 0) return ARCHIVE_FATAL;
        s->pos = s->fd_pos = static_cast<std::uint64_t>(r);
        return static_cast<la_int64_t>(r);
    }
    la_int64_t to = whence == SEEK_CUR ? static_cast<la_int64_t>(s->pos) + offset : offset;
    if (to < 0) return ARCHIVE_FATAL;
    s->pos = static_cast<std::uint64_t>(to);
    return to;
}

la_int64_t skip_cb(struct archive*, void* data, la_int64_t request) {
    Source* s = static_cast<Source*>(data);
    if (request < 0) return 0;
    s->pos += static_cast<std::uint64_t>(request);
    return request;
}

// `k` bytes of the source from `at` (fewer at its end).
bool source_get(Source& s, std::uint64_t at, std::size_t k, std::string& out) {
    out.clear();
    if (s.fd < 0) {
        if (at < s.n) out.assign(reinterpret_cast<const char*>(s.bytes) + at, std::min<std::uint64_t>(k, s.n - at));
        return true;
    }
    if (at + k <= sizeof s.first) {
        if (!load_first(s)) return false;
        if (at < s.first_n) out.assign(s.first + at, std::min<std::uint64_t>(k, s.first_n - at));
        return true;
    }
    int err = 0;
    out.assign(k, '\0');
    if (!place(s, at)) return false;
    ssize_t got = dos_read_full(s.fd, &out[0], k, err);
    if (got < 0) return read_fault(s, err);
    out.resize(static_cast<std::size_t>(got));
    s.fd_pos = at + static_cast<std::uint64_t>(got);
    return true;
}

// ---- Headers that would have the reader allocate without bound

const char k7zSignature[6] = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C'};
// Where libarchive looks for a 7z archive behind a self-extractor's stub.
const std::uint64_t k7zSfxFirst = 0x27000, k7zSfxLast = 0x60000;

// Every place the 7z reader would take for an archive: the start, or a
// signature in the window behind an executable's stub. Each is held to the
// bounds of the backup's reader.
Bounded7z bounded_7z_anywhere(Source& s) {
    std::string start;
    if (!source_get(s, 0, 4, start) || start.size() < 2) return SEVENZIP_OK;
    std::vector<std::uint64_t> bases{0};
    if (start.compare(0, 2, "MZ") == 0 || start == "\x7F" "ELF") {
        std::string window;
        if (!source_get(s, k7zSfxFirst, k7zSfxLast - k7zSfxFirst + 32, window)) return SEVENZIP_CUT;
        for (std::size_t at = window.find(k7zSignature, 0, 6); at != std::string::npos;
             at = window.find(k7zSignature, at + 1, 6))
            bases.push_back(k7zSfxFirst + at);
    }
    for (std::uint64_t base : bases) {
        Bounded7z b = bounded_7z([&](std::uint64_t at, std::size_t k, std::string& out) {
            return source_get(s, base + at, k, out);
        });
        if (b != SEVENZIP_OK) return b;
    }
    return SEVENZIP_OK;
}

// The seekable zip reader takes the whole central directory in at once, an
// entry in memory for each: one larger than the bound of what an archive may
// cost is not read. Every end record in the tail (where the reader looks
// for one) counts, and a zip64 one by its locator.
const std::size_t kZipTail = 65535 + 22;

std::uint64_t le(const std::string& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

bool zip_directory_too_big(Source& s, std::uint64_t size) {
    // A directory is no larger than its archive.
    if (size <= static_cast<std::uint64_t>(DOS_DIZ_MAX_WORK)) return false;
    std::uint64_t from = size > kZipTail ? size - kZipTail : 0;
    std::string tail;
    if (!source_get(s, from, static_cast<std::size_t>(size - from), tail)) return false;
    for (std::size_t at = tail.find("PK\x05\x06"); at != std::string::npos; at = tail.find("PK\x05\x06", at + 1)) {
        if (at + 22 > tail.size()) break;
        std::uint64_t cd = le(tail, at + 12, 4);
        if (cd == 0xFFFFFFFFu && at >= 20 && tail.compare(at - 20, 4, "PK\x06\x07") == 0) {
            std::string z64;
            if (source_get(s, le(tail, at - 12, 8), 56, z64) && z64.size() == 56 && z64.compare(0, 4, "PK\x06\x06") == 0)
                cd = le(z64, 40, 8);
        }
        if (cd > static_cast<std::uint64_t>(DOS_DIZ_MAX_WORK)) return true;
    }
    return false;
}

// ---- The reader

// The filters that libarchive carries out itself, asked once: one that it
// would hand to an outside program (lzop, grzip, lrzip where no library is
// linked) says so with ARCHIVE_WARN and is never enabled.
using FilterSupport = int (*)(struct archive*);
const std::vector<FilterSupport>& builtin_filters() {
    static const std::vector<FilterSupport> builtin = [] {
        std::vector<FilterSupport> ok;
        for (FilterSupport f : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                                archive_read_support_filter_compress, archive_read_support_filter_xz,
                                archive_read_support_filter_lzma, archive_read_support_filter_lzip,
                                archive_read_support_filter_lz4, archive_read_support_filter_zstd,
                                archive_read_support_filter_lzop, archive_read_support_filter_uu,
                                archive_read_support_filter_rpm, archive_read_support_filter_grzip,
                                archive_read_support_filter_lrzip}) {
            struct archive* probe = archive_read_new();
            if (probe && f(probe) == ARCHIVE_OK) ok.push_back(f);
            if (probe) archive_read_free(probe);
        }
        return ok;
    }();
    return builtin;
}

// An ISO 9660 image has its first volume descriptor at 32 KiB ("CD001"
// after its type byte), and the reader bids for no file shorter than eight
// descriptors more: without them it would only read ahead 48 KiB to refuse.
const std::uint64_t kIsoFirst = 32768, kIsoLeast = 32768 + 8 * 2048;

bool may_be_iso(Source& s, std::uint64_t size) {
    std::string id;
    return size >= kIsoLeast && source_get(s, kIsoFirst + 1, 5, id) && id == "CD001";
}

// Every format but mtree, whose entries name files on this machine to be
// read as their contents. The seekable zip reader finds a self-extractor's
// archive by its central directory and passes members over by seeking.
// "raw" takes a compressed file that holds no archive (README.GZ). ISO 9660
// only where the file can be an image.
struct archive* new_reader(bool iso) {
    struct archive* a = archive_read_new();
    if (!a) return nullptr;
    for (FilterSupport f : builtin_filters()) f(a);
    archive_read_support_format_zip_seekable(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_ar(a);
    if (iso) archive_read_support_format_iso9660(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_warc(a);
    archive_read_support_format_raw(a);
    return a;
}

// How passing a member over costs: a seek, or a read over its stored
// bytes (zip, a plain tar, lha), or decompressing it. A 7z archive puts its
// skips off until a member's bytes are asked for (then all of them are
// decompressed), RAR and CAB decompress a solid archive's members to pass
// them, and a compressed stream is decompressed whatever is passed.
enum Passing { PASS_CHEAP, PASS_DEFERRED, PASS_DECOMPRESSED };

Passing passing(struct archive* a, bool read_any) {
    int family = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_7ZIP) return read_any ? PASS_DECOMPRESSED : PASS_DEFERRED;
    if (family == ARCHIVE_FORMAT_RAR || family == ARCHIVE_FORMAT_RAR_V5 || family == ARCHIVE_FORMAT_CAB ||
        archive_filter_count(a) > 1)
        return PASS_DECOMPRESSED;
    return PASS_CHEAP;
}

enum Wanted { WANT_NONE, WANT_DIZ, WANT_SDI };

// A member at the top level ("./" counts as none) whose name is one of the two.
Wanted wanted(const std::string& stored) {
    std::string name = stored;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (name.find_first_of("/\\") != std::string::npos) return WANT_NONE;
    std::string upper;
    for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper == "FILE_ID.DIZ") return WANT_DIZ;
    if (upper == "DESC.SDI") return WANT_SDI;
    return WANT_NONE;
}

class Reader {
public:
    Reader(Source& s, DosDiz& d) : src_(s), diz_(d) {}
    ~Reader() {
        if (a_) archive_read_free(a_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void run();

private:
    bool open();
    void end(DosDizFound found, const std::string& why);
    void end_fault(const std::string& what);
    void end_not_archive();
    long long work();
    bool over_bound();
    std::uint64_t source_size();
    bool empty_zip();
    bool read_data(const std::function<bool(const char*, std::size_t)>& take);
    bool take_member(const std::string& name, Wanted w);
    bool read_member(std::string& bytes, bool& cut);
    bool pass(struct archive_entry* e);
    bool drain_raw();
    bool bounded();

    Source& src_;
    DosDiz& diz_;
    struct archive* a_ = nullptr;
    std::string start_;      // the file's first two bytes
    long long read_ = 0;     // members' bytes decompressed
    long long pending_ = 0;  // what a 7z archive's put-off skips will cost
    bool opened_ = false;
    bool read_any_ = false;
    bool ended_ = false;
    bool at_end_ = false;    // the last member read was read to its end
    bool have_sdi_ = false;
    std::string sdi_name_, sdi_bytes_;
    bool sdi_cut_ = false;
};

void Reader::end(DosDizFound found, const std::string& why) {
    ended_ = true;
    diz_.found = found;
    diz_.why = why;
}

void Reader::end_not_archive() {
    end(DOS_DIZ_NOT_ARCHIVE, start_ == "\x60\xEA" ? "an ARJ archive, which libarchive does not read"
                                                  : "no archive of a kind libarchive reads");
}

// A fault of the reader: the disk's, or the archive's own.
void Reader::end_fault(const std::string& what) {
    const char* said = a_ ? archive_error_string(a_) : nullptr;
    if (src_.read_failed) {
        diz_.err = src_.read_err;
        end(DOS_DIZ_UNREADABLE, std::string("the file cannot be read: ") + dos_error_text(src_.read_err));
        return;
    }
    // Encrypted names or contents are no damage, only nothing to read. (The
    // reader can be asked only once it has taken the archive for one kind.)
    if (opened_ && archive_read_has_encrypted_entries(a_) == 1) {
        end(DOS_DIZ_NONE, std::string("an encrypted archive") + (said ? std::string(": ") + said : std::string()));
        return;
    }
    end(DOS_DIZ_DAMAGED, what + (said ? std::string(": ") + said : std::string()));
}

bool Reader::open() {
    std::string start;
    if (!source_get(src_, 0, 2, start)) {
        end_fault("");
        return false;
    }
    Bounded7z b = bounded_7z_anywhere(src_);
    if (src_.read_failed) {
        end_fault("");
        return false;
    }
    if (b != SEVENZIP_OK) {
        end(DOS_DIZ_DAMAGED, b == SEVENZIP_CUT ? "a 7z archive cut short in its header"
                                               : "a 7z header that asks for more memory than any upload needs");
        return false;
    }
    const std::uint64_t size = source_size();
    if (zip_directory_too_big(src_, size)) {
        end(DOS_DIZ_BOUNDED, "a zip directory of more than " + std::to_string(DOS_DIZ_MAX_WORK >> 20) + " MiB");
        return false;
    }
    const bool iso = may_be_iso(src_, size);
    if (src_.read_failed) {
        end_fault("");
        return false;
    }
    src_.pos = 0;
    a_ = new_reader(iso);
    if (!a_) {
        diz_.err = DOSERR_INSUFFICIENT_MEMORY;
        end(DOS_DIZ_UNREADABLE, dos_error_text(DOSERR_INSUFFICIENT_MEMORY));
        return false;
    }
    int rc;
    if (src_.fd >= 0) {
        archive_read_set_read_callback(a_, read_cb);
        archive_read_set_seek_callback(a_, seek_cb);
        archive_read_set_skip_callback(a_, skip_cb);
        archive_read_set_callback_data(a_, &src_);
        rc = archive_read_open1(a_);
    } else {
        rc = archive_read_open_memory(a_, src_.bytes, src_.n);
    }
    start_ = start;
    opened_ = rc == ARCHIVE_OK;
    if (rc == ARCHIVE_OK) return true;
    // Any bytes at all are at least a "raw" file: an open that fails on some
    // is a compressed stream the reader knows, failing.
    if (src_.read_failed || !start.empty()) {
        end_fault("a damaged compressed file");
    } else {
        end_not_archive();
    }
    return false;
}

std::uint64_t Reader::source_size() {
    if (src_.fd < 0) return src_.n;
    struct stat st;
    return dos_sys.fstat(src_.fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool Reader::empty_zip() {
    std::string bytes;
    return source_size() == 22 && source_get(src_, 0, 22, bytes) &&
           bytes == std::string("PK\x05\x06", 4) + std::string(18, '\0');
}

// What the archive has cost so far: what its compression filter gave out
// (when it has one), else the members' bytes decompressed, and what a 7z
// archive would decompress for the skips it has put off.
long long Reader::work() {
    long long done = archive_filter_count(a_) > 1 ? static_cast<long long>(archive_filter_bytes(a_, 0)) : read_;
    return done + pending_;
}

bool Reader::over_bound() { return work() > DOS_DIZ_MAX_WORK; }

// Reads the current member's bytes through `take` piece by piece, each
// counted, until its end, the bound, or `take` says enough (false). A member
// read to its end has had its CRC checked. False on a fault.
bool Reader::read_data(const std::function<bool(const char*, std::size_t)>& take) {
    read_any_ = true;
    at_end_ = false;
    char buf[8192];
    for (;;) {
        la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
        if (n < 0) return false;
        at_end_ = n == 0;
        if (n == 0) return true;
        read_ += n;
        // What was put off is now done.
        pending_ = 0;
        if (!take(buf, static_cast<std::size_t>(n)) || over_bound()) return true;
    }
}

// The member's first DOS_DIZ_MAX_BYTES; `cut` when there are more (they are
// not decompressed).
bool Reader::read_member(std::string& bytes, bool& cut) {
    bytes.clear();
    bool ok = read_data([&](const char* p, std::size_t n) {
        bytes.append(p, std::min(n, DOS_DIZ_MAX_BYTES - bytes.size()));
        return bytes.size() < DOS_DIZ_MAX_BYTES;
    });
    // A member of exactly that length may end just there.
    if (ok && !at_end_ && bytes.size() == DOS_DIZ_MAX_BYTES && !over_bound()) {
        char probe[1];
        la_ssize_t n = archive_read_data(a_, probe, 1);
        if (n < 0) return false;
        at_end_ = n == 0;
    }
    cut = !at_end_;
    return ok;
}

// Passes the current member over, decompressing it only as far as the bound
// allows where passing it would decompress it anyway. False on a fault.
bool Reader::pass(struct archive_entry* e) {
    switch (passing(a_, read_any_)) {
    case PASS_CHEAP:
        return true;
    case PASS_DEFERRED:
        if (archive_entry_size_is_set(e)) pending_ += static_cast<long long>(archive_entry_size(e));
        return true;
    case PASS_DECOMPRESSED:
        return read_data([](const char*, std::size_t) { return true; });
    }
    return true;
}

// A compressed file that holds no archive: read to its end, so that a
// damaged one is told (within the bound).
bool Reader::drain_raw() {
    if (read_data([](const char*, std::size_t) { return true; })) return true;
    end_fault("a damaged compressed file");
    return false;
}

// FILE_ID.DIZ ends the search; DESC.SDI is kept while one may follow.
bool Reader::take_member(const std::string& name, Wanted w) {
    std::string bytes;
    bool cut = false;
    if (!read_member(bytes, cut)) {
        end_fault(name + " is damaged");
        return false;
    }
    if (w == WANT_SDI) {
        have_sdi_ = true;
        sdi_name_ = name;
        sdi_bytes_ = bytes;
        sdi_cut_ = cut;
        return true;
    }
    diz_.name = name;
    diz_.bytes = bytes;
    diz_.cut = cut;
    end(DOS_DIZ_FOUND, "");
    return false;
}

// A bound reached: the search ends, with DESC.SDI if it has been read.
bool Reader::bounded() {
    if (!over_bound()) return false;
    if (!have_sdi_)
        end(DOS_DIZ_BOUNDED, "more than " + std::to_string(DOS_DIZ_MAX_WORK >> 20) +
                                 " MiB would be decompressed to look further");
    return true;
}

void Reader::run() {
    if (!open()) return;
    std::string encrypted;
    for (int headers = 0;; headers++) {
        if (headers == DOS_DIZ_MAX_HEADERS) {
            if (!have_sdi_)
                end(DOS_DIZ_BOUNDED, "more than " + std::to_string(DOS_DIZ_MAX_HEADERS) + " members were looked at");
            break;
        }
        struct archive_entry* e = nullptr;
        int rc = archive_read_next_header(a_, &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            end_fault("a damaged archive");
            return;
        }
        if ((archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
            // The zip reader takes no archive without members for one.
            if (archive_filter_count(a_) <= 1 && empty_zip()) {
                end(DOS_DIZ_NONE, "an empty zip archive");
            } else if (archive_filter_count(a_) <= 1) {
                end_not_archive();
            } else if (drain_raw()) {
                end(DOS_DIZ_NONE, "a compressed file that holds no archive");
            }
            return;
        }
        if (bounded()) break;
        const char* stored = archive_entry_pathname(e);
        std::string name = stored ? stored : "";
        Wanted w = archive_entry_filetype(e) == AE_IFREG ? wanted(name) : WANT_NONE;
        if (w == WANT_SDI && have_sdi_) w = WANT_NONE;
        if (w != WANT_NONE && archive_entry_is_encrypted(e)) {
            encrypted = name;
            w = WANT_NONE;
        }
        if (w != WANT_NONE) {
            if (!take_member(name, w)) return;
        } else if (!pass(e)) {
            end_fault("a damaged archive");
            return;
        }
        if (bounded()) break;
    }
    if (ended_) return;
    if (have_sdi_) {
        diz_.name = sdi_name_;
        diz_.bytes = sdi_bytes_;
        diz_.cut = sdi_cut_;
        end(DOS_DIZ_FOUND, "");
    } else if (!encrypted.empty()) {
        end(DOS_DIZ_NONE, encrypted + " is encrypted");
    } else {
        end(DOS_DIZ_NONE, "the archive holds no FILE_ID.DIZ or DESC.SDI");
    }
}

}  // namespace

bool dos_read_diz(const std::string& path, DosDiz& diz, int& err) {
    return dos_read_diz(path, nullptr, diz, err);
}

bool dos_read_diz(const std::string& path, DosHeldFile* held, DosDiz& diz, int& err) {
    diz = DosDiz();
    int fd = held && held->held() ? held->descriptor() : -1;
    std::string host;
    if (fd < 0 && !dos_resolve(path, host, err)) {
        diz.err = err;
        diz.why = std::string("the file cannot be opened: ") + dos_error_text(err);
        return false;
    }
    if (fd < 0) fd = dos_open_regular(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, err);
    if (fd < 0) {
        diz.err = err;
        diz.why = std::string("the file cannot be opened: ") + dos_error_text(err);
        return false;
    }
    std::unique_ptr<Source> src(new Source);
    src->fd = fd;
    // A held file read before is found where it is.
    src->fd_pos = held && held->held() && !held->first_use() ? ~std::uint64_t{0} : 0;
    {
        Reader r(*src, diz);
        r.run();
    }
    if (!(held && held->held())) dos_sys.close(fd);
    err = diz.found == DOS_DIZ_UNREADABLE ? diz.err : DOSERR_NONE;
    return diz.found != DOS_DIZ_UNREADABLE;
}

void dos_read_diz_bytes(const void* data, std::size_t n, DosDiz& diz) {
    diz = DosDiz();
    std::unique_ptr<Source> src(new Source);
    src->bytes = static_cast<const unsigned char*>(data);
    src->n = n;
    Reader r(*src, diz);
    r.run();
}
