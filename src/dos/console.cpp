// The console library: positioned, coloured output on standard output, the
// screen clear, the cursor shape, the delay, and the plain console lines.
//
// On a terminal the positioned texts also go into the video page, as BIOS
// writes land in video memory, so the page always holds what the screen
// shows. When standard output is not a terminal (a log, a pipe, cron), no
// escape sequence is written, the positioned screen texts are left out and
// delays do not wait; plain console lines are still printed.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "dos/dos.h"
#include "dos/syscall.h"
#include "dos/term.h"

volatile std::sig_atomic_t term_cursor_hidden = 0;
volatile std::sig_atomic_t term_colour_set = 0;
volatile std::sig_atomic_t term_page_drawn = 0;

namespace {

constexpr std::size_t kFlushAt = 4096;

void at_exit_restore() { con_restore(); }

std::string& out_buffer() {
    static std::string buffer;
    static bool registered = false;
    if (!registered) {
        // Registered after the buffer exists, so it runs before the
        // buffer goes away.
        registered = true;
        std::atexit(at_exit_restore);
    }
    return buffer;
}

}  // namespace

// ---- Standard output --------------------------------------------------------
bool term_stdout_tty() {
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty;
}

bool con_is_terminal() { return term_stdout_tty(); }

TermConsole& term_console() {
    static TermConsole console;
    return console;
}

void term_out(const std::string& bytes) {
    std::string& buffer = out_buffer();
    buffer += bytes;
    if (buffer.size() >= kFlushAt) term_flush();
}

void term_out(const char* bytes) { term_out(std::string(bytes)); }

void term_flush() {
    std::string& buffer = out_buffer();
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = dos_retry([&] {
            return dos_sys.write(STDOUT_FILENO, buffer.data() + done,
                                 buffer.size() - done);
        });
        // A console that is gone (hang-up, closed pipe) takes nothing more.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    buffer.clear();
}

// ---- The console library ------------------------------------------------------
void con_clrscr() {
    TermConsole& con = term_console();
    con.x = 0;
    con.y = 0;
    con.known = true;
    if (!term_stdout_tty()) {
        vid_clear();
        return;
    }
    term_out("\x1b[H\x1b[2J");
    vid_mirror_clear();
}

void con_cursor(bool visible) {
    if (!term_stdout_tty()) return;
    term_out(visible ? "\x1b[?25h" : "\x1b[?25l");
    term_cursor_hidden = visible ? 0 : 1;
}

void con_textcolor(int colour) {
    TermConsole& con = term_console();
    con.attr = (con.attr & 0x70) | (static_cast<unsigned>(colour) & 0x0F);
    con.attr_set = true;
    if (!term_stdout_tty()) return;
    term_out(term_sgr(con.attr));
    term_colour_set = 1;
}

void con_gotoxy(int col, int line) {
    TermConsole& con = term_console();
    if (col < 1) col = 1;
    if (col > VID_COLS) col = VID_COLS;
    if (line < 1) line = 1;
    if (line > VID_ROWS) line = VID_ROWS;
    con.x = col - 1;
    con.y = line - 1;
    con.known = true;
    if (!term_stdout_tty()) return;
    term_out("\x1b[" + std::to_string(line) + ";" + std::to_string(col) + "H");
}

void con_puts(const std::string& text) {
    TermConsole& con = term_console();
    int end_x, end_y;
    std::size_t stored;
    vid_mirror_store(con.attr, con.x, con.y, text, end_x, end_y, stored);
    con.x = end_x;
    con.y = end_y;
    if (!term_stdout_tty()) return;
    // Only what fits the page: a text never scrolls the screen away.
    term_out(term_glyphs(text.substr(0, stored), false));
    if (con.y >= VID_ROWS) {
        con.x = VID_COLS - 1;
        con.y = VID_ROWS - 1;
        con.known = false;
    }
}

void con_delay(int ms) {
    if (!term_stdout_tty() || ms <= 0) return;
    term_flush();
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal caught inside the pass cuts the wait short; the pass sees it.
    nanosleep(&left, &left);
}

void con_print(const std::string& text) {
    if (term_stdout_tty()) {
        term_out(term_glyphs(text, true));
        term_console().known = false;
    } else {
        term_out(text);
    }
}

void con_flush() { term_flush(); }

void con_error(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = dos_retry([&] {
            return dos_sys.write(STDERR_FILENO, text.data() + done, text.size() - done);
        });
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void con_restore() {
    if (term_stdout_tty()) {
        if (term_colour_set) term_out("\x1b[0m");
        if (term_cursor_hidden) term_out("\x1b[?25h");
        term_colour_set = 0;
        term_cursor_hidden = 0;
        TermConsole& con = term_console();
        con.attr = 0x07;
        con.attr_set = false;
    }
    term_flush();
    kb_restore();
}
