// The screen writer and the processing screen: every text of the screen goes
// through dcrlt, either into the video page (DIRECT) or through the console
// library's positioned, coloured output (/B).
//
// A field update costs a copy into the page; ScreenShow() puts the page on
// the terminal when it is due, so thousands of entries a second do not mean
// thousands of terminal writes.
#include <cstring>

#include "dirvelox.h"

namespace {

const char kBanner[] = "A MORVANE RELEASE!";

// The text of a record field of `size` bytes: a field that fills its array
// has no NUL, and nothing past the field is read.
std::string FieldText(const char* field, std::size_t size) {
    const void* nul = std::memchr(field, 0, size);
    const std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field)
            : size;
    return std::string(field, len);
}

}  // namespace

// ---- Screen writer ----------------------------------------------------------
void direct_write(std::uint8_t attr, std::uint8_t x, std::uint8_t y,
                  const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    const std::string text = VFormat(s, ap);
    va_end(ap);
    vid_store(attr, x, y, text);
}

void dcrlt(std::uint8_t direct, std::uint8_t color, std::uint8_t row,
           std::uint8_t line, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    const std::string formatted = VFormat(text, ap);
    va_end(ap);
    // The formatted text is never a format again: a "%" in a name stays.
    if (direct) {
        direct_write(color, static_cast<std::uint8_t>(row - 1),
                     static_cast<std::uint8_t>(line - 1), "%s",
                     formatted.c_str());
    } else {
        con_textcolor(color);
        con_gotoxy(row, line);
        con_puts(formatted);
    }
}

// ---- Processing screen -------------------------------------------------------
void DrawProcessingScreen(const std::string& cls, long numdirs) {
    con_clrscr();
    con_cursor(false);

    dcrlt(DIRECT, 12, 1, 1, "%s is now processing your file entries!",
          DVX_NAME);
    dcrlt(DIRECT, 14, 1, 2,
          "WWIV file area maintenance -- lists checked and rebuilt");
    dcrlt(DIRECT, 5, 1, 3, "Command line switches used:");
    // Cut at the end of its line: it would run into the directory line.
    dcrlt(DIRECT, 13, 29, 3, "%s", cls.substr(0, VID_COLS - 28).c_str());
    dcrlt(DIRECT, 2, 1, 4, "DIRECTORY:");
    dcrlt(DIRECT, 3, 1, 5, "     FILE:");
    dcrlt(DIRECT, 4, 60, 5, "(   of   )");
    dcrlt(DIRECT, 12, 61, 5, "000");
    dcrlt(DIRECT, 12, 66, 5, "000");
    dcrlt(DIRECT, 5, 60, 4, "(   of   )");
    dcrlt(DIRECT, 13, 66, 4, "%03ld", numdirs);

    const std::uint8_t col = center(kBanner, 80);
    for (std::uint8_t c = 0; c < 16; ++c) {
        dcrlt(DIRECT, c, col, 6, "%s", kBanner);
        // Each frame must reach the terminal before its wait.
        if (DIRECT)
            vid_show(true);
        else
            con_flush();
        con_delay(100);
    }
}

void ShowDirectory(const char* name41, long index) {
    dcrlt(DIRECT, 10, 12, 4, "%-40s",
          FieldText(name41, sizeof DirectoryRec{}.name).c_str());
    dcrlt(DIRECT, 13, 61, 4, "%03ld", index);
}

void ShowQuietLine(bool quiet) {
    if (quiet)
        dcrlt(DIRECT, 15, 1, 7, "{%s is now in QUIET mode!}", DVX_NAME);
    else
        dcrlt(DIRECT, 15, 1, 7, "%50s", "");
}

void ShowEntry(const char* filename13, long number, long count) {
    dcrlt(DIRECT, 11, 12, 5, "%-14s",
          FieldText(filename13, sizeof UploadsRec{}.filename).c_str());
    dcrlt(DIRECT, 12, 61, 5, "%03ld", number);
    dcrlt(DIRECT, 12, 66, 5, "%03ld", count);
}

bool ScreenLive() { return con_is_terminal(); }

void ScreenShow() {
    if (DIRECT)
        vid_show(false);
    else
        con_flush();
}

void ScreenEnd() {
    if (DIRECT) vid_show(true);
    con_cursor(true);
    con_flush();
}
