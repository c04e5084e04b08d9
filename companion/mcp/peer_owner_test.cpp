#include "companion/mcp/peer_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <thread>

#include "companion/mcp/testing/other_user.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and any free port.
class Listener {
  public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    unsigned short port() const { return m_port; }

    // The next connection, or -1 when none comes within 20 s.
    int accept() const {
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20000) != 1)
            return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Both ends of a connection made here belong to this process's user, from either side.
TEST(PeerOwner, FindsTheOwnerOfEitherEnd) {
    Listener listener;
    const int client = connectTo(listener.port());
    ASSERT_GE(client, 0);
    const int served = listener.accept();
    ASSERT_GE(served, 0);
    const PeerOwner self{::geteuid(), true};
    PeerOwnerLookup lookup;
    const auto ofClient = lookup.ownerOf(served);
    const auto ofServer = lookup.ownerOf(client);
    ASSERT_TRUE(ofClient) << ofClient.error();
    ASSERT_TRUE(ofServer) << ofServer.error();
    EXPECT_EQ(*ofClient, self);
    EXPECT_EQ(*ofServer, self);
    EXPECT_TRUE(servesPeer(*lookup.ownerOf(served), ::geteuid()));
    ::close(client);
    ::close(served);
}

// Once the client has closed its socket, the kernel keeps it only as a remnant that no process
// holds and that reads as root's: such a connection is not served, whoever made it.
TEST(PeerOwner, AClientThatClosedIsNotTakenForRoot) {
    Listener listener;
    const int client = connectTo(listener.port());
    ASSERT_GE(client, 0);
    const int served = listener.accept();
    ASSERT_GE(served, 0);
    ::close(client);
    std::this_thread::sleep_for(50ms);
    const auto owner = PeerOwnerLookup().ownerOf(served);
    if (owner) {
        EXPECT_FALSE(owner->attached);
    }
    EXPECT_FALSE(owner && servesPeer(*owner, 0));
    EXPECT_FALSE(owner && servesPeer(*owner, ::geteuid()));
    ::close(served);
}

TEST(PeerOwner, ServesItsOwnUserAndRootOnly) {
    constexpr uid_t kSelf = 1000;
    const struct {
        PeerOwner peer;
        bool served;
    } cases[] = {
        {{kSelf, true}, true},   {{0, true}, true},   {{1001, true}, false},
        {{kSelf, false}, false}, {{0, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.peer.uid << (c.peer.attached ? "" : " detached"));
        EXPECT_EQ(servesPeer(c.peer, kSelf), c.served);
    }
}

// A connection made by another account's process is that account's.
TEST(PeerOwner, FindsAnotherUsersClient) {
    const auto other = testing::otherUser();
    if (!other)
        GTEST_SKIP() << other.error();
    Listener listener;
    QProcess client;
    // curl connects, sends its request and waits for an answer that never comes.
    testing::startAs(client, *other, QStringLiteral("curl"),
                     {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("30"),
                      QStringLiteral("--noproxy"), QStringLiteral("*"),
                      QStringLiteral("http://127.0.0.1:%1/").arg(listener.port())});
    ASSERT_TRUE(client.waitForStarted());
    const int served = listener.accept();
    ASSERT_GE(served, 0);
    const auto owner = PeerOwnerLookup().ownerOf(served);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, (PeerOwner{other->uid, true}));
    EXPECT_FALSE(servesPeer(*owner, ::geteuid()));
    ::close(served);
    client.waitForFinished(30000);
}

}  // namespace
}  // namespace velmora
