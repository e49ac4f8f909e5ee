// dvx_list: which list an area names and which file an entry names, as the
// BBS itself finds them; the lists of the run's areas, found once before the
// backup, so that the backup, the pass, the journal and the final move all
// work on the one file the BBS reads.
#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dirvelox.h"

// ------------------------------------------------------------ entry files

std::string EntryFileName(const char* filename13) {
    std::string name = StripSpace(filename13);
    // WWIV 5 stores "readme" as "README  .   " and drops the dot to find it.
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// ------------------------------------------------------------ list names

// Asked once a run: the uploader fix asks it for every entry.
static int Wwiv5 = -1;

bool Wwiv5Tree() {
    if (Wwiv5 < 0) Wwiv5 = dos_exists("config.json") || dos_exists(DATA_dir + "dirs.json");
    return Wwiv5 == 1;
}

std::string ExactListName(const std::string& filename) {
    return filename + (Wwiv5Tree() ? ".dir" : ".DIR");
}

// DOS folds the letters A to Z only, as the name look-up does.
static std::string Folded(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

namespace {
// Flat and sorted: a data directory of a table's 65,536 lists is read into
// no tree of strings.
struct Finder {
    std::vector<DosDirEntry> listed;  // the data directory's names, by name
    // Each name's folded form and its place in `listed`, by folded form and
    // then by name.
    std::vector<std::pair<std::string, std::size_t>> by_fold;
    std::vector<std::string> named;  // every area's exact list name, sorted
};

const DosDirEntry* ListedAs(const Finder& f, const std::string& name) {
    auto it = std::lower_bound(
        f.listed.begin(), f.listed.end(), name,
        [](const DosDirEntry& e, const std::string& n) { return e.name < n; });
    return it != f.listed.end() && it->name == name ? &*it : nullptr;
}
}  // namespace

static std::vector<AreaListName> Names;
static bool NamesFound = false;

void ForgetListNames() {
    Names.clear();
    Wwiv5 = -1;
    NamesFound = false;
}

static bool Named(const Finder& f, const std::string& name) {
    return std::binary_search(f.named.begin(), f.named.end(), name);
}

static std::string Joined(const std::vector<std::string>& names) {
    std::string all;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i > 0) all += i + 1 == names.size() ? " and " : ", ";
        all += DATA_dir + names[i];
    }
    return all;
}

// The exact name when it is there; else the one case variant that no other
// area names. A variant beside the exact name, or several standing in for a
// missing one, leave the BBS's list in doubt: the area is passed over.
static void FindName(const Finder& f, const std::string& exact, AreaListName& a) {
    const std::string folded = Folded(exact);
    auto from = std::lower_bound(f.by_fold.begin(), f.by_fold.end(),
                                 std::make_pair(folded, std::size_t{0}));
    std::vector<std::string> others;
    bool exact_there = false;
    for (auto at = from; at != f.by_fold.end() && at->first == folded; ++at) {
        const std::string& n = f.listed[at->second].name;
        if (n == exact)
            exact_there = true;
        else if (!Named(f, n))
            others.push_back(n);
    }
    a.name = exact;
    if (exact_there && !others.empty()) {
        others.insert(others.begin(), exact);
        a.fault = Format("%s lie side by side, and the BBS reads %s%s -- its area keeps its "
                         "list. Remove or rename the one%s that no area names.",
                         Joined(others).c_str(), DATA_dir.c_str(), exact.c_str(),
                         others.size() > 2 ? "s" : "");
        return;
    }
    if (exact_there) return;
    if (others.size() == 1) {
        a.name = others[0];
        return;
    }
    if (others.size() > 1) {
        a.fault = Format("%s%s is missing and %s could each stand in for it -- its area keeps "
                         "its list. Give the one the BBS should read the name %s.",
                         DATA_dir.c_str(), exact.c_str(), Joined(others).c_str(),
                         exact.c_str());
        return;
    }
    a.missing = true;
}

// A work copy per area: two lists whose names differ in case alone would
// meet in one file on the work disk.
static void NameWorkCopy(std::unordered_set<std::string>& taken, AreaListName& a,
                         std::size_t index) {
    a.work_number = -1;
    if (taken.count(Folded(a.name)) > 0) a.work_number = static_cast<long>(index);
    taken.insert(Folded(a.work()));
}

// Whether the data directory's listing tells what every list is: a plain
// file each, known by its inode without a status call. A link or anything
// else has every list asked by its path, so that all are known alike.
static bool ListingTells(const Finder& f, const std::vector<AreaListName>& names) {
    for (const AreaListName& a : names) {
        if (!a.chosen || a.missing || !a.fault.empty()) continue;
        const DosDirEntry* e = ListedAs(f, a.name);
        if (!e || !e->regular) return false;
    }
    return true;
}

static bool Identity(const Finder& f, bool listed, const AreaListName& a, DosFileId& id,
                     bool& regular) {
    int err = 0;
    if (!listed) return dos_path_identity(DATA_dir + a.name, id, regular, err);
    const DosDirEntry& e = *ListedAs(f, a.name);
    id.device = e.device;
    id.inode = e.inode;
    regular = true;
    return true;
}

// Two names the listing gives one inode are asked by their paths: a file
// system may number the files of its layers alike.
static bool SameFile(bool listed, const AreaListName& a, const AreaListName& b) {
    if (!listed) return true;
    DosFileId ia, ib;
    bool ra = false, rb = false;
    int err = 0;
    return dos_path_identity(DATA_dir + a.name, ia, ra, err) &&
           dos_path_identity(DATA_dir + b.name, ib, rb, err) && ra && rb &&
           ia.device == ib.device && ia.inode == ib.inode;
}

// Two areas whose lists are one file (the same name, or a hard link): the
// later is passed over, so that no fix of the earlier is lost to it.
static void OneFileOnce(const Finder& f, std::vector<AreaListName>& names,
                        const std::vector<TableArea>& areas, bool tell = true) {
    const bool listed = ListingTells(f, names);
    // The areas worked on by each file number, in table order.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> files;
    for (std::size_t i = 0; i < names.size(); i++) {
        AreaListName& a = names[i];
        if (!a.chosen || a.missing || !a.fault.empty()) continue;
        DosFileId id;
        bool regular = false;
        if (!Identity(f, listed, a, id, regular)) continue;
        a.no_file = !regular;
        if (!regular) continue;
        std::vector<std::size_t>& same_number = files[{id.device, id.inode}];
        for (std::size_t seen : same_number) {
            if (!SameFile(listed, names[seen], a)) continue;
            const AreaListName& first = names[seen];
            a.shared_with = static_cast<long>(seen);
            if (!tell) break;
            Log("ERR: %s%s of area %s is the list of area %s too (%s%s) -- it is worked on "
                "once, for area %s, and area %s is passed over.",
                DATA_dir.c_str(), a.name.c_str(), areas[i].filename.c_str(),
                areas[seen].filename.c_str(), DATA_dir.c_str(), first.name.c_str(),
                areas[seen].filename.c_str(), areas[i].filename.c_str());
            break;
        }
        if (a.shared_with < 0) same_number.push_back(i);
    }
}

static Finder FindNames(const AreaTable& table) {
    Finder f;
    f.listed = dos_dir_entries(DATA_dir.empty() ? "." : DATA_dir);
    std::sort(f.listed.begin(), f.listed.end(),
              [](const DosDirEntry& a, const DosDirEntry& b) { return a.name < b.name; });
    f.by_fold.reserve(f.listed.size());
    for (std::size_t i = 0; i < f.listed.size(); i++)
        f.by_fold.emplace_back(Folded(f.listed[i].name), i);
    std::sort(f.by_fold.begin(), f.by_fold.end());
    for (const TableArea& area : table.areas)
        if (area.fault.empty() && PlainFileName(area.filename))
            f.named.push_back(ExactListName(area.filename));
    std::sort(f.named.begin(), f.named.end());
    return f;
}

// The list of an area with a plain name that is `selected`; false for any other.
static bool NameArea(const Finder& f, const TableArea& area, bool selected, AreaListName& a) {
    a.chosen = area.fault.empty() && PlainFileName(area.filename) && selected;
    if (!a.chosen) return false;
    FindName(f, ExactListName(area.filename), a);
    return true;
}

const std::vector<AreaListName>& RunListNames(const MainSettings& m) {
    if (NamesFound) return Names;
    const AreaTable& table = RunAreaTable();
    Finder f = FindNames(table);
    std::vector<AreaListName> names(table.areas.size());
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < table.areas.size(); i++) {
        const TableArea& area = table.areas[i];
        bool selected = m.InclusionFile.empty() || Selected(m, area.filename);
        if (NameArea(f, area, selected, names[i])) NameWorkCopy(taken, names[i], i);
    }
    OneFileOnce(f, names, table.areas);
    Names = std::move(names);
    NamesFound = true;
    return Names;
}

std::vector<AreaListName> TableListNames() {
    const AreaTable& table = RunAreaTable();
    Finder f = FindNames(table);
    std::vector<AreaListName> names(table.areas.size());
    for (std::size_t i = 0; i < table.areas.size(); i++)
        NameArea(f, table.areas[i], true, names[i]);
    // The pass says it of the areas it works on.
    OneFileOnce(f, names, table.areas, false);
    return names;
}

std::vector<std::string> BackupLists(const std::string& filename) {
    if (!NamesFound) RunListNames(MainSettings());
    const AreaTable& table = RunAreaTable();
    std::vector<std::string> paths;
    bool area = false;
    for (std::size_t i = 0; i < Names.size(); i++) {
        AreaListName& a = Names[i];
        if (Folded(table.areas[i].filename) != Folded(filename)) continue;
        area = true;
        if (!a.chosen || a.backed_up || a.shared_with >= 0) continue;
        a.backed_up = true;
        if (a.no_file) {
            Log("%s%s is no file (a directory, a FIFO or a device) and is given to no "
                "archiver.",
                DATA_dir.c_str(), a.name.c_str());
            continue;
        }
        paths.push_back(DATA_dir + a.name);
        std::string ext = ExtToBackUp(table.areas[i]);
        if (!ext.empty()) paths.push_back(ext);
    }
    // A name of the inclusion file that no area has: its list is not there.
    if (!area) paths.push_back(DATA_dir + ExactListName(filename));
    return paths;
}
