// Reading the log of a run line by line, with the clock taken out, and the
// lines every run writes: the opening pair and the shutdown block.
#ifndef DVX_TESTS_E2E_LOG_H
#define DVX_TESTS_E2E_LOG_H

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace e2e {

inline const std::string kFinalHint =
    "\n\n\n\n\n\n\nDirvelox v1.10 finished run -- check DIRVELOX.LOG for further information!\n";
// Whether `text` from `at` on is `shape`, where each '#' stands for a digit.
inline bool Shaped(const std::string& text, std::size_t at, const std::string& shape) {
    if (at > text.size() || text.size() - at != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[at + i];
        if (shape[i] == '#' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
}

// Where a line ends in an English date and time such as "December 20, 2026
// at 18:56.37]", or npos.
inline std::size_t ClockAt(const std::string& line) {
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    const std::string rest = " ##, #### at ##:##.##]";
    for (const char* m : months) {
        const std::string month = m;
        if (line.size() < month.size() + rest.size()) continue;
        std::size_t at = line.size() - rest.size() - month.size();
        if (line.compare(at, month.size(), month) == 0 && Shaped(line, at + month.size(), rest)) return at;
    }
    return std::string::npos;
}

// The log's lines with the clock taken out: the opening line's date and time,
// the shutdown time and the memory figures. A month name that is not English
// is left alone, so the comparison shows it.
inline std::vector<std::string> Stamped(const std::string& log) {
    const std::string shut = ">>> Shutting down Dirvelox v1.10 at ";
    std::vector<std::string> out;
    for (std::string l : Lines(log)) {
        std::size_t at = ClockAt(l);
        if (at != std::string::npos) l = l.substr(0, at) + "<when>]";
        if (l.rfind(shut, 0) == 0 && Shaped(l, shut.size(), "##:##.##")) l = shut + "<time>";
        // "...: 123k (FCL) 45k (CL)" at the end of the line.
        const std::string cl = "k (CL)", fcl = "k (FCL) ";
        if (l.size() > cl.size() && l.compare(l.size() - cl.size(), cl.size(), cl) == 0) {
            std::size_t i = l.size() - cl.size(), end = i;
            while (i > 0 && l[i - 1] >= '0' && l[i - 1] <= '9') --i;
            if (i < end && i >= fcl.size() && l.compare(i - fcl.size(), fcl.size(), fcl) == 0) {
                std::size_t j = i - fcl.size(), digits_end = j;
                while (j > 0 && l[j - 1] >= '0' && l[j - 1] <= '9') --j;
                if (j < digits_end) l = l.substr(0, j) + "<mem>";
            }
        }
        out.push_back(l);
    }
    return out;
}

inline std::vector<std::string> Opened() { return {"", "[Dirvelox log file opened: <when>]"}; }

inline std::vector<std::string> Shutdown(const std::string& reason, int code, long files = 0,
                                         long changed = 0) {
    return {">>> Shutting down Dirvelox v1.10 at <time>",
            "               Reason: " + reason,
            "                 Code: " + std::to_string(code),
            "Total Number of Files: " + std::to_string(files),
            " Total Number Changed: " + std::to_string(changed)};
}

inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Whether `lines` holds `line`.
inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when `want` appears in `lines` in this order (other lines between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    std::size_t k = 0;
    for (const auto& l : lines)
        if (k < want.size() && l == want[k]) ++k;
    return k == want.size();
}

// The lines one to a line, for a failure's message.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace e2e

#endif
