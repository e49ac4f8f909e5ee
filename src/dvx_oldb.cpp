// dvx_oldb: the log DIRVELOX.LOG, the debug channel and bye, the single way
// out of the program.
#include <cstdarg>
#include <cstdlib>

#include "dirvelox.h"

// The table leaves code 8 unused; it tells that lists did not arrive.
enum { CODE_LISTS_FAILED = 8 };

std::uint8_t OkLogEntry = 1;

// ---------------------------------------------------------------------- log

// A log that cannot be written is said once, on standard error, since the
// log itself can no longer say it; the run goes on.
static void LogFault(int err) {
    con_error(Format("%s: DIRVELOX.LOG could not be written (%s) -- the log of this run "
                     "ends there.\n",
                     ProgramName.c_str(), dos_error_text(err)));
}

bool OpenLog(const char* name, int* err) {
    int ignored = 0;
    return log_open(name, err != nullptr ? *err : ignored);
}

void FlushLog() {
    int err = 0;
    if (!log_flush(err)) LogFault(err);
}

void CloseLog() {
    int err = 0;
    if (!log_close(err)) LogFault(err);
}

void LogOff() {
    OkLogEntry = 0;
    log_signal_line(false);
}

// A signal taken outside the pass ends the run in order at the next line it
// would write: the lines that a cut-off call would write next are not true.
static bool Ending = false;

// The pass's and the move's signal is theirs: acted on where they end.
static bool SignalUnanswered() {
    return sig_pending() && !sig_in_pass() && PassEndedBy == 0 && MoveEndedBy == 0;
}

void SignalCheck() {
    if (Ending || !SignalUnanswered()) return;
    SignalEnd();
}

void SignalEnd() {
    const int sig = sig_last();
    bye(static_cast<std::uint8_t>(128 + sig), "Run ended by %s.", sig_name(sig));
}

void LogText(const std::string& text) {
    SignalCheck();
    if (OkLogEntry != 1) return;
    int err = 0;
    if (!log_line(text, err)) LogFault(err);
}

void Log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormatPrintable(fmt, ap);
    va_end(ap);
    LogText(text);
}

void Debug(const char* fmt, ...) {
    // Looked for at every call: creating or removing the file switches
    // debugging while the program runs.
    if (!dos_switch_file_exists("DEBUG.XXX")) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormatPrintable(fmt, ap);
    va_end(ap);
    std::uint8_t was = OkLogEntry;
    OkLogEntry = 1;
    LogText("DEBUG: " + text);
    OkLogEntry = was;
}

// ---------------------------------------------------------------------- bye

static void MoveRewrittenLists(std::uint8_t code) {
    if (code != 0 || NoWrite || DryRun || RecoveryRun || !DataDirKnown) return;
    con_clrscr();
    con_print("MOVING *.DIR FILES TO THE DATA DIRECTORY!\n\n\n");
    FinalMove(WorkDisk, DataDirNoSep());
}

static void WriteShutdownBlock(std::uint8_t code, const std::string& reason) {
    std::string when = dos_strftime("%H:%M.%S", dos_time());
    Log(">>> Shutting down %s at %s", DVX_NAME, when.c_str());
    Log("               Reason: %s", reason.c_str());
    Log("                 Code: %d", code);
    Log("Total Number of Files: %ld", static_cast<long>(TotalFiles));
    Log(" Total Number Changed: %ld", static_cast<long>(TotalChanged));
}

// The ending's files, for a run that leaves nothing that could be taken for
// a cut-off one.
static void RemoveRunFiles(std::uint8_t& code, std::string& reason) {
    // The ending's order: the temporary files, then the marker, then the
    // journal and the record, each directory forced after its removal, so
    // that a cut-off ending never looks like a cut-off run. A marker that is
    // not the program's own is put aside: one left behind would make the
    // next start a recovery.
    int err = 0;
    StageRemove();
    RemoveOwn("($).($)");
    if (!KeepMarker && !RemoveOwn("DIRVELOX.BUP")) {
        Log("ERR: DIRVELOX.BUP could not be removed -- remove it by hand, or the next "
            "start takes this run for one that was cut off!");
        if (code == 0) {
            code = CODE_LISTS_FAILED;
            reason = "DIRVELOX.BUP could not be removed -- see the ERR: lines of this run.";
        }
        KeepMarker = true;
    } else if (!KeepMarker) {
        dos_sync_dir(".", err);
    }
    RemoveJournal();
    RemoveRecord();
}

[[noreturn]] static void Bye(std::uint8_t code, std::string reason, std::string cause);

// The account for scripts is written once the ending is known. One that
// cannot be written makes a normal run's ending no normal one, and is its
// cause; any other ending keeps its cause and says this one too.
static void TellJsonFault(std::uint8_t& code, std::string& reason, std::string& cause) {
    std::string fault = JsonAccount(code, reason, cause);
    if (fault.empty()) return;
    if (code == 0) {
        code = CODE_LISTS_FAILED;
        reason = "The JSON account of this run could not be written -- see the ERR: lines of "
                 "this run.";
        cause = fault;
        return;
    }
    cause = cause.empty() ? fault : cause + "; " + fault;
}

void bye(std::uint8_t code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string reason = VFormat(fmt, ap);
    va_end(ap);
    Bye(code, reason, "");
}

void bye(std::uint8_t code, const Cause& cause, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string reason = VFormat(fmt, ap);
    va_end(ap);
    Bye(code, reason, cause.text);
}

// The reason of an ending that bye decides itself names its cause: the
// cause the caller gave is for the code the caller gave.
static void Bye(std::uint8_t code, std::string reason, std::string cause) {
    const std::uint8_t given = code;
    Ending = true;
    const bool by_signal = SignalUnanswered() && code >= 128;
    if (by_signal) {
        sig_ending();
        if (!DryRun) RemoveRunLeftovers();
    }
    ScreenEnd();
    // A signal taken after the pass's last look still ended the pass.
    if (code == 0 && sig_pending() && PassEndedBy == 0 && MoveEndedBy == 0) {
        PassEndedBy = sig_last();
        Log("ERR: %s ended the pass at its end; every area was worked on.",
            sig_name(PassEndedBy));
    }
    MoveRewrittenLists(code);
    // A run that left an area without its rewritten list is no normal exit:
    // a nightly job must learn of it from the code.
    if (code == 0 && MoveEndedBy != 0) {
        code = CODE_LISTS_FAILED;
        reason = Format("The final move was ended by %s -- %ld list(s) were not replaced. "
                        "Run Dirvelox again.",
                        sig_name(MoveEndedBy),
                        static_cast<long>(ListsNotMoved));
    } else if (code == 0 && PassEndedBy != 0) {
        code = CODE_LISTS_FAILED;
        reason = Format("The pass was ended by %s -- %ld area(s) were not worked on.",
                        sig_name(PassEndedBy), AreasNotWorked);
    } else if (code == 0 && !RecoveryRun && ListsFailed > 0) {
        code = CODE_LISTS_FAILED;
        reason = Format("%ld list(s) did not reach the DATA directory -- see the ERR: "
                        "lines of this run.",
                        static_cast<long>(ListsFailed));
    } else if (code == 0 && !RecoveryRun && AreasPassedOver > 0) {
        code = CODE_LISTS_FAILED;
        reason = Format("%ld area(s) could not be worked on -- see the ERR: lines of this run.",
                        static_cast<long>(AreasPassedOver));
    } else if (code == 0 && !RecoveryRun && AreasNotThere > 0) {
        code = CODE_LISTS_FAILED;
        reason = Format("%ld area(s) are not there -- see the ERR: lines of this run.",
                        static_cast<long>(AreasNotThere));
    } else if (code == 0 && !RecoveryRun && AddFaults > 0) {
        code = CODE_LISTS_FAILED;
        reason = "No file was added: the uploader has no name in the user list -- see the ERR: "
                 "lines of this run.";
    } else if (code == 0 && ReportFaults > 0) {
        code = CODE_LISTS_FAILED;
        reason = "The report could not be written whole -- see the ERR: lines of this run.";
    } else if (code == 0 && DataDirUnlocked) {
        code = CODE_LISTS_FAILED;
        reason = "The DATA directory could not be locked for this run -- nothing was written "
                 "in it; see the ERR: lines of this run.";
    } else if (code == 0 && JournalsKeptAside > 0) {
        code = CODE_LISTS_FAILED;
        reason = "The journal of an interrupted run could not be trusted and is kept -- see "
                 "the ERR: lines of this run.";
    } else if (code == 0 && RecordRefused) {
        code = CODE_LISTS_FAILED;
        reason = "DIRVELOX.WRK, the record of an earlier run, was not the program's own and "
                 "was not read -- see the ERR: lines of this run.";
    } else if (code == 0 && ListsLeftAsFound > 0) {  // a recovery's too
        code = CODE_LISTS_FAILED;
        reason = Format("%ld list(s) of an interrupted run were written since and are left "
                        "as they are -- see the ERR: lines of this run.",
                        static_cast<long>(ListsLeftAsFound));
    }
    // A dry run made none of the ending's files, and removes nothing.
    if (!DryRun) RemoveRunFiles(code, reason);
    std::string told = code == given ? cause : "";
    TellJsonFault(code, reason, told);
    WriteShutdownBlock(code, reason);
    FlushLog();
    // A signal taken during the ending ends the run with its code, once the
    // ending is done.
    if (SignalUnanswered() && (by_signal || code < 128)) {
        if (!by_signal) {
            code = static_cast<std::uint8_t>(128 + sig_last());
            reason = Format("Run ended by %s.", sig_name(sig_last()));
            told.clear();
            JsonAccount(code, reason, told);  // the account tells the code it ends with
        }
        LogText(Format("ERR: Run ended by %s.", sig_name(sig_last())));
    }
    DryRunEnds();

    con_restore();
    kb_restore();
    con_print(Format("\n\n\n\n\n\n\n%s finished run%s\n", DVX_NAME,
                     code > 0 ? " -- check DIRVELOX.LOG for further information!"
                              : "."));
    con_flush();
    TellStderr(code, reason, told);
    con_error(TellSummary());
    Debug("Memory left @ end: %ldk (FCL) %ldk (CL)", dos_free_far_kb(),
          dos_free_near_kb());
    CloseLog();
    dos_close_all();
    dos_exit(code);
}
