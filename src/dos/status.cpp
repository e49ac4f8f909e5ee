// The status of the files that a pass asks about: one status call per file,
// relative to an open handle of its directory, and the look-ahead, a pool of
// threads that asks for the status of the files the pass will ask about next,
// so that on a network mount the round trips overlap.
#include <atomic>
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

// The threads of the look-ahead when DVX_STAT_THREADS does not say; enough to
// hide a file server's round trip behind the pass's own work.
constexpr int kDefaultThreads = 12;
constexpr int kMaxThreads = 64;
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

// Callable from any thread: it records no error of the layer.
Answer ask_in(const DirHandle& dir, const std::string& base) {
    struct stat st;
    if (dos_sys.fstatat(dir.fd, base.c_str(), &st, 0) == 0)
        return answer_of(st);
    Answer a;
    int e = errno;
    if (e != ENOENT) {
        a.err = dos_error_from_errno(e, DOS_ON_FILE);
        return a;
    }
    // The first variant in sorted order that is there is the file.
    a.err = DOSERR_FILE_NOT_FOUND;
    std::vector<std::string> variants;
    dos_index_variants(dir.host, base, variants);
    for (const std::string& v : variants) {
        if (dos_sys.fstatat(dir.fd, v.c_str(), &st, 0) == 0)
            return answer_of(st);
        e = errno;
        if (e != ENOENT) {
            a.err = dos_error_from_errno(e, DOS_ON_FILE);
            return a;
        }
    }
    return a;
}

// ---- Directory handles (the pass's thread only) ----------------------------
std::unordered_map<std::string, std::unique_ptr<DirHandle>>& handles() {
    static auto* all = new std::unordered_map<std::string, std::unique_ptr<DirHandle>>;
    return *all;
}

void close_handles() {
    for (auto& h : handles())
        if (h.second->fd >= 0)
            dos_sys.close(h.second->fd);
    handles().clear();
}

const DirHandle* open_handle(const std::string& dosdir) {
    auto found = handles().find(dosdir);
    if (found != handles().end())
        return found->second->fd >= 0 ? found->second.get() : nullptr;
    if (handles().size() >= kMaxHandles)
        return nullptr;
    auto h = std::make_unique<DirHandle>();
    DirHandle* held = h.get();
    handles().emplace(dosdir, std::move(h));
    std::string host;
    struct stat st;
    bool known = false;
    int err = DOSERR_NONE, last = dos_last_err;
    bool ok = dos_resolve_stat(dosdir, host, st, known, err) &&
              (known || dos_sys.stat(host.c_str(), &st) == 0) && S_ISDIR(st.st_mode);
    dos_last_err = last;  // a directory that is not there is asked the long way
    if (!ok)
        return nullptr;
    held->fd = dos_retry([&] {
        return dos_sys.open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    });
    held->host = host;
    return held->fd >= 0 ? held : nullptr;
}

// The directory part (with its separator) and the name of a DOS path; false
// when the path does not end in a plain name.
bool split(const std::string& path, std::string& dir, std::string& base) {
    std::string::size_type cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1]))
        --cut;
    if (cut == 0 || cut == path.size())
        return false;
    base = path.substr(cut);
    if (base == "." || base == ".." || (cut == 2 && dos_has_drive(path)))
        return false;
    dir = path.substr(0, cut);
    return true;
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

struct LookAhead {
    std::mutex lock;
    std::condition_variable work;      // a new batch for the threads
    std::condition_variable idle;      // the threads have left a batch
    std::condition_variable answered;  // the answer the pass waits for
    std::vector<std::thread> threads;
    int wanted = -1;  // threads to start; -1 not yet read
    std::unique_ptr<Question[]> questions;
    std::size_t count = 0;
    std::atomic<std::size_t> claim{0};
    std::atomic<bool> stop{false};
    std::atomic<long> waiting{-1};  // the question the pass waits for
    unsigned long batch = 0;
    int busy = 0;           // threads inside a batch
    std::size_t next = 0;   // the question the pass asks next
};

// Never destroyed: a thread may still be waiting in it while the program
// exits.
LookAhead& ahead() {
    static auto* a = new LookAhead;
    return *a;
}

void work_on(LookAhead& a, Question* q, std::size_t n) {
    while (!a.stop.load()) {
        std::size_t i = a.claim.fetch_add(1);
        if (i >= n)
            break;
        if (!take(q[i]))
            continue;  // the pass has asked it itself
        q[i].answer = ask_in(*q[i].dir, q[i].base);
        q[i].state.store(DONE);
        if (a.waiting.load() == static_cast<long>(i)) {
            std::lock_guard<std::mutex> hold(a.lock);
            a.answered.notify_all();
        }
    }
}

void worker() {
    LookAhead& a = ahead();
    unsigned long seen = 0;
    std::unique_lock<std::mutex> hold(a.lock);
    for (;;) {
        a.work.wait(hold, [&] { return a.batch != seen; });
        seen = a.batch;
        Question* q = a.questions.get();
        std::size_t n = a.count;
        a.busy++;
        hold.unlock();
        work_on(a, q, n);
        hold.lock();
        if (--a.busy == 0)
            a.idle.notify_all();
    }
}

int threads_wanted() {
    LookAhead& a = ahead();
    if (a.wanted < 0) {
        const char* v = std::getenv("DVX_STAT_THREADS");
        a.wanted = v && *v ? std::atoi(v) : kDefaultThreads;
        if (a.wanted < 0)
            a.wanted = 0;
        if (a.wanted > kMaxThreads)
            a.wanted = kMaxThreads;
    }
    return a.wanted;
}

bool start_threads() {
    LookAhead& a = ahead();
    while (static_cast<int>(a.threads.size()) < threads_wanted()) {
        try {
            a.threads.emplace_back(worker);
            a.threads.back().detach();
        } catch (const std::system_error&) {
            a.wanted = static_cast<int>(a.threads.size());  // as many as the host gives
        }
    }
    return !a.threads.empty();
}

void stop_batch() {
    LookAhead& a = ahead();
    std::unique_lock<std::mutex> hold(a.lock);
    a.stop.store(true);
    a.idle.wait(hold, [&] { return a.busy == 0; });
    a.questions.reset();
    a.count = 0;
    a.next = 0;
}

// The answer the look-ahead holds for `path` when it is the next question.
bool take_answer(const std::string& path, Answer& answer) {
    LookAhead& a = ahead();
    if (a.next >= a.count)
        return false;
    Question& q = a.questions[a.next];
    if (q.path != path)
        return false;
    long index = static_cast<long>(a.next++);
    if (!q.dir)
        return false;
    // A question that no thread has taken yet is quicker asked than waited
    // for.
    if (take(q)) {
        answer = ask_in(*q.dir, q.base);
        q.state.store(DONE);
        return true;
    }
    // A thread is asking it: on a local disk the answer comes within
    // microseconds, sooner than a sleep and a wake-up would take.
    for (int spin = 0; spin < kSpinChecks && q.state.load() != DONE; ++spin)
        cpu_relax();
    if (q.state.load() != DONE) {
        std::unique_lock<std::mutex> hold(a.lock);
        a.waiting.store(index);
        a.answered.wait(hold, [&] { return q.state.load() == DONE; });
        a.waiting.store(-1);
    }
    answer = q.answer;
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

void dos_status_ahead(const std::vector<std::string>& paths) {
    stop_batch();
    if (paths.empty() || threads_wanted() == 0 || !start_threads())
        return;
    auto questions = std::make_unique<Question[]>(paths.size());
    std::string dir;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Question& q = questions[i];
        q.path = paths[i];
        if (split(q.path, dir, q.base))
            q.dir = open_handle(dir);
        if (!q.dir)
            q.state.store(DONE);  // the pass asks this one itself
    }
    LookAhead& a = ahead();
    std::unique_lock<std::mutex> hold(a.lock);
    // A thread that woke for the batch just stopped may still hold its
    // questions; it sees the stop and leaves before the new batch's first
    // claims are handed out.
    a.idle.wait(hold, [&] { return a.busy == 0; });
    a.questions = std::move(questions);
    a.count = paths.size();
    a.next = 0;
    a.claim.store(0);
    a.stop.store(false);
    a.batch++;
    a.work.notify_all();
}

void dos_names_changed() {
    stop_batch();
    dos_index_forget();
    close_handles();
}

void dos_area_begin() { dos_index_keep(true); }

void dos_area_end() {
    dos_names_changed();
    dos_index_keep(false);
}

bool dos_regular_file_size(const std::string& path, long long& size, int& err) {
    Answer a;
    if (!take_answer(path, a)) {
        std::string dir, base;
        const DirHandle* h = split(path, dir, base) ? open_handle(dir) : nullptr;
        a = h ? ask_in(*h, base) : ask_by_path(path);
    }
    size = a.size;
    if (a.err != DOSERR_NONE)
        return dos_fail(err, a.err);
    err = DOSERR_NONE;
    return true;
}
