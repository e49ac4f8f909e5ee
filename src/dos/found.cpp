// The files found in an area's directory that no entry names yet: what the
// name itself is (a link is never followed), and whether the run's user can
// open it. The name is taken exactly as the listing gave it.
#include "dos/syscall.h"

static DosFileFacts facts_of(const struct stat& st) {
    DosFileFacts f;
    f.link = S_ISLNK(st.st_mode);
    f.directory = S_ISDIR(st.st_mode);
    f.regular = S_ISREG(st.st_mode);
    f.size = static_cast<long long>(st.st_size);
    f.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
    f.mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
    f.ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
    return f;
}

DosHeldFile::~DosHeldFile() { release(); }

void DosHeldFile::hold(int fd) {
    release();
    fd_ = fd;
    unread_ = true;
}

bool DosHeldFile::first_use() {
    bool was = unread_;
    unread_ = false;
    return was;
}

void DosHeldFile::release() {
    if (fd_ >= 0) dos_sys.close(fd_);
    fd_ = -1;
}

// An open that neither follows a link nor waits on a FIFO or a device: it
// asks whether the BBS's user could read it, and is let go at once unless
// the caller keeps it (only while it is the same regular file the status
// described, reading as files do).
static bool can_open(const std::string& host, const struct stat& st, DosHeldFile* keep) {
    int fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    });
    if (fd < 0) return false;
    struct stat now;
    // Opened with O_NONBLOCK alone of the flags F_SETFL sets: clearing them
    // all lets it wait again.
    if (keep && dos_sys.fstat(fd, &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino && dos_sys.fcntl(fd, F_SETFL, 0) == 0) {
        keep->hold(fd);
        return true;
    }
    dos_sys.close(fd);
    return true;
}

// The files of one directory are looked at one after another: its host
// spelling is looked up once while the program has changed no name.
static bool resolve_named(const std::string& path, std::string& host, int& err) {
    static std::string dir, dir_host;
    static unsigned long generation = 0;
    std::string::size_type cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1])) --cut;
    const std::string name = path.substr(cut);
    if (cut == 0 || name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos)
        return dos_resolve_as_named(path, host, err);
    const unsigned long now = dos_index_generation();
    if (dir.empty() || generation != now || path.compare(0, cut, dir) != 0 || dir.size() != cut) {
        dir.clear();
        if (!dos_resolve(path.substr(0, cut), dir_host, err)) return false;
        dir = path.substr(0, cut);
        generation = now;
    }
    host = dir_host.empty() || dir_host.back() == '/' ? dir_host + name : dir_host + "/" + name;
    err = DOSERR_NONE;
    return true;
}

bool dos_file_facts(const std::string& path, DosFileFacts& facts, int& err, DosHeldFile* keep) {
    if (keep) keep->release();
    std::string host;
    if (!resolve_named(path, host, err)) return false;
    struct stat st;
    if (dos_retry([&] { return dos_sys.lstat(host.c_str(), &st); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    facts = facts_of(st);
    facts.readable = facts.regular && can_open(host, st, keep);
    err = DOSERR_NONE;
    return true;
}
