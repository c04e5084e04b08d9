#pragma once
// The person's icons (IconStore) kept on every admitted display: each icon goes to a display
// once per connection, as the picture does. A display's hello (Companion::deviceGreeted) brings
// it every icon it lacks; an icon added or replaced goes to every admitted display at once, and
// a removed one goes as the wire message `icon` without an image to the displays that had it.
// A display keeps the icons of its current connection only, so a display that connects again
// is sent them all again.
//
// Ownership: owned by the application; borrows the store, the link and device admission, which
// must outlive it.
// Thread: main only.

#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <string>

#include "kit/link/peer.h"

namespace velmora {

class DeviceAdmission;
class IconStore;
class PeerLink;

class IconDelivery final : public QObject {
    Q_OBJECT

  public:
    // Follows the store's changes from now on.
    IconDelivery(IconStore& store, PeerLink& link, DeviceAdmission& admission,
                 QObject* parent = nullptr);

    // Sends the display every icon it has not been sent in this connection (after its hello).
    void sendTo(const Peer& peer);

  private:
    void iconChanged(const QString& name);
    void forgetDeparted();

    IconStore& m_store;
    PeerLink& m_link;
    DeviceAdmission& m_admission;
    // How often each icon changed since start; what each display was sent, by name, at which.
    std::map<std::string, std::uint64_t, std::less<>> m_versions;
    std::map<Peer, std::map<std::string, std::uint64_t, std::less<>>> m_sent;
};

}  // namespace velmora
