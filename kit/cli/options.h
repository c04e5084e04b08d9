#pragma once
// The options of a program's command line, read alike by velmora, velmora-display and
// velmora-device: -h/--help and -v/--version in each; --name VALUE or --name=VALUE; a short
// option as -x; "--" before words that begin with a dash; "-" alone is a word (standard input or
// output). Options are not bundled (-hv is unknown). With single-dash words, -name is --name, as
// X11 programs write it.
// Thread: any; plain values and pure functions. Strings are UTF-8.
// Failure: parseOptions returns the reason (an unknown option, a missing or unwanted value) as a
// value, for pointingToHelp() to put in the program's one line.

#include <string>
#include <string_view>
#include <vector>

#include "kit/model/result.h"

namespace velmora::cli {

struct OptionSpec {
    std::string name;       // the long name, without its dashes
    char shortName = '\0';  // '\0': none
    std::string valueName;  // what the value is, as help shows it ("ADDR:PORT"); empty: a switch
    std::string help;
};

// The two options every program has, with the same words everywhere.
OptionSpec helpOption();
OptionSpec versionOption();

struct ParsedOptions {
    struct Given {
        std::string name;  // the long name
        std::string value;
        bool operator==(const Given&) const = default;
    };
    std::vector<Given> given;             // in the order given
    std::vector<std::string> positional;  // the other words, in order

    bool isSet(std::string_view name) const;
    // The value given last, or empty.
    std::string value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
};

struct ParseRules {
    bool singleDashWords = false;  // -name is --name (a single letter stays a short option)
};

// Reads `arguments` (without the program's name) against `options`.
Result<ParsedOptions, std::string> parseOptions(const std::vector<std::string>& arguments,
                                                const std::vector<OptionSpec>& options,
                                                ParseRules rules = {});

// A problem with the command line's form (an unknown option, a missing value, a word too many)
// as the program says it, on one line before it exits with status 2: "PROBLEM (see PROGRAM
// --help)". The program puts its name in front, as in all its messages.
std::string pointingToHelp(std::string_view program, std::string_view problem);

}  // namespace velmora::cli
