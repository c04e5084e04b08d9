#include "companion/voice/relay_outcome.h"

namespace velmora {

void PrintTo(const RelayOutcome& outcome, std::ostream* os) {
    if (outcome.isReply) {
        *os << "reply(\"" << outcome.text.toStdString() << '"';
        if (outcome.agentText != outcome.text)
            *os << ", \"" << outcome.agentText.toStdString() << '"';
        *os << ')';
        return;
    }
    *os << "failure(\"" << outcome.text.toStdString() << '"';
    if (outcome.detail)
        *os << ", \"" << outcome.detail->toStdString() << '"';
    *os << ')';
}

}  // namespace velmora
