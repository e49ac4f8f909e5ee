// An area without a .ext gets one when an added file brings an extended
// description: made under its exact name with its list's owner, group and
// mode, and taken away again wherever the run is taken back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "e2e_util.h"

namespace {

using fx::kEntrySize;
namespace up = fx::up;

const std::string kDiz = "Star Trader v2.1\r\nTrade among the stars.\r\nFor 1-4 players.\r\n";
const std::string kExtended = "Trade among the stars.\nFor 1-4 players.\n";

using fx::ExtRecord;

std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// An upload whose contents and status last changed long ago.
void PutUpload(const std::string& path, const std::string& bytes) {
    fx::WriteFile(path, bytes);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 5000;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const std::vector<std::pair<std::string, std::optional<std::string>>> kAddEnv = {
    {"DVX_ADD_AFTER", std::string("0")}};

// An area with one listed file and no .ext, and an upload with a DIZ.
struct NoExt {
    e2e::Bbs bbs;
    std::string dir, list;
    NoExt() {
        bbs.Chain();
        bbs.Users({"SYSOP"});
        list = fx::AreaList({fx::Entry("OLD.ZIP", "Listed already", "01/05/95", "SYSOP #1", 2, 1,
                                       789300000u, 3)});
        dir = bbs.AddArea("GAMES", list);
        PutUpload(dir + "OLD.ZIP", "old");
        PutUpload(dir + "STAR.ZIP", fx::StoredZip({{"FILE_ID.DIZ", kDiz}}));
    }
    std::string Star() const {
        const std::string now = bbs.GetData("GAMES.DIR");
        for (std::size_t k = 1; k < now.size() / kEntrySize; k++) {
            std::string e = fx::Record(now, k, kEntrySize);
            if (fx::FieldText(e, up::filename, up::filename_len) == "STAR    .ZIP") return e;
        }
        return "";
    }
};

// A run of the seam build held in a write, to be killed there.
struct HeldRun {
    const e2e::Bbs& bbs;
    std::string fifo;
    std::atomic<bool> done{false};
    std::thread thread;
    int writer = -1;
    HeldRun(const e2e::Bbs& b, const std::vector<std::string>& args, const std::string& path)
        : bbs(b), fifo(b.root + "hold") {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = kAddEnv;
        opts.env.push_back({"DVX_SEAM_HOLD_FIFO", fifo});
        opts.env.push_back({"DVX_SEAM_HOLD_WRITE_TO", path});
        opts.timeout_s = 30;
        thread = std::thread([this, args, opts] {
            e2e::Run(bbs, args, opts);
            done = true;
        });
    }
    ~HeldRun() {
        if (writer >= 0) ::close(writer);
        if (thread.joinable()) thread.join();
    }
    bool Held() {
        writer = e2e::OpenWriteEnd(fifo, done);
        return writer >= 0;
    }
    void Kill() {
        pid_t pid = e2e::ProcessIn(bbs.main);
        if (pid > 0) ::kill(pid, SIGKILL);
        if (writer >= 0) ::close(writer);
        writer = -1;
        thread.join();
    }
};

e2e::RunResult AddRun(const e2e::Bbs& bbs, std::vector<std::string> args) {
    e2e::RunOpts opts;
    opts.env = kAddEnv;
    return e2e::Run(bbs, args, opts);
}

TEST(ExtMadeAnew, AnAreaWithoutAnExtGetsOneWithTheRecordAndItsListsOwnerGroupAndMode) {
    NoExt a;
    const std::string list_path = a.bbs.data + "GAMES.DIR";
    ASSERT_EQ(::chown(list_path.c_str(), 4321, 4322), 0) << "the tests run as root";
    ASSERT_EQ(::chmod(list_path.c_str(), 0640), 0);
    e2e::RunResult r = AddRun(a.bbs, {"--add-new", "/C!"});
    ASSERT_EQ(r.code, 0) << r.Describe() << e2e::Log(a.bbs);
    EXPECT_TRUE(a.bbs.GetData("GAMES.EXT") == ExtRecord("STAR    .ZIP", kExtended));
    EXPECT_EQ(fx::U16(a.Star(), up::mask), 0x0800);
    struct stat st;
    ASSERT_EQ(::lstat((a.bbs.data + "GAMES.EXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(a.bbs), "       Its extended description of 2 line(s) goes into " +
                                                  a.bbs.data + "GAMES.EXT, made anew."))
        << e2e::Log(a.bbs);
    EXPECT_FALSE(a.bbs.HasData("DIRVELOX.JNL"));
}

// A .ext made for a list the run may not write (one the sysop made
// read-only, and the .ext with its mode) is removed again, not left empty.
TEST(ExtMadeAnew, AMadeExtThatCannotBeWrittenIsNotLeftBehind) {
    NoExt a;
    ASSERT_EQ(::chmod((a.bbs.data + "GAMES.DIR").c_str(), 0444), 0);
    e2e::RunResult r = AddRun(a.bbs, {"--add-new", "/C!"});
    EXPECT_NE(r.code, 0) << r.Describe();
    EXPECT_FALSE(a.bbs.HasData("GAMES.EXT")) << e2e::Log(a.bbs);
    EXPECT_TRUE(a.bbs.GetData("GAMES.DIR") == a.list);
    EXPECT_TRUE(e2e::Contains(e2e::Log(a.bbs), "GAMES.EXT, which the run made, is removed: it could not be written."))
        << e2e::Log(a.bbs);
}

// The .ext comes first in the move: a run killed in its write, or in its
// list's after it, leaves the area as it was, with no .ext, once settled
// alone or by the recovery.
TEST(ExtMadeAnew, ARunKilledInTheWriteOfTheMadeExtOrOfItsListLeavesNoExt) {
    for (const char* cut : {"GAMES.EXT", "GAMES.DIR"})
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(cut) + (marker ? " with the marker" : " settled alone"));
            NoExt a;
            {
                HeldRun run(a.bbs, {"--add-new", "/C!"}, RealPath(a.bbs.data) + "/" + cut);
                ASSERT_TRUE(run.Held()) << "the move never wrote " << cut;
                run.Kill();
            }
            ASSERT_TRUE(a.bbs.HasData("DIRVELOX.JNL"));
            ASSERT_TRUE(a.bbs.HasData("GAMES.EXT")) << "made before its write";
            if (!marker) {
                ASSERT_EQ(::unlink((a.bbs.main + "DIRVELOX.BUP").c_str()), 0);
            }
            e2e::RunResult next = e2e::Run(a.bbs, {"/C!"});
            EXPECT_EQ(next.code, 0) << next.Describe() << e2e::Log(a.bbs);
            EXPECT_FALSE(a.bbs.HasData("GAMES.EXT")) << e2e::Log(a.bbs);
            EXPECT_TRUE(a.bbs.GetData("GAMES.DIR") == a.list);
            if (!marker) {
                EXPECT_TRUE(e2e::Contains(e2e::Log(a.bbs), "GAMES.EXT, which the run made, is removed"))
                    << e2e::Log(a.bbs);
            }
        }
}

// A .ext written since by the BBS is its own: a settlement leaves it.
TEST(ExtMadeAnew, AMadeExtTheBbsWroteSinceStays) {
    NoExt a;
    {
        HeldRun run(a.bbs, {"--add-new", "/C!"}, RealPath(a.bbs.data) + "/GAMES.DIR");
        ASSERT_TRUE(run.Held());
        run.Kill();
    }
    ASSERT_EQ(::unlink((a.bbs.main + "DIRVELOX.BUP").c_str()), 0);
    const std::string bbs_ext = ExtRecord("OTHER   .ZIP", "The BBS's own.\n");
    a.bbs.PutData("GAMES.EXT", bbs_ext);
    e2e::RunResult next = e2e::Run(a.bbs, {"/C!"});
    EXPECT_EQ(next.code, 8) << next.Describe() << e2e::Log(a.bbs);
    EXPECT_TRUE(a.bbs.GetData("GAMES.EXT") == bbs_ext) << e2e::Log(a.bbs);
}

TEST(ExtMadeAnew, UndoRemovesTheExtTheRunMadeOrLeavesOneWrittenSince) {
    for (bool written_since : {false, true}) {
        SCOPED_TRACE(written_since ? "written since" : "as the run wrote it");
        NoExt a;
        ASSERT_EQ(AddRun(a.bbs, {"--add-new"}).code, 0) << e2e::Log(a.bbs);
        ASSERT_TRUE(a.bbs.HasData("GAMES.EXT"));
        const std::string since = ExtRecord("STAR    .ZIP", kExtended) + ExtRecord("NEW     .ZIP", "Up.\n");
        if (written_since) a.bbs.PutData("GAMES.EXT", since);
        e2e::RunResult r = e2e::Run(a.bbs, {"--undo"});
        const std::string log = e2e::Log(a.bbs);
        if (!written_since) {
            EXPECT_EQ(r.code, 0) << r.Describe() << log;
            EXPECT_FALSE(a.bbs.HasData("GAMES.EXT")) << log;
            EXPECT_TRUE(a.bbs.GetData("GAMES.DIR") == a.list) << log;
            EXPECT_TRUE(e2e::Contains(log, "GAMES.EXT (area GAMES area), which the run made, is removed.")) << log;
        } else {
            EXPECT_NE(r.code, 0) << r.Describe();
            EXPECT_TRUE(a.bbs.GetData("GAMES.EXT") == since) << log;
            EXPECT_TRUE(e2e::Contains(log, "which the run made, was written since -- it is left as it is.")) << log;
        }
    }
}

}  // namespace
