// dvx_text: the two help pages of /?.
#include "dirvelox.h"

// Prints the switch list and the examples for /?, one string at a time through the console
// library. The text sits in two constant arrays, and a shared routine clears the screen, prints a
// centred title and then the strings it is handed. The switch code calls in here while still
// walking the command line and then ends the run with bye(23), so switches left of /? have already
// been carried out and those right of it are not reached.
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

// Each string ends in its own newline, and lines can be added or removed without adjusting a count
// anywhere.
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

static void ShowPage(const char* title, const char* const* lines, std::size_t count) {
    con_clrscr();
    con_print(CenterText(Format("%s HELP SCREEN, PAGE %s", DVX_NAME, title)));
    for (std::size_t i = 0; i < count; i++) con_print(lines[i]);
    // Pushes the page out before Help() waits for a key, so the prompt in its last line is visible
    // by then.
    con_flush();
}

void Help() {
    // Array bytes over pointer bytes gives the number of strings, here 20; inside ShowPage() the
    // array is only a pointer and its length is lost.
    ShowPage("ONE", PageOne, sizeof PageOne / sizeof *PageOne);
    // Pages that go to a pipe or a pager are read there, not on a screen
    // that waits to be turned.
    if (con_is_terminal()) kb_wait();
    ShowPage("TWO", PageTwo, sizeof PageTwo / sizeof *PageTwo);
}
