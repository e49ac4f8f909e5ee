// Outside programs: finding one as the interpreter would, and a command
// whose output is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "fixtures.h"

namespace {

class Programs : public ::testing::Test {
protected:
    std::string root, old_path, cwd;
    bool had_path = false;
    void SetUp() override {
        char tmpl[] = "/tmp/dvxprogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fx::MakeDirs(root + "/bin");
        Program("bin/tool");
        fx::WriteFile(root + "/bin/plain", "not to be run");
        ::chmod((root + "/bin/plain").c_str(), 0644);
        fx::MakeDirs(root + "/bin/dir");
        Program("here");
        const char* path = std::getenv("PATH");
        had_path = path != nullptr;
        if (had_path) old_path = path;
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        cwd = buf;
        ASSERT_EQ(::chdir(root.c_str()), 0);
    }
    void TearDown() override {
        if (had_path)
            ::setenv("PATH", old_path.c_str(), 1);
        else
            ::unsetenv("PATH");
        ASSERT_EQ(::chdir(cwd.c_str()), 0);
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    void Program(const std::string& rel) {
        fx::WriteFile(root + "/" + rel, "#!/bin/sh\n");
        ::chmod((root + "/" + rel).c_str(), 0755);
    }
};

TEST_F(Programs, AProgramIsFoundWhereTheInterpreterWouldRunIt) {
    struct Case {
        const char* path;  // PATH, relative to the test's directory ("-": unset)
        const char* program;
        const char* found;  // "" when not found
    };
    const std::vector<Case> cases = {
        {"bin", "tool", "bin/tool"},
        {"nowhere:bin", "tool", "bin/tool"},
        // Found only where it may be run, and only as a file.
        {"bin", "plain", ""},
        {"bin", "dir", ""},
        {"bin", "missing", ""},
        // Names are exact: a DOS table's upper-case name is another program.
        {"bin", "TOOL", ""},
        // An empty PATH entry is the current directory.
        {"bin:", "here", "./here"},
        {"bin", "here", ""},
        // A name with a "/" is taken as written, PATH or not.
        {"nowhere", "./here", "./here"},
        {"nowhere", "bin/tool", "bin/tool"},
        {"nowhere", "./missing", ""},
        {"-", "sh", "/bin/sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.program);
        std::string path = c.path;
        if (path == "-")
            ::unsetenv("PATH");
        else
            ::setenv("PATH", path.c_str(), 1);
        std::string found;
        EXPECT_EQ(dos_find_program(c.program, found), *c.found != '\0');
        if (std::string(c.found) == "/bin/sh")
            EXPECT_EQ(found.substr(found.size() - 3), "/sh");
        else
            EXPECT_EQ(found, c.found);
    }
}

TEST_F(Programs, ACommandsOutputIsKeptAndItsExitStatusTold) {
    struct Case {
        const char* line;
        std::string output;
        int status;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2", "out\nerr\n", 0},
        {"echo no disk >&2; exit 3", "no disk\n", 3},
        {"kill -9 $$", "", 128 + 9},
        // Output beyond what is kept is read to its end, so the command
        // is never held up by a full pipe.
        {"head -c 300000 /dev/zero | tr '\\0' x; exit 0", std::string(16, 'x'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string output = "left over";
        int status = -1, err = -1;
        ASSERT_TRUE(dos_system_output(c.line, output, status, err, 16));
        EXPECT_EQ(err, DOSERR_NONE);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace
