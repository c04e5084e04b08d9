// Spoken and typed requests: Companion::ask, the panel's callback and the voice branch of
// message handling.
//
// Only one agent runs at a time; the relay answers "BUSY" at once to a request made while
// another runs. askBusy follows the requests rather than the relay: it goes true when any request
// starts and false when any request ends, so a BUSY answer also clears it while the first run
// goes on.
#include <QPointer>
#include <algorithm>

#include "companion/core/companion.h"
#include "companion/voice/voice_log.h"

namespace velmora {
namespace {

// How many spoken request ids are remembered: a device that repeats one of them (it did not
// hear back in time) is told "thinking" again instead of starting a second run.
constexpr std::size_t kRecentVoiceIDs = 20;

constexpr double kReplySeconds = 6;
constexpr double kErrorSeconds = 5;

// Claude Code takes the question as a bare argument, so a question that starts with "-" would
// be read as one of its options ("--dangerously-skip-permissions"). Option parsers only take
// arguments that begin with "-", so one leading space keeps it a prompt; the model does not
// mind the space.
QString asPromptArgument(const QString& question) {
    if (question.startsWith(QLatin1Char('-')))
        return QLatin1Char(' ') + question;
    return question;
}

}  // namespace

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

void Companion::ask(const QString& question, StatusCallback callback) {
    const QString trimmed = question.trimmed();
    if (trimmed.isEmpty())
        return;
    setAskBusy(true);
    if (callback)
        callback(VoiceStatus::thinking());

    const VoiceAgent agent = voiceAgent();
    VoiceRequest request{agent == VoiceAgent::Claude ? asPromptArgument(trimmed) : trimmed, agent,
                         fastVoiceModel(), customVoiceCommand()};
    // The relay checks and sets its busy flag here, before anything waits, so two requests can
    // never both start an agent. `done` comes later, and only while this companion exists.
    m_relay->run(request, this, [this, callback = std::move(callback)](RelayOutcome outcome) {
        setAskBusy(false);
        if (outcome.isReply) {
            setLastReply(outcome.text);
            if (callback)
                callback(VoiceStatus::reply(outcome.text.toStdString()));
        } else {
            setLastReply(QStringLiteral("Error: ") + outcome.detail.value_or(outcome.text));
            if (callback)
                callback(VoiceStatus::error(outcome.text.toStdString()));
        }
    });
}

void Companion::askFromPanel(const QString& question) {
    ask(question.trimmed(), [self = QPointer<Companion>(this)](const VoiceStatus& status) {
        if (!self)
            return;
        switch (status.kind) {
            case VoiceStatus::Kind::Thinking:
                break;
            case VoiceStatus::Kind::Reply:
                self->m_link->send(WireMessage{WireMessage::Message{status.text, kReplySeconds}});
                break;
            case VoiceStatus::Kind::Error:
                self->m_link->send(WireMessage{
                    WireMessage::Message{"AGENT ERROR: " + status.text, kErrorSeconds}});
                break;
        }
    });
}

void Companion::handleVoice(const WireMessage::Voice& voice, const Peer& peer) {
    const Uuid id = voice.id;
    if (std::find(m_recentVoiceIDs.begin(), m_recentVoiceIDs.end(), id) != m_recentVoiceIDs.end()) {
        m_link->send(WireMessage{WireMessage::VoiceStatusUpdate{id, VoiceStatus::thinking()}},
                     QList<Peer>{peer});
        return;
    }
    m_recentVoiceIDs.push_back(id);
    if (m_recentVoiceIDs.size() > kRecentVoiceIDs)
        m_recentVoiceIDs.pop_front();

    const QString transcript = QString::fromStdString(voice.transcript);
    qCInfo(lcVoice, "voice from device: %s", qUtf8Printable(privateForLog(transcript)));

    // A device that left meanwhile just misses its status: the link sends to connected peers only.
    ask(transcript, [self = QPointer<Companion>(this), id, peer](const VoiceStatus& status) {
        if (self)
            self->m_link->send(WireMessage{WireMessage::VoiceStatusUpdate{id, status}},
                               QList<Peer>{peer});
    });
}

}  // namespace velmora
