// YAML settings files (goose's): a line scanner that bounds the nesting before yaml-cpp sees the
// text and tells which lines continue a scalar or flow collection, and the splice that writes one
// entry of a block mapping. yaml-cpp checks the text, and reads the result again afterwards.
#include <yaml-cpp/yaml.h>

#include <QRegularExpression>
#include <optional>

#include "companion/agents/settings_splice.h"

namespace velmora::splice {
namespace {
namespace yamltext {

using Kind = Problem::Kind;

struct Line {
    enum class Type {
        Blank,
        Comment,
        Content,
        Inside,  // continues a quoted scalar, flow collection or block scalar from above
    };
    qsizetype begin = 0;
    qsizetype end = 0;   // of its text, before "\r\n" or "\n"
    qsizetype next = 0;  // where the next line begins
    int indent = 0;      // leading spaces
    Type type = Type::Blank;
    qsizetype text() const { return begin + indent; }
};

struct Scan {
    std::vector<Line> lines;
    bool tooDeep = false;
};

// What the scanner carries from one line to the next.
struct ScanState {
    std::vector<int> blocks;  // indentation of the open block nodes
    int flow = 0;             // open [ and {
    char quote = 0;           // the quote of an open scalar
    int blockScalar = -1;     // indentation of the line that began a block scalar
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Past the closing quote of an open quoted scalar, searched from `i`; `end` when the scalar goes
// on after the line.
qsizetype quoteEnd(const QByteArray& t, qsizetype i, qsizetype end, char& quote) {
    for (; i < end; ++i) {
        if (quote == '"' && t[i] == '\\') {
            ++i;
        } else if (t[i] == quote) {
            if (quote == '\'' && i + 1 < end && t[i + 1] == '\'') {
                ++i;
                continue;
            }
            quote = 0;
            return i + 1;
        }
    }
    return end;
}

// Follows quotes, flow brackets and comments through one line's text; true when the flow
// nesting went past the bound. A quote or bracket opens a node only where a node may start (at
// the text's start, after ": ", "- ", or in a flow collection); inside a plain scalar it is text.
bool scanText(const QByteArray& t, qsizetype from, qsizetype end, ScanState& s) {
    bool nodeStart = true;
    for (qsizetype i = from; i < end;) {
        if (s.quote != 0) {
            i = quoteEnd(t, i, end, s.quote);
            nodeStart = false;
            continue;
        }
        const char c = t[i];
        const bool blankAfter = i + 1 == end || isBlank(t[i + 1]);
        if (c == '#' && (i == from || isBlank(t[i - 1])))
            return false;
        if (isBlank(c) || ((c == '-' || c == '?') && blankAfter)) {
            // Space, or a sequence entry or complex key: a node may start after it where one
            // could before.
        } else if (nodeStart && (c == '"' || c == '\'')) {
            s.quote = c;
        } else if ((c == '[' || c == '{') && (nodeStart || s.flow > 0)) {
            if (int(s.blocks.size()) + ++s.flow > kMaxNesting)
                return true;
            nodeStart = true;
        } else if ((c == ']' || c == '}') && s.flow > 0) {
            --s.flow;
            nodeStart = false;
        } else if ((c == ',' && s.flow > 0) || (c == ':' && (blankAfter || s.flow > 0))) {
            nodeStart = true;
        } else if ((c == '&' || c == '!') && nodeStart) {
            // An anchor or a tag: the node follows it.
            while (i + 1 < end && !isBlank(t[i + 1]))
                ++i;
        } else {
            nodeStart = false;
        }
        ++i;
    }
    return false;
}

// Where the line's comment begins (quotes on the line followed), or its end.
qsizetype commentAt(const QByteArray& t, const Line& line) {
    char quote = 0;
    for (qsizetype j = line.text(); j < line.end; ++j) {
        const char c = t[j];
        const char before = j == line.text() ? ' ' : t[j - 1];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if ((c == '"' || c == '\'') && isBlank(before)) {
            quote = c;
        } else if (c == '#' && isBlank(before)) {
            return j;
        }
    }
    return line.end;
}

// A block scalar indicator (| or >, with its modifiers) ends the line's text.
bool opensBlockScalar(const QByteArray& t, const Line& line) {
    static const QRegularExpression kIndicator(QStringLiteral(R"((^|\s)[|>][-+0-9]*\s*$)"));
    const qsizetype end = commentAt(t, line);
    return kIndicator.match(QString::fromUtf8(t.mid(line.text(), end - line.text()))).hasMatch();
}

// A content line opens a block node at its indentation, and one more per "- " or "? " it starts
// with; true when that goes past the bound.
bool enterBlock(const QByteArray& t, const Line& line, ScanState& s) {
    while (!s.blocks.empty() && s.blocks.back() >= line.indent)
        s.blocks.pop_back();
    s.blocks.push_back(line.indent);
    int markers = 0;
    for (qsizetype i = line.text();
         i + 1 < line.end && (t[i] == '-' || t[i] == '?') && isBlank(t[i + 1]);) {
        ++markers;
        i += 2;
        while (i < line.end && isBlank(t[i]))
            ++i;
    }
    return int(s.blocks.size()) + markers > kMaxNesting;
}

Scan scan(const QByteArray& t) {
    Scan out;
    ScanState s;
    qsizetype at = t.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (at < t.size() && !out.tooDeep) {
        Line line;
        line.begin = at;
        const qsizetype newline = t.indexOf('\n', at);
        line.next = newline < 0 ? t.size() : newline + 1;
        line.end = newline < 0 ? t.size() : newline;
        if (line.end > line.begin && t[line.end - 1] == '\r')
            --line.end;
        while (line.text() < line.end && t[line.text()] == ' ')
            ++line.indent;
        qsizetype first = line.text();
        while (first < line.end && isBlank(t[first]))
            ++first;
        const bool blank = first == line.end;
        if (s.blockScalar >= 0 && (blank || line.indent > s.blockScalar)) {
            line.type = Line::Type::Inside;
        } else if (s.quote != 0 || s.flow > 0) {
            line.type = Line::Type::Inside;
            s.blockScalar = -1;
            out.tooDeep = scanText(t, line.text(), line.end, s);
        } else {
            s.blockScalar = -1;
            line.type = blank             ? Line::Type::Blank
                        : t[first] == '#' ? Line::Type::Comment
                                          : Line::Type::Content;
            if (line.type == Line::Type::Content) {
                out.tooDeep = enterBlock(t, line, s) || scanText(t, line.text(), line.end, s);
                if (s.quote == 0 && s.flow == 0 && opensBlockScalar(t, line))
                    s.blockScalar = line.indent;
            }
        }
        out.lines.push_back(line);
        at = line.next;
    }
    return out;
}

// --- keys --------------------------------------------------------------------------------------

struct Key {
    QString name;
    qsizetype colon = 0;
};

// The key of a line `key: …` (plain, or quoted without escapes other than \" \\ ''), or nothing.
std::optional<Key> keyOf(const QByteArray& t, const Line& line) {
    const qsizetype i = line.text();
    const qsizetype end = line.end;
    if (i >= end)
        return std::nullopt;
    const auto colonAt = [&](qsizetype j) {
        return j < end && t[j] == ':' && (j + 1 == end || isBlank(t[j + 1]));
    };
    const char c = t[i];
    if (c == '"' || c == '\'') {
        QByteArray name;
        qsizetype j = i + 1;
        for (; j < end; ++j) {
            if (c == '"' && t[j] == '\\' && j + 1 < end)
                name += t[++j];
            else if (c == '\'' && t[j] == '\'' && j + 1 < end && t[j + 1] == '\'')
                name += t[++j];
            else if (t[j] == c)
                break;
            else
                name += t[j];
        }
        qsizetype colon = j + 1;
        while (colon < end && isBlank(t[colon]))
            ++colon;
        if (j >= end || !colonAt(colon))
            return std::nullopt;
        return Key{QString::fromUtf8(name), colon};
    }
    if (QByteArrayView(",[]{}#&*!|>%@`").contains(c) ||
        (QByteArrayView("-?:").contains(c) && (i + 1 == end || isBlank(t[i + 1]))))
        return std::nullopt;
    for (qsizetype j = i; j < end; ++j) {
        if (colonAt(j))
            return Key{QString::fromUtf8(t.mid(i, j - i).trimmed()), j};
        if (t[j] == '#' && isBlank(t[j - 1]))
            return std::nullopt;
    }
    return std::nullopt;
}

// What follows a key's colon on its line, without a comment.
QByteArray restOf(const QByteArray& t, const Line& line, qsizetype colon) {
    QByteArray rest = t.mid(colon + 1, line.end - colon - 1);
    for (qsizetype j = 0; j < rest.size(); ++j) {
        if (rest[j] == '#' && (j == 0 || isBlank(rest[j - 1])))
            return rest.left(j).trimmed();
    }
    return rest.trimmed();
}

// An anchor (&name) where a node may start on the line.
bool holdsAnchor(const QByteArray& t, const Line& line) {
    for (qsizetype j = line.text(); j + 1 < line.end; ++j) {
        const char before = j == line.text() ? ' ' : t[j - 1];
        if (t[j] == '&' && !isBlank(t[j + 1]) &&
            (isBlank(before) || before == '[' || before == '{' || before == ','))
            return true;
    }
    return false;
}

bool isDocumentMarker(const QByteArray& t, const Line& line) {
    const QByteArrayView text(t.constData() + line.begin, line.end - line.begin);
    return line.indent == 0 && (text.startsWith("---") || text.startsWith("...")) &&
           (text.size() == 3 || isBlank(text[3]));
}

// --- yaml-cpp ----------------------------------------------------------------------------------

Problem load(const QByteArray& t, YAML::Node* root) {
    if (scan(t).tooDeep)
        return {Kind::TooDeep, {}};
    try {
        *root = YAML::Load(t.toStdString());
    } catch (const std::exception&) {
        return {Kind::Invalid, {}};
    }
    if (root->IsNull())
        *root = YAML::Node(YAML::NodeType::Map);
    if (!root->IsMap())
        return {Kind::NotObject, {}};
    return {};
}

// Node by node, with a budget of visits (aliases can make the tree far larger than the text).
bool sameNode(const YAML::Node& a, const YAML::Node& b, int depth, long& budget) {
    if (--budget < 0 || depth > kMaxNesting + 4 || a.Type() != b.Type() || a.Tag() != b.Tag())
        return false;
    if (a.IsScalar())
        return a.Scalar() == b.Scalar();
    if (!a.IsSequence() && !a.IsMap())
        return true;
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (a.IsSequence() ? !sameNode(*i, *j, depth + 1, budget)
                           : !sameNode(i->first, j->first, depth + 1, budget) ||
                                 !sameNode(i->second, j->second, depth + 1, budget))
            return false;
    }
    return true;
}

using Pairs = std::vector<std::pair<YAML::Node, YAML::Node>>;

// A mapping's pairs in order, without those whose key is `skip`.
Pairs pairsOf(const YAML::Node& map, const QString& skip, int* skipped = nullptr) {
    Pairs out;
    if (!map || !map.IsMap())
        return out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first.IsScalar() && QString::fromStdString(it->first.Scalar()) == skip) {
            if (skipped)
                ++*skipped;
            continue;
        }
        out.emplace_back(it->first, it->second);
    }
    return out;
}

bool samePairs(const Pairs& a, const Pairs& b, long& budget) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameNode(a[i].first, b[i].first, 1, budget) ||
            !sameNode(a[i].second, b[i].second, 1, budget))
            return false;
    }
    return true;
}

// The edited text reads as the old one with only `servers` → `name` set to `entry`.
bool onlyEntryChanged(const YAML::Node& before, const QByteArray& edited, const QString& servers,
                      const QString& name, const YAML::Node& entry) {
    YAML::Node after;
    if (load(edited, &after))
        return false;
    long budget = 1'000'000;
    int count = 0;
    if (!samePairs(pairsOf(before, servers), pairsOf(after, servers, &count), budget) || count != 1)
        return false;
    const YAML::Node was = before[servers.toStdString()];
    const YAML::Node now = after[servers.toStdString()];
    int named = 0;
    return now.IsMap() && samePairs(pairsOf(was, name), pairsOf(now, name, &named), budget) &&
           named == 1 && sameNode(now[name.toStdString()], entry, 0, budget);
}

// --- the splice --------------------------------------------------------------------------------

struct Layout {
    int unit = 2;
    QByteArray newline = "\n";
};

Layout layoutOf(const QByteArray& t, const Scan& s) {
    Layout layout;
    layout.newline = t.contains("\r\n") ? "\r\n" : "\n";
    for (const Line& line : s.lines) {
        if (line.type == Line::Type::Content && line.indent > 0) {
            layout.unit = line.indent;
            break;
        }
    }
    return layout;
}

QByteArray entryBlock(const QString& name, const YamlFields& fields, int indent, int unit,
                      const QByteArray& newline) {
    QByteArray out = QByteArray(indent, ' ') + name.toUtf8() + ':';
    for (const auto& [key, value] : fields)
        out += newline + QByteArray(indent + unit, ' ') + key + ": " + value;
    return out;
}

// `block` (without a final line end) as new lines after `line`.
QByteArray insertAfter(const QByteArray& t, const Line& line, const QByteArray& block,
                       const QByteArray& newline) {
    const bool ended = line.next > line.end;
    return t.left(line.next) + (ended ? QByteArray() : newline) + block +
           (ended ? newline : QByteArray()) + t.mid(line.next);
}

struct Splice {
    const QByteArray& text;
    const Scan& scan;
    Layout layout;
    QString servers;
    QString name;
    const YamlFields& fields;
    YAML::Node root;
};

// A "---" line (alone, or with a comment) before the document.
bool isHeader(const QByteArray& t, const Line& line) {
    if (!isDocumentMarker(t, line) || t[line.begin] != '-')
        return false;
    const QByteArray rest = t.mid(line.begin + 3, line.end - line.begin - 3).trimmed();
    return rest.isEmpty() || rest.startsWith('#');
}

// The top-level key lines, in order; nothing when the top is not one block mapping of them.
std::optional<std::vector<std::pair<int, Key>>> topKeys(const Splice& s) {
    std::vector<std::pair<int, Key>> keys;
    const auto& lines = s.scan.lines;
    bool first = true;
    for (int i = 0; i < int(lines.size()); ++i) {
        const Line& line = lines[i];
        if (line.type != Line::Type::Content)
            continue;
        const bool header = first && isHeader(s.text, line);
        first = false;
        if (header || (line.indent > 0 && !keys.empty()))
            continue;
        // Indented at the top, another document, or not a key.
        std::optional<Key> key = keyOf(s.text, line);
        if (line.indent > 0 || isDocumentMarker(s.text, line) || !key)
            return std::nullopt;
        keys.emplace_back(i, *key);
    }
    return keys;
}

// No servers key yet: it and the entry are added at the end.
Edit appendServers(const Splice& s) {
    Edit edit;
    const QByteArray& nl = s.layout.newline;
    const QByteArray block = s.servers.toUtf8() + ':' + nl +
                             entryBlock(s.name, s.fields, s.layout.unit, s.layout.unit, nl) + nl;
    const bool ended = s.text.isEmpty() || s.text.endsWith('\n');
    edit.text = s.text + (ended ? QByteArray() : nl) + block;
    return edit;
}

// The servers mapping's own lines: the lines after its key up to the next top-level line.
std::pair<int, int> regionAfter(const Splice& s, int keyLine) {
    int end = keyLine + 1;
    const auto& lines = s.scan.lines;
    while (end < int(lines.size()) &&
           !(lines[end].type == Line::Type::Content && lines[end].indent == 0))
        ++end;
    return {keyLine + 1, end};
}

// The servers key is there with nothing under it (or `{}`, `~`, `null`): the entry becomes its
// first member.
Edit fillEmpty(const Splice& s, const Line& keyLine, const Key& key, const QByteArray& rest) {
    QByteArray text = s.text;
    Line line = keyLine;
    if (!rest.isEmpty()) {
        const qsizetype at = text.indexOf(rest, key.colon + 1);
        text.remove(key.colon + 1, at + rest.size() - key.colon - 1);
        const qsizetype removed = s.text.size() - text.size();
        line.end -= removed;
        line.next -= removed;
    }
    Edit edit;
    edit.text = insertAfter(
        text, line, entryBlock(s.name, s.fields, s.layout.unit, s.layout.unit, s.layout.newline),
        s.layout.newline);
    return edit;
}

// The members of the servers mapping, from its lines.
struct Members {
    bool understood = true;  // every member is a `key:` line at one indentation, none "<<"
    int indent = -1;
    int unit = -1;           // how much further in their own members are; -1 when unseen
    int last = -1;           // the last line of the last member
    std::vector<int> named;  // the lines of the members called `name`
};

Members membersIn(const Splice& s, std::pair<int, int> region) {
    Members m;
    const auto& lines = s.scan.lines;
    for (int i = region.first; i < region.second; ++i) {
        const Line& line = lines[i];
        if (line.type == Line::Type::Inside)
            m.last = i;
        if (line.type != Line::Type::Content)
            continue;
        m.last = i;
        if (m.indent < 0)
            m.indent = line.indent;
        if (line.indent > m.indent) {
            if (m.unit < 0)
                m.unit = line.indent - m.indent;
            continue;
        }
        const std::optional<Key> key = keyOf(s.text, line);
        if (line.indent < m.indent || !key || key->name == QLatin1String("<<"))
            m.understood = false;
        else if (key->name == s.name)
            m.named.push_back(i);
    }
    return m;
}

// The last line of the member whose key is on line `first`.
int memberEnd(const Splice& s, std::pair<int, int> region, int first, int indent) {
    const auto& lines = s.scan.lines;
    int end = first;
    for (int i = first + 1; i < region.second; ++i) {
        if (lines[i].type == Line::Type::Content && lines[i].indent <= indent)
            break;
        if (lines[i].type == Line::Type::Content || lines[i].type == Line::Type::Inside)
            end = i;
    }
    return end;
}

Edit editMembers(const Splice& s, std::pair<int, int> region) {
    const auto& lines = s.scan.lines;
    const Members m = membersIn(s, region);
    if (!m.understood)
        return {{Kind::Unsupported, s.servers}, {}};
    if (m.named.size() > 1)
        return {{Kind::Duplicate, s.name}, {}};
    const QByteArray block =
        entryBlock(s.name, s.fields, m.indent, m.unit > 0 ? m.unit : m.indent, s.layout.newline);
    if (m.named.empty()) {
        // yaml-cpp reads an entry that the lines do not show.
        const YAML::Node servers = s.root[s.servers.toStdString()];
        if (servers && servers.IsMap() && servers[s.name.toStdString()])
            return {{Kind::Unsupported, s.servers}, {}};
        return {{}, insertAfter(s.text, lines[m.last], block, s.layout.newline)};
    }
    // The old entry goes as a whole, unless something elsewhere may refer to an anchor in it.
    const int first = m.named.front();
    const int end = memberEnd(s, region, first, m.indent);
    for (int i = first; i <= end; ++i) {
        if (holdsAnchor(s.text, lines[i]))
            return {{Kind::Unsupported, s.name}, {}};
    }
    return {{}, s.text.left(lines[first].begin) + block + s.text.mid(lines[end].end)};
}

Edit spliceEntry(const Splice& s) {
    const auto keys = topKeys(s);
    if (!keys)
        return {{Kind::Unsupported, {}}, {}};
    const auto& lines = s.scan.lines;
    std::vector<std::pair<int, Key>> found;
    for (const auto& [index, key] : *keys) {
        if (key.name == s.servers)
            found.emplace_back(index, key);
    }
    if (found.size() > 1)
        return {{Kind::Duplicate, s.servers}, {}};
    if (found.empty()) {
        if (s.root[s.servers.toStdString()])
            return {{Kind::Unsupported, s.servers}, {}};
        return appendServers(s);
    }
    const auto& [index, key] = found.front();
    const QByteArray rest = restOf(s.text, lines[index], key.colon);
    const auto region = regionAfter(s, index);
    bool children = false;
    for (int i = region.first; i < region.second; ++i)
        children = children || lines[i].type == Line::Type::Content;
    static const QList<QByteArray> kEmpty{"", "~", "null", "Null", "NULL", "{}"};
    if (!kEmpty.contains(rest) || (children && !rest.isEmpty()))
        return {{Kind::Unsupported, s.servers}, {}};
    return children ? editMembers(s, region) : fillEmpty(s, lines[index], key, rest);
}

}  // namespace yamltext
}  // namespace

QByteArray yamlString(const QString& text) {
    static const QRegularExpression kPlain(
        QStringLiteral(R"(^[A-Za-z_./][A-Za-z0-9_./:~%+=?&@-]*(?<!:)$)"));
    static const QRegularExpression kNotString(
        QStringLiteral(R"(^(true|false|yes|no|on|off|null|y|n|\.inf|\.nan)$)"),
        QRegularExpression::CaseInsensitiveOption);
    if (kPlain.match(text).hasMatch() && !kNotString.match(text).hasMatch())
        return text.toUtf8();
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            out += "\\x" +
                   QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out + '"';
}

Entry yamlEntry(const QByteArray& text, const QString& serversKey, const QString& name,
                const QString& urlKey) {
    using namespace yamltext;
    Entry entry;
    YAML::Node root;
    if ((entry.problem = load(text, &root)))
        return entry;
    try {
        const YAML::Node servers = root[serversKey.toStdString()];
        if (servers && !servers.IsNull() && !servers.IsMap()) {
            entry.problem = {Kind::NotObject, serversKey};
            return entry;
        }
        const YAML::Node found =
            servers && servers.IsMap() ? servers[name.toStdString()] : YAML::Node();
        if (!found)
            return entry;
        entry.found = true;
        const YAML::Node url = found.IsMap() ? found[urlKey.toStdString()] : YAML::Node();
        if (url && url.IsScalar())
            entry.url = QString::fromStdString(url.Scalar());
    } catch (const std::exception&) {
        entry.url.clear();
    }
    return entry;
}

Edit yamlSetEntry(const QByteArray& text, const QString& serversKey, const QString& name,
                  const YamlFields& fields, const QString& urlKey) {
    using namespace yamltext;
    Edit edit;
    YAML::Node root;
    if ((edit.problem = load(text, &root)))
        return edit;
    try {
        const YAML::Node servers = root[serversKey.toStdString()];
        if (servers && !servers.IsNull() && !servers.IsMap()) {
            edit.problem = {Kind::NotObject, serversKey};
            return edit;
        }
        const Scan scanned = scan(text);
        const Splice s{text, scanned, layoutOf(text, scanned), serversKey, name, fields, root};
        edit = spliceEntry(s);
        if (edit.problem)
            return edit;
        const YAML::Node entry = YAML::Load(entryBlock(name, fields, 0, 2, "\n").toStdString());
        const YAML::Node written = entry[name.toStdString()];
        if (written.IsMap() && written[urlKey.toStdString()] &&
            onlyEntryChanged(root, edit.text, serversKey, name, written))
            return edit;
    } catch (const std::exception&) {
    }
    return {{Kind::Unsupported, serversKey}, {}};
}

}  // namespace velmora::splice
