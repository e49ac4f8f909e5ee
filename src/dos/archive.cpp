// The platform's archive reader: ZIP and 7Z archives read with libarchive,
// from a file (through the seam) or from bytes in memory. A member is read
// to its end, so that the reader checks its CRC; nothing is written, and no
// outside program is ever run to decompress.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>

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

bool DosArchive::open(const std::string& path, int& err) {
    close();
    impl_->why.clear();
    std::string host;
    if (!dos_resolve(path, host, err)) return fail(err, err);
    int fd = dos_open_regular(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, err);
    if (fd < 0) return fail(err, err);
    impl_->fd = fd;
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
