// dvx_fold: a directory's names by their folded form, found without a copy
// of the name asked for: an area's removals and its additions look up the
// file of every entry in it.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dirvelox.h"

namespace {

// DOS folds the letters A to Z only.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight bytes at a time: a name is hashed for every entry of every area.
std::uint32_t HashOf(const char* s, std::size_t n) {
    // The length goes into the seed because the last word is padded with zeros: without it, a name
    // and the same name with a zero byte after it could hash alike.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    for (std::size_t at = 0; at < n; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s + at, std::min<std::size_t>(8, n - at));
        h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
    }
    // The slot index is taken from the low bits, so the high bits are folded down into them.
    h ^= h >> 32;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h);
}

}  // namespace

void FoldedNames::Assign(const std::vector<std::string>& names) {
    folded_.clear();
    count_.clear();
    of_name_.assign(names.size(), -1);
    // A power of two lets a mask stand in for the modulo, and at least twice the names keeps half
    // the slots empty, so a probe ends. 20 names: 16 and 32 are below 40, so 64 slots.
    std::size_t size = 16;
    while (size < names.size() * 2) size *= 2;
    table_.assign(size, Slot());
    folded_.reserve(names.size());
    count_.reserve(names.size());
    std::string f;
    for (std::size_t i = 0; i < names.size(); i++) {
        f = names[i];
        for (char& c : f) c = FoldChar(c);
        // Looked up before it is added, so that names differing only in case share a group:
        // "README" and "readme" give one group with a count of 2.
        long g = Find(f.data(), f.size());
        if (g < 0) g = Add(f);
        count_[static_cast<std::size_t>(g)]++;
        of_name_[i] = g;
    }
}

// Expects a name that Find did not find and a table Assign has sized; it never grows the table.
long FoldedNames::Add(const std::string& folded) {
    std::size_t mask = table_.size() - 1;
    std::uint32_t hash = HashOf(folded.data(), folded.size());
    std::size_t at = hash & mask;
    while (table_[at].group != 0) at = (at + 1) & mask;
    folded_.push_back(folded);
    count_.push_back(0);
    Slot& slot = table_[at];
    slot.hash = hash;
    // The group's index plus one, since 0 marks an empty slot.
    slot.group = static_cast<std::uint32_t>(folded_.size());
    slot.size = folded.size() <= kHeld ? static_cast<std::uint8_t>(folded.size()) : kLong;
    if (slot.size != kLong) std::memcpy(slot.word, folded.data(), folded.size());
    return static_cast<long>(folded_.size() - 1);
}

long FoldedNames::Find(const char* folded, std::size_t n) const {
    // Before Assign there are no slots, and the mask would wrap round.
    if (table_.empty()) return -1;
    std::size_t mask = table_.size() - 1;
    std::uint32_t hash = HashOf(folded, n);
    std::uint64_t word[2] = {0, 0};
    if (n <= kHeld) std::memcpy(word, folded, n);
    for (std::size_t at = hash & mask; table_[at].group != 0; at = (at + 1) & mask) {
        const Slot& slot = table_[at];
        if (slot.hash != hash) continue;
        bool same;
        if (slot.size != kLong) {
            // Whole words are compared, so the bytes past a short name must be zero on both sides.
            same = slot.size == n && slot.word[0] == word[0] && slot.word[1] == word[1];
        } else {
            const std::string& g = folded_[slot.group - 1];
            same = g.size() == n && std::memcmp(g.data(), folded, n) == 0;
        }
        if (same) return static_cast<long>(slot.group - 1);
    }
    return -1;
}

// Keeps the last listing only, and reuses it when the names are equal and in the same order; a
// listing handed out earlier lives on with its holder.
std::shared_ptr<const FoldedNames> FoldedListing(const std::vector<std::string>& names) {
    static std::shared_ptr<const FoldedNames> last;
    static std::vector<std::string> last_names;
    if (last && last_names == names) return last;
    std::shared_ptr<FoldedNames> made = std::make_shared<FoldedNames>();
    made->Assign(names);
    last = made;
    last_names = names;
    return last;
}

long FoldedNames::Find(const std::string& name) const {
    std::string f = name;
    for (char& c : f) c = FoldChar(c);
    return Find(f.data(), f.size());
}

// EntryFileName's rule, folded in place.
long FoldedNames::FindEntry(const char* filename13) const {
    char out[13];
    std::size_t n = 0;
    for (int i = 0; i < 13 && filename13[i] != '\0'; i++)
        if (filename13[i] != ' ') out[n++] = FoldChar(filename13[i]);
    // "README  .   " becomes "readme." and then "readme".
    if (n > 0 && out[n - 1] == '.') n--;
    return Find(out, n);
}
