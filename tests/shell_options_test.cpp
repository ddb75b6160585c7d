// The command line: every form an option may take, what ends parsing, and
// the exit status of each bad or help command line.
#include "shell/options.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

// One row of the command-line table: the arguments after the program name, the exit status
// expected, the options expected when the command line lets the program run, and the first line of
// the message expected for a bad one.
struct Case {
    std::vector<std::string> args;
    // 0 is expected for help requests and 2 for errors; any value other than -1 and 2 is checked
    // as a help request by the loop below.
    int status;  // -1: runs
    Options want;
    std::string error;  // the first line of the message for status 2
};

}  // namespace

// Each row goes through parseCommandLine with the program name "quillmere". The first non-option
// argument, a lone "-" or "--" ends parsing and the rest is never read, while a help request wins
// over anything after it, even an unknown flag.
TEST(CommandLine, Table) {
    const Case cases[] = {
        {{}, -1, {}, ""},
        {{"-config", "/d"}, -1, {.config = "/d"}, ""},
        {{"--config", "/d"}, -1, {.config = "/d"}, ""},
        {{"-config=/d"}, -1, {.config = "/d"}, ""},
        {{"--config=/d=e"}, -1, {.config = "/d=e"}, ""},
        {{"-config="}, -1, {}, ""},
        {{"-config", "-name"}, -1, {.config = "-name"}, ""},
        {{"-name", "Attic PC", "-render", "out.png"}, -1, {.name = "Attic PC", .render = "out.png"}, ""},
        {{"-window"}, -1, {.window = true}, ""},
        {{"--window=true"}, -1, {.window = true}, ""},
        {{"-window=1"}, -1, {.window = true}, ""},
        {{"-window=T"}, -1, {.window = true}, ""},
        {{"-window", "-window=false"}, -1, {.window = false}, ""},
        {{"-window=F"}, -1, {.window = false}, ""},
        // The flag never takes the next argument, so parsing stops there.
        {{"-window", "false", "-config", "/d"}, -1, {.window = true}, ""},
        {{"run", "-config", "/d"}, -1, {}, ""},
        {{"-", "-window"}, -1, {}, ""},
        {{"--", "-window"}, -1, {}, ""},
        {{"-config", "/d", "extra", "-bogus"}, -1, {.config = "/d"}, ""},
        {{"-h"}, 0, {}, ""},
        {{"--help"}, 0, {}, ""},
        {{"-help=x"}, 0, {}, ""},
        {{"-window", "-h", "-bogus"}, 0, {}, ""},
        {{"-bogus"}, 2, {}, "flag provided but not defined: -bogus"},
        {{"--Config", "/d"}, 2, {}, "flag provided but not defined: -Config"},
        {{"-config"}, 2, {}, "flag needs an argument: -config"},
        {{"-window=yes"}, 2, {}, "invalid boolean value \"yes\" for -window: parse error"},
        {{"-window="}, 2, {}, "invalid boolean value \"\" for -window: parse error"},
        {{"---config", "/d"}, 2, {}, "bad flag syntax: ---config"},
        {{"-=x"}, 2, {}, "bad flag syntax: -=x"},
        {{"-config", "/d", "-nope"}, 2, {}, "flag provided but not defined: -nope"},
    };
    for (const auto& c : cases) {
        std::string line;
        // Brackets make empty or spaced arguments visible in a failure trace, e.g. {"-config="}
        // shows as " [-config=]".
        for (const auto& a : c.args) line += " [" + a + "]";
        SCOPED_TRACE(line);
        CommandLine cl = parseCommandLine("quillmere", c.args);
        EXPECT_EQ(cl.exitStatus, c.status);
        // Options are compared field by field, so no equality operator on Options is needed; a
        // command line that runs must also carry no message.
        if (c.status == -1) {
            EXPECT_EQ(cl.opts.config, c.want.config);
            EXPECT_EQ(cl.opts.name, c.want.name);
            EXPECT_EQ(cl.opts.window, c.want.window);
            EXPECT_EQ(cl.opts.render, c.want.render);
            EXPECT_EQ(cl.message, "");
        } else if (c.status == 2) {
            // Only the text before the first line feed is compared, e.g. "flag needs an argument:
            // -config"; the usage text must still appear somewhere after it.
            EXPECT_EQ(cl.message.substr(0, cl.message.find('\n')), c.error);
            EXPECT_NE(cl.message.find("Usage of quillmere:"), std::string::npos);
        } else {
            // Help output is the usage text alone, from its first character, unlike an error,
            // where the usage follows the error line.
            EXPECT_TRUE(cl.message.starts_with("Usage of quillmere:\n"));
        }
    }
}

// Pins the usage text byte for byte: options in alphabetical order, a string option followed by
// the word "string" and a boolean flag by nothing, and each help line indented by four spaces and
// a tab.
TEST(CommandLine, UsageListsEveryOptionWithItsHelp) {
    std::string u = parseCommandLine("quillmere", {"-h"}).message;
    EXPECT_EQ(u,
              "Usage of quillmere:\n"
              "  -config string\n"
              "    \tdata directory (default: the per-user config folder)\n"
              "  -name string\n"
              "    \toverride this machine's name\n"
              "  -render string\n"
              "    \trender the window to this PNG and exit (design tool)\n"
              "  -window\n"
              "    \topen the window at start\n");
}
