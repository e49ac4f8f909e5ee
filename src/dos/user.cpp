// The run's user: giving up root for the BBS's own user, and the test of
// whether a file may give the run its commands.
#include <cstdlib>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

// ---- The user database --------------------------------------------------------
namespace {

// The entry of `uid` in the user database: true with `pw` filled when it has
// one, true with `found` false when it has none, false when the lookup
// itself failed (`e`).
bool user_entry(uid_t uid, struct passwd& pw, std::vector<char>& buf, bool& found, int& e) {
    buf.assign(1024, '\0');
    for (;;) {
        struct passwd* result = nullptr;
        e = dos_sys.getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
        if (e == ERANGE && buf.size() < (1u << 20)) {
            buf.assign(buf.size() * 4, '\0');
            continue;
        }
        // No entry is told as success without a result, or by some systems
        // as one of these.
        if (e == 0 || e == ENOENT || e == ESRCH) {
            found = e == 0 && result != nullptr;
            e = 0;
            return true;
        }
        return false;
    }
}

// Every group of `user`, `gid` among them, as the user database lists them.
bool group_list(const char* user, gid_t gid, std::vector<gid_t>& groups) {
    int count = 32;
    for (int tries = 0; tries < 8; tries++) {
        groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (dos_sys.getgrouplist(user, gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return true;
        }
        // Too small a list: n tells how many there are.
        count = n > count ? n : count * 2;
    }
    return false;
}

// The environment of the user the run became, as a login would give it:
// children must not take root's HOME for theirs (an archiver's settings,
// a shell's start-up files). A uid without an entry has no name, and the
// main directory as its home.
bool take_user_env(const struct passwd* pw, const std::string& dir, int& e) {
    std::string home = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : dir;
    if (home.empty() || home[0] != '/') {
        std::string cwd;
        int err = 0;
        if (!dos_getcwd(cwd, err)) return (e = EACCES), false;
        home = home == "." || home.empty() ? cwd : cwd + (cwd == "/" ? "" : "/") + home;
    }
    bool ok = setenv("HOME", home.c_str(), 1) == 0;
    if (pw && pw->pw_name) {
        ok = ok && setenv("USER", pw->pw_name, 1) == 0 && setenv("LOGNAME", pw->pw_name, 1) == 0;
    } else {
        ok = ok && unsetenv("USER") == 0 && unsetenv("LOGNAME") == 0;
    }
    e = ok ? 0 : ENOMEM;
    return ok;
}

bool step_failed(DosRunUser& who, const char* step, int e, int& err) {
    who.failed = step;
    return dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
}

}  // namespace

unsigned long dos_user_id() { return static_cast<unsigned long>(dos_sys.geteuid()); }

std::string dos_user_name(unsigned long uid) {
    struct passwd pw;
    std::vector<char> buf;
    bool found = false;
    int e = 0;
    if (!user_entry(static_cast<uid_t>(uid), pw, buf, found, e) || !found) return std::string();
    return pw.pw_name ? pw.pw_name : "";
}

// ---- Giving up root -------------------------------------------------------------
bool dos_become_owner(const std::string& dir, DosRunUser& who, int& err) {
    who = DosRunUser();
    err = DOSERR_NONE;
    if (dos_sys.geteuid() != 0) return true;
    std::string host;
    struct stat st;
    if (!dos_resolve(dir, host, err)) return step_failed(who, "stat", ENOENT, err);
    if (dos_sys.stat(host.c_str(), &st) != 0) return step_failed(who, "stat", errno, err);
    if (st.st_uid == 0) return true;

    uid_t uid = st.st_uid;
    gid_t gid = st.st_gid;
    struct passwd pw;
    std::vector<char> buf;
    bool found = false;
    int e = 0;
    if (!user_entry(uid, pw, buf, found, e)) return step_failed(who, "getpwuid_r", e, err);
    // A uid without an entry gets the directory's group and nothing else:
    // keeping root's groups would keep root's access through them.
    std::vector<gid_t> groups;
    if (found) {
        gid = pw.pw_gid;
        who.name = pw.pw_name ? pw.pw_name : "";
        if (!group_list(pw.pw_name, gid, groups)) return step_failed(who, "getgrouplist", ENOMEM, err);
    }
    // Groups first, then the group, then the user: once the user is given
    // up, the groups can no longer be changed.
    if (dos_sys.setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0)
        return step_failed(who, "setgroups", errno, err);
    if (dos_sys.setgid(gid) != 0) return step_failed(who, "setgid", errno, err);
    if (dos_sys.setuid(uid) != 0) return step_failed(who, "setuid", errno, err);
    // Root must be gone for good: a process that could take it back has
    // not given it up.
    if (dos_sys.setuid(0) == 0 || dos_sys.getuid() != uid || dos_sys.geteuid() != uid ||
        dos_sys.getgid() != gid || dos_sys.getegid() != gid)
        return step_failed(who, "the check that root is given up", EPERM, err);
    if (!take_user_env(found ? &pw : nullptr, host, e)) return step_failed(who, "setenv", e, err);
    who.changed = true;
    who.uid = uid;
    who.gid = gid;
    who.groups = groups.size();
    return true;
}

// ---- Trusted command sources --------------------------------------------------
namespace {

bool trusted_owner(uid_t owner) { return owner == 0 || owner == dos_sys.geteuid(); }

void judge_file(const struct stat& st, bool link, DosTrust& t) {
    t.owner = static_cast<unsigned long>(st.st_uid);
    t.mode = static_cast<unsigned>(st.st_mode & 07777);
    if (link)
        t.fault = DOS_TRUST_LINK;
    else if (!S_ISREG(st.st_mode))
        t.fault = DOS_TRUST_NOT_FILE;
    else if (!trusted_owner(st.st_uid))
        t.fault = DOS_TRUST_OWNER;
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        t.fault = DOS_TRUST_WRITABLE;
    else
        t.fault = DOS_TRUST_OK;
}

// The directory's judgement, once the file's own was good. A group-writable
// directory is a shared BBS tree, trusted by a run that is not root's; a
// world-writable one lets anybody put a file of their own in the file's place.
bool judge_dir(const std::string& host, DosTrust& t, int& err) {
    std::string dir = dos_host_dir(host);
    if (dir == "." || dir[0] != '/') {
        std::string cwd;
        if (!dos_getcwd(cwd, err)) return false;
        dir = dir == "." ? cwd : cwd + (cwd == "/" ? "" : "/") + dir;
    }
    struct stat st;
    if (dos_sys.stat(dir.c_str(), &st) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
    // Root's archiver writes DVX-BU.* beside the table: a group member could
    // plant a link there, so a run as root wants a directory only root may write.
    const mode_t others = dos_sys.geteuid() == 0 ? (S_IWGRP | S_IWOTH) : S_IWOTH;
    if (trusted_owner(st.st_uid) && !(st.st_mode & others)) return true;
    t.fault = trusted_owner(st.st_uid) ? DOS_TRUST_DIR_WRITABLE : DOS_TRUST_DIR_OWNER;
    t.path = dir;
    t.owner = static_cast<unsigned long>(st.st_uid);
    t.mode = static_cast<unsigned>(st.st_mode & 07777);
    return true;
}

}  // namespace

bool dos_trust_dir_of(const std::string& path, DosTrust& t, int& err) {
    t = DosTrust();
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    return judge_dir(host, t, err);
}

bool dos_file_owner(const std::string& path, unsigned long& uid, int& err) {
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    struct stat st;
    if (dos_sys.lstat(host.c_str(), &st) != 0) {
        int e = errno;
        return dos_fail(err, e == ENOENT ? dos_missing_error(host) : dos_error_from_errno(e, DOS_ON_FILE));
    }
    uid = static_cast<unsigned long>(st.st_uid);
    return true;
}

bool dos_trust_file(const std::string& path, DosTrust& t, int& err) {
    t = DosTrust();
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    struct stat st;
    if (dos_sys.lstat(host.c_str(), &st) != 0) {
        int e = errno;
        return dos_fail(err, e == ENOENT ? dos_missing_error(host) : dos_error_from_errno(e, DOS_ON_FILE));
    }
    t.path = host;
    judge_file(st, S_ISLNK(st.st_mode), t);
    if (t.fault != DOS_TRUST_OK) return true;
    return judge_dir(host, t, err);
}

namespace {

// Opens `host` without following a link at its name and judges the open
// file: a descriptor only when it may be trusted (`t.fault`), else -1 with
// `ok` telling whether the judgement could be made.
int open_judged(const std::string& host, int flags, DosTrust& t, bool& ok, int& err) {
    t.path = host;
    ok = false;
    // O_NOFOLLOW: a link is refused by the open itself, and told as one.
    int fd = dos_open_nonblocking(host, flags | O_NOFOLLOW, err);
    if (fd < 0) {
        struct stat st;
        if (dos_sys.lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
        judge_file(st, true, t);
        err = DOSERR_NONE;
        ok = true;
        return -1;
    }
    struct stat st;
    if (dos_sys.fstat(fd, &st) != 0) {
        int e = errno;
        dos_sys.close(fd);
        dos_fail(err, dos_error_from_errno(e, DOS_ON_FILE));
        return -1;
    }
    judge_file(st, false, t);
    if (t.fault == DOS_TRUST_OK && !judge_dir(host, t, err)) {
        dos_sys.close(fd);
        return -1;
    }
    ok = true;
    if (t.fault != DOS_TRUST_OK || !dos_set_blocking(fd)) {
        dos_sys.close(fd);
        err = DOSERR_NONE;
        return -1;
    }
    return fd;
}

}  // namespace

bool dos_read_trusted(const std::string& path, std::string& bytes, DosTrust& t, int& err) {
    t = DosTrust();
    bytes.clear();
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    bool ok = false;
    int fd = open_judged(host, O_RDONLY | O_CLOEXEC, t, ok, err);
    if (fd < 0) return ok;
    char buf[4096];
    for (;;) {
        ssize_t n = dos_retry([&] { return dos_sys.read(fd, buf, sizeof buf); });
        if (n < 0) {
            int e = errno;
            dos_sys.close(fd);
            bytes.clear();
            return dos_fail(err, dos_error_from_errno(e, DOS_ON_READ));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    dos_sys.close(fd);
    err = DOSERR_NONE;
    return true;
}

// ---- Programs run as they were judged ---------------------------------------------

DosProgram::~DosProgram() { close(); }

// Without close-on-exec: the interpreter and the program it starts must
// still have the descriptor to run it by.
bool DosProgram::open(const std::string& path, DosTrust& t, int& err) {
    close();
    t = DosTrust();
    std::string host;
    if (!dos_resolve(path, host, err)) return false;
    bool ok = false;
    fd_ = open_judged(host, O_RDONLY, t, ok, err);
    return ok;
}

bool DosProgram::is_open() const { return fd_ >= 0; }

std::string DosProgram::command() const { return "/proc/self/fd/" + std::to_string(fd_); }

void DosProgram::close() {
    if (fd_ >= 0) dos_sys.close(fd_);
    fd_ = -1;
}
