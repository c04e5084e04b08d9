/*
 * Turns option specs and rows of strings into the plain text of a help screen. optionRows builds
 * two-cell rows; table measures the rows in a first pass and writes them in a second, since a
 * column's start depends on the cells of every row. The wrapping of both table and wrapped is done
 * by lines, and widths are counted by columns, so padding follows code points rather than bytes.
 * Nothing is kept between calls.
 */
#include "kit/cli/help_text.h"

#include <algorithm>

namespace velmora::cli {

namespace {

// The words of one line of text (split at spaces; runs of spaces count as one).
std::vector<std::string_view> words(std::string_view line) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        // Trailing spaces lead here with i == start; without the test the list would end in an
        // empty word.
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// `text` as lines of at most `width` columns (at least one line).
std::vector<std::string> lines(std::string_view text, std::size_t width) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t end = text.find('\n', from);
        const std::string_view paragraph =
            text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        std::string line;
        for (std::string_view word : words(paragraph)) {
            // The 1 is the joining space: at width 9, "one two" and "three" need 7 + 1 + 5 = 13,
            // so "three" starts a new line. An empty line takes any word, which is how an overlong
            // one stays whole.
            if (!line.empty() && columns(line) + 1 + columns(word) > width) {
                out.push_back(std::move(line));
                line.clear();
            }
            if (!line.empty())
                line += ' ';
            line += word;
        }
        // Pushed even when empty: this keeps blank lines and gives an empty text its one line.
        out.push_back(std::move(line));
        if (end == std::string_view::npos)
            break;
        from = end + 1;
    }
    return out;
}

void padTo(std::string* line, std::size_t column) {
    const std::size_t now = columns(*line);
    if (now < column)
        line->append(column - now, ' ');
}

}  // namespace

std::size_t columns(std::string_view s) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes of "×" count once.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string wrapped(std::string_view text, std::size_t indent, std::size_t width) {
    std::string out;
    // At least 1, as the unsigned difference would wrap round when the indent reaches the width.
    const std::size_t room = width > indent ? width - indent : 1;
    for (const std::string& line : lines(text, room)) {
        if (!line.empty())
            out.append(indent, ' ');
        out += line;
        out += '\n';
    }
    return out;
}

std::string table(const std::vector<TableRow>& rows, TableLayout layout) {
    // Where each column starts: two spaces before the first, two between the others.
    std::vector<std::size_t> widths;
    for (const TableRow& row : rows) {
        if (row.size() < 2)
            continue;
        if (widths.size() < row.size() - 1)
            widths.resize(row.size() - 1, 0);
        for (std::size_t c = 0; c + 1 < row.size(); ++c) {
            const std::size_t w = columns(row[c]);
            // A wider cell leaves the column alone: with maxCell 20, a cell of 35 is ignored and
            // one of 20 sets the width, so the next column starts at 2 + 20 + 2 = 24.
            if (w <= layout.maxCell)
                widths[c] = std::max(widths[c], w);
        }
    }
    // One entry more than widths, so starts[c + 1] exists for every cell but a row's last.
    std::vector<std::size_t> starts{2};
    for (std::size_t w : widths)
        starts.push_back(starts.back() + w + 2);

    std::string out;
    for (const TableRow& row : rows) {
        if (row.size() < 2) {
            if (!out.empty())
                out += '\n';
            out += row.empty() ? std::string() : row.front();
            out += '\n';
            continue;
        }
        std::string line;
        for (std::size_t c = 0; c + 1 < row.size(); ++c) {
            padTo(&line, starts[c]);
            line += row[c];
            // Too wide for its column: the next cell begins on a line of its own.
            if (!row[c].empty() && columns(line) + 2 > starts[c + 1]) {
                out += line + '\n';
                line.clear();
            }
        }
        const std::size_t last = starts[row.size() - 1];
        // The last column gets at least 20 columns, even if lines then pass layout.width: width 30
        // with a start at 21 still gives 20.
        const std::size_t room = layout.width > last + 20 ? layout.width - last : 20;
        bool first = true;
        for (const std::string& part : lines(row.back(), room)) {
            // The first part shares its line with the cells before it; each later part starts a
            // fresh line, padded to the same column.
            if (!first) {
                out += line + '\n';
                line.clear();
            }
            first = false;
            if (!part.empty()) {
                padTo(&line, last);
                line += part;
            }
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + '\n';
    }
    return out;
}

std::vector<TableRow> optionRows(const std::vector<OptionSpec>& options) {
    std::vector<TableRow> rows;
    for (const OptionSpec& o : options) {
        // Four spaces take the place of "-h, ", so the long names line up.
        std::string left = o.shortName ? std::string("-") + o.shortName + ", " : "    ";
        left += "--" + o.name;
        if (!o.valueName.empty())
            left += ' ' + o.valueName;
        rows.push_back({left, o.help});
    }
    return rows;
}

}  // namespace velmora::cli
