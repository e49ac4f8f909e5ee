// The video page: 80x25 cells of character and attribute that the program
// writes into as DOS programs write into text-mode video memory, and the
// drawing of that page on a terminal with ANSI/VT sequences.
//
// The terminal gets only the cells that changed since it was last drawn, and
// no more often than about 30 times a second, so the pass can update its
// fields for every entry at the cost of a cell copy.
#include <iconv.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dos/term.h"

void dos_put_utf8(std::string& out, unsigned cp) {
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

// The glyphs of the control bytes and of 0x7F: the PC shows these as
// pictures, and sending the bytes themselves would steer the terminal.
const std::uint16_t kControlGlyphs[33] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x2302,
};

// Code page 437 as UTF-8, every byte with its screen glyph; the upper half
// from the C library's IBM437 table, built once.
std::string glyph[256];

void build_glyphs() {
    for (int c = 0; c < 32; ++c) dos_put_utf8(glyph[c], kControlGlyphs[c]);
    for (int c = 32; c < 127; ++c) glyph[c] = std::string(1, static_cast<char>(c));
    dos_put_utf8(glyph[127], kControlGlyphs[32]);
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    for (int c = 128; c < 256; ++c) {
        char in = static_cast<char>(c);
        char out[8];
        char* inp = &in;
        char* outp = out;
        std::size_t inleft = 1, outleft = sizeof out;
        if (cd != reinterpret_cast<iconv_t>(-1) &&
            iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1))
            glyph[c].assign(out, sizeof out - outleft);
        else
            glyph[c] = "?";  // no conversion table on this system
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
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
void term_glyph(std::string& out, unsigned char c) {
    static const bool ready = (build_glyphs(), true);
    (void)ready;
    out += glyph[c];
}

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
