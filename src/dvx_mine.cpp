// dvx_mine: the small helpers every module calls (texts, file names, dates,
// record fields) and the running of outside commands.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "dirvelox.h"

// ---------------------------------------------------------------- formatting

std::string VFormat(const char* fmt, va_list ap) {
    // Most lines fit the first try.
    char line[256];
    va_list copy;
    // Formatting uses up a va_list, so the first try runs on a copy and `ap` is still at its start
    // for the second call.
    va_copy(copy, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    // n leaves out the closing NUL: 255 characters still fit the 256 bytes, while 256 take the
    // second pass with a buffer of 257.
    if (static_cast<std::size_t>(n) < sizeof line) return std::string(line, static_cast<std::size_t>(n));
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The cast matters where char is signed: without it every byte above 127 would be negative and
// count as a control byte.
static bool IsControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

std::string Printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (IsControl(c)) c = '?';
    return out;
}

namespace {

// Formats one value with one directive, measuring first and then writing into a buffer of that
// size. T must be the type the directive names, since snprintf cannot check it.
template <class T>
std::string Piece(const std::string& directive, T value) {
    int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (n <= 0) return std::string();
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), directive.c_str(), value);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

void Digits(const char*& p, std::string& directive) {
    while (*p >= '0' && *p <= '9') directive += *p++;
}

// A width or precision given as "*" is taken from the arguments.
void Star(const char*& p, std::string& directive, va_list& args, bool precision) {
    // Without a star the digits of the format itself are copied, and there may be none.
    if (*p != '*') return Digits(p, directive);
    p++;
    // Taken here, ahead of the value it applies to, so that the argument list stays in step with
    // the format.
    int value = va_arg(args, int);
    if (precision && value < 0) {
        // Removes the "." that Conversion has just added: "%.*s" with -1 becomes "%s".
        directive.pop_back();  // a negative precision counts as none
        return;
    }
    // A negative width needs no case of its own: -8 turns "%*d" into "%-8d", which is C's
    // left-justified form.
    directive += std::to_string(value);
}

// `directive` already holds the length; it is passed again only to choose the type va_arg reads.
// "h" and "hh" end in the int case, because such arguments are promoted to int.
std::string SignedPiece(const std::string& directive, const std::string& length, va_list& args) {
    if (length == "l") return Piece(directive, va_arg(args, long));
    if (length == "ll") return Piece(directive, va_arg(args, long long));
    if (length == "j") return Piece(directive, va_arg(args, std::intmax_t));
    if (length == "z") return Piece(directive, va_arg(args, std::make_signed_t<std::size_t>));
    if (length == "t") return Piece(directive, va_arg(args, std::ptrdiff_t));
    return Piece(directive, va_arg(args, int));
}

std::string UnsignedPiece(const std::string& directive, const std::string& length, va_list& args) {
    if (length == "l") return Piece(directive, va_arg(args, unsigned long));
    if (length == "ll") return Piece(directive, va_arg(args, unsigned long long));
    if (length == "j") return Piece(directive, va_arg(args, std::uintmax_t));
    if (length == "z") return Piece(directive, va_arg(args, std::size_t));
    if (length == "t") return Piece(directive, va_arg(args, std::ptrdiff_t));
    return Piece(directive, va_arg(args, unsigned));
}

// One conversion of `fmt` from its "%"; the texts of %s and %c printable.
std::string Conversion(const char*& p, va_list& args) {
    // The directive is rebuilt with its stars replaced by numbers, so that Piece needs just one
    // value: "%-*.3s" with 10 becomes "%-10.3s".
    std::string directive = "%";
    p++;
    while (*p && std::strchr("-+ #0", *p)) directive += *p++;
    Star(p, directive, args, false);
    if (*p == '.') {
        directive += *p++;
        Star(p, directive, args, true);
    }
    std::string length;
    while (*p && std::strchr("hljztL", *p)) length += *p++;
    char conv = *p;
    // The format ended inside a conversion: what was gathered is returned as text, and p stays on
    // the NUL so that the caller's loop ends.
    if (conv == '\0') return directive + length;
    p++;
    directive += length;
    directive += conv;
    switch (conv) {
    case 'd': case 'i':
        return SignedPiece(directive, length, args);
    case 'o': case 'u': case 'x': case 'X':
        return UnsignedPiece(directive, length, args);
    case 'c':
        // Cleaned after formatting, so a NUL character, too, comes out as "?" instead of ending
        // the text.
        return Printable(Piece(directive, va_arg(args, int)));
    case 's': {
        const char* text = va_arg(args, const char*);
        // Cleaned before formatting. Printable swaps byte for byte, so width and precision count
        // as they would for the raw text. The text is copied whole first and must end in NUL even
        // when a precision is given.
        return Piece(directive, Printable(text ? text : "(null)").c_str());
    }
    case 'p':
        return Piece(directive, va_arg(args, void*));
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (length == "L") return Piece(directive, va_arg(args, long double));
        return Piece(directive, va_arg(args, double));
    case '%':
        return "%";
    default:
        return directive;  // not a conversion this program uses: kept as written
    }
}

}  // namespace

std::string VFormatPrintable(const char* fmt, va_list ap) {
    // Without a control byte in the program's own text, every one in the
    // result came from an argument: the whole line is formatted at once.
    bool own_controls = false;
    // One control byte is enough to decide, so the scan stops there. A format that begins with
    // "\n", as one in DirectoryPass does, goes the slow way and keeps its newline.
    for (const char* p = fmt; *p && !own_controls; p++) own_controls = IsControl(*p);
    if (!own_controls) return Printable(VFormat(fmt, ap));
    std::string out;
    va_list args;
    // The copy also gives Conversion a real va_list to take by reference; where that type is an
    // array, the parameter `ap` is only a pointer and would not bind.
    va_copy(args, ap);
    for (const char* p = fmt; *p;) {
        // Conversion moves both p and args on, which keeps the format and its arguments together
        // from one round to the next.
        if (*p == '%')
            out += Conversion(p, args);
        else
            out += *p++;
    }
    va_end(args);
    return out;
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = VFormat(fmt, ap);
    va_end(ap);
    return s;
}

// ------------------------------------------------------------- record fields

std::size_t RecTextLength(const void* rec, std::size_t recsize, std::size_t offset) {
    if (offset >= recsize) return 0;
    const char* p = static_cast<const char*>(rec) + offset;
    // The search is bounded by the record's end, not the field's: a field without a NUL runs on
    // into the fields after it. CheckDescription depends on such lengths to notice a text over 58.
    const void* nul = std::memchr(p, 0, recsize - offset);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : recsize - offset;
}

std::string RecText(const void* rec, std::size_t recsize, std::size_t offset) {
    // For an offset outside the record the length is 0, and the pointer falls back to the record's
    // start so that it never points beyond it.
    return std::string(static_cast<const char*>(rec) + (offset < recsize ? offset : 0),
                       RecTextLength(rec, recsize, offset));
}

bool SetField(char* field, std::size_t size, const std::string& text) {
    // One byte is kept for the NUL, so a field of 13 takes at most 12 characters. On false the
    // field is unchanged.
    if (text.size() >= size) return false;
    // Clearing the whole field ends the text and leaves nothing of a longer old one behind it.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
    return true;
}

// --------------------------------------------------------------- text helpers

std::string StripNewline(const std::string& s) {
    // Drops the last byte whatever it is; DataDirNoSep uses this to take off the separator.
    return s.empty() ? s : s.substr(0, s.size() - 1);
}

std::string StripSpace(const char* field13) {
    char out[13];
    std::size_t n = 0;
    // Stops after 13 bytes even without a NUL. Blanks inside the name go too: "FOO     .ZIP" gives
    // "FOO.ZIP", and a blank field gives an empty name.
    for (int i = 0; i < 13 && field13[i] != '\0'; i++)
        if (field13[i] != ' ') out[n++] = field13[i];
    return std::string(out, n);
}

// Without a star, find returns npos and the whole text is kept.
std::string StripStar(const std::string& s) { return s.substr(0, s.find('*')); }

std::string StripColor(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\x03') {
            i++;  // the colour's digit goes with it
            continue;
        }
        out += s[i];
    }
    return out;
}

std::string CenterText(const std::string& s) {
    // Colour codes take up no columns, so they are left out of the width: 20 visible characters
    // give an indent of 40 - 10 = 30.
    std::size_t half = StripColor(s).size() / 2;
    std::size_t indent = half < 40 ? 40 - half : 0;
    return std::string(indent, ' ') + s;
}

std::uint8_t center(const std::string& s, std::uint8_t width) {
    // Worked out as int so that a long text goes below zero instead of wrapping: width 80 and 100
    // characters give -10, which becomes column 1.
    int col = width / 2 - static_cast<int>(s.size() / 2);
    return static_cast<std::uint8_t>(col < 1 ? 1 : col);  // columns count from 1
}

std::string DataDirNoSep() {
    // An empty 18th line of CHAIN.TXT names the current directory, and the
    // root keeps the separator that is all of its name.
    if (DATA_dir.empty()) return ".";
    if (DATA_dir.size() == 1 && dos_is_sep(DATA_dir[0])) return DATA_dir;
    return StripNewline(DATA_dir);
}

std::string WithSep(const std::string& dir) {
    if (!dir.empty() && dos_is_sep(dir.back())) return dir;
    return dir + (dos_has_drive(dir) ? "\\" : "/");
}

// Names from data become paths and patterns: anything that could reach
// another directory or widen a search makes the name unusable.
bool PlainFileName(const std::string& name) {
    // Two dots are refused anywhere, so "A..B" fails as well. An empty name passes.
    if (name.find("..") != std::string::npos) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (dos_is_sep(c) || c == ':' || c == '*' || c == '?' || u < 32 || u == 127)
            return false;
    }
    return true;
}

// ------------------------------------------------------------ file existence

void LineCut(const std::string& file) {
    Log("A line of %s is longer than %lu bytes: its first %lu bytes are read and the rest "
        "of it is skipped.",
        file.c_str(), static_cast<unsigned long>(kLineKept),
        static_cast<unsigned long>(kLineKept));
}

std::uint8_t FileExist(const std::string& name) {
    int err = 0;
    if (dos_exists(name, err)) return 1;
    // The marker file's absence is the normal case: never log it.
    if (name.find(".BUP") == std::string::npos) SystemError(err, name);
    return 0;
}

// ------------------------------------------------------------ data directory

std::string DataDirFault;

void CheckDataDir() {
    // An empty DataDirFault means the directory is usable, so a fault from an earlier check must
    // go first.
    DataDirFault.clear();
    unsigned attr = 0;
    int err = 0;
    if (dos_get_attr(DataDirNoSep(), attr, err)) {
        if (attr & DOS_ATTR_DIRECTORY) return;
        DataDirFault = Format("The DATA directory %s is not a directory!", DATA_dir.c_str());
    } else if (err == DOSERR_FILE_NOT_FOUND || err == DOSERR_PATH_NOT_FOUND) {
        DataDirFault = Format("The DATA directory %s does not exist!", DATA_dir.c_str());
    } else {
        DataDirFault = Format("The DATA directory %s cannot be reached (%s)!", DATA_dir.c_str(),
                              dos_error_text(err));
    }
    Log("ERR: %s", DataDirFault.c_str());
}

void StopIfNoDataDir(std::uint8_t code) {
    // The text goes through "%s" because a percent sign in the directory's name would otherwise be
    // read as a conversion.
    if (!DataDirFault.empty()) bye(code, "%s", DataDirFault.c_str());
}

// ---------------------------------------------------------------------- dates

// Month, day and year of "MM/DD/YYYY" or "MM/DD/YY". A two-digit year is
// taken as 1980..2079, since DOS dates begin in 1980.
static void ParseDate(const std::string& text, int& m, int& d, int& y) {
    int* part[3] = {&m, &d, &y};
    int digits[3] = {0, 0, 0};
    // Parts the text does not give stay 0, whatever the caller had in them.
    m = d = y = 0;
    std::size_t i = 0;
    for (int k = 0; k < 3; k++) {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Nine digits always fit an int; further ones are passed over but still counted.
            if (digits[k] < 9) *part[k] = *part[k] * 10 + (text[i] - '0');
            digits[k]++;
            i++;
        }
        // Any other separator ends the parse: "12-31-99" gives month 12, day 0 and year 0.
        if (i >= text.size() || text[i] != '/') break;
        i++;
    }
    // 80 becomes 1980 and 79 becomes 2079; a year of three or more digits is kept as written.
    if (digits[2] > 0 && digits[2] <= 2) y += (y >= 80) ? 1900 : 2000;
}

std::int32_t DateToDaten(const std::string& date) {
    DosDateTime now = dos_localtime(dos_time());
    // Starts from the current moment, so the result carries the present time of day; ParseDate
    // replaces only month, day and year.
    DosDateTime dt = now;
    ParseDate(date, dt.month, dt.day, dt.year);
    long long t = 0;
    if (!dos_mktime(dt, t)) return 0;
    return static_cast<std::int32_t>(t);
}

std::string daten_to_date(std::uint32_t dt) {
    // Widened without a sign, so a value with its top bit set stays positive.
    DosDateTime d = dos_localtime(static_cast<long long>(dt));
    // The year within its century: the field holds eight characters.
    return Format("%02d/%02d/%02d", d.month % 100, d.day % 100,
                  ((d.year % 100) + 100) % 100);
}

// ----------------------------------------------------------- outside commands

std::string SystemError(int Error, const std::string& File) {
    switch (Error) {
    case DOSERR_FILE_NOT_FOUND:
    case DOSERR_PATH_NOT_FOUND:
        return LogErr("Dirvelox could not locate %s!", File.c_str());
    case DOSERR_ACCESS_DENIED:
        return LogErr("Permission to access %s denied!", File.c_str());
    case DOSERR_WRITE_PROTECT:
        return LogErr("%s lies on a read-only file system!", File.c_str());
    case DOSERR_INSUFFICIENT_MEMORY:
        return LogErr("%s requires more memory free to run!", File.c_str());
    case DOSERR_BAD_ENVIRONMENT:
        return LogErr("Dirvelox system error (ARGLIST). Please notify Orvald!");
    case DOSERR_BAD_FORMAT:
        return LogErr("Dirvelox system error (NOEXEC). Please notify Orvald!");
    default:
        return "";
    }
}

// What a command printed, when nobody watches the terminal: into the log,
// each line behind a fixed prefix, so that cron mails only the program's own
// line.
static void LogCommandOutput(const std::string& output) {
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        // Takes off the CR of a CR LF line end, so that a line holding nothing else counts as
        // empty and is skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) Log("     > %s", line.c_str());
        at = end + 1;
    }
}

std::uint8_t SystemRun(const std::string& line, int& status) {
    return SystemRunIn("", line, status);
}

std::uint8_t SystemRunIn(const std::string& dir, const std::string& line, int& status) {
    Debug("CommandLine: %s", line.c_str());
    // The log is current while the command runs, however long it takes.
    FlushLog();
    int err = 0;
    std::string output;
    bool gathered = !con_is_terminal();
    status = -1;
    if (!dos_system_in(dir, line, err, &status, gathered ? &output : nullptr)) {
        SystemError(err, line);
        return 0;
    }
    LogCommandOutput(output);
    return 1;
}

std::uint8_t SystemExecute(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // VFormat and not the printable form: the command line must keep the bytes of its arguments,
    // while Debug cleans its own copy for the log.
    std::string line = VFormat(fmt, ap);
    va_end(ap);
    int status = 0;
    return SystemRun(line, status);
}
