// --undo: the lists the last run replaced put back, keeping what the BBS
// wrote since.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_log.h"

namespace {

// Three areas, each with one entry downloaded `n` times: /Z changes each.
const char* const kAreas[] = {"UPLOADS", "GAMES", "TEXTS"};

// The entry gives size 7, the same size ThreeAreas gives the file it puts in the area, so list and
// file agree and only the download count is left for /Z to change.
std::string Downloaded(const std::string& file, std::uint16_t n) {
    return fx::AreaList({fx::Entry(file, "The file", "01/05/95", "SYSOP #1", n, 1, 0, 7)});
}

// The file name is the area's first four letters, so UPLOADS lists UPLO.ZIP and GAMES lists
// GAME.ZIP. Each entry starts at 5 downloads.
void ThreeAreas(const e2e::Bbs& bbs) {
    for (const char* area : kAreas) {
        const std::string file = std::string(area).substr(0, 4) + ".ZIP";
        bbs.AddArea(area, Downloaded(file, 5));
        bbs.PutAreaFile(area, file, 7);
    }
}

// One string per area in the order of kAreas. The tests index it by number: 0 is UPLOADS, 1 is
// GAMES and 2 is TEXTS, so reordering kAreas would break them.
struct Lists {
    std::vector<std::string> bytes;
};

// Reads whole files, so comparing two of these compares the lists byte for byte, headers included.
Lists ListsOf(const e2e::Bbs& bbs) {
    Lists l;
    for (const char* area : kAreas) l.bytes.push_back(bbs.GetData(std::string(area) + ".DIR"));
    return l;
}

// A fix run: the lists before it and after it.
void FixRun(const e2e::Bbs& bbs, Lists& before, Lists& after, std::vector<std::string> extra = {}) {
    // Taken before the run starts; these are the bytes that an undo must bring back. The results
    // go out through reference parameters because ASSERT macros work only in functions that return
    // void.
    before = ListsOf(bbs);
    std::vector<std::string> args = {"/Z"};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::RunResult r = e2e::Run(bbs, args);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with whatever the two references hold by then.
    ASSERT_EQ(r.code, 0) << r.Describe();
    after = ListsOf(bbs);
    // Every list must differ after the run. Otherwise a later check that a list is back to its old
    // bytes would pass even if the undo had done nothing.
    for (std::size_t i = 0; i < before.bytes.size(); i++) ASSERT_NE(before.bytes[i], after.bytes[i]);
}

// getline drops the newline and yields no empty line after a final one, so back() is the last line
// written. The tests read the state of an undo from there.
std::vector<std::string> RecordLines(const e2e::Bbs& bbs, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(bbs.Get(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// It returns a value, so it can use only EXPECT. If stat fails, the failure is recorded and the
// caller gets a structure of zeros.
struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The BBS uploads: a second entry at the end of the list.
std::string WithUpload(const std::string& list) {
    // The new entry goes after the old bytes, which stay as they were apart from the header's
    // number.
    std::string more = list + fx::Entry("NEW.ZIP", "Uploaded since", "01/06/95", "SYSOP #1", 0, 1, 0, 9);
    // The 2 is written whatever the list held before. It fits the lists of one entry that
    // Downloaded makes, one old and one new, and would be wrong for a longer list.
    fx::PutU32(more, fx::up::numbytes, 2);
    return more;
}

// Checks contents as well as identity: a list written in place keeps its inode, while a new file
// renamed over the old one would have another.
TEST(Undo, AfterAFixRunEveryListIsBackByteForByteKeepingItsInodeAndTheArchive) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    // Taken between the fix run and the undo, so a difference found below comes from the undo
    // alone.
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
    // The undo only reads the archive. Its bytes and its record stay, while the undo's journal
    // DIRVELOX.UJN and the marker DIRVELOX.BUP must both be gone at the end.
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
    // The three counts add up to the files of the run: here 3 put back, 0 already as before and 0
    // left.
    EXPECT_TRUE(e2e::Contains(r.err, "--undo DVX-BU.ZIP: put back 3 file(s), 0 already as before, 0 left"))
        << r.err;
}

// A node of the BBS holding a list under its lock.
struct HostLock {
    // A value of -1 means that no lock is held. A flock lock belongs to the open file, so it lasts
    // as long as this descriptor, or a copy of it, stays open.
    int fd = -1;
    explicit HostLock(const std::string& path) {
        // O_CLOEXEC keeps the descriptor out of programs the test starts. A child that inherited
        // it would hold the lock even after Release.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::flock(fd, LOCK_EX), 0) << path;
    }
    ~HostLock() { Release(); }
    // Closing the descriptor drops the lock. Setting fd to -1 makes a second call harmless, so the
    // destructor may follow an explicit Release.
    void Release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A run in the background.
struct Background {
    // The thread writes this before it sets done. Read it only after the join in Result, or once
    // done is seen to be true.
    e2e::RunResult result;
    std::atomic<bool> done{false};
    std::thread thread;
    // The thread keeps a reference to bbs but its own copies of args and opts. Declare the Bbs
    // before the Background, so that it is destroyed after the thread has been joined.
    Background(const e2e::Bbs& bbs, const std::vector<std::string>& args, e2e::RunOpts opts) {
        thread = std::thread([this, &bbs, args, opts] {
            result = e2e::Run(bbs, args, opts);
            done = true;
        });
    }
    // A std::thread destroyed while still joinable ends the whole process, and an ASSERT that
    // leaves a test early would cause just that. The join waits until the run has ended.
    ~Background() {
        if (thread.joinable()) thread.join();
    }
    // Call it once: joining a thread that was joined already throws. That is why the failure
    // messages below read run.result directly after the first call.
    const e2e::RunResult& Result() {
        thread.join();
        return result;
    }
};

const std::string kPutBack = " has the bytes the run replaced back, from DVX-BU.ZIP.";

// The upload makes GAMES.DIR differ both from what the run read and from what it wrote. The other
// two still hold the run's bytes, so they go back and only GAMES is refused.
TEST(Undo, AListANodeWroteSinceIsKeptAndNamedUnlessForced) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    const std::string uploaded = WithUpload(after.bytes[1]);
    bbs.PutData("GAMES.DIR", uploaded);

    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    // Code 8 says that something was left undone, even though two of the three lists were put
    // back.
    EXPECT_EQ(r.code, 8) << r.Describe();
    std::string log = e2e::Log(bbs);
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), before.bytes[0]);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), uploaded);
    EXPECT_EQ(bbs.GetData("TEXTS.DIR"), before.bytes[2]);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "GAMES.DIR (area GAMES area) was changed since "
                                  "the run (an upload, another run) -- it is left as it is; --undo "
                                  "--force would put the backup's copy back all the same."))
        << log;
    EXPECT_TRUE(e2e::Contains(r.err, "put back 2 file(s), 0 already as before, 1 left")) << r.err;
    EXPECT_TRUE(e2e::Contains(r.err, "1 file(s) of the run of DVX-BU.ZIP are left as they are")) << r.err;

    // Once undone, a list left for a change is not tried again, forced or not.
    r = e2e::Run(bbs, {"--undo", "--force"});
    // Code 0 even with --force, because the record already counts as undone. To discard the
    // upload, --force has to be given on the first undo.
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), uploaded);
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "DVX-BU.ZIP was undone already: nothing is left to undo."));
}

// The discarded count is the difference in entries: the list has 2 after the upload, the backup's
// copy has 1, so 1 is lost.
TEST(Undo, ForcePutsTheCopyBackAndSaysHowManyEntriesItDiscards) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    bbs.PutData("GAMES.DIR", WithUpload(after.bytes[1]));
    e2e::RunResult r = e2e::Run(bbs, {"--undo", "--force"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "--force -- A file changed since that run gets the backup's copy all "
                                  "the same."))
        << log;
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "GAMES.DIR (area GAMES area) was changed since the run; "
                                  "--force put the bytes the run replaced back, from DVX-BU.ZIP, "
                                  "discarding 1 entry added since."))
        << log;
}

// A dry run ends with the code that the real undo would give: 8 while GAMES is refused, 0 once
// --force covers it.
TEST(Undo, ADryRunSaysWhatWouldBePutBackAndChangesNothing) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    bbs.PutData("GAMES.DIR", WithUpload(after.bytes[1]));
    const Lists now = ListsOf(bbs);
    // The record is compared as well as the lists. Had the dry run marked it undone, the second
    // dry run below would find nothing to undo.
    const std::string record = bbs.Get("DVX-BU.ZIP.DVX");
    e2e::RunResult r = e2e::Run(bbs, {"--undo", "--dry-run"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, now.bytes);
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP.DVX"), record);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "Dry run: " + bbs.data + "UPLOADS.DIR (area UPLOADS area) would get "
                                  "the bytes the run replaced back, from DVX-BU.ZIP."))
        << log;
    EXPECT_TRUE(e2e::Contains(r.err, "dry run of --undo DVX-BU.ZIP: would put back 2 file(s), 0 already "
                                     "as before, 1 left; nothing was written -- see DIRVELOX.LOG"))
        << r.err;

    r = e2e::Run(bbs, {"--undo", "--force", "--dry-run"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, now.bytes);
    EXPECT_EQ(bbs.Get("DVX-BU.ZIP.DVX"), record);
    EXPECT_TRUE(e2e::Contains(e2e::Log(bbs), "GAMES.DIR (area GAMES area) was changed since the run; "
                                             "--force would put the bytes the run replaced back, from "
                                             "DVX-BU.ZIP, discarding 1 entry added since."));
}

TEST(Undo, ASecondUndoFindsNothingToUndo) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    // An ASSERT, because the second undo means nothing unless the first one succeeded.
    ASSERT_EQ(e2e::Run(bbs, {"--undo"}).code, 0);
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "               Reason: Nothing to undo: the run of "
                                            "DVX-BU.ZIP was undone already."));
}

// A list whose lock is refused is the only one the next --undo tries.
TEST(Undo, AListThatWasLockedIsMarkedNotDoneAndTheNextUndoTriesOnlyIt) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    e2e::RunOpts opts;
    // Cuts the wait for a lock to one second, which keeps the test short and gives the "waited 1
    // second(s)" in the log line checked below.
    opts.env = {{"DVX_LOCK_WAIT", std::string("1")}};
    {
        // The lock lives only within this block. It must be gone before the second undo, which
        // would otherwise be refused in the same way.
        HostLock node(bbs.data + "TEXTS.DIR");
        e2e::RunResult r = e2e::Run(bbs, {"--undo"}, opts);
        EXPECT_EQ(r.code, 8) << r.Describe();
    }
    EXPECT_EQ(bbs.GetData("TEXTS.DIR"), after.bytes[2]);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + bbs.data + "TEXTS.DIR (area TEXTS area) is locked "
                                            "by another program -- waited 1 second(s); it is not put "
                                            "back now, and the next --undo tries it again."));
    std::vector<std::string> lines = RecordLines(bbs, "DVX-BU.ZIP.DVX");
    ASSERT_GE(lines.size(), 2u);
    // The record gets "undone" first and then a "not-done" line for the list that is still owed,
    // so the last line alone tells whether work remains.
    EXPECT_EQ(lines[lines.size() - 2], "undone");
    EXPECT_EQ(lines.back(), "not-done TEXTS.DIR");

    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    // Only the owed list is counted. The two lists put back earlier do not appear as already as
    // before, since the record no longer asks for them.
    EXPECT_TRUE(e2e::Contains(r.err, "put back 1 file(s), 0 already as before, 0 left")) << r.err;
    EXPECT_EQ(RecordLines(bbs, "DVX-BU.ZIP.DVX").back(), "undone");
}

TEST(Undo, AListMissingSinceGetsTheArchivesCopyWhileItsAreaIsInTheTable) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    ASSERT_EQ(::unlink((bbs.data + "UPLOADS.DIR").c_str()), 0);
    // A mode set on purpose, so that the check below can tell a mode taken from DIRS.DAT from a
    // default one.
    ASSERT_EQ(::chmod((bbs.data + "DIRS.DAT").c_str(), 0640), 0);
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    EXPECT_EQ(StatOf(bbs.data + "UPLOADS.DIR").st_mode & 0777, 0640u) << "made as DIRS.DAT is";
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), bbs.data + "UPLOADS.DIR (area UPLOADS area) was missing; it "
                                            "has the bytes the run replaced back, from DVX-BU.ZIP."));
}

TEST(Undo, AListMissingWhoseAreaIsGoneIsLeftMissing) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    // With the list gone there is no changed content to protect, so what decides is whether the
    // table still names its area.
    ASSERT_EQ(::unlink((bbs.data + "UPLOADS.DIR").c_str()), 0);
    std::string dirs = bbs.GetData("DIRS.DAT");
    // Cutting these bytes off the front of the table removes UPLOADS, the area that was added
    // first. GAMES is still named, and its list is still put back.
    bbs.PutData("DIRS.DAT", dirs.substr(141));
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_FALSE(bbs.HasData("UPLOADS.DIR"));
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), before.bytes[1]);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + bbs.data + "UPLOADS.DIR is missing, and no area of "
                                            "the table names it any longer -- it is left missing."));
}

TEST(Undo, AnArchiveMemberAlteredAfterTheRunLeavesItsListAndNamesIt) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    std::string altered = before.bytes[1];
    // Flips a single bit and keeps the length, so only a check of the content can find it. The
    // copy of TEXTS.DIR covers the other case, a member that has grown by an entry.
    altered[fx::kEntrySize + 20] ^= 1;
    // The whole archive is replaced, yet the member for UPLOADS.DIR holds the right bytes. It is
    // still put back, which shows that each copy is judged by its own digest and not by the
    // archive as a whole.
    bbs.Put("DVX-BU.ZIP", fx::StoredZip({{"UPLOADS.DIR", before.bytes[0]},
                                         {"GAMES.DIR", altered},
                                         {"TEXTS.DIR", WithUpload(before.bytes[2])},
                                         {"DIRS.DAT", bbs.GetData("DIRS.DAT")}}));
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), before.bytes[0]);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), after.bytes[1]);
    EXPECT_EQ(bbs.GetData("TEXTS.DIR"), after.bytes[2]);
    const std::string log = e2e::Log(bbs);
    for (const std::string area : {"GAMES", "TEXTS"})
        EXPECT_TRUE(e2e::HasLine(log, "ERR: The copy of " + area + ".DIR in DVX-BU.ZIP fails the record's "
                                      "digest -- " + bbs.data + area + ".DIR (area " + area +
                                      " area) is left as it is."))
            << log;
    EXPECT_TRUE(e2e::Contains(log, "DVX-BU.ZIP is not the archive its record names")) << log;
}

TEST(Undo, AListMarkedNotUndoableIsNamedAndLeft) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    std::string record = bbs.Get("DVX-BU.ZIP.DVX");
    // The leading space and the newline tie the match to the end of one record line, so the fields
    // before it stay as the run wrote them.
    const std::string line = " archive UPLOADS.DIR\n";
    // Without this check a record of another form would make find return npos, and replace would
    // throw instead of giving a clear failure.
    ASSERT_NE(record.find(line), std::string::npos) << record;
    record.replace(record.find(line), line.size(), " not-undoable UPLOADS.DIR\n");
    bbs.Put("DVX-BU.ZIP.DVX", record);
    ASSERT_EQ(::chmod((bbs.main + "DVX-BU.ZIP.DVX").c_str(), 0600), 0);
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), after.bytes[0]);
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), before.bytes[1]);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: " + bbs.data + "UPLOADS.DIR (area UPLOADS area) is marked "
                                            "not undoable in DVX-BU.ZIP.DVX: no whole copy of what the run "
                                            "replaced was kept -- it is left as it is."))
        << e2e::Log(bbs);
}

TEST(Undo, TheRecordOfARunWithoutAnArchiveIsNotUndoable) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after, {"/C!"});
    // The undo needs the same /C! as the run, because that switch selects the record
    // DVX-BU.NONE.DVX. Without it the undo looks for the default archive's record, as the second
    // call below does.
    e2e::RunResult r = e2e::Run(bbs, {"/C!", "--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, after.bytes);
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "ERR: DVX-BU.NONE.DVX is the record of a run without a "
                                            "backup archive (/C!) -- it is not undoable."));
    // The default archive has no record of that run.
    r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, after.bytes);
    EXPECT_TRUE(e2e::Contains(r.err, "The last run left nothing to undo. (code 8)")) << r.err;
}

// The 7Z archive's run is older than the ZIP one's: each list the later
// run wrote is no longer what the 7Z run wrote.
TEST(Undo, AnOlderArchivesUndoLeavesTheListsALaterRunWrote) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after, {"/C7Z"});
    bbs.PutData("GAMES.DIR", WithUpload(after.bytes[1]));
    // The later run works on GAMES alone: a list it rewrites gets the header
    // stamp of its own second, so the others would be changed too whenever the
    // two runs fall into different seconds.
    bbs.Put("GAMES.INC", "GAMES*\n");
    // Without a /C switch this run backs up to DVX-BU.ZIP, so the 7Z archive and its record stay
    // those of the first run.
    e2e::RunResult fix = e2e::Run(bbs, {"/IGAMES.INC", "/Z"});
    ASSERT_EQ(fix.code, 0) << fix.Describe();
    const Lists later = ListsOf(bbs);
    // Proves that the later run left the other two lists alone. If it had rewritten them, the undo
    // would rightly refuse them and the checks below would fail for the wrong reason.
    ASSERT_EQ(later.bytes[0], after.bytes[0]);
    ASSERT_EQ(later.bytes[2], after.bytes[2]);
    e2e::RunResult r = e2e::Run(bbs, {"/C7Z", "--undo"});
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), before.bytes[0]);
    // Compared with what the later run wrote, not with the upload put in before it: the undo must
    // leave the newest state.
    EXPECT_EQ(bbs.GetData("GAMES.DIR"), later.bytes[1]);
    EXPECT_EQ(bbs.GetData("TEXTS.DIR"), before.bytes[2]);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "/C  -- Undoing the run of DVX-BU.7Z.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, bbs.data + "UPLOADS.DIR (area UPLOADS area) has the bytes the run "
                                  "replaced back, from DVX-BU.7Z."))
        << log;
    EXPECT_TRUE(e2e::Contains(log, "ERR: " + bbs.data + "GAMES.DIR (area GAMES area) was changed since"))
        << log;
}

TEST(Undo, OtherSwitchesAreNamedAndIgnoredAndForceAloneIsAMistake) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    // The log names a switch as it was typed, so the lower-case /z is looked for in that form
    // below.
    e2e::RunResult r = e2e::Run(bbs, {"/S", "--undo", "/z"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: /S is not read by --undo -- it is ignored.")) << log;
    EXPECT_TRUE(e2e::HasLine(log, "ERR: /z is not read by --undo -- it is ignored.")) << log;
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));

    // The log is read again to show that the refused command adds nothing to it: the mistake is
    // reported on standard error only.
    const std::string was = e2e::Log(bbs);
    r = e2e::Run(bbs, {"/Z", "--force"});
    EXPECT_EQ(r.code, 64) << r.Describe();
    EXPECT_EQ(r.err, "dirvelox: --force is given only with --undo -- nothing was done (code 64)\n");
    EXPECT_EQ(e2e::Log(bbs), was);
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
}

TEST(Undo, AnUndoBesideARunningRunEndsWithCode25) {
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    // The run is held in the open of its date-change file, a FIFO.
    ASSERT_EQ(::mkfifo((bbs.main + "DATES.FIL").c_str(), 0644), 0);
    e2e::RunOpts opts;
    opts.program = DVX_PROGRAM_SEAM;
    opts.env = {{"DVX_SEAM_BLOCKING_OPEN", "DATES.FIL"}};
    // Opening a FIFO waits until its other end is opened, and nobody opens it here. The run
    // therefore stays alive for as long as the test needs it.
    Background run(bbs, {"/FDATES.FIL", "/Z", "/C!"}, opts);
    const pid_t pid = e2e::WaitInOpen(bbs.main, run.done);
    ASSERT_GT(pid, 0) << "the run never waited";
    // Has to come before the kill, because code 25 is expected only while the other run is still
    // alive.
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    ::kill(pid, SIGTERM);
    // With SIGTERM the run ends by an exit code, 128 + 15 = 143, unlike the SIGKILL test below,
    // which looks at the signal.
    EXPECT_EQ(run.Result().code, 128 + SIGTERM) << run.result.Describe();
    EXPECT_EQ(r.code, 25) << r.Describe();
    // Still the bytes of the first fix run: the held run had not yet written a list, and the undo
    // had to keep its hands off them.
    EXPECT_EQ(ListsOf(bbs).bytes, after.bytes);
    EXPECT_FALSE(e2e::Contains(e2e::Log(bbs), "--undo --")) << "the undo wrote no log line";
}

TEST(Undo, AsRootAListOfAnotherUserKeepsItsOwnerModeAndInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after);
    const std::string list = bbs.data + "UPLOADS.DIR";
    // Only the list changes hands; the main directory keeps its owner. Bytes written in place keep
    // 1234:1235, while a file made anew by root would belong to root.
    ASSERT_EQ(::chown(list.c_str(), 1234, 1235), 0);
    ASSERT_EQ(::chmod(list.c_str(), 0640), 0);
    const struct stat was = StatOf(list);
    e2e::RunResult r = e2e::Run(bbs, {"--undo"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), before.bytes[0]);
    const struct stat now = StatOf(list);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_uid, 1234u);
    EXPECT_EQ(now.st_gid, 1235u);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
}

// Killed in the write of each list in turn: the next start settles the
// list cut off to the form the run wrote, the lists before it stay put
// back, and the next --undo does the rest.
TEST(Undo, AnUndoKilledAtEachListWriteIsSettledByTheNextStart) {
    // Each round builds a BBS of its own and stops the undo at a different list, since a killed
    // undo leaves a state that the next round must not inherit.
    for (std::size_t cut = 0; cut < 3; cut++) {
        SCOPED_TRACE(kAreas[cut]);
        e2e::Bbs bbs;
        bbs.Chain();
        ThreeAreas(bbs);
        Lists before, after;
        FixRun(bbs, before, after);
        char real[PATH_MAX];
        // The path to hold at is given resolved, without symbolic links or dot parts.
        ASSERT_NE(::realpath((bbs.data + kAreas[cut] + ".DIR").c_str(), real), nullptr);
        const std::string fifo = bbs.root + "hold";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        e2e::RunOpts opts;
        opts.program = DVX_PROGRAM_SEAM;
        opts.env = {{"DVX_SEAM_HOLD_FIFO", fifo}, {"DVX_SEAM_HOLD_WRITE_TO", std::string(real)}};
        Background run(bbs, {"--undo"}, opts);
        // Getting the write end shows that the undo has reached the write of this list. It stays
        // open until after the kill, because closing it first would end the hold and let the undo
        // go on.
        int writer = e2e::OpenWriteEnd(fifo, run.done);
        ASSERT_GE(writer, 0) << "the undo never wrote " << real;
        const pid_t pid = e2e::ProcessIn(bbs.main);
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        ::close(writer);
        // SIGKILL cannot be caught, so the undo has no chance to tidy up. That is why its journal
        // must still be there for the next start.
        EXPECT_EQ(run.Result().signal, SIGKILL) << run.result.Describe();
        ASSERT_TRUE(bbs.HasData("DIRVELOX.UJN"));
        const std::string torn = bbs.GetData(std::string(kAreas[cut]) + ".DIR");
        // The list must match neither form. This proves that the kill fell inside the write and
        // not before or after it.
        EXPECT_NE(torn, after.bytes[cut]);
        EXPECT_NE(torn, before.bytes[cut]);

        // An ordinary run, not an undo: settling the journal belongs to every such start. /C!
        // leaves DVX-BU.ZIP and its record to the undo that follows.
        e2e::RunResult next = e2e::Run(bbs, {"/RA", "/C!"});
        EXPECT_EQ(next.code, 0) << next.Describe();
        EXPECT_FALSE(bbs.HasData("DIRVELOX.UJN"));
        // With cut = 1, UPLOADS was finished and holds its old bytes, GAMES was cut off and is
        // back in the run's form, and TEXTS was never reached and has that form too.
        for (std::size_t i = 0; i < 3; i++)
            EXPECT_EQ(bbs.GetData(std::string(kAreas[i]) + ".DIR"), i < cut ? before.bytes[i] : after.bytes[i])
                << kAreas[i];
        const std::string log = e2e::Log(bbs);
        // The journal names all 3 files whatever the cut, not just those already written.
        EXPECT_TRUE(e2e::Contains(log, "Settling " + bbs.data + "DIRVELOX.UJN, the journal of an "
                                       "interrupted undo (" + std::to_string(3) + " file(s))."))
            << log;
        EXPECT_TRUE(e2e::HasLine(log, bbs.data + kAreas[cut] + ".DIR was cut off in the undo's write and is "
                                      "as it was before the undo again."))
            << log;

        e2e::RunResult again = e2e::Run(bbs, {"--undo"});
        EXPECT_EQ(again.code, 0) << again.Describe();
        EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
        // With cut = 1 this reads "put back 2 file(s), 1 already as before". The killed undo never
        // marked the record undone, so every list is looked at again, unlike after a refused lock.
        EXPECT_TRUE(e2e::Contains(again.err, "put back " + std::to_string(3 - cut) + " file(s), " +
                                                 std::to_string(cut) + " already as before, 0 left"))
            << again.err;
    }
}

}  // namespace

namespace {

// ARJ is not read in-process: the table's extractor puts it out into a
// directory of the program's own, which goes afterwards.
TEST(Undo, AnArjArchivesCopiesAreExtractedIntoADirectoryOfItsOwn) {
    // The shell's exit status tells whether arj is on PATH. The test is skipped without it, since
    // both the backup and the undo need the program.
    if (::system("command -v arj >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs arj";
    e2e::Bbs bbs;
    bbs.Chain();
    ThreeAreas(bbs);
    Lists before, after;
    FixRun(bbs, before, after, {"/CARJ"});
    // The changed list makes the undo count entries against the extracted copy, so the discarded
    // count in the log covers that path as well.
    bbs.PutData("GAMES.DIR", WithUpload(after.bytes[1]));
    e2e::RunResult r = e2e::Run(bbs, {"/CARJ", "--undo", "--force"});
    EXPECT_EQ(r.code, 0) << r.Describe() << e2e::Log(bbs);
    EXPECT_EQ(ListsOf(bbs).bytes, before.bytes);
    // rfind with position 0 matches only at the start of a name, so this fails for any leftover
    // whose name begins with DIRVELOX.RST., whatever follows.
    for (const auto& e : std::filesystem::directory_iterator(bbs.data))
        EXPECT_NE(e.path().filename().string().rfind("DIRVELOX.RST.", 0), 0u) << e.path();
    EXPECT_FALSE(bbs.Has("DIRVELOX.WRK"));
    std::string left = e2e::Log(bbs);
    EXPECT_TRUE(e2e::Contains(left, "from DVX-BU.ARJ, discarding 1 entry added since.")) << left;
}

}  // namespace
