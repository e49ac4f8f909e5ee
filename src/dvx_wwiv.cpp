// dvx_wwiv: where the BBS's files lie, and WWIV 5's own tables. The data
// directory comes from the chain file (--chain PATH, else CHAIN.TXT) or from
// WWIV 5's config.json in the main directory; WWIV 5's area table dirs.json
// is read into directory records and compared with DIRS.DAT. The JSON
// library is used here and nowhere else.
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dirvelox.h"

using nlohmann::json;

// ------------------------------------------------------------ --chain PATH

ChainOption TakeChainOption(int NumberParameters, char** Switch) {
    ChainOption chain;
    static const std::string kEquals = "--chain=";
    for (int i = 0; i < NumberParameters; i++) {
        std::string arg = Switch[i];
        if (i > 0 && arg == "--chain") {
            chain.given = true;
            chain.path = i + 1 < NumberParameters ? Switch[++i] : "";
        } else if (i > 0 && arg.compare(0, kEquals.size(), kEquals) == 0) {
            chain.given = true;
            chain.path = arg.substr(kEquals.size());
        } else {
            chain.rest.push_back(Switch[i]);
        }
    }
    chain.rest.push_back(nullptr);
    return chain;
}

// ------------------------------------------------------------ the chain file

// The 18th line names the data directory. Lines are read whole, whatever
// their length; only the line end is taken off. Names are joined to the
// directory directly, and WWIV 5 writes it without a trailing separator:
// one is added.
static void ReadChainFile(const std::string& name, bool named_by_option) {
    if (!FileExist(name)) {
        if (named_by_option)
            bye(2, "Cannot find %s -- the chain file that --chain names!", name.c_str());
        bye(2, "Cannot find CHAIN.TXT -- run from main BBS directory!");
    }
    DosFile chain;
    if (!chain.open(name, "rt"))
        bye(3, Cause(LogErr("%s cannot be opened (%s)", name.c_str(),
                            dos_error_text(chain.error()))),
            "Unknown error reading %s", name.c_str());
    std::string line;
    int lines = 0;
    bool cut = false, any_cut = false;
    while (lines < 18 && chain.read_whole_line(line, kLineKept, cut)) {
        lines++;
        any_cut = any_cut || cut;
    }
    chain.close();
    if (any_cut) LineCut(name);
    if (lines < 18) {
        std::string why = LogErr("%s holds %d line(s); its 18th line must name the DATA "
                                 "directory!",
                                 name.c_str(), lines);
        bye(3, Cause(why), "Unknown error reading %s", name.c_str());
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    DATA_dir = line.empty() ? line : WithSep(line);
}

// ------------------------------------------------------------------- JSON

// WWIV 5 writes the bytes of its texts as they are (code page 437), which
// need not be UTF-8; the parser takes only UTF-8. Such a file is read with
// each byte above 127 standing for the character of that number, and every
// text is turned back into those bytes, so names reach the lists unchanged.
struct JsonDoc {
    json value;
    bool bytes = false;

    std::string Text(const json& s) const;
};

// UTF-8 as the parser takes it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool IsUtf8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        std::size_t more = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= more) return false;
        for (std::size_t k = 1; k <= more; k++) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += more + 1;
    }
    return true;
}

static std::string BytesToUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Characters up to 255 become that byte; any other (a \u escape) keeps its
// UTF-8 bytes.
static std::string Utf8ToBytes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string JsonDoc::Text(const json& s) const {
    const std::string& text = s.get_ref<const std::string&>();
    return bytes ? Utf8ToBytes(text) : text;
}

// Where a parse stopped, as an editor shows it: line and column of the
// file's own bytes.
static std::string Position(const std::string& raw, std::size_t parsed_byte, bool bytes) {
    std::size_t at = 0, seen = 0;
    while (at < raw.size() && seen + 1 < parsed_byte) {
        seen += bytes && static_cast<unsigned char>(raw[at]) >= 0x80 ? 2 : 1;
        at++;
    }
    long line = 1, column = 1;
    for (std::size_t i = 0; i < at; i++) {
        if (raw[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return Format("line %ld, column %ld", line, column);
}

static bool ParseJson(const std::string& raw, JsonDoc& doc, std::string& why) {
    doc.bytes = !IsUtf8(raw);
    try {
        doc.value = json::parse(doc.bytes ? BytesToUtf8(raw) : raw);
    } catch (const json::parse_error& e) {
        why = "it is not JSON (" + Position(raw, e.byte, doc.bytes) + ")";
        return false;
    } catch (const json::out_of_range&) {
        // A number past what a double holds: no table of a BBS has one.
        why = "it is not JSON that can be read (a number out of range)";
        return false;
    }
    return true;
}

// The tables are small; anything larger is no table of a BBS.
enum : long long { JSON_LIMIT = 16LL << 20 };

static bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
    DosFile file;
    if (!file.open(path, "rb", Share)) {
        why = Format("it cannot be opened (%s)", dos_error_text(file.error()));
        return false;
    }
    long long length = file.length();
    if (length > JSON_LIMIT) {
        why = Format("it is larger than %lld MB", JSON_LIMIT >> 20);
        return false;
    }
    char buf[65536];
    text.clear();
    for (;;) {
        std::size_t got = file.read(buf, sizeof buf);
        text.append(buf, got);
        if (got < sizeof buf) break;
        if (static_cast<long long>(text.size()) > JSON_LIMIT) {
            why = Format("it is larger than %lld MB", JSON_LIMIT >> 20);
            return false;
        }
    }
    if (file.error() != DOSERR_NONE) {
        why = Format("it cannot be read (%s)", dos_error_text(file.error()));
        return false;
    }
    return true;
}

// A whole number from lo to hi.
static bool WholeNumber(const json& v, long long lo, long long hi, long long& out) {
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) return false;
        out = static_cast<long long>(u);
        return out >= lo;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<long long>();
    return out >= lo && out <= hi;
}

// -------------------------------------------------------------- config.json

// config.userreclen when it is not the 1024 bytes of the user lookup's
// records, as the file gives it; empty otherwise.
static std::string OtherUserRecLen;

std::string UserRecLenMismatch() {
    if (OtherUserRecLen.empty()) return "";
    return "config.json gives userreclen " + OtherUserRecLen;
}

[[noreturn]] static void ConfigFault(std::uint8_t code, const std::string& what) {
    bye(code, "config.json: %s -- cannot find the DATA directory", what.c_str());
}

static bool AbsolutePath(const std::string& p) {
    return !p.empty() && (dos_is_sep(p[0]) || dos_has_drive(p));
}

static void ReadConfigJson() {
    std::string raw, why;
    if (!ReadWholeFile("config.json", raw, why)) ConfigFault(3, why);
    JsonDoc doc;
    if (!ParseJson(raw, doc, why)) ConfigFault(2, why);
    if (!doc.value.is_object()) ConfigFault(2, "it is not a JSON object");
    auto config = doc.value.find("config");
    if (config == doc.value.end() || !config->is_object())
        ConfigFault(2, "it holds no \"config\" object");
    auto datadir = config->find("datadir");
    if (datadir == config->end()) ConfigFault(2, "its \"config\" has no \"datadir\"");
    if (!datadir->is_string()) ConfigFault(2, "its \"datadir\" is not a text");
    std::string dir = doc.Text(*datadir);
    if (dir.empty()) ConfigFault(2, "its \"datadir\" is empty");
    if (dir.find('\0') != std::string::npos)
        ConfigFault(2, "its \"datadir\" holds a NUL character");

    auto reclen = config->find("userreclen");
    long long length = 0;
    if (reclen != config->end() && !(WholeNumber(*reclen, 1024, 1024, length)))
        OtherUserRecLen = reclen->is_string() ? "\"" + doc.Text(*reclen) + "\"" : reclen->dump();

    // Relative to the main directory, which is the run's current directory.
    std::string resolved = dir;
    if (!AbsolutePath(dir)) {
        std::string cwd;
        int err = 0;
        if (!dos_getcwd(cwd, err))
            bye(19, Cause(LogErr("The current directory cannot be read (%s)", dos_error_text(err))),
                "Error reading current directory.");
        resolved = WithSep(cwd) + dir;
    }
    DATA_dir = WithSep(resolved);
    Debug("DATA directory %s from config.json (datadir %s).", DATA_dir.c_str(), dir.c_str());
}

// -------------------------------------------------- locating the data directory

void FindDataDir(const ChainOption& chain) {
    OtherUserRecLen.clear();
    if (chain.given) {
        if (chain.path.empty())
            bye(2, "--chain names no file -- give it the path of the node's chain.txt!");
        ReadChainFile(chain.path, true);
        Debug("DATA directory %s from line 18 of %s (--chain).", DATA_dir.c_str(),
              chain.path.c_str());
        return;
    }
    // A WWIV 5 system writes its chain file only into a node's directory,
    // while a door runs: config.json in the main directory says the rest.
    if (!dos_exists("CHAIN.TXT") && dos_exists("config.json")) {
        ReadConfigJson();
        return;
    }
    ReadChainFile("CHAIN.TXT", false);
}

// ---------------------------------------------------------------- dirs.json

static std::string DirsJsonArea(const std::string& path, std::size_t index, const std::string& what) {
    return Format("%s, area %ld: %s", path.c_str(), static_cast<long>(index + 1), what.c_str());
}

// A text of an area into its field of the directory record; the fault when
// it is no text or does not fit.
static std::string TextField(const JsonDoc& doc, const json& area, const char* key, char* field,
                             std::size_t size, bool directory, std::string& text) {
    auto v = area.find(key);
    if (v == area.end() || !v->is_string()) return Format("its %s is not a text", key);
    text = doc.Text(*v);
    if (directory && !text.empty()) text = WithSep(text);
    if (text.find('\0') != std::string::npos) return Format("its %s holds a NUL character", key);
    if (!SetField(field, size, text))
        return Format("its %s \"%s\" is longer than the %d characters of its field", key,
                      text.c_str(), static_cast<int>(size - 1));
    return "";
}

static TableArea JsonArea(const JsonDoc& doc, const json& area, const std::string& path,
                          std::size_t index) {
    TableArea a;
    std::memset(&a.rec, 0, sizeof a.rec);
    a.utf8 = !doc.bytes;
    if (!area.is_object()) {
        a.fault = DirsJsonArea(path, index, "it is not a JSON object");
        return a;
    }
    auto name = area.find("name");
    if (name != area.end() && name->is_string())
        SetField(a.rec.name, sizeof a.rec.name, doc.Text(*name).substr(0, sizeof a.rec.name - 1));
    std::string fault = TextField(doc, area, "filename", a.rec.filename, sizeof a.rec.filename,
                                  false, a.filename);
    std::string dirpath;
    if (fault.empty())
        fault = TextField(doc, area, "path", a.rec.path, sizeof a.rec.path, true, dirpath);
    auto mask = area.find("mask");
    long long value = 0;
    if (fault.empty() && mask != area.end()) {
        if (WholeNumber(*mask, 0, 0xFFFF, value))
            a.rec.mask = static_cast<std::uint16_t>(value);
        else
            fault = "its mask is not a number from 0 to 65535";
    }
    // WWIV 5 takes no upload past 500 entries where an area has no maxfiles.
    a.rec.maxfiles = 500;
    auto maxfiles = area.find("maxfiles");
    if (maxfiles != area.end() && WholeNumber(*maxfiles, 0, 0xFFFF, value))
        a.rec.maxfiles = static_cast<std::uint16_t>(value);
    if (!fault.empty()) a.fault = DirsJsonArea(path, index, fault);
    return a;
}

bool ReadDirsJson(const std::string& path, std::vector<TableArea>& areas, long long& length,
                  std::string* fault) {
    std::string raw, why, said;
    JsonDoc doc;
    if (!ReadWholeFile(path, raw, why) || !ParseJson(raw, doc, why)) {
        said = LogErr("%s: %s!", path.c_str(), why.c_str());
        if (fault) *fault = said;
        return false;
    }
    length = static_cast<long long>(raw.size());
    auto dirs = doc.value.is_object() ? doc.value.find("dirs") : doc.value.end();
    if (!doc.value.is_object() || dirs == doc.value.end() || !dirs->is_array()) {
        said = LogErr("%s holds no \"dirs\" array of areas!", path.c_str());
        if (fault) *fault = said;
        return false;
    }
    areas.clear();
    areas.reserve(dirs->size());
    for (std::size_t i = 0; i < dirs->size(); i++) areas.push_back(JsonArea(doc, (*dirs)[i], path, i));
    return true;
}

// -------------------------------------------------- dirs.json beside DIRS.DAT

static std::string DatText(const DirectoryRec& rec, std::size_t offset) {
    return RecText(&rec, DIRECTORY_SIZE, offset);
}

// WWIV 5 saves both tables in one order, so they are compared position by
// position. The host follows dirs.json, and so does the run.
void CompareAreaTables(const std::vector<TableArea>& json_areas,
                       const std::vector<DirectoryRec>& dat) {
    std::size_t n = std::max(json_areas.size(), dat.size());
    for (std::size_t i = 0; i < n; i++) {
        std::string area, differs;
        if (i >= dat.size()) {
            area = json_areas[i].filename;
            differs = "only dirs.json has it";
        } else if (i >= json_areas.size()) {
            area = DatText(dat[i], offsetof(DirectoryRec, filename));
            differs = "only DIRS.DAT has it";
        } else {
            const TableArea& j = json_areas[i];
            area = j.filename;
            std::string datname = DatText(dat[i], offsetof(DirectoryRec, filename));
            std::string datpath = DatText(dat[i], offsetof(DirectoryRec, path));
            if (!datpath.empty()) datpath = WithSep(datpath);
            auto add = [&differs](const std::string& what) {
                differs += (differs.empty() ? "" : "; ") + what;
            };
            if (j.filename != datname)
                add("filename \"" + j.filename + "\" in dirs.json, \"" + datname + "\" in DIRS.DAT");
            if (j.fault.empty()) {
                std::string jpath = DatText(j.rec, offsetof(DirectoryRec, path));
                if (jpath != datpath)
                    add("path \"" + jpath + "\" in dirs.json, \"" + datpath + "\" in DIRS.DAT");
                if (j.rec.mask != dat[i].mask)
                    add(Format("mask %u in dirs.json, %u in DIRS.DAT", j.rec.mask, dat[i].mask));
            }
            if (differs.empty()) continue;
        }
        Log("dirs.json and DIRS.DAT differ at area %ld (%s): %s -- the run follows dirs.json.",
            static_cast<long>(i + 1), area.c_str(), differs.c_str());
    }
}
