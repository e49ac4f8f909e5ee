// A whole file for other programs to read (the run's JSON account): written
// under a fresh name of random letters beside its place, forced to disk and
// renamed over it, so a script that reads it finds the old file or the new
// one, never half of either.
#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

// Removes the new file unless it has taken its place.
struct NewFile {
    std::string path;
    ~NewFile() {
        if (!path.empty()) dos_sys.unlink(path.c_str());
    }
};

}  // namespace

bool dos_replace_whole(const std::string& path, const std::string& bytes, int& err) {
    if (path.empty() || path.back() == '/') return dos_fail(err, DOSERR_PATH_NOT_FOUND);
    const std::string dir = dos_host_dir(path);
    const std::string base = dos_host_base(path);
    NewFile made;
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        made.path = (dir == "." ? "" : dir == "/" ? "/" : dir + "/") + "." + base + "." +
                    dos_random_letters(12);
        dos_names_changed(made.path);
        fd = dos_retry([&] {
            return dos_sys.open(made.path.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
        if (fd < 0 && errno != EEXIST) {
            made.path.clear();
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
        }
    }
    if (fd < 0) {
        made.path.clear();
        return dos_fail(err, DOSERR_FILE_EXISTS);
    }
    FdHolder holder(fd);
    if (!dos_write_all(fd, bytes.data(), bytes.size(), err)) return false;
    if (dos_retry([&] { return dos_sys.fsync(fd); }) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_WRITE));
    if (!holder.close(err)) return false;
    dos_names_changed(path);
    // rename moves names only: a link at `path` is replaced, never followed.
    if (dos_sys.rename(made.path.c_str(), path.c_str()) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    made.path.clear();
    int serr = DOSERR_NONE;
    dos_sync_host_dir(dir, serr);
    err = DOSERR_NONE;
    return true;
}
