#include "companion/mcp/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

std::string errorText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

PeerOwnerLookup::~PeerOwnerLookup() {
    if (m_netlink >= 0)
        ::close(m_netlink);
}

Result<PeerOwner, std::string> PeerOwnerLookup::ownerOf(int connectedFd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return unexpected(errorText("getsockname", errno));
    if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return unexpected(errorText("getpeername", errno));
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return unexpected(std::string("not an IPv4 connection"));

    if (m_netlink < 0) {
        m_netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_netlink < 0)
            return unexpected(errorText("socket diagnostics unavailable", errno));
        // The kernel answers while it handles the request; the limit only guards against a
        // reply that never comes.
        const timeval limit{2, 0};
        ::setsockopt(m_netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // The client's socket, seen from its own side: its local end is our peer.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    // A reply that came too late for an earlier query has another number and is passed over.
    const __u32 sequence = ++m_sequence;
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(m_netlink, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof query))
        return unexpected(errorText("socket diagnostics query", sent < 0 ? errno : EIO));

    // One exact lookup gives one message: the socket, or an error.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    for (;;) {
        ssize_t received = 0;
        do {
            received = ::recv(m_netlink, reply.data(), reply.size(), 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0)
            return unexpected(errorText("socket diagnostics reply", errno));

        // NLMSG_OK wants a signed length (NLMSG_NEXT may take it below zero) and compares it
        // with the unsigned header field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        int length = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
#pragma GCC diagnostic pop
            if (message->nlmsg_seq != sequence)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return unexpected(std::string("unreadable socket diagnostics reply"));
                // ENOENT: the client's socket is gone already.
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return unexpected(errorText("client socket not found", -error->error));
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return unexpected(std::string("unreadable socket diagnostics reply"));
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // An exact lookup can fall back to a listener on the client's port; only the socket
            // of this very connection counts.
            if (found->idiag_family != AF_INET || found->id.idiag_sport != peer.sin_port ||
                found->id.idiag_dport != local.sin_port ||
                found->id.idiag_src[0] != peer.sin_addr.s_addr ||
                found->id.idiag_dst[0] != local.sin_addr.s_addr)
                return unexpected(std::string("client socket not found"));
            return PeerOwner{static_cast<uid_t>(found->idiag_uid), found->idiag_inode != 0};
        }
    }
}

bool servesPeer(const PeerOwner& peer, uid_t self) {
    return peer.attached && (peer.uid == self || peer.uid == 0);
}

}  // namespace velmora
