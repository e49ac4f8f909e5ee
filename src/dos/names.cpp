// DOS names on a POSIX file system: drive letters, both separators, names
// in any case, and the find first/next search with DOS wildcards.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"
#include "dos/syscall.h"

// ---- Names and paths ------------------------------------------------------
bool dos_is_sep(char c) { return c == '\\' || c == '/'; }

bool dos_has_drive(const std::string& path) {
    return path.size() >= 2 &&
           std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

static std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// ---- The name index ------------------------------------------------------
// A name that is missing under its exact case is looked for among the names
// of its directory. Reading the directory again for each such name would
// cost a pass entries x names, so while an area is worked on a directory is
// read once, at its first miss, into an index by case-folded name. The index
// is dropped whenever the program itself creates, renames or deletes a file
// or runs a command, and with the area, so a name that someone else makes in
// the meantime is seen at the latest with the next area; a name that exists
// as given is always found at once, as its own stat comes first. Outside an
// area every miss reads its directory afresh.
// The work disk gains a list with every area, so reading it again for each
// would cost areas x areas: its index is kept through the run and given
// every name that the program makes, renames or deletes there (a name gone
// stays a candidate, which its status call finds missing). Only a variant
// that someone else makes there during the run is missed. A command may have
// made anything: it drops this index too.
namespace {
// Each name of the directory as the hash of its case-folded form and the
// places of its capitals (bit i: byte i is a capital), 8 bytes a name, so a
// directory of a million files costs 8 MB. From the folded form of the name
// asked for and a place mask the variant is spelled again; a hash shared by
// another name gives a spelling that the caller's stat does not find.
struct NameIndex {
    std::mutex lock;  // held while the index is built; read without it after
    std::atomic<bool> built{false};
    bool listed = false;  // the directory could be read
    // Sorted. A deque grows without copying: a directory of a million
    // names never holds its index twice.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> names;
    // Names with a capital beyond the mask's reach, by folded form.
    std::unordered_multimap<std::string, std::string> long_names;
    // The work disk's: the names the program has made there since it was
    // read, held as `names` and `long_names` hold theirs (a work copy for
    // each area of the table), under `side_lock`.
    bool kept = false;
    std::mutex side_lock;
    std::unordered_multimap<std::uint32_t, std::uint32_t> made;
    std::unordered_multimap<std::string, std::string> made_long;
};

constexpr std::size_t kMaskBits = 32;

// DOS folds the letters A to Z only.
inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        c = fold(c);
    return f;
}

// FNV-1a of the folded form of `name`.
std::uint32_t folded_hash(const char* name) {
    std::uint32_t h = 2166136261u;
    for (; *name; ++name) {
        h ^= static_cast<unsigned char>(fold(*name));
        h *= 16777619u;
    }
    return h;
}

// The indexes by host directory as it was spelt, and by the directory
// itself (device and inode): "." and the main directory's full path are one
// directory, read once. Never destroyed: look-ahead threads may still hold
// one while the program exits.
struct DirKey {
    std::uint64_t device, inode;
    bool operator==(const DirKey& o) const { return device == o.device && inode == o.inode; }
};
struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const {
        return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ULL ^ k.device);
    }
};
std::mutex indexes_lock;
std::unordered_map<std::string, std::shared_ptr<NameIndex>>& indexes() {
    static auto* all = new std::unordered_map<std::string, std::shared_ptr<NameIndex>>;
    return *all;
}
std::unordered_map<DirKey, std::shared_ptr<NameIndex>, DirKeyHash>& indexes_by_id() {
    static auto* all = new std::unordered_map<DirKey, std::shared_ptr<NameIndex>, DirKeyHash>;
    return *all;
}

// The work disk's directory and its index (under indexes_lock), and which
// spellings of directories name it.
bool kept_set = false;
DirKey kept_dir{0, 0};
std::shared_ptr<NameIndex> kept_index;
std::unordered_map<std::string, bool>& kept_spellings() {
    static auto* all = new std::unordered_map<std::string, bool>;
    return *all;
}

std::shared_ptr<NameIndex> fresh_kept() {
    auto idx = std::make_shared<NameIndex>();
    idx->kept = true;
    return idx;
}

// The data directory's: every area looks for its `.ext` there, and reading
// a directory of thousands of lists again for each area would cost areas x
// lists. It is read through a descriptor held for the run, and used again
// while the directory's status is the one it was read at: a name made,
// renamed or removed there, by anyone, moves the directory's times, so the
// next miss reads it afresh. A listing taken within a clock tick of the
// directory's last change is not used again, since a change in that same
// tick would leave the times as they were.
struct Watched {
    int fd = -1;
    std::string spelling;  // as the program spells it, without trailing separators
    struct timespec mtime {}, ctime {};
    bool trusted = false;
    std::shared_ptr<NameIndex> idx;
};
Watched watched;  // under indexes_lock

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names of the watched directory, read through a copy of its descriptor.
void build_watched(NameIndex& idx);

// The watched directory's index when `dir` spells it, read again when the
// directory changed since; null for any other directory (under indexes_lock).
std::shared_ptr<NameIndex> watched_index(const std::string& dir) {
    if (watched.fd < 0 || dir != watched.spelling)
        return nullptr;
    struct stat st;
    if (dos_sys.fstat(watched.fd, &st) != 0)
        return std::make_shared<NameIndex>();  // read by its path, as any other
    if (watched.idx && watched.trusted && same_time(st.st_mtim, watched.mtime) &&
        same_time(st.st_ctim, watched.ctime))
        return watched.idx;
    struct timespec now {};
    dos_sys.clock_gettime(CLOCK_REALTIME_COARSE, &now);
    watched.mtime = st.st_mtim;
    watched.ctime = st.st_ctim;
    // Two ticks of the coarse clock that stamps the changes (10 ms at most
    // each) lie between the last change and the listing.
    const long long since_ns = (now.tv_sec - st.st_mtim.tv_sec) * 1000000000LL +
                               (now.tv_nsec - st.st_mtim.tv_nsec);
    const long long since_c_ns = (now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL +
                                 (now.tv_nsec - st.st_ctim.tv_nsec);
    watched.trusted = since_ns > 20000000LL && since_c_ns > 20000000LL;
    watched.idx = std::make_shared<NameIndex>();
    build_watched(*watched.idx);
    return watched.idx;
}

std::atomic<bool> index_on{false};
std::atomic<unsigned long> index_generation{0};  // moves on when indexes go

// The index that a thread asked for last, so that the misses of a directory
// do not take the shared lock one after the other.
struct LastIndex {
    unsigned long generation = ~0UL;
    std::string dir;
    std::shared_ptr<NameIndex> idx;
};
thread_local LastIndex last_index;

// The area's directory as its removals and additions listed it, made into
// its index at once, so that the pass's first miss reads it no second time.
// Names the program makes elsewhere (the work copy, the journal) leave it
// as it is; one made in that directory, or a command, drops it, and it goes
// with the area. Under indexes_lock.
struct Offered {
    bool set = false;
    DirKey key{0, 0};
    std::string spelling;  // the host directory as listed, without trailing separators
    std::shared_ptr<NameIndex> idx;
};
Offered offered;

void add_name(NameIndex& idx, const char* name);

std::shared_ptr<NameIndex> offered_or_fresh(const DirKey& key) {
    if (offered.set && offered.key == key)
        return offered.idx;
    return std::make_shared<NameIndex>();
}

// One status call per spelling of a directory, not per miss. A thread that
// asks for a generation gone by gets none: the program has changed names
// since, and an index it made now could be read before the change is done.
std::shared_ptr<NameIndex> shared_index_of(const std::string& dir, const unsigned long* asked_in) {
    std::lock_guard<std::mutex> hold(indexes_lock);
    if (asked_in && *asked_in != index_generation.load())
        return nullptr;
    std::shared_ptr<NameIndex>& idx = indexes()[dir];
    if (idx)
        return idx;
    // A spelling of the work disk that the program has made names under.
    auto kept = kept_spellings().find(dir);
    if (kept_set && kept != kept_spellings().end() && kept->second)
        return idx = kept_index;
    struct stat st;
    if (dos_sys.stat(dir.c_str(), &st) == 0) {
        DirKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        std::shared_ptr<NameIndex>& same = indexes_by_id()[key];
        if (!same)
            same = kept_set && key == kept_dir ? kept_index : offered_or_fresh(key);
        idx = same;
    } else {
        idx = std::make_shared<NameIndex>();
    }
    return idx;
}

std::shared_ptr<NameIndex> index_of(const std::string& dir, const unsigned long* asked_in) {
    unsigned long generation = index_generation.load();
    if (asked_in && *asked_in != generation)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(indexes_lock);
        if (std::shared_ptr<NameIndex> w = watched_index(dir))
            return w;
    }
    if (!index_on.load())
        return std::make_shared<NameIndex>();
    if (last_index.generation == generation && last_index.dir == dir)
        return last_index.idx;
    std::shared_ptr<NameIndex> idx = shared_index_of(dir, asked_in);
    if (!idx)
        return nullptr;
    last_index.generation = generation;
    last_index.dir = dir;
    last_index.idx = idx;
    return idx;
}

// The places of the name's capitals; false when one lies beyond the mask.
bool capitals_of(const char* name, std::uint32_t& mask) {
    mask = 0;
    for (std::size_t i = 0; name[i]; ++i) {
        if (name[i] < 'A' || name[i] > 'Z')
            continue;
        if (i >= kMaskBits)
            return false;
        mask |= std::uint32_t{1} << i;
    }
    return true;
}

void add_name(NameIndex& idx, const char* name) {
    std::uint32_t mask = 0;
    if (capitals_of(name, mask))
        idx.names.emplace_back(folded_hash(name), mask);
    else
        idx.long_names.emplace(folded(name), name);
}

void build(NameIndex& idx, const std::string& dir) {
    DIR* d = dos_sys.opendir(dir.c_str());
    if (d) {
        idx.listed = true;
        while (struct dirent* e = dos_sys.readdir(d))
            add_name(idx, e->d_name);
        dos_sys.closedir(d);
        std::sort(idx.names.begin(), idx.names.end());
    }
    idx.built.store(true);  // from here on it is only read
}

// Whether the watched directory `dir` holds no name that is `base` in any
// case, by a listing that is current: a name of the same hash is no answer
// (the caller asks the host then).
bool watched_absent(const std::string& dir, const std::string& base) {
    std::lock_guard<std::mutex> hold(indexes_lock);
    std::shared_ptr<NameIndex> idx = watched_index(dir);
    if (!idx || !idx->listed)
        return false;
    std::string f = folded(base);
    std::pair<std::uint32_t, std::uint32_t> first(folded_hash(f.c_str()), 0);
    auto it = std::lower_bound(idx->names.begin(), idx->names.end(), first);
    if (it != idx->names.end() && it->first == first.first)
        return false;
    return idx->long_names.find(f) == idx->long_names.end();
}

void build_watched(NameIndex& idx) {
    std::lock_guard<std::mutex> hold(idx.lock);
    int copy = dos_sys.fcntl(watched.fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy >= 0 ? dos_sys.fdopendir(copy) : nullptr;
    if (!d && copy >= 0)
        dos_sys.close(copy);
    if (d) {
        // The copy shares the held descriptor's place in the directory.
        rewinddir(d);
        idx.listed = true;
        while (struct dirent* e = dos_sys.readdir(d))
            add_name(idx, e->d_name);
        dos_sys.closedir(d);
        std::sort(idx.names.begin(), idx.names.end());
    } else {
        watched.trusted = false;
    }
    idx.built.store(true);
}

// The folded name spelt with the capitals of `mask`; false when the mask
// does not fit it (it came from another name of the same hash).
bool spell(const std::string& f, std::uint32_t mask, std::string& out) {
    out = f;
    for (std::size_t i = 0; i < kMaskBits && mask; ++i, mask >>= 1) {
        if (!(mask & 1))
            continue;
        if (i >= out.size() || out[i] < 'a' || out[i] > 'z')
            return false;
        out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
    return true;
}
}  // namespace

bool dos_index_variants(const std::string& dir, const std::string& name,
                        std::vector<std::string>& variants, const unsigned long* asked_in) {
    variants.clear();
    std::string key = dir.empty() ? "." : dir;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::shared_ptr<NameIndex> idx = index_of(key, asked_in);
    if (!idx)
        return false;
    if (!idx->built.load()) {
        std::lock_guard<std::mutex> hold(idx->lock);
        if (!idx->built.load())
            build(*idx, key);
    }
    std::string f = folded(name), spelt;
    std::pair<std::uint32_t, std::uint32_t> first(folded_hash(f.c_str()), 0);
    for (auto it = std::lower_bound(idx->names.begin(), idx->names.end(), first);
         it != idx->names.end() && it->first == first.first; ++it)
        if (spell(f, it->second, spelt) && spelt != name)
            variants.push_back(spelt);
    auto longs = idx->long_names.equal_range(f);
    for (auto it = longs.first; it != longs.second; ++it)
        if (it->second != name)
            variants.push_back(it->second);
    if (idx->kept) {
        std::lock_guard<std::mutex> hold(idx->side_lock);
        auto made = idx->made.equal_range(first.first);
        for (auto it = made.first; it != made.second; ++it)
            if (spell(f, it->second, spelt) && spelt != name)
                variants.push_back(spelt);
        auto made_long = idx->made_long.equal_range(f);
        for (auto it = made_long.first; it != made_long.second; ++it)
            if (it->second != name)
                variants.push_back(it->second);
    }
    std::sort(variants.begin(), variants.end());
    variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
    return idx->listed;
}

void dos_index_forget() {
    std::lock_guard<std::mutex> hold(indexes_lock);
    indexes().clear();
    indexes_by_id().clear();
    index_generation.fetch_add(1);
}

void dos_index_forget_kept() {
    std::lock_guard<std::mutex> hold(indexes_lock);
    if (kept_set)
        kept_index = fresh_kept();
    kept_spellings().clear();
}

void dos_index_keep_dir(const std::string& dir) {
    struct stat st;
    bool there = dos_sys.stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard<std::mutex> hold(indexes_lock);
    kept_set = there;
    kept_dir = DirKey{there ? static_cast<std::uint64_t>(st.st_dev) : 0,
                      there ? static_cast<std::uint64_t>(st.st_ino) : 0};
    kept_index = there ? fresh_kept() : nullptr;
    kept_spellings().clear();
    indexes().clear();
    indexes_by_id().clear();
    index_generation.fetch_add(1);
}

bool dos_index_name_made(const std::string& host) {
    std::string dir = dos_host_dir(host), base = dos_host_base(host);
    if (base.empty() || base == "." || base == "..")
        return false;
    std::shared_ptr<NameIndex> idx;
    {
        std::lock_guard<std::mutex> hold(indexes_lock);
        if (!kept_set)
            return false;
        auto known = kept_spellings().find(dir);
        if (known == kept_spellings().end()) {
            struct stat st;
            bool same = dos_sys.stat(dir.c_str(), &st) == 0 &&
                        DirKey{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)} == kept_dir;
            known = kept_spellings().emplace(dir, same).first;
        }
        if (!known->second)
            return false;
        idx = kept_index;
    }
    std::uint32_t mask = 0;
    std::lock_guard<std::mutex> hold(idx->side_lock);
    if (capitals_of(base.c_str(), mask)) {
        const std::uint32_t h = folded_hash(base.c_str());
        auto made = idx->made.equal_range(h);
        for (auto it = made.first; it != made.second; ++it)
            if (it->second == mask)
                return true;
        idx->made.emplace(h, mask);
        return true;
    }
    std::string f = folded(base);
    auto made = idx->made_long.equal_range(f);
    for (auto it = made.first; it != made.second; ++it)
        if (it->second == base)
            return true;
    idx->made_long.emplace(f, base);
    return true;
}

void dos_index_keep(bool on) {
    index_on.store(on);
    std::lock_guard<std::mutex> hold(indexes_lock);
    offered = Offered();  // an area's listing is its own
}

void dos_index_offer(const std::string& dir, const std::vector<std::string>& names) {
    std::string key = dir.empty() ? "." : dir;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    struct stat st;
    if (!index_on.load() || dos_sys.stat(key.c_str(), &st) != 0)
        return;
    auto idx = std::make_shared<NameIndex>();
    idx->listed = true;
    for (const std::string& n : names)
        add_name(*idx, n.c_str());
    std::sort(idx->names.begin(), idx->names.end());
    idx->built.store(true);
    DirKey id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    std::lock_guard<std::mutex> hold(indexes_lock);
    // An index of it already asked for in this generation serves as it is.
    if (indexes_by_id().count(id) > 0 || (kept_set && id == kept_dir))
        return;
    offered.set = true;
    offered.key = id;
    offered.spelling = key;
    offered.idx = idx;
}

void dos_index_offer_stale(const std::string& host) {
    std::lock_guard<std::mutex> hold(indexes_lock);
    if (!offered.set)
        return;
    std::string dir = host.empty() ? std::string() : dos_host_dir(host);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    bool elsewhere = !dir.empty() && dir != offered.spelling &&
                     dos_sys.stat(dir.c_str(), &st) == 0 &&
                     !(DirKey{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)} == offered.key);
    if (!elsewhere)
        offered = Offered();
}

void dos_index_watch_dir(const std::string& dir) {
    std::string key = dir.empty() ? "." : dir;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    int fd = dos_retry([&] {
        return dos_sys.open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    });
    std::lock_guard<std::mutex> hold(indexes_lock);
    if (watched.fd >= 0)
        dos_sys.close(watched.fd);
    watched = Watched();
    if (fd < 0)
        return;
    watched.fd = fd;
    watched.spelling = key;
}

bool dos_index_watched_names(const std::string& dir, const std::string& name,
                             std::vector<std::string>& names) {
    names.clear();
    std::string key = dir.empty() ? "." : dir;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::lock_guard<std::mutex> hold(indexes_lock);
    std::shared_ptr<NameIndex> idx = watched_index(key);
    if (!idx || !idx->listed)
        return false;
    std::string f = folded(name), spelt;
    std::pair<std::uint32_t, std::uint32_t> first(folded_hash(f.c_str()), 0);
    for (auto it = std::lower_bound(idx->names.begin(), idx->names.end(), first);
         it != idx->names.end() && it->first == first.first; ++it)
        if (spell(f, it->second, spelt))
            names.push_back(spelt);
    auto longs = idx->long_names.equal_range(f);
    for (auto it = longs.first; it != longs.second; ++it)
        names.push_back(it->second);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return true;
}

void dos_index_cwd_moved() {
    std::lock_guard<std::mutex> hold(indexes_lock);
    if (watched.fd < 0 || watched.spelling[0] == '/')
        return;
    dos_sys.close(watched.fd);  // its relative spelling now leads elsewhere
    watched = Watched();
}

bool dos_index_is_watched(const std::string& dir) {
    std::string key = dir.empty() ? "." : dir;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::lock_guard<std::mutex> hold(indexes_lock);
    return watched.fd >= 0 && key == watched.spelling;
}

// Whether `dir` is known to be a directory without asking: the watched one,
// or a spelling of the work disk that the program has made names under.
static bool known_dir(const std::string& dir) {
    if (dos_index_is_watched(dir))
        return true;
    std::lock_guard<std::mutex> hold(indexes_lock);
    auto kept = kept_spellings().find(dir);
    return kept_set && kept != kept_spellings().end() && kept->second;
}

unsigned long dos_index_generation() { return index_generation.load(); }

// The name under which `name` exists in `dir`: itself when it exists as
// given, else the first of its case variants in sorted order, so that the
// same files are always chosen whatever order the directory lists them in.
// Empty when there is none; `absent` then tells that the name is surely not
// there (rather than that the directory could not be searched). With
// `exact_missing` the caller has just seen the exact name missing.
static std::string name_on_disk(const std::string& dir, const std::string& name,
                                bool exact_missing, bool& absent) {
    absent = false;
    bool enoent = exact_missing;
    if (!exact_missing) {
        struct stat st;
        std::string exact = join(dir, name);
        if (dos_sys.lstat(exact.c_str(), &st) == 0)
            return name;
        enoent = errno == ENOENT;
    }
    // The first variant in sorted order that is there.
    std::vector<std::string> variants;
    bool listed = dos_index_variants(dir, name, variants);
    for (const std::string& v : variants) {
        struct stat st;
        if (dos_sys.lstat(join(dir, v).c_str(), &st) == 0)
            return v;
    }
    absent = listed && enoent;
    return std::string();
}

std::string dos_host_variant(const std::string& dir, const std::string& name) {
    bool absent;
    std::string found = name_on_disk(dir, name, false, absent);
    return found.empty() ? name : found;
}

// ---- Switch files ---------------------------------------------------------
// A path without drive letter, backslash or doubled separator is its own
// host path: no need to take it apart for every file of a pass.
static bool plain_host_path(const std::string& path) {
    return !dos_has_drive(path) && path.find('\\') == std::string::npos &&
           path.find("//") == std::string::npos;
}

namespace {
constexpr long long kSwitchLookMs = 1000;

struct SwitchFile {
    std::string found;         // the host path of the variant last found
    long long looked_ms = -1;  // when the directory was last read for it
};

std::unordered_map<std::string, SwitchFile>& switch_files() {
    static auto* all = new std::unordered_map<std::string, SwitchFile>;
    return *all;
}
}  // namespace

void dos_switch_files_forget() { switch_files().clear(); }

bool dos_switch_file_exists(const std::string& path) {
    SwitchFile& f = switch_files()[path];
    struct stat st;
    if (plain_host_path(path) && dos_sys.stat(path.c_str(), &st) == 0)
        return true;
    if (!f.found.empty() && dos_sys.stat(f.found.c_str(), &st) == 0)
        return true;
    long long now = dos_monotonic_ms();
    if (f.found.empty() && f.looked_ms >= 0 && now - f.looked_ms < kSwitchLookMs)
        return false;
    f.looked_ms = now;
    std::string host;
    int err = DOSERR_NONE, last = dos_last_err;
    bool there = dos_resolve(path, host, err) && dos_sys.stat(host.c_str(), &st) == 0;
    dos_last_err = last;  // a switch that is off is no error
    f.found = there ? host : std::string();
    return there;
}

bool dos_resolve(const std::string& path, std::string& host, int& err) {
    struct stat st;
    bool known;
    return dos_resolve_stat(path, host, st, known, err);
}


// The host directory a path starts from: a drive's root, "/" or none (the
// current directory), and where its components begin; false for a drive
// that the environment does not name.
static bool path_root(const std::string& path, std::string& host, std::string::size_type& i) {
    i = 0;
    host.clear();
    if (dos_has_drive(path)) {
        // A drive is a directory of the host named by the environment; its
        // value is a host path and is used as it stands.
        char var[] = "DVX_DRIVE_?";
        var[sizeof var - 2] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        const char* root = std::getenv(var);
        if (!root || !*root)
            return false;
        host = root;
        i = 2;
        if (host.back() != '/')
            host += '/';
    } else if (!path.empty() && dos_is_sep(path[0])) {
        host = "/";
    }
    return true;
}

// The path spelt on the host as written, every component as it stands.
static std::string as_written(const std::string& path, const std::string& root,
                              std::string::size_type i) {
    if (plain_host_path(path))
        return path;
    std::string direct = root;
    for (std::string::size_type j = i; j < path.size();) {
        while (j < path.size() && dos_is_sep(path[j])) ++j;
        std::string::size_type end = j;
        while (end < path.size() && !dos_is_sep(path[end])) ++end;
        if (end > j) direct = join(direct, path.substr(j, end - j));
        j = end;
    }
    if (!path.empty() && dos_is_sep(path.back()) && !direct.empty() && direct.back() != '/')
        direct += '/';
    return direct;
}

bool dos_host_as_written(const std::string& path, std::string& host) {
    std::string root;
    std::string::size_type i;
    if (path.empty() || !path_root(path, root, i))
        return false;
    host = as_written(path, root, i);
    return !host.empty();
}

bool dos_resolve_stat(const std::string& path, std::string& host, struct stat& st,
                      bool& known, int& err, int* missing) {
    known = false;
    host.clear();
    if (missing)
        *missing = DOSERR_NONE;
    std::string::size_type i = 0;
    if (path.empty() || !path_root(path, host, i))
        return dos_fail(err, DOSERR_PATH_NOT_FOUND);

    // A path that exists as written needs no look-up of its components: one
    // stat instead of one per component, on every entry of a pass.
    std::string direct = as_written(path, host, i);
    int direct_errno = 0;
    if (!direct.empty()) {
        // A name that the watched directory's current listing lacks in every
        // case is missing: no call at all.
        std::string::size_type cut = direct.rfind('/');
        if (cut != std::string::npos && cut > 0 && cut + 1 < direct.size() &&
            direct.compare(cut + 1, std::string::npos, ".") != 0 &&
            direct.compare(cut + 1, std::string::npos, "..") != 0 &&
            watched_absent(direct.substr(0, cut), direct.substr(cut + 1))) {
            host = direct;
            if (missing)
                *missing = DOSERR_FILE_NOT_FOUND;
            err = DOSERR_NONE;
            return true;
        }
        // The name's own status first: one call for a file and for a name
        // that is missing, a second one only to follow a link.
        struct stat lst;
        if (dos_sys.lstat(direct.c_str(), &lst) == 0) {
            if (!S_ISLNK(lst.st_mode) || dos_sys.stat(direct.c_str(), &st) == 0) {
                if (!S_ISLNK(lst.st_mode))
                    st = lst;
                known = true;
                host = direct;
                err = DOSERR_NONE;
                return true;
            }
            direct_errno = errno;
            // A link that leads nowhere is still the name as written: it
            // wins over every variant, and its status says that no file is
            // there.
            if (direct_errno == ENOENT) {
                host = direct;
                err = DOSERR_NONE;
                return true;
            }
        } else {
            direct_errno = errno;
        }
    }

    // A file about to be created: its directory is there as written and only
    // its own name is missing, so the path need not be walked name by name.
    std::string::size_type slash = direct.rfind('/');
    if (direct_errno == ENOENT && slash != std::string::npos && slash + 1 < direct.size()) {
        std::string dir = slash == 0 ? "/" : direct.substr(0, slash);
        std::string base = direct.substr(slash + 1);
        struct stat dst;
        // A directory known to be one needs no status call.
        if (base != "." && base != ".." &&
            (known_dir(dir) || (dos_sys.stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)))) {
            bool absent;
            std::string found = name_on_disk(dir, base, true, absent);
            if (found.empty() && missing && absent)
                *missing = DOSERR_FILE_NOT_FOUND;
            host = join(dir, found.empty() ? base : found);
            err = DOSERR_NONE;
            return true;
        }
    }

    // Components are looked up while they exist; once one is missing, the
    // rest cannot exist either and are kept as given. While every component
    // so far is the one written, a missing path means that the last one is
    // missing under its own name: its stat need not be repeated.
    bool present = true;
    bool as_written = direct_errno == ENOENT;
    while (i < path.size()) {
        while (i < path.size() && dos_is_sep(path[i]))
            ++i;
        std::string::size_type end = i;
        while (end < path.size() && !dos_is_sep(path[end]))
            ++end;
        if (end == i)
            break;
        std::string name = path.substr(i, end - i);
        i = end;
        std::string::size_type next = i;
        while (next < path.size() && dos_is_sep(path[next]))
            ++next;
        bool last = next == path.size();
        if (present && name != "." && name != "..") {
            bool absent;
            std::string found = name_on_disk(host, name, last && as_written, absent);
            if (found.empty()) {
                present = false;
                if (missing && absent)
                    *missing = last ? DOSERR_FILE_NOT_FOUND : DOSERR_PATH_NOT_FOUND;
            } else {
                if (found != name)
                    as_written = false;
                name = found;
            }
        }
        host = join(host, name);
    }
    // "C:\WWIV\DATA\" keeps its separator: callers append names to it.
    if (dos_is_sep(path.back()) && !host.empty() && host.back() != '/')
        host += '/';
    err = DOSERR_NONE;
    return true;
}

bool dos_resolve_as_named(const std::string& path, std::string& host, int& err) {
    std::string::size_type cut = path.size();
    while (cut > 0 && !dos_is_sep(path[cut - 1]) && !(cut == 2 && dos_has_drive(path)))
        --cut;
    std::string name = path.substr(cut);
    if (name.empty() || name == "." || name == "..")
        return dos_resolve(path, host, err);
    std::string dir;
    if (cut == 0)
        dir = ".";
    else if (!dos_resolve(path.substr(0, cut), dir, err))
        return false;
    host = join(dir, name);
    err = DOSERR_NONE;
    return true;
}

// ---- Find first/next ------------------------------------------------------
// `*` takes any run of characters, `?` exactly one, case-insensitively.
static bool match_part(const char* p, const char* pend, const char* n,
                       const char* nend) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (n < nend) {
        if (p < pend && *p == '*') {
            star = p++;
            resume = n;
        } else if (p < pend &&
                   (*p == '?' || std::tolower(static_cast<unsigned char>(*p)) ==
                                     std::tolower(static_cast<unsigned char>(*n)))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pend && *p == '*')
        ++p;
    return p == pend;
}

// DOS matches the base name and the extension each on its own: "*.DIR" asks
// for the extension DIR, so "A.DIRX" and "ADIR" are not among its names. A
// pattern without a dot asks for names without an extension.
bool dos_wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*" || pattern == "*")
        return pattern == "*.*" || name.find('.') == std::string::npos;
    std::string::size_type pdot = pattern.rfind('.');
    std::string::size_type ndot = name.rfind('.');
    std::string pbase = pattern.substr(0, pdot);
    std::string pext = pdot == std::string::npos ? "" : pattern.substr(pdot + 1);
    std::string nbase = name.substr(0, ndot);
    std::string next = ndot == std::string::npos ? "" : name.substr(ndot + 1);
    const char* pb = pbase.c_str();
    const char* pe = pext.c_str();
    const char* nb = nbase.c_str();
    const char* ne = next.c_str();
    return match_part(pb, pb + pbase.size(), nb, nb + nbase.size()) &&
           match_part(pe, pe + pext.size(), ne, ne + next.size());
}

std::vector<std::string> dos_find(const std::string& pattern, unsigned attr) {
    std::vector<std::string> names;
    std::string::size_type cut = pattern.size();
    while (cut > 0 && !dos_is_sep(pattern[cut - 1]) &&
           !(cut == 2 && dos_has_drive(pattern)))
        --cut;
    std::string dirpart = pattern.substr(0, cut);
    std::string wild = pattern.substr(cut);
    std::string dir;
    int err = DOSERR_NONE;
    if (dirpart.empty())
        dir = ".";
    else if (!dos_resolve(dirpart, dir, err))
        return names;
    if (wild.empty()) {
        dos_fail(DOSERR_FILE_NOT_FOUND);
        return names;
    }

    DIR* d = dos_sys.opendir(dir.c_str());
    if (!d) {
        dos_fail(dos_error_from_errno(errno, DOS_ON_PATH));
        return names;
    }
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name[0] == '.' && !(attr & DOS_ATTR_HIDDEN))
            continue;
        if (!dos_wildcard_match(wild, name))
            continue;
        struct stat st;
        if (dos_sys.stat(join(dir, name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) ? !(attr & DOS_ATTR_DIRECTORY) : !S_ISREG(st.st_mode))
            continue;
        names.push_back(name);
    }
    dos_sys.closedir(d);
    // The host lists a directory in no stable order; sorted, a run does the
    // same work in the same order every time.
    std::sort(names.begin(), names.end());
    if (names.empty())
        dos_fail(DOSERR_FILE_NOT_FOUND);
    return names;
}
