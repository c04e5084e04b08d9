#pragma once
// How one agent run ended: a reply for the dot display, or a failure made of a short upper-case
// display text (for the device) and an optional longer detail (for the menu).
// Thread: any; plain value.

#include <QString>
#include <optional>
#include <ostream>

namespace velmora {

struct RelayOutcome {
    bool isReply = false;
    QString text;                   // the cleaned reply, or the failure's display text
    std::optional<QString> detail;  // failures only; absent when the display text says it all
    // Replies only: the reply as the agent wrote it (control sequences removed, trimmed, bounded),
    // for `velmora ask`; the same as `text` when the reply needed no cleaning.
    QString agentText;

    static RelayOutcome reply(QString text, std::optional<QString> agentText = std::nullopt) {
        QString full = agentText.value_or(text);
        return {true, std::move(text), std::nullopt, std::move(full)};
    }
    static RelayOutcome failure(QString displayText, std::optional<QString> detail = std::nullopt) {
        return {false, std::move(displayText), std::move(detail), {}};
    }
    bool operator==(const RelayOutcome&) const = default;
};

// For test failure messages.
void PrintTo(const RelayOutcome& outcome, std::ostream* os);

}  // namespace velmora
