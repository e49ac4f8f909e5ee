// dvx_diz: a new file's description, as WWIV 5 takes it from the
// FILE_ID.DIZ (else DESC.SDI) in its archive: the text rules that turn the
// member's code page 437 bytes into a description and an extended
// description, and the rule by which an upload that says it is an archive
// and cannot be read as one is refused rather than added.
#include <unordered_map>

#include "dirvelox.h"

namespace {

// Box drawing, shades and blocks of code page 437: the stuff of banners.
bool BoxDrawing(unsigned char c) { return c >= 0xB0 && c <= 0xDF; }

bool AsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A blank, or what counts as one in the search for the first line.
bool Blankish(unsigned char c) { return c == ' ' || BoxDrawing(c); }

// The member's lines: CR LF, LF and a lone CR each end one; FF and SUB are
// blanks, any other control byte (and DEL) is dropped.
std::vector<std::string> DizLines(const std::string& bytes) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') i++;
            lines.emplace_back();
        } else if (c == 0x0C || c == 0x1A) {
            lines.back() += ' ';
        } else if (c >= 32 && c != 127) {
            lines.back() += static_cast<char>(c);
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

std::string TrimmedBlankish(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && Blankish(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && Blankish(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

std::string TrailingBlanksOff(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool HasLetter(const std::string& s) {
    for (char c : s)
        if (AsciiLetter(static_cast<unsigned char>(c))) return true;
    return false;
}

}  // namespace

DizText DizFromBytes(const std::string& bytes) {
    DizText t;
    std::vector<std::string> lines = DizLines(bytes);
    std::size_t first = 0;
    while (first < lines.size() && !HasLetter(lines[first])) first++;
    if (first == lines.size()) return t;
    t.found = true;
    t.description = TrailingBlanksOff(TrimmedBlankish(lines[first]).substr(0, DIZ_DESCRIPTION_MAX));
    // Blank lines at the end show as nothing but a gap before the next entry.
    std::size_t last = lines.size();
    while (last > first + 1 && TrailingBlanksOff(lines[last - 1]).empty()) last--;
    for (std::size_t i = first + 1; i < last; i++) {
        std::string line = TrailingBlanksOff(lines[i]);
        std::size_t room = DIZ_EXTENDED_MAX - 1 - t.extended.size();
        if (t.lines == DIZ_EXTENDED_LINES || room < 2) {
            t.cut = true;
            break;
        }
        if (line.size() + 1 > room) {
            line.resize(room - 1);
            t.cut = true;
        }
        t.extended += line + '\n';
        t.lines++;
        if (t.cut) break;
    }
    return t;
}

bool DizMustBeArchive(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext;
    for (char c : name.substr(dot + 1)) ext += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (const char* known : {"ZIP", "7Z", "LZH", "LHA", "RAR", "TAR", "TGZ", "GZ", "BZ2", "XZ"})
        if (ext == known) return true;
    return false;
}

DizResult DizDescribe(const std::string& path, const std::string& name, DosHeldFile* held) {
    DizResult r;
    DosDiz diz;
    int err = 0;
    dos_read_diz(path, held, diz, err);
    r.member = diz.name;
    r.why = diz.why;
    switch (diz.found) {
    case DOS_DIZ_FOUND:
        r.text = DizFromBytes(diz.bytes);
        r.member_cut = diz.cut;
        if (r.text.found) {
            r.outcome = DIZ_DESCRIBED;
        } else {
            r.outcome = DIZ_NO_DESCRIPTION;
            r.why = diz.name + " holds no line with a letter";
        }
        return r;
    case DOS_DIZ_NOT_ARCHIVE:
    case DOS_DIZ_DAMAGED:
        r.outcome = DizMustBeArchive(name) ? DIZ_REFUSED : DIZ_NO_DESCRIPTION;
        return r;
    case DOS_DIZ_NONE:
    case DOS_DIZ_BOUNDED:
        r.outcome = DIZ_NO_DESCRIPTION;
        return r;
    case DOS_DIZ_UNREADABLE:
        // What cannot be read cannot be vouched for, whatever its name.
        r.outcome = DIZ_REFUSED;
        return r;
    }
    return r;
}

// ------------------------------------------------------ --add-new's entries

namespace {

// The judgements of the current directory's files, by name, kept from the
// refusal rule to the entry, so that each archive is read once.
std::unordered_map<std::string, DizResult> Judged;
std::string JudgedDir;
// The lines said of the entry made last, for after its line.
std::vector<std::string> Told;

std::string RefusalText(const std::string& name, const DizResult& r) {
    if (r.why.empty()) return "it cannot be read as an archive";
    if (r.member.empty() && !DizMustBeArchive(name)) return "it could not be read (" + r.why + ")";
    return Format("its name says it is an archive, and libarchive finds %s", r.why.c_str());
}

// The extended description goes into the area's .ext with the list, as a
// record of the entry's aligned name, only where the BBS will show it.
void KeepExtended(const std::string& area, UploadsRec& rec, const DizResult& r) {
    const std::string entry = RecText(&rec, UPLOADS_SIZE, 0);
    const std::string shown = StripSpace(rec.filename);
    std::string fault;
    std::string ext = ExtFileName(area, fault);
    // An area without one gets it, made under its exact name.
    const char* anew = ext.empty() && fault.empty() ? ", made anew" : "";
    if (*anew) ext = ExtMadeName(area);
    if (!fault.empty()) {
        Told.push_back(Format("       Its extended description is not kept: %s.", fault.c_str()));
    } else if (DryRun) {
        Told.push_back(Format("       Its extended description of %d line(s) would go into %s%s%s.",
                              r.text.lines, DATA_dir.c_str(), ext.c_str(), anew));
    } else if (ExtUnitHolds(entry)) {
        Told.push_back(Format("       Its extended description is not kept: %s%s holds a record "
                              "of %s already, which WWIV 5 would show instead.",
                              DATA_dir.c_str(), ext.c_str(), shown.c_str()));
    } else if (ExtAddRecord(entry, r.text.extended)) {
        rec.mask |= 0x0800;
        Told.push_back(Format("       Its extended description of %d line(s) goes into %s%s%s.",
                              r.text.lines, DATA_dir.c_str(), ext.c_str(), anew));
    } else {
        Told.push_back(Format("       Its extended description is not kept: %s%s is not "
                              "written in this run.",
                              DATA_dir.c_str(), ext.c_str()));
    }
}

}  // namespace

std::string DizRefusal(const std::string& dir, const std::string& name, DosHeldFile* held) {
    if (dir != JudgedDir) {
        Judged.clear();
        JudgedDir = dir;
    }
    DizResult r = DizDescribe(dir + name, name, held);
    if (r.outcome == DIZ_REFUSED) return RefusalText(name, r);
    Judged[name] = r;
    return "";
}

void DizDescribeEntry(const std::string& dir, const std::string& name, const std::string& area,
                      UploadsRec& rec) {
    Told.clear();
    auto judged = Judged.find(name);
    DizResult r = judged != Judged.end() && dir == JudgedDir ? judged->second : DizDescribe(dir + name, name);
    if (judged != Judged.end()) Judged.erase(judged);
    if (r.outcome != DIZ_DESCRIBED) {
        SetField(rec.description, sizeof rec.description, "No description");
        if (!r.why.empty()) Told.push_back("       No description: " + r.why + ".");
        return;
    }
    SetField(rec.description, sizeof rec.description, r.text.description);
    Told.push_back(Format("       Described by its %s.", r.member.c_str()));
    if (r.member_cut)
        Told.push_back(Format("       Only the first %d bytes of its %s are read.", DOS_DIZ_MAX_BYTES,
                              r.member.c_str()));
    if (r.text.cut)
        Told.push_back(Format("       Its %s goes on past %d lines or %d bytes after its first "
                              "line; the rest is left out.",
                              r.member.c_str(), DIZ_EXTENDED_LINES, DIZ_EXTENDED_MAX - 1));
    if (!r.text.extended.empty()) KeepExtended(area, rec, r);
}

void DizTell() {
    for (const std::string& line : Told) Log("%s", line.c_str());
    Told.clear();
}
