// dvx_bu: the backup archive, crash recovery and the final move of the
// rewritten area lists into the data directory.
#include <algorithm>
#include <vector>

#include "dirvelox.h"

bool RecoveryRun = false;
bool KeepMarker = false;
std::int32_t ListsFailed = 0;

void ListFailed() { ListsFailed++; }
std::int32_t AreasPassedOver = 0;

void AreaPassedOver() { AreasPassedOver++; }

// ------------------------------------------------------------------- backup

std::uint8_t ArcUp(const std::string& Extension, const std::string&) {
    // Until the archiver table and the backup are in, no list may be touched
    // on the word that a backup exists.
    Log("ERR: Archival backups (%s) are not available in this version of "
        "Dirvelox -- run with /C! to work without them.",
        Extension.c_str());
    return 0;
}

// ----------------------------------------------------------- crash recovery

void CrashRecovery() {
    // The marker stays, so that the lists are not taken as sound by the next
    // run before the sysop has looked at them.
    KeepMarker = true;
    Log("ERR: DIRVELOX.BUP shows that the last run did not finish, and crash "
        "recovery is not available in this version of Dirvelox.");
    Log("       Restore the *.DIR files and DIRS.DAT from the DVX-BU archive by "
        "hand, then delete DIRVELOX.BUP.");
    bye(5, "Could NOT dearchive backup data files!");
}

// --------------------------------------------------------------- final move

// The lists that this run completed, by name: the final move takes these and
// nothing else, so a stale list of an earlier run never reaches the BBS.
static std::vector<std::string> Lists;

void RegisterList(const std::string& name) {
    if (std::find(Lists.begin(), Lists.end(), name) == Lists.end())
        Lists.push_back(name);
}

void ForgetLists() { Lists.clear(); }

// A read-only list in the data directory is one the sysop froze: it is not
// replaced, as DOS's COPY would not replace it.
static bool ReadOnlyThere(const std::string& name, const std::string& Dest) {
    unsigned attr = 0;
    int err = 0;
    return dos_get_attr(WithSep(Dest) + name, attr, err) &&
           (attr & DOS_ATTR_READONLY) && !(attr & DOS_ATTR_DIRECTORY);
}

static bool MoveOne(const std::string& Source, const std::string& name,
                    const std::string& Dest) {
    int err = 0;
    if (ReadOnlyThere(name, Dest)) {
        Log("ERR: %s%s is read-only and is not replaced!", WithSep(Dest).c_str(),
            name.c_str());
        Log("ERR: Could not copy %s%s to %s!", Source.c_str(), name.c_str(),
            Dest.c_str());
        return false;
    }
    if (!dos_copy_verified(Source + name, Dest, err)) {
        SystemError(err, Source + name);
        Log("ERR: Could not copy %s%s to %s!", Source.c_str(), name.c_str(),
            Dest.c_str());
        return false;
    }
    DeleteByName(Source, name);
    return true;
}

void FinalMove(const std::string& Source, const std::string& Dest,
               bool WithDirsDat) {
    if (dos_same_dir(Source, Dest)) {
        Debug("%s is the DATA directory itself: nothing to move.", Source.c_str());
        return;
    }
    Debug("CommandLine: COPY %s*.DIR %s /V", Source.c_str(), Dest.c_str());
    bool failed = false;
    for (const std::string& name : Lists)
        if (!MoveOne(Source, name, Dest)) {
            failed = true;
            ListFailed();
        }
    if (failed)
        Log("Make certain to manually copy the new *.DIR files to your DATA dir!");

    if (WithDirsDat && dos_exists("DIRS.DAT")) {
        std::string data = DataDirNoSep();
        Debug("CommandLine: COPY DIRS.DAT %s /V", data.c_str());
        int err = 0;
        if (dos_copy_verified("DIRS.DAT", data, err)) {
            dos_delete("DIRS.DAT", err);
        } else {
            SystemError(err, "DIRS.DAT");
            Log("Make certain to manually copy DIRS.DAT to your DATA dir!");
        }
    }
}

// A list is deleted by its own name, never through a pattern: a name that
// held a wildcard would widen the deletion to files that are not the run's.
void DeleteByName(const std::string& Path, const std::string& Name) {
    std::string name = Path + Name;
    int err = 0;
    dos_set_attr(name, DOS_ATTR_NORMAL, err);
    Debug("Deleting: %s", name.c_str());
    dos_delete(name, err);
}

// For the program's own fixed patterns only.
void DeleteFiles(const std::string& Path, const std::string& File) {
    std::string pattern = Path + File;
    Debug("Deleting: %s", pattern.c_str());
    for (const std::string& found : dos_find(pattern, DOS_ATTR_NORMAL)) {
        std::string name = Path + found;
        int err = 0;
        dos_set_attr(name, DOS_ATTR_NORMAL, err);
        Debug("Deleting: %s", name.c_str());
        dos_delete(name, err);
    }
}
