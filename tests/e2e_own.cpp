// The run's own files, as the sysop finds them: made 0600 whatever the
// umask, never written through what somebody else put at their names, a
// record or a marker that is not the program's own never obeyed, and the
// recovery's extraction kept inside a directory of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_log.h"

namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void TwoAreas(const e2e::Bbs& bbs) {
    for (const std::string n : {"UPLOADS", "GAMES"}) {
        bbs.AddArea(n, fx::AreaList({fx::Entry(n + ".ZIP", "A file", "01/05/95", "SYSOP #1", 0, 1, 0, 7)}));
        bbs.PutAreaFile(n, n + ".ZIP", 7);
    }
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) found.push_back(n);
    }
    return found;
}

// A backup of the data directory's lists, and the marker of a run that was
// cut off after it (older than the archive).
void InterruptedRun(const e2e::Bbs& bbs) {
    ASSERT_EQ(std::system(("cd " + Quoted(bbs.data) + " && zip -qj ../DVX-BU.ZIP *.DIR DIRS.DAT").c_str()), 0);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ZipRec()}));
    bbs.Put("DIRVELOX.BUP", "ZIP\r\nThis file is used for DIRVELOX crash recovery -- do *NOT* delete.\r\n\r\n");
    struct stat st;
    ASSERT_EQ(::stat((bbs.main + "DVX-BU.ZIP").c_str(), &st), 0);
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[0].tv_sec -= 5;
    times[1].tv_sec -= 5;
    ::utimensat(AT_FDCWD, (bbs.main + "DIRVELOX.BUP").c_str(), times, 0);
}

// ---- Made fresh, judged where found ---------------------------------------------------

// In a group-shared tree (umask 002) the marker, the record and the backup's
// list of areas are still the run's alone, as its archiver sees them; what
// lay at their names before is removed when it is a link, and put aside
// with an ERR line when it is anybody else's. A record left so is not the
// program's own: the run does its work, and ends with code 8.
TEST(OwnFiles, TheRunsOwnFilesAre0600WhateverTheUmaskAndWhatLayAtTheirNamesIsPutAsideOrRemoved) {
    struct Plant {
        const char* name;  // under the main directory, or the work disk for a work copy
        bool link;         // a link to a file outside (else a file its group may write)
        bool on_work;
    };
    const std::vector<Plant> plants = {
        {"DIRVELOX.WRK", false, false},
        {"($).($)", true, false},
        {"UPLOADS.DIR", false, true},
    };
    e2e::Bbs bbs;
    bbs.Chain();
    TwoAreas(bbs);
    // The archiver runs in the backup's own directory, inside the main one.
    bbs.Put("zipmodes", "#!/bin/sh\n(cd .. && stat -c '%a %n' DIRVELOX.BUP DIRVELOX.WRK '($).($)' >>modes)\nexec zip \"$@\"\n");
    ::chmod((bbs.main + "zipmodes").c_str(), 0755);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "unzip", "-o", "./zipmodes", "-j")}));
    const std::string outside = bbs.root + "outside";
    fx::WriteFile(outside, "not the run's");
    for (const Plant& p : plants) {
        std::string path = (p.on_work ? bbs.work : bbs.main) + p.name;
        if (p.link) {
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        } else {
            fx::WriteFile(path, "somebody's");
            ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
        }
    }
    const mode_t before = ::umask(002);
    e2e::RunResult r = e2e::Run(bbs, {"/S", "/W" + bbs.work});
    ::umask(before);
    EXPECT_EQ(r.code, 8) << r.Describe();
    EXPECT_TRUE(e2e::Contains(r.err, "DIRVELOX.WRK, the record of an earlier run, was not the program's own"))
        << r.err;
    EXPECT_TRUE(bbs.Has("DVX-BU.ZIP")) << "the run did its work";

    const std::string modes = bbs.Get("modes");
    EXPECT_EQ(e2e::CountOf(modes, "\n"), 9u) << modes;  // three names, three archiver runs
    EXPECT_EQ(e2e::CountOf(modes, "600 "), 9u) << modes;
    const std::string log = e2e::Log(bbs);
    EXPECT_EQ(fx::ReadFile(outside), "not the run's");
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        const std::string dir = p.on_work ? bbs.work : bbs.main;
        // /W takes its path in capitals, as DOS did.
        std::string work = bbs.work;
        for (char& ch : work) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string said_dir = p.on_work ? work : "";
        const std::string shown = said_dir + p.name;
        std::vector<std::string> aside = Named(dir, std::string(p.name) + ".");
        if (p.link) {
            EXPECT_TRUE(e2e::HasLine(log, "ERR: " + shown + " was a symbolic link -- it is removed, never followed."))
                << log;
            EXPECT_TRUE(aside.empty());
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fx::ReadFile(dir + aside[0]), "somebody's");
        EXPECT_TRUE(e2e::HasLine(log, "ERR: " + shown + " was writable by its group or others, not a file of this "
                                      "program's own -- it is put aside as " + said_dir + aside[0] + "."))
            << log;
    }
}

// A marker that somebody else may have written starts no recovery: it is
// put aside (a link removed), the run ends with code 8, and the next start
// is an ordinary run.
TEST(OwnFiles, AMarkerThatIsNotTheProgramsOwnStartsNoRecovery) {
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file anybody may write");
        e2e::Bbs bbs;
        bbs.Chain();
        TwoAreas(bbs);
        InterruptedRun(bbs);
        bbs.PutData("UPLOADS.DIR", "half a list");
        if (link) {
            bbs.Put("elsewhere", "ZIP\r\n");
            ::unlink((bbs.main + "DIRVELOX.BUP").c_str());
            ASSERT_EQ(::symlink((bbs.main + "elsewhere").c_str(), (bbs.main + "DIRVELOX.BUP").c_str()), 0);
        } else {
            ::chmod((bbs.main + "DIRVELOX.BUP").c_str(), 0666);
        }
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, 8) << r.Describe();
        EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), "half a list") << "no recovery";
        EXPECT_FALSE(bbs.Has("DIRVELOX.BUP"));
        EXPECT_EQ(Named(bbs.main, "DIRVELOX.BUP.").size(), link ? 0u : 1u);
        EXPECT_TRUE(e2e::Contains(r.err, "DIRVELOX.BUP was not the program's own -- no crash recovery was made"))
            << r.err;
        if (link) {
            EXPECT_EQ(bbs.Get("elsewhere"), "ZIP\r\n");
        }
    }
}

// ---- The record -------------------------------------------------------------------------

// A forged record would have the recovery remove any file it names. One
// that is not the program's own is not read at all (code 8); a trusted one
// removes work copies only by plain names inside its work disk, and never
// when that work disk is the data directory.
TEST(Record, AnUntrustedRecordIsNotReadAndAWorkCopyIsRemovedOnlyInsideItsWorkDisk) {
    struct Case {
        const char* what;
        const char* kind;        // "file", "link", "other user"
        mode_t mode;
        std::string disk;        // WORK, DATA or ELSE stand for those directories
        std::string copy;        // the "W" line's name
        int code;
        bool removed;            // the file the record names is gone
        const char* line;        // in the log, when the record is refused
    };
    std::vector<Case> cases = {
        {"a trusted record", "file", 0600, "WORK", "UPLOADS.DIR", 0, true, nullptr},
        {"a record anybody may write", "file", 0666, "ELSE", "important.txt", 8, false,
         "ERR: DIRVELOX.WRK is writable by its group or others -- it is not read, and nothing is removed "
         "through it."},
        {"a record that is a link", "link", 0600, "ELSE", "important.txt", 8, false,
         "ERR: DIRVELOX.WRK is a symbolic link -- it is not read, and nothing is removed through it."},
        {"a name with a separator", "file", 0600, "WORK", "../else/important.txt", 0, false, nullptr},
        {"the data directory as its work disk", "file", 0600, "DATA", "UPLOADS.DIR", 0, false, nullptr},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's record", "other user", 0600, "ELSE", "important.txt", 8, false,
                         "ERR: DIRVELOX.WRK is owned by another user -- it is not read, and nothing is removed "
                         "through it."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Bbs bbs;
        bbs.Chain();
        TwoAreas(bbs);
        const std::string elsewhere = bbs.root + "else/";
        fx::MakeDirs(elsewhere);
        fx::WriteFile(elsewhere + "important.txt", "keep");
        fx::WriteFile(bbs.work + "UPLOADS.DIR", "a work copy");
        const std::string original = bbs.GetData("GAMES.DIR");
        InterruptedRun(bbs);
        bbs.PutData("GAMES.DIR", "half a list");
        const std::map<std::string, std::string> dirs = {{"WORK", bbs.work}, {"DATA", bbs.data}, {"ELSE", elsewhere}};
        const std::string disk = dirs.at(c.disk);
        const std::string record = "D " + disk + "\r\nW " + c.copy + "\r\n";
        const std::string kind = c.kind;
        if (kind == "link") {
            fx::WriteFile(bbs.root + "forged", record);
            ASSERT_EQ(::symlink((bbs.root + "forged").c_str(), (bbs.main + "DIRVELOX.WRK").c_str()), 0);
        } else {
            bbs.Put("DIRVELOX.WRK", record);
            ASSERT_EQ(::chmod((bbs.main + "DIRVELOX.WRK").c_str(), c.mode), 0);
            if (kind == "other user") {
                ASSERT_EQ(::chown((bbs.main + "DIRVELOX.WRK").c_str(), 4321, 4321), 0);
            }
        }
        e2e::RunResult r = e2e::Run(bbs, {"/S"});
        EXPECT_EQ(r.code, c.code) << r.Describe();
        const std::string named = c.copy.find('/') != std::string::npos ? elsewhere + "important.txt" : disk + c.copy;
        EXPECT_EQ(fx::FileExists(named), !c.removed) << named;
        EXPECT_EQ(fx::ReadFile(elsewhere + "important.txt"), "keep");
        if (c.disk == "DATA") {
            EXPECT_TRUE(bbs.HasData("UPLOADS.DIR"));
        }
        const std::string log = e2e::Log(bbs);
        EXPECT_EQ(e2e::Contains(log, "a work copy of the interrupted run."), c.removed) << log;
        if (c.line == nullptr) continue;
        EXPECT_TRUE(e2e::HasLine(log, c.line)) << log;
        EXPECT_TRUE(e2e::Contains(r.err, "DIRVELOX.WRK, the record of an earlier run, was not the program's own"))
            << r.err;
        EXPECT_FALSE(bbs.Has("DIRVELOX.WRK")) << "put aside, it blocks no later start";
        EXPECT_EQ(bbs.GetData("GAMES.DIR"), original) << "the recovery went on";
    }
}

// ---- The restore directory --------------------------------------------------------------

// The recovery extracts into a directory of a new name, mode 0700, named in
// the record before it is made; the restore directories of a recovery cut
// off in its turn are removed through their own descriptors, a link among
// them only unlinked, and a directory at the old fixed name is no longer
// the program's business.
TEST(RestoreDir, TheRecoveryExtractsIntoADirectoryOfANewNameAndRemovesOnlyWhatIsItsOwn) {
    e2e::Bbs bbs;
    bbs.Chain();
    TwoAreas(bbs);
    const std::string original = bbs.GetData("UPLOADS.DIR");
    InterruptedRun(bbs);
    // The extractor says where it runs, and that directory's mode.
    bbs.Put("unzipwhere", "#!/bin/sh\npwd >>" + Quoted(bbs.root + "where") +
                              "\nstat -c %a . >>" + Quoted(bbs.root + "where") + "\nexec unzip \"$@\"\n");
    ::chmod((bbs.main + "unzipwhere").c_str(), 0755);
    bbs.Put("DVFILES.DAT", fx::DvFiles("1", {fx::ArcRec("ZIP", "unzipwhere", "-o", "zip", "-j")}));
    bbs.PutData("UPLOADS.DIR", "half a list");
    const std::string outside = bbs.root + "outside/";
    fx::MakeDirs(outside);
    fx::WriteFile(outside + "important.txt", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (bbs.data + "DIRVELOX.RST").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (bbs.data + "DIRVELOX.RST.ABCDEFGH").c_str()), 0);
    fx::MakeDirs(bbs.data + "DIRVELOX.RST.QWERTYUI");
    ::chmod((bbs.data + "DIRVELOX.RST.QWERTYUI").c_str(), 0700);
    fx::WriteFile(bbs.data + "DIRVELOX.RST.QWERTYUI/UPLOADS.DIR", "an extracted list");
    bbs.Put("DIRVELOX.WRK", "D " + bbs.work + "\r\nR DIRVELOX.RST.ABCDEFGH\r\nR DIRVELOX.RST.QWERTYUI\r\n"
                            "R DIRVELOX.RST\r\nR ../outside\r\n");
    ::chmod((bbs.main + "DIRVELOX.WRK").c_str(), 0600);

    e2e::RunOpts opts;
    opts.env = {{"PATH", bbs.main + ":" + std::getenv("PATH")}};
    e2e::RunResult r = e2e::Run(bbs, {"/S"}, opts);
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(bbs.GetData("UPLOADS.DIR"), original);
    EXPECT_EQ(fx::ReadFile(outside + "important.txt"), "keep");
    EXPECT_EQ(Named(outside, "").size(), 1u) << "nothing was extracted or removed outside";
    EXPECT_TRUE(fs::is_symlink(bbs.data + "DIRVELOX.RST")) << "the old fixed name is left alone";
    EXPECT_EQ(Named(bbs.data, "DIRVELOX.RST."), std::vector<std::string>{}) << "every restore directory goes";

    const std::string log = e2e::Log(bbs);
    EXPECT_TRUE(e2e::HasLine(log, "ERR: " + bbs.data + "DIRVELOX.RST.ABCDEFGH was a symbolic link -- it is removed, "
                                  "never followed."))
        << log;
    const std::string where = fx::ReadFile(bbs.root + "where");
    const std::string prefix = bbs.data + "DIRVELOX.RST.";
    ASSERT_EQ(where.rfind(prefix, 0), 0u) << where;
    const std::string letters = where.substr(prefix.size(), 8);
    EXPECT_EQ(where.substr(prefix.size() + 8), "\n700\n") << where;
    EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << letters;
    EXPECT_NE(letters, "ABCDEFGH");
    EXPECT_NE(letters, "QWERTYUI");
}

}  // namespace
