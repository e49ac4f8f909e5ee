// What the keyboard, the video page, the console and the signal handlers of
// the layer share: the output buffer of standard output, the terminal's
// state as the program has left it, and the restore that every way out
// (normal exit, atexit, a signal) performs.
//
// Only src/dos/ includes this header.
#ifndef DVX_DOS_TERM_H
#define DVX_DOS_TERM_H

#include <csignal>
#include <cstdint>
#include <string>

// ---- Standard output --------------------------------------------------------
// Output is collected and written in whole pieces, so a page update reaches
// the terminal in one write and console text keeps its order with it.
void term_out(const std::string& bytes);
void term_out(const char* bytes);
void term_flush();
// Whether standard output is a terminal (asked once).
bool term_stdout_tty();

// Code page 437 as UTF-8. Control codes show as their screen glyphs, so no
// byte of a name can reach the terminal as a control sequence; `keep_layout`
// lets line ends, carriage returns, tabs and backspaces through.
std::string term_glyphs(const std::string& cp437, bool keep_layout);
void term_glyph(std::string& out, unsigned char c);

// ---- Attributes ----------------------------------------------------------------
// The SGR sequence for a text-mode attribute (foreground in the low nibble,
// background in bits 4-6), in colour or monochrome as vid_colour() says;
// empty on a terminal that takes no attributes (TERM=dumb).
std::string term_sgr(unsigned attr);

// ---- State that a restore undoes ----------------------------------------------
// Set as the program changes the terminal; read by the signal handler, so
// they are sig_atomic_t.
extern volatile std::sig_atomic_t term_cursor_hidden;
extern volatile std::sig_atomic_t term_colour_set;
extern volatile std::sig_atomic_t term_page_drawn;  // the processing screen

// The console's cursor (0-based) and text attribute, which direct writes
// leave as they were.
struct TermConsole {
    int x = 0;
    int y = 0;
    bool known = false;
    unsigned attr = 0x07;
    bool attr_set = false;
};
TermConsole& term_console();

// The video page and what the terminal shows of it (video.cpp).
void vid_mirror_store(unsigned attr, int x, int y, const std::string& text,
                      int& end_x, int& end_y, std::size_t& stored);
void vid_mirror_clear();

// ---- The run's log (runlog.cpp) ---------------------------------------------------
// Writes the gathered log lines and then `last` (n bytes, its own line
// ends); async-signal-safe.
void log_flush_from_signal(const char* last, std::size_t n);

// ---- Keyboard (keyboard.cpp) ------------------------------------------------------
// Puts the saved terminal mode of standard input back; async-signal-safe.
void kb_restore_from_signal();

#endif
