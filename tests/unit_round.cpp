// A list the BBS wrote after the pass read it: the final move refuses it, and
// the rounds after the move work on it again. A node is played through the
// system-call seam: it writes the list just before the run's lock on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"
#include "fixtures.h"
#include "unit_in_bbs.h"

namespace {

constexpr std::uint32_t kReal = 7;  // each area file's real size

std::string Upload(const std::string& file, std::uint32_t size) {
    return fx::Entry(file, "An upload", "01/05/95", "SYSOP #1", 0, 1, 789300000u, size,
                     UPLOADS_SIZE);
}

// The node: at the locks of the list whose numbers are in `Adds`, it first
// appends an upload, as a node does under its own lock.
std::string ListPath;
ino_t ListInode = 0;
int Locks = 0, Adds = 0;
std::set<int> AddAt;
int TruncatesToFail = 0;

bool IsList(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_ino == ListInode;
}

void NodeAppends() {
    std::string list = fx::ReadFile(ListPath);
    list += Upload("NODE" + std::to_string(++Adds) + ".ZIP", 1);
    fx::PutU32(list, fx::up::numbytes, fx::U32(list, fx::up::numbytes) + 1);
    fx::WriteFile(ListPath, list);
}

int NodeFlock(int fd, int op) {
    if ((op & LOCK_EX) && IsList(fd) && AddAt.count(++Locks)) NodeAppends();
    return ::flock(fd, op);
}

int FailingTruncate(int fd, off_t length) {
    if (TruncatesToFail > 0 && IsList(fd)) {
        TruncatesToFail--;
        errno = EIO;
        return -1;
    }
    return ::ftruncate(fd, length);
}

class Rounds : public InBbsMain {
protected:
    void SetUp() override {
        InBbsMain::SetUp();
        Locks = Adds = 0;
        AddAt.clear();
        TruncatesToFail = 0;
        WorkDisk = bbs_.work;
    }

    // UPLOADS with two entries; the pass's rewrite on the work disk, and the
    // list already changed by the BBS since the pass read it.
    void Prepare(std::uint32_t listed_size) {
        const std::string path = bbs_.AddArea(
            "UPLOADS", fx::AreaList({Upload("A.ZIP", listed_size), Upload("B.ZIP", listed_size)},
                                    UPLOADS_SIZE));
        bbs_.PutAreaFile("UPLOADS", "A.ZIP", kReal);
        bbs_.PutAreaFile("UPLOADS", "B.ZIP", kReal);
        area_path_ = path;
        std::string rec = fx::DirRec("Uploads", "UPLOADS", path);
        std::memcpy(&dir_, rec.data(), sizeof dir_);
        m_.FixSize = 1;
        m_.Write = 1;
        fx::WriteFile(bbs_.work + "UPLOADS.DIR", "the pass's rewrite");
        Rewritten("UPLOADS.DIR");
        RoundArea("UPLOADS.DIR", m_, dir_);
        SeenList("UPLOADS.DIR", DosFileId(), 0, false);  // not what the list is now
        ListPath = bbs_.data + "UPLOADS.DIR";
        struct stat st;
        ASSERT_EQ(::stat(ListPath.c_str(), &st), 0);
        ListInode = st.st_ino;
    }
    MainSettings m_;
    DirectoryRec dir_;
    std::string area_path_;
};

// Entry `k` of `list`, its size field `size`.
std::string EntryAs(const std::string& list, std::size_t k, std::uint32_t size) {
    std::string e = fx::Record(list, k, UPLOADS_SIZE);
    fx::PutU32(e, fx::up::numbytes, size);
    return e;
}

// The lock numbers: 1 is the move's, then two for each round (the short
// read that asks for the files' status, then the hold of the write).
TEST_F(Rounds, EachOutcomeOfTheRounds) {
    struct Case {
        const char* what;
        std::uint32_t listed;       // the size the list gives each entry
        std::set<int> node_before;  // the locks a node's upload comes before
        int truncates_fail;
        bool fixed;                 // the list holds its fixes after the run
        const char* said;           // after the list's path
        const char* before_path = "";
    } cases[] = {
        {"written in the first round", 1, {}, 0, true, "took 1 round(s): it is written with its fixes."},
        {"an upload between the status and the hold", 1, {3}, 0, true,
         "took 2 round(s): it is written with its fixes."},
        {"an upload before every hold", 1, {3, 5, 7}, 0, false,
         "was still changing after 3 round(s)."},
        {"a write that fails", 1, {}, 1, false, "failed (write fault) -- it keeps the BBS's form.",
         "ERR: The write of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Prepare(c.listed);
        AddAt = c.node_before;
        TruncatesToFail = c.truncates_fail;
        dos_sys.flock = NodeFlock;
        dos_sys.ftruncate = FailingTruncate;
        const std::string before = bbs_.GetData("UPLOADS.DIR");
        const std::size_t logged = LogText().size();
        FinalMove(bbs_.work, StripNewline(bbs_.data));
        dos_sys = dos_sys_default;

        const std::string got = bbs_.GetData("UPLOADS.DIR");
        const std::string log = LogText().substr(logged);
        EXPECT_TRUE(e2e::Contains(log, c.before_path + ListPath + " " + c.said)) << log;
        const std::size_t entries = 2 + static_cast<std::size_t>(Adds);
        ASSERT_EQ(got.size(), (entries + 1) * UPLOADS_SIZE) << "every node entry is kept";
        EXPECT_EQ(fx::U32(got, fx::up::numbytes), entries);
        for (std::size_t k = 1; k <= 2; ++k)
            EXPECT_EQ(fx::Record(got, k, UPLOADS_SIZE),
                      EntryAs(before, k, c.fixed ? kReal : c.listed))
                << "entry " << k;
        for (int n = 1; n <= Adds; ++n)
            EXPECT_EQ(fx::FieldText(fx::Record(got, 2 + n, UPLOADS_SIZE), fx::up::filename,
                                    fx::up::filename_len),
                      "NODE" + std::to_string(n) + ".ZIP");
        EXPECT_EQ(ListsFailed, c.fixed ? 0 : 1);
        EXPECT_EQ(ListsReplacedInRounds().size(), c.fixed ? 1u : 0u);
        if (c.fixed) {
            EXPECT_EQ(fx::FieldText(got, fx::up::filename, fx::up::filename_len), "|MARKER|");
            const std::string replaced = ListsReplacedInRounds()[0].bytes;
            EXPECT_EQ(replaced.size(), got.size()) << "the BBS's form the round read";
            EXPECT_EQ(fx::Record(replaced, 1, UPLOADS_SIZE), fx::Record(before, 1, UPLOADS_SIZE));
        }
        if (!c.fixed) {
            EXPECT_TRUE(e2e::Contains(log, "ERR: " + ListPath + " was changed by the BBS during "
                                           "this run -- it is not replaced"))
                << log;
        }
        EXPECT_FALSE(fx::FileExists(bbs_.work + "UPLOADS.DIR")) << "the work copy goes";
    }
}

// The journal at the journal's name after a round is the round's: the
// list's old and new forms, marked through to the move's end.
TEST_F(Rounds, TheRoundsJournalHoldsTheListAndTheMovesEnd) {
    Prepare(1);
    const std::string before = bbs_.GetData("UPLOADS.DIR");
    FinalMove(bbs_.work, StripNewline(bbs_.data));
    DosJournal j;
    DosJournalState state = DOS_JOURNAL_NONE;
    DosOwnFault fault = DOS_OWN_OK;
    int err = 0;
    ASSERT_TRUE(j.open_sealed(bbs_.data + "DIRVELOX.JNL", state, fault, err));
    ASSERT_EQ(state, DOS_JOURNAL_SEALED);
    EXPECT_TRUE(j.finished());
    ASSERT_EQ(j.entries().size(), 1u);
    const DosJournalEntry& e = j.entries()[0];
    EXPECT_EQ(e.name, "UPLOADS.DIR");
    EXPECT_EQ(e.old_size, static_cast<long long>(before.size()));
    EXPECT_EQ(e.new_size, static_cast<long long>(bbs_.GetData("UPLOADS.DIR").size()));
    EXPECT_TRUE(e.begun && e.started && e.ended);
    j.forget();
}

// The pass's answers go with its area; what it counted as missing stays, so
// that the round counts a file gone since the pass saw it, and none twice.
TEST_F(Rounds, ARoundCountsTheFilesGoneSinceThePassAndNoneThePassCounted) {
    Prepare(kReal);
    TellForget();
    long long size = 0;
    int err = 0;
    ASSERT_EQ(::unlink((area_path_ + "B.ZIP").c_str()), 0);
    EXPECT_TRUE(EntryFileStatus(area_path_ + "A.ZIP", size, err));
    EXPECT_FALSE(EntryFileStatus(area_path_ + "B.ZIP", size, err));
    TellCount(TELL_FILES_NOT_FOUND);  // as the pass counts it
    AreaAnswersDone();
    ASSERT_EQ(::unlink((area_path_ + "A.ZIP").c_str()), 0);

    FinalMove(bbs_.work, StripNewline(bbs_.data));
    EXPECT_TRUE(e2e::Contains(LogText(), ListPath + " took 1 round(s)")) << LogText();
    EXPECT_TRUE(e2e::Contains(TellSummary(), " 2 file(s) not found in 1 area(s)")) << TellSummary();
    TellForget();
}

}  // namespace
