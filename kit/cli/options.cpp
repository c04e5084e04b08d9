/*
 * Reads a command line against a list of option specs and answers questions about the result.
 * parseOptions goes through the words once, puts each option in given and each other word in
 * positional, and returns the text of the first problem instead of a partial result. It records
 * the long name however the option was written, so the lookups need only that. Repeated options
 * all stay in given, in order.
 */
#include "kit/cli/options.h"

#include <algorithm>
#include <optional>

namespace velmora::cli {

namespace {

// Matches the whole name, no abbreviations; the pointer is into `options` and lasts only as long
// as that vector is unchanged.
const OptionSpec* findLong(const std::vector<OptionSpec>& options, std::string_view name) {
    const auto it = std::find_if(options.begin(), options.end(),
                                 [&](const OptionSpec& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

const OptionSpec* findShort(const std::vector<OptionSpec>& options, char c) {
    const auto it = std::find_if(options.begin(), options.end(),
                                 [&](const OptionSpec& o) { return o.shortName == c; });
    return it == options.end() ? nullptr : &*it;
}

// How the person wrote the option, for the messages: --name or -n.
std::string spelled(const OptionSpec& o, bool asShort) {
    return asShort ? std::string("-") + o.shortName : "--" + o.name;
}

}  // namespace

OptionSpec helpOption() {
    return {"help", 'h', {}, "show this text and exit"};
}

OptionSpec versionOption() {
    return {"version", 'v', {}, "show the version and exit"};
}

bool ParsedOptions::isSet(std::string_view name) const {
    return std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.name == name; });
}

std::string ParsedOptions::value(std::string_view name) const {
    // Searches from the back, so a later option overrides an earlier one.
    const auto it =
        std::find_if(given.rbegin(), given.rend(), [&](const Given& g) { return g.name == name; });
    // Empty also when the option was given with an empty value; isSet tells the two apart.
    return it == given.rend() ? std::string() : it->value;
}

std::vector<std::string> ParsedOptions::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const Given& g : given)
        if (g.name == name)
            out.push_back(g.value);
    return out;
}

Result<ParsedOptions, std::string> parseOptions(const std::vector<std::string>& arguments,
                                                const std::vector<OptionSpec>& options,
                                                ParseRules rules) {
    ParsedOptions parsed;
    bool wordsOnly = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Catches "" and "-" too, so arg[1] exists in everything below.
        if (wordsOnly || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        // Must come before the two-character case, which would look up '-' as a short option.
        if (arg == "--") {
            wordsOnly = true;
            continue;
        }
        const OptionSpec* option = nullptr;
        bool asShort = false;
        std::optional<std::string> inlineValue;
        // Two characters are a short option even with singleDashWords; -x never reaches findLong.
        if (arg.size() == 2) {
            option = findShort(options, arg[1]);
            asShort = true;
        } else if (arg[1] == '-' || rules.singleDashWords) {
            const std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
            const std::size_t equals = body.find('=');
            // Splits at the first '=', so a value may hold others; with none, npos makes this the
            // whole body.
            const std::string_view name = body.substr(0, equals);
            if (equals != std::string_view::npos)
                inlineValue = std::string(body.substr(equals + 1));
            if (!name.empty())
                option = findLong(options, name);
        }
        if (!option)
            return unexpected("unknown option " + arg);
        if (option->valueName.empty()) {
            // Tests presence, not content: "--fullscreen=" is refused as well.
            if (inlineValue)
                return unexpected(spelled(*option, asShort) + " takes no value");
            parsed.given.push_back({option->name, {}});
            continue;
        }
        if (inlineValue) {
            parsed.given.push_back({option->name, *inlineValue});
            continue;
        }
        // The next word is the value whatever it looks like, even "-x" or "--"; only the end of
        // the arguments counts as missing.
        if (i + 1 == arguments.size())
            return unexpected(spelled(*option, asShort) + " wants " + option->valueName);
        // Advancing i here keeps the loop from reading the value again as an option or a word.
        parsed.given.push_back({option->name, arguments[++i]});
    }
    return parsed;
}

std::string pointingToHelp(std::string_view program, std::string_view problem) {
    std::string out(problem);
    out += " (see ";
    out += program;
    out += " --help)";
    return out;
}

}  // namespace velmora::cli
