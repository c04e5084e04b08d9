#include "companion/core/device_link.h"

#include "companion/core/companion.h"
#include "companion/core/device_admission.h"
#include "kit/link/peer_link.h"

namespace velmora {

DeviceLinkWiring::DeviceLinkWiring(PeerLink& link, DeviceAdmission& admission, Companion& deck)
    : m_link(link), m_admission(admission) {
    link.shouldAccept = [&admission, &link](const Peer& peer,
                                            const std::optional<std::string>& context,
                                            const QByteArray& fingerprint) {
        return admission.handleInvitation(Invitation{
            peer, context, fingerprint, link.certificateFingerprint(), link.peerAddress(peer)});
    };
    link.onPeersChanged = [&admission, &deck](const QList<Peer>& peers) {
        admission.handlePeersChanged(peers);
        deck.handlePeersChanged(peers);
    };
    link.onMessage = [&deck](const WireMessage& message, const Peer& peer) {
        deck.handleMessage(message, peer);
    };
    link.onDiscoveryChanged = [&deck](const DiscoveryStatus& status) { deck.setDiscovery(status); };
    deck.setDiscovery(link.discovery());
    admission.setDisconnectPeer([&link](const Peer& peer) { link.disconnect(peer); });
}

DeviceLinkWiring::~DeviceLinkWiring() {
    m_link.shouldAccept = nullptr;
    m_link.onPeersChanged = nullptr;
    m_link.onMessage = nullptr;
    m_link.onDiscoveryChanged = nullptr;
    m_admission.setDisconnectPeer(nullptr);
}

}  // namespace velmora
