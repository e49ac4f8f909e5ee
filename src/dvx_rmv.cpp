// dvx_rmv: --remove-missing, by which the entries whose files are gone leave
// their list, behind guards for the areas whose files may only be out of
// reach; and the account of an area's extended descriptions (its .ext),
// whose records of the entries removed go with them (dvx_ext).
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "dirvelox.h"

#define FIX_MARK "<<\xFA>>"

int RemoveMissing = REMOVE_OFF;

namespace {

// What the current area's removals go by.
struct AreaRemovals {
    bool on = false;                              // entries may leave this list
    std::shared_ptr<const FoldedNames> on_disk = std::make_shared<FoldedNames>();  // its directory's names
    std::vector<bool> odd;                        // per group: a name that may be no file
    std::vector<long> candidates;                 // entry numbers whose file may be gone
    std::size_t next = 0;                         // the first candidate not passed yet
    std::unordered_map<std::string, long> ext;    // .ext records by name
    std::unordered_set<std::string> named;        // names the list's entries have
    long mark_disagrees = 0;                      // mask 0x0800 against the .ext
    std::string ext_path;                         // empty: the area has none
    std::string dirpath;
    std::string area;
};

AreaRemovals Area;

// ------------------------------------------------------------ findings

// One call per finding of the run's account: the log line now.
void FindingRemoved(const std::string& name) {
    Log(FIX_MARK "Removing %s -- its file is not there.", name.c_str());
    JsonFinding(JSON_REMOVED, name, {});
}

void FindingKept(const std::string& name, const std::string& why) {
    Log("Keeping %s: %s.", name.c_str(), why.c_str());
    JsonFinding(JSON_KEPT, name, {{"why", JsonCp437(why)}});
}

void FindingPlaceholder(const std::string& name) {
    FindingKept(name, "its file is not there yet -- a 0-byte entry less than 24 hours old "
                      "is the place of an upload under way");
}

void FindingAreaGuard(const std::string& why) {
    Log("Area %s %s: no entry is removed from its list.", Area.area.c_str(), why.c_str());
    JsonFinding(JSON_GUARD, "", {{"why", JsonCp437(why)}});
}

void FindingTooMany(long going, long examined) {
    Log("ERR: %ld of the %ld entries of area %s have no file, more than a tenth -- none is "
        "removed (is a disk not mounted?). --remove-missing=all removes them.",
        going, examined, Area.area.c_str());
    JsonFinding(JSON_GUARD, "",
                {{"why", JsonCp437(Format("%ld of the %ld entries have no file, more than a tenth",
                                          going, examined))},
                 {"count", JsonNumber(going)}});
    TellCount(TELL_KEPT_WHOLE);
}

void FindingExtMalformed(const std::string& why) {
    Log("%s is not well formed: %s.", Area.ext_path.c_str(), why.c_str());
    JsonFinding(JSON_EXT, "", {{"why", JsonCp437("not well formed: " + why)}});
}

void FindingExt(const std::string& what, long count) {
    if (count <= 0) return;
    Log("%s: %ld %s -- nothing is changed for them.", Area.ext_path.c_str(), count, what.c_str());
    JsonFinding(JSON_EXT, "", {{"why", JsonCp437(what)}, {"count", JsonNumber(count)}});
}

// --------------------------------------------------------- the .ext file

constexpr long kExtLong = 10000;  // WWIV 5's next delete drops a longer text

// The bytes of a .ext read only for the account.
bool ReadPlain(const std::string& path, std::string& bytes) {
    DosFile f;
    if (!f.open(path, "rb", Share)) {
        Log("%s could not be read (%s).", path.c_str(), dos_error_text(f.error()));
        return false;
    }
    long long length = f.length();
    // Far beyond any area's texts: damage, never read whole.
    const long long kExtLimit = 64LL << 20;
    if (length < 0 || length > kExtLimit) {
        Log("%s holds %lld bytes, more than the %lld read of a .ext -- it is not read.",
            path.c_str(), length, kExtLimit);
        return false;
    }
    bytes.assign(static_cast<std::size_t>(std::max(length, 0LL)), '\0');
    std::size_t got = bytes.empty() ? 0 : f.read(&bytes[0], bytes.size());
    f.close();
    bytes.resize(got);
    return true;
}

// The records of the .ext by name; what is not well formed is said, and
// what follows it is not read.
void Account(const ExtParse& p) {
    long repeats = 0, long_texts = 0;
    for (const ExtRecordAt& r : p.records) {
        if (++Area.ext[r.name] == 2) repeats++;
        if (r.len >= kExtLong) long_texts++;
    }
    if (!p.well_formed) {
        FindingExtMalformed(p.why);
        if (!p.bad_name.empty()) Area.ext[p.bad_name]++;  // its name is held all the same
    }
    FindingExt("name(s) with more than one record (WWIV 5 shows only the first)", repeats);
    FindingExt("record(s) of 10,000 bytes or more (WWIV 5's next delete drops them)",
               long_texts);
}

// A .ext that a removal would change is read once it stands still, under
// its lock; one that cannot be so read, or is not well formed, is never
// written, and no entry of the area leaves its list.
bool ReadExt(const AreaListName& names, const std::string& ext, bool for_change) {
    std::string bytes, why;
    DosFileId seen;
    if (!for_change) {
        if (!ReadPlain(Area.ext_path, bytes)) return false;
    } else if (!ExtReadForChange(Area.ext_path, bytes, seen, why)) {
        Log("ERR: %s, and no entry of area %s is removed.", why.c_str(), Area.area.c_str());
        JsonFinding(JSON_GUARD, "", {{"why", JsonCp437(why)}});
        ListFailed();
        return false;
    }
    ExtParse parsed;
    ExtRecords(bytes, parsed);
    Account(parsed);
    if (!for_change) return true;
    if (!parsed.well_formed) {
        Log("ERR: %s is not well formed -- it is not written, and no entry of area %s is "
            "removed.",
            Area.ext_path.c_str(), Area.area.c_str());
        JsonFinding(JSON_GUARD, "", {{"why", JsonCp437("its .ext is not well formed")}});
        return false;
    }
    ExtUnitBegin(names, ext, bytes, seen, parsed);
    return true;
}

bool HasExtRecord(const UploadsRec& rec) {
    return Area.ext.count(RecText(&rec, UPLOADS_SIZE, 0)) > 0;
}

// ----------------------------------------------------------- the guards

// A 0-byte entry of the last 24 hours: WWIV 5 writes it before a batch
// upload's file arrives.
bool FreshPlaceholder(const UploadsRec& rec) {
    long long now = dos_time();
    return rec.numbytes == 0 && static_cast<long long>(rec.daten) + 86400 > now;
}

bool Counts(const UploadsRec& rec) { return !FreshPlaceholder(rec); }

// Counts the entries that would go; a half-gone area is more likely a disk
// that is not there than files deleted, and keeps all.
bool TooManyGo(const EntryScan& scan) {
    long examined = 0, going = 0, entry = 0;
    char last[sizeof UploadsRec::filename] = {};
    bool ok = scan([&](const char* bytes) {
        entry++;
        UploadsRec rec;
        std::memcpy(&rec, bytes, UPLOADS_SIZE);
        // A repeat is never kept: it is no entry of the rewritten list.
        if (examined > 0 && std::strncmp(rec.filename, last, sizeof last) == 0) return true;
        std::memcpy(last, rec.filename, sizeof last);
        examined++;
        long group = Area.on_disk->FindEntry(rec.filename);
        if (group < 0 || Area.odd[static_cast<std::size_t>(group)])
            Area.candidates.push_back(entry);
        if (group < 0 && Counts(rec)) going++;
        return true;
    });
    if (!ok) {
        FindingAreaGuard("could not have its list read twice");
        return true;
    }
    if (RemoveMissing == REMOVE_ALL || going <= 10 || going * 10 <= examined) return false;
    FindingTooMany(going, examined);
    return true;
}

bool AreaGuarded(const TableArea& area, const AreaListName& names, const EntryScan& scan) {
    if (area.rec.mask & 0x40) return FindingAreaGuard("is a CD-ROM area"), true;
    if (area.rec.mask & 0x80) return FindingAreaGuard("is an offline area"), true;
    const std::string exact = ExactListName(area.filename);
    if (names.name != exact) {
        FindingAreaGuard("has its list under " + DATA_dir + names.name + ", not " + exact);
        return true;
    }
    std::vector<std::string> listed, odd;
    // Without its names a file that is there in another case looks gone.
    if (!dos_dir_names(Area.dirpath.empty() ? "." : Area.dirpath, listed, odd)) {
        FindingAreaGuard("has a directory that cannot be listed");
        return true;
    }
    Area.on_disk = FoldedListing(listed);
    Area.odd.assign(Area.on_disk->Groups(), false);
    for (const std::string& n : odd) {
        long group = Area.on_disk->Find(n);
        if (group >= 0) Area.odd[static_cast<std::size_t>(group)] = true;
    }
    return TooManyGo(scan);
}

std::string KeptBecause(int found) {
    if (found == DOSERR_FILE_EXISTS)
        return "something that is no file has its name (a directory, a FIFO, a device or a "
               "link that leads nowhere)";
    return Format("its file could not be looked up (%s)", dos_error_text(found));
}

}  // namespace

bool TakeRemoveMissing(std::vector<char*>& args) {
    RemoveMissing = REMOVE_OFF;
    std::vector<char*> rest;
    for (std::size_t i = 0; i < args.size(); i++) {
        const char* a = args[i];
        if (i > 0 && a != nullptr && std::strcmp(a, "--remove-missing") == 0) {
            if (RemoveMissing == REMOVE_OFF) RemoveMissing = REMOVE_GUARDED;
            continue;
        }
        if (i > 0 && a != nullptr && std::strcmp(a, "--remove-missing=all") == 0) {
            RemoveMissing = REMOVE_ALL;
            continue;
        }
        rest.push_back(args[i]);
    }
    args.swap(rest);
    return RemoveMissing != REMOVE_OFF;
}

void RemoveMissingTakesOver(MainSettings& m) {
    if (RemoveMissing == REMOVE_OFF) return;
    Log("--remove-missing -- Removing the entries whose files are not there%s.",
        RemoveMissing == REMOVE_ALL ? ", in half-gone areas too" : "");
    m.Write = 1;
    NoWrite = 0;
}

bool RemovalsLook(const DirectoryRec& dir) {
    return RemoveMissing != REMOVE_OFF && !(dir.mask & 0xC0);
}

void RmvAreaBegin(const TableArea& area, const AreaListName& names, const EntryScan& scan) {
    Area = AreaRemovals();
    Area.area = area.filename;
    Area.dirpath = RecText(&area.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, path));
    std::string fault;
    std::string ext = ExtFileName(area.filename, fault);
    const bool for_change = ExtMayChange(area.rec);
    bool readable = true;
    if (!ext.empty()) {
        Area.ext_path = DATA_dir + ext;
        // A .ext in doubt is the BBS's to sort out: it is read for the account only.
        readable = ReadExt(names, ext, for_change && fault.empty());
    } else if (for_change && fault.empty()) {
        ExtUnitBeginMade(names, area.filename);
    }
    if (RemoveMissing == REMOVE_OFF) return;
    if (!fault.empty()) {
        Log("ERR: %s -- it is not written, and no entry of area %s is removed.", fault.c_str(),
            Area.area.c_str());
        return FindingAreaGuard("has its .ext in doubt");
    }
    // Without its records no entry is known to have none.
    if (!readable) return FindingAreaGuard("has a .ext that could not be read for a change");
    Area.on = !AreaGuarded(area, names, scan);
}

// Each entry's mark against the .ext, for the account at the area's end.
static void NoteExt(const UploadsRec& rec, bool has_ext) {
    Area.named.insert(RecText(&rec, UPLOADS_SIZE, 0));
    if (has_ext != ((rec.mask & 0x0800) != 0)) Area.mark_disagrees++;
}

// The pass's own look-up of the entry's file: it takes the answer asked
// ahead for this entry, so the answers of the entries after it stay in
// step. A name the directory holds as something that may be no file is
// looked at closer: "not there" is no answer for it.
static int LookUp(const std::string& path, bool odd) {
    long long size = 0;
    int err = 0;
    if (dos_regular_file_size(path, size, err)) return DOSERR_NONE;
    if (err == DOSERR_INTERRUPTED && sig_pending()) return err;
    return odd ? dos_file_gone(path) : err;
}

// Whether the directory's names left the entry in doubt when the area's
// guards were judged. A list the BBS has written since is no worse: an
// entry not looked at now stays.
static bool Candidate(long entry) {
    std::vector<long>& c = Area.candidates;
    while (Area.next < c.size() && c[Area.next] < entry) Area.next++;
    return Area.next < c.size() && c[Area.next] == entry;
}

static bool EntryGoes(const UploadsRec& rec, long entry);

// An entry that leaves takes its .ext records along, unless an entry kept
// has its name.
bool RmvEntryGoes(const UploadsRec& rec, long entry) {
    bool gone = EntryGoes(rec, entry);
    if (!Area.ext_path.empty()) ExtEntry(RecText(&rec, UPLOADS_SIZE, 0), gone);
    return gone;
}

static bool EntryGoes(const UploadsRec& rec, long entry) {
    if (!Area.on && Area.ext_path.empty()) return false;
    bool has_ext = !Area.ext_path.empty() && HasExtRecord(rec);
    if (!Area.ext_path.empty()) NoteExt(rec, has_ext);
    if (!Area.on || !Candidate(entry)) return false;
    std::string file = EntryFileName(rec.filename);
    long group = Area.on_disk->Find(file);
    bool odd = group >= 0 && Area.odd[static_cast<std::size_t>(group)];
    std::string shown = StripSpace(rec.filename);
    int found = LookUp(Area.dirpath + file, odd);
    if (found == DOSERR_NONE) return false;  // there after all
    if (found == DOSERR_INTERRUPTED && sig_pending()) return false;
    if (found != DOSERR_FILE_NOT_FOUND && found != DOSERR_PATH_NOT_FOUND) {
        FindingKept(shown, KeptBecause(found));
        return false;
    }
    if (FreshPlaceholder(rec)) return FindingPlaceholder(shown), false;
    FindingRemoved(shown);
    TotalChanged++;
    return true;
}

void RmvAreaEnd(bool read_whole) {
    ExtUnitEnd();
    if (Area.ext_path.empty()) return;
    long orphans = 0;
    if (read_whole)
        for (const auto& r : Area.ext)
            if (Area.named.count(r.first) == 0) orphans++;
    FindingExt("record(s) that no entry has (kept: WWIV 5 writes an upload's record before "
               "its entry)",
               orphans);
    FindingExt("entr(y/ies) whose mark of an extended description (mask 0x0800) disagrees "
               "with it",
               Area.mark_disagrees);
    Area = AreaRemovals();
}
