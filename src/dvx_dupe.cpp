// dvx_dupe: names that are entries of more than one area. With --add-new
// every entry of every area of the table, selected or not, is indexed once a
// run by the name of its file, without regard to case (WWIV 5's allow.dat
// compares names so); an entry of a worked-on list, or a file added, whose
// name another area has too is told. Nothing is removed or refused for it:
// the same file in two areas may be meant, and only the sysop knows.
#include <algorithm>
#include <cstring>
#include <exception>

#include "dirvelox.h"

namespace {

// One name of one area. The index holds one for each entry of the table,
// sorted: 16 bytes an entry, whatever the number of areas. The folded name
// (at most the 13 bytes of a filename field, NUL-padded to 14) fills the two
// words from their high bytes down and the area the low 16 bits, so that
// two integer comparisons order by name and then by area.
struct DupeKey {
    std::uint64_t high = 0, low = 0;
};
static_assert(sizeof(DupeKey) == 16, "an index entry is 16 bytes");

bool operator<(const DupeKey& a, const DupeKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

bool SameName(const DupeKey& a, const DupeKey& b) {
    return a.high == b.high && (a.low >> 16) == (b.low >> 16);
}

std::uint16_t AreaOf(const DupeKey& k) { return static_cast<std::uint16_t>(k.low & 0xFFFF); }

// The index of the run, and what the pass has found in the current area.
struct Dupes {
    bool built = false;
    std::vector<DupeKey> index;
    // The first word of every kTopStep-th key: a search starts in them,
    // a few kilobytes, and ends among a few dozen keys of the index.
    std::vector<std::uint64_t> tops;
    // Files this run added, as sorted runs that halve in size (merged as a
    // binary counter carries): an addition costs a log of them, not a shift
    // of every one before it. The current area's wait in `pending`: no entry
    // is a duplicate of its own area's.
    std::vector<std::vector<DupeKey>> added;
    std::vector<DupeKey> pending;
    // A bit for each name's hash among the runs' names: most names were
    // added nowhere, and their look-up ends at their bit. At least 16 bits
    // a name, so that few are taken for added.
    std::vector<std::uint64_t> added_bits;
    std::size_t added_count = 0;
    long area = -1;
    long found = 0;                   // the current area's entries told
    std::vector<std::uint16_t> with;  // the other areas they are in, sorted
};

Dupes The;

// More areas than a key can name are not indexed; the table refuses them.
constexpr std::size_t kMaxKeyAreas = 65536;

constexpr std::size_t kNameBytes = 14;

DupeKey KeyOfFolded(const unsigned char (&folded)[kNameBytes], std::size_t area) {
    DupeKey k;
    for (std::size_t i = 0; i < 8; i++) k.high = k.high << 8 | folded[i];
    for (std::size_t i = 8; i < kNameBytes; i++) k.low = k.low << 8 | folded[i];
    k.low = k.low << 16 | static_cast<std::uint16_t>(area);
    return k;
}

// DOS folds the letters A to Z only, as the name look-up does.
unsigned char FoldByte(char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

DupeKey KeyOf(const std::string& name, std::size_t area) {
    unsigned char folded[kNameBytes] = {};
    std::size_t n = std::min(name.size(), kNameBytes - 1);
    for (std::size_t i = 0; i < n; i++) folded[i] = FoldByte(name[i]);
    return KeyOfFolded(folded, area);
}

// The key of the file an entry names, by EntryFileName's rule (its blanks
// and a last dot dropped), made from the field itself.
DupeKey KeyOfEntry(const char* filename13, std::size_t area) {
    unsigned char folded[kNameBytes] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kNameBytes - 1 && filename13[i] != '\0'; i++)
        if (filename13[i] != ' ') folded[n++] = FoldByte(filename13[i]);
    if (n > 0 && folded[n - 1] == '.') folded[--n] = 0;
    return KeyOfFolded(folded, area);
}

// ----------------------------------------------------------- the index

// No list of a BBS comes near this many entries (the pass's bound too).
constexpr long long kMaxEntries = 16777216LL;

// Keeps the list's entries in pieces, each read under the list's lock as the
// pass reads it; a node that writes the list waits at most one piece.
constexpr long kPiece = 1024;

// Why the list could not be read for the index; "" when it was read.
// `changed`: the BBS wrote it between two pieces, and it may be read again.
std::string ReadPieces(DosFile& f, std::size_t area, long entries, const DosFileId& seen,
                       bool& changed) {
    std::vector<char> buf;
    changed = false;
    for (long first = 1; first <= entries && !sig_pending(); first += kPiece) {
        long want = std::min(kPiece, entries - first + 1);
        buf.resize(static_cast<std::size_t>(want) * UPLOADS_SIZE);
        DosFileId now;
        if (!f.lock(static_cast<int>(LockWait) * 1000)) {
            f.unlock();
            return Format("it could not be locked (%s)", dos_error_text(f.error()));
        }
        bool same = f.identity(now) && now == seen;
        long long at = static_cast<long long>(first) * static_cast<long long>(UPLOADS_SIZE);
        bool ok = same && f.seek(at);
        std::size_t got = ok ? f.read(buf.data(), buf.size()) : 0;
        ok = ok && (got == buf.size() || f.error() == DOSERR_NONE);
        ok = f.unlock() && ok;
        if (!same) {
            changed = true;
            return "the BBS kept writing it while it was read";
        }
        if (!ok) return Format("it could not be read (%s)", dos_error_text(f.error()));
        for (std::size_t i = 0; i + UPLOADS_SIZE <= got; i += UPLOADS_SIZE)
            The.index.push_back(KeyOfEntry(buf.data() + i, area));
        if (got < buf.size()) break;  // shorter now: the rest is gone
    }
    return "";
}

// The header's count and the list's length decide how many entries there are,
// as the pass reads them: whole entries, no more than the header counts.
std::string ReadHead(DosFile& f, long& entries, DosFileId& seen) {
    if (!f.lock(static_cast<int>(LockWait) * 1000)) {
        f.unlock();
        return Format("it could not be locked (%s)", dos_error_text(f.error()));
    }
    UploadsRec header;
    std::memset(&header, 0, sizeof header);
    long long length = f.length();
    bool ok = f.identity(seen) && length >= 0;
    std::size_t want =
        static_cast<std::size_t>(std::min<long long>(std::max(length, 0LL), UPLOADS_SIZE));
    ok = ok && f.read(&header, want) == want;
    ok = f.unlock() && ok;
    if (!ok) return Format("it could not be read (%s)", dos_error_text(f.error()));
    std::uint32_t count = want == UPLOADS_SIZE ? header.numbytes : 0;
    if (OtherBuildsList(length, count)) return "it holds entries of the other build's size";
    long long records = length / static_cast<long long>(UPLOADS_SIZE);
    long long by_length = records >= 2 ? records - 1 : 0;
    // Damage, as the pass judges it: never read entry by entry.
    if (count > kMaxEntries && by_length > kMaxEntries)
        return "it counts and holds more entries than any list has";
    entries = static_cast<long>(std::min<long long>(by_length, count));
    return "";
}

// Reads the list at `path` of the area `area` into the index; why not, else "".
std::string IndexList(std::size_t area, const std::string& path) {
    const std::size_t before = The.index.size();
    std::string why;
    // A list the BBS writes between two pieces is read again, twice at most.
    for (int attempt = 0; attempt < 3; attempt++) {
        The.index.resize(before);
        DosFile f;
        if (!f.open(path, "rb", Share))
            return Format("it could not be opened (%s)", dos_error_text(f.error()));
        long entries = 0;
        DosFileId seen;
        why = ReadHead(f, entries, seen);
        if (!why.empty()) return why;
        bool changed = false;
        why = ReadPieces(f, area, entries, seen, changed);
        if (!changed) break;
    }
    if (!why.empty()) The.index.resize(before);
    return why;
}

// Said once a run for each area whose names the index lacks.
void NotIndexed(const TableArea& area, const std::string& why) {
    Log("The names of area %s are not in the index of duplicates: %s.", area.filename.c_str(),
        why.c_str());
}

void IndexArea(std::size_t i, const TableArea& area, const AreaListName& names) {
    if (!area.fault.empty()) return NotIndexed(area, area.fault);
    if (!names.chosen) return NotIndexed(area, "its file name is not a plain file name");
    if (!names.fault.empty())
        return NotIndexed(area, "the list the BBS reads is in doubt among " + DATA_dir +
                                    ExactListName(area.filename) + " and its case variants");
    // An earlier area has this very file: its names are that area's.
    if (names.shared_with >= 0) return;
    std::string path = DATA_dir + names.name;
    if (names.missing) return NotIndexed(area, path + " is not there");
    if (names.no_file) return NotIndexed(area, path + " is no file");
    if (i >= kMaxKeyAreas) return NotIndexed(area, "it lies beyond the areas the index can hold");
    std::string why = IndexList(i, path);
    // A signal ends the pass before its first area: nothing to say of this one.
    if (!why.empty() && !sig_pending()) NotIndexed(area, path + ": " + why);
}

// Room for the entries the lists' lengths hold, taken at once: grown piece by
// piece, the index would need twice its size while it moves. Room that a
// list's header then does not count is never touched, and takes no memory.
void MakeRoom(const std::vector<AreaListName>& names) {
    long long room = 0;
    for (const AreaListName& a : names) {
        long long size = 0;
        int err = 0;
        if (!a.chosen || !a.fault.empty() || a.missing || a.shared_with >= 0 ||
            !dos_file_size(DATA_dir + a.name, size, err))
            continue;
        room += std::min(size / static_cast<long long>(UPLOADS_SIZE), kMaxEntries);
    }
    // Where the system refuses so much at once, the index grows as it goes.
    try {
        The.index.reserve(static_cast<std::size_t>(room));
    } catch (const std::exception&) {
    }
}

// Each name once per area, sorted.
void SortIndex(std::vector<DupeKey>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const DupeKey& a, const DupeKey& b) {
                               return a.high == b.high && a.low == b.low;
                           }),
               keys.end());
}

constexpr std::size_t kTopStep = 64;

void MakeTops() {
    The.tops.clear();
    for (std::size_t i = 0; i < The.index.size(); i += kTopStep) The.tops.push_back(The.index[i].high);
}

// Where the first key not less than `first` is in the index: between the
// last top below its first word and the first top above it.
std::size_t IndexLowerBound(const DupeKey& first) {
    const auto& t = The.tops;
    std::size_t below = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), first.high) - t.begin());
    std::size_t above = static_cast<std::size_t>(std::upper_bound(t.begin() + static_cast<std::ptrdiff_t>(below), t.end(), first.high) - t.begin());
    std::size_t from = below > 0 ? (below - 1) * kTopStep : 0;
    std::size_t to = std::min(The.index.size(), above * kTopStep);
    auto base = The.index.begin();
    return static_cast<std::size_t>(
        std::lower_bound(base + static_cast<std::ptrdiff_t>(from), base + static_cast<std::ptrdiff_t>(to), first) - base);
}

// The areas other than `area` that the index gives the name of `key`.
void OthersInIndex(const DupeKey& key, long area, std::vector<std::uint16_t>& others) {
    DupeKey first = key;
    first.low &= ~0xFFFFULL;
    for (std::size_t i = IndexLowerBound(first); i < The.index.size() && SameName(The.index[i], key); i++)
        if (static_cast<long>(AreaOf(The.index[i])) != area) others.push_back(AreaOf(The.index[i]));
}

// The areas other than `area` that `keys` give the name of `key`.
void OthersIn(const std::vector<DupeKey>& keys, const DupeKey& key, long area,
              std::vector<std::uint16_t>& others) {
    DupeKey first = key;
    first.low &= ~0xFFFFULL;
    for (auto it = std::lower_bound(keys.begin(), keys.end(), first);
         it != keys.end() && SameName(*it, key); ++it)
        if (static_cast<long>(AreaOf(*it)) != area) others.push_back(AreaOf(*it));
}

// ------------------------------------------------------------- findings

std::string AreaName(std::uint16_t area) {
    return RunAreaTable().areas[area].filename;
}

std::string JsonAreas(const std::vector<std::uint16_t>& areas) {
    const AreaTable& table = RunAreaTable();
    std::string out = "[";
    for (std::size_t i = 0; i < areas.size(); i++) {
        const TableArea& a = table.areas[areas[i]];
        out += (i > 0 ? "," : "") + (a.utf8 ? JsonUtf8(a.filename) : JsonCp437(a.filename));
    }
    return out + "]";
}

void Found(const std::string& entry, const std::vector<std::uint16_t>& others) {
    JsonFinding(JSON_DUPLICATE, entry, {{"other_areas", JsonAreas(others)}});
    The.found++;
    for (std::uint16_t a : others) The.with.push_back(a);
    std::sort(The.with.begin(), The.with.end());
    The.with.erase(std::unique(The.with.begin(), The.with.end()), The.with.end());
}

// "A, B and C", the first few; a BBS of thousands of areas gets a count.
std::string AreaNames(const std::vector<std::uint16_t>& areas) {
    const std::size_t kShown = 8;
    std::string all;
    std::size_t shown = std::min(areas.size(), kShown);
    for (std::size_t i = 0; i < shown; i++) {
        if (i > 0) all += i + 1 == shown && shown == areas.size() ? " and " : ", ";
        all += AreaName(areas[i]);
    }
    if (shown < areas.size())
        all += Format(" and %lu more", static_cast<unsigned long>(areas.size() - shown));
    return all;
}

}  // namespace

bool DupesLook() { return AddNew; }

void DupeForget() { The = Dupes(); }

void DupeIndexBuild() {
    DupeForget();
    if (!DupesLook()) return;
    const AreaTable& table = RunAreaTable();
    std::vector<AreaListName> names = TableListNames();
    MakeRoom(names);
    for (std::size_t i = 0; i < table.areas.size() && !sig_pending(); i++)
        IndexArea(i, table.areas[i], names[i]);
    SortIndex(The.index);
    MakeTops();
    The.built = true;
    Debug("The index of duplicates holds %lu name(s) of %lu area(s).",
          static_cast<unsigned long>(The.index.size()),
          static_cast<unsigned long>(table.areas.size()));
}

// Every byte of the name moves every bit of the hash.
static std::uint64_t Mixed(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

static std::size_t AddedBit(const DupeKey& key) {
    std::uint64_t h = Mixed(key.high ^ Mixed(key.low >> 16));
    return static_cast<std::size_t>(h) & (The.added_bits.size() * 64 - 1);
}

static bool MaybeAdded(const DupeKey& key) {
    if (The.added_bits.empty()) return false;
    std::size_t bit = AddedBit(key);
    return (The.added_bits[bit / 64] >> (bit % 64) & 1) != 0;
}

static void MarkAdded(const DupeKey& key) {
    std::size_t bit = AddedBit(key);
    The.added_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// The bits of every name the runs hold, in a table grown to the names.
static void MarkAddedRuns(std::size_t more) {
    The.added_count += more;
    std::size_t words = std::max<std::size_t>(The.added_bits.size(), 1024);
    while (words * 64 < The.added_count * 16) words *= 2;
    if (words != The.added_bits.size()) {
        The.added_bits.assign(words, 0);
        for (const std::vector<DupeKey>& run : The.added)
            for (const DupeKey& k : run) MarkAdded(k);
    } else {
        for (const DupeKey& k : The.added.back()) MarkAdded(k);
    }
}

// The other areas that have the name of `key`, each once, in table order.
static void OthersOf(long area, const DupeKey& key, std::vector<std::uint16_t>& others) {
    others.clear();
    OthersInIndex(key, area, others);
    if (MaybeAdded(key))
        for (const std::vector<DupeKey>& run : The.added) OthersIn(run, key, area, others);
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
}

std::vector<long> DupeOtherAreas(long area, const std::string& name) {
    std::vector<std::uint16_t> others;
    OthersOf(area, KeyOf(name, 0), others);
    return std::vector<long>(others.begin(), others.end());
}

// The area's additions join the runs; a run as large as the one before it
// is merged into that one.
static void TakePending() {
    if (The.pending.empty()) return;
    std::sort(The.pending.begin(), The.pending.end());
    The.added.push_back(std::move(The.pending));
    The.pending.clear();
    MarkAddedRuns(The.added.back().size());
    while (The.added.size() > 1 &&
           The.added[The.added.size() - 2].size() <= 2 * The.added.back().size()) {
        std::vector<DupeKey> last = std::move(The.added.back());
        The.added.pop_back();
        std::vector<DupeKey>& into = The.added.back();
        const std::size_t mid = into.size();
        into.insert(into.end(), last.begin(), last.end());
        std::inplace_merge(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(mid), into.end());
    }
}

void DupeAreaBegins(long index) {
    TakePending();
    The.area = index;
    The.found = 0;
    The.with.clear();
}

void DupeEntry(const UploadsRec& rec) {
    if (!The.built || The.area < 0) return;
    static std::vector<std::uint16_t> others;  // asked for every entry: kept
    OthersOf(The.area, KeyOfEntry(rec.filename, 0), others);
    if (others.empty()) return;
    Found(StripSpace(rec.filename), others);
}

void DupeAdded(const UploadsRec& rec) {
    if (!The.built || The.area < 0 || static_cast<std::size_t>(The.area) >= kMaxKeyAreas) return;
    DupeEntry(rec);
    // A later area that adds or has the same name finds this one.
    The.pending.push_back(KeyOfEntry(rec.filename, static_cast<std::size_t>(The.area)));
}

void DupeAreaEnds() {
    if (The.found > 0)
        Log("Area %s: %ld entr(y/ies) whose name another area has too (%s) -- nothing is "
            "changed for them.",
            AreaName(static_cast<std::uint16_t>(The.area)).c_str(), The.found,
            AreaNames(The.with).c_str());
    DupeAreaBegins(-1);
}
