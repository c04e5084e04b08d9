#pragma once
// Spoken and typed requests: a device's voice message or a question typed in the panel runs the
// chosen agent through the voice relay, and its reply (or a short failure text) goes back to
// the asker through the deck owner.
//
// Owns the three voice settings, stored in the user's settings ("fastVoiceModel", "voiceAgent",
// "customVoiceCommand"; a value of the wrong type or an unknown agent name reads as the default
// and is not written back), the busy flag, the last reply and the ids of the last spoken
// requests (a device repeating one is told "thinking" again instead of starting a second run).
// Only one agent runs at a time: the relay answers "BUSY" at once to a request made while
// another runs. askBusy follows the requests rather than the relay: it goes true when any
// request starts and false when any request ends.
//
// Ownership: owned by the application; owns its VoiceRelay; borrows the Companion, which must
// outlive it.
// Thread: main only.
// Failure: every problem of a run is a failure text to the asker (relay_outcome.h).

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "companion/agents/agents.h"
#include "companion/voice/voice_relay.h"
#include "kit/link/peer.h"
#include "kit/wire/wire_message.h"

namespace velmora {

class Companion;

class VoiceRequests final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool askBusy READ askBusy NOTIFY askBusyChanged)
    Q_PROPERTY(bool fastVoiceModel READ fastVoiceModel WRITE setFastVoiceModel NOTIFY
                   fastVoiceModelChanged)
    Q_PROPERTY(QString customVoiceCommand READ customVoiceCommand WRITE setCustomVoiceCommand NOTIFY
                   customVoiceCommandChanged)

  public:
    // Reads the settings and listens for the companion's spoken requests. The relay's data
    // folder and endpoint URL must be filled in.
    VoiceRequests(Companion& companion, VoiceRelayConfig relay, QObject* parent = nullptr);

    bool askBusy() const { return m_askBusy; }
    const std::optional<QString>& lastReply() const { return m_lastReply; }
    // The last reply as the agent wrote it (relay_outcome.h: agentText); set, like lastReply,
    // before the run's callback is called, and empty after a failure.
    const QString& lastAgentReply() const { return m_lastAgentReply; }
    bool fastVoiceModel() const { return m_fastVoiceModel; }
    VoiceAgent voiceAgent() const { return m_voiceAgent; }
    QString customVoiceCommand() const { return m_customVoiceCommand; }
    // True while an agent runs (askBusy may already be false: see above).
    bool agentRunning() const { return m_relay->busy(); }

    // The voice agent as stored in the user's settings; absent when none was chosen yet (or the
    // stored name is no agent).
    static std::optional<VoiceAgent> storedVoiceAgent();
    // Stores the choice in the user's settings; false (with nothing claimed) when it could not
    // be saved. A running companion takes it at once (it watches the settings file).
    static bool storeVoiceAgent(VoiceAgent agent);
    // The settings file a running companion watches.
    static QString settingsFile();
    // No agent was chosen and none is installed on the PATH agents run with.
    bool noAgentInstalled() const { return !m_agentChosen && !m_agentFound; }

    // Settings: stored, then written to the user's settings at every assignment.
    void setFastVoiceModel(bool value);
    void setVoiceAgent(VoiceAgent agent);
    void setCustomVoiceCommand(const QString& value);

    // Trims the question (nothing at all when it is blank), reports thinking at once, runs the
    // chosen agent, and reports the reply or the failure's display text; lastReply gets the
    // reply or "Error: " + the failure's detail.
    // Returns the run's id for cancel(), 0 when none started.
    using StatusCallback = std::function<void(const VoiceStatus& status)>;
    VoiceRelay::RunId ask(const QString& question, StatusCallback callback = {});
    // A typed question (the panel, `velmora ask`): the reply scrolls on every device for 6 s, a
    // failure as "AGENT ERROR: " + its text for 5 s; each status then goes to `then` as well.
    VoiceRelay::RunId askFromPanel(const QString& question, StatusCallback then = {});
    // Ends the run `id` as a time-out would; its asker is told "CANCELLED" (VoiceRelay::cancel).
    void cancel(VoiceRelay::RunId id) { m_relay->cancel(id); }
    // The longest question `velmora ask` takes, in characters (the panel's field holds as many).
    static constexpr qsizetype kMaxTypedQuestion = 4000;

  Q_SIGNALS:
    void askBusyChanged();
    void lastReplyChanged();
    void fastVoiceModelChanged();
    void voiceAgentChanged();
    void customVoiceCommandChanged();

  private:
    void handleVoice(const WireMessage::Voice& voice, const Peer& peer);
    void loadSettings();
    void watchSettings();
    void setAskBusy(bool busy);
    void setLastReply(const QString& reply);

    Companion& m_companion;
    VoiceRelay* m_relay = nullptr;  // a child of this object
    bool m_askBusy = false;
    std::optional<QString> m_lastReply;
    QString m_lastAgentReply;
    bool m_fastVoiceModel = true;
    VoiceAgent m_voiceAgent = VoiceAgent::Claude;
    QString m_customVoiceCommand;
    bool m_agentChosen = false;               // the settings name the agent
    bool m_agentFound = false;                // not chosen: an installed one stands in
    QString m_agentPath;                      // the PATH installed agents are looked for on
    QString m_agentHome;                      // and the home folder (claude's own install places)
    QFileSystemWatcher* m_watcher = nullptr;  // the settings file, for changes made elsewhere
    // Identifiers of the last spoken requests, oldest first.
    std::deque<Uuid> m_recentVoiceIDs;
};

}  // namespace velmora
