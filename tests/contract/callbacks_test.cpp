// The two callbacks the system-manager framework calls, in-process: they
// return to their caller, and the help names the tool whatever it was
// started as.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

const std::string help =
    "zol2dump: dump zol2/rux in kernel, file based zol. See examples below\n"
    "Usage zol2dump [options]\n"
    "options:\n"
    "   -1      print key as ASCII chars\n"
    "   -2      print value as ASCII chars\n"
    "   -b <x>  dump only <x> bytes of key or value\n"
    "   -h      this help message\n"
    "   -k      dump keys only\n"
    "   -t      dump special view of lrux with tokens\n"
    "   -s      print summary only. overrides -b, -k, -z\n"
    "   -u      URI to dump. volatile:/dev/shm/myzol \n"
    "   -V      dump contents of view only\n\n"
    "   -z      print just key and value size\n\n"
    "Examples:\n"
    "to dump testzol: \n"
    "       zol2dump -u volatile:testzol\n"
    "to dump contents of view only: \n"
    "       zol2dump -u volatile:testview -V\n"
    "to dump contents of zol in file: \n"
    "       zol2dump -u nonvolatile:/dev/shm/wex_config -V\n";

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
