// The platform's archive reader: ZIP and 7Z archives read with libarchive,
// from a file (through the seam) or from bytes in memory. A member is read
// to its end, so that the reader checks its CRC; nothing is written, and no
// outside program is ever run to decompress.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "dos/bounds7z.h"
#include "dos/dos.h"
#include "dos/syscall.h"

// What one read callback hands libarchive at a time.
enum { ARCHIVE_BLOCK = 64 * 1024 };

struct DosArchive::Impl {
    struct archive* a = nullptr;
    int fd = -1;
    bool in_member = false;
    std::string why;
    char block[ARCHIVE_BLOCK];  // what the file gave, for libarchive to read
    char out[ARCHIVE_BLOCK];    // a member's bytes, for the caller
};

// ---- Reading a file through the seam

static la_ssize_t read_cb(struct archive*, void* data, const void** buf) {
    DosArchive::Impl* im = static_cast<DosArchive::Impl*>(data);
    *buf = im->block;
    ssize_t n = dos_retry([&] { return dos_sys.read(im->fd, im->block, sizeof im->block); });
    return n < 0 ? -1 : static_cast<la_ssize_t>(n);
}

static la_int64_t seek_cb(struct archive*, void* data, la_int64_t offset, int whence) {
    DosArchive::Impl* im = static_cast<DosArchive::Impl*>(data);
    off_t r = dos_sys.lseek(im->fd, static_cast<off_t>(offset), whence);
    return r < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(r);
}

// Nothing skipped when the seek fails: libarchive then reads over it.
static la_int64_t skip_cb(struct archive*, void* data, la_int64_t request) {
    DosArchive::Impl* im = static_cast<DosArchive::Impl*>(data);
    return dos_sys.lseek(im->fd, static_cast<off_t>(request), SEEK_CUR) < 0 ? 0 : request;
}

// ---- 7z headers that would have the reader allocate without bound
// libarchive sizes what it allocates for a 7z archive by its header's word:
// a header that claims gigabytes, or a dictionary of gigabytes, or a hundred
// million files, would be taken at it. Such a header is refused before the
// reader sees it; an archive that 7z writes never comes near these bounds.

namespace {

const std::uint64_t k7zMaxHeader = 16u << 20;  // a header read or decoded whole
const std::uint64_t k7zMaxDict = 64u << 20;    // a decoder's dictionary or model
const std::uint64_t k7zMaxCount = 1u << 20;    // files, folders, streams
const std::uint64_t k7zMaxCoders = 64;

struct Bytes7z {
    const unsigned char* p;
    std::size_t n;
    std::size_t at = 0;
    bool bad = false;

    unsigned char byte() {
        if (at >= n) {
            bad = true;
            return 0;
        }
        return p[at++];
    }
    // The format's numbers: the first byte's leading ones count the bytes
    // that follow, little-endian; its other bits are the highest.
    std::uint64_t number() {
        unsigned char first = byte();
        unsigned char mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; i++, mask >>= 1) {
            if ((first & mask) == 0)
                return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
            value |= static_cast<std::uint64_t>(byte()) << (8 * i);
        }
        return value;
    }
    // A count above `max` is a fault, and counts as none: no loop runs on it.
    std::uint64_t count(std::uint64_t max = k7zMaxCount) {
        std::uint64_t v = number();
        if (v <= max && !bad) return v;
        bad = true;
        return 0;
    }
    void skip(std::uint64_t k) {
        if (k > n - at) {
            bad = true;
            at = n;
        } else {
            at += static_cast<std::size_t>(k);
        }
    }
};

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What a coder's properties ask of memory: LZMA's dictionary, LZMA2's
// dictionary code, PPMd's model.
bool coder_memory_ok(const std::string& id, const unsigned char* props, std::uint64_t size) {
    if ((id == std::string("\x03\x01\x01", 3) || id == std::string("\x03\x04\x01", 3)) && size >= 5)
        return le32(props + 1) <= k7zMaxDict;
    if (id == std::string("\x21", 1) && size >= 1)
        return props[0] <= 40 && (props[0] == 40 || ((2u | (props[0] & 1u)) << (props[0] / 2 + 11)) <= k7zMaxDict);
    return true;
}

struct Folders7z {
    std::vector<std::uint64_t> outs;  // each folder's outputs
    std::vector<bool> crc;            // each folder's CRC is given
    bool copy_only = true;            // every coder stores (id 00)
};

void digests7z(Bytes7z& b, std::uint64_t count, std::vector<bool>* defined) {
    std::vector<bool> d(static_cast<std::size_t>(count), true);
    if (b.byte() == 0) {
        unsigned char bits = 0;
        for (std::uint64_t i = 0; i < count && !b.bad; i++) {
            if (i % 8 == 0) bits = b.byte();
            d[static_cast<std::size_t>(i)] = (bits & (0x80 >> (i % 8))) != 0;
        }
    }
    for (std::size_t i = 0; i < d.size() && !b.bad; i++)
        if (d[i]) b.skip(4);
    if (defined) *defined = d;
}

void coder7z(Bytes7z& b, Folders7z& f, std::uint64_t& ins, std::uint64_t& outs) {
    unsigned char flags = b.byte();
    std::string id;
    for (unsigned i = 0; i < (flags & 0x0Fu); i++) id += static_cast<char>(b.byte());
    if (id != std::string(1, '\0')) f.copy_only = false;
    ins = outs = 1;
    if (flags & 0x10) {
        ins = b.count(k7zMaxCoders);
        outs = b.count(k7zMaxCoders);
    }
    if (flags & 0x20) {
        std::uint64_t size = b.number();
        if (size > b.n - b.at) {
            b.bad = true;
            return;
        }
        if (!coder_memory_ok(id, b.p + b.at, size)) b.bad = true;
        b.skip(size);
    }
    if (flags & 0x80) b.bad = true;  // alternative methods: never written
}

void unpack_info7z(Bytes7z& b, Folders7z& f, bool decoded_whole) {
    if (b.byte() != 0x0B) b.bad = true;
    std::uint64_t folders = b.count();
    if (b.byte() != 0) b.bad = true;  // folders kept elsewhere: never written
    for (std::uint64_t i = 0; i < folders && !b.bad; i++) {
        std::uint64_t coders = b.count(k7zMaxCoders), in = 0, out = 0;
        for (std::uint64_t c = 0; c < coders && !b.bad; c++) {
            std::uint64_t ci = 0, co = 0;
            coder7z(b, f, ci, co);
            in += ci;
            out += co;
        }
        if (out == 0 || out > k7zMaxCoders || in + 1 < out) {
            b.bad = true;
            break;
        }
        for (std::uint64_t k = 0; k + 1 < out && !b.bad; k++) b.number(), b.number();
        if (in - (out - 1) > 1)
            for (std::uint64_t k = 0; k < in - (out - 1) && !b.bad; k++) b.number();
        f.outs.push_back(out);
    }
    if (b.byte() != 0x0C) b.bad = true;
    for (std::uint64_t outs : f.outs)
        for (std::uint64_t k = 0; k < outs && !b.bad; k++)
            if (b.number() > k7zMaxHeader && decoded_whole) b.bad = true;
    f.crc.assign(f.outs.size(), false);
    unsigned char id = b.byte();
    if (id == 0x0A) {
        digests7z(b, f.outs.size(), &f.crc);
        id = b.byte();
    }
    if (id != 0) b.bad = true;
}

void substreams7z(Bytes7z& b, const Folders7z& f) {
    std::vector<std::uint64_t> streams(f.outs.size(), 1);
    std::uint64_t total = 0;
    unsigned char id = b.byte();
    if (id == 0x0D) {
        for (std::uint64_t& n : streams) total += (n = b.count());
        if (b.bad) return;
        id = b.byte();
    }
    if (total > k7zMaxCount) {
        b.bad = true;
        return;
    }
    if (id == 0x09) {
        for (std::uint64_t n : streams)
            for (std::uint64_t k = 1; k < n && !b.bad; k++) b.number();
        id = b.byte();
    }
    if (id == 0x0A) {
        std::uint64_t unknown = 0;
        for (std::size_t i = 0; i < streams.size(); i++)
            unknown += streams[i] == 1 && i < f.crc.size() && f.crc[i] ? 0 : streams[i];
        digests7z(b, unknown, nullptr);
        id = b.byte();
    }
    if (id != 0) b.bad = true;
}

void streams_info7z(Bytes7z& b, Folders7z& f, bool decoded_whole) {
    unsigned char id = b.byte();
    if (id == 0x06) {
        b.number();
        std::uint64_t packs = b.count();
        for (id = b.byte(); id != 0 && !b.bad; id = b.byte()) {
            if (id == 0x09)
                for (std::uint64_t k = 0; k < packs && !b.bad; k++) b.number();
            else if (id == 0x0A)
                digests7z(b, packs, nullptr);
            else
                b.bad = true;
        }
        id = b.byte();
    }
    if (id == 0x07) {
        unpack_info7z(b, f, decoded_whole);
        id = b.byte();
    }
    if (id == 0x08) {
        substreams7z(b, f);
        id = b.byte();
    }
    if (id != 0) b.bad = true;
}

// The next header: a plain one up to its files' count, or an encoded one
// (its streams, decoded whole by the reader).
bool header7z_ok(const unsigned char* p, std::size_t n) {
    Bytes7z b{p, n};
    unsigned char id = b.byte();
    if (id == 0x17) {
        Folders7z f;
        streams_info7z(b, f, true);
        // 7z never stores a header "encoded" without compression; such
        // a header would be a plain one that escapes these checks.
        return !b.bad && !f.copy_only;
    }
    if (id != 0x01) return false;
    id = b.byte();
    if (id == 0x02) {
        for (unsigned char t = b.byte(); t != 0 && !b.bad; t = b.byte()) b.skip(b.number());
        id = b.byte();
    }
    for (unsigned char want : {0x03, 0x04}) {
        if (id != want) continue;
        Folders7z f;
        streams_info7z(b, f, want == 0x03);
        id = b.byte();
    }
    if (id == 0x05) b.count();
    return !b.bad;
}

const unsigned char k7zSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

}  // namespace

// `get(offset, size, bytes)` reads that much of the archive. Any archive but
// a 7z one is for its own reader to judge; a 7z one is read on only when its
// header is whole and asks no more than the bounds. (The reader would take a
// header cut short at its word too.)
Bounded7z bounded_7z(const std::function<bool(std::uint64_t, std::size_t, std::string&)>& get) {
    std::string start;
    if (!get(0, 32, start) || start.size() < 32 || std::memcmp(start.data(), k7zSignature, 6) != 0)
        return SEVENZIP_OK;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(start.data());
    std::uint64_t offset = static_cast<std::uint64_t>(le32(s + 12)) | static_cast<std::uint64_t>(le32(s + 16)) << 32;
    std::uint64_t size = static_cast<std::uint64_t>(le32(s + 20)) | static_cast<std::uint64_t>(le32(s + 24)) << 32;
    if (size == 0) return SEVENZIP_OK;  // an empty archive
    if (size > k7zMaxHeader || offset > (1ULL << 62)) return SEVENZIP_TOO_BIG;
    std::string header;
    if (!get(32 + offset, static_cast<std::size_t>(size), header) || header.size() != size)
        return SEVENZIP_CUT;
    return header7z_ok(reinterpret_cast<const unsigned char*>(header.data()), header.size())
               ? SEVENZIP_OK
               : SEVENZIP_TOO_BIG;
}

// ---- The archive

DosArchive::DosArchive() : impl_(new Impl) {}

DosArchive::~DosArchive() {
    close();
    delete impl_;
}

void DosArchive::close() {
    if (impl_->a) archive_read_free(impl_->a);
    impl_->a = nullptr;
    if (impl_->fd >= 0) dos_sys.close(impl_->fd);
    impl_->fd = -1;
    impl_->in_member = false;
}

std::string DosArchive::why() const { return impl_->why; }

// The formats the program reads. No filter: some of libarchive's would run
// an outside program to decompress.
static struct archive* new_reader() {
    struct archive* a = archive_read_new();
    if (!a) return nullptr;
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    return a;
}

bool DosArchive::fail(int doserr, int& err) {
    if (impl_->a && archive_error_string(impl_->a)) impl_->why = archive_error_string(impl_->a);
    if (impl_->why.empty()) impl_->why = dos_error_text(doserr);
    return dos_fail(err, doserr);
}

bool DosArchive::refused(int bounded, int& err) {
    impl_->why = bounded == SEVENZIP_CUT
                     ? "a 7z archive cut short in its header"
                     : "a 7z header that asks for more memory than an archive of lists needs";
    return dos_fail(err, DOSERR_BAD_ARCHIVE);
}

bool DosArchive::open(const std::string& path, int& err) {
    close();
    impl_->why.clear();
    std::string host;
    if (!dos_resolve(path, host, err)) return fail(err, err);
    int fd = dos_open_regular(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, err);
    if (fd < 0) return fail(err, err);
    impl_->fd = fd;
    Bounded7z bounded = bounded_7z([fd](std::uint64_t at, std::size_t n, std::string& out) {
        int e = 0;
        out.assign(n, '\0');
        if (dos_sys.lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return false;
        ssize_t got = dos_read_full(fd, &out[0], n, e);
        if (got < 0) return false;
        out.resize(static_cast<std::size_t>(got));
        return true;
    });
    if (bounded != SEVENZIP_OK) return refused(bounded, err);
    if (dos_sys.lseek(fd, 0, SEEK_SET) < 0) return fail(dos_error_from_errno(errno, DOS_ON_READ), err);
    impl_->a = new_reader();
    if (!impl_->a) return fail(DOSERR_INSUFFICIENT_MEMORY, err);
    archive_read_set_read_callback(impl_->a, read_cb);
    archive_read_set_seek_callback(impl_->a, seek_cb);
    archive_read_set_skip_callback(impl_->a, skip_cb);
    archive_read_set_callback_data(impl_->a, impl_);
    if (archive_read_open1(impl_->a) != ARCHIVE_OK) return fail(DOSERR_BAD_ARCHIVE, err);
    err = DOSERR_NONE;
    return true;
}

bool DosArchive::open_bytes(const void* data, std::size_t n, int& err) {
    close();
    impl_->why.clear();
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    Bounded7z bounded = bounded_7z([bytes, n](std::uint64_t at, std::size_t k, std::string& out) {
        out.clear();
        if (at < n) out.assign(reinterpret_cast<const char*>(bytes) + at, std::min<std::uint64_t>(k, n - at));
        return true;
    });
    if (bounded != SEVENZIP_OK) return refused(bounded, err);
    impl_->a = new_reader();
    if (!impl_->a) return fail(DOSERR_INSUFFICIENT_MEMORY, err);
    if (archive_read_open_memory(impl_->a, data, n) != ARCHIVE_OK)
        return fail(DOSERR_BAD_ARCHIVE, err);
    err = DOSERR_NONE;
    return true;
}

bool DosArchive::next(DosArchiveMember& m, int& err) {
    err = DOSERR_NONE;
    if (!impl_->a) return dos_fail(err, DOSERR_GENERAL_FAILURE);
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(impl_->a, &e);
    impl_->in_member = false;
    if (rc == ARCHIVE_EOF) return false;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(DOSERR_BAD_ARCHIVE, err);
    const char* name = archive_entry_pathname(e);
    m.name = name ? name : "";
    m.size_known = archive_entry_size_is_set(e) != 0;
    m.size = m.size_known ? static_cast<long long>(archive_entry_size(e)) : 0;
    m.is_file = archive_entry_filetype(e) == AE_IFREG;
    impl_->in_member = true;
    return true;
}

bool DosArchive::read(const std::function<bool(const char*, std::size_t)>& take, int& err) {
    err = DOSERR_NONE;
    if (!impl_->a || !impl_->in_member) return dos_fail(err, DOSERR_GENERAL_FAILURE);
    impl_->in_member = false;
    for (;;) {
        la_ssize_t n = archive_read_data(impl_->a, impl_->out, sizeof impl_->out);
        if (n == 0) return true;
        if (n < 0) return fail(DOSERR_BAD_ARCHIVE, err);
        if (!take(impl_->out, static_cast<std::size_t>(n))) return dos_fail(err, DOSERR_BAD_ARCHIVE);
    }
}

bool DosArchive::read_whole(std::string& bytes, std::size_t max, int& err) {
    bytes.clear();
    bool over = false;
    bool ok = read(
        [&](const char* p, std::size_t n) {
            if (n > max - bytes.size()) {
                over = true;
                return false;
            }
            bytes.append(p, n);
            return true;
        },
        err);
    if (over) {
        impl_->why = "a member is longer than " + std::to_string(max) + " bytes";
        bytes.clear();
    }
    return ok;
}
