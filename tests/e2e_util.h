// End-to-end harness: a temporary BBS tree and a runner for the built
// program.
//
//   e2e::Bbs bbs;                              // /tmp/dvx-XXXXXX/{main/,main/data/,work/}
//   bbs.Chain();                               // main/CHAIN.TXT naming main/data/
//   bbs.Users({"SYSOP"});                      // data/USER.LST
//   bbs.AddArea("UPLOADS", fx::AreaList({fx::Entry("A.ZIP", "An archive", "01/05/95",
//                                                  "SYSOP #1", 0, 1, 0, 3)}));
//   bbs.PutAreaFile("UPLOADS", "A.ZIP", 3);    // main/files/UPLOADS/A.ZIP
//   e2e::RunResult r = e2e::Run(bbs, {"/S", "/C!"});
//   EXPECT_EQ(r.code, 0) << r.Describe();
//   EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "Normal exit. Done processing."));
//
// The tree is removed when the Bbs goes out of scope, unless the test has
// failed (or DVX_KEEP_TREES is set): then its path is printed and it stays.
#ifndef DVX_TESTS_E2E_UTIL_H
#define DVX_TESTS_E2E_UTIL_H

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

extern char** environ;

namespace e2e {

// Texts the program writes at the start of some log lines.
inline const std::string kFixMark = "<<\xFA>>";
inline const std::string kDirMark = "\xF9\xF9\xF9";
inline const char* const kLogName = "DIRVELOX.LOG";

// ---- The temporary tree -------------------------------------------------------
enum class DataDir { kInMain, kOutside };

struct Bbs {
    std::string root;  // the temporary directory, with a trailing "/"
    std::string main;  // main BBS directory, the run's current directory
    std::string data;  // data directory, as CHAIN.TXT names it
    std::string work;  // a spare directory for /W

    explicit Bbs(DataDir where = DataDir::kInMain) {
        // Paths stay short: the program's paths are at most 80 characters.
        char tmpl[] = "/tmp/dvx-XXXXXX";
        if (!::mkdtemp(tmpl)) fx::FixtureFault("mkdtemp failed");
        root = std::string(tmpl) + "/";
        main = root + "main/";
        data = where == DataDir::kInMain ? main + "data/" : root + "data/";
        work = root + "work/";
        fx::MakeDirs(main);
        fx::MakeDirs(data);
        fx::MakeDirs(work);
    }

    Bbs(const Bbs&) = delete;
    Bbs& operator=(const Bbs&) = delete;

    ~Bbs() {
        if (root.empty()) return;
        if (::testing::Test::HasFailure() || std::getenv("DVX_KEEP_TREES")) {
            std::fprintf(stderr, "[   KEPT   ] BBS tree left in %s\n", root.c_str());
            return;
        }
        RemoveTree(root);
    }

    // CHAIN.TXT in main/ whose 18th line is `datadir` (the data directory by default).
    void Chain(const std::optional<std::string>& datadir = std::nullopt, bool crlf = false) const {
        Put("CHAIN.TXT", fx::ChainTxt(datadir ? *datadir : data, crlf));
    }

    // The files directory of an area, main/files/NAME/, created; returns the
    // text for the directory record's path field.
    std::string Area(const std::string& name) const {
        std::string p = main + "files/" + name + "/";
        fx::MakeDirs(p);
        return p;
    }

    // A file of `size` bytes in an area's directory (made by Area).
    void PutAreaFile(const std::string& area, const std::string& name, std::size_t size) const {
        fx::WriteFile(main + "files/" + area + "/" + name, std::string(size, 'z'));
    }

    // Appends an area to DIRS.DAT (created when missing), writes its list
    // NAME.DIR and makes its files directory; returns the path field.
    std::string AddArea(const std::string& filename, const std::string& list, std::uint16_t mask = 0,
                        const std::string& name = "") const {
        std::string path = Area(filename);
        std::string dirs = fx::ReadFile(data + "DIRS.DAT");
        dirs += fx::DirRec(name.empty() ? filename + " area" : name, filename, path, mask);
        PutData("DIRS.DAT", dirs);
        PutData(filename + ".DIR", list);
        return path;
    }

    // USER.LST with these users from number 1 on.
    void Users(const std::vector<std::string>& names) const { PutData("USER.LST", fx::UserLst(names)); }

    // Files relative to main/ and to the data directory.
    void Put(const std::string& rel, const std::string& bytes) const { fx::WriteFile(main + rel, bytes); }
    void PutData(const std::string& name, const std::string& bytes) const { fx::WriteFile(data + name, bytes); }
    std::string Get(const std::string& rel) const { return fx::ReadFile(main + rel); }
    std::string GetData(const std::string& name) const { return fx::ReadFile(data + name); }
    bool Has(const std::string& rel) const { return fx::FileExists(main + rel); }
    bool HasData(const std::string& name) const { return fx::FileExists(data + name); }

    static void RemoveTree(const std::string& path) {
        // Tests may leave read-only directories behind; open them up first.
        ::nftw(path.c_str(),
               [](const char* p, const struct stat*, int type, struct FTW*) {
                   if (type == FTW_D || type == FTW_DNR) ::chmod(p, 0700);
                   return 0;
               },
               16, FTW_PHYS);
        ::nftw(path.c_str(),
               [](const char* p, const struct stat*, int, struct FTW*) {
                   ::remove(p);
                   return 0;
               },
               16, FTW_DEPTH | FTW_PHYS);
    }
};

// ---- Running the program --------------------------------------------------------
struct RunOpts {
    // Environment changes: a value sets the variable, nullopt removes it.
    // COMSPEC is /bin/sh unless given here; DVX_DRIVE_* of the caller are dropped.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Bytes the program reads as keys; nullopt: standard input is /dev/null.
    std::optional<std::string> stdin_bytes;
    // The program to run; empty: the standard build.
    std::string program;
    bool gold = false;  // run the gold build (when `program` is empty)
    // The current directory of the run; empty: the main BBS directory.
    std::string cwd;
    int timeout_s = 60;
};

struct RunResult {
    int code = -1;         // exit status, -1 when the program did not exit
    int signal = 0;        // the signal that ended it, 0 if none
    bool timed_out = false;  // killed after RunOpts::timeout_s
    std::string out;       // standard output bytes
    std::string err;       // standard error bytes

    std::string Describe() const {
        std::string d = "exit code " + std::to_string(code);
        if (signal) d += ", killed by signal " + std::to_string(signal);
        if (timed_out) d += " (timed out)";
        if (!err.empty()) d += "\n--- stderr ---\n" + err;
        return d;
    }
};

inline std::string DefaultProgram(bool gold) {
#if defined(DVX_PROGRAM) && defined(DVX_PROGRAM_GOLD)
    return gold ? DVX_PROGRAM_GOLD : DVX_PROGRAM;
#else
    (void)gold;
    return "";
#endif
}

inline std::vector<std::string> RunEnvironment(const RunOpts& opts) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("COMSPEC=", 0) == 0 || kv.rfind("DVX_DRIVE_", 0) == 0) continue;
        env.push_back(kv);
    }
    env.push_back("COMSPEC=/bin/sh");
    for (const auto& [key, value] : opts.env) {
        std::string prefix = key + "=";
        for (auto it = env.begin(); it != env.end();) {
            it = it->rfind(prefix, 0) == 0 ? env.erase(it) : it + 1;
        }
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

// Runs the program in the tree; stdout and stderr go to files in the tree's root.
inline RunResult Run(const Bbs& bbs, const std::vector<std::string>& args, const RunOpts& opts = {}) {
    RunResult res;
    const std::string program = opts.program.empty() ? DefaultProgram(opts.gold) : opts.program;
    if (program.empty()) {
        ADD_FAILURE() << "no program to run";
        return res;
    }
    const std::string cwd = opts.cwd.empty() ? bbs.main : opts.cwd;
    const std::string out_path = bbs.root + "stdout.txt";
    const std::string err_path = bbs.root + "stderr.txt";

    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = RunEnvironment(opts);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    if (opts.stdin_bytes && ::pipe(in_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return res;
    }
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
        ADD_FAILURE() << "cannot open the run's output files in " << bbs.root;
        return res;
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // so a timeout kills the interpreters it started too
        int in_fd = opts.stdin_bytes ? in_pipe[0] : null_fd;
        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
        if (opts.stdin_bytes) {
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return res;
    }
    ::setpgid(pid, pid);

    // The keys are fed while waiting, so a program that reads none cannot
    // block the test, and one that exits early does not raise SIGPIPE here.
    int wfd = -1;
    std::size_t written = 0;
    struct sigaction ign = {}, old_pipe = {};
    if (opts.stdin_bytes) {
        ::close(in_pipe[0]);
        wfd = in_pipe[1];
        ::fcntl(wfd, F_SETFL, O_NONBLOCK);
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &old_pipe);
    }

    struct timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
        if (wfd >= 0) {
            const std::string& keys = *opts.stdin_bytes;
            while (written < keys.size()) {
                ssize_t n = ::write(wfd, keys.data() + written, keys.size() - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            if (written == keys.size() || (errno != EAGAIN && errno != EINTR)) {
                ::close(wfd);
                wfd = -1;
            }
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed_ms >= opts.timeout_s * 1000LL) {
            res.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (wfd >= 0) ::close(wfd);
    if (opts.stdin_bytes) ::sigaction(SIGPIPE, &old_pipe, nullptr);

    if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    res.out = fx::ReadFile(out_path);
    res.err = fx::ReadFile(err_path);
    return res;
}

// ---- Reading what the run left ----------------------------------------------------
// The write end of a FIFO, opened once a reader (the run) waits on it; -1
// when the run ends first or 30 seconds pass.
template <class Flag>
inline int OpenWriteEnd(const std::string& fifo, const Flag& done) {
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0 && !done; ++i) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) ::usleep(10000);
    }
    return fd;
}

inline std::string Log(const Bbs& bbs) { return bbs.Get(kLogName); }

inline bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

inline std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = text.find(needle); !needle.empty() && p != std::string::npos;
         p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

// Splits a text file into lines. The program's text files end every line in
// CR LF; with `require_crlf`, a bare LF, a bare CR or an unended last line
// is a test failure.
inline std::vector<std::string> Lines(const std::string& text, bool require_crlf = true) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            lines.push_back(cur);
            cur.clear();
            ++i;
        } else if (c == '\n') {
            if (require_crlf) ADD_FAILURE() << "bare LF after line: " << cur;
            lines.push_back(cur);
            cur.clear();
        } else {
            if (c == '\r' && require_crlf) ADD_FAILURE() << "bare CR in line: " << cur;
            cur += c;
        }
    }
    if (!cur.empty()) {
        if (require_crlf) ADD_FAILURE() << "last line has no line end: " << cur;
        lines.push_back(cur);
    }
    return lines;
}

// True when one line of `text` is exactly `line`.
inline bool HasLine(const std::string& text, const std::string& line) {
    for (const auto& l : Lines(text, false))
        if (l == line) return true;
    return false;
}

// The first line of `text` that contains `needle`, or "".
inline std::string LineWith(const std::string& text, const std::string& needle) {
    for (const auto& l : Lines(text, false))
        if (Contains(l, needle)) return l;
    return "";
}

// Standard output of a shell command.
inline std::string ShellOut(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace e2e

// ---- A run held inside a blocking open ------------------------------------------
#include <dirent.h>
#include <sys/syscall.h>

namespace e2e {

// The process whose current directory is `dir` (with its trailing "/"), or 0.
inline pid_t ProcessIn(const std::string& dir) {
    std::string want = dir.substr(0, dir.size() - 1);
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (struct dirent* e = proc ? ::readdir(proc) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        char cwd[4096];
        ssize_t n = pid > 0 ? ::readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), cwd,
                                         sizeof cwd - 1)
                            : -1;
        if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == want) found = pid;
    }
    if (proc) ::closedir(proc);
    return found;
}

// Whether the process is blocked in the open of a file.
inline bool InOpen(pid_t pid) {
    std::string call = fx::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

// The run in `main` once it waits in an open; 0 when it ends first or 30
// seconds pass.
template <class Flag>
inline pid_t WaitInOpen(const std::string& main, const Flag& done) {
    pid_t pid = 0;
    for (int i = 0; i < 3000 && !done; ++i) {
        if (pid == 0) pid = ProcessIn(main);
        if (pid > 0 && InOpen(pid)) return pid;
        ::usleep(10000);
    }
    return 0;
}

}  // namespace e2e

#endif  // DVX_TESTS_E2E_UTIL_H
