#pragma once
// The running companion as `velmora` puts it together: it owns every long-lived part and wires
// them to each other.
//
//   ControlServer      the control interface; claimed first, so that a second `velmora` stops
//                      before it touches any file, identity, port or advertisement
//   DataFolderLock     the data folder's lock, taken next: one companion per folder, whatever
//                      the environments (and so the control sockets' paths) of the two
//   CompanionStore     state.json, devices.json, wallpaper.json
//   IconStore          the person's icons (icons/ in the data folder)
//   PeerLink           the host role on the peer port
//   DeviceAdmission    remembered devices, requests, pinning
//   Companion          the deck owner
//   IconDelivery       the person's icons to each display once per connection
//   BoardKeeper        the board of notices and cards, kept on the displays
//   VoiceRequests      spoken and typed requests, the voice settings
//   MqttBridge         the person's MQTT broker and Home Assistant (only with a broker set)
//   ToolTable          the agents' tools, served by
//   MCPServer          the endpoint on 127.0.0.1 (MCP, and the board's HTTP API)
//   RequestNotifier    waiting device requests as desktop notifications with Allow and Deny
//
// Thread: main only.
// Failure: claim() fails with a ControlClaimError when another companion runs or the data
// folder's lock cannot be taken (without a usable control socket the companion runs on without
// it); fromEnvironment() names a bad variable;
// start() does not fail (a taken endpoint port is a status text, a missing mDNS daemon a status
// text and a log line).

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "companion/control/control_server.h"
#include "kit/model/result.h"

namespace velmora {

class BoardKeeper;
struct ControlTargets;
class CompanionStore;
class Companion;
class DataFolderLock;
class DeviceAdmission;
class DeviceLinkWiring;
class IconDelivery;
class IconStore;
class MCPServer;
class MediaWatches;
class MqttBridge;
class NotificationWatch;
class PeerLink;
class RequestNotifier;
class ToolTable;
class VoiceRequests;

struct CompanionAppOptions {
    quint16 peerPort = 7879;
    quint16 mcpPort = 7878;
    QHostAddress peerAddress = QHostAddress::Any;
    bool advertise = true;

    // The ports and the listening address from VELMORA_PEER_PORT, VELMORA_MCP_PORT and
    // VELMORA_PEER_ADDRESS, where they are set; the failure names the bad one.
    static Result<CompanionAppOptions, QString> fromEnvironment(bool advertise);
};

class CompanionApp {
  public:
    explicit CompanionApp(CompanionAppOptions options);
    ~CompanionApp();

    // Step one: the control socket, then the data folder's lock. Nothing else is touched before
    // both succeed.
    Result<void, ControlClaimError> claim();
    // Step two: loads the files, starts the link, the request expiry and the endpoint, and
    // offers waiting requests as desktop notifications where the desktop has them.
    void start();
    // The event loop ended (Quit, SIGTERM, SIGINT): withdraws the request notifications still
    // shown, waiting at most a second for the notification service. Before the shell goes.
    void stop();
    // What the control command "show-panel" (a second `velmora` on a desktop) does; without it
    // the command answers that there is no panel.
    void setShowPanel(std::function<void()> show) { m_showPanel = std::move(show); }

    Companion& companion() { return *m_companion; }
    DeviceAdmission& admission() { return *m_admission; }
    VoiceRequests& voice() { return *m_voice; }
    CompanionStore& store() { return *m_store; }
    // The person's icons (BoardKeeperOptions::iconKnown: iconKnownBy(icons())).
    IconStore& icons() { return *m_icons; }
    BoardKeeper& board() { return *m_board; }
    NotificationWatch& notificationWatch() { return *m_notificationWatch; }
    quint16 peerPort() const;

  private:
    void startBoard();
    void startWatches();
    void startNotifier();
    ControlTargets controlTargets();
    ControlServer::Cancel askFromCommandLine(const ControlRequest& request,
                                             ControlServer::Answer answer);
    void notifyRequests();

    CompanionAppOptions m_options;
    std::function<void()> m_showPanel;
    std::unique_ptr<ControlServer> m_control;
    std::unique_ptr<DataFolderLock> m_folderLock;
    std::unique_ptr<CompanionStore> m_store;
    std::unique_ptr<IconStore> m_icons;
    std::unique_ptr<PeerLink> m_link;
    std::unique_ptr<DeviceAdmission> m_admission;
    std::unique_ptr<Companion> m_companion;
    std::unique_ptr<DeviceLinkWiring> m_wiring;    // after the three it joins: unhooked first
    std::unique_ptr<IconDelivery> m_iconDelivery;  // borrows the icons, link and admission
    std::unique_ptr<BoardKeeper> m_board;  // after the companion and icons, whose signals it takes
    std::unique_ptr<VoiceRequests> m_voice;
    std::unique_ptr<MqttBridge> m_mqtt;  // borrows the board, companion and admission
    std::unique_ptr<RequestNotifier> m_notifier;
    std::unique_ptr<NotificationWatch> m_notificationWatch;  // posts to the board
    std::unique_ptr<MediaWatches> m_media;                   // borrows the board
    std::shared_ptr<const ToolTable> m_tools;
    std::unique_ptr<MCPServer> m_server;  // last: destroyed first, before what its tools use
};

}  // namespace velmora
