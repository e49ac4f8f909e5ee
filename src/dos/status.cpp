// The status of the files that a pass asks about: one status call per file,
// relative to an open handle of its directory, and the look-ahead, a pool of
// threads that asks for the status of the files the pass will ask about next,
// so that on a network mount the round trips overlap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

namespace {

constexpr int kMaxThreads = 64;
// A file's status is asked at most this many questions before the pass
// checks it, so that the size it reports is never older than that.
constexpr std::size_t kAhead = 64;
// Threads that found the window full are woken when this many places of it
// are free again: on a slow disk one for each place at once, since every
// answer that waits for a thread holds up the window; on a quick one a
// single thread, which answers the lot before the pass gets there, at half
// the window: each wake-up costs the pass a system call.
constexpr std::size_t kWakeFreeSlow = 1;
constexpr std::size_t kWakeFreeQuick = kAhead / 2;
// When DVX_STAT_THREADS does not say, the pool adapts. It looks at how long
// the status calls took: while they take a round trip to a server it grows,
// to the cores (at most kStartThreads) at first, then doubling towards
// kMaxThreads, enough to keep the whole window on its way; while they are
// quick it halves, down to no thread at all, and it starts with none: on a
// local disk the pass asks quicker than any hand-off (2,000 areas of 100
// entries took 1.8 times the floor's time with 4 threads, the floor's own
// with none). Growing is decided every kGrowPeriod answers, since each
// answer asked alone costs a whole round trip (at 64 answers a step, the
// climb to 64 threads took 94 of them); shrinking only every kPeriod, so
// that a few quick answers on a slow mount do not undo it.
constexpr int kStartThreads = 4;
constexpr unsigned kGrowPeriod = 8;
constexpr unsigned kPeriod = 64;
constexpr long long kSlowNs = 200000;
constexpr std::size_t kTimedEvery = 4;  // divides kGrowPeriod
constexpr long long kFastNs = 50000;
// Open directory handles at most: an area's entries nearly always share one
// directory, and names from data must not use up the descriptors.
constexpr std::size_t kMaxHandles = 16;

// How often the pass looks for an answer being asked before it sleeps:
// about the time of a few local status calls.
constexpr int kSpinChecks = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// ---- One status question --------------------------------------------------
struct DirHandle {
    std::string host;  // the directory's host path, for its name index
    int fd = -1;       // -1: the directory cannot be held open
};

// A regular file's size, or the DOS error that says it is not there.
struct Answer {
    int err = DOSERR_NONE;
    long long size = 0;
};

Answer answer_of(const struct stat& st) {
    Answer a;
    if (S_ISREG(st.st_mode))
        a.size = st.st_size;
    else
        a.err = DOSERR_FILE_NOT_FOUND;  // a directory or a device is no file
    return a;
}

// The name `name` in the directory: 1 when it is there (its answer in `a`),
// 0 when no entry has that name, -1 on an error (in `a`). A link counts as
// the file it leads to; one that leads nowhere is still the name, and no
// file is there. One status call for a file or a missing name, two for a
// link.
int ask_name(const DirHandle& dir, const char* name, Answer& a) {
    struct stat st;
    if (dos_sys.fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        if (e == ENOENT)
            return 0;
        a.err = dos_error_from_errno(e, DOS_ON_FILE);
        return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
        a = answer_of(st);
        return 1;
    }
    if (dos_sys.fstatat(dir.fd, name, &st, 0) == 0) {
        a = answer_of(st);
        return 1;
    }
    int e = errno;
    a.err = e == ENOENT ? DOSERR_FILE_NOT_FOUND : dos_error_from_errno(e, DOS_ON_FILE);
    return e == ENOENT ? 1 : -1;
}

// Callable from any thread: it records no error of the layer. A thread of
// the look-ahead gives the index generation its question was asked in.
Answer ask_in(const DirHandle& dir, const std::string& base,
              const unsigned long* asked_in = nullptr) {
    Answer a;
    if (ask_name(dir, base.c_str(), a) != 0)
        return a;
    // The first variant in sorted order that is there is the name.
    std::vector<std::string> variants;
    dos_index_variants(dir.host, base, variants, asked_in);
    for (const std::string& v : variants)
        if (ask_name(dir, v.c_str(), a) != 0)
            return a;
    a = Answer();
    a.err = DOSERR_FILE_NOT_FOUND;
    return a;
}

// ---- Directory handles (the pass's thread only) ----------------------------
// A handle lives as long as the map or a batch of questions holds it: a
// thread still asking in it when the pass lets it go keeps its descriptor
// open until the thread is done.
struct HeldDir : DirHandle {
    ~HeldDir() {
        if (fd >= 0)
            dos_sys.close(fd);
    }
};

std::unordered_map<std::string, std::shared_ptr<HeldDir>>& handles() {
    static auto* all = new std::unordered_map<std::string, std::shared_ptr<HeldDir>>;
    return *all;
}

// The handle asked for last: an area's entries nearly always share one
// directory, which is then neither spelt again nor looked up.
struct LastHandle {
    std::string dosdir;
    std::shared_ptr<HeldDir> held;
};

LastHandle& last_handle() {
    static auto* last = new LastHandle;
    return *last;
}

void close_handles() {
    last_handle() = LastHandle();
    handles().clear();
}

// A handle of the host directory `host`; -1 when it cannot be opened.
int open_dir(const std::string& host) {
    return dos_retry([&] { return dos_sys.open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
}

// The open handle of a DOS directory; null when it cannot be held open.
std::shared_ptr<HeldDir> open_handle(const std::string& dosdir) {
    auto found = handles().find(dosdir);
    if (found != handles().end())
        return found->second->fd >= 0 ? found->second : nullptr;
    if (handles().size() >= kMaxHandles)
        return nullptr;
    auto held = std::make_shared<HeldDir>();
    handles().emplace(dosdir, held);
    std::string host;
    // A directory there as written is opened at once: one round trip on a
    // network mount instead of a status call and the open.
    if (dos_host_as_written(dosdir, host)) {
        held->fd = open_dir(host);
        if (held->fd >= 0) {
            held->host = host;
            return held;
        }
    }
    struct stat st;
    bool known = false;
    int err = DOSERR_NONE, last = dos_last_err;
    bool ok = dos_resolve_stat(dosdir, host, st, known, err) &&
              (known || dos_sys.stat(host.c_str(), &st) == 0) && S_ISDIR(st.st_mode);
    dos_last_err = last;  // a directory that is not there is asked the long way
    if (!ok)
        return nullptr;
    held->fd = open_dir(host);
    held->host = host;
    return held->fd >= 0 ? held : nullptr;
}

// Where the name of a DOS path begins, after its directory part (with its
// separator), and the name; false when the path does not end in a plain
// name.
bool cut_name(const std::string& path, std::string::size_type& cut, std::string& base) {
    cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1]))
        --cut;
    if (cut == 0 || cut == path.size())
        return false;
    base = path.substr(cut);
    return !(base == "." || base == ".." || (cut == 2 && dos_has_drive(path)));
}

// The directory part (with its separator) and the name of a DOS path; false
// when the path does not end in a plain name.
bool split(const std::string& path, std::string& dir, std::string& base) {
    std::string::size_type cut = 0;
    if (!cut_name(path, cut, base))
        return false;
    dir = path.substr(0, cut);
    return true;
}

// The open handle of the directory of `path`, and the name in it; null when
// the path ends in no plain name or its directory cannot be held open.
std::shared_ptr<HeldDir> handle_of(const std::string& path, std::string& base) {
    std::string::size_type cut = 0;
    if (!cut_name(path, cut, base))
        return nullptr;
    LastHandle& last = last_handle();
    if (last.held && last.dosdir.size() == cut && path.compare(0, cut, last.dosdir) == 0)
        return last.held;
    std::string dir = path.substr(0, cut);
    std::shared_ptr<HeldDir> h = open_handle(dir);
    if (h) {
        last.dosdir = std::move(dir);
        last.held = h;
    }
    return h;
}

// ---- The look-ahead ---------------------------------------------------------
struct Question {
    std::string path;
    const DirHandle* dir = nullptr;  // null: asked by the pass itself
    std::string base;
    Answer answer;
    // Open, taken (by a thread or by the pass itself) or done.
    std::atomic<int> state{0};
};

enum { OPEN = 0, TAKEN = 1, DONE = 2 };

// Takes the question when nobody has; false when someone has.
bool take(Question& q) {
    int open = OPEN;
    return q.state.compare_exchange_strong(open, TAKEN);
}

// The questions named together, with what the threads share about them.
// The pass never waits for a status call that it no longer needs (on a slow
// mount one takes a round trip): a batch stopped with a thread inside such a
// call is put aside, and freed once no thread is inside.
struct Batch {
    std::unique_ptr<Question[]> questions;
    std::size_t count = 0;
    std::vector<std::shared_ptr<HeldDir>> dirs;  // the handles its questions use
    std::atomic<std::size_t> claim{0};
    std::atomic<bool> stop{false};
    std::atomic<long> waiting{-1};  // the question the pass waits for
    std::atomic<std::size_t> next{0};  // the question the pass asks next
    std::atomic<int> busy{0};       // threads inside (they leave under the pool's lock)
    std::atomic<int> asking{0};     // of those, inside a status call
    unsigned long generation = 0;   // of the name indexes it was asked in
};

struct LookAhead {
    std::mutex lock;
    std::condition_variable work;      // a batch, room in its window, a thread more
    std::mutex answer_lock;
    std::condition_variable answered;  // the answer the pass waits for (under answer_lock)
    int started = 0;   // threads started (by the pass's thread)
    int limit = kMaxThreads;  // as many as the host gives
    int fixed = -2;    // DVX_STAT_THREADS; -1 not given (the pool adapts); -2 not read
    int least = 1;     // where an adapting pool starts, and grows from after none
    std::atomic<int> active{0};  // the threads whose number is below take questions
    std::unique_ptr<Batch> current;    // written by the pass under the lock
    std::vector<std::unique_ptr<Batch>> left;  // stopped, with threads still inside
    std::atomic<int> sleepers{0};      // threads waiting for work
    std::atomic<int> woken{0};         // wake-ups sent and not yet taken up
    std::atomic<bool> slow{false};     // the status calls take a round trip
    // The status calls since the pool's size was last looked at.
    std::atomic<long long> spent_ns{0};
    std::atomic<unsigned> calls{0};
    unsigned answers = 0;  // taken by the pass since then
    // While an adapting pool has no thread the pass asks every question
    // itself: the names wait here, and become a batch once the pool grows.
    std::vector<std::string> waiting;
    std::size_t waiting_next = 0;
};

// Never destroyed: a thread may still be waiting in it while the program
// exits.
LookAhead& ahead() {
    static auto* a = new LookAhead;
    return *a;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Asks a question and counts the time it took, for the pool's size.
Answer timed_ask(LookAhead& a, const Question& q, const unsigned long* asked_in) {
    long long t0 = now_ns();
    Answer answer = ask_in(*q.dir, q.base, asked_in);
    a.spent_ns += now_ns() - t0;
    a.calls++;
    return answer;
}

// The next question of the batch lies within the window.
bool in_window(const Batch& b) {
    std::size_t i = b.claim.load();
    return !b.stop.load() && i < b.count && i < b.next.load() + kAhead;
}

void work_on(LookAhead& a, Batch& b, int id) {
    while (id < a.active.load() && in_window(b)) {
        std::size_t i = b.claim.load();
        if (i >= b.count || !b.claim.compare_exchange_weak(i, i + 1))
            continue;
        Question& q = b.questions[i];
        if (!take(q))
            continue;  // the pass has asked it itself
        b.asking++;
        q.answer = timed_ask(a, q, &b.generation);
        b.asking--;
        q.state.store(DONE);
        if (b.waiting.load() == static_cast<long>(i)) {
            std::lock_guard<std::mutex> hold(a.answer_lock);
            a.answered.notify_all();
        }
    }
}

void worker(int id) {
    LookAhead& a = ahead();
    std::unique_lock<std::mutex> hold(a.lock);
    for (;;) {
        Batch* b = nullptr;
        a.sleepers++;
        for (;;) {
            b = a.current.get();
            if (b && id < a.active.load() && in_window(*b))
                break;
            a.work.wait(hold);
            int sent = a.woken.load();
            while (sent > 0 && !a.woken.compare_exchange_weak(sent, sent - 1)) {
            }
        }
        a.sleepers--;
        b->busy++;
        hold.unlock();
        work_on(a, *b, id);
        hold.lock();
        b->busy--;
    }
}

// Reads DVX_STAT_THREADS once: the number of threads, or -1 to adapt.
int threads_fixed() {
    LookAhead& a = ahead();
    if (a.fixed == -2) {
        const char* v = std::getenv("DVX_STAT_THREADS");
        if (v && *v) {
            a.fixed = std::min(std::max(std::atoi(v), 0), kMaxThreads);
            a.active.store(a.fixed);
        } else {
            unsigned cores = std::thread::hardware_concurrency();
            a.fixed = -1;
            a.least = cores == 0 ? 1 : std::min(static_cast<int>(cores), kStartThreads);
            a.active.store(0);  // the first answers tell whether threads pay
        }
    }
    return a.fixed;
}

// Starts threads up to `wanted`; false when there are none.
bool start_threads(int wanted) {
    LookAhead& a = ahead();
    wanted = std::min(wanted, a.limit);
    if (a.started < wanted) {
        sig_start_threads([&] {
            while (a.started < wanted) {
                try {
                    std::thread(worker, a.started).detach();
                    a.started++;
                } catch (const std::system_error&) {
                    a.limit = wanted = a.started;
                }
            }
        });
    }
    return a.started > 0;
}

// Wakes the threads that wait for room in the window once some has come:
// on a slow disk one for every free place that no wake-up already covers,
// on a quick one a single thread at a time.
void rouse(LookAhead& a, const Batch& b) {
    if (a.sleepers.load() == 0 || a.active.load() == 0)
        return;
    std::size_t claim = b.claim.load(), end = b.next.load() + kAhead;
    bool slow = a.slow.load();
    if (claim >= b.count || end < claim + (slow ? kWakeFreeSlow : kWakeFreeQuick))
        return;
    // Never more than there is room for: the others would queue for the lock
    // only to find the window full again.
    int room = static_cast<int>(std::min(end, b.count) - claim);
    auto wanted = [&] { return (slow ? std::min(room, a.sleepers.load()) : 1) - a.woken.load(); };
    if (wanted() <= 0)
        return;
    // Under the lock every thread counted asleep is waiting, so no wake-up
    // is lost, and none is counted that nobody takes up.
    std::lock_guard<std::mutex> hold(a.lock);
    int wake = std::min(wanted(), a.sleepers.load() - a.woken.load());
    if (wake <= 0)
        return;
    a.woken += wake;
    for (int k = 0; k < wake; ++k)
        a.work.notify_one();
}

// An adapting pool fits its size to the status calls' time, every
// kGrowPeriod answers while they are slow and every kPeriod otherwise: the
// answers are the same whatever the size.
void fit_pool(LookAhead& a) {
    ++a.answers;
    bool full = a.answers >= kPeriod;
    if (!full && (a.answers % kGrowPeriod != 0 || a.fixed != -1 ||
                  a.active.load() >= std::min(kMaxThreads, a.limit)))
        return;
    unsigned calls = a.calls.load();
    long long spent = a.spent_ns.load();
    if (calls == 0 || (!full && spent / calls <= kSlowNs))
        return;
    a.answers = 0;
    a.calls -= calls;
    a.spent_ns -= spent;
    long long mean = spent / calls;
    a.slow.store(mean > kSlowNs);
    if (a.fixed != -1)
        return;
    int active = a.active.load(), want = active;
    if (mean > kSlowNs)
        want = active == 0 ? a.least : std::min(active * 2, kMaxThreads);
    else if (mean < kFastNs)
        want = active / 2;
    if (want > active) {
        start_threads(want);
        want = std::max(std::min(want, a.started), active);
    }
    if (want == active)
        return;
    std::lock_guard<std::mutex> hold(a.lock);
    a.active.store(want);
    if (want > active)
        a.work.notify_all();
}

// Stops the batch in progress. Its threads that are not inside a status
// call leave within microseconds and are waited for, so a batch whose
// answers were all taken is freed here, with its directory handles; the
// others are not. Batches put aside earlier are freed once left.
void stop_batch() {
    LookAhead& a = ahead();
    a.waiting.clear();
    a.waiting_next = 0;
    std::unique_ptr<Batch> stopped;
    {
        std::lock_guard<std::mutex> hold(a.lock);
        stopped = std::move(a.current);  // no thread enters it from now on
    }
    if (stopped) {
        stopped->stop.store(true);
        while (stopped->busy.load() != stopped->asking.load())
            std::this_thread::yield();
    }
    std::vector<std::unique_ptr<Batch>> done;
    std::lock_guard<std::mutex> hold(a.lock);
    if (stopped)
        a.left.push_back(std::move(stopped));
    for (auto& b : a.left)
        if (b->busy.load() == 0)
            done.push_back(std::move(b));
    a.left.erase(std::remove(a.left.begin(), a.left.end(), nullptr), a.left.end());
}

// How often a pass that waits for an answer looks whether a signal has
// ended it: the answer is then no longer needed.
constexpr int kSignalLookMs = 10;

// The answer the look-ahead holds for `path` when it is the next question.
bool take_answer(const std::string& path, Answer& answer) {
    LookAhead& a = ahead();
    Batch* b = a.current.get();
    if (!b)
        return false;
    std::size_t next = b->next.load();
    if (next >= b->count || b->questions[next].path != path)
        return false;
    Question& q = b->questions[next];
    long index = static_cast<long>(next);
    b->next.store(next + 1);
    rouse(a, *b);
    fit_pool(a);
    if (!q.dir)
        return false;
    // A question that no thread has taken yet is quicker asked than waited
    // for.
    if (take(q)) {
        answer = timed_ask(a, q, nullptr);
        q.state.store(DONE);
        return true;
    }
    // A thread is asking it: on a local disk the answer comes within
    // microseconds, sooner than a sleep and a wake-up would take.
    for (int spin = 0; spin < kSpinChecks && q.state.load() != DONE; ++spin)
        cpu_relax();
    if (q.state.load() != DONE) {
        std::unique_lock<std::mutex> hold(a.answer_lock);
        b->waiting.store(index);
        while (q.state.load() != DONE && !sig_pending())
            a.answered.wait_for(hold, std::chrono::milliseconds(kSignalLookMs));
        b->waiting.store(-1);
    }
    if (q.state.load() != DONE) {
        answer = Answer();
        answer.err = DOSERR_INTERRUPTED;
        return true;
    }
    answer = q.answer;
    return true;
}

// The names not asked yet become the batch of a pool that has grown.
void batch_from_waiting(LookAhead& a);

// With no thread, the pass asks `path` itself when it is the next name
// waiting, timed for the pool's size; false when it is not.
bool ask_waiting(const std::string& path, Answer& answer) {
    LookAhead& a = ahead();
    if (a.waiting_next >= a.waiting.size() || a.waiting[a.waiting_next] != path)
        return false;
    a.waiting_next++;
    std::string base;
    std::shared_ptr<HeldDir> h = handle_of(path, base);
    if (!h)
        return false;
    // One answer in kTimedEvery is timed: their mean is the pool's measure,
    // and a clock read costs as much as a local status call's user time.
    if (a.waiting_next % kTimedEvery == 1) {
        long long t0 = now_ns();
        answer = ask_in(*h, base);
        a.spent_ns += now_ns() - t0;
        a.calls++;
    } else {
        answer = ask_in(*h, base);
    }
    fit_pool(a);
    if (a.active.load() > 0)
        batch_from_waiting(a);
    return true;
}

// The status by the general look-up of the path.
Answer ask_by_path(const std::string& path) {
    std::string host;
    struct stat st;
    bool known = false;
    int missing = DOSERR_NONE;
    Answer a;
    if (!dos_resolve_stat(path, host, st, known, a.err, &missing))
        return a;
    if (missing != DOSERR_NONE) {
        a.err = missing;
        return a;
    }
    if (known || dos_sys.stat(host.c_str(), &st) == 0)
        return answer_of(st);
    int e = errno;
    a.err = e == ENOENT ? dos_missing_error(host) : dos_error_from_errno(e, DOS_ON_FILE);
    return a;
}

}  // namespace

void dos_look_ahead_size(int n) {
    LookAhead& a = ahead();
    a.fixed = n;
    if (n >= 0)
        a.active.store(std::min(n, kMaxThreads));
    else if (n == -1)
        a.active.store(0);
}

namespace {

void make_batch(const std::vector<std::string>& paths, std::size_t from);

void batch_from_waiting(LookAhead& a) {
    std::vector<std::string> paths = std::move(a.waiting);
    a.waiting.clear();
    make_batch(paths, a.waiting_next);
    a.waiting_next = 0;
}

// The batch of the names from `from` on, for the threads.
void make_batch(const std::vector<std::string>& paths, std::size_t from) {
    if (from >= paths.size())
        return;
    start_threads(ahead().active.load());
    auto b = std::make_unique<Batch>();
    b->count = paths.size() - from;
    b->questions = std::make_unique<Question[]>(b->count);
    b->generation = dos_index_generation();
    std::string dir;
    for (std::size_t i = 0; i < b->count; ++i) {
        Question& q = b->questions[i];
        q.path = paths[from + i];
        std::shared_ptr<HeldDir> h = split(q.path, dir, q.base) ? open_handle(dir) : nullptr;
        if (!h) {
            q.state.store(DONE);  // the pass asks this one itself
            continue;
        }
        q.dir = h.get();
        if (std::find(b->dirs.begin(), b->dirs.end(), h) == b->dirs.end())
            b->dirs.push_back(std::move(h));
    }
    LookAhead& a = ahead();
    std::lock_guard<std::mutex> hold(a.lock);
    a.current = std::move(b);
    if (a.active.load() > 0)
        a.work.notify_all();
}

}  // namespace

void dos_status_ahead(std::vector<std::string> paths) {
    stop_batch();
    LookAhead& a = ahead();
    if (paths.empty() || threads_fixed() == 0)
        return;
    // With no thread the pass asks each question itself, and its answers
    // tell the pool whether threads would pay: no batch until they do.
    if (a.fixed == -1 && a.active.load() == 0) {
        a.waiting = std::move(paths);
        return;
    }
    make_batch(paths, 0);
}

void dos_names_changed() {
    stop_batch();
    dos_index_forget();
    dos_index_offer_stale(std::string());
    dos_index_forget_kept();
    close_handles();
}

void dos_names_changed(const std::string& host) {
    stop_batch();
    dos_index_forget();
    dos_index_offer_stale(host);
    dos_index_name_made(host);
    close_handles();
}

void dos_keep_names(const std::string& dir) {
    std::string host;
    int err = DOSERR_NONE, last = dos_last_err;
    bool ok = dos_resolve(dir, host, err);
    dos_last_err = last;  // without it every miss reads the directory
    stop_batch();
    close_handles();
    dos_index_keep_dir(ok ? host : std::string());
}

void dos_watch_names(const std::string& dir) {
    std::string host;
    int err = DOSERR_NONE, last = dos_last_err;
    bool ok = dos_resolve(dir, host, err);
    dos_last_err = last;  // without it every miss reads the directory
    if (ok)
        dos_index_watch_dir(host);
}

void dos_area_begin() { dos_index_keep(true); }

// The work disk's index outlives the area.
void dos_area_end() {
    stop_batch();
    dos_index_forget();
    close_handles();
    dos_index_keep(false);
}

bool dos_regular_file_size(const std::string& path, long long& size, int& err) {
    Answer a;
    if (!take_answer(path, a) && !ask_waiting(path, a)) {
        std::string base;
        std::shared_ptr<HeldDir> h = handle_of(path, base);
        a = h ? ask_in(*h, base) : ask_by_path(path);
    }
    size = a.size;
    if (a.err != DOSERR_NONE)
        return dos_fail(err, a.err);
    err = DOSERR_NONE;
    return true;
}
