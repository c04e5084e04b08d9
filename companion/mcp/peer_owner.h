#pragma once
// Which user owns the other end of a TCP connection on 127.0.0.1, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG with an inet_diag_req_v2 for the connection's exact address
// pair, the query `ss -e` makes). Every account on the computer can reach a loopback port;
// this is how the endpoint tells its own user's clients from everyone else's.
// Ownership: a lookup owns one netlink socket, opened at its first use and kept (opening one
// costs about as much as the query itself), closed when the lookup is destroyed.
// Thread: one lookup on one thread at a time; servesPeer is a pure function.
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

class PeerOwnerLookup {
  public:
    PeerOwnerLookup() = default;
    ~PeerOwnerLookup();
    PeerOwnerLookup(const PeerOwnerLookup&) = delete;
    PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

    // The owner of the socket at the other end of `connectedFd`, an accepted or connected IPv4
    // TCP socket whose both ends are on this computer. One query; waits at most 2 s.
    Result<PeerOwner, std::string> ownerOf(int connectedFd);

  private:
    int m_netlink = -1;
    unsigned m_sequence = 0;
};

// Whether a connection whose client socket is owned as `peer` may use a service that runs as
// `self`: the same user, or root (who can act as any user anyway), and only while the client
// socket is still held by a process.
bool servesPeer(const PeerOwner& peer, uid_t self);

}  // namespace velmora
