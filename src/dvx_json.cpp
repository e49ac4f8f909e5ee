// dvx_json: the run's account for scripts (--json FILE). The pass and the
// checks hand over what they find, area by area; the ending writes it all
// as one JSON object, whose keys doc/json-keys.tsv documents one by one.
// The JSON is written here by hand: the library stays with WWIV 5's tables.
#include "dirvelox.h"

// -------------------------------------------------------------- --json FILE

JsonOption TakeJsonOption(int NumberParameters, char** Switch) {
    // Splits the arguments in two: the option goes into given and path, the others keep their
    // order in rest. With the arguments prog, --json, out, -x, path becomes out and rest becomes
    // prog, -x and a closing null.
    JsonOption json;
    static const std::string kEquals = "--json=";
    for (int i = 0; i < NumberParameters; i++) {
        std::string arg = Switch[i];
        // Index 0 is the program's own name and goes to rest whatever it says.
        if (i > 0 && arg == "--json") {
            json.given = true;
            // The next argument is taken as the path even if it starts with a dash, and ++i keeps
            // it out of rest. As the last argument, --json leaves given true and path empty. A
            // repeated option overwrites the earlier path.
            json.path = i + 1 < NumberParameters ? Switch[++i] : "";
        } else if (i > 0 && arg.compare(0, kEquals.size(), kEquals) == 0) {
            json.given = true;
            json.path = arg.substr(kEquals.size());
        } else {
            json.rest.push_back(Switch[i]);
        }
    }
    // The closing null lets rest.data() stand in for an argv, so rest.size() is one more than the
    // number of arguments left.
    json.rest.push_back(nullptr);
    return json;
}

// ----------------------------------------------------------------- encoders

// The upper half of code page 437, as the BBS's screens show it.
static const std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The escapes JSON needs; a control byte becomes \u00XX, so no byte of data
// can end the text or the line it stands in.
static bool PutEscaped(std::string& out, unsigned char c) {
    // True means that the byte has been written in escaped form; on false nothing was added and
    // the caller has to write the byte itself.
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        return true;
    }
    if (c < 0x20 || c == 0x7F) {
        out += Format("\\u%04x", c);
        return true;
    }
    return false;
}

// Returns the text with its quotes, ready to stand as a JSON value. ASCII passes through, and a
// high byte is looked up by its distance from 0x80: 0x81 gives entry 1, U+00FC, written as UTF-8.
std::string JsonCp437(const std::string& bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // Where char is signed, byte 0x81 would be negative, pass the test against 0x80 and never
        // reach the table; the cast prevents that.
        unsigned char c = static_cast<unsigned char>(ch);
        if (PutEscaped(out, c)) continue;
        if (c < 0x80)
            out += ch;
        else
            dos_put_utf8(out, kCp437High[c - 0x80]);
    }
    return out + "\"";
}

// Bytes from 0x80 up are copied unchanged, so the caller must pass valid UTF-8; otherwise the
// account would not be valid JSON.
std::string JsonUtf8(const std::string& text) {
    std::string out = "\"";
    for (char ch : text)
        if (!PutEscaped(out, static_cast<unsigned char>(ch))) out += ch;
    return out + "\"";
}

// For text whose encoding is not recorded: whatever reads as UTF-8 is kept, the rest is taken as
// code page 437. Plain ASCII comes out the same either way.
std::string JsonName(const std::string& name) {
    return IsUtf8(name) ? JsonUtf8(name) : JsonCp437(name);
}

std::string JsonNumber(long long n) { return Format("%lld", n); }
std::string JsonBool(bool b) { return b ? "true" : "false"; }

static const char* const kNull = "null";

// ------------------------------------------------------------------ findings

// The kinds as the account names them; a new kind is a line here.
struct KindName {
    JsonKind kind;
    const char* name;
};
// JsonFinding picks a row by position and does not read the kind column, so the rows must follow
// the order of JsonKind's values. The assertion below compares the number of rows, not their
// order.
static const KindName Kinds[] = {
    {JSON_SIZE, "size"},
    {JSON_DATE, "date"},
    {JSON_DATE_CHANGE, "date_change"},
    {JSON_UPLOADER, "uploader"},
    {JSON_DOWNLOADS_ZEROED, "downloads_zeroed"},
    {JSON_DESCRIPTION_CUT, "description_cut"},
    {JSON_FILE_NOT_FOUND, "file_not_found"},
    {JSON_STAT_ERROR, "stat_error"},
    {JSON_DUPLICATE_DROPPED, "duplicate_dropped"},
    {JSON_BEYOND_COUNT, "beyond_count"},
    {JSON_CUT_ENTRY, "cut_entry"},
    {JSON_REMOVED, "removed"},
    {JSON_KEPT, "kept"},
    {JSON_GUARD, "guard"},
    {JSON_EXT, "ext"},
    {JSON_ADDED, "added"},
    {JSON_NOT_ADDED, "not_added"},
    {JSON_DUPLICATE, "duplicate"},
};
static_assert(sizeof Kinds / sizeof *Kinds == JSON_KINDS, "every kind has its name");

// AreaObject indexes this by JsonState, so the order here has to match that enum.
static const char* const kStates[] = {"worked", "passed_over", "not_there", "not_selected",
                                      "not_reached"};

namespace {

// One area's record. Fields marked encoded already hold finished JSON and must not be escaped
// again; list and why are raw text that AreaObject encodes when the account is written.
struct AreaAccount {
    std::string name, filename, directory;  // encoded
    std::string list;                       // the data directory's name ("" until found)
    long before = -1, after = -1;           // -1: not known
    JsonState state = JSON_NOT_REACHED;
    std::string why;
    std::vector<std::string> findings;  // encoded objects
};

struct Account {
    bool asked = false;  // --json was given and the log is open
    std::string path;    // FILE, absolute
    long long started = 0;
    std::string main_directory;
    std::vector<std::string> switches, options;
    std::vector<AreaAccount> areas;
    // Position in areas of the area being worked on, which is where findings go; -1 before the
    // first area begins.
    long current = -1;
    long files_not_found = 0;
};

Account The;

// Null when no area is current. Without --json the areas stay empty, so the area functions that go
// through here do nothing and need no test of asked. The pointer holds only until areas is
// changed.
AreaAccount* Current() {
    if (The.current < 0 || The.current >= static_cast<long>(The.areas.size())) return nullptr;
    return &The.areas[static_cast<std::size_t>(The.current)];
}

}  // namespace

void JsonForget() { The = Account(); }

// Starts a fresh account, dropping anything an earlier run in this process left. It has to come
// before JsonPassBegins, which does nothing until asked is set.
void JsonBegin(const JsonOption& json, int argc, char** argv, char* const* switches) {
    The = Account();
    The.started = dos_time();
    int err = 0;
    if (!dos_getcwd(The.main_directory, err)) The.main_directory.clear();
    // The arguments left for the switch reader are the switches; the rest
    // (options and their values) are the options.
    char* const* next = switches != nullptr && switches[0] != nullptr ? switches + 1 : nullptr;
    for (int i = 1; i < argc; i++) {
        // Compares pointers, not text, so switches must hold argv's own pointers in argv's order;
        // a copied string would count as an option. With argv p, /a, --json, f, -v and switches p,
        // /a, -v, only /a is listed as a switch: --json and f do not match, and -v starts with a
        // dash.
        bool left = next != nullptr && *next == argv[i];
        if (left) next++;
        if (left && argv[i][0] != '-')
            The.switches.push_back(argv[i]);
        else
            The.options.push_back(argv[i]);
    }
    if (!json.given || json.path.empty()) return;
    The.asked = true;
    // A relative path is tied to the directory the run started in, so a later change of directory
    // does not move the account. If that directory could not be read, the path stays as given.
    The.path = json.path[0] == '/' || The.main_directory.empty()
                   ? json.path
                   : WithSep(The.main_directory) + json.path;
}

bool JsonFindingsKept() { return The.asked && Current() != nullptr; }

// Appends one finished object to the current area, such as {"kind":"size","entry":"A.ZIP"}
// followed by the facts. Each fact's value goes in as it is, so the caller must encode it first;
// keys are not escaped either.
void JsonFinding(JsonKind kind, const std::string& entry, const std::vector<JsonFact>& facts) {
    AreaAccount* a = Current();
    if (!The.asked || a == nullptr) return;
    if (kind == JSON_FILE_NOT_FOUND) The.files_not_found++;
    std::string f = "{\"kind\":\"" + std::string(Kinds[kind].name) + "\"";
    if (!entry.empty()) f += ",\"entry\":" + JsonCp437(entry);
    for (const JsonFact& fact : facts) f += ",\"" + std::string(fact.key) + "\":" + fact.value;
    a->findings.push_back(f + "}");
}

// --------------------------------------------------------------------- areas

static std::string AreaText(const TableArea& area, const std::string& text) {
    return area.utf8 ? JsonUtf8(text) : JsonCp437(text);
}

// Makes one record per area in table order, so that the index given to JsonAreaBegins is the
// area's place in the table. Areas start as not reached and keep that state if the pass stops
// before them.
void JsonPassBegins(const MainSettings& m) {
    if (!The.asked) return;
    const AreaTable& table = RunAreaTable();
    The.areas.clear();
    for (const TableArea& area : table.areas) {
        AreaAccount a;
        a.name = AreaText(area, RecText(&area.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, name)));
        a.filename = AreaText(area, area.filename);
        a.directory =
            AreaText(area, RecText(&area.rec, DIRECTORY_SIZE, offsetof(DirectoryRec, path)));
        // An empty InclusionFile selects every area.
        if (!m.InclusionFile.empty() && !Selected(m, area.filename)) {
            a.state = JSON_NOT_SELECTED;
            a.why = m.InclusionFile + " does not name it";
        }
        The.areas.push_back(a);
    }
}

void JsonAreaBegins(long index) {
    The.current = index;
    // Worked is assumed from the start; JsonAreaState or JsonListKept takes it back if the area's
    // list turns out to be left alone.
    if (AreaAccount* a = Current()) a->state = JSON_WORKED;
}

void JsonAreaList(const std::string& name, long entries) {
    AreaAccount* a = Current();
    if (a == nullptr) return;
    a->list = name;
    // Both counts start equal, so a list that is never rewritten shows no change; JsonAreaWritten
    // then replaces only the later one.
    a->before = a->after = entries;
}

void JsonAreaWritten(long entries) {
    if (AreaAccount* a = Current()) a->after = entries;
}

void JsonAreaState(JsonState state, const std::string& why) {
    AreaAccount* a = Current();
    if (a == nullptr) return;
    a->state = state;
    a->why = why;
    a->after = a->before;  // it keeps its list
}

// Gives one shared reason to the areas the pass never came to; those with another state keep their
// own.
void JsonPassEnds(const std::string& why) {
    for (AreaAccount& a : The.areas)
        if (a.state == JSON_NOT_REACHED) a.why = why;
}

// Corrects areas already counted as worked once their new list failed to arrive. An area with 120
// entries before and 118 written goes back to 120 after, while its findings stay. Areas in another
// state keep their first reason.
void JsonListKept(const std::string& name) {
    for (AreaAccount& a : The.areas) {
        if (a.state != JSON_WORKED || a.list != name) continue;
        a.state = JSON_PASSED_OVER;
        a.why = "its rewritten list did not reach the DATA directory -- see the ERR: lines";
        a.after = a.before;
    }
}

// ------------------------------------------------------------------ the file

static std::string Count(long n) { return n < 0 ? kNull : JsonNumber(n); }

static std::string Texts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); i++) out += (i > 0 ? "," : "") + JsonName(texts[i]);
    return out + "]";
}

static std::string AreaObject(const AreaAccount& a) {
    std::string o = "{\"name\":" + a.name + ",\"filename\":" + a.filename;
    // The name is joined to the data directory only here; an area whose list was never found gets
    // null, not a bare directory.
    o += ",\"list\":" + (a.list.empty() ? std::string(kNull) : JsonName(DATA_dir + a.list));
    o += ",\"directory\":" + a.directory;
    o += ",\"entries_before\":" + Count(a.before) + ",\"entries_after\":" + Count(a.after);
    o += ",\"state\":\"" + std::string(kStates[a.state]) + "\"";
    if (a.state != JSON_WORKED) o += ",\"why\":" + JsonName(a.why);
    o += ",\"findings\":[";
    for (std::size_t i = 0; i < a.findings.size(); i++) o += (i > 0 ? "," : "") + a.findings[i];
    return o + "]}";
}

// ISO 8601 in UTC, from the layer's stamp YYYYMMDD-HHMMSS.
static std::string IsoTime(long long t) {
    // Cuts the stamp at fixed offsets. Offset 8 is the dash and is skipped, so hours, minutes and
    // seconds start at 9, 11 and 13: 235959 becomes 23:59:59.
    std::string s = dos_utc_stamp(t);
    return "\"" + s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" +
           s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2) + "Z\"";
}

// Mixes the program's own counters with figures kept here. The areas figure is the number of
// records, so it includes areas not selected or not reached.
static std::string Totals() {
    std::string o = "{\"files\":" + JsonNumber(TotalFiles);
    o += ",\"changed\":" + JsonNumber(TotalChanged);
    o += ",\"areas\":" + JsonNumber(static_cast<long long>(The.areas.size()));
    o += ",\"files_not_found\":" + JsonNumber(The.files_not_found);
    // Widened before the addition, so the sum is formed as long long.
    o += ",\"lists_passed_over\":" + JsonNumber(static_cast<long long>(ListsFailed) + AreasPassedOver);
    o += ",\"areas_not_there\":" + JsonNumber(AreasNotThere);
    o += ",\"cut_entries\":" + JsonNumber(CutEntries);
    return o + "}";
}

static std::string Document(std::uint8_t code, const std::string& reason,
                            const std::string& cause) {
    std::string d = "{\"version\":1";
    d += ",\"program\":" + JsonName(ProgramName);
    d += ",\"program_version\":\"" DVX_VERSION "\"";
    d += ",\"started\":" + IsoTime(The.started) + ",\"ended\":" + IsoTime(dos_time());
    d += ",\"code\":" + JsonNumber(code);
    // The reason and the cause hold names from the BBS's files, as the log has them.
    d += ",\"reason\":" + JsonName(reason);
    d += ",\"cause\":" + (cause.empty() ? std::string(kNull) : JsonName(cause));
    d += ",\"main_directory\":" + JsonName(The.main_directory);
    d += ",\"data_directory\":" + (DataDirKnown ? JsonName(DATA_dir) : std::string(kNull));
    d += ",\"switches\":" + Texts(The.switches) + ",\"options\":" + Texts(The.options);
    d += ",\"dry_run\":" + JsonBool(DryRun);
    d += ",\"areas\":[";
    // Each area starts on its own line. The line feeds stand between values, where JSON allows
    // white space; those inside texts have been escaped.
    for (std::size_t i = 0; i < The.areas.size(); i++)
        d += (i > 0 ? ",\n" : "\n") + AreaObject(The.areas[i]);
    d += "]";
    d += ",\"totals\":" + Totals();
    return d + "}\n";
}

// Another run holds the BBS at code 25: its own account is not this run's
// to replace.
enum { CODE_RUN_LOCKED = 25 };

// Returns an empty string both when the account was written and when none was due; otherwise it
// returns what LogErr gives for the failure. The document is built during this call, so anything
// handed over later is not in it.
std::string JsonAccount(std::uint8_t code, const std::string& reason, const std::string& cause) {
    if (!The.asked || code == CODE_RUN_LOCKED) return "";
    int err = 0;
    if (dos_replace_whole(The.path, Document(code, reason, cause), err)) return "";
    return LogErr("The JSON account %s could not be written (%s) -- scripts that read it find "
                  "an earlier run's. Give --json a file in a directory that this run's user "
                  "can write.",
                  The.path.c_str(), dos_error_text(err));
}
