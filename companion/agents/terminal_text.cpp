/*
 * Turns raw terminal output into text fit to show a person. withoutControls walks the UTF-16 text
 * once and hands an escape or C1 introducer to a skip helper, which returns the index where
 * ordinary text resumes. reasonLine works on that cleaned text: it sorts the lines by whether they
 * speak of a failure and whether they had a bullet, then picks one. sentence and sentences strip
 * no control sequences, so raw output must go through one of the other two first.
 */
#include "companion/agents/terminal_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace velmora::terminal_text {
namespace {

constexpr char16_t kEsc = 0x1B;
constexpr char16_t kBel = 0x07;

bool isFinal(char16_t c) {
    return c >= 0x40 && c <= 0x7E;
}

// Index just past a string sequence (OSC, DCS, SOS, PM, APC) whose body starts at `i`: after
// BEL or ST (ESC \ or U+009C); the end of the text when it never ends.
qsizetype skipString(const QString& text, qsizetype i, bool belEnds) {
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if ((belEnds && c == kBel) || c == 0x9C)
            return i + 1;
        // An ESC without a backslash after it counts as body, so an unfinished string runs on to
        // the next terminator or the end of the text.
        if (c == kEsc && i + 1 < text.size() && text[i + 1] == QLatin1Char('\\'))
            return i + 2;
    }
    return i;
}

// Index just past a CSI sequence whose parameters start at `i`.
qsizetype skipCsi(const QString& text, qsizetype i) {
    // A control or non-ASCII character stops the scan and is left for the caller, so a line feed
    // inside a cut-off sequence still reaches the output.
    while (i < text.size() && !isFinal(text[i].unicode()) && text[i].unicode() >= 0x20 &&
           text[i].unicode() < 0x7F)
        ++i;
    return i < text.size() && isFinal(text[i].unicode()) ? i + 1 : i;
}

// Index just past the escape sequence that starts with ESC at `i`.
qsizetype skipEscape(const QString& text, qsizetype i) {
    if (i + 1 >= text.size())
        return i + 1;
    const char16_t next = text[i + 1].unicode();
    switch (next) {
        case u'[':
            return skipCsi(text, i + 2);
        case u']':
            return skipString(text, i + 2, true);
        case u'P':
        case u'X':
        case u'^':
        case u'_':
            return skipString(text, i + 2, false);
        default:
            break;
    }
    // nF sequences: intermediates 0x20-0x2F, then one final byte 0x30-0x7E.
    qsizetype j = i + 1;
    // For ESC ( B, j steps over '(' and the return goes past 'B'; for ESC = there are no
    // intermediates and '=' is the final byte.
    while (j < text.size() && text[j].unicode() >= 0x20 && text[j].unicode() <= 0x2F)
        ++j;
    if (j < text.size() && text[j].unicode() >= 0x30 && text[j].unicode() <= 0x7E)
        return j + 1;
    // At least i + 1, so withoutControls moves on even when a stray ESC stands before, say, a line
    // feed.
    return j;
}

bool isDecoration(const QString& line) {
    for (const QChar c : line) {
        if (c.isLetterOrNumber())
            return false;
    }
    return true;
}

// The line without a leading bullet ("- ", "* ", "• ", "· ", "> ", "✘ ", …); whether it had one.
QString unbulleted(const QString& line, bool* bullet) {
    // The white space after the marker is required: "1. retry" loses its number, while "-v" and
    // "3.5 GB" stay whole.
    static const QRegularExpression kBullet(
        QStringLiteral(R"(^(?:[-*•·‣▪►>✘✗✖×⚠!]+\s+|\d+[.)]\s+))"),
        QRegularExpression::UseUnicodePropertiesOption);
    const auto match = kBullet.match(line);
    *bullet = match.hasMatch();
    return *bullet ? line.mid(match.capturedLength()) : line;
}

bool saysWhy(const QString& line) {
    // Whole words only, so "not" matches but "nothing" and "note" do not.
    static const QRegularExpression kWhy(
        QStringLiteral(
            R"(\b(?:error|errors|failed|failure|fails|fail|not|no|cannot|can't|couldn't|unable|)"
            R"(invalid|denied|missing|refused|unauthori[sz]ed|forbidden|expired)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return kWhy.match(line).hasMatch();
}

}  // namespace

QString withoutControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    // The loop has no step of its own: each branch must advance i.
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text[i].unicode();
        if (c == kEsc) {
            i = skipEscape(text, i);
        } else if (c == 0x9B) {
            i = skipCsi(text, i + 1);
        } else if (c == 0x9D) {
            i = skipString(text, i + 1, true);
        } else if (c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            i = skipString(text, i + 1, false);
        } else if (c == u'\r') {
            out += QLatin1Char('\n');
            i += (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ? 2 : 1;
        } else if (c == u'\n' || c == u'\t' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F))) {
            out += text[i];
            ++i;
        } else {
            ++i;  // any other control character
        }
    }
    return out;
}

QString reasonLine(const QString& text, qsizetype maxCharacters) {
    QStringList plain, bullets, all;
    for (const QString& raw : withoutControls(text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || isDecoration(line))
            continue;
        bool bullet = false;
        const QString words = unbulleted(line, &bullet).trimmed();
        // Checked again because a numbered marker can hide decoration: "1. ---" passes the first
        // test on its digit, then leaves only "---".
        if (words.isEmpty() || isDecoration(words))
            continue;
        all << words;
        if (saysWhy(words))
            (bullet ? bullets : plain) << words;
    }
    QString chosen = !plain.isEmpty()     ? plain.front()
                     : !bullets.isEmpty() ? bullets.front()
                     : !all.isEmpty()     ? all.back()
                                          : QString();
    // The ellipsis comes on top of the limit, so a cut result has maxCharacters + 1 characters.
    if (chosen.size() > maxCharacters)
        chosen = chosen.left(maxCharacters) + QStringLiteral("…");
    return chosen;
}

QString sentence(const QString& text) {
    QString s = text.trimmed();
    if (s.isEmpty())
        return s;
    if (s.endsWith(QLatin1Char(':')) || s.endsWith(QLatin1Char(';')) ||
        s.endsWith(QLatin1Char(',')))
        s.chop(1);
    // An ellipsis counts as an ending, so a reason that reasonLine has cut gains no full stop
    // after it.
    if (!s.endsWith(QLatin1Char('.')) && !s.endsWith(QLatin1Char('!')) &&
        !s.endsWith(QLatin1Char('?')) && !s.endsWith(QStringLiteral("…")))
        s += QLatin1Char('.');
    return s;
}

QString sentences(std::initializer_list<QString> parts) {
    QStringList out;
    for (const QString& part : parts) {
        if (const QString s = sentence(part); !s.isEmpty())
            out << s;
    }
    return out.join(QLatin1Char(' '));
}

}  // namespace velmora::terminal_text
