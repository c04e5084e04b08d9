#pragma once
// The single owner of everything the companion knows: the authoritative DeckState, the
// remembered and waiting display devices, the current picture, the voice settings and the
// status texts. Every change of the deck state goes through applyOps(), which applies the
// operations, saves state.json and sends the whole state to every connected device.
//
// Files (in the data folder, $XDG_DATA_HOME/Velmora unless the options name another):
//   state.json      the DeckState, pretty-printed, sorted keys, ISO 8601 dates with milliseconds
//   devices.json    the remembered devices (known_device.h)
//   wallpaper.json  the current picture, compact
// Every write replaces the whole file atomically. A broken or unreadable file gives the defaults
// silently and stays until the next write replaces it. Nothing is written before the first
// change.
//
// Ownership: owns the peer link (host role). The application owns the Companion and wires the
// MCP endpoint to handleToolCall() and setMcpStatus().
// Thread: main (event loop) only.
// Failure: persistence failures are silent; operations report whether anything changed.

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "companion/core/known_device.h"
#include "companion/core/tool_result.h"
#include "companion/voice/voice_agent.h"
#include "companion/voice/voice_relay.h"
#include "kit/link/peer_link.h"
#include "kit/model/deck.h"
#include "kit/model/task_op.h"
#include "kit/wallpaper/wallpaper_image.h"
#include "kit/wire/wire_message.h"

namespace velmora {

class ToolArguments;

struct CompanionOptions {
    // Empty: $XDG_DATA_HOME/Velmora (~/.local/share/Velmora).
    QString dataDirectory;
    // Empty: the pretty host name, else the host name.
    QString hostName;
    // The MCP endpoint's port, as given to agents in "http://127.0.0.1:<port>/mcp".
    quint16 mcpPort = 7878;
    // The voice relay; its data folder and endpoint URL are filled in by the companion.
    VoiceRelayConfig relay;
    // The peer link; its identity lives beside the settings unless the options name a folder.
    PeerLinkOptions link;
    // The time every operation, request and expiry is measured against.
    std::function<Date()> clock = [] { return Date::now(); };
    // How often waiting requests are checked, and how long one lives after its last invitation.
    std::chrono::milliseconds expiryInterval{10000};
    double requestLifetimeSeconds = 30;
    // How long an accepted peer counts as admitted before its session is connected.
    double acceptedPeerGraceSeconds = 30;
};

class Companion final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mcpStatus READ mcpStatus NOTIFY mcpStatusChanged)
    Q_PROPERTY(bool askBusy READ askBusy NOTIFY askBusyChanged)
    Q_PROPERTY(bool fastVoiceModel READ fastVoiceModel WRITE setFastVoiceModel NOTIFY
                   fastVoiceModelChanged)
    Q_PROPERTY(QString customVoiceCommand READ customVoiceCommand WRITE setCustomVoiceCommand NOTIFY
                   customVoiceCommandChanged)

  public:
    // Runs the whole start-up: data folder, state.json, wallpaper.json (reconciling the picture
    // id), devices.json, settings, the host name, the link and its callbacks, the link's start and
    // the request-expiry timer. Does not fail.
    explicit Companion(CompanionOptions options = {}, QObject* parent = nullptr);
    ~Companion() override;

    // Observable state; each has a …Changed signal that fires only on a real change.
    const DeckState& state() const { return m_state; }
    const std::vector<KnownDevice>& knownDevices() const { return m_knownDevices; }
    const std::vector<KnownDevice>& requests() const { return m_requests; }
    const QSet<QString>& connectedIDs() const { return m_connectedIDs; }
    const std::optional<WallpaperImage>& wallpaper() const { return m_wallpaper; }
    QString mcpStatus() const { return m_mcpStatus; }
    bool askBusy() const { return m_askBusy; }
    const std::optional<QString>& lastReply() const { return m_lastReply; }
    bool fastVoiceModel() const { return m_fastVoiceModel; }
    VoiceAgent voiceAgent() const { return m_voiceAgent; }
    QString customVoiceCommand() const { return m_customVoiceCommand; }

    // Settings: stored, then written to the user's settings at every assignment.
    void setFastVoiceModel(bool value);
    void setVoiceAgent(VoiceAgent agent);
    void setCustomVoiceCommand(const QString& value);
    void setMcpStatus(const QString& text);

    // The only way to change the state. Empty or non-changing batches do nothing at all;
    // otherwise the revision rises by one, state.json is written and one snapshot goes to every
    // connected device.
    bool applyOps(const std::vector<TaskOp>& ops);
    // Changes the focus length when the timer is idle.
    void setFocusMinutes(std::int64_t minutes);

    // Devices.
    bool isAdmitted(const Peer& peer) const;
    QStringList connectedDeviceNames() const;
    void allowRequest(const QString& id);
    void denyRequest(const QString& id);
    void disconnectDevice(const QString& id);
    void reconnectDevice(const QString& id);
    void forgetDevice(const QString& id);

    // Pictures.
    void sendWallpaper(const Peer& peer);
    void storeWallpaper(const WallpaperImage& image);
    // Converts image bytes (longest side 160), stores and sends the picture, and shows it: one
    // batch of setWallpaper, setLook (picture shown, scene and behind-clock kept) and setMode
    // wallpaper. Absent, with nothing changed, when the bytes are no image.
    std::optional<WallpaperImage> setPicture(std::span<const std::uint8_t> bytes, bool fill);
    // The fill/fit switch: the same picture (same id) with the other fill, stored and sent again.
    // Nothing happens without a picture or when it already has that value.
    void setPictureFill(bool fill);
    // Drops the picture: file, delivery records, wallpaper(absent) to every device, setWallpaper.
    void clearWallpaper();

    // Focus timer.
    void startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID);
    void pauseFocus();
    void stopFocus();

    // Texts the tools and the panel show.
    std::string focusStatusText(Date at) const;
    std::string pictureModeText() const;
    std::string currentTaskLine() const;
    std::string pictureLine() const;

    // Agent requests. ask() trims the question (nothing at all when it is blank), reports
    // thinking at once, runs the chosen agent through the relay, and reports the reply or the
    // failure's display text; lastReply gets the reply or "Error: " + the failure's detail.
    using StatusCallback = std::function<void(const VoiceStatus& status)>;
    void ask(const QString& question, StatusCallback callback = {});
    // A question typed in the panel: the reply scrolls on every device for 6 s, a failure as
    // "AGENT ERROR: " + its text for 5 s.
    void askFromPanel(const QString& question);
    VoiceRelay& relay() { return *m_relay; }

    // Agents' tools: the tool handler of the MCP endpoint. Runs the tool named exactly `name`;
    // "Unknown tool <name>." for any other.
    MCPToolResult handleToolCall(const std::string& name, const json::Json& arguments);
    // One line per task: marker, position, done box, title and id.
    std::string taskListText() const;

    PeerLink& link() { return *m_link; }
    const QString& dataDirectory() const { return m_dataDirectory; }
    Date now() const { return m_options.clock(); }

    // The invitation check, the connected-peer bookkeeping, message handling and the expiry
    // pass; public so that tests can drive them without a network.
    bool handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                          const QByteArray& certificateSha256);
    void handlePeersChanged(const QList<Peer>& peers);
    void handleMessage(const WireMessage& message, const Peer& peer);
    void expireRequests();

  Q_SIGNALS:
    void stateChanged();
    void knownDevicesChanged();
    void requestsChanged();
    void connectedIDsChanged();
    void wallpaperChanged();
    void mcpStatusChanged();
    void askBusyChanged();
    void lastReplyChanged();
    void fastVoiceModelChanged();
    void voiceAgentChanged();
    void customVoiceCommandChanged();

  private:
    // The display, focus, picture and status tools; absent for a name that is none of them.
    std::optional<MCPToolResult> handleDisplayToolCall(const std::string& name,
                                                       const ToolArguments& args, Date at);
    // A spoken request from an admitted device.
    void handleVoice(const WireMessage::Voice& voice, const Peer& peer);
    void setAskBusy(bool busy);
    void setLastReply(const QString& reply);
    void saveState();
    void saveDevices();
    void loadSettings();
    void decideRequest(const QString& id, bool allowed);
    void setKnownDevice(const KnownDevice& device);  // replace by id in place, or append
    void disconnectPeersOf(const QString& id);
    const KnownDevice* knownDevice(const std::string& id) const;

    CompanionOptions m_options;
    QString m_dataDirectory;
    QString m_storePath;
    QString m_devicesPath;
    QString m_wallpaperPath;

    DeckState m_state;
    std::vector<KnownDevice> m_knownDevices;
    std::vector<KnownDevice> m_requests;
    QSet<QString> m_connectedIDs;
    std::optional<WallpaperImage> m_wallpaper;
    QString m_mcpStatus = QStringLiteral("Starting\u2026");
    bool m_askBusy = false;
    std::optional<QString> m_lastReply;
    bool m_fastVoiceModel = true;
    VoiceAgent m_voiceAgent = VoiceAgent::Claude;
    QString m_customVoiceCommand;

    std::map<Peer, Uuid> m_sentWallpaper;
    std::map<Peer, bool> m_sentFill;
    std::map<Peer, QString> m_peerDevices;
    // Accepted peers whose session has not been reported connected yet, with the acceptance time.
    std::map<Peer, Date> m_acceptedPending;

    // Identifiers of the last spoken requests, oldest first, at most 20.
    std::deque<Uuid> m_recentVoiceIDs;

    std::unique_ptr<PeerLink> m_link;
    VoiceRelay* m_relay = nullptr;  // a child of this object
    QTimer m_expiryTimer;
};

}  // namespace velmora
