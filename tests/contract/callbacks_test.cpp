// The two callbacks the system-manager framework calls, in-process: they
// return to their caller, and the help names the tool whatever it was
// started as.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "help_text.h"
#include "out.h"
#include "zol2dump.h"

namespace {

// What fn writes to standard output.
std::string output_of(void (*fn)()) {
    char path[] = "/tmp/zol2cb.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    out_flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    unlink(path);
    return text;
}

const std::string &help = zol2test::help_text;

TEST(callbacks, help_names_the_tool_and_returns) {
    app = "/usr/sbin/smgr-child";
    EXPECT_EQ(output_of(corvcb_help), help);
    EXPECT_STREQ(app, "zol2dump");
    // The change stays: later help shows the same name.
    EXPECT_EQ(output_of(usage), help);
}

TEST(callbacks, no_corv_does_nothing) {
    app = "started-as";
    EXPECT_EQ(output_of(corvcb_no_corv), "");
    EXPECT_STREQ(app, "started-as");
    EXPECT_EQ(uri, nullptr);
    EXPECT_EQ(dump_size, -1);
}

}  // namespace
