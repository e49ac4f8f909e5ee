// Files, attributes and directories: the DOS file services that work on
// names rather than on open files.
#include <algorithm>
#include <cctype>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

// Turns DOS paths into host paths, makes the system calls through dos_sys and turns errno into DOS
// errors. Most calls go through status_of or dos_resolve first and stop there if the name leads
// nowhere. Calls that add, remove or rename something announce it with dos_names_changed before
// they touch the disk, while a change of directory is announced only once it has succeeded. The
// last directory listing is kept between calls and is good only while the index generation stands
// still.
int dos_last_err = DOSERR_NONE;

int dos_last_error() { return dos_last_err; }

// The status of the file a DOS name stands for, with the DOS error when
// there is none.
static bool status_of(const std::string& path, std::string& host,
                      struct stat& st, int& err) {
    // The look-up may already have taken the status on its way: known then says that st is filled.
    // It may also have found that the name is not there, and missing then holds the error to
    // report.
    bool known = false;
    int missing = DOSERR_NONE;
    if (!dos_resolve_stat(path, host, st, known, err, &missing))
        return false;
    if (missing != DOSERR_NONE)
        return dos_fail(err, missing);
    if (known || dos_sys.stat(host.c_str(), &st) == 0)
        return true;
    // Kept at once, because later calls may overwrite errno. For ENOENT the host path decides
    // which of the DOS errors for a missing name fits.
    int e = errno;
    return dos_fail(err, e == ENOENT ? dos_missing_error(host)
                                     : dos_error_from_errno(e, DOS_ON_FILE));
}

// ---- Existence and attributes ---------------------------------------------
bool dos_is_link(const std::string& path) {
    std::string host;
    int err = 0;
    struct stat st;
    // lstat looks at the name itself, so a link whose target is gone still counts as a link. Any
    // failure comes out as false.
    return dos_resolve(path, host, err) && dos_sys.lstat(host.c_str(), &st) == 0 &&
           S_ISLNK(st.st_mode);
}

// A directory counts as existing too, since the kind of file is not looked at.
bool dos_exists(const std::string& path, int& err) {
    std::string host;
    struct stat st;
    if (!status_of(path, host, st, err))
        return false;
    err = DOSERR_NONE;
    return true;
}

// The error is dropped here, so a missing file and one whose status could not be read both give
// false.
bool dos_exists(const std::string& path) {
    int err;
    return dos_exists(path, err);
}

bool dos_get_attr(const std::string& path, unsigned& attr, int& err) {
    std::string host;
    struct stat st;
    // Set before the look-up, so a failed call leaves the plain attribute behind; the result, not
    // attr, tells whether it means anything.
    attr = DOS_ATTR_NORMAL;
    if (!status_of(path, host, st, err))
        return false;
    if (S_ISDIR(st.st_mode))
        attr |= DOS_ATTR_DIRECTORY;
    // Only the owner's write bit counts: mode 0644 is writable, while 0444 and even 0466 are
    // read-only.
    if (!(st.st_mode & S_IWUSR))
        attr |= DOS_ATTR_READONLY;
    // Hidden follows the Unix leading dot, taken from the host's name rather than from the path as
    // given. "." and ".." are directories and not hidden names.
    std::string base = dos_host_base(host);
    if (!base.empty() && base[0] == '.' && base != "." && base != "..")
        attr |= DOS_ATTR_HIDDEN;
    err = DOSERR_NONE;
    return true;
}

// Read-only takes the write bits away from everyone; clearing it gives the
// owner his back, which is all DOS's attribute ever meant.
bool dos_set_attr(const std::string& path, unsigned attr, int& err) {
    std::string host;
    struct stat st;
    if (!status_of(path, host, st, err))
        return false;
    // The mask drops the file type but keeps the set-id and sticky bits, so that chmod does not
    // clear them.
    mode_t mode = st.st_mode & 07777;
    // Setting and clearing do not cancel out: 0664 becomes 0444 when made read-only, and 0644 when
    // cleared again. Other attribute bits in attr are ignored.
    if (attr & DOS_ATTR_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    // When the mode is already right no chmod is made, so the call succeeds even on a file whose
    // mode the user may not change.
    if (mode != (st.st_mode & 07777) && dos_sys.chmod(host.c_str(), mode) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    err = DOSERR_NONE;
    return true;
}

bool dos_file_size(const std::string& path, long long& size, int& err) {
    std::string host;
    struct stat st;
    // A failed call leaves 0 here, which is also the size of an empty file; only the result tells
    // them apart.
    size = 0;
    if (!status_of(path, host, st, err))
        return false;
    size = st.st_size;
    err = DOSERR_NONE;
    return true;
}

// DOS refuses to delete a read-only file or a directory; POSIX would do the
// first, so the attribute is checked here.
bool dos_delete(const std::string& path, int& err) {
    std::string host;
    struct stat st;
    if (!status_of(path, host, st, err))
        return false;
    if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))
        return dos_fail(err, DOSERR_ACCESS_DENIED);
    // Announced before the unlink, and so even when that fails. This order also lets errno be read
    // straight after the call it belongs to.
    dos_names_changed(host);
    if (dos_sys.unlink(host.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    err = DOSERR_NONE;
    return true;
}

// Unlike dos_delete, this takes a file that is already gone as success and does not ask for the
// owner's write bit, so a read-only file goes too.
bool dos_delete_own(const std::string& path, int& err) {
    std::string host;
    struct stat st;
    bool known = false;
    int missing = DOSERR_NONE;
    if (!dos_resolve_stat(path, host, st, known, err, &missing))
        return err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND;
    if (missing != DOSERR_NONE) {  // the look-up found no name of it at all
        err = DOSERR_NONE;
        return true;
    }
    // The status is taken afresh and of the name itself: a link to a directory is therefore no
    // directory here, and the unlink below removes the link and leaves its target alone.
    if (dos_sys.lstat(host.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            err = DOSERR_NONE;
            return true;
        }
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    }
    if (S_ISDIR(st.st_mode))
        return dos_fail(err, DOSERR_ACCESS_DENIED);
    dos_names_changed(host);
    // Another process may remove the file between the lstat and this call; ENOENT then means that
    // the work is done.
    if (dos_sys.unlink(host.c_str()) != 0 && errno != ENOENT)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    err = DOSERR_NONE;
    return true;
}

// ---- Directories ----------------------------------------------------------
bool dos_getcwd(std::string& path, int& err) {
    // The buffer doubles while getcwd answers ERANGE: a path of 5000 bytes fails at 4096 and fits
    // at 8192. The caller gets the host's spelling, and path is left alone on failure.
    std::vector<char> buf(4096);
    for (;;) {
        if (dos_sys.getcwd(buf.data(), buf.size())) {
            path = buf.data();
            err = DOSERR_NONE;
            return true;
        }
        if (errno != ERANGE)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
        buf.resize(buf.size() * 2);
    }
}

bool dos_mkdir(const std::string& path, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    dos_names_changed(host);
    struct stat st;
    // A directory that is already there counts as made. A file or a link under that name does not,
    // even a link that leads to a directory, because lstat does not follow it.
    if (dos_sys.mkdir(host.c_str(), 0700) != 0 &&
        !(errno == EEXIST && dos_sys.lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    err = DOSERR_NONE;
    return true;
}

bool dos_rmdir(const std::string& path, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    dos_names_changed(host);
    // Whether the directory is empty is left to rmdir, which refuses one that still holds names.
    if (dos_sys.rmdir(host.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    err = DOSERR_NONE;
    return true;
}

bool dos_chdir(const std::string& path, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err))
        return false;
    // A failed chdir returns before the three calls below, since the current directory, and with
    // it what relative names mean, has not moved.
    if (dos_sys.chdir(host.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    dos_names_changed();  // relative names now lead elsewhere
    dos_index_cwd_moved();
    dos_switch_files_forget();
    err = DOSERR_NONE;
    return true;
}

// An empty result stands both for an empty directory and for one that could not be resolved or
// opened.
std::vector<std::string> dos_dir_names(const std::string& dir) {
    std::vector<std::string> names;
    std::string host;
    int err = 0;
    if (!dos_resolve(dir, host, err))
        return names;
    DIR* d = dos_sys.opendir(host.c_str());
    if (!d)
        return names;
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    dos_sys.closedir(d);
    // readdir gives no fixed order. This one goes by bytes, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<DosDirEntry> dos_dir_entries(const std::string& dir) {
    std::vector<DosDirEntry> entries;
    std::string host;
    int err = 0;
    if (!dos_resolve(dir, host, err))
        return entries;
    DIR* d = dos_sys.opendir(host.c_str());
    if (!d)
        return entries;
    struct stat st;
    // One fstat of the open directory supplies the device for its entries, which saves a status
    // call for each name.
    const bool device_known = dos_sys.fstat(dirfd(d), &st) == 0;
    while (struct dirent* e = dos_sys.readdir(d)) {
        DosDirEntry entry;
        entry.name = e->d_name;
        if (entry.name == "." || entry.name == "..")
            continue;
        // False also means "not known": some file systems give DT_UNKNOWN, and without the
        // directory's device no entry is marked regular.
        entry.regular = device_known && e->d_type == DT_REG;
        entry.device = static_cast<std::uint64_t>(st.st_dev);
        entry.inode = static_cast<std::uint64_t>(e->d_ino);
        entries.push_back(std::move(entry));
    }
    dos_sys.closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const DosDirEntry& a, const DosDirEntry& b) { return a.name < b.name; });
    return entries;
}

static bool read_dir_names(const std::string& host, std::vector<std::string>& names,
                           std::vector<std::string>& odd);

// The last listing, given again while the program has changed no name: an
// area's removals and its additions ask for its directory one after the other.
namespace {
struct Listing {
    // Empty when no listing is held.
    std::string host;
    unsigned long generation = 0;
    // odd repeats those of the names that the directory did not report as regular files.
    std::vector<std::string> names, odd;
};
// There is one slot only: reading another directory drops what was held.
Listing last_listing;
}  // namespace

bool dos_dir_names(const std::string& dir, std::vector<std::string>& names,
                   std::vector<std::string>& odd) {
    std::string host;
    int err = 0;
    if (!dos_resolve(dir, host, err))
        return false;
    // Taken before the directory is read, so a change counted during the read makes the saved
    // listing stale instead of passing it off as current.
    const unsigned long generation = dos_index_generation();
    if (!last_listing.host.empty() && last_listing.host == host &&
        last_listing.generation == generation) {
        // Handed over, not copied: a third asking reads the directory again.
        if (names.empty()) names.swap(last_listing.names);
        else names.insert(names.end(), last_listing.names.begin(), last_listing.names.end());
        // Tested apart from names, since the caller may hand in one list empty and the other
        // filled.
        if (odd.empty()) odd.swap(last_listing.odd);
        else odd.insert(odd.end(), last_listing.odd.begin(), last_listing.odd.end());
        // The swaps may have emptied the slot's lists. Without this the next request would match
        // and get an empty directory.
        last_listing.host.clear();
        return true;
    }
    // Cleared before the read, so that a failed one leaves no old listing behind.
    last_listing.host.clear();
    // New names are added behind the caller's own, and only they may be saved. With 3 names
    // already there and 5 read, the slot gets the 5 from index 3 on.
    std::size_t first = names.size(), first_odd = odd.size();
    if (!read_dir_names(host, names, odd))
        return false;
    last_listing.host = host;
    last_listing.generation = generation;
    last_listing.names.assign(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    last_listing.odd.assign(odd.begin() + static_cast<std::ptrdiff_t>(first_odd), odd.end());
    dos_index_offer(host, last_listing.names);
    return true;
}

// Names come in the directory's own order, unsorted, and are added to what the lists already hold.
static bool read_dir_names(const std::string& host, std::vector<std::string>& names,
                           std::vector<std::string>& odd) {
    DIR* d = dos_sys.opendir(host.c_str());
    if (!d)
        return false;
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(name);
        // Links, directories and entries of unknown type land in both lists, so a name in odd
        // needs a status call before it is taken for a file.
        if (e->d_type != DT_REG)
            odd.push_back(name);
    }
    dos_sys.closedir(d);
    return true;
}

// DOSERR_NONE means that a regular file is still there, directly or through a link.
// DOSERR_FILE_EXISTS means that something else has the name; the other codes say that it is
// missing or that this could not be settled.
int dos_file_gone(const std::string& path) {
    std::string host;
    struct stat st;
    bool known = false;
    int err = DOSERR_NONE, missing = DOSERR_NONE, last = dos_last_err;
    bool resolved = dos_resolve_stat(path, host, st, known, err, &missing);
    // Put back so that this question does not disturb the error the program may still ask for.
    dos_last_err = last;
    // A failed look-up must not return DOSERR_NONE, which would say that the file is there.
    if (!resolved) return err == DOSERR_NONE ? DOSERR_GENERAL_FAILURE : err;
    if (missing != DOSERR_NONE) return missing;
    if (dos_sys.lstat(host.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOTDIR) return DOSERR_PATH_NOT_FOUND;
        // Not there as written, and its directory's names could not be read
        // for a variant: the name may still be there in another case.
        if (e == ENOENT) return DOSERR_ACCESS_DENIED;
        return dos_error_from_errno(e, DOS_ON_READ);
    }
    // The second status replaces the link's own, so the last line judges the target. A link that
    // leads nowhere still occupies the name.
    if (S_ISLNK(st.st_mode) && dos_sys.stat(host.c_str(), &st) != 0) return DOSERR_FILE_EXISTS;
    return S_ISREG(st.st_mode) ? DOSERR_NONE : DOSERR_FILE_EXISTS;
}

int dos_dir_fault(const std::string& dir) {
    std::string host;
    int err = 0;
    // A directory there as written that can be read: its open says all.
    if (dos_host_as_written(dir.empty() ? "." : dir, host)) {
        if (DIR* d = dos_sys.opendir(host.c_str())) {
            dos_sys.closedir(d);
            return DOSERR_NONE;
        }
    }
    // An empty name means the current directory. Why the look-up failed is not passed on.
    if (!dos_resolve(dir.empty() ? "." : dir, host, err))
        return DOSERR_PATH_NOT_FOUND;
    // "files/GAMES/" of a file named GAMES is that file, not a missing path.
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    struct stat st;
    if (dos_sys.stat(host.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? DOSERR_PATH_NOT_FOUND
                                                    : DOSERR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode))
        return DOSERR_FILE_EXISTS;
    // A status needs no right to read the directory itself: one with mode 0300 passes the checks
    // above, and an ordinary owner is refused only here.
    DIR* d = dos_sys.opendir(host.c_str());
    if (!d)
        return DOSERR_ACCESS_DENIED;
    dos_sys.closedir(d);
    return DOSERR_NONE;
}

// Device and inode together identify a directory however it is spelt; an inode number alone may
// recur on another file system. False also covers a status that could not be read.
bool dos_same_dir(const std::string& a, const std::string& b) {
    std::string ha, hb;
    struct stat sa, sb;
    int err;
    if (!status_of(a, ha, sa, err) || !status_of(b, hb, sb, err))
        return false;
    return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// ---- Case variants --------------------------------------------------------
std::vector<std::string> dos_case_variants(const std::string& path) {
    std::vector<std::string> found;
    // Walks back to the last separator, or to just behind a drive: "files/GAME.DAT" splits into
    // "files/" and "GAME.DAT", "C:GAME.DAT" into "C:" and "GAME.DAT".
    std::string::size_type cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1]) && !(cut == 2 && dos_has_drive(path)))
        --cut;
    std::string dirpart = path.substr(0, cut);
    std::string name = path.substr(cut);
    std::string dir = ".";
    int err = DOSERR_NONE;
    // The watched directory spelt as written needs no look-up.
    if (name.empty() || (!dirpart.empty() &&
                         !(dos_host_as_written(dirpart, dir) && dos_index_is_watched(dir)) &&
                         !dos_resolve(dirpart, dir, err)))
        return found;
    // The data directory's listing is at hand: only its candidates are asked.
    std::vector<std::string> candidates;
    // When the index can answer, its answer is final, even with no candidates. Each one is still
    // checked on disk, and those found keep the index's order.
    if (dos_index_watched_names(dir, name, candidates)) {
        for (const std::string& c : candidates) {
            struct stat st;
            std::string host = dir + (dir.back() == '/' ? "" : "/") + c;
            if (dos_sys.lstat(host.c_str(), &st) == 0)
                found.push_back(dirpart + c);
        }
        return found;
    }
    DIR* d = dos_sys.opendir(dir.c_str());
    if (!d)
        return found;
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string candidate = e->d_name;
        // Equal length comes first, as it also keeps the index into candidate within bounds below.
        if (candidate.size() != name.size())
            continue;
        bool same = true;
        for (std::string::size_type i = 0; same && i < name.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(candidate[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            found.push_back(dirpart + candidate);
    }
    dos_sys.closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// Gives the file the exact case written in path: if "files/Game.Dat" is found as "GAME.DAT", it is
// renamed to "Game.Dat" in the same host directory.
bool dos_rename_case(const std::string& path, int& err) {
    std::string host;
    struct stat st;
    if (!status_of(path, host, st, err))
        return false;
    std::string::size_type cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1]) && !(cut == 2 && dos_has_drive(path)))
        --cut;
    std::string want = path.substr(cut);
    std::string base = dos_host_base(host);
    if (base == want) {
        err = DOSERR_NONE;
        return true;
    }
    std::string dir = dos_host_dir(host);
    std::string target = (dir.back() == '/' ? dir : dir + "/") + want;
    // Both names change, the old one going and the new one appearing, so both are announced before
    // the rename.
    dos_names_changed(host);
    dos_names_changed(target);
    if (dos_sys.rename(host.c_str(), target.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    err = DOSERR_NONE;
    return true;
}

bool dos_mtime_ns(const std::string& path, long long& ns, int& err) {
    std::string host;
    struct stat st;
    ns = 0;
    if (!status_of(path, host, st, err))
        return false;
    // Widened before the multiplication, so it is done in 64 bits: 2 s and 5 ns give 2000000005.
    // The range lasts about 292 years either side of 1970.
    ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    err = DOSERR_NONE;
    return true;
}
