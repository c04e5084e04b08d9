#include "companion/control/device_choice.h"

#include <QString>
#include <algorithm>
#include <optional>

namespace velmora {

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The digits of a code as typed, when it is one: digits, spaces and dashes only, and at least
// one digit.
std::optional<std::string> codeDigits(const QString& typed) {
    std::string digits;
    for (QChar c : typed) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += static_cast<char>(c.unicode());
        else if (c != QLatin1Char(' ') && c != QLatin1Char('-'))
            return std::nullopt;
    }
    if (digits.empty())
        return std::nullopt;
    return digits;
}

// The digits of a request's code ("3127 6339" → "31276339"); empty for none.
std::string digitsOfCode(const std::string& code) {
    std::string digits;
    for (char c : code) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    return digits;
}

bool sameText(const QString& a, const std::string& b) {
    return a.compare(qs(b), Qt::CaseInsensitive) == 0;
}

// One candidate the words name, and the code that then names its request.
struct Match {
    std::size_t index;
    std::string code;
    bool byAllWords = false;  // named by all the words, none left for a code
};

}  // namespace

DeviceChoice chooseDevice(std::string_view typed, std::string_view code,
                          std::span<const DeviceCandidate> candidates) {
    const QString word = qs(typed).simplified();
    const QString extra = qs(code).simplified();
    // "allow Desk one", "allow 3127 6339": the words together.
    const QString whole = extra.isEmpty() ? QString() : word + QLatin1Char(' ') + extra;
    DeviceChoice choice;
    if (word.isEmpty())
        return choice;
    const auto wordCode = codeDigits(word);
    const auto extraCode = codeDigits(extra);
    const auto wholeCode = whole.isEmpty() ? std::nullopt : codeDigits(whole);

    // What the first word names, with the rest as the request's code: a rest that is not a code
    // means the words were one name or code, so the first word alone names nobody.
    const auto byWord = [&](std::size_t i) -> std::optional<Match> {
        if (extra.isEmpty())
            return Match{i, {}};
        if (!extraCode)
            return std::nullopt;
        const std::string& shown = candidates[i].code;
        return Match{i, digitsOfCode(shown) == *extraCode ? shown : extra.toStdString()};
    };

    std::vector<Match> matches;
    const auto add = [&](std::optional<Match> m) {
        if (!m)
            return;
        for (const Match& seen : matches) {
            if (seen.index == m->index)
                return;
        }
        matches.push_back(*m);
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const DeviceCandidate& c = candidates[i];
        const std::string shown = digitsOfCode(c.code);
        if (!whole.isEmpty() && wholeCode && !shown.empty() && shown == *wholeCode)
            add(Match{i, c.code, true});
        if (!whole.isEmpty() && (sameText(whole, c.id) || sameText(whole, c.name)))
            add(Match{i, {}, true});
        if (wordCode && !shown.empty() && shown == *wordCode && byWord(i))
            add(Match{i, c.code});
        if (sameText(word, c.id) || sameText(word, c.name))
            add(byWord(i));
    }
    // Only when no device has the words as its id, name or code: the start of an id.
    if (matches.empty()) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (qs(candidates[i].id).startsWith(word, Qt::CaseInsensitive))
                add(byWord(i));
        }
    }
    // A code given with the first word picks among what it named.
    if (extraCode && matches.size() > 1) {
        std::vector<Match> shown;
        for (const Match& m : matches) {
            if (m.byAllWords || digitsOfCode(candidates[m.index].code) == *extraCode)
                shown.push_back(m);
        }
        if (!shown.empty())
            matches = std::move(shown);
    }
    if (matches.empty())
        return choice;

    std::sort(matches.begin(), matches.end(),
              [](const Match& a, const Match& b) { return a.index < b.index; });
    for (const Match& m : matches)
        choice.matches.push_back(candidates[m.index]);
    const std::string& id = choice.matches.front().id;
    for (const DeviceCandidate& c : choice.matches) {
        if (c.id != id) {
            choice.kind = DeviceChoice::Kind::Ambiguous;
            return choice;
        }
    }
    choice.kind = DeviceChoice::Kind::Found;
    choice.id = id;
    // One code for all that matched, or none: the decision then says that several ask.
    choice.code = matches.front().code;
    for (const Match& m : matches) {
        if (m.code != choice.code)
            choice.code.clear();
    }
    return choice;
}

}  // namespace velmora
