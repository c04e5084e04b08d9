// JSON settings files: a scanner that checks the whole text and finds byte spans (iterative, with
// an explicit nesting bound), and the splice that writes one member into the text.
#include <QStringDecoder>
#include <optional>

#include "companion/agents/settings_splice.h"

namespace velmora::splice {
namespace {
namespace jsontext {

using Json = nlohmann::ordered_json;
using Kind = Problem::Kind;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

qsizetype skipSpace(const QByteArray& t, qsizetype i) {
    while (i < t.size() && isSpace(t[i]))
        ++i;
    return i;
}

// The end of the string whose opening quote is at `at`, or -1 when it is not a valid string.
qsizetype stringEnd(const QByteArray& t, qsizetype at) {
    for (qsizetype i = at + 1; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"')
            return i + 1;
        if (c < 0x20)
            return -1;
        if (c != '\\')
            continue;
        if (++i >= t.size())
            return -1;
        if (t[i] == 'u') {
            for (int k = 1; k <= 4; ++k) {
                if (i + k >= t.size() || !isHex(t[i + k]))
                    return -1;
            }
            i += 4;
        } else if (!QByteArrayView("\"\\/bfnrt").contains(t[i])) {
            return -1;
        }
    }
    return -1;
}

qsizetype digitsEnd(const QByteArray& t, qsizetype i) {
    while (i < t.size() && isDigit(t[i]))
        ++i;
    return i;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
qsizetype numberEnd(const QByteArray& t, qsizetype i) {
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i >= t.size() || !isDigit(t[i]))
        return -1;
    i = t[i] == '0' ? i + 1 : digitsEnd(t, i);
    if (i < t.size() && t[i] == '.') {
        const qsizetype end = digitsEnd(t, i + 1);
        if (end == i + 1)
            return -1;
        i = end;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        const qsizetype end = digitsEnd(t, i);
        if (end == i)
            return -1;
        i = end;
    }
    return i;
}

// The end of the string, number or literal at `at`, or -1.
qsizetype scalarEnd(const QByteArray& t, qsizetype at) {
    if (at >= t.size())
        return -1;
    if (t[at] == '"')
        return stringEnd(t, at);
    for (const char* word : {"true", "false", "null"}) {
        if (QByteArrayView(t).sliced(at).startsWith(QByteArrayView(word)))
            return at + qsizetype(qstrlen(word));
    }
    return numberEnd(t, at);
}

// From a member's key at `at`: past the key, the colon and the space after it; -1 when invalid.
qsizetype pastKey(const QByteArray& t, qsizetype at) {
    if (at >= t.size() || t[at] != '"')
        return -1;
    const qsizetype end = stringEnd(t, at);
    if (end < 0)
        return -1;
    const qsizetype colon = skipSpace(t, end);
    if (colon >= t.size() || t[colon] != ':')
        return -1;
    return skipSpace(t, colon + 1);
}

char closerOf(char open) {
    return open == '{' ? '}' : ']';
}

// Checks the whole text from the value at `at`: valid JSON, nested at most kMaxNesting deep.
Kind check(const QByteArray& t, qsizetype at) {
    std::vector<char> open;
    qsizetype i = at;
    bool wantValue = true;
    while (true) {
        if (wantValue) {
            if (i >= t.size())
                return Kind::Invalid;
            const char c = t[i];
            if (c == '{' || c == '[') {
                if (open.size() >= std::size_t(kMaxNesting))
                    return Kind::TooDeep;
                open.push_back(c);
                i = skipSpace(t, i + 1);
                if (i < t.size() && t[i] == closerOf(c)) {
                    open.pop_back();
                    ++i;
                    wantValue = false;
                } else if (c == '{' && (i = pastKey(t, i)) < 0) {
                    return Kind::Invalid;
                }
                continue;
            }
            if ((i = scalarEnd(t, i)) < 0)
                return Kind::Invalid;
            wantValue = false;
            continue;
        }
        i = skipSpace(t, i);
        if (open.empty())
            return i == t.size() ? Kind::None : Kind::Invalid;
        if (i >= t.size())
            return Kind::Invalid;
        if (t[i] == ',') {
            i = skipSpace(t, i + 1);
            if (open.back() == '{' && (i = pastKey(t, i)) < 0)
                return Kind::Invalid;
            wantValue = true;
        } else if (t[i] == closerOf(open.back())) {
            open.pop_back();
            ++i;
        } else {
            return Kind::Invalid;
        }
    }
}

// The end of the value at `at` in text that check() passed.
qsizetype valueEnd(const QByteArray& t, qsizetype at) {
    if (t[at] != '{' && t[at] != '[')
        return scalarEnd(t, at);
    qsizetype depth = 0;
    qsizetype i = at;
    do {
        const char c = t[i];
        if (c == '"') {
            i = stringEnd(t, i);
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        ++i;
    } while (depth > 0);
    return i;
}

// A JSON string's text; \u escapes are UTF-16 code units, so pairs join as they should.
QString decodeString(const QByteArray& t, qsizetype begin, qsizetype end) {
    QString out;
    qsizetype run = begin + 1;
    const auto flush = [&](qsizetype upTo) {
        out += QString::fromUtf8(t.constData() + run, upTo - run);
    };
    for (qsizetype i = begin + 1; i < end - 1; ++i) {
        if (t[i] != '\\')
            continue;
        flush(i);
        const char e = t[++i];
        switch (e) {
            case 'b':
                out += QLatin1Char('\b');
                break;
            case 'f':
                out += QLatin1Char('\f');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            case 't':
                out += QLatin1Char('\t');
                break;
            case 'u':
                out += QChar(char16_t(t.mid(i + 1, 4).toUShort(nullptr, 16)));
                i += 4;
                break;
            default:
                out += QLatin1Char(e);
                break;
        }
        run = i + 1;
    }
    flush(end - 1);
    return out;
}

struct Member {
    qsizetype keyBegin = 0;
    qsizetype keyEnd = 0;
    qsizetype colon = 0;
    qsizetype valueBegin = 0;
    qsizetype valueEnd = 0;
};

// The members of the object at `at` in checked text, and where its closing brace is.
std::vector<Member> membersOf(const QByteArray& t, qsizetype at, qsizetype* close) {
    std::vector<Member> out;
    qsizetype i = skipSpace(t, at + 1);
    while (t[i] != '}') {
        Member m;
        m.keyBegin = i;
        m.keyEnd = stringEnd(t, i);
        m.colon = skipSpace(t, m.keyEnd);
        m.valueBegin = skipSpace(t, m.colon + 1);
        m.valueEnd = valueEnd(t, m.valueBegin);
        out.push_back(m);
        i = skipSpace(t, m.valueEnd);
        if (t[i] == ',')
            i = skipSpace(t, i + 1);
    }
    *close = i;
    return out;
}

bool keyIs(const QByteArray& t, const Member& m, const QString& key) {
    const QByteArrayView raw(t.constData() + m.keyBegin + 1, m.keyEnd - m.keyBegin - 2);
    if (!raw.contains('\\'))
        return raw == QByteArrayView(key.toUtf8());
    return decodeString(t, m.keyBegin, m.keyEnd) == key;
}

// --- layout ------------------------------------------------------------------------------------

// How new members are written into one object: on lines of their own with `indent` (one `unit`
// more per level inside them), or on its line with the spacing of its members.
struct Style {
    bool multiline = true;
    QByteArray indent;
    QByteArray unit = "  ";
    QByteArray beforeColon;
    QByteArray afterColon = " ";
    QByteArray afterComma = " ";
    QByteArray newline = "\n";
};

qsizetype lineStart(const QByteArray& t, qsizetype at) {
    while (at > 0 && t[at - 1] != '\n')
        --at;
    return at;
}

// The white space that starts the line holding `at`.
QByteArray lineIndent(const QByteArray& t, qsizetype at) {
    const qsizetype start = lineStart(t, at);
    qsizetype i = start;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    return t.mid(start, i - start);
}

// The white space from `from` to `to` when it stays on one line; else `otherwise`.
QByteArray inlineSpace(const QByteArray& t, qsizetype from, qsizetype to, const char* otherwise) {
    const QByteArray space = t.mid(from, to - from);
    return space.contains('\n') ? QByteArray(otherwise) : space;
}

// The file's indentation unit: the first indented line's run of spaces or tabs.
QByteArray indentUnit(const QByteArray& t) {
    for (qsizetype at = t.indexOf('\n'); at >= 0; at = t.indexOf('\n', at + 1)) {
        const qsizetype first = at + 1;
        if (first >= t.size() || (t[first] != ' ' && t[first] != '\t'))
            continue;
        qsizetype i = first;
        while (i < t.size() && t[i] == t[first])
            ++i;
        if (i < t.size() && !isSpace(t[i]))
            return t.mid(first, i - first);
    }
    return "  ";
}

Style styleOf(const QByteArray& t, qsizetype object, const std::vector<Member>& members,
              const Style& outer, bool top) {
    Style s = outer;
    const QByteArray objectIndent = lineIndent(t, object);
    if (members.empty()) {
        // An empty object: as its parent lays out members, one level further in; the empty top
        // object gets lines of its own.
        if (top)
            s.multiline = true;
        s.indent = objectIndent + s.unit;
        return s;
    }
    const Member& last = members.back();
    s.beforeColon = inlineSpace(t, last.keyEnd, last.colon, "");
    s.afterColon = inlineSpace(t, last.colon + 1, last.valueBegin, " ");
    const qsizetype start = lineStart(t, last.keyBegin);
    s.multiline = start > object && t.mid(start, last.keyBegin - start).trimmed().isEmpty();
    if (s.multiline) {
        s.indent = t.mid(start, last.keyBegin - start);
        if (s.indent.startsWith(objectIndent) && s.indent.size() > objectIndent.size())
            s.unit = s.indent.mid(objectIndent.size());
    } else if (members.size() > 1) {
        const Member& before = members[members.size() - 2];
        const qsizetype comma = skipSpace(t, before.valueEnd);
        s.afterComma = inlineSpace(t, comma + 1, last.keyBegin, " ");
    } else {
        s.afterComma = s.afterColon;
    }
    return s;
}

// --- writing -----------------------------------------------------------------------------------

QByteArray scalarText(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// `value` (the caller's entry, a few levels deep: the recursion is bounded by it, not by the
// file) in the style, its lines after the first starting with `indent`.
void write(QByteArray& out, const Json& value, const Style& s, const QByteArray& indent) {
    if (!value.is_structured() || value.empty()) {
        out += scalarText(value);
        return;
    }
    const bool object = value.is_object();
    const QByteArray inner = indent + s.unit;
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first)
            out += s.multiline ? QByteArray(",") : ',' + s.afterComma;
        first = false;
        if (s.multiline)
            out += s.newline + inner;
        if (object)
            out += scalarText(Json(it.key())) + s.beforeColon + ':' + s.afterColon;
        write(out, *it, s, inner);
    }
    if (s.multiline)
        out += s.newline + indent;
    out += object ? '}' : ']';
}

QByteArray memberText(const QString& key, const Json& value, const Style& s) {
    QByteArray out = scalarText(Json(key.toStdString())) + s.beforeColon + ':' + s.afterColon;
    write(out, value, s, s.indent);
    return out;
}

// `{keys[0]: {keys[1]: … value}}`.
Json nest(const QStringList& keys, const Json& value) {
    Json out = value;
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        out = Json{{it->toStdString(), std::move(out)}};
    return out;
}

// --- the walk along a path ---------------------------------------------------------------------

struct Walk {
    Problem problem;
    bool empty = false;            // the text is only white space (after a byte order mark)
    qsizetype start = 0;           // where the top value (or the white space) starts
    int found = 0;                 // how many keys of the path were found
    qsizetype object = -1;         // the deepest object reached
    qsizetype close = -1;          // its closing brace
    std::vector<Member> members;   // its members
    std::optional<Member> member;  // the last key's, when every key was found
    Style style;                   // the object's
};

Walk walk(const QByteArray& t, const QStringList& keys) {
    Walk w;
    w.start = t.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const qsizetype top = skipSpace(t, w.start);
    if (top == t.size()) {
        w.empty = true;
        return w;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(t);
    if (const Kind k = check(t, top); k != Kind::None || t[top] != '{' || utf8.hasError()) {
        w.problem.kind = k == Kind::None ? Kind::Invalid : k;
        return w;
    }
    w.style.unit = indentUnit(t);
    w.style.newline = t.contains("\r\n") ? "\r\n" : "\n";
    w.object = top;
    for (int k = 0; k < keys.size(); ++k) {
        w.members = membersOf(t, w.object, &w.close);
        w.style = styleOf(t, w.object, w.members, w.style, k == 0);
        std::vector<Member> named;
        for (const Member& m : w.members) {
            if (keyIs(t, m, keys[k]))
                named.push_back(m);
        }
        if (named.size() > 1) {
            w.problem = {Kind::Duplicate, keys[k]};
            return w;
        }
        if (named.empty())
            return w;
        w.found = k + 1;
        if (k + 1 == keys.size()) {
            w.member = named.front();
        } else if (t[named.front().valueBegin] != '{') {
            w.problem = {Kind::NotObject, keys[k]};
            return w;
        } else {
            w.object = named.front().valueBegin;
        }
    }
    return w;
}

// The text with `key: value` added to the walk's object, after its last member.
QByteArray insertMember(const QByteArray& t, const Walk& w, const QString& key, const Json& value) {
    const Style& s = w.style;
    const QByteArray member = memberText(key, value, s);
    if (w.members.empty()) {
        const QByteArray body =
            s.multiline ? s.newline + s.indent + member + s.newline + lineIndent(t, w.object)
                        : member;
        return t.left(w.object + 1) + body + t.mid(w.close);
    }
    const qsizetype at = w.members.back().valueEnd;
    const QByteArray added =
        s.multiline ? ',' + s.newline + s.indent + member : ',' + s.afterComma + member;
    return t.left(at) + added + t.mid(at);
}

// The text with the walk's member set to `value`, written at the indentation of its own line.
QByteArray replaceValue(const QByteArray& t, const Walk& w, const Json& value) {
    const Member& m = *w.member;
    Style s = w.style;
    const qsizetype start = lineStart(t, m.keyBegin);
    if (s.multiline && t.mid(start, m.keyBegin - start).trimmed().isEmpty())
        s.indent = t.mid(start, m.keyBegin - start);
    QByteArray written;
    write(written, value, s, s.indent);
    return t.left(m.valueBegin) + written + t.mid(m.valueEnd);
}

}  // namespace jsontext
}  // namespace

Entry jsonEntry(const QByteArray& text, const QStringList& path, const QString& name,
                const QString& urlKey) {
    using namespace jsontext;
    Entry entry;
    const Walk w = walk(text, path + QStringList{name});
    entry.problem = w.problem;
    if (w.problem || !w.member)
        return entry;
    entry.found = true;
    const Member& m = *w.member;
    entry.value = text.mid(m.valueBegin, m.valueEnd - m.valueBegin);
    if (text[m.valueBegin] != '{' || urlKey.isEmpty())
        return entry;
    qsizetype close = 0;
    // The last one, as JSON parsers take it.
    for (const Member& field : membersOf(text, m.valueBegin, &close)) {
        if (keyIs(text, field, urlKey))
            entry.url = text[field.valueBegin] == '"'
                            ? decodeString(text, field.valueBegin, field.valueEnd)
                            : QString();
    }
    return entry;
}

Edit jsonSetEntry(const QByteArray& text, const QStringList& path, const QString& name,
                  const nlohmann::ordered_json& value) {
    using namespace jsontext;
    const QStringList keys = path + QStringList{name};
    Edit edit;
    const Walk w = walk(text, keys);
    edit.problem = w.problem;
    if (w.problem)
        return edit;
    if (w.empty) {
        // A new document, in the layout a new file gets.
        QByteArray written;
        write(written, nest(keys, value), Style{}, QByteArray());
        edit.text = text.left(w.start) + written + '\n';
    } else if (w.member) {
        edit.text = replaceValue(text, w, value);
    } else {
        edit.text = insertMember(text, w, keys[w.found], nest(keys.mid(w.found + 1), value));
    }
    // Read back: the member must hold the value written.
    const Walk after = walk(edit.text, keys);
    const bool holds =
        !after.problem && after.member &&
        Json::parse(edit.text.constData() + after.member->valueBegin,
                    edit.text.constData() + after.member->valueEnd, nullptr, false) == value;
    if (!holds) {
        edit.problem.kind = Kind::Unsupported;
        edit.text.clear();
    }
    return edit;
}

}  // namespace velmora::splice
