// dvx_tell: what a run says on standard error, which is what cron mails: the
// line of its ending, with the cause that decided it, and one summary line of
// the findings that the sysop must act on. The log keeps the details.
#include <cstdarg>

#include "dirvelox.h"

// ------------------------------------------------------------- the cause

std::string LogErr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormatPrintable(fmt, ap);
    va_end(ap);
    LogText("ERR: " + text);
    return text;
}

// ------------------------------------------------------------ the ending

// Help (23) and a written inclusion file (24) are no failures to mail home.
// The reason may hold names from the BBS's files: control bytes are not
// sent to the terminal that reads it.
void TellStderr(std::uint8_t code, const std::string& reason, const std::string& cause) {
    std::string said = Printable(reason);
    if (!cause.empty()) said += " -- " + Printable(cause);
    if (RecoveryRun && !RecoveryNote.empty()) {
        con_error(Format("%s: %s; %s (code %d)\n", ProgramName.c_str(), RecoveryNote.c_str(),
                         said.c_str(), code));
        return;
    }
    if (code == 0 || code == 23 || code == 24) return;
    con_error(Format("%s: %s (code %d)\n", ProgramName.c_str(), said.c_str(), code));
}

// ----------------------------------------------------------- the summary

namespace {

struct Tally {
    long count = 0;
    long areas = 0;      // areas in which it was found
    long last_area = 0;  // the area that counted last
};

Tally Tallies[TELL_KINDS];
long CurrentArea = 0;
std::string Head;

std::string FilesNotFound(const Tally& t) {
    return Format("%ld file(s) not found in %ld area(s)", t.count, t.areas);
}

std::string ListsPassedOver(const Tally& t) {
    return Format("%ld list(s) passed over", t.count);
}

std::string AreasNotThereText(const Tally& t) {
    return Format("%ld area(s) not there", t.count);
}

std::string CutEntriesText(const Tally& t) { return Format("%ld cut entr(y/ies)", t.count); }

std::string KeptWholeText(const Tally& t) {
    return Format("%ld area(s) kept whole: too many files gone", t.count);
}

// The kinds in the order of the line; later kinds take their place here.
struct KindText {
    TellKind kind;
    std::string (*text)(const Tally&);
};
const KindText Kinds[] = {
    {TELL_FILES_NOT_FOUND, FilesNotFound},
    {TELL_LISTS_PASSED_OVER, ListsPassedOver},
    {TELL_AREAS_NOT_THERE, AreasNotThereText},
    {TELL_CUT_ENTRIES, CutEntriesText},
    {TELL_KEPT_WHOLE, KeptWholeText},
};
static_assert(sizeof Kinds / sizeof *Kinds == TELL_KINDS, "every kind has its text");

}  // namespace

void TellNextArea() { CurrentArea++; }

// A list worked on again after the move: the pass has counted its findings.
static bool Muted = false;
void TellMute(bool on) { Muted = on; }

void TellCount(TellKind kind) {
    if (Muted) return;
    Tally& t = Tallies[kind];
    t.count++;
    if (t.areas == 0 || t.last_area != CurrentArea) t.areas++;
    t.last_area = CurrentArea;
}

void TellHead(const std::string& head) { Head = head; }

std::string TellSummary() {
    std::string found;
    for (const KindText& k : Kinds) {
        const Tally& t = Tallies[k.kind];
        if (t.count == 0) continue;
        if (!found.empty()) found += ", ";
        found += k.text(t);
    }
    if (found.empty() && Head.empty()) return "";
    std::string line = ProgramName + ": ";
    if (Head.empty())
        line += "needs attention: " + found;
    else
        line += Printable(Head) + (found.empty() ? "" : "; " + found);
    return line + " -- see DIRVELOX.LOG\n";
}

void TellForget() {
    for (Tally& t : Tallies) t = Tally();
    CurrentArea = 0;
    Head.clear();
}
