// Outside programs beyond the plain command: whether a program is there to
// be run, and a command whose output the program keeps instead of showing.
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

extern char** environ;

namespace {

// What a POSIX shell searches when PATH is unset.
const char* const kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool runnable(const std::string& path) {
    struct stat st;
    return dos_sys.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           dos_sys.access(path.c_str(), X_OK) == 0;
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// Reads the pipe to its end, keeping the first `max` bytes: a command
// that says more must not be stopped by a full pipe.
void drain(int fd, std::string& output, std::size_t max) {
    char buf[4096];
    for (;;) {
        ssize_t n = dos_retry([&] { return dos_sys.read(fd, buf, sizeof buf); });
        if (n <= 0) return;
        std::size_t keep = output.size() < max ? max - output.size() : 0;
        output.append(buf, static_cast<std::size_t>(n) < keep ? static_cast<std::size_t>(n) : keep);
    }
}

}  // namespace

bool dos_find_program(const std::string& program, std::string& found) {
    found.clear();
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) {
        if (!runnable(program)) return false;
        found = program;
        return true;
    }
    std::string dirs;
    if (!dos_getenv("PATH", dirs)) dirs = kDefaultPath;
    for (std::size_t from = 0;;) {
        std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (runnable(candidate)) {
            found = candidate;
            return true;
        }
        if (colon == std::string::npos) return false;
        from = colon + 1;
    }
}

bool dos_system_output(const std::string& line, std::string& output, int& status, int& err,
                       std::size_t max) {
    output.clear();
    status = 0;
    std::string program;
    if (!dos_interpreter(program)) return dos_fail(err, DOSERR_FILE_NOT_FOUND);
    std::vector<char> arg0(program.begin(), program.end());
    arg0.push_back('\0');
    std::vector<char> arg2(line.begin(), line.end());
    arg2.push_back('\0');
    char dash_c[] = "-c";
    char* argv[] = {arg0.data(), dash_c, arg2.data(), nullptr};

    int fds[2];
    if (dos_sys.pipe2(fds, O_CLOEXEC) != 0)
        return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid;
    int rc = dos_sys.posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    dos_sys.close(fds[1]);
    if (rc != 0) {
        dos_sys.close(fds[0]);
        return dos_fail(err, dos_error_from_errno(rc, DOS_ON_FILE));
    }
    drain(fds[0], output, max);
    dos_sys.close(fds[0]);
    // A wait that the host refuses leaves the outcome unknown: not a success.
    int raw = 0;
    pid_t waited = dos_retry([&] { return dos_sys.waitpid(pid, &raw, 0); });
    status = waited == pid ? exit_status(raw) : 255;
    dos_names_changed();  // a command may have made or removed any file
    err = DOSERR_NONE;
    return true;
}
