// The standard build with switches in its system-call seam, for the
// end-to-end tests only (never installed), so that a test can hold the run
// inside a blocking call and act on it there:
//   DVX_SEAM_BLOCKING_OPEN=NAME  the open of a file named NAME waits as a
//                                plain open does on a FIFO;
//   DVX_SEAM_HOLD_FIFO=PATH with
//     DVX_SEAM_HOLD_STATUS=NAME  the first status call of a file named NAME,
//     DVX_SEAM_HOLD_WRITE=TEXT   or the first write whose bytes hold TEXT,
//                                after half of them,
//     DVX_SEAM_HOLD_WRITE_TO=PATH or the first write into the file PATH
//                                (as realpath gives it), after half of it,
//     DVX_SEAM_HOLD_CLOSE=PATH   or the first close of the file PATH,
//     DVX_SEAM_HOLD_UNLINK=NAME  or the first removal of a file named NAME,
//                                before it,
//                                waits until a writer has opened the FIFO at
//                                PATH and closed it again;
//     DVX_SEAM_AFTER_HOLD=NAME2  and a status call of a file named NAME2
//                                returns only once that wait has begun on
//                                another thread;
//   DVX_SEAM_FAIL_CUT=PATH       every cut (ftruncate) of the file PATH
//                                fails with EIO;
//   DVX_SEAM_NO_DIR_LOCKS=1      flock on a directory fails with ENOLCK, as
//                                on a mount without locks;
//   DVX_SEAM_UNREADABLE_DIR=NAME the listing of a directory named NAME fails
//                                with EACCES, as for a user without the
//                                right to read it (root has every right);
//   DVX_SEAM_DENIED_STATUS=NAME  the status of a file named NAME fails with
//                                EACCES, as behind a directory that the
//                                run's user may not search;
//   DVX_SEAM_STATUS_FAILS=NAME:N every status call of a file named NAME fails
//                                with errno N (5 EIO, 116 ESTALE), as on a
//                                failing disk or a stale network mount;
//   DVX_SEAM_REFUSE_CHANGES=PATH every create, open for writing, removal,
//                                rename, new directory, mode change and
//                                started program fails with EACCES but for
//                                DIRVELOX.LOG and DIRVELOX.RPT, as for a user
//                                who owns nothing else in the tree; each
//                                refused call is written as a line into PATH.
//   DVX_SEAM_NO_HARD_LINKS=1     link fails with EPERM, as on vfat or exfat;
//   DVX_SEAM_KILL_AFTER_LINK=1   the process is killed (SIGKILL) just after
//                                its first hard link is made.
#include <signal.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirvelox.h"
#include "dos/syscall.h"

namespace {

const char* blocking_name = nullptr;
const char* hold_fifo = nullptr;
const char* hold_status = nullptr;
const char* hold_write = nullptr;
const char* after_hold = nullptr;
const char* hold_write_to = nullptr;
const char* hold_close = nullptr;
const char* hold_unlink = nullptr;
std::atomic<bool> held{false};

const char* BaseOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Waits, once, for the test's writer to come and go.
void HoldOnce() {
    if (held.exchange(true)) return;
    int fd = dos_sys_default.open(hold_fifo, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    char c;
    for (;;) {
        ssize_t r = dos_sys_default.read(fd, &c, 1);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
    }
    dos_sys_default.close(fd);
}

bool HoldsStatus(const char* path) {
    if (after_hold && ::strcasecmp(BaseOf(path), after_hold) == 0)
        while (!held.load()) ::usleep(1000);
    return hold_status && !held.load() && ::strcasecmp(BaseOf(path), hold_status) == 0;
}

int SeamOpen(const char* path, int flags, mode_t mode) {
    if (blocking_name && ::strcasecmp(BaseOf(path), blocking_name) == 0) flags &= ~O_NONBLOCK;
    return dos_sys_default.open(path, flags, mode);
}

int SeamStat(const char* path, struct stat* st) {
    if (HoldsStatus(path)) HoldOnce();
    return dos_sys_default.stat(path, st);
}

int SeamLstat(const char* path, struct stat* st) {
    if (HoldsStatus(path)) HoldOnce();
    return dos_sys_default.lstat(path, st);
}

int SeamFstatat(int dirfd, const char* path, struct stat* st, int flags) {
    if (HoldsStatus(path)) HoldOnce();
    return dos_sys_default.fstatat(dirfd, path, st, flags);
}

bool WritesTo(int fd, const char* path) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = ::readlink(link, target, sizeof target - 1);
    if (len <= 0) return false;
    target[len] = '\0';
    return std::strcmp(target, path) == 0;
}

ssize_t SeamWrite(int fd, const void* buf, size_t n) {
    if (!held.load() && n > 1 &&
        ((hold_write && ::memmem(buf, n, hold_write, std::strlen(hold_write))) ||
         (hold_write_to && WritesTo(fd, hold_write_to)))) {
        ssize_t w = dos_sys_default.write(fd, buf, n / 2);
        HoldOnce();
        return w;
    }
    return dos_sys_default.write(fd, buf, n);
}

const char* unreadable_dir = nullptr;
const char* denied_status = nullptr;

bool Denied(const char* path) {
    if (!denied_status || ::strcasecmp(BaseOf(path), denied_status) != 0) return false;
    errno = EACCES;
    return true;
}

int DeniedStat(const char* path, struct stat* st) {
    return Denied(path) ? -1 : dos_sys_default.stat(path, st);
}

int DeniedLstat(const char* path, struct stat* st) {
    return Denied(path) ? -1 : dos_sys_default.lstat(path, st);
}

int DeniedFstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return Denied(path) ? -1 : dos_sys_default.fstatat(dirfd, path, st, flags);
}

DIR* SeamOpendir(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (::strcmp(BaseOf(p.c_str()), unreadable_dir) == 0) {
        errno = EACCES;
        return nullptr;
    }
    return dos_sys_default.opendir(path);
}

int SeamFlock(int fd, int op) {
    struct stat st;
    if (dos_sys_default.fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = ENOLCK;
        return -1;
    }
    return dos_sys_default.flock(fd, op);
}

int SeamUnlink(const char* path) {
    if (hold_unlink && !held.load() && ::strcasecmp(BaseOf(path), hold_unlink) == 0) HoldOnce();
    return dos_sys_default.unlink(path);
}

int SeamClose(int fd) {
    if (hold_close && !held.load() && WritesTo(fd, hold_close)) HoldOnce();
    return dos_sys_default.close(fd);
}

const char* refused_record = nullptr;

bool MayChange(const char* path) {
    const char* base = BaseOf(path);
    return ::strcasecmp(base, "DIRVELOX.LOG") == 0 || ::strcasecmp(base, "DIRVELOX.RPT") == 0;
}

int Refuse(const char* call, const char* path) {
    int fd = dos_sys_default.open(refused_record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string line = std::string(call) + " " + path + "\n";
        dos_sys_default.write(fd, line.data(), line.size());
        dos_sys_default.close(fd);
    }
    errno = EACCES;
    return -1;
}

int RefusingOpen(const char* path, int flags, mode_t mode) {
    bool writes = (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0;
    if (writes && !MayChange(path)) return Refuse("open", path);
    return SeamOpen(path, flags, mode);
}

int RefusingRename(const char* from, const char* to) {
    return Refuse("rename", (std::string(from) + " " + to).c_str());
}

int RefusingUnlink(const char* path) {
    return MayChange(path) ? SeamUnlink(path) : Refuse("unlink", path);
}

int RefusingMkdir(const char* path, mode_t) { return Refuse("mkdir", path); }
int RefusingRmdir(const char* path) { return Refuse("rmdir", path); }

int RefusingChmod(const char* path, mode_t mode) {
    return MayChange(path) ? dos_sys_default.chmod(path, mode) : Refuse("chmod", path);
}

int RefusingSpawn(pid_t*, const char* path, const posix_spawn_file_actions_t*,
                  const posix_spawnattr_t*, char* const[], char* const[]) {
    Refuse("spawn", path);
    return EACCES;
}

void RefuseChanges() {
    refused_record = std::getenv("DVX_SEAM_REFUSE_CHANGES");
    if (!refused_record) return;
    dos_sys.open = RefusingOpen;
    dos_sys.rename = RefusingRename;
    dos_sys.unlink = RefusingUnlink;
    dos_sys.mkdir = RefusingMkdir;
    dos_sys.rmdir = RefusingRmdir;
    dos_sys.chmod = RefusingChmod;
    dos_sys.posix_spawn = RefusingSpawn;
}

int NoHardLink(const char*, const char*) {
    errno = EPERM;
    return -1;
}

int KilledAfterLink(const char* from, const char* to) {
    int r = dos_sys_default.link(from, to);
    if (r == 0) ::kill(::getpid(), SIGKILL);
    return r;
}

}  // namespace

const char* fail_cut = nullptr;

int SeamFtruncate(int fd, off_t length) {
    if (fail_cut && WritesTo(fd, fail_cut)) {
        errno = EIO;
        return -1;
    }
    return dos_sys_default.ftruncate(fd, length);
}

std::string failing_status;
int failing_errno = 0;

bool StatusFails(const char* path) {
    if (failing_status.empty() || failing_status != BaseOf(path)) return false;
    errno = failing_errno;
    return true;
}

int FailingStat(const char* path, struct stat* st) {
    return StatusFails(path) ? -1 : SeamStat(path, st);
}

int FailingLstat(const char* path, struct stat* st) {
    return StatusFails(path) ? -1 : SeamLstat(path, st);
}

int FailingFstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return StatusFails(path) ? -1 : SeamFstatat(dirfd, path, st, flags);
}

void FailStatus() {
    const char* v = std::getenv("DVX_SEAM_STATUS_FAILS");
    const char* colon = v ? std::strchr(v, ':') : nullptr;
    if (!colon) return;
    failing_status.assign(v, colon);
    failing_errno = std::atoi(colon + 1);
    dos_sys.stat = FailingStat;
    dos_sys.lstat = FailingLstat;
    dos_sys.fstatat = FailingFstatat;
}

int main(int argc, char** argv) {
    blocking_name = std::getenv("DVX_SEAM_BLOCKING_OPEN");
    dos_sys.open = SeamOpen;
    hold_fifo = std::getenv("DVX_SEAM_HOLD_FIFO");
    if (hold_fifo) {
        hold_status = std::getenv("DVX_SEAM_HOLD_STATUS");
        hold_write = std::getenv("DVX_SEAM_HOLD_WRITE");
        after_hold = std::getenv("DVX_SEAM_AFTER_HOLD");
        hold_write_to = std::getenv("DVX_SEAM_HOLD_WRITE_TO");
        hold_close = std::getenv("DVX_SEAM_HOLD_CLOSE");
        dos_sys.close = SeamClose;
        hold_unlink = std::getenv("DVX_SEAM_HOLD_UNLINK");
        dos_sys.unlink = SeamUnlink;
        dos_sys.stat = SeamStat;
        dos_sys.lstat = SeamLstat;
        dos_sys.fstatat = SeamFstatat;
        dos_sys.write = SeamWrite;
    }
    if (std::getenv("DVX_SEAM_NO_DIR_LOCKS")) dos_sys.flock = SeamFlock;
    denied_status = std::getenv("DVX_SEAM_DENIED_STATUS");
    if (denied_status && !hold_fifo) {
        dos_sys.stat = DeniedStat;
        dos_sys.lstat = DeniedLstat;
        dos_sys.fstatat = DeniedFstatat;
    }
    fail_cut = std::getenv("DVX_SEAM_FAIL_CUT");
    if (fail_cut) dos_sys.ftruncate = SeamFtruncate;
    unreadable_dir = std::getenv("DVX_SEAM_UNREADABLE_DIR");
    if (unreadable_dir) dos_sys.opendir = SeamOpendir;
    RefuseChanges();
    if (std::getenv("DVX_SEAM_NO_HARD_LINKS")) dos_sys.link = NoHardLink;
    if (std::getenv("DVX_SEAM_KILL_AFTER_LINK")) dos_sys.link = KilledAfterLink;
    FailStatus();
    DirveloxMain(argc, argv);
}
