// dvx_round: the lists that the BBS wrote while the run worked on them. The
// final move refuses such a list, since its rewrite would lose what the BBS
// wrote; after the move each one is read again, checked again, journaled and
// written within one hold of its lock, in at most three rounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "dirvelox.h"

// ------------------------------------------------------------ status answers

namespace {

struct Answer {
    bool ok = false;
    long long size = 0;
    int err = 0;
    long long at_ms = 0;  // no later than the status call that gave it
    bool by_pass = false;  // the pass asked for it: it has counted what it found
};

// By directory and then by name, for the whole run: an area's entries share
// one directory, whose small table stays at hand from one entry to the next.
// Never destroyed: a run of a million entries would spend its last moments
// freeing them.
using NameAnswers = std::unordered_map<std::string, Answer>;
class AnswerTable {
public:
    // The answer for `path`; a new one when none was given yet.
    Answer& at(const std::string& path) { return dir_of(path, true)->operator[](name_of(path)); }
    const Answer* find(const std::string& path) {
        NameAnswers* names = dir_of(path, false);
        if (!names) return nullptr;
        auto found = names->find(name_of(path));
        return found == names->end() ? nullptr : &found->second;
    }
    void clear() {
        dirs_.clear();
        last_ = nullptr;
    }
    // Calls `each(dir, name, answer)` for every answer.
    template <class Each>
    void each(Each each) const {
        for (const auto& d : dirs_)
            for (const auto& n : d.second) each(d.first, n.first, n.second);
    }

private:
    static std::size_t cut_of(const std::string& path) {
        std::size_t cut = path.find_last_of("/\\");
        return cut == std::string::npos ? 0 : cut + 1;
    }
    static std::string name_of(const std::string& path) { return path.substr(cut_of(path)); }
    NameAnswers* dir_of(const std::string& path, bool make) {
        const std::size_t cut = cut_of(path);
        if (last_ && last_dir_.size() == cut && path.compare(0, cut, last_dir_) == 0) return last_;
        std::string dir = path.substr(0, cut);
        auto found = dirs_.find(dir);
        if (found == dirs_.end()) {
            if (!make) return nullptr;
            found = dirs_.emplace(dir, NameAnswers()).first;
        }
        last_dir_ = dir;
        last_ = &found->second;
        return last_;
    }
    std::unordered_map<std::string, NameAnswers> dirs_;
    std::string last_dir_;
    NameAnswers* last_ = nullptr;  // the table of `last_dir_`
};
AnswerTable& Answers = *new AnswerTable;

// The files the pass found missing and counted, kept past their area so
// that a round counts none of them twice; every other answer goes with its
// area. One pool of paths, found by hash.
class CountedMissing {
public:
    void add(const std::string& dir, const std::string& name) {
        const std::size_t at = pool_.size();
        pool_.append(dir).append(name).push_back('\0');
        keys_.emplace_back(HashOf(pool_.c_str() + at), at);
    }
    bool has(const std::string& path) {
        if (sorted_ != keys_.size()) {
            std::sort(keys_.begin(), keys_.end());
            sorted_ = keys_.size();
        }
        const std::uint64_t h = HashOf(path.c_str());
        for (auto it = std::lower_bound(keys_.begin(), keys_.end(), Key(h, 0));
             it != keys_.end() && it->first == h; ++it)
            if (path == pool_.c_str() + it->second) return true;
        return false;
    }
    void clear() {
        pool_.clear();
        pool_.shrink_to_fit();
        keys_.clear();
        keys_.shrink_to_fit();
        sorted_ = 0;
    }

private:
    using Key = std::pair<std::uint64_t, std::size_t>;  // hash, offset in the pool
    static std::uint64_t HashOf(const char* s) {
        std::uint64_t h = 1469598103934665603ULL;
        for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ULL;
        return h;
    }
    std::string pool_;  // the paths, each ended by a NUL
    std::vector<Key> keys_;
    std::size_t sorted_ = 0;
};
CountedMissing& Missing = *new CountedMissing;

bool CountedAsMissing(const Answer& a) {
    const bool missing = a.err == DOSERR_FILE_NOT_FOUND || a.err == DOSERR_PATH_NOT_FOUND;
    return a.by_pass && !a.ok && missing;
}
long long AskedAt = -1;  // when the answers asked for now were asked, or -1
bool InHold = false;     // a round's hold: no status call at all
bool InRounds = false;   // the answers asked for now are the rounds' own

// What the round works on for a list. The record is the run's area table's,
// which lives until the next run forgets the rounds' areas with it.
struct Area {
    MainSettings* m = nullptr;
    const DirectoryRec* rec = nullptr;
    const DirectoryRec& dir() const { return *rec; }
};

std::vector<RoundReplaced> Replaced;

}  // namespace

void StatusAsked() { AskedAt = dos_ticks_ms(); }

bool EntryFileStatus(const std::string& path, long long& size, int& err) {
    if (InHold) {
        // Each entry's answer was made sure of before the hold was taken.
        const Answer* found = Answers.find(path);
        if (!found) {
            err = DOSERR_GENERAL_FAILURE;
            return false;
        }
        size = found->size;
        err = found->err;
        // A file the pass found missing is counted once; one new to the
        // list since, or gone since the pass saw it, is counted here.
        TellMute(CountedAsMissing(*found) || Missing.has(path));
        return found->ok;
    }
    Answer& a = Answers.at(path);  // one look-up: a new one is not by the pass yet
    a.by_pass = !InRounds || a.by_pass;
    a.at_ms = AskedAt >= 0 ? AskedAt : dos_ticks_ms();
    a.ok = dos_regular_file_size(path, size, err);
    a.size = a.ok ? size : 0;
    a.err = a.ok ? DOSERR_NONE : err;
    return a.ok;
}

// Kept with the rest of what the run knows of the list: no table of its own.
void RoundArea(const std::string& name, MainSettings& m, const DirectoryRec& dir) {
    ListArea(name, m, dir);
}

void ForgetRoundAreas() { ForgetListAreas(); }

void AreaAnswersDone() {
    Answers.each([](const std::string& dir, const std::string& name, const Answer& a) {
        if (CountedAsMissing(a)) Missing.add(dir, name);
    });
    Answers.clear();
}

const std::vector<RoundReplaced>& ListsReplacedInRounds() { return Replaced; }

// -------------------------------------------------------- a list in memory

namespace {

// The entries of a list as the pass takes them: the header's count, no more
// than the whole records hold; the bytes after the last whole record stay.
struct Layout {
    long entries = 0;
    long by_length = 0;
    std::size_t tail_at = 0;
};

Layout LayoutOf(const std::string& bytes) {
    Layout l;
    std::size_t records = bytes.size() / UPLOADS_SIZE;
    l.by_length = records >= 2 ? static_cast<long>(records - 1) : 0;
    l.tail_at = records * UPLOADS_SIZE;
    if (records >= 1) {
        UploadsRec header;
        std::memcpy(&header, bytes.data(), UPLOADS_SIZE);
        l.entries = std::min<long>(static_cast<long>(header.numbytes), l.by_length);
    }
    return l;
}

const char* EntryAt(const std::string& bytes, long entry) {
    return bytes.data() + static_cast<std::size_t>(entry) * UPLOADS_SIZE;
}

bool SizeChecked(const MainSettings& m, const DirectoryRec& dir) {
    return m.FixSize && !(dir.mask & 0x40);
}

std::string AreaPath(const DirectoryRec& dir) {
    return RecText(&dir, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
}

// The files the size check will ask about, in its order (a repeat of the
// entry before it is dropped, as the pass drops it).
std::vector<std::string> FilesOf(const Area& a, const std::string& bytes) {
    std::vector<std::string> paths;
    if (!SizeChecked(*a.m, a.dir())) return paths;
    const std::string dirpath = AreaPath(a.dir());
    Layout l = LayoutOf(bytes);
    std::string before;
    for (long e = 1; e <= l.entries; e++) {
        std::string name = RecText(EntryAt(bytes, e), UPLOADS_SIZE, 0);
        if (e > 1 && name == before) continue;
        before = name;
        paths.push_back(dirpath + EntryFileName(EntryAt(bytes, e)));
    }
    return paths;
}

// The list rewritten as the pass rewrites it: the checks of each entry, the
// repeats dropped, the marker counting what is kept, the tail kept.
std::string Rework(const Area& a, const std::string& bytes) {
    // The report holds the pass's findings already: a round only fixes.
    MainSettings& m = *a.m;
    const std::uint8_t all = m.ReportAll, date = m.ReportDate, size = m.ReportSize,
                       upby = m.ReportUploader;
    m.ReportAll = m.ReportDate = m.ReportSize = m.ReportUploader = 0;
    Layout l = LayoutOf(bytes);
    UploadsRec marker = MarkerRecord(static_cast<std::uint32_t>(l.by_length));
    std::string out(UPLOADS_SIZE, '\0');
    const std::string dirpath = AreaPath(a.dir());
    const bool sized = SizeChecked(m, a.dir());
    std::string before;
    for (long e = 1; e <= l.entries; e++) {
        UploadsRec rec;
        std::memcpy(&rec, EntryAt(bytes, e), UPLOADS_SIZE);
        std::string name = RecText(&rec, UPLOADS_SIZE, 0);
        if (e > 1 && name == before) continue;
        before = name;
        CheckEntry(m, a.dir(), rec, sized ? dirpath + EntryFileName(rec.filename) : std::string());
        out.append(reinterpret_cast<const char*>(&rec), UPLOADS_SIZE);
    }
    marker.numbytes = static_cast<std::uint32_t>(out.size() / UPLOADS_SIZE - 1);
    std::memcpy(&out[0], &marker, UPLOADS_SIZE);
    out.append(bytes, l.tail_at, std::string::npos);
    m.ReportAll = all, m.ReportDate = date, m.ReportSize = size, m.ReportUploader = upby;
    return out;
}

// A round reads a list whole into memory: no list of a BBS comes near this.
constexpr long long kRoundMax = 64LL << 20;
constexpr int kRounds = 3;
// A status answer younger than this stands for a status call in the hold.
constexpr long long kFreshMs = 1000;

// Fresh answers for the files of the list as it is now, asked before the hold.
void AskFresh(const std::vector<std::string>& paths) {
    dos_area_begin();
    StatusAsked();
    dos_status_ahead(paths);
    for (const std::string& p : paths) {
        long long size = 0;
        int err = 0;
        EntryFileStatus(p, size, err);
    }
    AskedAt = -1;
    dos_area_end();
}

// The files among `paths` without an answer younger than a second.
std::vector<std::string> NotFresh(const std::vector<std::string>& paths) {
    const long long now = dos_ticks_ms();
    std::vector<std::string> stale;
    for (const std::string& p : paths) {
        const Answer* found = Answers.find(p);
        if (!found || now - found->at_ms >= kFreshMs) stale.push_back(p);
    }
    return stale;
}

// ------------------------------------------------------------ the journals

// An entry a later start may still need, in the journal that holds it.
struct Owed {
    const DosJournal* journal;
    std::size_t index;
};

// The journals of the rounds; each one's name passes to the next, and the
// last one's stays at the journal's name.
std::vector<std::unique_ptr<DosJournal>> Journals;
std::vector<Owed> StillOwed;
bool OwedTaken = false;
// A round's journal took the name but not its marks: what it owes may not
// show as cut off, so the archive stays for the recovery.
bool Unmarked = false;

void TakeMoveOwed() {
    if (OwedTaken) return;
    OwedTaken = true;
    for (std::size_t i : MoveOwed()) StillOwed.push_back(Owed{&MoveJournal(), i});
}

DosJournal* LastJournal() { return Journals.empty() ? nullptr : Journals.back().get(); }

// A round's journal: what is still owed, then the list's old and new forms;
// sealed under the journal's name, each entry marked begun and started.
DosJournal* RoundJournal(const std::string& name, const std::string& old,
                         const std::string& work, int& err) {
    std::unique_ptr<DosJournal> j(new DosJournal);
    const std::string path = MoveJournalPath();
    bool ok = j->create(path, err);
    for (std::size_t k = 0; ok && k < StillOwed.size(); k++)
        ok = j->copy_entry(*StillOwed[k].journal,
                           StillOwed[k].journal->entries()[StillOwed[k].index], err);
    ok = ok && j->begin(name, err) && j->add_old(old.data(), old.size(), err) &&
         j->end(work, static_cast<long long>(old.size()), err) && j->seal(err);
    for (std::size_t k = 0; ok && k < j->entries().size(); k++)
        ok = j->mark(DOS_MARK_BEGIN, k, false, err) && j->mark(DOS_MARK_START, k, false, err);
    ok = ok && j->force(err);
    if (ok) {
        Journals.push_back(std::move(j));
        return Journals.back().get();
    }
    int again = 0;
    if (j->sealed()) {
        // Its name is taken: it stays as the journal of what it holds.
        Unmarked = true;
        Journals.push_back(std::move(j));
        return nullptr;
    }
    j->remove(again);
    return nullptr;
}

// Everything owed is now in the last round's journal, under the entries'
// own indexes there.
void OwedIn(DosJournal* j, bool list_owed) {
    std::size_t n = StillOwed.size() + (list_owed ? 1 : 0);
    StillOwed.clear();
    for (std::size_t k = 0; k < n; k++) StillOwed.push_back(Owed{j, k});
}

// ------------------------------------------------------------------ a round

enum class Round { Written, NotFresh, Failed };

bool WriteWork(const std::string& path, const std::string& bytes) {
    DosFile f;
    if (!CreateOwn(f, path, "wb")) return false;
    bool ok = f.write(bytes.data(), bytes.size());
    return f.close() && ok;
}

Round Refused(const std::string& what, const std::string& target, int err) {
    Log("ERR: %s of %s failed (%s) -- it keeps the BBS's form.", what.c_str(), target.c_str(),
        dos_error_text(err));
    return Round::Failed;
}

// Journaled and written through the hold; what it replaced is kept for the
// record of the run.
Round WriteHeld(const std::string& name, const std::string& target, const DosListHold& hold,
                const std::string& old, const std::string& now, int round) {
    int err = 0;
    // The list's own work copy takes the round's rewrite.
    const std::string work = WorkDisk + WorkCopyName(name);
    if (!WriteWork(work, now)) return Refused("The work copy", target, DOSERR_WRITE_FAULT);
    DosJournal* j = RoundJournal(name, old, work, err);
    int gone = 0;
    dos_delete(work, gone);
    if (!j) {
        if (LastJournal()) OwedIn(LastJournal(), false);
        return Refused(MoveJournalPath() + " for the round", target, err);
    }
    const std::size_t index = j->entries().size() - 1;
    bool torn = false;
    DosWritten written;
    if (!dos_journal_put_held(*j, j->entries()[index], hold, err, torn, &written)) {
        OwedIn(j, torn);
        if (torn)
            Log("ERR: %s could not be written whole nor put back (%s); the next start of "
                "Dirvelox puts its old form back from %s.",
                target.c_str(), dos_error_text(err), MoveJournalPath().c_str());
        return Refused("The write", target, err);
    }
    OwedIn(j, false);
    if (!j->mark(DOS_MARK_END, index, true, err, written.size, written.ctime_ns))
        Log("The journal %s could not take the end mark of %s (%s); a later start compares "
            "that list byte for byte.",
            MoveJournalPath().c_str(), name.c_str(), dos_error_text(err));
    Replaced.push_back(RoundReplaced{name, round, old, j->entries()[index]});
    return Round::Written;
}

Round OneRound(const std::string& name, const std::string& target, const Area& a, int round) {
    const int wait_ms = static_cast<int>(LockWait) * 1000;
    std::string bytes;
    int err = 0;
    DosListHold hold;
    // A short hold tells which files the list names now.
    if (!hold.take(target, wait_ms, kRoundMax, bytes, err))
        return Refused("The read", target, err);
    hold.let_go();
    // Only what has no fresh answer is asked: the less time between the two
    // holds, the less a node can write in it.
    AskFresh(NotFresh(FilesOf(a, bytes)));
    if (!hold.take(target, wait_ms, kRoundMax, bytes, err))
        return Refused("The read", target, err);
    if (!NotFresh(FilesOf(a, bytes)).empty()) return Round::NotFresh;
    // The pass has counted the list's changes and findings already.
    const std::int32_t counted = TotalChanged;
    InHold = true;
    std::string now = Rework(a, bytes);
    AddToRound(name, a.dir(), now);
    TellMute(false);
    InHold = false;
    TotalChanged = counted;
    return WriteHeld(name, target, hold, bytes, now, round);
}

// The rounds of one list: true when it holds its fixes now.
bool Rounds(const std::string& name, const std::string& Dest) {
    const std::string target = WithSep(Dest) + name;
    Area area;
    if (!ListAreaOf(name, area.m, area.rec)) return false;
    Log("%s was changed by the BBS during this run -- it is read and worked on again.",
        target.c_str());
    for (int round = 1; round <= kRounds && !sig_pending(); round++) {
        Round r = OneRound(name, target, area, round);
        if (r == Round::Failed) return false;
        if (r == Round::NotFresh) continue;
        Log("%s took %d round(s): it is written with its fixes.", target.c_str(), round);
        return true;
    }
    if (!sig_pending())
        Log("%s was still changing after %d round(s).", target.c_str(), kRounds);
    return false;
}

// The last round's journal ends the move: finished when nothing is owed,
// else it is left for the next start to settle.
void EndRounds() {
    DosJournal* j = LastJournal();
    if (!j) return;
    int err = 0;
    bool partial = false;
    if (StillOwed.empty() && !Unmarked) {
        if (!j->mark(DOS_MARK_FINISHED, 0, true, err))
            Log("The journal %s could not take the mark that the move finished (%s).",
                MoveJournalPath().c_str(), dos_error_text(err));
    } else {
        for (const Owed& o : StillOwed) {
            const DosJournalEntry& e = o.journal->entries()[o.index];
            partial = partial || e.old_kept < e.old_size;
            Log("%s is left for the next start to settle, from %s.",
                (DATA_dir + e.name).c_str(), MoveJournalPath().c_str());
        }
    }
    RoundsTookJournal(!StillOwed.empty() || Unmarked, partial || Unmarked);
}

}  // namespace

std::vector<std::string> WorkAgain(const std::vector<std::string>& changed,
                                   const std::string& Dest) {
    std::vector<std::string> left;
    InRounds = true;
    TakeMoveOwed();
    for (const std::string& name : changed) {
        if (sig_pending() || !Rounds(name, Dest)) left.push_back(name);
        FlushLog();
    }
    EndRounds();
    InRounds = false;
    return left;
}

bool RemoveRoundJournal(int& err) {
    DosJournal* j = LastJournal();
    if (!j) return false;
    j->remove(err);
    return true;
}

void ForgetRounds() {
    for (auto& j : Journals) j->forget();
    Journals.clear();
    StillOwed.clear();
    OwedTaken = Unmarked = false;
    InRounds = false;
    Replaced.clear();
    ForgetListAreas();
    Answers.clear();
    Missing.clear();
}
