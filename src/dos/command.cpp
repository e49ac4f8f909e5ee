// The environment and the command interpreter: outside programs are started
// as INTERPRETER -c LINE, the way COMMAND.COM /C runs a line.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

extern char** environ;

bool dos_getenv(const char* name, std::string& value) {
    const char* v = std::getenv(name);
    if (!v) {
        value.clear();
        return false;
    }
    value = v;
    return true;
}

// COMSPEC is taken as the host names it; an empty one counts as unset.
bool dos_interpreter(std::string& program) {
    if (dos_getenv("COMSPEC", program) && !program.empty())
        return true;
    if (dos_sys.access("/bin/sh", X_OK) == 0) {
        program = "/bin/sh";
        return true;
    }
    program.clear();
    return false;
}

// What the command writes, when it is gathered: kept up to a bound, so that
// a chatty command cannot fill the memory; the rest is read and dropped.
enum { OUTPUT_KEPT = 64 * 1024 };

static void gather(int fd, std::string& output) {
    char buf[4096];
    for (;;) {
        ssize_t n = dos_retry([&] { return dos_sys.read(fd, buf, sizeof buf); });
        if (n <= 0)
            return;
        std::size_t room = OUTPUT_KEPT - std::min<std::size_t>(output.size(), OUTPUT_KEPT);
        output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
}

bool dos_system(const std::string& line, int& err, int* status, std::string* output) {
    return dos_system_in("", line, err, status, output);
}

bool dos_system_in(const std::string& dir, const std::string& line, int& err, int* status,
                   std::string* output) {
    std::string where;
    if (!dir.empty() && !dos_resolve(dir, where, err))
        return false;
    std::string program;
    if (!dos_interpreter(program))
        return dos_fail(err, DOSERR_FILE_NOT_FOUND);
    // The child enters `dir` before it starts the interpreter: a relative
    // COMSPEC still names the one beside this process.
    if (!where.empty() && program[0] != '/') {
        std::vector<char> cwd(4096);
        if (dos_sys.getcwd(cwd.data(), cwd.size()) == nullptr)
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_PATH));
        program = std::string(cwd.data()) + "/" + program;
    }
    std::vector<char> arg0(program.begin(), program.end());
    arg0.push_back('\0');
    std::vector<char> arg2(line.begin(), line.end());
    arg2.push_back('\0');
    char dash_c[] = "-c";
    char* argv[] = {arg0.data(), dash_c, arg2.data(), nullptr};

    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!where.empty())
        posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
    if (output) {
        output->clear();
        if (dos_sys.pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return dos_fail(err, dos_error_from_errno(errno, DOS_ON_FILE));
        }
        // The command's output and errors go to the pipe; its input stays.
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    }
    // Without a terminal to share, the command leads a process group of its
    // own, so that a signal that ends the run reaches what it starts too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    const bool group = !isatty(STDIN_FILENO);
    if (group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid;
    int rc = dos_sys.posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0)
        sig_child(pid, group);
    if (output) {
        dos_sys.close(pipefd[1]);
        if (rc == 0)
            gather(pipefd[0], *output);
        dos_sys.close(pipefd[0]);
    }
    if (rc != 0)
        return dos_fail(err, dos_error_from_errno(rc, DOS_ON_FILE));
    // Waited for even when a signal ends the run: it was passed on, and the
    // command's files are only whole or gone once it has ended.
    int st = 0;
    pid_t w;
    do {
        w = dos_sys.waitpid(pid, &st, 0);
    } while (w == -1 && errno == EINTR);
    sig_child(0, false);
    dos_names_changed();  // a command may have made or removed any file
    if (status) {
        // A wait that the host refused tells nothing: no success either.
        *status = w != pid ? -1 : WIFEXITED(st) ? WEXITSTATUS(st)
                                : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }
    err = DOSERR_NONE;
    return true;
}

void dos_exit(int code) {
    dos_sys.exit(code);
    std::abort();  // a replaced exit that came back
}

// Single quotes keep every byte as it is except the quote itself, which
// ends the quoted run, is given escaped, and a new run begins.
std::string dos_quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// The generator and other companions are looked for beside the program, so
// a fresh install works without copying them into the BBS directory.
bool dos_program_dir(std::string& dir) {
    std::vector<char> buf(4096);
    ssize_t n = dos_sys.readlink("/proc/self/exe", buf.data(), buf.size());
    dir.clear();
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return dos_fail(DOSERR_PATH_NOT_FOUND);
    std::string exe(buf.data(), static_cast<std::size_t>(n));
    std::string::size_type slash = exe.rfind('/');
    if (slash == std::string::npos)
        return dos_fail(DOSERR_PATH_NOT_FOUND);
    dir = exe.substr(0, slash + 1);
    return true;
}
