// An area's extended descriptions (its .ext) go with its entries: removed
// with them, written in place as its list is, in one unit with the list
// through the journal, the backup and the recovery.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "e2e_log.h"

namespace {

std::string Listed(const std::string& name, std::uint32_t numbytes = 3, std::uint32_t daten = 0) {
    std::string e = fx::Entry(name, "An archive", "01/05/95", "SYSOP #1", 0, 1, daten, numbytes);
    fx::PutU16(e, fx::up::mask, 0x0800);
    return e;
}

using fx::ExtRecord;

std::vector<std::string> Entries(const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t k = 1; (k + 1) * fx::kEntrySize <= list.size(); k++)
        out.push_back(fx::Record(list, k, fx::kEntrySize));
    return out;
}

using e2e::ShellOut;

std::string RealPath(const std::string& path) {
    char real[4096];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// Area A: F0.ZIP there, GONE.ZIP gone (with two records), TWIN.ZIP gone
// but also listed as a fresh placeholder that stays, and KEPT.ZIP with a
// long text. The .ext holds an orphan too.
struct AreaWithExt {
    std::vector<std::string> entries;
    std::string ext, ext_after, list;
    explicit AreaWithExt(const e2e::Bbs& bbs) {
        const auto now = static_cast<std::uint32_t>(std::time(nullptr));
        entries = {Listed("F0.ZIP"), Listed("GONE.ZIP"), Listed("TWIN.ZIP"), Listed("KEPT.ZIP"),
                   Listed("TWIN.ZIP", 0, now)};
        bbs.AddArea("A", fx::AreaList(entries));
        bbs.PutAreaFile("A", "F0.ZIP", 3);
        bbs.PutAreaFile("A", "KEPT.ZIP", 3);
        const std::string f0 = ExtRecord("F0.ZIP", "First"),
                          gone = ExtRecord("GONE.ZIP", "Gone with it"),
                          again = ExtRecord("GONE.ZIP", "And its second"),
                          twin = ExtRecord("TWIN.ZIP", "Kept by the placeholder"),
                          kept = ExtRecord("KEPT.ZIP", std::string(12000, 'k')),
                          orphan = ExtRecord("ORPHAN.ZIP", "An upload on its way");
        ext = f0 + gone + twin + kept + again + orphan;
        ext_after = f0 + twin + kept + orphan;
        bbs.PutData("A.EXT", ext);
        list = bbs.GetData("A.DIR");
    }
};

// A run that waits, through the seam, at a call the test names.
struct HeldRun {
    const e2e::Bbs& bbs;
    std::string fifo;
    e2e::RunResult result;
    std::atomic<bool> done{false};
    std::thread thread;
    int writer = -1;

    HeldRun(const e2e::Bbs& b, const std::vector<std::string>& args, const char* hold,
            const std::string& what)
        : bbs(b), fifo(b.root + "hold") {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = {{"DVX_SEAM_HOLD_FIFO", fifo}, {hold, what}};
        opts.timeout_s = 30;
        thread = std::thread([this, args, opts] {
            result = e2e::Run(bbs, args, opts);
            done = true;
        });
    }
    ~HeldRun() {
        Release();
        if (thread.joinable()) thread.join();
    }
    bool Held() {
        writer = e2e::OpenWriteEnd(fifo, done);
        return writer >= 0;
    }
    void Release() {
        if (writer >= 0) ::close(writer);
        writer = -1;
    }
    void Kill() {
        pid_t pid = e2e::ProcessIn(bbs.main);
        if (pid > 0) ::kill(pid, SIGKILL);
        Release();
        thread.join();
    }
};

// A node of the BBS appends a record under the .ext's lock, in a process of its own.
void NodeAppends(const std::string& path, const std::string& record) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ExtendedDescriptions, EntriesLeaveWithTheirRecordsAndEveryOtherRecordStaysByteForByte) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    e2e::RunResult r = e2e::Run(bbs, {"--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    const std::string log = e2e::Log(bbs);
    for (const char* name : {"GONE.ZIP", "TWIN.ZIP"})
        EXPECT_TRUE(e2e::Contains(log, e2e::kFixMark + "Removing " + name)) << log;
    EXPECT_EQ(Entries(bbs.GetData("A.DIR")),
              (std::vector<std::string>{a.entries[0], a.entries[3], a.entries[4]}));
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext_after)
        << "GONE.ZIP's records go; TWIN.ZIP's stays with the placeholder";
    // The backup took the .ext beside its list.
    EXPECT_EQ(ShellOut("unzip -Z1 '" + bbs.main + "DVX-BU.ZIP'"), "A.DIR\nA.EXT\nDIRS.DAT\n");
    // And the record of what the run wrote names it, its old bytes in the archive.
    const std::string record = bbs.Get("DVX-BU.ZIP.DVX");
    EXPECT_TRUE(e2e::Contains(record, " archive A.EXT\n")) << record;
    EXPECT_TRUE(e2e::Contains(record, " archive A.DIR\n")) << record;
}

// A .ext that is not well formed is never written, and its area keeps every entry.
TEST(ExtendedDescriptions, AnExtThatIsNotWellFormedIsNotWrittenAndTheEntriesStay) {
    for (std::int16_t len : {std::int16_t(-1), std::int16_t(900)}) {
        SCOPED_TRACE(len);
        e2e::Bbs bbs;
        bbs.Chain();
        AreaWithExt a(bbs);
        std::string bad = a.ext + ExtRecord("LAST.ZIP", "x");
        fx::PutU16(bad, a.ext.size() + 13, static_cast<std::uint16_t>(len));
        bbs.PutData("A.EXT", bad);
        e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A.EXT is not well formed -- it is not written, "
                                                 "and no entry of area A is removed."))
            << e2e::Log(bbs);
        EXPECT_TRUE(bbs.GetData("A.EXT") == bad);
        EXPECT_TRUE(Entries(bbs.GetData("A.DIR")) == a.entries);
    }
}

// A node that writes the .ext after the pass read it: the .ext is not
// written, and its list keeps its removed entries too.
TEST(ExtendedDescriptions, AnExtAForkedNodeChangesDuringTheRunIsNotWrittenAndItsListStays) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    // The pass asks for GONE.ZIP's file after it read the .ext.
    HeldRun run(bbs, {"/C!", "--remove-missing"}, "DVX_SEAM_HOLD_STATUS", "GONE.ZIP");
    ASSERT_TRUE(run.Held()) << "the pass never asked for GONE.ZIP";
    const std::string upload = ExtRecord("NEW.ZIP", "Uploaded meanwhile");
    NodeAppends(bbs.data + "A.EXT", upload);
    run.Release();
    run.thread.join();
    EXPECT_EQ(run.result.code, 8) << run.result.Describe();
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, "A.EXT was changed since this run read it")) << log;
    EXPECT_TRUE(e2e::Contains(log, "A.DIR is not replaced: its .ext could not be written")) << log;
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext + upload);
    EXPECT_TRUE(bbs.GetData("A.DIR") == a.list);
}

// A list the BBS writes after the pass read it is worked on again without
// removals: its .ext, written first, takes back its old form.
TEST(ExtendedDescriptions, AListTheBbsChangesDuringTheRunTakesItsExtBack) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    HeldRun run(bbs, {"/C!", "--remove-missing"}, "DVX_SEAM_HOLD_STATUS", "GONE.ZIP");
    ASSERT_TRUE(run.Held()) << "the pass never asked for GONE.ZIP";
    std::vector<std::string> now = a.entries;
    now.push_back(Listed("UPLOAD.ZIP"));
    {
        int fd = ::open((bbs.data + "A.DIR").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const std::string list = fx::AreaList(now);
        EXPECT_EQ(::pwrite(fd, list.data(), list.size(), 0), static_cast<ssize_t>(list.size()));
        ::close(fd);
    }
    run.Release();
    run.thread.join();
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(log, "A.EXT has its old form back")) << log;
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext);
    EXPECT_TRUE(Entries(bbs.GetData("A.DIR")) == now) << log;
}

// A .ext that a node keeps writing never stands still for 2 seconds: it is
// not read for a change, and no entry of its area leaves.
TEST(ExtendedDescriptions, AnExtThatNeverStandsStillWithinTheLockWaitKeepsItsAreasEntries) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    std::atomic<bool> stop{false};
    std::thread node([&] {
        while (!stop) {
            // A change of its status, as a node's write makes one.
            ::chmod((bbs.data + "A.EXT").c_str(), 0644);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    e2e::RunOpts opts;
    opts.env = {{"DVX_LOCK_WAIT", std::string("1")}};
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"}, opts);
    stop = true;
    node.join();
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A.EXT was still changing after 1 second(s) -- it "
                                             "is not written, and no entry of area A is removed."))
        << e2e::Log(bbs);
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext);
    EXPECT_TRUE(Entries(bbs.GetData("A.DIR")) == a.entries);
}

// A run killed while it writes the .ext or, after it, the list: the next
// start leaves both as they were, whether the recovery runs or only the
// settlement of the journal (no marker left).
TEST(ExtendedDescriptions, ARunKilledInTheWriteOfItsExtOrListLeavesBothOld) {
    for (const char* cut : {"A.EXT", "A.DIR"})
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(cut) + (marker ? " with the marker" : " settled alone"));
            e2e::Bbs bbs;
            bbs.Chain();
            AreaWithExt a(bbs);
            {
                HeldRun run(bbs, {"/C!", "--remove-missing"}, "DVX_SEAM_HOLD_WRITE_TO",
                            RealPath(bbs.data + cut));
                ASSERT_TRUE(run.Held()) << "the move never wrote " << cut;
                run.Kill();
            }
            ASSERT_TRUE(bbs.HasData("DIRVELOX.JNL"));
            if (std::string(cut) == "A.DIR") {
                EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext_after) << "the .ext goes first";
            }
            if (!marker) {
                ASSERT_EQ(::unlink((bbs.main + "DIRVELOX.BUP").c_str()), 0);
            }
            e2e::RunResult next = e2e::Run(bbs, {"/C!"});
            EXPECT_EQ(next.code, 0) << next.Describe() << e2e::Log(bbs);
            EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext) << e2e::Log(bbs);
            if (!marker && std::string(cut) == "A.DIR") {
                EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A.EXT has its old form back: its list "
                                                         "was not written."))
                    << e2e::Log(bbs);
            }
            EXPECT_TRUE(bbs.GetData("A.DIR") == a.list);
        }
}

// The recovery gives a .ext that the interrupted run left missing or not
// well formed the archive's copy, and leaves a sound one alone.
TEST(ExtendedDescriptions, TheRecoveryPutsAMissingOrDamagedExtBackFromTheArchive) {
    for (const char* damage : {"missing", "cut"}) {
        SCOPED_TRACE(damage);
        e2e::Bbs bbs;
        bbs.Chain();
        AreaWithExt a(bbs);
        {
            HeldRun run(bbs, {"--remove-missing"}, "DVX_SEAM_HOLD_WRITE_TO",
                        RealPath(bbs.data + "A.DIR"));
            ASSERT_TRUE(run.Held()) << "the move never wrote A.DIR";
            run.Kill();
        }
        if (std::string(damage) == "missing") {
            ASSERT_EQ(::unlink((bbs.data + "A.EXT").c_str()), 0);
        } else {
            bbs.PutData("A.EXT", a.ext.substr(0, 25));  // a head cut
        }
        e2e::RunResult next = e2e::Run(bbs, {"/C!"});
        // A .ext that is neither of the run's forms is named first.
        EXPECT_EQ(next.code, std::string(damage) == "missing" ? 0 : 8) << next.Describe();
        EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "A.EXT was missing or no whole list; it has the "
                                                 "archive's copy back."))
            << e2e::Log(bbs);
        EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext);
        EXPECT_TRUE(bbs.GetData("A.DIR") == a.list);
    }
}

// --undo puts the .ext back with its list, in place; one written since, or
// that does not stand still, keeps its list as the run left it.
TEST(ExtendedDescriptions, UndoPutsTheExtBackWithItsList) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    struct stat was {};
    ASSERT_EQ(::stat((bbs.data + "A.EXT").c_str(), &was), 0);
    ASSERT_EQ(e2e::Run(bbs, {"--remove-missing"}).code, 0);
    ASSERT_TRUE(bbs.GetData("A.EXT") == a.ext_after);
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(bbs);
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext);
    EXPECT_TRUE(bbs.GetData("A.DIR") == a.list);
    struct stat now {};
    ASSERT_EQ(::stat((bbs.data + "A.EXT").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_TRUE(e2e::Contains(r.err, "put back 2 file(s)")) << r.err;

    // A .ext a node wrote since keeps its list as the run left it too.
    e2e::Bbs later;
    later.Chain();
    AreaWithExt b(later);
    ASSERT_EQ(e2e::Run(later, {"--remove-missing"}).code, 0);
    const std::string written = later.GetData("A.DIR");
    const std::string upload = ExtRecord("NEW.ZIP", "Uploaded since");
    NodeAppends(later.data + "A.EXT", upload);
    r = e2e::Run(later, {"--undo"});
    EXPECT_NE(r.code, 0) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(later), "A.DIR is left as it is with")) << e2e::Log(later);
    EXPECT_TRUE(later.GetData("A.EXT") == b.ext_after + upload);
    EXPECT_TRUE(later.GetData("A.DIR") == written);

    // One that never stands still is not put back now, nor is its list.
    e2e::Bbs busy;
    busy.Chain();
    AreaWithExt c(busy);
    ASSERT_EQ(e2e::Run(busy, {"--remove-missing"}).code, 0);
    const std::string moved = busy.GetData("A.DIR");
    std::atomic<bool> stop{false};
    std::thread node([&] {
        while (!stop) {
            ::chmod((busy.data + "A.EXT").c_str(), 0644);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    e2e::RunOpts opts;
    opts.env = {{"DVX_LOCK_WAIT", std::string("1")}};
    r = e2e::Run(busy, {"--undo"}, opts);
    stop = true;
    node.join();
    EXPECT_NE(r.code, 0) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(busy), "A.EXT (area A area) has not stood still for 2 seconds"))
        << e2e::Log(busy);
    EXPECT_TRUE(busy.GetData("A.EXT") == c.ext_after);
    EXPECT_TRUE(busy.GetData("A.DIR") == moved);
}

// Written in place: the BBS's .ext keeps its inode, owner, group and mode.
TEST(ExtendedDescriptions, TheExtKeepsItsInodeOwnerAndModeInARootRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the .ext another owner";
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    const std::string path = bbs.data + "A.EXT";
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext_after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// Two .ext files of an area in case variants leave it in doubt, as two
// lists would; areas whose names differ in case each have their own; what
// is no file is not read.
TEST(ExtendedDescriptions, ExtFilesInCaseVariantsOrNoFilesAreHandledAsListsAre) {
    e2e::Bbs bbs;
    bbs.Chain();
    AreaWithExt a(bbs);
    bbs.PutData("a.EXT", ExtRecord("GONE.ZIP", "Another file's"));
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "a.EXT lie side by side")) << e2e::Log(bbs);
    EXPECT_TRUE(bbs.GetData("A.EXT") == a.ext);
    EXPECT_TRUE(Entries(bbs.GetData("A.DIR")) == a.entries);

    e2e::Bbs two;
    two.Chain();
    const std::string mine = ExtRecord("GONE.ZIP", "Mine"), yours = ExtRecord("GONE.ZIP", "Yours");
    two.AddArea("UTILS", fx::AreaList({Listed("GONE.ZIP"), Listed("HERE.ZIP")}));
    two.PutAreaFile("UTILS", "HERE.ZIP", 3);
    two.AddArea("utils", fx::AreaList({Listed("THERE.ZIP")}));
    two.PutAreaFile("utils", "THERE.ZIP", 3);
    two.PutData("UTILS.EXT", mine);
    two.PutData("utils.EXT", yours);
    r = e2e::Run(two, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(two);
    EXPECT_TRUE(two.GetData("UTILS.EXT") == "");
    EXPECT_TRUE(two.GetData("utils.EXT") == yours);

    // A FIFO at its name is never opened: the area keeps its entries.
    e2e::Bbs fifo;
    fifo.Chain();
    AreaWithExt f(fifo);
    ASSERT_EQ(::unlink((fifo.data + "A.EXT").c_str()), 0);
    ASSERT_EQ(::mkfifo((fifo.data + "A.EXT").c_str(), 0644), 0);
    r = e2e::Run(fifo, {"/C!", "--remove-missing"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_TRUE(e2e::Contains(e2e::Log(fifo), "A.EXT is no file")) << e2e::Log(fifo);
    EXPECT_TRUE(Entries(fifo.GetData("A.DIR")) == f.entries);
}

}  // namespace
