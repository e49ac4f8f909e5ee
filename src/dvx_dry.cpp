// dvx_dry: --dry-run, a run that shows what it would change and writes
// nothing in the BBS tree but the log and the report. It owns the option,
// the look for a recovery that waits, and the count of what would change.
#include <cstring>

#include "dirvelox.h"

bool DryRun = false;

// Counted by every run; only a dry run tells them.
static long EntriesChanged = 0;
static long ListsChanged = 0;
static long EntriesOfList = 0;
static bool Counting = false;  // the run went past the look for a recovery
static bool Writes = false;    // a real run with these switches rewrites lists

bool TakeDryRun(std::vector<char*>& args) {
    EntriesChanged = ListsChanged = EntriesOfList = 0;
    Counting = Writes = false;
    bool given = false;
    std::vector<char*> rest;
    for (std::size_t i = 0; i < args.size(); i++) {
        if (i > 0 && args[i] != nullptr && std::strcmp(args[i], "--dry-run") == 0) {
            given = true;
            continue;
        }
        rest.push_back(args[i]);
    }
    args.swap(rest);
    return given;
}

// The line is the run's own account of itself: /L does not silence it.
static void DryLine(const std::string& text) {
    std::uint8_t was = OkLogEntry;
    OkLogEntry = 1;
    LogText(text);
    OkLogEntry = was;
}

void DryRunBegins() {
    if (!DryRun) return;
    DryLine("--dry-run -- A dry run: every check and fix line as in a real run, but nothing "
            "is written but this log and the report.");
}

// What an interrupted run, its ending or a recovery leaves behind. A real
// start settles or recovers it; a dry run may not, and what it would then
// show is no run's.
static std::string Waiting() {
    if (dos_exists("DIRVELOX.BUP")) return "DIRVELOX.BUP, the marker of an interrupted run";
    for (const char* journal : {"DIRVELOX.JNL", "DIRVELOX.JNL.NEW", "DIRVELOX.UJN"})
        if (dos_exists(DATA_dir + journal))
            return DATA_dir + journal + ", the journal of an interrupted run";
    if (dos_exists("DIRVELOX.WRK")) return "DIRVELOX.WRK, the record of an interrupted ending";
    const std::string data = DATA_dir.empty() ? "." : DATA_dir;
    for (const std::string& name : dos_dir_names(data))
        if (RestoreDirName(name))
            return DATA_dir + name + ", what an interrupted recovery extracted";
    std::vector<std::string> copies = dos_copy_leftovers(data);
    if (!copies.empty())
        return WithSep(DATA_dir) + copies.front() + ", an unfinished copy of an interrupted run";
    return "";
}

void DryRunStopIfPending() {
    std::string found = Waiting();
    if (found.empty()) {
        Counting = true;
        return;
    }
    KeepMarker = true;
    std::string why = LogErr("A recovery is pending (%s) -- this dry run settles and recovers "
                             "nothing; the next run without --dry-run will do it.",
                             found.c_str());
    bye(8, Cause(why), "Dry run: a recovery is pending; nothing was done.");
}

// The pass then reads and checks as a real run does, with the writer of
// lists off; the fix lines and counts stay. Without the backup no archiver
// runs and no archiver table is generated.
void DryRunTakesOver(MainSettings& m) {
    if (!DryRun) return;
    Writes = m.Write != 0;
    if (m.ARCup)
        Log("Dry run: no backup archive DVX-BU.%s is made, and no archiver table is generated.",
            m.ArcName.c_str());
    if (m.Write) Log("Dry run: no list is rewritten, on the work disk or in the DATA directory.");
    m.Write = m.ARCup = 0;
}

void CountEntryChange(long n) {
    if (Writes) EntriesOfList += n;
}

void CountListEnd(bool worked) {
    if (worked && EntriesOfList > 0) {
        ListsChanged++;
        EntriesChanged += EntriesOfList;
    }
    EntriesOfList = 0;
}

// 1,204: the thousands as a sysop reads them.
static std::string Thousands(long n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

static std::string Counted(long n, const char* one, const char* many) {
    return Thousands(n) + " " + (n == 1 ? one : many);
}

void DryRunEnds() {
    if (!DryRun) return;
    DryLine("This was a dry run: nothing was written but this log and the report.");
    if (!Counting || UndoAsked) return;  // an undo tells its own counts
    TellHead("dry run: would change " + Counted(EntriesChanged, "entry", "entries") + " in " +
             Counted(ListsChanged, "list", "lists") + "; nothing was written");
}
