/*
 * Turns the outcome of a board operation into JSON, and a whole board into lines for people. For
 * the text, each record's details are gathered into one comma-separated string, which is then set
 * in parentheses after the record's name and text. Details that a record lacks are left out rather
 * than shown empty.
 */
#include "companion/core/board_answers.h"

#include <cmath>
#include <string_view>

namespace velmora {
namespace {

// An empty string means nothing has been added yet, so the first part gets no comma before it.
void addPart(std::string& parts, const std::string& part) {
    parts += (parts.empty() ? "" : ", ") + part;
}

std::string line(const std::string& name, const std::string& text, const std::string& parts) {
    return "  " + name + ": " + text + (parts.empty() ? "" : " (" + parts + ")") + "\n";
}

std::string seconds(std::int64_t s) {
    return std::to_string(s) + " s";
}

// "30 s", "10 min", "2 h", "3 days": a lifetime as people say it, rounded down.
std::string duration(std::int64_t s) {
    // Each unit starts at two of itself, so the count is never 1 and "days" is always right: 119
    // gives "119 s", 120 "2 min", 7199 "119 min", 7200 "2 h", 172800 "2 days".
    if (s < 120)
        return seconds(s);
    if (s < 2 * 3600)
        return std::to_string(s / 60) + " min";
    if (s < 2 * 86400)
        return std::to_string(s / 3600) + " h";
    return std::to_string(s / 86400) + " days";
}

}  // namespace

json::Json boardAnswerJson(const BoardAnswer& answer, const json::Json& board,
                           const std::vector<std::string>& ignored) {
    json::Json out = {{"name", answer.name}, {"message", answer.sentence}, {"board", board}};
    // Left out rather than sent as an empty list, so its presence alone tells the sender that
    // something was ignored.
    if (!ignored.empty())
        out["ignored"] = ignored;
    return out;
}

json::Json boardRefusalJson(const BoardRefusal& refusal) {
    json::Json out = {{"error", refusal.error}};
    if (!refusal.field.empty())
        out["field"] = refusal.field;
    return out;
}

std::string boardText(const Board& board) {
    if (board.empty())
        return "The board is empty.\n";
    std::string out;
    const std::vector<Notice> notices = board.notices();
    out += notices.empty() ? "No notices.\n" : "Notices (in the order they show):\n";
    for (const Notice& n : notices) {
        // The priority opens the list directly; everything after it goes through addPart for the
        // commas.
        std::string parts(rawValue(n.priority));
        if (!n.icon.empty())
            addPart(parts, "icon " + n.icon);
        if (n.color)
            addPart(parts, *n.color);
        // Tests that a value is present, not its size, so a progress of zero is still listed.
        if (n.progress)
            addPart(parts, std::to_string(*n.progress) + " %");
        // A held notice shows "held" in place of its seconds.
        addPart(parts, n.hold ? std::string("held") : seconds(n.seconds));
        if (!n.source.empty())
            addPart(parts, "from " + n.source);
        if (n.shownAt)
            addPart(parts, "showing");
        out += line(n.name, n.text, parts);
    }
    const std::vector<Card>& cards = board.cards();
    out += cards.empty() ? "No cards.\n" : "Cards (in the order they turn):\n";
    for (const Card& card : cards) {
        std::string parts;
        if (!card.icon.empty())
            addPart(parts, "icon " + card.icon);
        if (card.color)
            addPart(parts, *card.color);
        if (card.progress)
            addPart(parts, std::to_string(*card.progress) + " %");
        if (!card.chart.empty())
            addPart(parts, "chart of " + std::to_string(card.chart.size()) + " values");
        addPart(parts, seconds(card.seconds) + " a turn");
        // A lifetime of 5400 reads "goes 90 min after its last update"; a card without one says
        // nothing about going.
        if (card.lifetime)
            addPart(parts, "goes " + duration(*card.lifetime) + " after its last update");
        if (!card.source.empty())
            addPart(parts, "from " + card.source);
        out += line(card.name, card.text, parts);
    }
    return out;
}

}  // namespace velmora
