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

struct written {
    std::string at_return;       // on the file when fn returned
    std::string left_in_buffer;  // what the tool still held
};

// The framework may print next or end with _exit, so what a callback prints
// must be on the file by the time it returns.
written output_of(void (*fn)()) {
    written w;
    w.at_return = zol2test::stdout_of(fn);
    w.left_in_buffer = zol2test::stdout_of(out_flush);
    return w;
}

const std::string &help = zol2test::help_text;

TEST(Callbacks, HelpNamesTheToolAndIsOutWhenItReturns) {
    app = "/usr/sbin/smgr-child";
    written w = output_of(corvcb_help);
    EXPECT_EQ(w.at_return, help);
    EXPECT_EQ(w.left_in_buffer, "");
    EXPECT_STREQ(app, "zol2dump");
    // The change stays: later help shows the same name.
    EXPECT_EQ(zol2test::stdout_of(usage, out_flush), help);
}

TEST(Callbacks, NoCorvDoesNothing) {
    app = "started-as";
    written w = output_of(corvcb_no_corv);
    EXPECT_EQ(w.at_return, "");
    EXPECT_EQ(w.left_in_buffer, "");
    EXPECT_STREQ(app, "started-as");
    EXPECT_EQ(uri, nullptr);
    EXPECT_EQ(dump_size, -1);
}

}  // namespace
