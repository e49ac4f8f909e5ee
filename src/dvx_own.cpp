// dvx_own: the program's own files -- the marker, the record, its temporary
// files and the restore directory -- made afresh, judged where they are
// found, and removed or put aside by one rule.
#include "dirvelox.h"

bool RecordRefused = false;

// What lay at an own name, said once it is gone: a leftover of the
// program's own is expected; anything else was put there by somebody else.
void TellCleared(const std::string& name, const DosOwnClear& c) {
    switch (c.done) {
    case DOS_CLEARED_NONE: break;
    case DOS_CLEARED_OWN: Debug("Removed %s, left by an earlier run.", name.c_str()); break;
    case DOS_CLEARED_LINK:
        Log("ERR: %s was a symbolic link -- it is removed, never followed.", name.c_str());
        break;
    case DOS_CLEARED_ASIDE:
        Log("ERR: %s was %s, not a file of this program's own -- it is put aside as %s.",
            name.c_str(), dos_own_fault_text(c.found), c.aside.c_str());
        break;
    }
}

static void TellNotCleared(const std::string& name, const DosOwnClear& c, int err) {
    SystemError(err, name);
    if (c.done == DOS_CLEARED_ASIDE)
        Log("ERR: %s is %s, not a file of this program's own, and could not be put aside (%s)!",
            name.c_str(), dos_own_fault_text(c.found), dos_error_text(err));
    else
        Log("ERR: %s could not be removed (%s)!", name.c_str(), dos_error_text(err));
}

bool RemoveOwn(const std::string& name) {
    DosOwnClear c;
    int err = 0;
    if (!dos_clear_own(name, c, err)) {
        TellNotCleared(name, c, err);
        return false;
    }
    if (c.done != DOS_CLEARED_OWN) TellCleared(name, c);
    return true;
}

bool CreateOwn(DosFile& file, const std::string& name, const char* mode) {
    DosOwnClear c;
    bool made = file.create_own(name, mode, c);
    TellCleared(name, c);
    if (!made) SystemError(file.error(), name);
    return made;
}

// ---- The marker

bool FindMarker(Marker& found) {
    DosFile bup;
    DosOwnFault fault = DOS_OWN_MISSING;
    if (bup.open_own("DIRVELOX.BUP", "rt", fault)) {
        std::string line;
        bup.read_line(line, 3);
        found.extension = line.substr(0, line.find('\n'));
        DosFileId id;
        found.made_ns = bup.identity(id) ? id.mtime_s * 1000000000LL + id.mtime_ns : 0;
        bup.close();
        return true;
    }
    if (fault == DOS_OWN_MISSING) return false;
    // A marker that somebody else may have written must not start a
    // recovery; put aside, it blocks no later start.
    DosOwnClear c;
    int err = 0;
    if (!dos_clear_own("DIRVELOX.BUP", c, err)) {
        TellNotCleared("DIRVELOX.BUP", c, err);
        KeepMarker = true;
        bye(8, "DIRVELOX.BUP is not the program's own and could not be put aside.");
    }
    TellCleared("DIRVELOX.BUP", c);
    KeepMarker = true;  // the record and the journal stay for the sysop to judge
    bye(8, "DIRVELOX.BUP was not the program's own -- no crash recovery was made; see the "
           "ERR: lines of this run.");
}

// ---- The record

bool ReadRecord(RunRecord& r) {
    r = RunRecord();
    DosFile record;
    DosOwnFault fault = DOS_OWN_MISSING;
    if (!record.open_own("DIRVELOX.WRK", "rt", fault)) {
        if (fault == DOS_OWN_MISSING) return false;
        Log("ERR: DIRVELOX.WRK is %s -- it is not read, and nothing is removed through it.",
            dos_own_fault_text(fault));
        RecordRefused = true;
        RemoveOwn("DIRVELOX.WRK");
        return false;
    }
    std::string line;
    bool cut = false;
    while (record.read_whole_line(line, kLineKept, cut)) {
        line = StripNewline(line);
        if (line.size() < 2 || line[1] != ' ') continue;
        std::string value = line.substr(2);
        if (line[0] == 'D') r.disk = value;
        if (line[0] == 'W') r.copies.push_back(value);
        if (line[0] == 'M') {
            r.before.push_back(value);
            r.listed = true;
        }
        if (line[0] == 'R') r.restore.push_back(value);
        if (line[0] == 'B') r.stage = value;
        if (line[0] == 'C') r.archive_copy = value;
    }
    record.close();
    return true;
}

// The line goes to the end of the record of the run being recovered, through
// the descriptor that was judged, and is forced before the name is used; a
// run without a record (or with one put aside) gets a record of its own.
bool RecordRestoreDir(const std::string& name) { return RecordLine('R', name); }

bool RecordLine(char kind, const std::string& name) {
    DosFile record;
    DosOwnFault fault = DOS_OWN_MISSING;
    bool ok = record.open_own("DIRVELOX.WRK", "at", fault) ||
              (fault == DOS_OWN_MISSING && CreateOwn(record, "DIRVELOX.WRK", "wt"));
    ok = ok && record.printf("%c %s\n", kind, name.c_str()) && record.sync();
    int err = record.error();
    ok = (!record.is_open() || record.close()) && ok;
    if (ok && dos_sync_dir(".", err)) return true;
    ArchiveFault = LogErr("Could not write %s into DIRVELOX.WRK (%s)!", name.c_str(),
                          dos_error_text(err));
    return false;
}

// ---- The restore directory

static const char kRestorePrefix[] = "DIRVELOX.RST.";

bool RestoreDirName(const std::string& name) {
    const std::string prefix = kRestorePrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); i++)
        if (name[i] < 'A' || name[i] > 'Z') return false;
    return true;
}

bool MakeRestoreDir(std::string& path) {
    for (int tries = 0; tries < 10; tries++) {
        std::string name = kRestorePrefix + dos_random_letters(8);
        path = DATA_dir + name;
        if (!RecordRestoreDir(name)) return false;
        int err = 0;
        if (dos_make_own_dir(path, err)) return true;
        if (err != DOSERR_FILE_EXISTS) {
            SystemError(err, path);
            ArchiveFault = LogErr("Could not make %s to extract the archive into!", path.c_str());
            return false;
        }
    }
    ArchiveFault = LogErr("Could not make a directory of a new name in %s to extract the archive "
                          "into!",
                          DataDirNoSep().c_str());
    return false;
}

void RemoveRestoreDir(const std::string& path) {
    DosOwnClear c;
    int err = 0;
    if (!dos_remove_own_dir(path, c, err)) {
        SystemError(err, path);
        Log("ERR: Could not remove %s!", path.c_str());
        return;
    }
    if (c.done != DOS_CLEARED_OWN) TellCleared(path, c);
}
