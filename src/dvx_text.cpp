// dvx_text: the two help pages of /? and the usage that --help prints.
#include "dirvelox.h"

// Rows of the first /? page, printed by ShowPage in this order. Each string carries its own line
// breaks, since ShowPage adds none: a row without its "\n" would run into the next. The last row
// holds the key prompt, so it must stay at the end, just before Help waits. This is text only.
// CarryOut decides what a switch does, so a letter added here also needs its case there, and its
// line in Usage for --help.
static const char* const PageOne[] = {
    "\n\n/?            This help screen\n",
    "/2            Run Dirvelox in file sharing mode.\n",
    "/A{filename}  Make inclusion file - includes all directories.\n",
    "/B            Use BIOS screen writes - for compatibility\n",
    "/C{arc.ext.}  Specify archiver for making backups.\n",
    "/C!           Do not make archive backups.\n",
    "/D            Fix the upload date field.\n",
    "/F{filename}  Changes specific file's upload date\n",
    "/I{filename}  Use inclusion file.\n",
    "/L            Disable DIRVELOX.LOG entries.\n",
    "/RA{filename} Report all files that need fixed.\n",
    "/RD{filename} Report files with dates that need fixing.\n",
    "/RS{filename} Report files with size that needs fixing.\n",
    "/RU{filename} Report files with uploader field that needs fixing.\n",
    "/S            Fix file's size to match with DOS's.\n",
    "/U{usernum}   Update uploader field.\n",
    "/W{workdisk}  Set a work disk for Dirvelox\n",
    "/Z            Zero out all files' number of downloads fields\n",
    "\nAll switches with {} indicate an option -- if not specified, there\n",
    "will be a default.  Press any key.\n",
};

// Rows of the second page, under the same rules as PageOne. It ends without a key prompt because
// nothing waits after it. The values in the examples follow their letter directly, as CarryOut
// reads them: "/U345" gives the letter U and the parameter "345".
static const char* const PageTwo[] = {
    "\nEXAMPLES:\n",
    "DIRVELOX\n",
    " -- Update ALL files' WWIV file size, if different from DOS's.\n",
    "DIRVELOX /2 /U345 /C!\n",
    " -- Update all files' WWIV file size, if different from DOS's, use file\n",
    "    sharing, update uploader field and user user number 345 as uploader\n",
    "    and do NOT make any archival backups.\n",
    "DIRVELOX /RA /U /S! /D /F\n",
    " -- Make a report of all files that have descrepancies in the uploader, date\n",
    "    and size files to DIRVELOX.RPT, fix uploader field, do not change file's\n",
    "    WWIV file size, fix date field, change the file's date field - if that\n",
    "    file appears in DIRVELOX.FIL - and according to DIRVELOX.FIL.\n",
};

// Prints one page: title first, then the rows as they stand. The array arrives here as a bare
// pointer, so its length is lost and the caller must pass it. A count that is too large would read
// past the table.
static void ShowPage(const char* title, const char* const* lines, std::size_t count) {
    // Clearing comes first, so on a screen each page replaces the one before it. That is why Help
    // has to pause between the two.
    con_clrscr();
    con_print(CenterText(Format("%s HELP SCREEN, PAGE %s", DVX_NAME, title)));
    for (std::size_t i = 0; i < count; i++) con_print(lines[i]);
    // Pushes the page out before control goes back to Help, so that the reader has the text and
    // its prompt when the wait for a key begins.
    con_flush();
}

// Shows both pages and returns. The ending belongs to the caller: CarryOut logs the switch and
// ends the run with code 23, which TellStderr does not report as a failure. Switches are carried
// out in order, so those given before /? have already taken effect.
void Help() {
    // The count is worked out from the array itself, so a row can be added without changing a
    // number here: with 8-byte pointers, 160 / 8 gives 20 rows.
    ShowPage("ONE", PageOne, sizeof PageOne / sizeof *PageOne);
    // Pages that go to a pipe or a pager are read there, not on a screen
    // that waits to be turned.
    if (con_is_terminal()) kb_wait();
    ShowPage("TWO", PageTwo, sizeof PageTwo / sizeof *PageTwo);
}

// ------------------------------------------------------------------ --help

// Each switch on one line, as it behaves on this system; the man page has
// the rest.
static const char* const Usage[] = {
    "Run from the BBS's main directory (the one with config.json or CHAIN.TXT).\n",
    "Checks every area list (*.DIR) against the files on disk. Switches fix and\n",
    "report; with none, the lists are checked and logged, and none is changed.\n",
    "Switches begin with \"/\", are read in order and take their value directly\n",
    "after the letter (/IAREAS.INC).\n",
    "\n",
    "Switches:\n",
    "  /2             shared-file mode (the BBS's files are always shared here)\n",
    "  /A[FILE]       write an inclusion file of every area (DIRVELOX.INC), end\n",
    "  /B             draw the progress display with plain console output\n",
    "  /C[EXT]        back up with the archiver for EXT: ZIP (default), 7Z, ARJ\n",
    "  /C!            make no backup archive\n",
    "  /D             fix upload dates that are not MM/DD/YY (today's date)\n",
    "  /F[FILE]       set the dates that the date-change file gives (DIRVELOX.FIL)\n",
    "  /I[FILE]       work only on the areas of the inclusion file (DIRVELOX.INC)\n",
    "  /L             write no further lines into DIRVELOX.LOG\n",
    "  /Q             quiet: no updates of the progress display\n",
    "  /RA[FILE]      report every discrepancy (DIRVELOX.RPT); alone: report only\n",
    "  /RD[FILE]      report dates that need fixing\n",
    "  /RS[FILE]      report sizes that differ from the file's\n",
    "  /RU[FILE]      report uploaders that need fixing\n",
    "  /S             set each entry's size to its file's (not in areas with 0x40)\n",
    "  /U[NUMBER]     give entries without an uploader this user of USER.LST (1)\n",
    "  /WDIR          build the rewritten lists in DIR (an absolute path)\n",
    "  /Z             zero every entry's download count\n",
    "  /?             show the two old help screens, end with code 23\n",
    "\n",
    "Options:\n",
    "  --add-new      make the files of an area's directory that no list names into\n",
    "                 entries, as uploads; see dirvelox(1) for what it refuses\n",
    "  --chain PATH   read the DATA directory from line 18 of PATH (a node's\n",
    "                 chain.txt) instead of CHAIN.TXT; also --chain=PATH\n",
    "  --dry-run      go through the run with these switches and write nothing but\n",
    "                 the log and the report: see what it would change\n",
    "  --force        with --undo: a list changed since the run gets its copy back\n",
    "  -h, --help     print this text and end\n",
    "  --json FILE    write an account of the run in JSON to FILE at its end;\n",
    "                 also --json=FILE\n",
    "  --keep-backups N\n",
    "                 keep the newest N dated generations of the backup archive,\n",
    "                 0-999 (7); also --keep-backups=N\n",
    "  --remove-missing[=all]\n",
    "                 leave out the entries whose files are gone; never in CD-ROM,\n",
    "                 offline or half-gone areas (=all: in half-gone ones too)\n",
    "  --undo         put back the lists the run of the current backup archive (of\n",
    "                 /C<ext>) replaced, keeping lists changed since; with --dry-run\n",
    "                 say what it would put back\n",
    "  --uploader N   the user of USER.LST whose uploads --add-new's entries are\n",
    "                 (1); also --uploader=N\n",
    "  --version      print the program's name and version and end\n",
    "\n",
    "Environment:\n",
    "  COMSPEC            the shell that runs the archivers (default /bin/sh)\n",
    "  DVX_ADD_AFTER      seconds a file must rest before --add-new adds it (600)\n",
    "  DVX_DRIVE_<letter> the directory that a drive letter stands for (C:\\DATA)\n",
    "  DVX_LOCK_WAIT      seconds to wait for a locked area list, 0-3600 (10)\n",
    "  DVX_STAT_THREADS   threads that ask for files' status ahead, 0-64 (adapts)\n",
    "\n",
    "The exit codes and what each ending says are listed in dirvelox(1), under\n",
    "EXIT STATUS; every run writes its reasons into DIRVELOX.LOG.\n",
};

// Prints the --help text in one go, with no clearing of the screen and no wait for a key, then
// returns to its caller.
void LinuxHelp() {
    const char* name = ProgramName.c_str();
    con_print(Format("Usage: %s [SWITCH]... [--chain PATH] [--dry-run] [--json FILE] [--remove-missing]\n", name));
    // The undo has its own form because it takes other arguments: ReadUndoSwitches heeds only /C
    // and logs the rest as ignored, and RefuseLoneForce turns down --force without --undo. For
    // example, "/C7Z --undo" takes back the run of DVX-BU.7Z.
    con_print(Format("       %s [/C<ext>] --undo [--force] [--dry-run]\n", name));
    // The second line break leaves a blank line between these forms and the first row of Usage.
    con_print(Format("       %s --help | -h | --version\n\n", name));
    // Usage is still a whole array here, so the loop finds its end without a count, unlike
    // ShowPage.
    for (const char* line : Usage) con_print(line);
    con_flush();
}
