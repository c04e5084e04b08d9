// The programs' shared reading of options: every way of giving one, and a refusal for the rest.
#include "kit/cli/options.h"

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

// One spec of each kind: a value with a long name only, a value with both names, a switch without
// a short name, and the two shared switches with one.
const std::vector<OptionSpec> kOptions{
    {"host", '\0', "ADDR:PORT", "where"},
    {"name", 'n', "NAME", "what"},
    {"fullscreen", '\0', {}, "how"},
    helpOption(),
    versionOption(),
};

using Given = ParsedOptions::Given;

TEST(CliOptions, EveryWayOfGivingAnOption) {
    // The "--" near the end turns "--help" and "-v" into plain words, while "--host=" before it
    // gives an empty value.
    const auto parsed = parseOptions({"--host", "h:1", "-n", "A", "word", "--name=B C",
                                      "--fullscreen", "-", "--host=", "--", "--help", "-v"},
                                     kOptions);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(
        parsed->given,
        (std::vector<Given>{
            {"host", "h:1"}, {"name", "A"}, {"name", "B C"}, {"fullscreen", ""}, {"host", ""}}));
    // "-" lands here without ending the options; "--" ends them and is itself dropped.
    EXPECT_EQ(parsed->positional, (std::vector<std::string>{"word", "-", "--help", "-v"}));
    EXPECT_EQ(parsed->value("name"), "B C");
    EXPECT_EQ(parsed->values("name"), (std::vector<std::string>{"A", "B C"}));
    EXPECT_TRUE(parsed->isSet("host"));
    // The later "--host=" wins over "h:1", so the value is empty although isSet is true.
    EXPECT_EQ(parsed->value("host"), "");
    EXPECT_FALSE(parsed->isSet("help"));

    // A value may begin with a dash; -h and -v are the short forms.
    const auto dashed = parseOptions({"--name", "-x", "-h", "-v"}, kOptions);
    ASSERT_TRUE(dashed) << dashed.error();
    // Read on its own, "-x" would be an unknown option; here --name has already consumed it.
    EXPECT_EQ(dashed->value("name"), "-x");
    EXPECT_TRUE(dashed->isSet("help"));
    EXPECT_TRUE(dashed->isSet("version"));

    // Single-dash words, as X11 programs write them; one letter is still the short option.
    const auto words = parseOptions({"-name", "Desk", "-host=h:2", "-h"}, kOptions, {true});
    ASSERT_TRUE(words) << words.error();
    // "-h" is recorded as "help", under its long name like the others.
    EXPECT_EQ(words->given, (std::vector<Given>{{"name", "Desk"}, {"host", "h:2"}, {"help", ""}}));
}

TEST(CliOptions, RefusalsNameTheOptionAsWritten) {
    struct Case {
        std::vector<std::string> arguments;
        ParseRules rules;
        const char* says;
    };
    // Some cases hang on the rule: "-name" is unknown without single-dash words, and "-h=1" is
    // unknown with them because "h" is then looked up as a long name. "--help-all" shows that a
    // known beginning is not enough.
    for (const Case& c : {
             Case{{"--frobnicate"}, {}, "unknown option --frobnicate"},
             Case{{"--frob=1"}, {}, "unknown option --frob=1"},
             Case{{"-x"}, {}, "unknown option -x"},
             Case{{"-hv"}, {}, "unknown option -hv"},
             Case{{"-name", "Desk"}, {}, "unknown option -name"},
             Case{{"-display", ":1"}, {true}, "unknown option -display"},
             Case{{"--help-all"}, {}, "unknown option --help-all"},
             Case{{"--=x"}, {}, "unknown option --=x"},
             Case{{"--host"}, {}, "--host wants ADDR:PORT"},
             Case{{"word", "-n"}, {}, "-n wants NAME"},
             Case{{"--fullscreen=yes"}, {}, "--fullscreen takes no value"},
             Case{{"-h=1"}, {true}, "unknown option -h=1"},
         }) {
        const auto parsed = parseOptions(c.arguments, kOptions, c.rules);
        // Stops the test if a case parses, since error() is read next; the message tells which
        // case it was.
        ASSERT_FALSE(parsed) << c.says;
        EXPECT_EQ(parsed.error(), c.says);
    }
    EXPECT_EQ(pointingToHelp("velmora", "unknown option -x"),
              "unknown option -x (see velmora --help)");
}

}  // namespace
}  // namespace velmora::cli
