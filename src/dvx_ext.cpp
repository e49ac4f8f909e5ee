// dvx_ext: an area's extended descriptions (its .ext) written as its list
// is. WWIV 5 finds an entry's text in the .ext by the entry's name alone, so
// the .ext of an area whose entries change goes with its list: read under
// its lock once it has stood still, rewritten on the work disk, journaled
// and moved in place beside its list as one unit, and put back with it.
#include <cstring>
#include <map>
#include <set>

#include "dirvelox.h"

namespace {

constexpr std::size_t kExtName = 13, kExtHead = kExtName + 2;
// Far beyond any area's texts: damage, never read whole.
constexpr long long kExtLimit = 64LL << 20;
// WWIV 5 writes the .ext, lets its lock go and cuts it by its path after:
// a .ext changed less than this ago may be between the two.
constexpr long long kStillNs = 2000000000LL;

std::string Folded(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

std::string ExactExtName(const std::string& filename) {
    return filename + (Wwiv5Tree() ? ".ext" : ".EXT");
}

// Every area's exact .ext name, asked once a run.
std::set<std::string> NamedExts;

const std::set<std::string>& Named() {
    if (NamedExts.empty())
        for (const TableArea& area : RunAreaTable().areas)
            if (area.fault.empty() && PlainFileName(area.filename))
                NamedExts.insert(ExactExtName(area.filename));
    return NamedExts;
}

std::string LastName(const std::string& path) {
    std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// ------------------------------------------------------- the area's unit

// What the run changes of the current area's .ext.
struct ExtUnit {
    bool open = false;
    std::string list, list_work;   // its list and the list's work copy
    std::string name;              // the .ext in the data directory
    std::string old;               // its bytes as read under its lock
    DosFileId seen;
    std::vector<ExtRecordAt> records;
    std::set<std::string> gone, kept;  // names of entries removed and kept
    std::string added;                 // records added for new entries
    bool made = false;                 // the area has none: the run makes it
};

ExtUnit Unit;

// The .ext of each unit in the move, by name: its list.
std::map<std::string, std::string> UnitList;

std::string WorkName(const std::string& ext, const std::string& list,
                     const std::string& list_work) {
    // The work copy carries the list's own mark of its area, if any.
    if (list_work.size() > list.size() && list_work.compare(0, list.size(), list) == 0)
        return ext + list_work.substr(list.size());
    return ext;
}

std::string RecordName(const std::string& bytes, std::size_t at) {
    char name[kExtName + 1];
    std::memcpy(name, bytes.data() + at, kExtName);
    name[kExtName] = '\0';
    return name;
}

// The records that stay: all but those of names that left the list and
// that no kept entry has, in their order and byte for byte; then the new.
std::string NewBytes() {
    std::string out;
    for (const ExtRecordAt& r : Unit.records) {
        bool drop = Unit.gone.count(r.name) > 0 && Unit.kept.count(r.name) == 0;
        if (!drop) out.append(Unit.old, r.at, r.size);
    }
    return out + Unit.added;
}

// The list goes without its new .ext only with its removed entries.
void ListStays(const std::string& why) {
    Log("ERR: %s -- %s%s keeps its removed entries.", why.c_str(), DATA_dir.c_str(),
        Unit.list.c_str());
    TakeListOutOfMove(Unit.list);
}

bool WriteWork(const std::string& path, const std::string& bytes) {
    DosFile out;
    if (!CreateOwn(out, path, "w+b")) return false;
    bool ok = bytes.empty() || out.write(bytes.data(), bytes.size());
    const int fd = ok ? out.descriptor() : -1;
    ok = ok && fd >= 0 && JournalBegin(Unit.name, Unit.made);
    if (ok) JournalOld(Unit.old.data(), Unit.old.size());
    ok = ok && JournalEndFrom(fd, static_cast<long long>(Unit.old.size()));
    ok = out.close() && ok;
    // A fault the journal took has dropped its entry: it must be the last.
    const std::vector<DosJournalEntry>& entries = MoveJournal().entries();
    return ok && !entries.empty() && entries.back().name == Unit.name;
}

}  // namespace

// ------------------------------------------------------------ the records

bool ExtRecords(const std::string& bytes, ExtParse& p) {
    p = ExtParse();
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kExtHead) {
            p.why = Format("a record's head is cut at offset %lu", static_cast<unsigned long>(at));
            return p.well_formed = false;
        }
        std::string name = RecordName(bytes, at);
        std::int16_t len = 0;
        std::memcpy(&len, bytes.data() + at + kExtName, 2);  // little-endian, as the host
        if (len < 0 || static_cast<std::size_t>(len) > bytes.size() - at - kExtHead) {
            p.why = Format("the record of %s at offset %lu has a length of %d",
                           Printable(name).c_str(), static_cast<unsigned long>(at), len);
            p.bad_name = name;
            return p.well_formed = false;
        }
        std::size_t size = kExtHead + static_cast<std::size_t>(len);
        p.records.push_back(ExtRecordAt{name, at, size, len});
        at += size;
    }
    return true;
}

std::string ExtRecordBytes(const std::string& name, const std::string& text) {
    std::string r(kExtHead, '\0');
    std::memcpy(&r[0], name.data(), std::min(name.size(), kExtName - 1));
    std::int16_t len = static_cast<std::int16_t>(std::min<std::size_t>(text.size(), 32767));
    std::memcpy(&r[kExtName], &len, 2);
    return r + text.substr(0, static_cast<std::size_t>(len));
}

bool IsExtName(const std::string& name) {
    return name.size() > 4 && Folded(name.substr(name.size() - 4)) == ".ext";
}

bool ExtWellFormedAt(const std::string& path) {
    long long size = 0;
    int err = 0;
    if (!dos_exact_file_size(path, size, err) || size > kExtLimit) return false;
    DosFile f;
    if (!f.open(path, "rb")) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = bytes.empty() ? 0 : f.read(&bytes[0], bytes.size());
    f.close();
    bytes.resize(got);
    ExtParse p;
    return ExtRecords(bytes, p);
}

// ------------------------------------------------------------------ names

// Only a file is read: a FIFO would never answer, a directory holds no records.
static std::string RegularOnly(const std::string& name, std::string& fault) {
    DosFileId id;
    bool regular = false;
    int err = 0;
    if (dos_path_identity(DATA_dir + name, id, regular, err) && regular) return name;
    if (fault.empty())
        fault = Format("%s%s is no file (a directory, a FIFO, a device or a link that leads "
                       "nowhere)",
                       DATA_dir.c_str(), name.c_str());
    return "";
}

// The rule of the lists: the exact name when it is there, else the one case
// variant that no other area names; a variant beside the exact name, or
// several, leave the BBS's .ext in doubt.
std::string ExtFileName(const std::string& filename, std::string& fault) {
    fault.clear();
    const std::string exact = ExactExtName(filename);
    std::vector<std::string> others;
    bool exact_there = false;
    for (const std::string& path : dos_case_variants(DATA_dir + exact)) {
        std::string n = LastName(path);
        if (n == exact) exact_there = true;
        else if (Named().count(n) == 0) others.push_back(n);
    }
    if (others.empty()) return exact_there ? RegularOnly(exact, fault) : std::string();
    std::string all = exact_there ? DATA_dir + exact : std::string();
    for (const std::string& n : others) all += (all.empty() ? "" : " and ") + DATA_dir + n;
    if (exact_there || others.size() > 1)
        fault = Format("%s lie side by side, and the BBS reads %s%s", all.c_str(),
                       DATA_dir.c_str(), exact.c_str());
    else
        fault = Format("%s stands in for %s%s, which is missing", all.c_str(), DATA_dir.c_str(),
                       exact.c_str());
    return RegularOnly(others.size() == 1 && !exact_there ? others[0] : exact, fault);
}

bool ExtMayChange(const DirectoryRec& dir) { return (RemovalsLook(dir) || AddLooks(dir)) && !DryRun; }

std::string ExtToBackUp(const TableArea& area) {
    if (!ExtMayChange(area.rec)) return "";
    std::string fault;
    std::string name = ExtFileName(area.filename, fault);
    return name.empty() || !fault.empty() ? "" : DATA_dir + name;
}

std::vector<std::string> ExtWorkCopies(const MainSettings& m) {
    std::vector<std::string> names;
    if (!m.Write) return names;
    const std::vector<AreaListName>& lists = RunListNames(m);
    const AreaTable& table = RunAreaTable();
    for (std::size_t i = 0; i < lists.size() && i < table.areas.size(); i++) {
        const AreaListName& a = lists[i];
        if (!a.chosen || !a.fault.empty() || a.shared_with >= 0) continue;
        if (!ExtMayChange(table.areas[i].rec)) continue;
        std::string fault;
        std::string ext = ExtFileName(table.areas[i].filename, fault);
        if (!ext.empty() && fault.empty()) names.push_back(WorkName(ext, a.name, a.work()));
    }
    return names;
}

// ------------------------------------------------- reading it for a change

// Waits, the lock let go, until the change time of the .ext at `path` is
// 2 seconds old, for at most `deadline` (dos_ticks_ms); its identity then.
static bool StoodStill(const std::string& path, long long deadline, DosFileId& id, int& err) {
    for (;;) {
        bool regular = false;
        if (!dos_path_identity(path, id, regular, err)) return false;
        long long age = dos_now_ns() - (id.ctime_s * 1000000000LL + id.ctime_ns);
        if (age >= kStillNs) return true;
        long long left = deadline - dos_ticks_ms();
        if (left <= 0 || sig_pending()) {
            err = DOSERR_FILE_CHANGED;
            return false;
        }
        long long wait = (kStillNs - age) / 1000000 + 1;
        dos_sleep_ms(static_cast<int>(std::min(wait, left)));
    }
}

bool ExtReadForChange(const std::string& path, std::string& bytes, DosFileId& seen,
                      std::string& why) {
    const long long deadline = dos_ticks_ms() + static_cast<long long>(LockWait) * 1000;
    for (;;) {
        int err = 0;
        DosFileId id;
        if (!StoodStill(path, deadline, id, err)) {
            why = err == DOSERR_FILE_CHANGED
                      ? Format("%s was still changing after %ld second(s) -- it is not written",
                               path.c_str(), static_cast<long>(LockWait))
                      : Format("%s could not be read (%s) -- it is not written", path.c_str(),
                               dos_error_text(err));
            return false;
        }
        DosFile f;
        long long left = std::max(0LL, deadline - dos_ticks_ms());
        if (!f.open(path, "rb", Share) || !f.lock(static_cast<int>(left)) || !f.identity(seen)) {
            why = f.error() == DOSERR_LOCK_VIOLATION
                      ? Format("%s is locked by another program -- waited %ld second(s); it is "
                               "not written",
                               path.c_str(), static_cast<long>(LockWait))
                      : Format("%s could not be read (%s) -- it is not written", path.c_str(),
                               dos_error_text(f.error()));
            return false;
        }
        // Checked again under the lock: a write may have come between.
        if (!ExtStill(seen)) {
            f.close();
            continue;
        }
        if (seen.size > kExtLimit) {
            why = Format("%s holds %lld bytes, more than the %lld read of a .ext -- it is not "
                         "written",
                         path.c_str(), seen.size, kExtLimit);
            return false;
        }
        bytes.assign(static_cast<std::size_t>(seen.size), '\0');
        std::size_t got = bytes.empty() ? 0 : f.read(&bytes[0], bytes.size());
        bool ok = got == bytes.size() && f.error() == DOSERR_NONE;
        f.close();
        if (ok) return true;
        why = Format("%s could not be read (%s) -- it is not written", path.c_str(),
                     dos_error_text(f.error()));
        return false;
    }
}

bool ExtStill(const DosFileId& id) {
    return dos_now_ns() - (id.ctime_s * 1000000000LL + id.ctime_ns) >= kStillNs;
}

bool ExtStoodStill(const std::string& path) {
    DosFileId id;
    int err = 0;
    const long long deadline = dos_ticks_ms() + static_cast<long long>(LockWait) * 1000;
    return StoodStill(path, deadline, id, err);
}

bool ExtReadyToWrite(const std::string& dir, const std::string& name, const std::string& list,
                     bool made) {
    if (!made) return ExtStoodStill(dir + name);
    DosFileId id;
    int err = 0;
    if (!dos_make_like(dir + name, dir + list, id, err)) {
        Log("ERR: %s%s could not be made (%s) -- it is not written.", dir.c_str(), name.c_str(),
            err == DOSERR_FILE_EXISTS ? "another program made it during this run"
                                      : dos_error_text(err));
        return false;
    }
    // Written only while it is still the empty file just made.
    DosDigest none;
    SeenList(name, id, none.value(), true);
    return true;
}

// -------------------------------------------------------- the area's unit

void ExtUnitBegin(const AreaListName& names, const std::string& ext, const std::string& bytes,
                  const DosFileId& seen, const ExtParse& parsed) {
    Unit = ExtUnit();
    Unit.open = true;
    Unit.list = names.name;
    Unit.list_work = names.work();
    Unit.name = ext;
    Unit.old = bytes;
    Unit.seen = seen;
    Unit.records = parsed.records;
}

void ExtUnitBeginMade(const AreaListName& names, const std::string& filename) {
    Unit = ExtUnit();
    Unit.open = Unit.made = true;
    Unit.list = names.name;
    Unit.list_work = names.work();
    Unit.name = ExactExtName(filename);
}

std::string ExtMadeName(const std::string& filename) { return ExactExtName(filename); }

void ExtEntry(const std::string& name, bool gone) {
    if (!Unit.open) return;
    (gone ? Unit.gone : Unit.kept).insert(name);
}

bool ExtAddRecord(const std::string& name, const std::string& text) {
    if (!Unit.open) return false;
    Unit.added += ExtRecordBytes(name, text);
    return true;
}

bool ExtUnitHolds(const std::string& name) {
    if (!Unit.open) return false;
    for (const ExtRecordAt& r : Unit.records)
        if (r.name == name) return true;
    ExtParse added;
    ExtRecords(Unit.added, added);
    for (const ExtRecordAt& r : added.records)
        if (r.name == name) return true;
    return false;
}

void ExtUnitEnd() {
    if (!Unit.open) return;
    ExtUnit unit = Unit;
    Unit.open = false;
    // A list that is not moved takes no .ext along.
    if (!ListInMove(unit.list)) return;
    Unit = unit;
    const std::string bytes = NewBytes();
    if (bytes == Unit.old) return (void)(Unit = ExtUnit());
    const std::string work = WorkName(Unit.name, Unit.list, Unit.list_work);
    if (!WriteWork(WorkDisk + work, bytes)) {
        ListStays(Format("%s%s could not be written on the work disk or in the journal",
                         DATA_dir.c_str(), Unit.name.c_str()));
        int err = 0;
        dos_delete(WorkDisk + work, err);
    } else {
        RegisterBefore(Unit.name, work, Unit.list);
        DosDigest digest;
        digest.add(Unit.old.data(), Unit.old.size());
        // One the run makes is seen once it is made, in the move.
        if (!Unit.made) SeenList(Unit.name, Unit.seen, digest.value(), true);
        UnitList[Unit.name] = Unit.list;
    }
    Unit = ExtUnit();
}

std::string ExtUnitList(const std::string& name) {
    auto it = UnitList.find(name);
    return it == UnitList.end() ? std::string() : it->second;
}

void ForgetExtUnits() {
    Unit = ExtUnit();
    UnitList.clear();
    NamedExts.clear();
}

// ------------------------------------------------------------ settlement

// The list of a .ext's entry in the same journal: the same base name.
static std::size_t ListEntryOf(const std::vector<DosJournalEntry>& entries, std::size_t k) {
    const std::string& ext = entries[k].name;
    const std::string stem = ext.substr(0, ext.size() - 4);
    for (std::size_t i = 0; i < entries.size(); i++) {
        const std::string& n = entries[i].name;
        if (i != k && n.size() == ext.size() && n.compare(0, stem.size(), stem) == 0 &&
            Folded(n.substr(stem.size())) == ".dir")
            return i;
    }
    return entries.size();
}

static void PutBack(const DosJournal& j, const DosJournalEntry& e, const char* why) {
    const std::string target = DATA_dir + e.name;
    DosListForm form = DOS_FORM_OTHER;
    bool undone = false;
    int err = 0;
    if (dos_journal_undo(j, e, target, static_cast<int>(LockWait) * 1000, form, undone, err) &&
        undone) {
        if (e.made) Log("%s, which the run made, is removed: %s.", target.c_str(), why);
        else Log("%s has its old form back: %s.", target.c_str(), why);
        return;
    }
    Log("ERR: %s could not be given its old form back (%s): %s.", target.c_str(),
        form != DOS_FORM_NEW ? "it was written since" : dos_error_text(err), why);
    ListsLeftAsFound++;
}

// Whether the .ext of entry `k` stands in its old form: for one the run
// made, none at all or the empty file it made.
static bool OldForm(const DosJournalEntry& e, DosListForm form) {
    return form == DOS_FORM_OLD || form == DOS_FORM_TORN || (e.made && form == DOS_FORM_MISSING);
}

void ExtSettleUnits(const DosJournal& j, const std::vector<DosListForm>& forms) {
    const std::vector<DosJournalEntry>& entries = j.entries();
    if (j.finished() || forms.size() != entries.size()) return;
    for (std::size_t k = 0; k < entries.size(); k++) {
        if (!IsExtName(entries[k].name)) continue;
        std::size_t l = ListEntryOf(entries, k);
        if (l == entries.size() && !entries[k].made) continue;
        const bool list_new = l < entries.size() && forms[l] == DOS_FORM_NEW;
        const bool ext_new = forms[k] == DOS_FORM_NEW;
        if (ext_new && !list_new)
            PutBack(j, entries[k], "its list was not written");
        else if (list_new && OldForm(entries[k], forms[k]))
            PutBack(j, entries[l], "its .ext was not written");
        // The empty .ext the run made before its write goes with it.
        if (entries[k].made && !(ext_new && list_new) && forms[k] != DOS_FORM_MISSING &&
            OldForm(entries[k], forms[k]))
            PutBack(j, entries[k], "the run made it, and its list was not written");
    }
}
