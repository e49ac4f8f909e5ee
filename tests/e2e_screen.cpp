// The processing screen as a sysop sees it: the program run on an 80x25
// terminal (a tmux pane), the pane read back cell by cell with its colours.
// Runs without tmux are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_util.h"

namespace {

// ---- A private tmux server with one 80x25 pane ----------------------------------
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// Each pane has a tmux server of its own: a new session on the socket of a
// server that is still shutting down would be lost with it. The socket lies
// in the test's tree, which goes with the test, rather than in /tmp.
int pane_count = 0;

struct Pane {
    std::string socket;
    explicit Pane(const e2e::Bbs& bbs) : socket(bbs.root + "tmux-" + std::to_string(++pane_count)) {}

    std::string Tmux(const std::string& args) const {
        return Output("env -u TMUX tmux -S " + Quote(socket) + " -f /dev/null " + args + " 2>&1");
    }
    // Starts `script` (a shell script file) in a fresh 80x25 pane.
    void Start(const std::string& script) const {
        Tmux("new-session -d -s s -x 80 -y 25 " + Quote("sh " + Quote(script)));
    }
    std::string Capture() const { return Tmux("capture-pane -t s -e -p"); }
    bool CursorVisible() const { return Tmux("display -p -t s '#{cursor_flag}'") == "1\n"; }
    ~Pane() { Tmux("kill-server"); }
};

// A cell as the pane shows it: its character (UTF-8) and its text colour as a
// PC colour number (the terminal's default counting as 7).
struct Cell {
    std::string ch = " ";
    int colour = 7;
};
using Screen = std::vector<std::vector<Cell>>;

void ApplySgr(const std::string& params, int& colour) {
    static const int kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::stringstream ss(params.empty() ? "0" : params);
    std::string p;
    while (std::getline(ss, p, ';')) {
        const int v = p.empty() ? 0 : std::atoi(p.c_str());
        if (v == 0 || v == 39) colour = 7;
        if (v >= 30 && v <= 37) colour = kPc[v - 30];
        if (v >= 90 && v <= 97) colour = kPc[v - 90] + 8;
    }
}

Screen Parse(const std::string& capture) {
    Screen screen(25, std::vector<Cell>(80));
    int colour = 7;
    std::size_t line = 0, col = 0;
    for (std::size_t i = 0; i < capture.size() && line < 25;) {
        const unsigned char c = static_cast<unsigned char>(capture[i]);
        if (c == '\n') {
            ++line;
            col = 0;
            ++i;
        } else if (c == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
            std::size_t end = capture.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
            if (end == std::string::npos) break;
            if (capture[end] == 'm') ApplySgr(capture.substr(i + 2, end - i - 2), colour);
            i = end + 1;
        } else {
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (col < 80) screen[line][col++] = Cell{capture.substr(i, len), colour};
            i += len;
        }
    }
    return screen;
}

std::string TextAt(const Screen& s, int col, int line, std::size_t len) {
    std::string t;
    for (std::size_t i = 0; i < len; ++i) t += s[line - 1][col - 1 + i].ch;
    return t;
}

// The colour of `len` cells, or -1 when they differ.
int ColourAt(const Screen& s, int col, int line, std::size_t len) {
    const int c = s[line - 1][col - 1].colour;
    for (std::size_t i = 1; i < len; ++i)
        if (s[line - 1][col - 1 + i].colour != c) return -1;
    return c;
}

std::string LineText(const Screen& s, int line) { return TextAt(s, 1, line, 80); }

bool WaitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// ---- The BBS -----------------------------------------------------------------------
// Two areas: Uploads with three entries, Games with 1000, whose count takes
// four columns.
void TwoAreas(const e2e::Bbs& bbs) {
    bbs.Chain();
    const std::string up = bbs.Area("UPLOADS");
    const std::string games = bbs.Area("GAMES");
    bbs.PutData("DIRS.DAT", fx::DirsDat({fx::DirRec("Uploads of the month", "UPLOADS", up),
                                         fx::DirRec("Games", "GAMES", games, fx::kMaskNoSizeCheck)}));
    std::vector<std::string> few, many;
    for (const char* n : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}) {
        few.push_back(fx::Entry(n, "a file", "01/05/95", "SYSOP #1", 0, 1, 0, 10));
        bbs.PutAreaFile("UPLOADS", n, 10);
    }
    for (int i = 1; i <= 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "G%04d.ZIP", i);
        many.push_back(fx::Entry(name, "a game", "01/05/95", "SYSOP #1", 0, 1, 0, 10));
    }
    bbs.PutData("UPLOADS.DIR", fx::AreaList(few));
    bbs.PutData("GAMES.DIR", fx::AreaList(many));
}

// A script for the pane: runs the program in main/ with a terminal on all
// three standard files, then notes its exit status and the terminal's mode.
std::string Script(const e2e::Bbs& bbs, const std::string& args, bool background,
                   const std::string& command = "") {
    std::string run =
        command.empty() ? Quote(e2e::DefaultProgram(false)) + " " + args : command;
    std::string s = "cd " + Quote(bbs.main) + "\nunset NO_COLOR\nexport COMSPEC=/bin/sh\n";
    if (background)
        s += run + " </dev/tty &\necho $! >" + Quote(bbs.root + "pid") + "\nwait $!\n";
    else
        s += run + "\n";
    s += "rc=$?\nstty -a >" + Quote(bbs.root + "stty.txt") + "\n";
    s += "echo $rc >" + Quote(bbs.root + "rc.tmp") + " && mv " + Quote(bbs.root + "rc.tmp") +
         " " + Quote(bbs.root + "rc") + "\nexec sleep 600\n";
    const std::string path = bbs.root + "run.sh";
    fx::WriteFile(path, s);
    return path;
}

int ExitStatus(const e2e::Bbs& bbs) { return std::atoi(fx::ReadFile(bbs.root + "rc").c_str()); }

bool EchoIsOn(const std::string& stty) {
    std::stringstream ss(stty);
    std::string word;
    bool echo = false, icanon = false;
    while (ss >> word) {
        if (word == "echo") echo = true;
        if (word == "icanon") icanon = true;
    }
    return echo && icanon;
}

struct Expect {
    const char* what;
    int col, line;
    std::string text;
    int colour;
};

// What a sysop saw just before the run ended: the program's output is
// recorded on a terminal of its own (script, inside an 80x25 pane), cut
// where the final move clears the screen, and shown again in a fresh pane.
struct Seen {
    Screen screen;
    std::string cursor;  // "x,y" from 0
};

Seen RunAndReplay(const e2e::Bbs& bbs, const std::string& args) {
    const std::string raw = bbs.root + "typescript";
    ::unlink(raw.c_str());
    ::unlink((bbs.root + "rc").c_str());
    {
        Pane pane(bbs);
        pane.Start(Script(bbs, "", false, "script -qfec " + Quote(Quote(e2e::DefaultProgram(false)) +
                                                                  " " + args) +
                                              " " + Quote(raw)));
        EXPECT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "rc"); }, 60))
            << "the run did not end";
    }
    std::string bytes = fx::ReadFile(raw);
    bytes.erase(0, bytes.find('\n') + 1);  // script's own first line
    const std::size_t moving = bytes.find("MOVING *.DIR FILES");
    if (moving != std::string::npos) bytes.erase(bytes.rfind("\x1b[H\x1b[2J", moving));
    const std::size_t trailer = bytes.rfind("\nScript done");
    if (trailer != std::string::npos) bytes.erase(trailer);
    fx::WriteFile(bbs.root + "replay", bytes);

    const std::string shown = bbs.root + "shown";
    fx::WriteFile(bbs.root + "replay.sh", "stty raw -echo\ncat " + Quote(bbs.root + "replay") +
                                              "\ntouch " + Quote(shown) + "\nexec sleep 600\n");
    Pane pane(bbs);
    pane.Start(bbs.root + "replay.sh");
    EXPECT_TRUE(WaitFor([&] { return fx::FileExists(shown); }, 30));
    // The pane takes in what cat wrote at its own pace, slower on a busy
    // machine: the screen counts as shown once it has stayed the same for a
    // quarter of a second.
    std::string capture, last;
    auto since = std::chrono::steady_clock::now();
    WaitFor([&] {
        last = capture;
        capture = pane.Capture();
        if (capture.empty() || capture != last) {
            since = std::chrono::steady_clock::now();
            return false;
        }
        return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(250);
    }, 10);
    Seen seen;
    seen.screen = Parse(capture);
    seen.cursor = pane.Tmux("display -p -t s '#{cursor_x},#{cursor_y}'");
    return seen;
}

TEST(Screen, DirectAndConsoleWritesShowTheSameTextsAtTheSamePlacesInTheSameColours) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    e2e::Bbs bbs;
    TwoAreas(bbs);
    const Seen seen_direct = RunAndReplay(bbs, "/C!");
    EXPECT_EQ(ExitStatus(bbs), 0);
    const Seen seen_console = RunAndReplay(bbs, "/B /C!");
    EXPECT_EQ(ExitStatus(bbs), 0);
    const Screen& direct = seen_direct.screen;
    const Screen& console = seen_console.screen;

    const std::vector<Expect> table = {
        {"title", 1, 1, "Dirvelox v1.10 is now processing your file entries!", 12},
        {"switches label", 1, 3, "Command line switches used:", 5},
        {"directory label", 1, 4, "DIRECTORY:", 2},
        {"last directory, padded", 12, 4, "Games" + std::string(35, ' '), 10},
        {"directory number", 61, 4, "001", 13},
        {"directory total", 66, 4, "002", 13},
        {"directory brackets", 60, 4, "(", 5},
        {"directory brackets", 69, 4, ")", 5},
        {"file label", 1, 5, "     FILE:", 3},
        {"last entry, padded", 12, 5, "G1000.ZIP     ", 11},
        {"four-digit number over the 'o'", 61, 5, "1000", 12},
        {"four-digit count over the ')'", 66, 5, "1000", 12},
        {"banner, left white", 31, 6, "A MORVANE RELEASE!", 15},
    };
    for (const Screen* s : {&direct, &console}) {
        const char* how = s == &direct ? "direct" : "/B";
        for (const Expect& e : table) {
            EXPECT_EQ(TextAt(*s, e.col, e.line, e.text.size()), e.text) << how << ": " << e.what;
            if (e.text.find_first_not_of(' ') != std::string::npos) {
                EXPECT_EQ(ColourAt(*s, e.col, e.line, e.text.size()), e.colour)
                    << how << ": " << e.what;
            }
        }
    }
    EXPECT_EQ(TextAt(direct, 29, 3, 4), "/C! ");
    EXPECT_EQ(TextAt(console, 29, 3, 7), "/B /C! ");
    EXPECT_EQ(ColourAt(console, 29, 3, 6), 13);
    // The credit line and every line but the echo's agree cell for cell.
    for (int line : {1, 2, 4, 5, 6}) {
        EXPECT_EQ(LineText(direct, line), LineText(console, line)) << "line " << line;
        for (int col = 1; col <= 80; ++col)
            if (direct[line - 1][col - 1].ch != " ") {
                EXPECT_EQ(direct[line - 1][col - 1].colour, console[line - 1][col - 1].colour)
                    << "line " << line << " column " << col;
            }
    }
    // Direct writes leave the cursor where clearing the screen put it; the
    // console way leaves it behind the last text, the last entry count.
    EXPECT_EQ(seen_direct.cursor, "0,0\n");
    EXPECT_EQ(seen_console.cursor, "69,4\n");
}

TEST(Screen, ARunWithItsOutputInAFileWritesNoEscapeSequence) {
    e2e::Bbs bbs;
    TwoAreas(bbs);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/RA", "/C!"}, std::vector<std::string>{"/B", "/RA", "/C!"}}) {
        e2e::RunResult r = e2e::Run(bbs, args);
        EXPECT_EQ(r.code, 0) << r.Describe();
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << args.size() << " switches: " << r.out;
        // The plain final line is still printed; the screen's texts are not.
        EXPECT_TRUE(e2e::Contains(r.out, "Dirvelox v1.10 finished run.")) << r.out;
        EXPECT_FALSE(e2e::Contains(r.out, "A MORVANE RELEASE!")) << r.out;
    }
}

TEST(Screen, ARunEndedBySigtermLeavesTheTerminalAsItFoundIt) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    e2e::Bbs bbs;
    TwoAreas(bbs);
    Pane pane(bbs);
    pane.Start(Script(bbs, "/C! /S", true));
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "pid"); }, 30));
    const pid_t pid = std::atoi(fx::ReadFile(bbs.root + "pid").c_str());
    // The banner takes 1.6 seconds before the pass: the signal comes then.
    ASSERT_TRUE(WaitFor([&] { return e2e::Contains(pane.Capture(), "A MORVANE RELEASE!"); }, 30));
    EXPECT_FALSE(pane.CursorVisible()) << "the processing screen hides the cursor";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "rc"); }, 30));

    EXPECT_EQ(ExitStatus(bbs), 128 + SIGTERM);
    EXPECT_TRUE(pane.CursorVisible());
    const std::string stty = fx::ReadFile(bbs.root + "stty.txt");
    EXPECT_TRUE(EchoIsOn(stty)) << stty;
    // Ended in order before any list was written: nothing is left to recover.
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
    EXPECT_TRUE(e2e::HasLine(e2e::Log(bbs), "               Reason: Run ended by SIGTERM."))
        << e2e::Log(bbs);
}

TEST(Screen, KeysDoNotEchoWhileTheProgramRunsAndDoAfterwards) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    e2e::Bbs bbs;
    TwoAreas(bbs);
    Pane pane(bbs);
    pane.Start(Script(bbs, "/C! /S", true));
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "pid"); }, 30));
    const std::string tty = pane.Tmux("display -p -t s '#{pane_tty}'");
    ASSERT_FALSE(tty.empty());
    const std::string mode = "stty -a -F " + tty.substr(0, tty.size() - 1);
    // The banner holds the screen for 1.6 seconds: the mode is read then.
    ASSERT_TRUE(WaitFor([&] { return e2e::Contains(pane.Capture(), "A MORVANE RELEASE!"); }, 30));
    const std::string during = Output(mode);
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "rc"); }, 60));
    EXPECT_EQ(ExitStatus(bbs), 0);
    EXPECT_FALSE(EchoIsOn(during)) << during;
    const std::string after = fx::ReadFile(bbs.root + "stty.txt");
    EXPECT_TRUE(EchoIsOn(after)) << after;
}

// ---- Job control ----------------------------------------------------------------------
// A run in the background (started with &, or sent there with bg) is never
// stopped by the terminal: it neither sets the terminal's modes nor reads a
// key there. `lines` runs under a shell with job control, the program
// started as job %1 with its pid written to `pid`.
std::string JobScript(const e2e::Bbs& bbs, const std::string& lines) {
    std::string s = "set -m\ncd " + Quote(bbs.main) + "\nexport COMSPEC=/bin/sh DVX_LOCK_WAIT=30\n";
    s += Quote(e2e::DefaultProgram(false)) + " /C! /S </dev/tty &\n";
    s += "echo $! >" + Quote(bbs.root + "pid") + "\n" + lines;
    s += "rc=$?\necho $rc >" + Quote(bbs.root + "rc.tmp") + " && mv " + Quote(bbs.root + "rc.tmp") + " " +
         Quote(bbs.root + "rc") + "\nexec sleep 600\n";
    const std::string path = bbs.root + "run.sh";
    fx::WriteFile(path, s);
    return path;
}

// Whether the process has `path` open (the pass waits for its lock so).
bool HasOpen(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* d = ::opendir(fds.c_str());
    bool found = false;
    while (struct dirent* e = (d && !found) ? ::readdir(d) : nullptr) {
        char target[4096];
        ssize_t n = ::readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
        found = n > 0 && std::string(target, static_cast<std::size_t>(n)) == path;
    }
    if (d) ::closedir(d);
    return found;
}

TEST(JobControl, ARunStartedInTheBackgroundEndsNormally) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    e2e::Bbs bbs;
    TwoAreas(bbs);
    Pane pane(bbs);
    pane.Start(JobScript(bbs, "wait %1\n"));
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "rc"); }, 30)) << pane.Capture();
    EXPECT_EQ(ExitStatus(bbs), 0) << e2e::Log(bbs);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

TEST(JobControl, ARunSentToTheBackgroundDuringThePassEndsNormally) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    e2e::Bbs bbs;
    TwoAreas(bbs);
    // The BBS holds the second list, so the pass waits there for a while.
    char real[4096];
    ASSERT_NE(::realpath((bbs.data + "GAMES.DIR").c_str(), real), nullptr);
    int held = ::open(real, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Pane pane(bbs);
    pane.Start(JobScript(bbs, "fg %1 >/dev/null\nbg %1 >/dev/null\nwait %1\n"));
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "pid"); }, 30));
    const pid_t pid = std::atoi(fx::ReadFile(bbs.root + "pid").c_str());
    const bool in_pass = WaitFor([&] { return HasOpen(pid, real); }, 30);
    if (in_pass) ::kill(pid, SIGTSTP);  // as a stop from the terminal would
    // Stopped, and continued in the background by the shell's bg.
    WaitFor([&] { return e2e::Contains(fx::ReadFile("/proc/" + std::to_string(pid) + "/stat"), ") S"); }, 2);
    ::usleep(300000);
    ::close(held);
    ASSERT_TRUE(in_pass) << "the pass never reached GAMES";
    ASSERT_TRUE(WaitFor([&] { return fx::FileExists(bbs.root + "rc"); }, 30)) << pane.Capture();
    EXPECT_EQ(ExitStatus(bbs), 0) << e2e::Log(bbs);
    EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
}

}  // namespace
