// A real interruption: a run on a generated BBS is killed with SIGKILL (the
// program and every archiver it started, as a power loss would) at moments
// spread over the backup, the pass and the final move, with the backup and
// without it (/C!), and the BBS is started again. Whatever the moment, every
// list ends as it was or as a whole run makes it, and nothing of the run
// stays in the data directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

const std::vector<std::string> kArgs = {"/S", "/D", "/U1", "/Z"};
constexpr unsigned kAreas = 40;
constexpr unsigned kEntries = 300;

// A BBS written by mkbbs; the program runs in its main directory.
struct Tree {
    e2e::Bbs bbs;
    std::vector<std::string> lists;  // the area lists, by name
    std::map<std::string, std::string> original;  // the data directory's files

    Tree() {
        bbs.main = bbs.root + "bbs/";
        bbs.data = bbs.main + "DATA/";
        std::string cmd = std::string(DVX_TOOLS_DIR) + "/mkbbs " + bbs.main + " --areas " +
                          std::to_string(kAreas) + " --entries-per-area " + std::to_string(kEntries) +
                          " >/dev/null";
        if (std::system(cmd.c_str()) != 0) fx::FixtureFault("mkbbs failed");
        original = Files(bbs.data);
        for (const auto& [name, bytes] : original)
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DIR") == 0) lists.push_back(name);
    }

    static std::map<std::string, std::string> Files(const std::string& dir) {
        std::map<std::string, std::string> files;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return files;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            files[n] = fx::ReadFile(dir + n);
        }
        ::closedir(d);
        return files;
    }
};

// A list with the clock taken out: the daten field of every record, which
// the run fills from the time of day.
std::string WithoutClock(std::string list) {
    for (std::size_t off = 0; off + fx::kEntrySize <= list.size(); off += fx::kEntrySize)
        list.replace(off + fx::up::daten, 4, 4, '\0');
    return list;
}

// Every file below `dir` whose name holds `part`.
void FindNamed(const std::string& dir, const std::string& part, std::vector<std::string>& found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string path = dir + n;
        if (n.find(part) != std::string::npos) found.push_back(path);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) FindNamed(path + "/", part, found);
    }
    ::closedir(d);
}

// ---- Watching a run --------------------------------------------------------------------
struct Watch {
    const Tree& tree;
    std::map<std::string, long long> changed;  // the lists' status-change times before

    explicit Watch(const Tree& t) : tree(t) {
        for (const auto& n : tree.lists) changed[n] = Changed(tree.bbs.data + n);
    }
    static long long Changed(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec
                                              : 0;
    }
    bool Exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
    // A restore directory of the recovery is in the data directory.
    bool Restoring() const {
        for (const auto& e : std::filesystem::directory_iterator(tree.bbs.data))
            if (e.path().filename().string().rfind("DIRVELOX.RST.", 0) == 0) return true;
        return false;
    }
    // Rewritten lists on the work disk (the main directory).
    std::size_t Built() const {
        std::size_t n = 0;
        for (const auto& l : tree.lists) n += Exists(tree.bbs.main + l);
        return n;
    }
    // Lists the final move has begun to write in the data directory.
    std::size_t Moved() const {
        std::size_t n = 0;
        for (const auto& [l, when] : changed) n += Changed(tree.bbs.data + l) != when;
        return n;
    }
    // The move's journal is on disk whole: the lists are written next.
    bool Sealed() const {
        std::string j = fx::ReadFile(tree.bbs.data + "DIRVELOX.JNL");
        return j.size() >= 24 && j.compare(j.size() - 24, 8, "DVXJEND1") == 0;
    }
};

struct Moment {
    const char* what;
    const char* phase;
    std::function<bool(const Watch&)> reached;
};

const std::vector<Moment>& Moments() {
    const std::size_t half = kAreas / 2;
    static const std::vector<Moment> all = {
        {"the marker has been written", "backup",
         [](const Watch& w) { return w.Exists(w.tree.bbs.main + "DIRVELOX.BUP"); }},
        {"the archiver has begun the archive", "backup",
         [](const Watch& w) { return w.Exists(w.tree.bbs.main + "DVX-BU.zip"); }},
        {"the first list is being rewritten", "pass", [](const Watch& w) { return w.Built() >= 1; }},
        {"half the lists are rewritten", "pass", [half](const Watch& w) { return w.Built() >= half; }},
        {"the journal is on disk", "final move", [](const Watch& w) { return w.Sealed(); }},
        {"the first list is being written", "final move", [](const Watch& w) { return w.Moved() >= 1; }},
        {"half the lists are being written", "final move",
         [half](const Watch& w) { return w.Moved() >= half; }},
    };
    return all;
}

// Starts the program in the tree and kills it, with every process it
// started, once `moment` is reached. False when the run ended first.
bool RunAndKill(const Tree& tree, const Moment& moment, const std::vector<std::string>& args) {
    Watch watch(tree);
    std::vector<std::string> argv_s = {e2e::DefaultProgram(false)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = e2e::RunEnvironment({});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = tree.bbs.root + "killed.out";

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 ||
            ::chdir(tree.bbs.main.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return false;
    ::setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool killed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        if (moment.reached(watch)) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        ::usleep(100);
    }
    if (!killed) ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The archivers it started die with it; wait until none is left.
    while (::kill(-pid, 0) == 0) ::usleep(1000);
    return killed;
}

// Every list as it was or as a whole run makes it; nothing else in the data
// directory; no unfinished copy anywhere in the tree, no work copy left.
void ExpectSound(const Tree& tree, const std::map<std::string, std::string>& processed) {
    std::map<std::string, std::string> now = Tree::Files(tree.bbs.data);
    std::set<std::string> names, want;
    for (const auto& [n, b] : now) names.insert(n);
    for (const auto& [n, b] : tree.original) want.insert(n);
    EXPECT_EQ(names, want) << "the data directory holds what it held, nothing more";
    for (const auto& l : tree.lists) {
        if (!now.count(l)) continue;
        const std::string& got = now.at(l);
        EXPECT_TRUE(got == tree.original.at(l) || WithoutClock(got) == WithoutClock(processed.at(l)))
            << l << " is neither its original nor its processed form";
    }
    EXPECT_EQ(now["DIRS.DAT"], tree.original.at("DIRS.DAT"));
    std::vector<std::string> copies;
    FindNamed(tree.bbs.root, ".dvxcopy-", copies);
    EXPECT_TRUE(copies.empty()) << copies.size() << " unfinished copies, e.g. " << copies.front();
    EXPECT_FALSE(tree.bbs.Has("DIRVELOX.BUP"));
    for (const auto& l : tree.lists) EXPECT_FALSE(tree.bbs.Has(l)) << "a work copy of the cut-off run: " << l;
}

TEST(Interruption, ARunKilledAtAnyMomentLeavesEveryListAsItWasOrFullyProcessed) {
    std::map<std::string, std::string> processed;
    {
        Tree ref;
        e2e::RunResult r = e2e::Run(ref.bbs, kArgs);
        ASSERT_EQ(r.code, 0) << r.Describe();
        for (const auto& l : ref.lists) processed[l] = ref.bbs.GetData(l);
        ASSERT_NE(WithoutClock(processed[ref.lists[0]]), WithoutClock(ref.original[ref.lists[0]]))
            << "the run must change the lists for the test to tell the forms apart";
    }

    std::set<std::string> phases_hit;
    std::vector<std::string> no_backup = kArgs;
    no_backup.push_back("/C!");
    for (const std::vector<std::string>* args : std::vector<const std::vector<std::string>*>{&kArgs, &no_backup}) {
        const bool backup = args == &kArgs;
        for (const Moment& m : Moments()) {
            if (!backup && std::string(m.phase) == "backup") continue;
            SCOPED_TRACE(std::string(m.what) + (backup ? "" : ", without a backup"));
            Tree tree;
            bool hit = RunAndKill(tree, m, *args);
            if (hit) phases_hit.insert(m.phase);
            else std::fprintf(stderr, "[   NOTE   ] the run ended before: %s\n", m.what);

            // The next start: the journal settled, then a crash recovery when
            // the marker is there (code 7 without an archive, 5 with one that
            // the kill left half-made).
            e2e::RunResult again = e2e::Run(tree.bbs, *args);
            const bool half_made = std::string(m.phase) == "backup" && again.code == 5;
            EXPECT_TRUE(again.code == 0 || again.code == 7 || half_made) << again.Describe();
            ExpectSound(tree, processed);

            if (std::string(m.what) == "the first list is being written") {
                // And after a final move cut off, the BBS runs normally again.
                e2e::RunResult normal = e2e::Run(tree.bbs, *args);
                EXPECT_EQ(normal.code, 0) << normal.Describe();
                ExpectSound(tree, processed);
                for (const auto& l : tree.lists)
                    EXPECT_EQ(WithoutClock(tree.bbs.GetData(l)), WithoutClock(processed[l])) << l;
            }
        }
    }
    // The recovery itself cut off, while it extracts and while it puts lists
    // back: the start after it still leaves every list sound.
    const std::vector<Moment> recovery = {
        {"the recovery extracts", "recovery",
         [](const Watch& w) { return w.Restoring(); }},
        {"the recovery puts a list back", "recovery", [](const Watch& w) { return w.Moved() >= 1; }},
    };
    for (const Moment& m : recovery) {
        SCOPED_TRACE(m.what);
        Tree tree;
        ASSERT_TRUE(RunAndKill(tree, Moments()[6], kArgs)) << "the move was not cut off";
        if (RunAndKill(tree, m, kArgs)) phases_hit.insert(m.phase);
        else std::fprintf(stderr, "[   NOTE   ] the recovery ended before: %s\n", m.what);
        e2e::RunResult again = e2e::Run(tree.bbs, kArgs);
        EXPECT_TRUE(again.code == 0 || again.code == 7) << again.Describe();
        ExpectSound(tree, processed);
    }
    EXPECT_EQ(phases_hit, (std::set<std::string>{"backup", "pass", "final move", "recovery"}))
        << "every phase must have been interrupted at least once";
}

}  // namespace
