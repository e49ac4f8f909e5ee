// The clock: local time, and dates written with English month names
// whatever the locale says.
#include <cstdio>
#include <cstdlib>

#include "dos/dos.h"
#include "dos/syscall.h"

static const char* const month_names[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Without TZ, the C library looks at the zone file again at every mktime
// (a stat a call, for every date the pass converts); naming the same file
// in TZ makes it read the zone once, with the same result.
void dos_clock_init() {
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
}

long long dos_monotonic_ms() {
    struct timespec ts;
    if (dos_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long dos_time() { return static_cast<long long>(dos_sys.time(nullptr)); }

long long dos_now_ns() {
    struct timespec now {};
    if (dos_sys.clock_gettime(CLOCK_REALTIME, &now) != 0) return dos_time() * 1000000000LL;
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

DosDateTime dos_localtime(long long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    DosDateTime dt{1970, 1, 1, 0, 0, 0};
    if (!localtime_r(&tt, &tm))
        return dt;
    dt.year = tm.tm_year + 1900;
    dt.month = tm.tm_mon + 1;
    dt.day = tm.tm_mday;
    dt.hour = tm.tm_hour;
    dt.minute = tm.tm_min;
    dt.second = tm.tm_sec;
    return dt;
}

// mktime's -1 is also a real second (the last of 1969 east of Greenwich),
// so the answer is checked against the normalised fields.
static bool host_mktime(const DosDateTime& dt, long long& t) {
    struct tm tm {};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    tm.tm_isdst = -1;
    time_t r = mktime(&tm);
    if (r == static_cast<time_t>(-1) &&
        !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31 &&
          tm.tm_hour == 23 && tm.tm_min == 59 && tm.tm_sec == 59))
        return false;
    t = static_cast<long long>(r);
    return true;
}

static bool same_time(const DosDateTime& a, const DosDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// mktime reads the time zone afresh at every call, and a pass asks the same
// question for every bad date within a second: the last answer is kept.
bool dos_mktime(const DosDateTime& dt, long long& t) {
    static DosDateTime asked;
    static long long answer = 0;
    static bool valid = false, known = false;
    if (!known || !same_time(dt, asked)) {
        valid = host_mktime(dt, answer);
        asked = dt;
        known = true;
    }
    if (valid)
        t = answer;
    return valid;
}

static void put_number(std::string& out, int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    out += text;
}

// A conversion it does not know is copied as it stands.
std::string dos_strftime(const char* fmt, long long t) {
    DosDateTime dt = dos_localtime(t);
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'B': out += month_names[dt.month - 1]; break;
        case 'b': out.append(month_names[dt.month - 1], 3); break;
        case 'd': put_number(out, dt.day, 2); break;
        case 'm': put_number(out, dt.month, 2); break;
        case 'Y': put_number(out, dt.year, 4); break;
        case 'y': put_number(out, ((dt.year % 100) + 100) % 100, 2); break;
        case 'H': put_number(out, dt.hour, 2); break;
        case 'M': put_number(out, dt.minute, 2); break;
        case 'S': put_number(out, dt.second, 2); break;
        case '%': out += '%'; break;
        default:
            out += '%';
            out += *p;
            break;
        }
    }
    return out;
}

long long dos_ticks_ms() { return dos_monotonic_ms(); }
