#pragma once
// Which user owns the other end of a TCP connection on 127.0.0.1, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG with an inet_diag_req_v2 for the connection's exact address
// pair, the query `ss -e` makes). Every account on the computer can reach a loopback port;
// this is how the endpoint tells its own user's clients from everyone else's.
// Thread: any; no state. One netlink socket per call, closed before it returns.
// Failure: an error in words when the kernel cannot be asked or does not know the socket (the
// client closed and its socket is gone).

#include <sys/types.h>

#include <string>

#include "kit/model/result.h"

namespace velmora {

struct PeerOwner {
    uid_t uid = 0;
    // False when the client's socket belongs to no open file any more (its process closed it,
    // or it waits out TIME_WAIT): the kernel then reports uid 0, which says nothing about who
    // made the connection.
    bool attached = false;

    bool operator==(const PeerOwner&) const = default;
};

// The owner of the socket at the other end of `connectedFd`, an accepted or connected IPv4
// TCP socket whose both ends are on this computer.
Result<PeerOwner, std::string> peerOwnerOf(int connectedFd);

// Whether a connection whose client socket is owned as `peer` may use a service that runs as
// `self`: the same user, or root (who can act as any user anyway), and only while the client
// socket is still held by a process.
bool servesPeer(const PeerOwner& peer, uid_t self);

}  // namespace velmora
