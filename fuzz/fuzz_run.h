// The harness of the fuzz targets: each input becomes one of the files that a
// sysop's BBS hands the program (an area list, DIRS.DAT, USER.LST, ...) in a
// small BBS tree, and a whole run of the program is made on it in-process,
// the way a sysop starts it from the main directory. The run's exit is taken
// back through the system-call seam, so the fuzzer goes on with the next
// input; everything else is the program as it ships.
//
// Safety of the machine that fuzzes: COMSPEC is /bin/true, so no command
// line that the program forms from fuzzed data is ever carried out, and the
// targets whose input names a directory (CHAIN.TXT) make report-only runs,
// which write nothing but their log and report in the main directory.
#ifndef DVX_FUZZ_RUN_H
#define DVX_FUZZ_RUN_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "fixtures.h"

namespace fuzzrun {

struct RunEnded {
    int code;
};

[[noreturn]] inline void TakeExitBack(int code) { throw RunEnded{code}; }

struct Tree {
    std::string main, data, files;
};

inline Tree& TheTree() {
    static Tree tree;
    return tree;
}

// The files a run reads, as the tree holds them before every input.
inline std::vector<std::pair<std::string, std::string>> BaseFiles(const Tree& t) {
    std::string upl = fx::AreaList(
        {fx::Entry("A.ZIP", "An archive", "01/05/95", "SYSOP #1", 0, 1, 0, 3),
         fx::Entry("B.ZIP", fx::LongDescription(), "01-05-95", "SYSOP", 0, 1, 0, 7),
         fx::Entry("B.ZIP", "Repeated", "01/05/95", "", 0, 1, 0, 7),
         fx::Entry("NONE.ZIP", "Missing file", "", "SYSOP #1", 0, 1, 0, 9)});
    std::string games = fx::AreaList({fx::Entry("G.ZIP", "A game", "12/31/99", "SYSOP #1", 0, 1, 0, 4)});
    return {
        {t.main + "CHAIN.TXT", fx::ChainTxt(t.data)},
        {t.data + "DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", t.files + "UPLOADS/"),
                                           fx::DirRec("Games", "GAMES", t.files + "GAMES/", 0x40)})},
        {t.data + "UPLOADS.DIR", upl},
        {t.data + "GAMES.DIR", games},
        {t.data + "USER.LST", fx::UserLst({"SYSOP", "CALLER"})},
        {t.main + "DIRVELOX.INC", "UPLOADS*\r\nGAMES*\r\n"},
        {t.main + "DIRVELOX.FIL", "A.ZIP 02/03/1996\r\nG.ZIP 12/25/2001\r\n"},
    };
}

inline int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// The tree goes with the fuzzer, unless a finding ended it: then it shows
// what the run left.
inline void RemoveTree() {
    std::string root = TheTree().main.substr(0, TheTree().main.size() - 5);
    ::nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Once per fuzzer: the tree, the environment, and quiet standard streams.
inline void Initialize() {
    // tmpfs when there is one: the runs force their lists to disk.
    char tmpl[] = "/dev/shm/dvxfuzz-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) std::strcpy(tmpl, "/tmp/dvxfuzz-XXXXXX");
    if (!::mkdtemp(tmpl)) std::abort();
    Tree& t = TheTree();
    t.main = std::string(tmpl) + "/main/";
    t.data = t.main + "data/";
    t.files = t.main + "files/";
    fx::MakeDirs(t.data);
    fx::MakeDirs(t.files + "UPLOADS/");
    fx::MakeDirs(t.files + "GAMES/");
    fx::WriteFile(t.files + "UPLOADS/A.ZIP", "abc");
    fx::WriteFile(t.files + "UPLOADS/B.ZIP", "bbbbb");
    fx::WriteFile(t.files + "GAMES/G.ZIP", "gggg");
    ::setenv("COMSPEC", "/bin/true", 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) std::abort();
    ::dup2(null, STDIN_FILENO);   // no key ever waits
    ::dup2(null, STDOUT_FILENO);  // the screen and the console lines
    ::close(null);
    if (::chdir(t.main.c_str()) != 0) std::abort();
    dos_sys.exit = TakeExitBack;
    std::atexit(RemoveTree);
}

// The state a run leaves in the program's globals, back to a fresh start.
inline void ResetGlobals() {
    OkLogEntry = 1;
    DIRECT = 1;
    Share = 0;
    NoWrite = 0;
    USERnum = 0;
    TotalFiles = 0;
    TotalChanged = 0;
    ListsFailed = 0;
    AreasPassedOver = 0;
    DataDirKnown = false;
    KeepMarker = false;
    RecoveryRun = false;
    ListsLeftAsFound = 0;
    ReportFaults = 0;
    PassEndedBy = 0;
    AreasNotWorked = 0;
    MoveEndedBy = 0;
    ListsNotMoved = 0;
    RecoveryNote.clear();
    ForgetLists();
}

// Lays the tree out afresh, puts the input in place of `file` (relative to
// the main directory) and makes one run with `args`.
// With `interrupted`, the tree also holds what a cut-off run leaves: the
// marker file and, newer than it, its backup archive. The base files named
// in `absent` (relative to the main directory) are left out.
inline int RunWith(const std::string& file, const std::uint8_t* data, std::size_t size,
                   std::vector<std::string> args, bool interrupted = false,
                   const std::vector<std::string>& absent = {}) {
    const Tree& t = TheTree();
    for (const char* leftover : {"DIRVELOX.LOG", "DIRVELOX.RPT", "DIRVELOX.BUP", "UPLOADS.DIR",
                                 "GAMES.DIR", "DVFILES.DAT", "DVX-BU.ZIP", "DIRS.DAT",
                                 "config.json", "data/dirs.json", "DIRVELOX.WRK",
                                 "data/DIRVELOX.JNL"})
        ::unlink((t.main + leftover).c_str());
    for (const auto& f : BaseFiles(t)) fx::WriteFile(f.first, f.second);
    for (const std::string& name : absent) ::unlink((t.main + name).c_str());
    fx::WriteFile(t.main + file, std::string(reinterpret_cast<const char*>(data), size));
    if (interrupted) {
        fx::WriteFile(t.main + "DIRVELOX.BUP",
                      "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
        fx::WriteFile(t.main + "DVX-BU.ZIP", "PK\x05\x06" + std::string(18, '\0'));
        struct timespec later[2];
        ::clock_gettime(CLOCK_REALTIME, &later[0]);
        later[0].tv_sec += 2;
        later[1] = later[0];
        ::utimensat(AT_FDCWD, (t.main + "DVX-BU.ZIP").c_str(), later, 0);
    }
    if (::chdir(t.main.c_str()) != 0) std::abort();

    args.insert(args.begin(), "dirvelox");
    std::vector<std::vector<char>> store;
    for (const std::string& a : args) store.emplace_back(a.begin(), a.end()), store.back().push_back('\0');
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);

    ResetGlobals();
    try {
        DirveloxMain(static_cast<int>(args.size()), argv.data());
    } catch (const RunEnded&) {
    }
    return 0;
}

}  // namespace fuzzrun

#endif
