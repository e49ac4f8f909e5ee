// DOS names on a POSIX file system: drive letters, both separators, names
// in any case, and the find first/next search with DOS wildcards.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "dos/dos.h"
#include "dos/syscall.h"

// ---- Names and paths ------------------------------------------------------
bool dos_is_sep(char c) { return c == '\\' || c == '/'; }

bool dos_has_drive(const std::string& path) {
    return path.size() >= 2 &&
           std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

static bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

static std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The name under which `name` exists in `dir`: itself when it exists as
// given, else the first of its case variants in sorted order, so that the
// same files are always chosen whatever order the directory lists them in.
// Empty when there is none.
static std::string name_on_disk(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string exact = join(dir, name);
    if (dos_sys.lstat(exact.c_str(), &st) == 0)
        return name;
    DIR* d = dos_sys.opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return std::string();
    std::string best;
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string candidate = e->d_name;
        if (same_ignoring_case(candidate, name) && (best.empty() || candidate < best))
            best = candidate;
    }
    dos_sys.closedir(d);
    return best;
}

std::string dos_host_variant(const std::string& dir, const std::string& name) {
    std::string found = name_on_disk(dir, name);
    return found.empty() ? name : found;
}

bool dos_resolve(const std::string& path, std::string& host, int& err) {
    struct stat st;
    bool known;
    return dos_resolve_stat(path, host, st, known, err);
}

bool dos_resolve_stat(const std::string& path, std::string& host, struct stat& st,
                      bool& known, int& err) {
    known = false;
    host.clear();
    if (path.empty())
        return dos_fail(err, DOSERR_PATH_NOT_FOUND);

    std::string::size_type i = 0;
    if (dos_has_drive(path)) {
        // A drive is a directory of the host named by the environment; its
        // value is a host path and is used as it stands.
        char var[] = "DVX_DRIVE_?";
        var[sizeof var - 2] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        const char* root = std::getenv(var);
        if (!root || !*root)
            return dos_fail(err, DOSERR_PATH_NOT_FOUND);
        host = root;
        i = 2;
        if (host.back() != '/')
            host += '/';
    } else if (dos_is_sep(path[0])) {
        host = "/";
    }

    // A path that exists as written needs no look-up of its components: one
    // stat instead of one per component, on every entry of a pass.
    std::string direct = host;
    for (std::string::size_type j = i; j < path.size();) {
        while (j < path.size() && dos_is_sep(path[j])) ++j;
        std::string::size_type end = j;
        while (end < path.size() && !dos_is_sep(path[end])) ++end;
        if (end > j) direct = join(direct, path.substr(j, end - j));
        j = end;
    }
    if (!direct.empty() && dos_sys.stat(direct.c_str(), &st) == 0) {
        known = true;
        host = direct;
        if (dos_is_sep(path.back()) && host.back() != '/') host += '/';
        err = DOSERR_NONE;
        return true;
    }

    // Components are looked up while they exist; once one is missing, the
    // rest cannot exist either and are kept as given.
    bool present = true;
    while (i < path.size()) {
        while (i < path.size() && dos_is_sep(path[i]))
            ++i;
        std::string::size_type end = i;
        while (end < path.size() && !dos_is_sep(path[end]))
            ++end;
        if (end == i)
            break;
        std::string name = path.substr(i, end - i);
        i = end;
        if (present && name != "." && name != "..") {
            std::string found = name_on_disk(host, name);
            if (found.empty())
                present = false;
            else
                name = found;
        }
        host = join(host, name);
    }
    // "C:\WWIV\DATA\" keeps its separator: callers append names to it.
    if (dos_is_sep(path.back()) && !host.empty() && host.back() != '/')
        host += '/';
    err = DOSERR_NONE;
    return true;
}

// ---- Find first/next ------------------------------------------------------
// `*` takes any run of characters, `?` exactly one, case-insensitively.
static bool match_part(const char* p, const char* pend, const char* n,
                       const char* nend) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (n < nend) {
        if (p < pend && *p == '*') {
            star = p++;
            resume = n;
        } else if (p < pend &&
                   (*p == '?' || std::tolower(static_cast<unsigned char>(*p)) ==
                                     std::tolower(static_cast<unsigned char>(*n)))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pend && *p == '*')
        ++p;
    return p == pend;
}

// DOS matches the base name and the extension each on its own: "*.DIR" asks
// for the extension DIR, so "A.DIRX" and "ADIR" are not among its names. A
// pattern without a dot asks for names without an extension.
bool dos_wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*" || pattern == "*")
        return pattern == "*.*" || name.find('.') == std::string::npos;
    std::string::size_type pdot = pattern.rfind('.');
    std::string::size_type ndot = name.rfind('.');
    std::string pbase = pattern.substr(0, pdot);
    std::string pext = pdot == std::string::npos ? "" : pattern.substr(pdot + 1);
    std::string nbase = name.substr(0, ndot);
    std::string next = ndot == std::string::npos ? "" : name.substr(ndot + 1);
    const char* pb = pbase.c_str();
    const char* pe = pext.c_str();
    const char* nb = nbase.c_str();
    const char* ne = next.c_str();
    return match_part(pb, pb + pbase.size(), nb, nb + nbase.size()) &&
           match_part(pe, pe + pext.size(), ne, ne + next.size());
}

std::vector<std::string> dos_find(const std::string& pattern, unsigned attr) {
    std::vector<std::string> names;
    std::string::size_type cut = pattern.size();
    while (cut > 0 && !dos_is_sep(pattern[cut - 1]) &&
           !(cut == 2 && dos_has_drive(pattern)))
        --cut;
    std::string dirpart = pattern.substr(0, cut);
    std::string wild = pattern.substr(cut);
    std::string dir;
    int err = DOSERR_NONE;
    if (dirpart.empty())
        dir = ".";
    else if (!dos_resolve(dirpart, dir, err))
        return names;
    if (wild.empty()) {
        dos_fail(DOSERR_FILE_NOT_FOUND);
        return names;
    }

    DIR* d = dos_sys.opendir(dir.c_str());
    if (!d) {
        dos_fail(dos_error_from_errno(errno, DOS_ON_PATH));
        return names;
    }
    while (struct dirent* e = dos_sys.readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name[0] == '.' && !(attr & DOS_ATTR_HIDDEN))
            continue;
        if (!dos_wildcard_match(wild, name))
            continue;
        struct stat st;
        if (dos_sys.stat(join(dir, name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) ? !(attr & DOS_ATTR_DIRECTORY) : !S_ISREG(st.st_mode))
            continue;
        names.push_back(name);
    }
    dos_sys.closedir(d);
    // The host lists a directory in no stable order; sorted, a run does the
    // same work in the same order every time.
    std::sort(names.begin(), names.end());
    if (names.empty())
        dos_fail(DOSERR_FILE_NOT_FOUND);
    return names;
}
