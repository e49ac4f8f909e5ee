// --undo: the lists the last run replaced put back, keeping what the BBS
// wrote since.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_log.h"

namespace {

// Three areas, each with one entry downloaded `n` times: /Z changes each.
const char* const kAreas[] = {"UPLOADS", "GAMES", "TEXTS"};

std::string Downloaded(const std::string& file, std::uint16_t n) {
    return fx::AreaList({fx::Entry(file, "The file", "01/05/95", "SYSOP #1", n, 1, 0, 7)});
}

void ThreeAreas(const e2e::Bbs& bbs) {
    for (const char* area : kAreas) {
        const std::string file = std::string(area).substr(0, 4) + ".ZIP";
        bbs.AddArea(area, Downloaded(file, 5));
        bbs.PutAreaFile(area, file, 7);
    }
}

struct Lists {
    std::vector<std::string> bytes;
};

Lists ListsOf(const e2e::Bbs& bbs) {
    Lists l;
    for (const char* area : kAreas) l.bytes.push_back(bbs.GetData(std::string(area) + ".DIR"));
    return l;
}

// A fix run: the lists before it and after it.
void FixRun(const e2e::Bbs& bbs, Lists& before, Lists& after, std::vector<std::string> extra = {}) {
    before = ListsOf(bbs);
    std::vector<std::string> args = {"/Z"};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::RunResult r = e2e::Run(bbs, args);
    ASSERT_EQ(r.code, 0) << r.Describe();
    after = ListsOf(bbs);
    for (std::size_t i = 0; i < before.bytes.size(); i++) ASSERT_NE(before.bytes[i], after.bytes[i]);
}

std::vector<std::string> RecordLines(const e2e::Bbs& bbs, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(bbs.Get(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The BBS uploads: a second entry at the end of the list.
std::string WithUpload(const std::string& list) {
    std::string more = list + fx::Entry("NEW.ZIP", "Uploaded since", "01/06/95", "SYSOP #1", 0, 1, 0, 9);
    fx::PutU32(more, fx::up::numbytes, 2);
    return more;
}

TEST(Undo, AfterAFixRunEveryListIsBackByteForByteKeepingItsInodeAndTheArchive) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    std::vector<struct stat> was;
    for (const char* area : kAreas) was.push_back(StatOf(bbs.data + area + ".DIR"));
    const std::string archive = bbs.Get("DVX-BU.ZIP");
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(bbs);
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    for (std::size_t i = 0; i < was.size(); i++) {
        struct stat now = StatOf(bbs.data + kAreas[i] + ".DIR");
        EXPECT_EQ(now.st_ino, was[i].st_ino);
        EXPECT_EQ(now.st_mode, was[i].st_mode);
        EXPECT_EQ(now.st_uid, was[i].st_uid);
    }
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP"), archive);
    EXPECT_TRUE(bbs.Has("DVX-BU.ZIP.DVX"));
    EXPECT_FALSE(bbs.HasData("DIRVELOX.UJN"));
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_EQ(RecordLines(bbs, "DVX-BU.ZIP.DVX").back(), "undone");
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, "--undo -- Putting back the files")) << log;
    EXPECT_TRUE(e2e::Contains(log, "UPLOADS.DIR (area UPLOADS area) has the bytes the run replaced "
                                   "back, from DVX-BU.ZIP."))
        << log;
    EXPECT_TRUE(e2e::Contains(r.err, "--undo DVX-BU.ZIP: put back 3 file(s), 0 already as before, 0 left"))
        << r.err;
}

}  // namespace
