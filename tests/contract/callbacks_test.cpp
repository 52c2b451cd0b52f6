// The two callbacks the system-manager framework calls, in-process: they
// return to their caller, and the help names the tool whatever it was
// started as.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "help_text.h"
#include "out.h"
#include "zol2dump.h"

namespace {

// What fn writes to standard output, the tool's buffer included.
std::string output_of(void (*fn)()) {
    return zol2test::stdout_of(fn, out_flush);
}

const std::string &help = zol2test::help_text;

TEST(Callbacks, HelpNamesTheToolAndReturns) {
    app = "/usr/sbin/smgr-child";
    EXPECT_EQ(output_of(corvcb_help), help);
    EXPECT_STREQ(app, "zol2dump");
    // The change stays: later help shows the same name.
    EXPECT_EQ(output_of(usage), help);
}

TEST(Callbacks, NoCorvDoesNothing) {
    app = "started-as";
    EXPECT_EQ(output_of(corvcb_no_corv), "");
    EXPECT_STREQ(app, "started-as");
    EXPECT_EQ(uri, nullptr);
    EXPECT_EQ(dump_size, -1);
}

}  // namespace
