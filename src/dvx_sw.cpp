// dvx_sw: the command line, the inclusion file (writer, start-up check and
// selection rule) and the shared-file mode.
#include <cstdlib>

#include "dirvelox.h"

// ----------------------------------------------------------------- switches

// Letters a to z only; the rest of the argument is kept as it stands.
static std::string UpperCase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

static void SwitchArchive(MainSettings& m, const std::string& param) {
    if (param.empty()) {
        Log("/C  -- ERR: Switch used, but no parameters entered, using %s to archive.",
            m.ArcName.c_str());
    } else if (param[0] == '!') {
        Log("/C! -- Turning OFF archival back ups!");
        m.ARCup = 0;
    } else if (param.size() > 3) {
        Log("/C  -- %s was specified as archive extension, and is too long!",
            param.c_str());
        Log("       Defaulting back to %s.", m.ArcName.c_str());
    } else {
        m.ArcName = param;
        Log("/C  -- Using %s as archiver for backups.", m.ArcName.c_str());
    }
}

static void SwitchDateFile(MainSettings& m, const std::string& param) {
    m.DateDataFile = param.empty() ? "DIRVELOX.FIL" : param;
    if (FileExist(m.DateDataFile)) {
        Log("/F  -- Using %s to set file(s) to specific date(s).", m.DateDataFile.c_str());
    } else {
        Log("/F  -- ERR: %s is non-existant, cannot set date(s)!", m.DateDataFile.c_str());
        m.DateDataFile.clear();
    }
}

static void SwitchInclusion(MainSettings& m, const std::string& param) {
    m.InclusionFile = param.empty() ? "DIRVELOX.INC" : param;
    if (FileExist(m.InclusionFile)) {
        Log("/I  -- Using %s as inclusion file.", m.InclusionFile.c_str());
    } else {
        Log("/I  -- ERR: %s is non-existant, processing all dirs!", m.InclusionFile.c_str());
        m.InclusionFile.clear();
    }
}

static void OpenReport(MainSettings& m) {
    if (m.RFile.is_open()) m.RFile.close();
    if (!m.RFile.open(m.ReportFile, "a+t")) {
        Log("ERR: Cannot open %s as log file!", m.ReportFile.c_str());
        ReportFaults++;
        return;
    }
    m.RFile.printf("%s\n", dos_strftime("[Dirvelox descrepancy file opened: "
                                        "%B %d, %Y at %H:%M.%S]\n",
                                        dos_time()).c_str());
    m.RFile.flush();
}

static void SwitchReport(MainSettings& m, const std::string& arg) {
    if (arg.size() < 3) {
        Log("/R  -- ERR: /R specifier missing, needs A, D, U, or S!");
        Log("       Assuming A mode (reports for date, size, and uploader fields.)");
        Log("       Assuming output to %s.", m.ReportFile.c_str());
        m.ReportAll = 1;
        OpenReport(m);
        return;
    }
    char kind = arg[2];
    std::string text;
    switch (kind) {
    case 'A': m.ReportAll = 1; text = "ALL"; break;
    case 'D': m.ReportDate = 1; text = "DATE"; break;
    case 'S': m.ReportSize = 1; text = "SIZE"; break;
    case 'U': m.ReportUploader = 1; text = "UPLOADER"; break;
    default: text = arg + " "; break;
    }
    if (arg.size() > 3) m.ReportFile = arg.substr(3);
    Log("/R%c -- Creating report file, %s, with %s information", kind,
        m.ReportFile.c_str(), text.c_str());
    OpenReport(m);
}

// A decimal number with an optional sign, read up to the first non-digit;
// the low 16 bits of it are the user number.
static std::int16_t UserNumber(const std::string& param) {
    if (param.empty()) return 1;
    std::size_t i = 0;
    bool minus = false;
    if (param[0] == '+' || param[0] == '-') {
        minus = param[0] == '-';
        i = 1;
    }
    std::uint32_t n = 0;
    for (; i < param.size() && param[i] >= '0' && param[i] <= '9'; i++)
        n = n * 10 + static_cast<std::uint32_t>(param[i] - '0');
    if (minus) n = 0u - n;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(n & 0xFFFFu));
}

static void SwitchUploader(MainSettings& m, const std::string& param) {
    m.FixUpload = 1;
    std::int16_t number = UserNumber(param);
    Log("/U  -- Attempting to use user number: #%d.", number);
    std::string reclen = UserRecLenMismatch();
    if (!reclen.empty()) {
        Log("ERR: %s, but the user lookup reads %s in records of 1024 bytes!", reclen.c_str(),
            m.USERLST_path.c_str());
        bye(14, "Cannot look up users in %s: %s", m.USERLST_path.c_str(), reclen.c_str());
    }
    m.UserNumName = CheckUserNum(number, m.USERLST_path);
    Log("       Using user: %s", m.UserNumName.c_str());
}

// A work disk names a drive ("D:\WORK") or an absolute path ("/tmp/work").
static void SwitchWorkDisk(const std::string& param) {
    if (param.find(':') != std::string::npos || (!param.empty() && param[0] == '/')) {
        WorkDisk = param;
        Log("/W  -- Using %s as the work disk.", WorkDisk.c_str());
    } else {
        Log("ERR: /W switch is missing a : using %s as work disk", WorkDisk.c_str());
    }
}

static void CarryOut(MainSettings& m, const std::string& arg) {
    char letter = arg.size() > 1 ? arg[1] : '\0';
    std::string param = arg.size() > 2 ? arg.substr(2) : std::string();
    switch (letter) {
    case '?':
        Help();
        Log("/?  -- Display the help screens, normal exit.");
        bye(23, "No Error. Displayed help screens.");
    case '2':
        Log("/2  -- Attempting file sharing.");
        Share = 1;
        if (!share_installed()) Share = 0;
        break;
    case 'A': {
        std::string name = param.empty() ? "DIRVELOX.INC" : param;
        Log("/A  -- Create inclusion file (%s)", name.c_str());
        CreateInclusion(name);
        if (DryRun) bye(24, "Dry run: the inclusion file was not written.");
        bye(24, "Created new inclusion file.");
    }
    case 'B':
        Log("/B  -- Turning off direct screen writes.");
        DIRECT = 0;
        break;
    case 'C': SwitchArchive(m, param); break;
    case 'D':
        Log("/D  -- Fixing the date field.");
        m.FixDate = 1;
        break;
    case 'F': SwitchDateFile(m, param); break;
    case 'I': SwitchInclusion(m, param); break;
    case 'L':
        Log("/L  -- Turning off log file entries.");
        LogOff();
        break;
    case 'Q':
        Log("/Q  -- Turning on quiet (no screen updating) mode.");
        m.Quiet = 1;
        break;
    case 'R': SwitchReport(m, arg); break;
    case 'S':
        Log("/S  -- Fixing size field.");
        m.FixSize = 1;
        break;
    case 'U': SwitchUploader(m, param); break;
    case 'W': SwitchWorkDisk(param); break;
    case 'Z':
        Log("/Z  -- Zeroing out number of times downloaded field.");
        m.ZeroDloads = 1;
        break;
    default:
        break;
    }
}

void ReadSwitches(MainSettings& m, int NumberParameters, char** Switch) {
    for (int i = 1; i < NumberParameters; i++) {
        std::string arg = UpperCase(Switch[i]);
        m.CLS += arg + " ";
        if (arg[0] == '/') CarryOut(m, arg);
    }
    NoWrite = m.CLS == "/RA ";
    m.Write = m.FixSize || m.FixDate || m.FixUpload || !m.DateDataFile.empty() ||
              m.ZeroDloads;
}

// ------------------------------------------------------------ inclusion file

// One line per area of the run's table, in its order. An area that cannot
// be worked on is left out, and /A says so; the backup's temporary list
// leaves it to the pass to say.
// A dry run says each line that the file would hold, and writes none.
static void ShowInclusion(const AreaTable& table, const std::string& FileName) {
    Log("Dry run: %s is not written; it would hold these lines:", FileName.c_str());
    for (const TableArea& area : table.areas) {
        if (area.fault.empty())
            Log("       %s*", area.filename.c_str());
        else
            Log("ERR: %s -- it would be left out of %s.", area.fault.c_str(), FileName.c_str());
    }
}

void CreateInclusion(const std::string& FileName) {
    const AreaTable& table = RunAreaTable();
    if (DryRun) return ShowInclusion(table, FileName);
    DosFile out;
    // The backup's own list of all areas is a file of the program's own.
    bool made = FileName == "($).($)" ? CreateOwn(out, FileName, "wb") : out.open(FileName, "wb");
    if (!made)
        bye(13, Cause(LogErr("%s cannot be created (%s)", FileName.c_str(),
                             dos_error_text(out.error()))),
            "Cannot write inclusion file: %s", FileName.c_str());
    bool ok = true;
    for (const TableArea& area : table.areas) {
        if (!area.fault.empty()) {
            if (FileName != "($).($)")
                Log("ERR: %s -- it is left out of %s.", area.fault.c_str(), FileName.c_str());
            continue;
        }
        ok = out.puts(area.filename + "*\n") && ok;
    }
    // A file cut short would limit a later run to the areas it happens to hold.
    bool closed = out.close();
    if (!closed || !ok) {
        std::string why = LogErr("%s could not be written whole (%s)", FileName.c_str(),
                                 dos_error_text(out.error()));
        int err = 0;
        if (FileName == "($).($)")
            RemoveOwn(FileName);
        else
            dos_delete(FileName, err);
        bye(13, Cause(why), "Cannot write inclusion file: %s", FileName.c_str());
    }
}

void CheckInclusionFile(MainSettings& m) {
    if (m.InclusionFile.empty()) return;
    if (!m.IFile.open(m.InclusionFile, "rb"))
        bye(15, Cause(LogErr("%s cannot be opened (%s)", m.InclusionFile.c_str(),
                             dos_error_text(m.IFile.error()))),
            "Could not open inclusion file for reading");
    std::string piece;
    for (int line = 1; m.IFile.read_line(piece, 79); line++) {
        // The line end is shown as one, not as a byte of the text.
        std::string text = piece;
        bool ended = !text.empty() && text.back() == '\n';
        if (ended) text.pop_back();
        if (ended && !text.empty() && text.back() == '\r') text.pop_back();
        if (ended)
            Debug("Inclusion file, line %d: %s\n", line, text.c_str());
        else
            Debug("Inclusion file, line %d: %s", line, text.c_str());
        if (piece.find('*') == std::string::npos) {
            m.IFile.close();
            bye(16, "INC (%s) file - no terminating *, line %d",
                m.InclusionFile.c_str(), line);
        }
        m.IncNames.push_back(UpperCase(StripStar(piece)));
    }
}

// The names were read once at start-up; the stored name is compared as it
// stands, not upper-cased.
bool Selected(const MainSettings& m, const std::string& filename) {
    for (const std::string& name : m.IncNames)
        if (name == filename) return true;
    return false;
}

// ------------------------------------------------------------- file sharing

// POSIX opens never deny other programs: the shared-file mode is always there.
std::uint8_t share_installed() {
    Log("   File sharing has been successfully implemented.");
    return 1;
}

// ------------------------------------------------------------ list locks

// The BBS holds a list's lock only while it reads and writes it back, so ten
// seconds is ample for a live system and short enough for a nightly job.
enum { LOCK_WAIT_DEFAULT = 10, LOCK_WAIT_MAX = 3600 };

std::int32_t LockWait = LOCK_WAIT_DEFAULT;

void ReadLockWait() {
    std::string value;
    if (!dos_getenv("DVX_LOCK_WAIT", value)) return;
    bool digits = !value.empty() && value.size() <= 4;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::atoi(value.c_str()) > LOCK_WAIT_MAX) {
        Log("ERR: DVX_LOCK_WAIT=%s is not a number of seconds from 0 to %d -- "
            "waiting at most %d seconds for a locked list.",
            value.c_str(), LOCK_WAIT_MAX, LOCK_WAIT_DEFAULT);
        return;
    }
    LockWait = std::atoi(value.c_str());
    Debug("Waiting at most %ld second(s) for a locked list.", static_cast<long>(LockWait));
}
