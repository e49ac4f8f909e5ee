// The final move and the deletion by pattern, with failures made through the
// system-call seam; and a rewritten list whose writing fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

// Adds nothing to its base: the bbs_ tree comes from InBbsMain, and gtest builds a new fixture
// object for each case.
class MoveTest : public InBbsMain {};

// Fails the write after `writes_left` more; the ones after it succeed again.
int writes_left;
ssize_t FailAfter(int fd, const void* buf, size_t n) {
    // The test reads the counter before lowering it, so 0 fails the very next write. With 2, two
    // writes pass, the third fails, and the negative values that follow let later writes through.
    if (writes_left-- == 0) {
        errno = ENOSPC;
        return -1;
    }
    // Goes straight to the system call: dos_sys.write points at this function while the seam is in
    // place, so calling it here would recurse.
    return ::write(fd, buf, n);
}

// Only UPLOADS.DIR is registered through Rewritten. STALE.DIR lies in both directories with
// different bytes, so a move that went by pattern instead of by registration would show up in
// either place.
TEST_F(MoveTest, MovesExactlyTheRegisteredListsAndDeletesTheirSources) {
    fx::WriteFile(bbs_.work + "UPLOADS.DIR", "new uploads");
    fx::WriteFile(bbs_.work + "STALE.DIR", "an earlier run's list");
    // The lower-case name differs from the work copy's, so the move has to find the existing list
    // whatever its case.
    bbs_.PutData("uploads.dir", "old uploads");
    bbs_.PutData("STALE.DIR", "current stale");
    ASSERT_EQ(chmod((bbs_.work + "UPLOADS.DIR").c_str(), 0444), 0);
    Rewritten("UPLOADS.DIR");
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    EXPECT_EQ(bbs_.GetData("uploads.dir"), "new uploads");
    // Fails only when both spellings exist with different bytes, which would mean a second list
    // was created beside the old one.
    EXPECT_FALSE(bbs_.HasData("UPLOADS.DIR") && bbs_.HasData("uploads.dir") &&
                 bbs_.GetData("UPLOADS.DIR") != bbs_.GetData("uploads.dir"));
    EXPECT_FALSE(fx::FileExists(bbs_.work + "UPLOADS.DIR"));  // read-only, still deleted
    EXPECT_EQ(bbs_.GetData("STALE.DIR"), "current stale");
    EXPECT_TRUE(fx::FileExists(bbs_.work + "STALE.DIR"));
    EXPECT_EQ(LogText(), "");
}

TEST_F(MoveTest, ACopyThatFailsKeepsItsSourceAndTheOldList) {
    fx::WriteFile(bbs_.work + "UPLOADS.DIR", "new uploads");
    fx::WriteFile(bbs_.work + "GAMES.DIR", "new games");
    bbs_.PutData("UPLOADS.DIR", "old uploads");
    bbs_.PutData("GAMES.DIR", "old games");
    Rewritten("UPLOADS.DIR");
    Rewritten("GAMES.DIR");
    writes_left = 0;  // the first list's copy cannot be written
    dos_sys.write = FailAfter;
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    // The table is global to the process, so it is restored before the checks; later cases would
    // otherwise write through FailAfter.
    dos_sys = dos_sys_default;
    EXPECT_EQ(bbs_.GetData("UPLOADS.DIR"), "old uploads");
    EXPECT_EQ(fx::ReadFile(bbs_.work + "UPLOADS.DIR"), "new uploads");
    std::string log = LogText();
    EXPECT_TRUE(e2e::Contains(log, "ERR: Could not copy " + bbs_.work + "UPLOADS.DIR to ")) << log;
    EXPECT_TRUE(e2e::Contains(log, "Make certain to manually copy the new *.DIR files to your "
                                   "DATA dir!\r\n"))
        << log;
}

TEST_F(MoveTest, NothingIsMovedOntoItself) {
    bbs_.PutData("UPLOADS.DIR", "the only copy");
    Rewritten("UPLOADS.DIR");
    // Source and target are the same directory here, so copying and then deleting the source would
    // destroy the list.
    FinalMove(bbs_.data, StripNewline(bbs_.data));
    EXPECT_EQ(bbs_.GetData("UPLOADS.DIR"), "the only copy");
}

TEST_F(MoveTest, DeleteFilesTakesNormalAndReadOnlyFilesButNotHiddenOnes) {
    fx::WriteFile(bbs_.work + "A.DIR", "a");
    fx::WriteFile(bbs_.work + "B.DIR", "b");
    fx::WriteFile(bbs_.work + ".HIDDEN.DIR", "h");
    fx::WriteFile(bbs_.work + "C.TXT", "c");
    // A directory whose name fits the pattern, to show that the deletion takes files only.
    fx::MakeDirs(bbs_.work + "D.DIR");
    ASSERT_EQ(chmod((bbs_.work + "B.DIR").c_str(), 0444), 0);
    DeleteFiles(bbs_.work, "*.DIR");
    EXPECT_FALSE(fx::FileExists(bbs_.work + "A.DIR"));
    EXPECT_FALSE(fx::FileExists(bbs_.work + "B.DIR"));
    EXPECT_TRUE(fx::FileExists(bbs_.work + ".HIDDEN.DIR"));
    EXPECT_TRUE(fx::FileExists(bbs_.work + "C.TXT"));
    EXPECT_TRUE(fx::FileExists(bbs_.work + "D.DIR"));
}

// ---- A rewritten list whose writing fails ---------------------------------

std::string failing_list;
// Picks its victim by path, not by count, so the failure hits one list however many writes the run
// makes before it.
ssize_t FailForList(int fd, const void* buf, size_t n) {
    char path[4096];
    ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    // readlink does not end its result with a null byte, so the string is built from the returned
    // length.
    if (len > 0 && std::string(path, static_cast<std::size_t>(len)) == failing_list) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}

// A whole run in the child of a death test, with the seam in place.
[[noreturn]] void RunInChild(const std::string& dir, std::vector<std::string> args) {
    // 99 differs from the exit code the test expects, so a failed set-up cannot pass for the
    // failure being tested.
    if (chdir(dir.c_str()) != 0) std::_Exit(99);
    setenv("COMSPEC", "/bin/sh", 1);
    dos_sys.write = FailForList;
    // The pointers refer into args, which this function holds by value, so they stay valid for the
    // whole run.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    DirveloxMain(static_cast<int>(args.size()), argv.data());
}

TEST(PassWriteFailure, AListWhoseWriteFailsIsNotMovedAndTheOthersAre) {
    e2e::Bbs bbs;
    bbs.Chain();
    std::string up = bbs.Area("UPLOADS"), games = bbs.Area("GAMES");
    bbs.PutAreaFile("UPLOADS", "A.ZIP", 10);
    bbs.PutAreaFile("GAMES", "B.ZIP", 20);
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads", "UPLOADS", up),
                                          fx::DirRec("Games", "GAMES", games)}));
    std::string old_up = fx::AreaList({fx::Entry("A.ZIP", "a", "01/05/95", "SYSOP #1", 0, 1, 0, 99, UPLOADS_SIZE)},
                                      UPLOADS_SIZE);
    std::string old_games =
        fx::AreaList({fx::Entry("B.ZIP", "b", "01/05/95", "SYSOP #1", 0, 1, 0, 99, UPLOADS_SIZE)},
                     UPLOADS_SIZE);
    bbs.PutData("UPLOADS.DIR", old_up);
    bbs.PutData("GAMES.DIR", old_games);
    // Set before the child starts, because FailForList reads it there.
    failing_list = bbs.work + "GAMES.DIR";
    std::string wswitch = "/W" + bbs.work;

    char old[4096];
    ASSERT_EQ(getcwd(old, sizeof old), old);
    EXPECT_EXIT(RunInChild(bbs.main, {"dirvelox", "/S", "/C!", wswitch}),
                ::testing::ExitedWithCode(8), "");
    ASSERT_EQ(chdir(old), 0);

    EXPECT_EQ(bbs.GetData("GAMES.DIR"), old_games);
    // The work copy that could not be written must be gone too, not left behind half-made.
    EXPECT_FALSE(fx::FileExists(bbs.work + "GAMES.DIR"));
    std::string new_up = bbs.GetData("UPLOADS.DIR");
    ASSERT_EQ(new_up.size(), 2 * UPLOADS_SIZE);
    EXPECT_EQ(fx::FieldText(new_up, 0, 13), "|MARKER|");
    // The second record starts at UPLOADS_SIZE, after the marker. The 10 is the number given to
    // PutAreaFile for A.ZIP, where the old entry was built with 99, so this is the rewritten list.
    EXPECT_EQ(fx::U32(new_up, UPLOADS_SIZE + 140), 10u);
    std::string log = e2e::Log(bbs);
    std::string shown = bbs.work;  // as the switch gave it: upper case
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char& c : shown) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(e2e::Contains(log, "ERR: Could not write " + shown +
                                       "GAMES.DIR -- its area keeps its list.\r\n"))
        << log;
}

}  // namespace
