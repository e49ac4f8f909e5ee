// The name index of an area and the status look-ahead: a name made or
// removed by the program itself is seen at once, and the answers taken from
// the look-ahead are those of asking one file after the other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

class Names : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        char tmpl[] = "/tmp/dvxnameXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = std::string(tmpl) + "/";
        dos_area_begin();
    }
    void TearDown() override {
        dos_area_end();
        dos_sys = dos_sys_default;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The size of the file, or -1 when the layer says it is not there.
    long long size_of(const std::string& rel) {
        long long size = 0;
        int err = 0;
        if (!dos_regular_file_size(root + rel, size, err)) return -1;
        return size;
    }
};

// Counts the directory listings, to show when an index is read.
int opendirs = 0;
DIR* counting_opendir(const char* path) {
    ++opendirs;
    return dos_sys_default.opendir(path);
}

}  // namespace

TEST_F(Names, IndexSeesWhatTheProgramCreatesRenamesAndDeletes) {
    write_file(root + "other.zip", "1");
    write_file(root + "renamed.zip", "1234");
    EXPECT_EQ(size_of("NEW.ZIP"), -1);  // the index is read here

    // Created through the layer in another case: found under the DOS name.
    DosFile f;
    ASSERT_TRUE(f.open(root + "new.zip", "wb"));
    ASSERT_TRUE(f.write("abc", 3));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(size_of("NEW.ZIP"), 3);

    // Renamed into the directory by the verified copy.
    write_file(root + "moved.dir", "12345");
    mkdir((root + "sub").c_str(), 0755);
    EXPECT_EQ(size_of("SUB/MOVED.DIR"), -1);  // sub's index is read here
    int err = 0;
    ASSERT_TRUE(dos_copy_verified(root + "moved.dir", root + "sub", err)) << err;
    EXPECT_EQ(size_of("SUB/MOVED.DIR"), 5);

    // Given its DOS name by the layer: found under it in any case.
    EXPECT_EQ(size_of("RENAMED.ZIP"), 4);
    ASSERT_TRUE(dos_rename_case(root + "RENAMED.ZIP", err)) << err;
    EXPECT_EQ(size_of("Renamed.Zip"), 4);

    // Deleted through the layer: gone at once.
    ASSERT_TRUE(dos_delete(root + "NEW.ZIP", err)) << err;
    EXPECT_EQ(size_of("NEW.ZIP"), -1);
    EXPECT_FALSE(dos_exists(root + "new.zip"));
}

TEST_F(Names, IndexIsReadOncePerDirectoryAndArea) {
    for (int i = 0; i < 50; ++i) write_file(root + "f" + std::to_string(i) + ".zip", "x");
    dos_sys.opendir = counting_opendir;
    opendirs = 0;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(size_of("F" + std::to_string(i) + ".ZIP"), 1);
        EXPECT_EQ(size_of("MISSING" + std::to_string(i) + ".ZIP"), -1);
    }
    EXPECT_EQ(opendirs, 1);
    // Outside an area every miss reads its directory afresh.
    dos_area_end();
    opendirs = 0;
    EXPECT_EQ(size_of("F1.ZIP"), 1);
    EXPECT_EQ(size_of("F2.ZIP"), 1);
    EXPECT_EQ(opendirs, 2);
    dos_area_begin();
}

// An area's directory listed for its removals and additions is its index
// too: the pass's misses read it no second time. A name the program makes
// elsewhere leaves it; one made in it, or a command, has it read afresh.
TEST_F(Names, AnAreasListingIsItsIndexUntilTheProgramChangesANameInIt) {
    const std::string area = root + "area/", work = root + "work/";
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(area + "a.zip", "1");
    dos_sys.opendir = counting_opendir;
    opendirs = 0;
    std::vector<std::string> names, odd;
    ASSERT_TRUE(dos_dir_names(area, names, odd));
    DosFile f;
    ASSERT_TRUE(f.open(work + "area.dir", "wb"));  // the work copy of its list
    ASSERT_TRUE(f.close());
    opendirs = 1;  // the work directory was read for the new name's variants
    EXPECT_EQ(size_of("area/A.ZIP"), 1);
    EXPECT_EQ(size_of("area/GONE.ZIP"), -1);
    EXPECT_EQ(opendirs, 1) << "the listing served the misses";

    ASSERT_TRUE(f.open(area + "b.zip", "wb"));
    ASSERT_TRUE(f.write("22", 2));
    ASSERT_TRUE(f.close());
    opendirs = 0;
    EXPECT_EQ(size_of("area/B.ZIP"), 2);
    EXPECT_EQ(opendirs, 1) << "a name made in it has it read afresh";

    std::vector<std::string> again, odd_again;
    ASSERT_TRUE(dos_dir_names(area, again, odd_again));
    dos_names_changed();  // a command may have made anything
    write_file(area + "c.zip", "333");
    opendirs = 0;
    EXPECT_EQ(size_of("area/C.ZIP"), 3);
    EXPECT_EQ(opendirs, 1);

    // Outside an area a listing is no index.
    dos_area_end();
    std::vector<std::string> outside, odd_outside;
    ASSERT_TRUE(dos_dir_names(area, outside, odd_outside));
    dos_area_begin();
    write_file(area + "d.zip", "4444");
    EXPECT_EQ(size_of("area/D.ZIP"), 4);
}

// "." and the full path of the current directory, or a link to a
// directory, are one directory: read once.
TEST_F(Names, IndexIsReadOnceForEverySpellingOfADirectory) {
    write_file(root + "a.zip", "1");
    ASSERT_EQ(::symlink(root.c_str(), (root.substr(0, root.size() - 1) + ".link").c_str()), 0);
    dos_sys.opendir = counting_opendir;
    opendirs = 0;
    std::vector<std::string> variants;
    for (const std::string& dir : {root, root.substr(0, root.size() - 1) + ".link"}) {
        EXPECT_TRUE(dos_index_variants(dir, "A.ZIP", variants));
        EXPECT_EQ(variants, std::vector<std::string>{"a.zip"}) << dir;
    }
    EXPECT_EQ(opendirs, 1);
    ::unlink((root.substr(0, root.size() - 1) + ".link").c_str());
}

// The debug switch file is asked about at every log line: the name as
// written and a variant once found cost a status call; a variant not yet
// found is looked for at most once a second.
long long fake_now_ms;
int fake_clock(clockid_t, struct timespec* ts) {
    ts->tv_sec = static_cast<time_t>(fake_now_ms / 1000);
    ts->tv_nsec = static_cast<long>(fake_now_ms % 1000) * 1000000L;
    return 0;
}

TEST_F(Names, SwitchFileIsSeenAtOnceAsWrittenAndWithinASecondInAnotherCase) {
    dos_area_end();  // between areas, where no index helps
    dos_sys.opendir = counting_opendir;
    dos_sys.clock_gettime = fake_clock;
    fake_now_ms = 1000000;
    opendirs = 0;
    const std::string sw = root + "DEBUG.XXX";
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(dos_switch_file_exists(sw));
    EXPECT_EQ(opendirs, 1);
    write_file(sw, "");
    EXPECT_TRUE(dos_switch_file_exists(sw));
    ::unlink(sw.c_str());
    EXPECT_FALSE(dos_switch_file_exists(sw));

    write_file(root + "debug.xxx", "");
    fake_now_ms += 999;
    EXPECT_FALSE(dos_switch_file_exists(sw)) << "not looked for again yet";
    fake_now_ms += 1;
    EXPECT_TRUE(dos_switch_file_exists(sw));
    opendirs = 0;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(dos_switch_file_exists(sw));
    EXPECT_EQ(opendirs, 0);
    ::unlink((root + "debug.xxx").c_str());
    EXPECT_FALSE(dos_switch_file_exists(sw)) << "a variant's removal is seen at once";
    dos_switch_files_forget();
    dos_area_begin();
}

// Kept on purpose: a variant made behind the program's back during an area
// is seen from the next area on; a name made as asked is seen at once.
TEST_F(Names, NameMadeByOthersInAnotherCaseIsSeenWithTheNextArea) {
    write_file(root + "a.zip", "1");
    EXPECT_EQ(size_of("B.ZIP"), -1);
    write_file(root + "b.zip", "22");
    write_file(root + "C.ZIP", "333");
    EXPECT_EQ(size_of("B.ZIP"), -1);
    EXPECT_EQ(size_of("C.ZIP"), 3);
    dos_area_end();
    dos_area_begin();
    EXPECT_EQ(size_of("B.ZIP"), 2);
}

// The work disk gains a list with every area: its index is read once for
// the run and learns the names that the program makes there. A name that
// someone else makes there under the exact name is seen at once; only a case
// variant that someone else makes during the run is missed.
TEST_F(Names, WorkDiskIndexLivesThroughTheRunAndSeesExactNamesMadeByOthers) {
    write_file(root + "old.dir", "1");
    dos_keep_names(root);
    dos_sys.opendir = counting_opendir;
    opendirs = 0;
    for (int area = 0; area < 20; ++area) {
        dos_area_end();
        dos_area_begin();
        const std::string list = "AREA" + std::to_string(area) + ".DIR";
        EXPECT_FALSE(dos_exists(root + list));
        DosFile f;
        ASSERT_TRUE(f.open(root + list, "wb"));
        ASSERT_TRUE(f.write("ab", 2));
        ASSERT_TRUE(f.close());
        EXPECT_EQ(size_of(list), 2);
        EXPECT_EQ(size_of("area" + std::to_string(area) + ".dir"), 2) << "made by the program";
        EXPECT_EQ(size_of("OLD.DIR"), 1);
    }
    // A capital beyond the 32nd character: the name is learnt whole.
    const std::string stem(34, 'a');
    DosFile f;
    ASSERT_TRUE(f.open(root + stem + "LONG.DIR", "wb"));
    ASSERT_TRUE(f.write("abc", 3));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(size_of(stem + "long.dir"), 3) << "made by the program";
    EXPECT_EQ(opendirs, 1) << "the work disk was read again";
    // Another program makes a list under the exact name and a variant.
    write_file(root + "MADE.DIR", "333");
    write_file(root + "variant.dir", "4444");
    dos_area_end();
    dos_area_begin();
    EXPECT_EQ(size_of("MADE.DIR"), 3);
    EXPECT_TRUE(dos_exists(root + "MADE.DIR"));
    EXPECT_EQ(size_of("VARIANT.DIR"), -1) << "a variant made by others may be missed";
    // A name the program removes is gone; a command may have made anything.
    int err = 0;
    ASSERT_TRUE(dos_delete(root + "area3.dir", err)) << err;
    EXPECT_EQ(size_of("AREA3.DIR"), -1);
    dos_names_changed();
    EXPECT_EQ(size_of("VARIANT.DIR"), 4);
    dos_keep_names("");
}

// Counts the path calls that a look-up of a missing name makes.
int path_calls = 0;
int counting_lstat(const char* path, struct stat* st) {
    ++path_calls;
    return dos_sys_default.lstat(path, st);
}
int counting_stat(const char* path, struct stat* st) {
    ++path_calls;
    return dos_sys_default.stat(path, st);
}

// The data directory is read through a descriptor for the whole run: from
// area to area and outside areas it is read again only when it changed, so
// a variant that anyone makes there is found, and a name it lacks in every
// case costs no call at all.
TEST_F(Names, WatchedDirectoryIsReadAgainOnlyWhenItChanged) {
    write_file(root + "games.dir", "1");
    dos_area_end();
    // A listing taken within a tick of the last change is not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    dos_watch_names(root);
    dos_sys.opendir = counting_opendir;
    dos_sys.lstat = counting_lstat;
    dos_sys.stat = counting_stat;
    opendirs = path_calls = 0;
    for (int area = 0; area < 20; ++area) {
        dos_area_begin();
        EXPECT_FALSE(dos_exists(root + "GAMES.EXT"));
        EXPECT_TRUE(dos_exists(root + "GAMES.DIR"));
        dos_area_end();
    }
    EXPECT_EQ(opendirs, 0) << "read by its path";
    // Each area: the name as written, the variant found and its status;
    // none for the name that is not there in any case.
    EXPECT_EQ(path_calls, 20 * 3);
    // Someone else makes a variant: the directory's times moved.
    write_file(root + "games.ext", "22");
    EXPECT_TRUE(dos_exists(root + "GAMES.EXT"));
    std::string host;
    int err = 0;
    ASSERT_TRUE(dos_resolve(root + "GAMES.EXT", host, err));
    EXPECT_EQ(host, root + "games.ext");
    // And removes it again.
    ASSERT_EQ(::unlink((root + "games.ext").c_str()), 0);
    EXPECT_FALSE(dos_exists(root + "GAMES.EXT"));
    dos_sys = dos_sys_default;
    dos_watch_names("/nonexistent-dvx-dir/");
    dos_area_begin();
}

TEST_F(Names, CaseVariantsResolveToTheFirstInSortedOrder) {
    write_file(root + "b.Zip", "1");
    write_file(root + "B.zip", "22");
    write_file(root + "b.zip", "333");
    const std::string tail(36, 'x');
    write_file(root + tail + "Q.Zip", "4444");
    write_file(root + "N" + tail + ".zip", "55555");
    EXPECT_EQ(size_of("B.ZIP"), 2);  // "B.zip" sorts first
    EXPECT_EQ(size_of("b.zip"), 3);  // the exact name wins
    // Capitals far into a long name are kept as well.
    EXPECT_EQ(size_of(tail + "q.zip"), 4);
    EXPECT_EQ(size_of("n" + tail + ".ZIP"), 5);
    EXPECT_EQ(size_of(tail + "r.zip"), -1);
}

// The look-ahead answers exactly what asking one by one answers, whatever
// the case: present, missing, a case variant, a directory, a missing
// directory, a name given twice, a drive letter.
TEST_F(Names, LookAheadAnswersAsAskingOneByOne) {
    mkdir((root + "files").c_str(), 0755);
    mkdir((root + "files/adir.zip").c_str(), 0755);
    write_file(root + "files/here.zip", "1234");
    write_file(root + "files/lower.zip", "12");
    setenv("DVX_DRIVE_Q", root.c_str(), 1);
    std::vector<std::string> asked;
    for (int i = 0; i < 300; ++i) {
        asked.push_back(root + "files/HERE.ZIP");
        asked.push_back(root + "files/here.zip");
        asked.push_back(root + "files/LOWER.ZIP");
        asked.push_back(root + "files/GONE" + std::to_string(i) + ".ZIP");
        asked.push_back(root + "files/ADIR.ZIP");
        asked.push_back(root + "nodir/HERE.ZIP");
        asked.push_back("Q:\\FILES\\LOWER.ZIP");
        asked.push_back(root + "files/");
    }
    struct Said {
        bool ok;
        long long size;
        int err;
        bool operator==(const Said& o) const {
            return ok == o.ok && size == o.size && err == o.err;
        }
    };
    auto ask_all = [&] {
        std::vector<Said> said;
        for (const std::string& p : asked) {
            Said s{false, 0, 0};
            s.ok = dos_regular_file_size(p, s.size, s.err);
            said.push_back(s);
        }
        return said;
    };
    std::vector<Said> one_by_one = ask_all();
    dos_area_end();
    dos_area_begin();
    dos_status_ahead(asked);
    std::vector<Said> ahead = ask_all();
    unsetenv("DVX_DRIVE_Q");
    ASSERT_EQ(one_by_one.size(), ahead.size());
    for (std::size_t i = 0; i < asked.size(); ++i)
        EXPECT_TRUE(one_by_one[i] == ahead[i]) << asked[i];
    EXPECT_EQ(one_by_one[0].size, 4);
    EXPECT_EQ(one_by_one[2].size, 2);
    EXPECT_EQ(one_by_one[3].err, DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(one_by_one[4].err, DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(one_by_one[5].err, DOSERR_PATH_NOT_FOUND);
    EXPECT_EQ(one_by_one[6].size, 2);
    EXPECT_EQ(one_by_one[7].err, DOSERR_FILE_NOT_FOUND);
}

// A change by the program in the middle of a look-ahead drops it: the
// answers that follow are asked afresh.
TEST_F(Names, ChangeDuringLookAheadIsSeen) {
    write_file(root + "a.zip", "1");
    dos_status_ahead({root + "A.ZIP", root + "B.ZIP", root + "B.ZIP"});
    EXPECT_EQ(size_of("A.ZIP"), 1);
    DosFile f;
    ASSERT_TRUE(f.open(root + "b.zip", "wb"));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(size_of("B.ZIP"), 0);
    EXPECT_EQ(size_of("B.ZIP"), 0);
}

// A status call on its way (a round trip to a slow server) holds neither the
// end of the area nor the next area's look-ahead, and its directory handle
// stays open under it until it is done.
enum { FREE, INSIDE, LET_GO };
std::atomic<int> slow_call{FREE};
std::atomic<int> slow_errno{-1};
std::atomic<bool> slow_gave_up{false};
int slow_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    int free = FREE;
    if (std::strcmp(path, "SLOW.ZIP") != 0 || !slow_call.compare_exchange_strong(free, INSIDE))
        return dos_sys_default.fstatat(dirfd, path, st, flags);
    // Let go by the test; a test that cannot let go is failed, not hung.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slow_call.load() != LET_GO) {
        if (std::chrono::steady_clock::now() > limit) {
            slow_gave_up = true;
            break;
        }
        std::this_thread::yield();
    }
    int r = dos_sys_default.fstatat(dirfd, path, st, flags);
    slow_errno = r == 0 ? 0 : errno;
    return r;
}

template <class Done>
bool comes(Done done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST_F(Names, AnAreaEndsWithoutWaitingForAStatusCallOnItsWay) {
    dos_look_ahead_size(4);  // a thread asks, whatever the disk
    slow_call = FREE;
    slow_errno = -1;
    slow_gave_up = false;
    write_file(root + "SLOW.ZIP", "123");
    write_file(root + "A.ZIP", "1");
    dos_sys.fstatat = slow_fstatat;
    dos_status_ahead({root + "SLOW.ZIP"});
    ASSERT_TRUE(comes([] { return slow_call.load() == INSIDE; })) << "no thread asked";
    dos_area_end();
    dos_area_begin();
    dos_status_ahead({root + "A.ZIP"});
    EXPECT_EQ(size_of("A.ZIP"), 1);
    EXPECT_FALSE(slow_gave_up.load()) << "the end of the area waited for the call";
    slow_call = LET_GO;
    ASSERT_TRUE(comes([] { return slow_errno.load() >= 0; }));
    EXPECT_EQ(slow_errno.load(), 0) << "the call's directory handle was closed under it";
    dos_area_end();  // frees what the call held, once it has left
    dos_area_begin();
    dos_look_ahead_size(-2);
}

// On a slow disk the pool grows past its start (at most 4 threads) so that
// more calls are on their way at once, never more than the window of 64;
// the answers are those of asking one by one.
std::atomic<int> slow_inside{0}, slow_most{0};
int slow_disk_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    int now = ++slow_inside;
    for (int most = slow_most.load(); now > most && !slow_most.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --slow_inside;
    return dos_sys_default.fstatat(dirfd, path, st, flags);
}

TEST_F(Names, OnASlowDiskThePoolGrowsAndAnswersAsAskingOneByOne) {
    if (std::getenv("DVX_STAT_THREADS")) GTEST_SKIP() << "the pool's size is fixed";
    std::vector<std::string> asked;
    for (int i = 0; i < 640; ++i) {
        const std::string name = "F" + std::to_string(i) + ".ZIP";
        if (i % 5) write_file(root + (i % 7 ? name : "f" + std::to_string(i) + ".zip"),
                              std::string(static_cast<std::size_t>(i % 13), 'x'));
        asked.push_back(root + name);
    }
    std::vector<long long> one_by_one;
    for (const std::string& p : asked) {
        long long size = 0;
        int err = 0;
        one_by_one.push_back(dos_regular_file_size(p, size, err) ? size : -err);
    }
    dos_area_end();
    dos_area_begin();
    dos_sys.fstatat = slow_disk_fstatat;
    slow_most = 0;
    dos_status_ahead(asked);
    int most_early = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        long long size = 0;
        int err = 0;
        EXPECT_EQ(dos_regular_file_size(asked[i], size, err) ? size : -err, one_by_one[i]) << asked[i];
        if (i == 63) most_early = slow_most.load();
    }
    // Each answer asked alone costs a round trip: the climb starts early.
    EXPECT_GT(most_early, 4) << "the pool had not grown after 64 answers";
    EXPECT_GT(slow_most.load(), 4) << "the pool did not grow";
    // At most the pool's 64 threads, and the asking thread, which asks a name
    // itself when its answer is not in yet.
    EXPECT_LE(slow_most.load(), 64 + 1);
}
