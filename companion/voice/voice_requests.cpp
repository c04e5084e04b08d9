#include "companion/voice/voice_requests.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <algorithm>

#include "companion/core/companion.h"
#include "companion/voice/voice_log.h"
#include "kit/link/program_folders.h"

namespace velmora {

namespace {

constexpr auto kSettingFastModel = "fastVoiceModel";
constexpr auto kSettingAgent = "voiceAgent";
constexpr auto kSettingCustomCommand = "customVoiceCommand";

// How many spoken request ids are remembered.
constexpr std::size_t kRecentVoiceIDs = 20;

constexpr double kReplySeconds = 6;
constexpr double kErrorSeconds = 5;

QSettings settings() {
    return QSettings(companionSettingsFile(), QSettings::IniFormat);
}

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

VoiceRequests::VoiceRequests(Companion& companion, VoiceRelayConfig relay, QObject* parent)
    : QObject(parent), m_companion(companion), m_relay(new VoiceRelay(relay, this)) {
    m_agentPath = relay.environment.value(QStringLiteral("PATH"));
    m_agentHome = relay.homeDirectory.isEmpty() ? QDir::homePath() : relay.homeDirectory;
    loadSettings();
    watchSettings();
    // Nothing chosen: which agent is installed is known once the login shell told its PATH.
    if (!m_agentChosen)
        m_relay->findClaude(this, [this](const std::optional<QString>&) { loadSettings(); });
    connect(&m_companion, &Companion::voiceRequested, this, &VoiceRequests::handleVoice);
}

// ---- settings

void VoiceRequests::loadSettings() {
    QSettings s = settings();
    // A value of another type gives the default; nothing is written back.
    const QVariant fast = s.value(QLatin1String(kSettingFastModel));
    if (fast.typeId() == QMetaType::Bool) {
        m_fastVoiceModel = fast.toBool();
    } else if (fast.typeId() == QMetaType::QString) {
        // The settings file stores booleans as text.
        const QString text = fast.toString();
        if (text == QStringLiteral("true") || text == QStringLiteral("false"))
            m_fastVoiceModel = text == QStringLiteral("true");
    }
    // With none chosen yet, the first installed agent stands in.
    const std::optional<VoiceAgent> stored = storedVoiceAgent();
    const std::optional<VoiceAgent> found =
        stored ? stored
               : firstInstalledAgent(m_relay->shellPath().value_or(m_agentPath), m_agentHome);
    m_agentChosen = stored.has_value();
    m_agentFound = !stored && found.has_value();
    const VoiceAgent agent = found.value_or(VoiceAgent::Claude);
    if (m_voiceAgent != agent) {
        m_voiceAgent = agent;
        Q_EMIT voiceAgentChanged();
    }
    const QVariant custom = s.value(QLatin1String(kSettingCustomCommand));
    const QString command =
        custom.typeId() == QMetaType::QString ? custom.toString() : m_customVoiceCommand;
    if (m_customVoiceCommand != command) {
        m_customVoiceCommand = command;
        Q_EMIT customVoiceCommandChanged();
    }
}

std::optional<VoiceAgent> VoiceRequests::storedVoiceAgent() {
    QSettings s = settings();
    s.sync();  // what another process wrote counts
    const QVariant agent = s.value(QLatin1String(kSettingAgent));
    if (agent.typeId() != QMetaType::QString)
        return std::nullopt;
    return voiceAgentFromRaw(agent.toString());
}

bool VoiceRequests::storeVoiceAgent(VoiceAgent agent) {
    QSettings s = settings();
    s.setValue(QLatin1String(kSettingAgent), rawValue(agent));
    s.sync();
    return s.status() == QSettings::NoError;
}

QString VoiceRequests::settingsFile() {
    return settings().fileName();
}

// The settings file is replaced whole when it is saved (by this process, `velmora agent`, or an
// editor), so the folder is watched as well and the file added again after each change.
void VoiceRequests::watchSettings() {
    const QString file = settingsFile();
    const QString folder = QFileInfo(file).absolutePath();
    QDir().mkpath(folder);
    m_watcher = new QFileSystemWatcher(this);
    m_watcher->addPath(folder);
    if (QFileInfo::exists(file))
        m_watcher->addPath(file);
    auto* settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(100);
    connect(settle, &QTimer::timeout, this, [this, file] {
        if (QFileInfo::exists(file) && !m_watcher->files().contains(file))
            m_watcher->addPath(file);
        loadSettings();
    });
    const auto changed = [settle](const QString&) { settle->start(); };
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, changed);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, changed);
}

void VoiceRequests::setFastVoiceModel(bool value) {
    if (m_fastVoiceModel != value) {
        m_fastVoiceModel = value;
        Q_EMIT fastVoiceModelChanged();
    }
    settings().setValue(QLatin1String(kSettingFastModel), value);
}

void VoiceRequests::setVoiceAgent(VoiceAgent agent) {
    const bool firstChoice = !m_agentChosen;
    m_agentChosen = true;
    if (m_voiceAgent != agent || firstChoice) {
        m_voiceAgent = agent;
        Q_EMIT voiceAgentChanged();
    }
    settings().setValue(QLatin1String(kSettingAgent), rawValue(agent));
}

void VoiceRequests::setCustomVoiceCommand(const QString& value) {
    if (m_customVoiceCommand != value) {
        m_customVoiceCommand = value;
        Q_EMIT customVoiceCommandChanged();
    }
    settings().setValue(QLatin1String(kSettingCustomCommand), value);
}

// ---- requests

void VoiceRequests::setAskBusy(bool busy) {
    if (m_askBusy == busy)
        return;
    m_askBusy = busy;
    Q_EMIT askBusyChanged();
}

void VoiceRequests::setLastReply(const QString& reply) {
    if (m_lastReply == reply)
        return;
    m_lastReply = reply;
    Q_EMIT lastReplyChanged();
}

VoiceRelay::RunId VoiceRequests::ask(const QString& question, StatusCallback callback) {
    const QString trimmed = question.trimmed();
    if (trimmed.isEmpty())
        return 0;
    setAskBusy(true);
    if (callback)
        callback(VoiceStatus::thinking());

    // Not chosen yet: the first installed agent, as installed now.
    if (!m_agentChosen)
        loadSettings();
    const VoiceAgent agent = voiceAgent();
    if (noAgentInstalled()) {
        const RelayOutcome none = RelayOutcome::failure(
            QStringLiteral("NO VOICE AGENT INSTALLED"),
            QStringLiteral("No voice agent is installed. Velmora knows %1. Install one "
                           "(docs/voice-agents.md says how), then choose it with `velmora agent "
                           "NAME` or in the panel.")
                .arg(knownAgentNames()));
        QMetaObject::invokeMethod(
            this,
            [this, none, callback = std::move(callback)] {
                setAskBusy(false);
                m_lastAgentReply.clear();
                setLastReply(QStringLiteral("Error: ") + *none.detail);
                if (callback)
                    callback(VoiceStatus::error(none.text.toStdString()));
            },
            Qt::QueuedConnection);
        return 0;
    }
    VoiceRequest request{agent == VoiceAgent::Claude ? asPromptArgument(trimmed) : trimmed, agent,
                         fastVoiceModel(), customVoiceCommand()};
    // The relay checks and sets its busy flag here, before anything waits, so two requests can
    // never both start an agent. `done` comes later, and only while this object exists.
    return m_relay->run(
        request, this, [this, callback = std::move(callback)](RelayOutcome outcome) {
            setAskBusy(false);
            m_lastAgentReply = outcome.isReply ? outcome.agentText : QString();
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

VoiceRelay::RunId VoiceRequests::askFromPanel(const QString& question, StatusCallback then) {
    return ask(question.trimmed(), [companion = QPointer<Companion>(&m_companion),
                                    then = std::move(then)](const VoiceStatus& status) {
        if (!companion)
            return;
        switch (status.kind) {
            case VoiceStatus::Kind::Thinking:
                break;
            case VoiceStatus::Kind::Reply:
                companion->showMessage(status.text, kReplySeconds);
                break;
            case VoiceStatus::Kind::Error:
                companion->showMessage("AGENT ERROR: " + status.text, kErrorSeconds);
                break;
        }
        if (then)
            then(status);
    });
}

void VoiceRequests::handleVoice(const WireMessage::Voice& voice, const Peer& peer) {
    const Uuid id = voice.id;
    if (std::find(m_recentVoiceIDs.begin(), m_recentVoiceIDs.end(), id) != m_recentVoiceIDs.end()) {
        m_companion.sendVoiceStatus(id, VoiceStatus::thinking(), peer);
        return;
    }
    m_recentVoiceIDs.push_back(id);
    if (m_recentVoiceIDs.size() > kRecentVoiceIDs)
        m_recentVoiceIDs.pop_front();

    const QString transcript = QString::fromStdString(voice.transcript);
    qCInfo(lcVoice, "voice from device: %s", qUtf8Printable(privateForLog(transcript)));

    ask(transcript,
        [companion = QPointer<Companion>(&m_companion), id, peer](const VoiceStatus& status) {
            if (companion)
                companion->sendVoiceStatus(id, status, peer);
        });
}

}  // namespace velmora
