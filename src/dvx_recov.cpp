// dvx_recov: the crash recovery's own writes. The lists an interrupted run
// wrote get their old form back from its journal, and only lists that are
// missing or not whole lists need the archive; each of these writes goes
// through a journal of its own (never the run's), so that a recovery cut
// off is settled by the next start, before the run's journal.
#include <algorithm>
#include <cctype>

#include "dirvelox.h"

namespace {

// The recovery's journals, in the data directory: the undos of the
// interrupted run's writes, and the archive's copies.
const char* const kJournals[] = {"DIRVELOX.RJA", "DIRVELOX.RJN"};
std::string JournalOf(const char* name) { return DATA_dir + name; }

// Lists that a recovery journal names: the run's journal's end marks do not
// tell of them, since the recovery wrote them.
std::vector<std::string> WrittenByRecovery;

// The settled recovery journals, removed with the run's journal.
bool RecoveryJournalsFound = false;

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && dos_wildcard_match(a, b);
}

bool WellFormedList(long long size) {
    for (long long e : {144LL, 146LL})
        if (size >= e && size % e == 0) return true;
    return false;
}

// A .ext is judged by its records, not its length: the restore writes the
// copy into one that FindNeeds found missing or not well formed.
bool NotJudgedBySize(long long) { return false; }

// Whether the file under its exact name is what the recovery may leave.
bool SoundAt(const std::string& name, const std::string& target) {
    if (IsExtName(name)) return ExtWellFormedAt(target);
    long long size = 0;
    int err = 0;
    return dos_exact_file_size(target, size, err) && WellFormedList(size);
}

bool WellFormedTable(long long size) {
    return size >= static_cast<long long>(DIRECTORY_SIZE) &&
           size % static_cast<long long>(DIRECTORY_SIZE) == 0;
}

// The mode and owner of a list the recovery makes anew: as DIRS.DAT's mode
// (else 0660 less the umask), the data directory's owner and group for a
// root run, its group for another run that belongs to it.
DosWriteHow NewListHow() {
    DosWriteHow how;
    DosOwnership o;
    int err = 0;
    if (dos_ownership(DIRSDAT_path, o, err)) {
        how.mode = static_cast<int>(o.mode & 07777);
        how.exact_mode = true;
    } else {
        how.mode = 0660;
    }
    DosOwnership dir;
    if (dos_ownership(DataDirNoSep(), dir, err)) {
        if (dos_user_id() == 0) {
            how.uid = static_cast<long>(dir.uid);
            how.gid = static_cast<long>(dir.gid);
        } else if (dos_in_group(dir.gid)) {
            how.gid = static_cast<long>(dir.gid);
        }
    }
    return how;
}

// A list's name from its work copy's (the run may add ".<area>" to it).
std::string ListOfWorkCopy(std::string name) {
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() &&
        std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
        name.find('.') != dot)
        name.erase(dot);
    return name;
}

bool Named(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (SameName(n, name)) return true;
    return false;
}

void AddName(std::vector<std::string>& names, const std::string& name) {
    if (!Named(names, name)) names.push_back(name);
}

// A signal is taken between two lists: what the recovery has not done yet
// the next start does.
void TakeSignalBetweenLists() {
    if (!sig_pending()) return;
    KeepMarker = true;
    sig_pass(false);
    SignalEnd();
}

// One of the recovery's journals, made for the writes it is about to do and
// forced with each write's begin mark before the first of them.
struct OwnJournal {
    DosJournal j;
    std::string path;
    bool ok = false;

    bool Open(const char* name) {
        path = JournalOf(name);
        int err = 0;
        return j.create(path, err) || Fault(err);
    }
    bool Seal() {
        int err = 0;
        ok = j.seal(err);
        for (std::size_t k = 0; ok && k < j.entries().size(); k++)
            ok = j.mark(DOS_MARK_BEGIN, k, false, err);
        ok = ok && j.force(err);
        if (!ok) Fault(err);
        return ok;
    }
    bool Fault(int err) {
        Log("ERR: %s, the recovery's journal, cannot be written (%s) -- the recovery writes no "
            "list, and DIRVELOX.BUP stays for the next start.",
            path.c_str(), dos_error_text(err));
        int again = 0;
        if (!j.sealed()) j.remove(again);
        KeepMarker = true;
        return false;
    }
    // The write of entry `k`: its start mark before, its end mark after.
    DosWriteHow How(std::size_t k, DosWritten& written, DosWriteHow how = DosWriteHow()) {
        how.end_marks = false;
        how.written = &written;
        how.before = [this, k] {
            int err = 0;
            return j.mark(DOS_MARK_START, k, false, err);
        };
        return how;
    }
    void Ended(std::size_t k, const DosWritten& written) {
        int err = 0;
        if (written.forced) j.mark(DOS_MARK_END, k, false, err, written.size, written.ctime_ns);
    }
};

std::size_t EntryOf(const DosJournal& j, const std::string& name) {
    for (std::size_t k = 0; k < j.entries().size(); k++)
        if (SameName(j.entries()[k].name, name)) return k;
    return static_cast<std::size_t>(-1);
}

}  // namespace

DosWriteHow MadeListHow() { return NewListHow(); }

bool RecoveryEndMarks(const std::string& name) { return !Named(WrittenByRecovery, name); }

void SettleRecoveryJournals() {
    const long long boot = dos_boot_time_ns();
    for (const char* name : kJournals) {
        const std::string path = JournalOf(name);
        DosJournal j;
        DosJournalState state = DOS_JOURNAL_NONE;
        DosOwnFault fault = DOS_OWN_OK;
        int err = 0;
        int gone = 0;
        dos_delete_own(path + ".NEW", gone);  // one cut off before its seal wrote nothing
        if (!j.open_sealed(path, state, fault, err)) {
            Log("ERR: Could not read %s (%s) -- it stays for the next start.", path.c_str(),
                dos_error_text(err));
            KeepMarker = true;
            bye(8, "The journal %s of an interrupted recovery could not be read.", path.c_str());
        }
        if (state == DOS_JOURNAL_NONE) continue;
        RecoveryJournalsFound = true;
        if (state != DOS_JOURNAL_SEALED) {
            std::string aside;
            dos_put_aside(path, aside, err);
            Log("ERR: %s could not be trusted (%s) and is kept as %s: no list is written from it.",
                path.c_str(),
                state == DOS_JOURNAL_UNTRUSTED ? dos_own_fault_text(fault)
                                               : "its end or the names it seals do not verify",
                aside.c_str());
            JournalsKeptAside++;
            continue;
        }
        Log("Settling %s, the journal of an interrupted recovery (%ld list(s)).", path.c_str(),
            static_cast<long>(j.entries().size()));
        for (const DosJournalEntry& e : j.entries()) {
            AddName(WrittenByRecovery, e.name);
            if (!PlainFileName(e.name) || !e.sound) continue;
            std::string list = SameName(e.name, "DIRS.DAT") ? DIRSDAT_path : DATA_dir + e.name;
            DosListForm form = DOS_FORM_OTHER;
            if (!dos_journal_settle(j, e, list, static_cast<int>(LockWait) * 1000, form, err, boot,
                                    false)) {
                Log("ERR: %s could not be settled (%s); %s stays for the next start.",
                    list.c_str(), dos_error_text(err), path.c_str());
                KeepMarker = true;
                bye(8, "A list of the interrupted recovery's journal could not be settled -- run "
                       "Dirvelox again.");
            }
            if (form == DOS_FORM_TORN)
                Log("%s was cut off in the recovery's write and has its form from before it back.",
                    list.c_str());
        }
        j.forget();
    }
}

void RemoveRecoveryJournals() {
    int err = 0;
    bool removed = false;
    for (const char* name : kJournals) {
        if (!dos_exists(JournalOf(name))) continue;
        dos_delete_own(JournalOf(name), err);
        removed = true;
    }
    if (removed) dos_sync_dir(DataDirNoSep(), err);
}

// ---- The undo of the interrupted run's lists --------------------------------------
std::int32_t FromJournal = 0, FromArchive = 0;

void UndoInterruptedRun(const DosJournal& found, const std::vector<std::string>& left,
                        RecoveryNeeds& needs) {
    if (!found.is_open()) return;
    std::vector<const DosJournalEntry*> undo;
    for (const DosJournalEntry& e : found.entries())
        if (e.sound && PlainFileName(e.name) && !Named(left, e.name)) undo.push_back(&e);
    if (undo.empty()) return;
    OwnJournal own;
    if (!own.Open("DIRVELOX.RJN")) return;
    int err = 0;
    for (const DosJournalEntry* e : undo)
        // A file the run made is removed, not written: no undo to journal.
        if (e->old_kept == e->old_size && !e->made && !own.j.copy_entry_undoing(found, *e, err) &&
            !own.Fault(err))
            return;
    if (!own.Seal()) return;
    sig_pass(true);
    for (const DosJournalEntry* e : undo) {
        TakeSignalBetweenLists();
        const std::string target = DATA_dir + e->name;
        const std::size_t k = EntryOf(own.j, e->name);
        DosWritten written;
        DosWriteHow how;
        how.end_marks = RecoveryEndMarks(e->name);
        if (k != static_cast<std::size_t>(-1)) {
            how = own.How(k, written);
            how.end_marks = RecoveryEndMarks(e->name);
        }
        DosListForm form = DOS_FORM_OTHER;
        bool undone = false;
        if (!dos_journal_undo(found, *e, target, static_cast<int>(LockWait) * 1000, form, undone,
                              err, how)) {
            if (err == DOSERR_LOCK_VIOLATION)
                Log("ERR: %s is locked by another program -- waited %ld second(s); it is not put "
                    "back, and the recovery goes on at the next start.",
                    target.c_str(), static_cast<long>(LockWait));
            else
                Log("ERR: %s could not be put back (%s); the recovery goes on at the next start.",
                    target.c_str(), dos_error_text(err));
            KeepMarker = true;
            needs.unfinished++;
            continue;
        }
        if (undone) {
            if (k != static_cast<std::size_t>(-1)) own.Ended(k, written);
            Log("%s has its form from before the interrupted run back, from its journal.",
                target.c_str());
            FromJournal++;
        } else if (form == DOS_FORM_NEW) {
            // Too long for the journal to keep whole: the archive's copy, if
            // it is the form the journal kept the first bytes of.
            needs.lists.push_back({e->name, e});
        } else if (form == DOS_FORM_MISSING) {
            needs.lists.push_back({e->name, nullptr});
        }
    }
    sig_pass(false);
    TakeSignalBetweenLists();
    own.j.forget();
}

// The lists the run meant to rewrite and DIRS.DAT, where missing or not whole.
void FindNeeds(const RunRecord& record, RecoveryNeeds& needs) {
    needs.unknown = record.copies.empty();
    std::vector<std::string> names;
    for (const std::string& copy : record.copies) AddName(names, ListOfWorkCopy(copy));
    for (const std::string& name : names) {
        if (!PlainFileName(name) || name.find('.') == std::string::npos) continue;
        bool listed = false;
        for (const RecoveryNeed& n : needs.lists) listed = listed || SameName(n.name, name);
        if (listed) continue;
        // The list under its own name: a case variant beside it is another list.
        if (!SoundAt(name, DATA_dir + name)) needs.lists.push_back({name, nullptr});
    }
    // A WWIV 5 tree's table is dirs.json, which no run writes; DIRS.DAT is
    // needed only where it is the table.
    long long size = 0;
    int err = 0;
    const bool there = dos_regular_file_size(DIRSDAT_path, size, err);
    if (there ? !WellFormedTable(size) : !dos_exists(DATA_dir + "dirs.json"))
        needs.lists.push_back({"DIRS.DAT", nullptr});
}

// ---- The archive's copies -----------------------------------------------------------
void RestoreNeeds(const RecoveryNeeds& given, const std::string& restore_dir) {
    RecoveryNeeds needs = given;
    if (needs.unknown) {
        // No record tells the run's lists: every list of the archive that is
        // missing or not whole gets its copy, and one that differs from it and
        // that the journal does not name was written by the BBS since.
        for (const std::string& name : dos_find(WithSep(restore_dir) + "*.*", DOS_ATTR_NORMAL)) {
            bool listed = false;
            for (const RecoveryNeed& n : needs.lists) listed = listed || SameName(n.name, name);
            if (FoundJournal().is_open())
                for (const DosJournalEntry& e : FoundJournal().entries())
                    listed = listed || SameName(e.name, name);
            if (listed || !PlainFileName(name)) continue;
            const bool dirsdat = SameName(name, "DIRS.DAT");
            const std::string target = dirsdat ? DIRSDAT_path : DATA_dir + name;
            long long size = 0;
            int err = 0;
            if (!(dirsdat ? dos_regular_file_size(target, size, err) && WellFormedTable(size)
                          : SoundAt(name, target))) {
                needs.lists.push_back({name, nullptr});
                continue;
            }
            // A sound .ext that differs from the archive's is the BBS's since.
            if (IsExtName(name)) continue;
            DosRestored outcome = DOS_RESTORE_SAME;
            if (dos_restore_from(WithSep(restore_dir) + name, target,
                                 static_cast<int>(LockWait) * 1000,
                                 dirsdat ? WellFormedTable : WellFormedList, outcome, err,
                                 !dirsdat) &&
                outcome == DOS_RESTORE_DIFFERENT) {
                Log("ERR: %s was written by the BBS after the interrupted run's backup -- it is "
                    "left as it is.",
                    target.c_str());
                ListsLeftAsFound++;
            }
        }
    }
    OwnJournal own;
    if (!own.Open("DIRVELOX.RJA")) return;
    int err = 0;
    std::vector<const RecoveryNeed*> todo;
    for (const RecoveryNeed& n : needs.lists) {
        const std::string copy = WithSep(restore_dir) + n.name;
        if (!dos_exists(copy)) {
            Log("ERR: %s is not in the archive -- it is left as it is.", n.name.c_str());
            ListsLeftAsFound++;
            continue;
        }
        // The entry's forms: the list as it is now, and the archive's copy.
        const bool dirsdat = SameName(n.name, "DIRS.DAT");
        const std::string target = dirsdat ? DIRSDAT_path : DATA_dir + n.name;
        std::string now;
        DosFile f;
        long long had = 0;
        if ((dirsdat ? dos_exists(target) : dos_exact_file_size(target, had, err)) &&
            f.open(target, "rb")) {
            char buf[65536];
            for (std::size_t got; (got = f.read(buf, sizeof buf)) > 0;) now.append(buf, got);
            f.close();
        }
        if (!own.j.begin(n.name, err) || !own.j.add_old(now.data(), now.size(), err) ||
            !own.j.end(copy, static_cast<long long>(now.size()), err)) {
            own.Fault(err);
            return;
        }
        todo.push_back(&n);
    }
    if (todo.empty()) {
        int again = 0;
        own.j.remove(again);
        return;
    }
    if (!own.Seal()) return;
    const DosWriteHow made = NewListHow();
    sig_pass(true);
    for (const RecoveryNeed* n : todo) {
        TakeSignalBetweenLists();
        const bool dirsdat = SameName(n->name, "DIRS.DAT");
        const std::string target = dirsdat ? DIRSDAT_path : DATA_dir + n->name;
        const std::string copy = WithSep(restore_dir) + n->name;
        const std::size_t k = EntryOf(own.j, n->name);
        DosWritten written;
        bool ok = false, wrote = false;
        if (n->partial) {
            // The copy stands for the list only if it begins with the bytes
            // the journal kept of the list's old form.
            std::uint64_t digest = 0;
            if (!dos_file_prefix_digest(copy, n->partial->old_kept, digest, err) ||
                digest != n->partial->old_digest) {
                Log("ERR: %s is too long for the journal to keep whole, and the archive's copy "
                    "is not the list the interrupted run read -- it is left as it is.",
                    target.c_str());
                ListsLeftAsFound++;
                continue;
            }
            DosListForm form = DOS_FORM_OTHER;
            ok = dos_journal_replace(FoundJournal(), *n->partial, copy, target,
                                     static_cast<int>(LockWait) * 1000, form, wrote, err,
                                     own.How(k, written));
        } else {
            DosRestored outcome = DOS_RESTORE_SAME;
            ok = dos_restore_from(copy, target, static_cast<int>(LockWait) * 1000,
                                  dirsdat ? WellFormedTable
                                          : IsExtName(n->name) ? NotJudgedBySize : WellFormedList,
                                  outcome, err, !dirsdat, own.How(k, written, made));
            wrote = outcome == DOS_RESTORE_PUT_BACK;
        }
        if (!ok) {
            Log("ERR: %s could not be put back (%s)%s.", target.c_str(), dos_error_text(err),
                err == DOSERR_LOCK_VIOLATION ? " -- it is locked by another program; the recovery "
                                               "goes on at the next start"
                                             : " -- it is left as it is");
            if (err == DOSERR_LOCK_VIOLATION) KeepMarker = true;
            ListsLeftAsFound++;
            continue;
        }
        if (!wrote) continue;
        own.Ended(k, written);
        Log("%s was missing or no whole %s; it has the archive's copy back.", target.c_str(),
            dirsdat ? "table" : "list");
        FromArchive++;
    }
    sig_pass(false);
    TakeSignalBetweenLists();
    own.j.forget();
}
