#pragma once
// The help texts of the programs, laid out alike: paragraphs wrapped at spaces, and tables of
// aligned columns (options and their help, commands, keys) whose last column wraps under itself.
// Lines are at most kHelpWidth columns, except for a single word longer than that.
// Thread: any; pure functions. Strings are UTF-8; a column is a code point.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/cli/options.h"

namespace velmora::cli {

inline constexpr std::size_t kHelpWidth = 79;

// The columns `s` takes (its code points).
std::size_t columns(std::string_view s);

// `text` wrapped at spaces: every line starts with `indent` spaces and is at most `width`
// columns; a word longer than a line stands alone. Line breaks in `text` are kept.
std::string wrapped(std::string_view text, std::size_t indent = 0, std::size_t width = kHelpWidth);

using TableRow = std::vector<std::string>;

struct TableLayout {
    std::size_t width = kHelpWidth;
    // A cell of a column other than the last is at most this wide; a wider one has the rest of
    // its row begin on the next line.
    std::size_t maxCell = 30;
};

// The rows in aligned columns, two spaces before the first and between the others; each column
// but the last as wide as its widest cell (up to maxCell); the last cell wrapped under its
// column. A row of one cell is a heading: flush left, after an empty line unless it comes first,
// and not measured.
std::string table(const std::vector<TableRow>& rows, TableLayout layout = {});

// One row for each option: "-h, --help" or "    --host ADDR:PORT", and its help.
std::vector<TableRow> optionRows(const std::vector<OptionSpec>& options);

}  // namespace velmora::cli
