// The video page: 80x25 cells of character and attribute that the program
// writes into as DOS programs write into text-mode video memory, and the
// drawing of that page on a terminal with ANSI/VT sequences.
//
// The terminal gets only the cells that changed since it was last drawn, and
// no more often than about 30 times a second, so the pass can update its
// fields for every entry at the cost of a cell copy.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dos/term.h"

namespace {

constexpr int kCells = VID_COLS * VID_ROWS;
constexpr std::uint16_t kBlank = 0x0720;  // a blank in light grey, as DOS clears
constexpr long long kShowIntervalNs = 33000000;  // about 30 pictures a second

std::uint16_t page[kCells];
// What the terminal shows; not valid until the screen has been cleared.
std::uint16_t shown[kCells];
bool shown_valid = false;
bool page_ready = false;
long long last_show_ns = -1;

void ensure_page() {
    if (page_ready) return;
    for (auto& c : page) c = kBlank;
    page_ready = true;
}

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Code page 437, every byte with its screen glyph (0 shows as a blank).
const std::uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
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

void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void put_cup(std::string& out, int x, int y) {
    out += "\x1b[";
    out += std::to_string(y + 1);
    out += ';';
    out += std::to_string(x + 1);
    out += 'H';
}

bool term_is_dumb() {
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") == 0;
}

}  // namespace

// ---- Glyphs ---------------------------------------------------------------------
void term_glyph(std::string& out, unsigned char c) { put_utf8(out, kCp437[c]); }

std::string term_glyphs(const std::string& cp437, bool keep_layout) {
    std::string out;
    out.reserve(cp437.size());
    for (unsigned char c : cp437) {
        if (keep_layout && (c == '\n' || c == '\r' || c == '\t' || c == '\b'))
            out += static_cast<char>(c);
        else
            term_glyph(out, c);
    }
    return out;
}

// ---- Attributes -----------------------------------------------------------------
bool vid_colour() {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour && *no_colour) return false;
    return !term_is_dumb();
}

std::string term_sgr(unsigned attr) {
    static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    const unsigned fg = attr & 0x0F;
    const unsigned bg = (attr >> 4) & 0x07;
    std::string s = "\x1b[0";
    if (vid_colour()) {
        s += fg >= 8 ? ";9" : ";3";
        s += kAnsi[fg & 7];
        // Black stays the terminal's own background.
        if (bg != 0) {
            s += ";4";
            s += kAnsi[bg];
        }
    } else {
        if (term_is_dumb()) return std::string();
        if (fg == 0 || fg == 8)
            s += ";2";
        else if (fg > 8)
            s += ";1";
        if (bg != 0) s += ";7";
    }
    s += 'm';
    return s;
}

// ---- The page -------------------------------------------------------------------
void vid_store(unsigned attr, int x, int y, const std::string& text) {
    ensure_page();
    if (x < 0 || y < 0 || x >= VID_COLS || y >= VID_ROWS) return;
    std::size_t i = static_cast<std::size_t>(y) * VID_COLS + x;
    const std::uint16_t high = static_cast<std::uint16_t>((attr & 0xFF) << 8);
    for (unsigned char c : text) {
        if (i >= static_cast<std::size_t>(kCells)) break;
        page[i++] = high | c;
    }
}

std::uint16_t vid_cell(int x, int y) {
    ensure_page();
    if (x < 0 || y < 0 || x >= VID_COLS || y >= VID_ROWS) return 0;
    return page[y * VID_COLS + x];
}

void vid_clear() {
    for (auto& c : page) c = kBlank;
    page_ready = true;
}

// The console writes at the cursor: the terminal gets the text from the
// console itself, so the page and what is shown take it alike. Stops at the
// page's last cell.
void vid_mirror_store(unsigned attr, int x, int y, const std::string& text,
                      int& end_x, int& end_y, std::size_t& stored) {
    ensure_page();
    stored = 0;
    end_x = x;
    end_y = y;
    if (x < 0 || y < 0 || x >= VID_COLS || y >= VID_ROWS) return;
    std::size_t i = static_cast<std::size_t>(y) * VID_COLS + x;
    const std::uint16_t high = static_cast<std::uint16_t>((attr & 0xFF) << 8);
    for (unsigned char c : text) {
        if (i >= static_cast<std::size_t>(kCells)) break;
        page[i] = high | c;
        shown[i] = page[i];
        ++i;
        ++stored;
    }
    end_x = static_cast<int>(i % VID_COLS);
    end_y = static_cast<int>(i / VID_COLS);
}

// The terminal has just been cleared.
void vid_mirror_clear() {
    vid_clear();
    for (auto& c : shown) c = kBlank;
    shown_valid = true;
}

void vid_show(bool force) {
    ensure_page();
    if (!term_stdout_tty()) return;
    const long long now = monotonic_ns();
    if (!force && last_show_ns >= 0 && now - last_show_ns < kShowIntervalNs)
        return;
    last_show_ns = now;

    std::string out;
    int at = -1;          // the cell the terminal's cursor is on, -1 unknown
    int attr = -1;        // the attribute last set, -1 none
    for (int i = 0; i < kCells; ++i) {
        if (shown_valid && page[i] == shown[i]) continue;
        const int cell_attr = page[i] >> 8;
        if (at != i) put_cup(out, i % VID_COLS, i / VID_COLS);
        if (cell_attr != attr) {
            out += term_sgr(static_cast<unsigned>(cell_attr));
            attr = cell_attr;
        }
        term_glyph(out, static_cast<unsigned char>(page[i] & 0xFF));
        shown[i] = page[i];
        // After the last column the terminal waits to wrap: place anew.
        at = (i % VID_COLS == VID_COLS - 1) ? -1 : i + 1;
    }
    shown_valid = true;
    if (out.empty()) return;

    // Direct writes move neither the cursor nor the console's colour.
    const TermConsole& con = term_console();
    out += con.attr_set ? term_sgr(con.attr) : std::string("\x1b[0m");
    if (con.known) put_cup(out, con.x, con.y);
    term_out(out);
    term_page_drawn = 1;
    term_flush();
}
