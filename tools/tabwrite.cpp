// tabwrite: writes the archiver table DVFILES.DAT into the current directory.
//
//   tabwrite
//
// The table is a row of 51-byte records: a header whose AddCommand field
// holds the table's revision ("1") and whose ExtFileName holds the mark
// "tabwrite" (a table so marked is known to list the archivers installed
// when it was written, and is written anew when one is asked for that it
// lacks), then one record for each archiver found on PATH:
//
//   ZIP  zip -g -j DVX-BU FILE     unzip -o DVX-BU.ZIP      (Info-ZIP)
//   7Z   7z -mx1 a DVX-BU FILE     7z e -y DVX-BU.7Z
//   ARJ  arj -e a DVX-BU FILE      arj e -y DVX-BU.ARJ
//
// Each adds one file under its plain name (no directory stored) and extracts
// every file into the current directory, overwriting without asking. The add
// switches hold two characters, so further switches go with the program
// name: ARJ stores the path it is given unless told -e; zip's -g grows the
// archive in place instead of writing it anew for every list, so a call costs
// the same however many lists came before; 7z's -mx1 is its fastest method.
//
// The table is written whole or not at all: into a temporary file beside it,
// forced to disk, then renamed over the old table (a table named in another
// case is the one replaced). Exit status 0 when the table was written, 1 with
// a message on standard error when it could not be.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char* const kTable = "DVFILES.DAT";
const char* const kRevision = "1";
const char* const kMark = "tabwrite";

// ArchiveCommands: offset and size of each field.
constexpr std::size_t kRecordSize = 51;
struct FieldPos {
    std::size_t offset, size;
};
constexpr FieldPos kExtension{0, 4}, kExtFileName{4, 13}, kExtCommand{17, 6},
    kOverWrite{23, 6}, kAddFileName{29, 13}, kAddCommand{42, 3}, kUpDate{45, 6};

struct Archiver {
    const char* extension;
    const char* add_program;  // looked for on PATH
    const char* extract_program;
    const char* add_name;  // as written into the table
    const char* add_command;
    const char* extract_name;
    const char* overwrite;
};

const Archiver kArchivers[] = {
    {"ZIP", "zip", "unzip", "zip -g", "-j", "unzip", "-o"},
    {"7Z", "7z", "7z", "7z -mx1", "a", "7z", "e -y"},
    {"ARJ", "arj", "arj", "arj -e", "a", "arj", "e -y"},
};

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos) return false;
        from = colon + 1;
    }
}

// A text into its field; a text that does not fit with its NUL is a fault of
// this program's own table above.
void Put(std::string& rec, FieldPos f, const std::string& text) {
    if (text.size() >= f.size) {
        std::fprintf(stderr, "tabwrite: internal error: \"%s\" does not fit its field\n", text.c_str());
        std::exit(1);
    }
    rec.replace(f.offset, text.size(), text);
}

std::string Header() {
    std::string rec(kRecordSize, '\0');
    Put(rec, kExtFileName, kMark);
    Put(rec, kAddCommand, kRevision);
    return rec;
}

std::string Record(const Archiver& a) {
    std::string rec(kRecordSize, '\0');
    Put(rec, kExtension, a.extension);
    Put(rec, kExtFileName, a.extract_name);
    Put(rec, kExtCommand, "");
    Put(rec, kOverWrite, a.overwrite);
    Put(rec, kAddFileName, a.add_name);
    Put(rec, kAddCommand, a.add_command);
    Put(rec, kUpDate, "");
    return rec;
}

// The name the table has in this directory: an existing case variant is
// replaced rather than joined by a second table.
std::string TableName() {
    std::string name = kTable;
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) return name;
    DIR* d = ::opendir(".");
    if (!d) return name;
    std::string best;
    while (struct dirent* e = ::readdir(d))
        if (::strcasecmp(e->d_name, kTable) == 0 && (best.empty() || e->d_name < best)) best = e->d_name;
    ::closedir(d);
    return best.empty() ? name : best;
}

[[noreturn]] void Fail(const std::string& what, int err, const std::string& temp) {
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fprintf(stderr, "tabwrite: cannot write %s: %s: %s -- no table was written.\n", kTable,
                 what.c_str(), std::strerror(err));
    std::exit(1);
}

void WriteAll(int fd, const std::string& bytes, const std::string& temp) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("write " + temp, n < 0 ? errno : ENOSPC, temp);
        done += static_cast<std::size_t>(n);
    }
}

void WriteTable(const std::string& bytes) {
    std::string temp = std::string(".") + kTable + "." + std::to_string(static_cast<long>(::getpid())) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + temp, errno, "");
    WriteAll(fd, bytes, temp);
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        Fail("fsync " + temp, e, temp);
    }
    if (::close(fd) != 0) Fail("close " + temp, errno, temp);
    std::string target = TableName();
    if (::rename(temp.c_str(), target.c_str()) != 0) Fail("rename " + temp + " to " + target, errno, temp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr,
                     "usage: tabwrite\n"
                     "Writes the archiver table %s (revision %s) into the current directory,\n"
                     "with a record for each of zip/unzip, 7z and arj found on PATH.\n",
                     kTable, kRevision);
        return std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
    }
    std::string table = Header();
    std::string listed;
    for (const Archiver& a : kArchivers) {
        if (!OnPath(a.add_program) || !OnPath(a.extract_program)) continue;
        table += Record(a);
        listed += std::string(" ") + a.extension;
    }
    WriteTable(table);
    if (listed.empty())
        std::printf("tabwrite: wrote %s (revision %s) without archivers: none of zip/unzip, 7z, arj "
                    "is on PATH.\n",
                    kTable, kRevision);
    else
        std::printf("tabwrite: wrote %s (revision %s):%s\n", kTable, kRevision, listed.c_str());
    return 0;
}
