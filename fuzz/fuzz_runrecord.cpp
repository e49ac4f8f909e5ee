// The record of a run, read back as the undo of a generation reads it: any
// bytes at its name are either a whole record or refused.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/dvx-fuzz-rec-XXXXXX";
        if (!::mkdtemp(tmpl)) return 0;
        path = std::string(tmpl) + "/DVX-BU.ZIP.DVX";
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ::chmod(path.c_str(), 0600);
    GenRecord r;
    std::string why;
    if (ReadGenRecord(path, r, why) && r.lists.size() + r.not_done.size() > size)
        std::abort();  // a list a line, a mark a line
    return 0;
}
