// dvx_undo: --undo, the run of the current backup archive taken back. Its
// record (<archive>.DVX) names each file that run replaced, with the length
// and digest of what it wrote and of what it replaced, and where those bytes
// are kept. A file still byte for byte as the run wrote it gets them back,
// in place under its lock (so it keeps its inode, owner and mode), through
// the undo's own journal, which the next start settles when the undo is cut
// off; a file written since (an upload, another run) is left, unless
// --force. The record is then marked, so that a run is undone once.
//
// The undo works over the record's lines, whatever file each one names: a
// list, or anything kept beside it that the record names, goes back the
// same way and through the same journal.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "dirvelox.h"

bool UndoAsked = false;

namespace {

bool Force = false;

enum { CODE_BAD_OPTION = 64, CODE_LEFT = 8 };

const char* const kJournalName = "DIRVELOX.UJN";
std::string JournalPath() { return DATA_dir + kJournalName; }

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string UpperCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The name itself, in this case: a case variant is another file.
bool ExactlyThere(const std::string& name) {
    for (const std::string& found : dos_case_variants(name))
        if (found == name) return true;
    return false;
}

std::uint64_t DigestOf(const std::string& bytes) {
    DosDigest d;
    d.add(bytes.data(), bytes.size());
    return d.value();
}

// What became of a file of the record.
enum Outcome { UNDO_PENDING, UNDO_PUT_BACK, UNDO_ALREADY, UNDO_LEFT, UNDO_NOT_DONE };

struct UndoFile {
    const GenList* rec = nullptr;
    std::string target;    // in the data directory
    std::string area;      // its area's name, when the table names it
    bool missing = false;  // nothing at its name
    bool no_file = false;  // something that is no file at its name
    bool changed = false;  // written since the run: put back only by --force
    std::string now;       // its bytes, read under its lock
    DosFileId seen;        // and what it was then
    std::string copy;      // the file that holds the bytes the run replaced
    std::string copy_bytes;
    bool copy_read = false;  // copy_bytes hold them (a dry run writes no file)
    bool copy_bad = false;   // the archive's member is longer than the record says
    long discarded = 0;      // --force: entries not among the copy's
    Outcome outcome = UNDO_PENDING;
    std::size_t entry = 0;  // in the undo's journal
};

struct Counts {
    long put_back = 0, already = 0, left = 0, not_done = 0;
};

// ---------------------------------------------------------------- the switches

struct UndoTarget {
    std::string ext = "ZIP";
    bool none = false;  // /C!: the record of a run without an archive
};

bool PlainExtension(const std::string& ext) {
    return !ext.empty() && ext.size() <= 3 &&
           std::all_of(ext.begin(), ext.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void ReadArchiveSwitch(const std::string& param, UndoTarget& t) {
    if (param.empty()) {
        Log("/C  -- ERR: Switch used, but no parameters entered, undoing the run of DVX-BU.%s.",
            t.ext.c_str());
    } else if (param[0] == '!') {
        t.none = true;
        Log("/C! -- Undoing the last run without a backup archive.");
    } else if (!PlainExtension(param)) {
        Log("/C  -- ERR: %s is no archive extension; undoing the run of DVX-BU.%s.",
            param.c_str(), t.ext.c_str());
    } else {
        t.ext = param;
        Log("/C  -- Undoing the run of DVX-BU.%s.", t.ext.c_str());
    }
}

UndoTarget ReadUndoSwitches(int NumberParameters, char** Switch) {
    UndoTarget t;
    for (int i = 1; i < NumberParameters; i++) {
        const std::string arg = UpperCase(Switch[i]);
        if (arg.size() >= 2 && arg[0] == '/' && arg[1] == 'C')
            ReadArchiveSwitch(arg.substr(2), t);
        else
            Log("ERR: %s is not read by --undo -- it is ignored.", Switch[i]);
    }
    return t;
}

// ------------------------------------------------------------ the files now

// A file's name without its extension: an area's list and what is kept
// beside it share it.
std::string BaseOf(const std::string& name) { return name.substr(0, name.rfind('.')); }

std::string AreaOf(const std::string& name) {
    for (const TableArea& a : RunAreaTable().areas)
        if (SameText(BaseOf(ExactListName(a.filename)), BaseOf(name)))
            return RecText(a.rec.name, sizeof a.rec.name, 0);
    return "";
}

std::string Named(const UndoFile& f) {
    return f.area.empty() ? f.target : f.target + " (area " + f.area + ")";
}

// The file's bytes and identity, read under its lock.
bool ReadNow(UndoFile& f, int& err) {
    long long size = 0;
    if (!dos_exact_file_size(f.target, size, err)) {
        // A directory, a FIFO or a device at its name is no list gone.
        f.missing = (err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND) &&
                    !ExactlyThere(f.target);
        f.no_file = !f.missing && err == DOSERR_FILE_NOT_FOUND;
        return f.missing;
    }
    DosFile file;
    bool ok = file.open(f.target, "rb") && file.lock(static_cast<int>(LockWait) * 1000) &&
              file.identity(f.seen);
    char buf[65536];
    for (std::size_t got; ok && (got = file.read(buf, sizeof buf)) > 0;) f.now.append(buf, got);
    err = file.error();
    ok = ok && err == DOSERR_NONE;
    file.close();
    return ok;
}

bool IsForm(const std::string& bytes, long long size, std::uint64_t digest) {
    return static_cast<long long>(bytes.size()) == size && DigestOf(bytes) == digest;
}

void NotDone(UndoFile& f, int err) {
    f.outcome = UNDO_NOT_DONE;
    if (err == DOSERR_LOCK_VIOLATION)
        Log("ERR: %s is locked by another program -- waited %ld second(s); it is not put back "
            "now, and the next --undo tries it again.",
            Named(f).c_str(), static_cast<long>(LockWait));
    else
        Log("ERR: %s could not be put back (%s); the next --undo tries it again.",
            Named(f).c_str(), dos_error_text(err));
}

void Left(UndoFile& f) { f.outcome = UNDO_LEFT; }

// What the file is now, against what the run wrote and what it replaced.
void Judge(UndoFile& f, const GenRecord& r) {
    const GenList& l = *f.rec;
    if (l.source == "not-undoable") {
        Log("ERR: %s is marked not undoable in %s: no whole copy of what the run replaced was "
            "kept -- it is left as it is.",
            Named(f).c_str(), r.name.c_str());
        return Left(f);
    }
    int err = 0;
    // A .ext is read, and so put back, only once it stands still (dvx_ext).
    long long size = 0;
    const bool ext = IsExtName(l.name) && dos_exact_file_size(f.target, size, err);
    const bool read = (!ext || ExtStoodStill(f.target)) && ReadNow(f, err);
    if (ext && (!read || !ExtStill(f.seen))) {
        Log("ERR: %s has not stood still for 2 seconds within %ld second(s) -- it is not put "
            "back now, and the next --undo tries it again.",
            Named(f).c_str(), static_cast<long>(LockWait));
        f.outcome = UNDO_NOT_DONE;
        return;
    }
    if (f.no_file) {
        Log("ERR: %s is no file -- it is left as it is.", Named(f).c_str());
        return Left(f);
    }
    if (!read) return NotDone(f, err == DOSERR_NONE ? DOSERR_READ_FAULT : err);
    if (f.missing && l.source == "made") {
        Log("%s already is as it was before the run: not there.", Named(f).c_str());
        f.outcome = UNDO_ALREADY;
        return;
    }
    if (f.missing) {
        if (!f.area.empty()) return;
        Log("ERR: %s is missing, and no area of the table names it any longer -- it is left "
            "missing.",
            f.target.c_str());
        return Left(f);
    }
    if (IsForm(f.now, l.written_size, l.written_digest)) return;
    if (l.has_replaced_digest && IsForm(f.now, l.replaced_size, l.replaced_digest)) {
        Log("%s already is as it was before the run.", Named(f).c_str());
        f.outcome = UNDO_ALREADY;
        return;
    }
    // What the BBS wrote into a file the run made is the BBS's, --force or not.
    if (l.source == "made") {
        Log("ERR: %s, which the run made, was written since -- it is left as it is.",
            Named(f).c_str());
        return Left(f);
    }
    f.changed = true;
    if (Force) return;
    Log("ERR: %s was changed since the run (an upload, another run) -- it is left as it is; "
        "--undo --force would put the backup's copy back all the same.",
        Named(f).c_str());
    Left(f);
}

// ------------------------------------------------------------ the copies

// Where a record line's replaced bytes were read from, for the log.
std::string SourceText(const UndoFile& f, const GenRecord& r) {
    return f.rec->source == "archive" ? r.archive : KeptFileOf(r.name, f.rec->source);
}

bool CopyFails(UndoFile& f, const GenRecord& r, const std::string& why) {
    Log("ERR: The copy of %s in %s %s -- %s is left as it is.", f.rec->name.c_str(),
        SourceText(f, r).c_str(), why.c_str(), Named(f).c_str());
    Left(f);
    return false;
}

bool Pending(const UndoFile& f) { return f.outcome == UNDO_PENDING; }

// A kept copy beside the record: the program's own, read through the
// descriptor it was judged on.
void ReadKept(UndoFile& f, const GenRecord& r) {
    // A file the run made had no bytes before it: its copy is none.
    if (f.rec->source == "made") return (void)(f.copy_read = true);
    std::string why;
    if (!ReadKeptCopy(r, *f.rec, f.copy_bytes, why)) {
        CopyFails(f, r, why);
        return;
    }
    // A file of this copy alone is taken as it is; one of the run's copies
    // that share a file is written out when it is needed.
    if (f.rec->source.compare(0, 2, "K@") != 0) f.copy = KeptFileOf(r.name, f.rec->source);
    f.copy_read = true;
}

// The longest copy that a file of `name` may have: the record's length.
long long Wanted(const std::vector<UndoFile*>& want, const std::string& name) {
    long long most = -1;
    for (const UndoFile* f : want)
        if (SameText(f->rec->name, name)) most = std::max(most, f->rec->replaced_size);
    return most;
}

// The archive's member for each file that needs it: the name as the
// record gives it, else its one case variant. A member longer than the
// record says is not read: it is no copy of the bytes the run replaced.
bool ReadMembers(const std::string& archive, std::vector<UndoFile*>& want, std::string& why) {
    DosArchive a;
    int err = 0;
    if (!a.open(archive, err)) {
        why = "cannot be opened (" + a.why() + ")";
        return false;
    }
    std::map<std::string, std::string> got;
    std::map<std::string, bool> too_long;
    DosArchiveMember m;
    while (a.next(m, err)) {
        const long long most = Wanted(want, m.name);
        if (most < 0 || !m.is_file || got.count(m.name) || too_long.count(m.name)) continue;
        if (m.size_known && m.size > most) {
            too_long[m.name] = true;
            continue;
        }
        std::string bytes;
        if (!a.read_whole(bytes, static_cast<std::size_t>(most), err)) {
            why = m.name + " in it cannot be read (" + a.why() + ")";
            return false;
        }
        got[m.name] = bytes;
    }
    if (err != DOSERR_NONE) {
        why = "cannot be read (" + a.why() + ")";
        return false;
    }
    for (UndoFile* f : want) {
        for (const auto& t : too_long)
            if (SameText(t.first, f->rec->name)) f->copy_bad = f->copy_read = true;
        auto it = got.find(f->rec->name);
        for (auto v = got.begin(); it == got.end() && v != got.end(); ++v)
            if (SameText(v->first, f->rec->name)) it = v;
        if (it == got.end() || f->copy_bad) continue;
        f->copy_bytes = it->second;
        f->copy_read = true;
    }
    return true;
}

// ARJ: the table's extractor puts the archive out into the restore directory.
bool ExtractMembers(const std::string& ext, const std::string& archive, const std::string& dir,
                    std::vector<UndoFile*>& want, std::string& why) {
    if (!ExtractInto(ext, archive, dir)) {
        why = "could not be extracted (" + ArchiveFault + ")";
        return false;
    }
    const std::vector<std::string> names = dos_dir_names(dir);
    for (UndoFile* f : want) {
        std::string found;
        for (const std::string& n : names)
            if (n == f->rec->name || (found.empty() && SameText(n, f->rec->name))) found = n;
        if (found.empty()) continue;
        std::string bytes;
        DosFile file;
        if (!file.open(WithSep(dir) + found, "rb")) continue;
        char buf[65536];
        for (std::size_t got; (got = file.read(buf, sizeof buf)) > 0;) bytes.append(buf, got);
        const bool ok = file.error() == DOSERR_NONE;
        file.close();
        if (!ok) continue;
        f->copy_bytes = bytes;
        f->copy_read = true;
        f->copy = WithSep(dir) + found;
    }
    return true;
}

bool ReadByLibrary(const std::string& ext) { return ext == "ZIP" || ext == "7Z"; }

// Each copy the record's digest vouches for; the others leave their file.
void CheckCopy(UndoFile& f, const GenRecord& r) {
    if (!Pending(f)) return;
    if (!f.copy_read) {
        CopyFails(f, r, "is not there");
        return;
    }
    if (f.copy_bad || !f.rec->has_replaced_digest ||
        !IsForm(f.copy_bytes, f.rec->replaced_size, f.rec->replaced_digest))
        CopyFails(f, r, "fails the record's digest");
}

// The archive's copies of the files that need them; `restore` is the
// directory made for them ("" while none is).
void ReadArchiveCopies(std::vector<UndoFile>& files, const GenRecord& r, const UndoTarget& t,
                       std::string& restore) {
    std::vector<UndoFile*> want;
    for (UndoFile& f : files)
        if (Pending(f) && f.rec->source == "archive") want.push_back(&f);
    if (want.empty()) return;
    std::string why;
    bool read = false;
    if (!ExactlyThere(r.archive)) {
        why = "is not there";
    } else if (ReadByLibrary(t.ext)) {
        read = ReadMembers(r.archive, want, why);
    } else if (DryRun) {
        why = "is not extracted by a dry run to be checked";
    } else {
        read = MakeRestoreDir(restore) && ExtractMembers(t.ext, r.archive, restore, want, why);
        if (!read && why.empty()) why = "could not be extracted (" + ArchiveFault + ")";
    }
    for (UndoFile* f : want)
        if (!read && Pending(*f)) CopyFails(*f, r, "cannot be read: " + r.archive + " " + why);
}

// A copy the journal can take whole: the kept file, the extracted one, or
// a file of the program's own written into the restore directory.
bool CopyOnDisk(UndoFile& f, std::string& restore) {
    if (!f.copy.empty() || f.rec->source == "made") return true;
    if (restore.empty() && !MakeRestoreDir(restore)) return false;
    const std::string path = WithSep(restore) + f.rec->name;
    DosFile file;
    bool ok = CreateOwn(file, path, "wb") && file.write(f.copy_bytes.data(), f.copy_bytes.size());
    ok = file.close() && ok;
    if (ok) f.copy = path;
    return ok;
}

// An area list (of 144- or 146-byte entries), not a file kept beside one.
bool IsList(const std::string& name) {
    return name.size() > 4 && SameText(name.substr(name.size() - 4), ".DIR");
}

// What --force's line says it discards.
std::string DiscardText(const UndoFile& f) {
    if (!IsList(f.rec->name)) return "discarding what was written since";
    return Format("discarding %ld entr%s added since", f.discarded, f.discarded == 1 ? "y" : "ies");
}

// --force: the entries of the list now whose file name the copy lacks.
long Discarded(const std::string& now, const std::string& copy) {
    std::vector<std::string> kept;
    for (std::size_t at = UPLOADS_SIZE; at + UPLOADS_SIZE <= copy.size(); at += UPLOADS_SIZE)
        kept.push_back(UpperCase(EntryFileName(copy.data() + at)));
    long n = 0;
    for (std::size_t at = UPLOADS_SIZE; at + UPLOADS_SIZE <= now.size(); at += UPLOADS_SIZE)
        if (std::find(kept.begin(), kept.end(), UpperCase(EntryFileName(now.data() + at))) ==
            kept.end())
            n++;
    return n;
}

// An area's files go back together or not at all: one left leaves the
// others of its area as they are.
void KeepUnits(std::vector<UndoFile>& files) {
    for (const UndoFile& f : files) {
        if (f.outcome != UNDO_LEFT && f.outcome != UNDO_NOT_DONE) continue;
        for (UndoFile& g : files) {
            if (!Pending(g) || !SameText(BaseOf(g.rec->name), BaseOf(f.rec->name))) continue;
            Log("ERR: %s is left as it is with %s, which goes back only with it.",
                g.target.c_str(), f.target.c_str());
            g.outcome = f.outcome;
        }
    }
}

// ------------------------------------------------------------ the writes

struct UndoJournal {
    DosJournal j;
    bool keep = false;  // a write left a file torn: the next start settles it

    bool Fault(int err) {
        Log("ERR: %s, the undo's journal, cannot be written (%s) -- no file is put back.",
            JournalPath().c_str(), dos_error_text(err));
        int again = 0;
        if (!j.sealed()) j.remove(again);
        return false;
    }
    // An entry for each file to put back: its bytes now as the old form,
    // the copy as the new; each checked again against the record, as the
    // journal read it.
    bool Build(std::vector<UndoFile*>& todo) {
        int err = 0;
        if (!j.create(JournalPath(), err)) return Fault(err);
        for (UndoFile* f : todo) {
            if (!j.begin(f->rec->name, err) || !j.add_old(f->now.data(), f->now.size(), err) ||
                !j.end(f->copy, static_cast<long long>(f->now.size()), err))
                return Fault(err);
            f->entry = j.entries().size() - 1;
        }
        if (!j.seal(err)) return Fault(err);
        for (std::size_t k = 0; k < j.entries().size(); k++)
            if (!j.mark(DOS_MARK_BEGIN, k, false, err)) return Fault(err);
        return j.force(err) || Fault(err);
    }
    bool Sound(const UndoFile& f) const {
        const DosJournalEntry& e = j.entries()[f.entry];
        return e.new_size == f.rec->replaced_size && e.new_digest == f.rec->replaced_digest;
    }
};

bool NonEmpty(long long size) { return size > 0; }

void PutBackMissing(UndoJournal& uj, UndoFile& f, const GenRecord& r) {
    DosWritten written;
    DosWriteHow how = MadeListHow();
    how.written = &written;
    DosRestored outcome = DOS_RESTORE_SAME;
    int err = 0;
    if (!dos_restore_from(f.copy, f.target, static_cast<int>(LockWait) * 1000, NonEmpty, outcome,
                          err, true, how))
        return NotDone(f, err);
    if (outcome != DOS_RESTORE_PUT_BACK) {
        Log("ERR: %s was made anew by someone else while the undo worked -- it is left as it is.",
            Named(f).c_str());
        return Left(f);
    }
    if (written.forced) uj.j.mark(DOS_MARK_END, f.entry, false, err, written.size, written.ctime_ns);
    Log("%s was missing; it has the bytes the run replaced back, from %s.", Named(f).c_str(),
        SourceText(f, r).c_str());
    f.outcome = UNDO_PUT_BACK;
}

// A file the run made goes as it came: removed, while still what it wrote.
void RemoveMade(UndoFile& f) {
    DosReplaceGuard guard;
    guard.wait_ms = static_cast<int>(LockWait) * 1000;
    guard.check = guard.has_digest = true;
    guard.seen = f.seen;
    guard.digest = DigestOf(f.now);
    int err = 0;
    if (!dos_remove_if_same(f.target, guard, err)) {
        if (err != DOSERR_FILE_CHANGED) return NotDone(f, err);
        Log("ERR: %s was written by the BBS while the undo worked -- it is left as it is.",
            Named(f).c_str());
        return Left(f);
    }
    Log("%s, which the run made, is removed.", Named(f).c_str());
    f.outcome = UNDO_PUT_BACK;
}

void PutBackInPlace(UndoJournal& uj, UndoFile& f, const GenRecord& r) {
    DosReplaceGuard guard;
    guard.wait_ms = static_cast<int>(LockWait) * 1000;
    guard.check = true;
    guard.seen = f.seen;
    guard.has_digest = true;
    guard.digest = DigestOf(f.now);
    DosWritten written;
    bool at_dest = false, torn = false;
    int err = 0;
    if (!dos_journal_put(uj.j, uj.j.entries()[f.entry], f.target, guard, err, at_dest, torn,
                         nullptr, 0, &written)) {
        if (torn) uj.keep = true;
        if (err != DOSERR_FILE_CHANGED) return NotDone(f, err);
        Log("ERR: %s was written by the BBS while the undo worked -- it is left as it is.",
            Named(f).c_str());
        return Left(f);
    }
    if (written.forced) uj.j.mark(DOS_MARK_END, f.entry, false, err, written.size, written.ctime_ns);
    if (f.changed)
        Log("%s was changed since the run; --force put the bytes the run replaced back, from "
            "%s, %s.",
            Named(f).c_str(), SourceText(f, r).c_str(), DiscardText(f).c_str());
    else
        Log("%s has the bytes the run replaced back, from %s.", Named(f).c_str(),
            SourceText(f, r).c_str());
    f.outcome = UNDO_PUT_BACK;
}

// True when a signal ended the writes: what is left waits for the next --undo.
bool PutBackWritten(std::vector<UndoFile>& files, const GenRecord& r, std::string& restore) {
    std::vector<UndoFile*> todo;
    for (UndoFile& f : files) {
        if (!Pending(f) || f.rec->source == "made") continue;
        if (!CopyOnDisk(f, restore)) {
            NotDone(f, DOSERR_WRITE_FAULT);
            continue;
        }
        todo.push_back(&f);
    }
    if (todo.empty()) return false;
    UndoJournal uj;
    if (!uj.Build(todo)) {
        for (UndoFile* f : todo) f->outcome = UNDO_NOT_DONE;
        return false;
    }
    sig_pass(true);
    for (UndoFile* f : todo) {
        int err = 0;
        if (sig_pending()) {
            Log("ERR: %s is not put back: %s ended the undo; the next --undo tries it again.",
                Named(*f).c_str(), sig_name(sig_last()));
            f->outcome = UNDO_NOT_DONE;
            continue;
        }
        if (!uj.Sound(*f)) {
            CopyFails(*f, r, "changed before the undo's journal took it");
            continue;
        }
        if (!uj.j.mark(DOS_MARK_START, f->entry, false, err)) {
            NotDone(*f, err);
            continue;
        }
        if (f->missing)
            PutBackMissing(uj, *f, r);
        else
            PutBackInPlace(uj, *f, r);
    }
    const bool signalled = sig_pending();
    sig_pass(false);
    int err = 0;
    if (uj.keep) {
        Log("ERR: A file could not be put back whole, nor as it was: %s stays, and the next "
            "start settles it.",
            JournalPath().c_str());
        uj.j.forget();
    } else if (uj.j.remove(err)) {
        dos_sync_dir(DataDirNoSep(), err);
    }
    return signalled;
}

// The files written back first, then those the run made removed: a removal
// needs no journal, it is whole or not done.
bool PutBack(std::vector<UndoFile>& files, const GenRecord& r, std::string& restore) {
    const bool signalled = PutBackWritten(files, r, restore);
    for (UndoFile& f : files) {
        if (!Pending(f) || f.rec->source != "made") continue;
        if (signalled || sig_pending()) {
            Log("ERR: %s is not removed: %s ended the undo; the next --undo tries it again.",
                Named(f).c_str(), sig_name(sig_last()));
            f.outcome = UNDO_NOT_DONE;
            continue;
        }
        RemoveMade(f);
    }
    return signalled || sig_pending();
}

// ------------------------------------------------------------ the ending

Counts Count(const std::vector<UndoFile>& files) {
    Counts c;
    for (const UndoFile& f : files) {
        if (f.outcome == UNDO_PUT_BACK || (DryRun && f.outcome == UNDO_PENDING)) c.put_back++;
        if (f.outcome == UNDO_ALREADY) c.already++;
        if (f.outcome == UNDO_LEFT) c.left++;
        if (f.outcome == UNDO_NOT_DONE) c.not_done++;
    }
    return c;
}

void DryRunSays(const std::vector<UndoFile>& files, const GenRecord& r) {
    for (const UndoFile& f : files) {
        if (!Pending(f)) continue;
        if (f.rec->source == "made")
            Log("Dry run: %s, which the run made, would be removed.", Named(f).c_str());
        else if (f.missing)
            Log("Dry run: %s is missing and would get the bytes the run replaced back, from %s.",
                Named(f).c_str(), SourceText(f, r).c_str());
        else if (f.changed)
            Log("Dry run: %s was changed since the run; --force would put the bytes the run "
                "replaced back, from %s, %s.",
                Named(f).c_str(), SourceText(f, r).c_str(), DiscardText(f).c_str());
        else
            Log("Dry run: %s would get the bytes the run replaced back, from %s.",
                Named(f).c_str(), SourceText(f, r).c_str());
    }
}

[[noreturn]] void End(const std::vector<UndoFile>& files, const std::string& archive) {
    const Counts c = Count(files);
    const long left = c.left + c.not_done;
    TellHead(Format("%s %s: %s %ld file(s), %ld already as before, %ld left%s",
                    DryRun ? "dry run of --undo" : "--undo", archive.c_str(),
                    DryRun ? "would put back" : "put back", c.put_back, c.already, left,
                    DryRun ? "; nothing was written" : ""));
    if (left > 0)
        bye(CODE_LEFT, "%ld file(s) of the run of %s are left as they are -- see the ERR: lines "
                       "of this run.",
            left, archive.c_str());
    bye(0, "%s %ld file(s) of the run of %s%s.", DryRun ? "Dry run: would put back" : "Put back",
        c.put_back, archive.c_str(),
        c.already > 0 ? Format("; %ld were as before already", c.already).c_str() : "");
}

// The record of the current archive, or the run ends here.
GenRecord FindRecord(const UndoTarget& t, std::string& archive) {
    archive = t.none ? "DVX-BU.NONE" : "DVX-BU." + t.ext;
    const std::string record = RecordNameOf(archive);
    GenRecord r;
    std::string why;
    if (!ExactlyThere(record)) {
        Log("%s has no record %s: its run was cut off or recovered, or changed no list.",
            archive.c_str(), record.c_str());
        bye(CODE_LEFT, "The last run left nothing to undo.");
    }
    if (!ReadGenRecord(record, r, why))
        bye(CODE_LEFT, Cause(LogErr("%s cannot be read as a record: %s.", record.c_str(), why.c_str())),
            "The last run cannot be undone.");
    if (t.none || r.archive.empty())
        bye(CODE_LEFT,
            Cause(LogErr("%s is the record of a run without a backup archive (/C!) -- it is not "
                         "undoable.",
                         record.c_str())),
            "The last run cannot be undone.");
    if (r.undone && r.not_done.empty()) {
        Log("%s was undone already: nothing is left to undo.", archive.c_str());
        bye(0, "Nothing to undo: the run of %s was undone already.", archive.c_str());
    }
    if (!RecordMatches(r, archive) && ExactlyThere(archive))
        Log("%s is not the archive its record names (its length or digest differs): each copy "
            "read from it is checked against the record's digest.",
            archive.c_str());
    return r;
}

std::vector<UndoFile> FilesOf(const GenRecord& r) {
    std::vector<UndoFile> files;
    for (const GenList& l : r.lists) {
        if (r.undone &&
            std::find(r.not_done.begin(), r.not_done.end(), l.name) == r.not_done.end())
            continue;
        UndoFile f;
        f.rec = &l;
        if (!PlainFileName(l.name)) {
            Log("ERR: %s in %s is no plain file name -- it is passed over.", l.name.c_str(),
                r.name.c_str());
            f.outcome = UNDO_LEFT;
        }
        f.target = DATA_dir + l.name;
        files.push_back(f);
    }
    return files;
}

void MarkRecord(const std::vector<UndoFile>& files, const GenRecord& r) {
    std::vector<std::string> not_done;
    for (const UndoFile& f : files)
        if (f.outcome == UNDO_NOT_DONE) not_done.push_back(f.rec->name);
    if (MarkRecordUndone(r.name, not_done)) return;
    Log("ERR: %s could not be marked undone -- the next --undo goes over its files again.",
        r.name.c_str());
}

}  // namespace

// ---------------------------------------------------------------- interface

void TakeUndo(std::vector<char*>& args) {
    UndoAsked = Force = false;
    std::vector<char*> rest;
    for (std::size_t i = 0; i < args.size(); i++) {
        const char* a = args[i];
        if (i > 0 && a != nullptr && std::strcmp(a, "--undo") == 0) {
            UndoAsked = true;
        } else if (i > 0 && a != nullptr && std::strcmp(a, "--force") == 0) {
            Force = true;
        } else {
            rest.push_back(args[i]);
        }
    }
    args.swap(rest);
}

void RefuseLoneForce() {
    if (!Force || UndoAsked) return;
    TellStderr(CODE_BAD_OPTION, "--force is given only with --undo -- nothing was done");
    dos_exit(CODE_BAD_OPTION);
}

void UndoBegins() {
    if (!UndoAsked) return;
    Log("--undo -- Putting back the files that the run of the current backup archive replaced.");
    if (Force)
        Log("--force -- A file changed since that run gets the backup's copy all the same.");
}

void SettleUndoJournal() {
    const std::string path = JournalPath();
    int err = 0, gone = 0;
    dos_delete_own(path + ".NEW", gone);  // one cut off before its seal wrote nothing
    DosJournal j;
    DosJournalState state = DOS_JOURNAL_NONE;
    DosOwnFault fault = DOS_OWN_OK;
    if (!j.open_sealed(path, state, fault, err))
        bye(CODE_LEFT, Cause(LogErr("Could not read %s (%s) -- it stays for the next start.",
                                    path.c_str(), dos_error_text(err))),
            "The journal %s of an interrupted undo could not be read.", path.c_str());
    if (state == DOS_JOURNAL_NONE) return;
    if (state != DOS_JOURNAL_SEALED) {
        std::string aside;
        dos_put_aside(path, aside, err);
        Log("ERR: %s could not be trusted (%s) and is kept as %s: no file is written from it.",
            path.c_str(),
            state == DOS_JOURNAL_UNTRUSTED ? dos_own_fault_text(fault)
                                           : "its end or the names it seals do not verify",
            aside.c_str());
        JournalsKeptAside++;
        return;
    }
    Log("Settling %s, the journal of an interrupted undo (%ld file(s)).", path.c_str(),
        static_cast<long>(j.entries().size()));
    const long long boot = dos_boot_time_ns();
    for (const DosJournalEntry& e : j.entries()) {
        if (!PlainFileName(e.name) || !e.sound) continue;
        const std::string target = DATA_dir + e.name;
        DosListForm form = DOS_FORM_OTHER;
        if (!dos_journal_settle(j, e, target, static_cast<int>(LockWait) * 1000, form, err, boot))
            bye(CODE_LEFT,
                Cause(LogErr("%s could not be settled (%s); %s stays for the next start.",
                             target.c_str(), dos_error_text(err), path.c_str())),
                "A file of the interrupted undo's journal could not be settled -- run Dirvelox "
                "again.");
        if (form == DOS_FORM_TORN)
            Log("%s was cut off in the undo's write and is as it was before the undo again.",
                target.c_str());
    }
    if (j.remove(err)) dos_sync_dir(DataDirNoSep(), err);
}

void RunUndoIfAsked(int NumberParameters, char** Switch) {
    if (!UndoAsked) return;
    NoWrite = 1;  // the pass and its final move never run
    const UndoTarget t = ReadUndoSwitches(NumberParameters, Switch);
    if (DataDirUnlocked) bye(CODE_LEFT, "The DATA directory could not be locked -- nothing is undone.");
    std::string archive;
    const GenRecord r = FindRecord(t, archive);
    std::vector<UndoFile> files = FilesOf(r);
    for (UndoFile& f : files) {
        if (!Pending(f)) continue;
        f.area = AreaOf(f.rec->name);
        Judge(f, r);
    }
    std::string restore;
    for (UndoFile& f : files)
        if (Pending(f) && f.rec->source != "archive") ReadKept(f, r);
    ReadArchiveCopies(files, r, t, restore);
    for (UndoFile& f : files) {
        CheckCopy(f, r);
        if (Pending(f) && f.changed) f.discarded = Discarded(f.now, f.copy_bytes);
    }
    if (DryRun) {
        KeepUnits(files);
        DryRunSays(files, r);
        End(files, archive);
    }
    KeepUnits(files);
    const bool signalled = PutBack(files, r, restore);
    MarkRecord(files, r);
    if (!restore.empty()) RemoveRestoreDir(restore);
    if (signalled) SignalEnd();
    End(files, archive);
}
