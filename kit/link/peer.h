#pragma once
// The handle of one peer of the link: the other end of one session. Identity semantics: two
// handles are equal when they name the same session end, whatever their display names; a device
// that reconnects gets a new handle. Usable as a key of std::map, std::unordered_map and QHash.
// Thread: any; immutable value.

#include <QHashFunctions>
#include <QString>
#include <compare>
#include <cstdint>
#include <functional>

namespace velmora {

class Peer {
  public:
    Peer() = default;  // the null handle; names no peer

    // A handle never handed out before in this process.
    static Peer create(QString displayName);

    std::uint64_t id() const { return m_id; }
    bool isNull() const { return m_id == 0; }
    // For people and logs only: a host's display name as the host announced it; empty for a
    // device seen from the host (devices introduce themselves through the invitation context).
    const QString& displayName() const { return m_displayName; }

    bool operator==(const Peer& other) const { return m_id == other.m_id; }
    std::strong_ordering operator<=>(const Peer& other) const { return m_id <=> other.m_id; }

  private:
    Peer(std::uint64_t id, QString displayName) : m_id(id), m_displayName(std::move(displayName)) {}

    std::uint64_t m_id = 0;
    QString m_displayName;
};

inline size_t qHash(const Peer& peer, size_t seed = 0) noexcept {
    return ::qHash(peer.id(), seed);
}

}  // namespace velmora

template <>
struct std::hash<velmora::Peer> {
    std::size_t operator()(const velmora::Peer& peer) const noexcept {
        return std::hash<std::uint64_t>{}(peer.id());
    }
};
