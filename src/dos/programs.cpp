// Outside programs beyond the plain command: whether a program is there to
// be run, and a command whose output the program keeps instead of showing.

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

// What a POSIX shell searches when PATH is unset.
const char* const kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool runnable(const std::string& path) {
    struct stat st;
    return dos_sys.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           dos_sys.access(path.c_str(), X_OK) == 0;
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
    if (!dos_system(line, err, &status, &output))
        return false;
    if (output.size() > max)
        output.resize(max);
    if (status < 0)
        status = 255;  // the outcome is unknown: not a success
    return true;
}
