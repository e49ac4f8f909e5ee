// The video page on a terminal: only changed cells are sent, code page 437
// arrives as UTF-8, no byte of a text reaches the terminal as a control code,
// and off a terminal nothing but the plain console lines is written.
#include <stdlib.h>

#include "dirvelox.h"
#include "term_test.h"

namespace {

// Standard output on the pty's terminal side.
void StdoutTo(const tt::Pty& pty) { ::dup2(pty.slave, STDOUT_FILENO); }

TEST(VideoPage, ChangedCellsAreDrawnWithPositionColourAndGlyph) {
    TT_IN_CHILD({
        ::unsetenv("NO_COLOR");
        ::setenv("TERM", "xterm", 1);
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        StdoutTo(pty);
        con_clrscr();
        vid_store(12, 10, 3, "A\xC9\x1b");
        vid_show(true);
        const std::string out = pty.Drain();
        tt::Check(tt::Has(out, "\x1b[H\x1b[2J"), "screen cleared: " + tt::Shown(out));
        // Line 4, column 11: light red, then A, a double corner, an arrow
        // where the page holds ESC.
        tt::Check(tt::Has(out, "\x1b[4;11H\x1b[0;91mA\xE2\x95\x94\xE2\x86\x90"),
                  "cells drawn: " + tt::Shown(out));
        // The cursor goes back where the console left it.
        const std::string tail = "\x1b[0m\x1b[1;1H";
        tt::Check(out.size() >= tail.size() &&
                      out.compare(out.size() - tail.size(), tail.size(), tail) == 0,
                  "cursor and colour back: " + tt::Shown(out));

        // One cell changed: one cell sent.
        vid_store(12, 11, 3, "B");
        vid_show(true);
        const std::string again = pty.Drain();
        tt::Check(tt::Has(again, "\x1b[4;12H\x1b[0;91mB\x1b[0m"), "the one cell: " + tt::Shown(again));
        tt::Check(!tt::Has(again, "A"), "unchanged cells not sent: " + tt::Shown(again));

        // Nothing changed: nothing sent.
        vid_show(true);
        tt::Check(pty.Drain().empty(), "no change, no output");
    });
}

TEST(VideoPage, UpdatesBetweenShowsAreHeldBackUntilDueOrForced) {
    TT_IN_CHILD({
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        StdoutTo(pty);
        con_clrscr();
        vid_store(7, 0, 0, "x");
        vid_show(true);
        vid_store(7, 1, 0, "y");
        vid_show(false);  // straight after a show: not yet due
        const std::string first = pty.Drain();
        tt::Check(tt::Has(first, "x") && !tt::Has(first, "y"), "held back: " + tt::Shown(first));
        vid_show(true);
        tt::Check(tt::Has(pty.Drain(), "y"), "forced show draws it");
    });
}

TEST(VideoPage, WithoutColourAttributesBecomeBoldDimOrPlain) {
    TT_IN_CHILD({
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("TERM", "xterm", 1);
        tt::Check(!vid_colour(), "NO_COLOR means monochrome");
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        StdoutTo(pty);
        con_clrscr();
        vid_store(15, 0, 0, "W");
        vid_store(8, 0, 1, "D");
        vid_store(2, 0, 2, "P");
        vid_show(true);
        const std::string out = pty.Drain();
        tt::Check(tt::Has(out, "\x1b[0;1mW"), "white is bold: " + tt::Shown(out));
        tt::Check(tt::Has(out, "\x1b[0;2mD"), "dark grey is dim: " + tt::Shown(out));
        tt::Check(tt::Has(out, "\x1b[0mP"), "green is plain: " + tt::Shown(out));
        tt::Check(!tt::Has(out, "\x1b[0;9") && !tt::Has(out, "\x1b[0;3"),
                  "no colour: " + tt::Shown(out));

        ::unsetenv("NO_COLOR");
        ::setenv("TERM", "dumb", 1);
        tt::Check(!vid_colour(), "TERM=dumb means monochrome");
    });
}

TEST(Console, OffATerminalOnlyThePlainLinesAreWritten) {
    TT_IN_CHILD({
        int p[2];
        if (::pipe(p) != 0) ::_exit(2);
        ::dup2(p[1], STDOUT_FILENO);
        ::close(p[1]);
        tt::Check(!con_is_terminal(), "a pipe is no terminal");
        DIRECT = 0;
        DrawProcessingScreen("/B ", 2);
        ShowEntry("A.ZIP", 1, 1);
        ScreenEnd();
        DIRECT = 1;
        DrawProcessingScreen("", 2);
        ShowDirectory("Area", 0);
        ScreenEnd();
        con_print("MOVING \x1b.\n");
        con_restore();
        con_flush();
        ::close(STDOUT_FILENO);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        // The plain line stands as given, byte for byte.
        tt::Check(out == "MOVING \x1b.\n", "only the plain line: " + tt::Shown(out));
        // The page still holds the screen.
        tt::Check((vid_cell(11, 3) & 0xFF) == 'A', "page written");
    });
}

TEST(Console, OnATerminalTheConsoleWayPlacesAndColoursEachText) {
    TT_IN_CHILD({
        ::unsetenv("NO_COLOR");
        ::setenv("TERM", "xterm", 1);
        tt::Pty pty;
        if (!pty.Open()) ::_exit(3);
        StdoutTo(pty);
        con_clrscr();
        dcrlt(0, 13, 66, 4, "%03ld", 7L);
        dcrlt(0, 10, 12, 5, "%s", "NAME\x07");
        con_flush();
        const std::string out = pty.Drain();
        tt::Check(tt::Has(out, "\x1b[0;95m\x1b[4;66H007"), "total placed: " + tt::Shown(out));
        // BEL in a name shows as its glyph, it does not ring.
        tt::Check(tt::Has(out, "\x1b[0;92m\x1b[5;12HNAME\xE2\x80\xA2"),
                  "name placed: " + tt::Shown(out));
        // The page took the same texts, so a later show sends nothing.
        vid_show(true);
        tt::Check(pty.Drain().empty(), "page and terminal agree");
        con_restore();
        tt::Check(tt::Has(pty.Drain(), "\x1b[0m"), "colours reset at the end");
    });
}

}  // namespace
