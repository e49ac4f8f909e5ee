// Reading the log of a run line by line, with the clock taken out, and the
// lines every run writes: the opening pair and the shutdown block.
#ifndef DVX_TESTS_E2E_LOG_H
#define DVX_TESTS_E2E_LOG_H

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace e2e {

inline const std::string kFinalHint =
    "\n\n\n\n\n\n\nDirvelox v1.10 finished run -- check DIRVELOX.LOG for further information!\n";
inline const std::string kMonths =
    "(January|February|March|April|May|June|July|August|September|October|November|December)";

// The log's lines with the clock taken out: the opening line's date and time,
// the shutdown time and the memory figures. A month name that is not English
// is left alone, so the comparison shows it.
inline std::vector<std::string> Stamped(const std::string& log) {
    static const std::regex when(kMonths + " \\d\\d, \\d{4} at \\d\\d:\\d\\d\\.\\d\\d\\]$");
    static const std::regex shut("^>>> Shutting down Dirvelox v1\\.10 at \\d\\d:\\d\\d\\.\\d\\d$");
    static const std::regex mem("\\d+k \\(FCL\\) \\d+k \\(CL\\)$");
    std::vector<std::string> out;
    for (std::string l : Lines(log)) {
        l = std::regex_replace(l, when, "<when>]");
        l = std::regex_replace(l, shut, ">>> Shutting down Dirvelox v1.10 at <time>");
        l = std::regex_replace(l, mem, "<mem>");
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

}  // namespace e2e

#endif
