// mkbbs: writes a sample WWIV-style BBS tree to try DIRVELOX on.
//
//   mkbbs DIR [--layout dos|wwiv5] [--areas N] [--entries-per-area M]
//             [--datefile LINES] [--gold] [--seed S] [--fault-rate PCT]
//             [--sparse] [--verbose]
//   mkbbs --help
//
// DIR (created; it must be empty) receives, in the DOS layout (the default)
//   CHAIN.TXT              line 18: the absolute path of DIR/DATA/
//   DATA/DIRS.DAT          N areas; the last one (of two or more) has mask 0x40
//   DATA/<NAME>.DIR        M entries each (144-byte records, 146 with --gold)
//   DATA/USER.LST          a few users, user 1 SYSOP
//   FILES/<NAME>/          the files the entries name
//   DIRVELOX.FIL           with --datefile: LINES lines "NAME MM/DD/YYYY"
//
// and in the layout of a WWIV 5 system on Linux (--layout wwiv5)
//   config.json            datadir "data", dloadsdir "dloads", userreclen 1024
//   data/dirs.json         the N areas, in the order of data/dirs.dat
//   data/dirs.dat          the same areas as directory records
//   data/<NAME>.dir        the lists, named as stored plus ".dir" (SYSOP.dir,
//                          misc.dir), their names upper case and aligned to
//                          8.3 ("F00001  .ZIP")
//   data/user.lst          the users
//   dloads/<name>/         the files, in lower case (f00001.zip); the areas'
//                          paths are relative to DIR ("dloads/sysop/")
//   e/1/temp/chain.txt     node 1's chain file: LF line ends, line 18 the
//                          absolute data directory without a separator
//   DIRVELOX.FIL           as above
// There is no CHAIN.TXT in DIR: a run there finds the data directory through
// config.json.
//
// The entries carry the faults a fix run is for: wrong sizes, malformed dates
// ("01-05-95", ""), missing uploaders ("SYSOP", ""), an entry repeating the
// one before it, a 59-byte description without NUL, and a missing file.
// Each kind is placed at least once where the tree has room (kind i in area
// i mod N, entry 2 + 2 * (i div N)); further faults are spread over the
// other entries at --fault-rate percent (default 2).
//
// Files are a few hundred bytes. Above 20,000 entries (or with --sparse) they
// are made with ftruncate, so a benchmark tree of 400,000 entries costs
// inodes, not disk space. File names are unique over the whole tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDirRecSize = 141;
constexpr std::size_t kUserRecSize = 1024;
constexpr std::size_t kSparseAbove = 20000;

// ---- Byte writers (field offsets of the host's records) ----------------------
void PutText(std::string& rec, std::size_t off, std::size_t len, const std::string& text) {
    std::size_t n = text.size() < len ? text.size() : len;
    rec.replace(off, n, text, 0, n);
}

void PutU16(std::string& rec, std::size_t off, unsigned v) {
    rec[off] = static_cast<char>(v & 0xFF);
    rec[off + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutU32(std::string& rec, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---- Deterministic random numbers (the same tree for the same seed everywhere)
struct Rng {
    std::uint64_t s;
    std::uint64_t Next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
};

// ---- Options -------------------------------------------------------------------
enum class Layout { kDos, kWwiv5 };

struct Options {
    std::string dir;
    Layout layout = Layout::kDos;
    unsigned areas = 5;
    unsigned entries = 10;
    unsigned datefile = 0;
    bool have_datefile = false;
    bool gold = false;
    bool sparse = false;
    bool verbose = false;
    std::uint64_t seed = 1;
    double fault_rate = 2.0;
};

const char kUsage[] =
    "usage: mkbbs DIR [--layout dos|wwiv5] [--areas N] [--entries-per-area M]\n"
    "             [--datefile LINES] [--gold] [--seed S] [--fault-rate PCT]\n"
    "             [--sparse] [--verbose]\n";

[[noreturn]] void Usage(const char* why) {
    if (why) std::fprintf(stderr, "mkbbs: %s\n", why);
    std::fprintf(stderr, "%s(mkbbs --help tells more)\n", kUsage);
    std::exit(2);
}

[[noreturn]] void Help() {
    std::printf(
        "mkbbs writes a sample WWIV BBS into DIR (a new or empty directory) to try\n"
        "dirvelox on. Its area lists carry the faults a fix is for: wrong sizes,\n"
        "malformed dates, missing uploaders, a repeated entry, a 59-byte description\n"
        "and a missing file.\n\n%s\n"
        "  --layout dos      (default) CHAIN.TXT naming DIR/DATA/, DATA/DIRS.DAT,\n"
        "                    DATA/<NAME>.DIR, DATA/USER.LST, files in FILES/<NAME>/\n"
        "  --layout wwiv5    a WWIV 5 system on Linux as it lies: config.json,\n"
        "                    data/dirs.json and data/dirs.dat, data/<NAME>.dir,\n"
        "                    data/user.lst, lower-case files in dloads/<name>/, and\n"
        "                    node 1's e/1/temp/chain.txt; no CHAIN.TXT in DIR\n"
        "  --areas N         file areas (default 5, at most 9999); the last of two or\n"
        "                    more is exempt from the size check (mask 0x40)\n"
        "  --entries-per-area M\n"
        "                    entries in each area list (default 10)\n"
        "  --datefile LINES  also write DIRVELOX.FIL with LINES date changes\n"
        "  --gold            146-byte entries, for dirvelox-gold (default 144)\n"
        "  --seed S          another tree of the same shape (default 1)\n"
        "  --fault-rate PCT  share of further faulty entries (default 2)\n"
        "  --sparse          files made with ftruncate (always above 20,000 entries)\n"
        "  --verbose         list every fault placed\n"
        "  --help            this text\n",
        kUsage);
    std::exit(0);
}

unsigned long long Number(const char* opt, const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (!*text || *end || errno) {
        std::fprintf(stderr, "mkbbs: %s needs a number, not '%s'\n", opt, text);
        std::exit(2);
    }
    return v;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--layout") {
            std::string l = value();
            if (l == "dos") o.layout = Layout::kDos;
            else if (l == "wwiv5") o.layout = Layout::kWwiv5;
            else Usage(("--layout is dos or wwiv5, not '" + l + "'").c_str());
        }
        else if (a == "--areas") o.areas = static_cast<unsigned>(Number("--areas", value()));
        else if (a == "--entries-per-area") o.entries = static_cast<unsigned>(Number("--entries-per-area", value()));
        else if (a == "--datefile") { o.datefile = static_cast<unsigned>(Number("--datefile", value())); o.have_datefile = true; }
        else if (a == "--seed") o.seed = Number("--seed", value());
        else if (a == "--fault-rate") o.fault_rate = std::atof(value());
        else if (a == "--gold") o.gold = true;
        else if (a == "--sparse") o.sparse = true;
        else if (a == "--verbose") o.verbose = true;
        else if (a == "-h" || a == "--help") Help();
        else if (!a.empty() && a[0] == '-') Usage(("unknown option " + a).c_str());
        else if (o.dir.empty()) o.dir = a;
        else Usage("only one DIR");
    }
    if (o.dir.empty()) Usage("no DIR given");
    if (o.areas < 1) Usage("--areas must be at least 1");
    if (o.areas > 9999) Usage("--areas is at most 9999");
    if (static_cast<unsigned long long>(o.areas) * o.entries > 9999999ULL)
        Usage("at most 9,999,999 entries in all");
    return o;
}

// ---- Files -----------------------------------------------------------------------
void Fail(const std::string& what) {
    std::fprintf(stderr, "mkbbs: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void MakeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + part);
        }
    }
}

void WriteAll(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("create " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("write " + path);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) Fail("close " + path);
}

void MakeSized(const std::string& path, std::uint32_t size, bool sparse, Rng& rng) {
    if (!sparse) {
        std::string body(size, '\0');
        for (auto& c : body) c = static_cast<char>(rng.Below(256));
        WriteAll(path, body);
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("create " + path);
    if (::ftruncate(fd, size) != 0) Fail("ftruncate " + path);
    ::close(fd);
}

bool EmptyOrMissing(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) { empty = false; break; }
    }
    ::closedir(d);
    return empty;
}

// ---- The tree's contents -----------------------------------------------------------
const char* const kUsers[] = {"SYSOP", "THE WANDERER", "NIGHT OWL", "MODEM MIKE", "BYTE RIDER", "ZED"};
constexpr unsigned kNumUsers = sizeof kUsers / sizeof kUsers[0];

struct AreaName { const char* file; const char* name; };
const AreaName kAreas[] = {
    {"UPLOADS", "New Uploads"},        {"SYSOP", "Sysop's Private Area"},
    {"GAMES", "Games and Amusements"}, {"UTILS", "Utilities"},
    {"TEXTS", "Text Files and Docs"},
};
// WWIV 5 keeps each area's list name as the sysop typed it.
const AreaName kWwivAreas[] = {
    {"SYSOP", "Sysop"},          {"misc", "Miscellaneous"},
    {"UPLOADS", "New Uploads"},  {"GAMES", "Games and Amusements"},
    {"UTILS", "Utilities"},
};

const char* const kWords[] = {"Shareware", "game", "utility", "for", "DOS", "v2.1", "with", "docs",
                              "ANSI", "editor", "fast", "modem", "terminal", "door", "BBS", "list",
                              "archive", "viewer", "registered", "the", "best", "new", "fixed", "QWK"};
const char* const kExts[] = {"ZIP", "ARJ", "LZH", "EXE", "TXT"};

enum Fault { kWrongSize, kDateDash, kDateEmpty, kUpbyName, kUpbyEmpty, kRepeat, kLongDesc, kMissing, kNone };
constexpr int kFaultKinds = kNone;
const char* const kFaultNames[] = {"wrong size", "date 01-05-95", "empty date", "uploader SYSOP",
                                   "empty uploader", "repeated entry", "59-byte description",
                                   "missing file"};

std::string Description(Rng& rng) {
    std::string d;
    unsigned words = 3 + rng.Below(6);
    for (unsigned i = 0; i < words; ++i) {
        std::string w = kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
        if (d.size() + 1 + w.size() > 58) break;
        if (!d.empty()) d += ' ';
        d += w;
    }
    return d;
}

struct Day { int month, day, year; };

Day RandomDay(Rng& rng) { return {1 + static_cast<int>(rng.Below(12)), 1 + static_cast<int>(rng.Below(28)),
                                  1990 + static_cast<int>(rng.Below(10))}; }

std::uint32_t DatenOf(const Day& d) {
    struct tm t = {};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return static_cast<std::uint32_t>(std::mktime(&t));
}

std::string Fmt(const char* f, int a, int b, int c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

std::string ChainTxt(const std::string& datadir, const char* eol, const char* gfiles) {
    const char* const lines[] = {"1", "SYSOP", "System Operator", "", "33", "M", "0", "01/05/95", "80",
                                 "25", "255", "1", "1", "1", "0", "3600.000", gfiles};
    std::string out;
    for (const char* l : lines) out += std::string(l) + eol;
    out += datadir + eol;
    for (const char* l : {"DIRVELOX.LOG", "0", "1", "0", "19200", "0"}) out += std::string(l) + eol;
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A JSON string of plain ASCII text.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// WWIV 5's config.json, as its init program writes it (the fields a
// maintenance tool may read; no passwords).
std::string ConfigJson() {
    return "{\n"
           "    \"version\": 1,\n"
           "    \"config\": {\n"
           "        \"header\": {\n"
           "            \"config_revision_number\": 3,\n"
           "            \"written_by_wwiv_num_version\": 590,\n"
           "            \"written_by_wwiv_version\": \"5.9.0\"\n"
           "        },\n"
           "        \"msgsdir\": \"msgs\",\n"
           "        \"gfilesdir\": \"gfiles\",\n"
           "        \"datadir\": \"data\",\n"
           "        \"dloadsdir\": \"dloads\",\n"
           "        \"scriptdir\": \"scripts\",\n"
           "        \"logdir\": \"logs\",\n"
           "        \"tempdir_format\": \"e/%n/temp\",\n"
           "        \"systemname\": \"Dirvelox Sample BBS\",\n"
           "        \"sysopname\": \"SYSOP\",\n"
           "        \"menudir\": \"gfiles/menus\",\n"
           "        \"userreclen\": 1024,\n"
           "        \"maxusers\": 500,\n"
           "        \"max_subs\": 64,\n"
           "        \"max_dirs\": 64,\n"
           "        \"max_backups\": 0\n"
           "    }\n"
           "}\n";
}

// One area of dirs.json.
std::string DirsJsonArea(const std::string& name, const std::string& filename,
                         const std::string& path, unsigned mask) {
    return "        {\n"
           "            \"name\": " + JsonText(name) + ",\n"
           "            \"filename\": " + JsonText(filename) + ",\n"
           "            \"path\": " + JsonText(path) + ",\n"
           "            \"acs\": \"user.dsl >= 10\",\n"
           "            \"maxfiles\": 500,\n"
           "            \"mask\": " + std::to_string(mask) + ",\n"
           "            \"area_tags\": [],\n"
           "            \"conf\": \"\"\n"
           "        }";
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    Rng rng{o.seed};
    const std::size_t entry_size = o.gold ? 146 : 144;
    const unsigned long long total = static_cast<unsigned long long>(o.areas) * o.entries;
    const bool sparse = o.sparse || total > kSparseAbove;

    std::string root = o.dir;
    if (root[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) Fail("getcwd");
        root = std::string(cwd) + "/" + root;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!EmptyOrMissing(root)) {
        std::fprintf(stderr, "mkbbs: %s is not empty; give a new or empty directory\n", root.c_str());
        return 1;
    }
    const bool wwiv = o.layout == Layout::kWwiv5;
    const std::string data = root + (wwiv ? "/data/" : "/DATA/");
    MakeDirs(data);

    // The program's paths are at most 80 characters, the data directory at
    // most 72 (so that "DIRS.DAT" fits behind it).
    if (data.size() > 72)
        std::fprintf(stderr, "mkbbs: warning: the data directory %s is %zu characters, more than the 72 "
                     "the program accepts; use a shorter DIR\n", data.c_str(), data.size());
    // WWIV 5 names the download directories relative to DIR.
    bool relative_paths = wwiv || root.size() + std::strlen("/FILES/AREA0000/") + 12 > 80;
    if (relative_paths && !wwiv)
        std::fprintf(stderr, "mkbbs: warning: %s is long; the areas' path fields are relative "
                     "(FILES/NAME/), so run the program from DIR\n", root.c_str());

    if (wwiv) {
        // Written by WWIV 5 for a door or the nightly command only.
        MakeDirs(root + "/e/1/temp/");
        WriteAll(root + "/e/1/temp/chain.txt", ChainTxt(root + "/data", "\n", "gfiles/"));
        WriteAll(root + "/config.json", ConfigJson());
    } else {
        WriteAll(root + "/CHAIN.TXT", ChainTxt(data, "\r\n", "GFILES\\"));
    }

    std::string users(kUserRecSize, '\0');
    for (unsigned u = 0; u < kNumUsers; ++u) {
        std::string r(kUserRecSize, '\0');
        PutText(r, 0, 30, kUsers[u]);
        r[584] = r[585] = static_cast<char>(u == 0 ? 255 : 30);  // sl, dsl
        users += r;
    }
    WriteAll(data + (wwiv ? "user.lst" : "USER.LST"), users);

    // Where each fault kind is placed for sure.
    std::vector<std::vector<int>> placed(o.areas, std::vector<int>(o.entries + 1, kNone));
    for (int k = 0; k < kFaultKinds; ++k) {
        unsigned area = static_cast<unsigned>(k) % o.areas;
        unsigned entry = 2 + 2 * (static_cast<unsigned>(k) / o.areas);
        if (entry <= o.entries) placed[area][entry] = k;
    }
    const unsigned mask_area = o.areas >= 2 ? o.areas - 1 : o.areas;
    // A wrong size in the exempt area, which a size fix must leave alone.
    if (mask_area < o.areas && o.entries >= 3 && placed[mask_area][3] == kNone) placed[mask_area][3] = kWrongSize;

    std::string dirs, dirs_json;
    unsigned long long counts[kFaultKinds] = {};
    unsigned long long files_on_disk = 0;
    std::vector<std::string> date_candidates;
    unsigned long long serial = 0;

    for (unsigned a = 0; a < o.areas; ++a) {
        char fname[16], dname[48];
        const AreaName* names = wwiv ? kWwivAreas : kAreas;
        if (a < sizeof kAreas / sizeof kAreas[0]) {
            std::snprintf(fname, sizeof fname, "%s", names[a].file);
            std::snprintf(dname, sizeof dname, "%s", names[a].name);
        } else {
            std::snprintf(fname, sizeof fname, "AREA%04u", a);
            std::snprintf(dname, sizeof dname, "File Area %u", a);
        }
        const std::string files_rel = wwiv ? "dloads/" + Lower(fname) + "/" : std::string("FILES/") + fname + "/";
        const std::string files_dir = root + "/" + files_rel;
        MakeDirs(files_dir);
        const std::string path_field = relative_paths ? files_rel : files_dir;

        std::string drec(kDirRecSize, '\0');
        PutText(drec, 0, 40, dname);
        PutText(drec, 41, 8, fname);
        PutText(drec, 50, 80, path_field);
        drec[131] = 10;                       // dsl
        PutU16(drec, 135, 500);               // maxfiles
        PutU16(drec, 137, a == mask_area ? 0x40 : 0);
        dirs += drec;
        if (wwiv)
            dirs_json += std::string(dirs_json.empty() ? "" : ",\n") +
                         DirsJsonArea(dname, fname, path_field, a == mask_area ? 0x40 : 0);

        std::string list(entry_size, '\0');   // header record
        PutU32(list, 140, o.entries);
        std::string prev;
        for (unsigned j = 1; j <= o.entries; ++j) {
            int fault = placed[a][j];
            if (fault == kNone && rng.Below(10000) < static_cast<unsigned>(o.fault_rate * 100)) {
                fault = static_cast<int>(rng.Below(kFaultKinds));
                if (fault == kRepeat && j == 1) fault = kNone;
            }
            if (fault != kNone) {
                ++counts[fault];
                if (o.verbose) std::printf("%-8s entry %u: %s\n", fname, j, kFaultNames[fault]);
            }
            if (fault == kRepeat) {  // the entry before, once more
                list += prev;
                continue;
            }

            ++serial;
            char name[32];
            const char* ext = kExts[rng.Below(sizeof kExts / sizeof kExts[0])];
            std::snprintf(name, sizeof name, "FL%06llu.%s", serial % 1000000, ext);
            if (serial >= 1000000) std::snprintf(name, sizeof name, "F%07llu.%s", serial, kExts[serial % 5]);
            // WWIV 5 lists a name upper case and aligned to 8.3 ("F00001  .ZIP");
            // the file on disk is lower case.
            std::string listed = name, on_disk = name;
            if (wwiv) {
                char base[16];
                std::snprintf(base, sizeof base, serial < 100000 ? "F%05llu" : "F%07llu", serial);
                std::snprintf(name, sizeof name, "%s.%s", base, ext);
                char aligned[32];
                std::snprintf(aligned, sizeof aligned, "%-8s.%s", base, ext);
                listed = aligned;
                on_disk = Lower(name);
            }
            std::uint32_t size = 100 + rng.Below(800);
            Day day = RandomDay(rng);
            unsigned user = 1 + rng.Below(kNumUsers);

            std::string e(entry_size, '\0');
            PutText(e, 0, 12, listed);
            PutText(e, 13, 58, Description(rng));
            PutText(e, 72, 8, Fmt("%02d/%02d/%02d", day.month, day.day, day.year % 100));
            PutText(e, 81, 45, std::string(kUsers[user - 1]) + " #" + std::to_string(user));
            PutU16(e, 128, rng.Below(60));            // numdloads
            PutU16(e, 132, user);                     // ownerusr
            PutU32(e, 136, DatenOf(day));
            PutU32(e, 140, size);
            if (o.gold) PutU16(e, 144, rng.Below(100));

            switch (fault) {
                case kWrongSize: PutU32(e, 140, rng.Below(2) ? size + 1 + rng.Below(5000) : size / 2); break;
                case kDateDash: PutText(e, 72, 9, std::string("01-05-95").append(1, '\0')); break;
                case kDateEmpty: PutText(e, 72, 9, std::string(9, '\0')); break;
                case kUpbyName: PutText(e, 81, 46, std::string("SYSOP").append(41, '\0')); PutU16(e, 132, 0); break;
                case kUpbyEmpty: PutText(e, 81, 46, std::string(46, '\0')); PutU16(e, 132, 0); break;
                case kLongDesc: PutText(e, 13, 59, std::string(Description(rng) + " - " +
                                                               std::string(59, '*')).substr(0, 59)); break;
                default: break;
            }
            if (fault != kMissing) {
                MakeSized(files_dir + on_disk, size, sparse, rng);
                ++files_on_disk;
                date_candidates.push_back(name);
            }
            list += e;
            prev = e;
        }
        WriteAll(data + fname + (wwiv ? ".dir" : ".DIR"), list);
    }
    if (wwiv) {
        WriteAll(data + "dirs.dat", dirs);
        WriteAll(data + "dirs.json", "{\n    \"version\": 1,\n    \"dirs\": [\n" + dirs_json + "\n    ]\n}\n");
    } else {
        WriteAll(data + "DIRS.DAT", dirs);
    }

    unsigned date_lines = 0;
    if (o.have_datefile) {
        std::string fil;
        for (unsigned i = 0; i < o.datefile && !date_candidates.empty(); ++i) {
            // Distinct names while there are enough; a partial shuffle.
            std::size_t left = date_candidates.size() - (i % date_candidates.size());
            std::size_t pick = (i % date_candidates.size()) + rng.Below(static_cast<unsigned>(left));
            std::swap(date_candidates[i % date_candidates.size()], date_candidates[pick]);
            Day d = RandomDay(rng);
            fil += date_candidates[i % date_candidates.size()] + " " +
                   Fmt("%02d/%02d/%04d", d.month, d.day, d.year) + "\r\n";
            ++date_lines;
        }
        WriteAll(root + "/DIRVELOX.FIL", fil);
    }

    std::printf("mkbbs: %s: %s, %u areas (%s), %llu entries of %zu bytes, %llu files%s, %u users; faults:",
                root.c_str(), wwiv ? "WWIV 5 layout" : "DOS layout", o.areas, mask_area < o.areas ? "1 without size check" : "all size-checked",
                total, entry_size, files_on_disk, sparse ? " (sparse)" : "", kNumUsers);
    for (int k = 0; k < kFaultKinds; ++k) std::printf("%s %llu %s", k ? "," : "", counts[k], kFaultNames[k]);
    if (o.have_datefile) std::printf("; DIRVELOX.FIL %u lines", date_lines);
    std::printf("\n");
    return 0;
}
