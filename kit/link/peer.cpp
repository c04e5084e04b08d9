#include "kit/link/peer.h"

#include <atomic>

namespace velmora {

Peer Peer::create(QString displayName) {
    static std::atomic<std::uint64_t> lastId{0};
    return Peer(++lastId, std::move(displayName));
}

}  // namespace velmora
