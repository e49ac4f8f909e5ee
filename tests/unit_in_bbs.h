// A unit test that works as a run does: in the main directory of a temporary
// BBS tree, with the run's log open, and with the system-call seam and the
// final move's list put back as the host gives them afterwards.
#ifndef DVX_TESTS_UNIT_IN_BBS_H
#define DVX_TESTS_UNIT_IN_BBS_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "dirvelox.h"
#include "dos/syscall.h"
#include "e2e_util.h"

class InBbsMain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_, sizeof old_), old_);
        ASSERT_EQ(chdir(bbs_.main.c_str()), 0);
        ASSERT_TRUE(OpenLog("DIRVELOX.LOG"));
        OkLogEntry = 1;
        DATA_dir = bbs_.data;
        ListsFailed = 0;
        ForgetLists();
    }
    void TearDown() override {
        dos_sys = dos_sys_default;
        ForgetLists();
        ListsFailed = 0;
        CloseLog();
        EXPECT_EQ(chdir(old_), 0);
    }
    // A list that the pass has rewritten on the work disk: the data list as
    // it is now goes into the move's journal with the work copy, as the pass
    // leaves them, and the move takes it.
    void Rewritten(const std::string& name) {
        std::string old;
        DosFile data;
        if (data.open(bbs_.data + name, "rb")) {
            char buf[4096];
            for (std::size_t n; (n = data.read(buf, sizeof buf)) > 0;) old.append(buf, n);
            data.close();
        }
        ASSERT_TRUE(JournalBegin(name));
        JournalOld(old.data(), old.size());
        JournalEnd(bbs_.work + name, static_cast<long long>(old.size()));
        RegisterList(name);
    }
    std::string LogText() {
        FlushLog();
        return bbs_.Get("DIRVELOX.LOG");
    }
    e2e::Bbs bbs_;
    char old_[4096];
};

#endif
