// The standard build with a switch in its system-call seam, for the
// end-to-end tests only (never installed): DVX_SEAM_BLOCKING_OPEN=NAME makes
// the open of a file named NAME wait as a plain open does on a FIFO, so a
// test can hold the run inside a blocking call and send it a signal there.
#include <fcntl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "dirvelox.h"
#include "dos/syscall.h"

namespace {

const char* blocking_name = nullptr;

int SeamOpen(const char* path, int flags, mode_t mode) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (blocking_name && ::strcasecmp(base, blocking_name) == 0) flags &= ~O_NONBLOCK;
    return dos_sys_default.open(path, flags, mode);
}

}  // namespace

int main(int argc, char** argv) {
    blocking_name = std::getenv("DVX_SEAM_BLOCKING_OPEN");
    dos_sys.open = SeamOpen;
    DirveloxMain(argc, argv);
}
