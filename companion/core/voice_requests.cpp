// Spoken and typed requests: Companion::ask, the panel's callback and the voice branch of
// message handling.
#include "companion/core/companion.h"

namespace velmora {

void Companion::setAskBusy(bool busy) {
    if (m_askBusy == busy)
        return;
    m_askBusy = busy;
    Q_EMIT askBusyChanged();
}

void Companion::setLastReply(const QString& reply) {
    if (m_lastReply == reply)
        return;
    m_lastReply = reply;
    Q_EMIT lastReplyChanged();
}

void Companion::ask(const QString&, StatusCallback) {}

void Companion::askFromPanel(const QString&) {}

void Companion::handleVoice(const WireMessage::Voice&, const Peer&) {}

}  // namespace velmora
