/*
 * Keeps a change count for each icon name and, for each peer, the count at which an icon was last
 * sent to it. Bringing one peer up to date walks the whole store and skips icons whose two counts
 * agree, while a change in the store raises one count and goes out to the admitted peers. Both
 * paths first drop the records of departed peers.
 */
#include "companion/core/icon_delivery.h"

#include <QSet>
#include <algorithm>

#include "companion/core/device_admission.h"
#include "companion/core/icon_store.h"
#include "kit/link/peer_link.h"

namespace velmora {

IconDelivery::IconDelivery(IconStore& store, PeerLink& link, DeviceAdmission& admission,
                           QObject* parent)
    : QObject(parent), m_store(store), m_link(link), m_admission(admission) {
    connect(&m_store, &IconStore::iconChanged, this, &IconDelivery::iconChanged);
}

// Peers are handles of one connection each: those no longer connected are never seen again.
void IconDelivery::forgetDeparted() {
    const QList<Peer>& peers = m_link.connectedPeers();
    const QSet<Peer> connected(peers.begin(), peers.end());
    std::erase_if(m_sent, [&](const auto& entry) { return !connected.contains(entry.first); });
}

void IconDelivery::sendTo(const Peer& peer) {
    forgetDeparted();
    if (!m_admission.isAdmitted(peer))
        return;
    for (const auto& [name, image] : m_store.icons()) {
        const auto version = m_versions.find(name);
        // An icon that has not changed since start has no entry and counts as 0; its first change
        // makes it 1, so a peer recorded at 0 is sent it again.
        const std::uint64_t current = version == m_versions.end() ? 0 : version->second;
        auto& sent = m_sent[peer];
        if (auto had = sent.find(name); had != sent.end() && had->second == current)
            continue;
        // Recorded only when the send succeeds, so a failed icon is tried again at the next call.
        if (m_link.send(WireMessage{WireMessage::Icon{name, image}}, QList<Peer>{peer}))
            sent[name] = current;
    }
}

void IconDelivery::iconChanged(const QString& changedName) {
    forgetDeparted();
    const std::string name = changedName.toStdString();
    // A removal raises the count too: an icon removed at 1 and added again stands at 3.
    const std::uint64_t current = ++m_versions[name];
    const auto& icons = m_store.icons();
    const auto icon = icons.find(name);
    for (const Peer& peer : m_admission.admittedPeers()) {
        auto& sent = m_sent[peer];
        if (icon == icons.end()) {
            // Removed: only displays that have it need to hear.
            const auto had = sent.find(name);
            if (had == sent.end())
                continue;
            m_link.send(WireMessage{WireMessage::Icon{name, std::nullopt}}, QList<Peer>{peer});
            sent.erase(had);
        } else if (m_link.send(WireMessage{WireMessage::Icon{name, icon->second}},
                               QList<Peer>{peer})) {
            sent[name] = current;
        } else {
            sent.erase(name);
        }
    }
}

}  // namespace velmora
