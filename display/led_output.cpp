#include "display/led_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <cerrno>
#include <cstring>

namespace velmora::display {

namespace {

constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30000;

// The messages of one sendmmsg call over `packets`, which they point into.
struct Messages {
    explicit Messages(const std::vector<led::Packet>& packets)
        : parts(packets.size()), headers(packets.size()) {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            parts[i] = iovec{const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::vector<iovec> parts;
    std::vector<mmsghdr> headers;
};

}  // namespace

LedOutput::LedOutput(led::OutputConfig config, led::SourceIdentity source, QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_map(m_config),
      m_encoder(led::makeEncoder(m_config, source)) {
    m_keepAlive.setTimerType(Qt::CoarseTimer);
    m_keepAlive.setInterval(static_cast<int>(led::keepAliveInterval(m_config).count()));
    connect(&m_keepAlive, &QTimer::timeout, this, &LedOutput::sendLast);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &LedOutput::lookUp);
    lookUp();
}

LedOutput::~LedOutput() {
    end();
}

void LedOutput::end() {
    if (m_ended)
        return;
    m_ended = true;
    m_keepAlive.stop();
    m_retry.stop();
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    m_lookupId = -1;
    // Only a receiver that was sent frames has anything to forget.
    if (m_fd >= 0 && m_pixels && !m_config.keepLast) {
        const std::vector<led::Packet> packets =
            m_encoder->ending(std::vector<std::uint8_t>(m_pixels->size(), 0));
        Messages messages(packets);
        QElapsedTimer waited;
        waited.start();
        bool retried = false;
        std::size_t done = 0;
        while (done < packets.size()) {
            const int n = ::sendmmsg(m_fd, messages.headers.data() + done,
                                     static_cast<unsigned>(packets.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                retried = false;
                done += static_cast<std::size_t>(n);
                m_packetsSent += n;
                continue;
            }
            const int e = n < 0 ? errno : EAGAIN;
            if (e == EINTR)
                continue;
            if (e == ECONNREFUSED) {
                // An earlier packet's ICMP error, and this one was not sent: once more. Refused
                // again, nothing listens there, and there is nobody to tell.
                if (retried)
                    break;
                retried = true;
                continue;
            }
            retried = false;
            const qint64 left = kEndingWaitMs - waited.elapsed();
            if ((e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) || left <= 0)
                break;
            // A full socket wakes poll when it has room; a full device queue (ENOBUFS) does
            // not, so that is waited out a millisecond at a time.
            pollfd room{m_fd, POLLOUT, 0};
            ::poll(e == ENOBUFS ? nullptr : &room, e == ENOBUFS ? 0 : 1,
                   e == ENOBUFS ? 1 : static_cast<int>(left));
        }
        if (done < packets.size() && !retried)
            qWarning(
                "velmora-display: output %s: the receiver was not told that the display "
                "quit (%zu of %zu packets sent)",
                m_config.url.c_str(), done, packets.size());
    }
    closeSocket();
}

void LedOutput::push(const compositor::Frame& frame) {
    if (m_ended)
        return;
    m_pixels = m_map.apply(frame);
    sendLast();
    // The keep-alive counts from the last frame sent.
    m_keepAlive.start();
}

void LedOutput::lookUp() {
    const QString host = QString::fromStdString(m_config.host);
    QHostAddress address;
    if (address.setAddress(host)) {
        onLookedUp([&] {
            QHostInfo info;
            info.setAddresses({address});
            return info;
        }());
        return;
    }
    m_lookupId = QHostInfo::lookupHost(host, this, &LedOutput::onLookedUp);
}

void LedOutput::onLookedUp(const QHostInfo& info) {
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        failed(QStringLiteral("cannot resolve %1 (%2)")
                   .arg(QString::fromStdString(m_config.host), info.error() != QHostInfo::NoError
                                                                   ? info.errorString()
                                                                   : QStringLiteral("no address")));
        retryLater();
        return;
    }
    // IPv4 first: LED receivers rarely speak IPv6. A name with many addresses uses one at a time
    // and moves on to the next when that one cannot be reached.
    m_addresses.clear();
    for (const QHostAddress& a : info.addresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            m_addresses.append(a);
    for (const QHostAddress& a : info.addresses())
        if (a.protocol() == QAbstractSocket::IPv6Protocol)
            m_addresses.append(a);
    if (m_addresses.isEmpty()) {
        failed(
            QStringLiteral("no usable address for %1").arg(QString::fromStdString(m_config.host)));
        retryLater();
        return;
    }
    m_addressIndex %= static_cast<int>(m_addresses.size());
    if (!openSocket(m_addresses[m_addressIndex])) {
        retryLater();
        return;
    }
    sendLast();
    if (m_pixels)
        m_keepAlive.start();
}

bool LedOutput::openSocket(const QHostAddress& address) {
    closeSocket();
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(m_config.port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(m_config.port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed(QStringLiteral("no socket (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // Nothing is ever read: keep what the kernel may hold for it small.
    const int small = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        failed(QStringLiteral("cannot reach %1 (%2)")
                   .arg(address.toString(), QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        m_addressIndex = (m_addressIndex + 1) % static_cast<int>(m_addresses.size());
        return false;
    }
    m_fd = fd;
    return true;
}

void LedOutput::closeSocket() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void LedOutput::sendLast() {
    if (!m_pixels || m_fd < 0)
        return;
    // One system call for the frame's packets (a frame is up to a few dozen datagrams).
    const std::vector<led::Packet> packets = m_encoder->encode(*m_pixels);
    Messages messages(packets);
    bool delivered = true;
    bool retried = false;
    std::size_t done = 0;
    while (done < packets.size()) {
        const int n =
            ::sendmmsg(m_fd, messages.headers.data() + done,
                       static_cast<unsigned>(packets.size() - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            retried = false;
            done += static_cast<std::size_t>(n);
            m_packetsSent += n;
            continue;
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS)
            return;  // the socket is full: the rest of this frame is dropped, the next follows
        if (e == ECONNREFUSED) {
            // An ICMP "port unreachable" for an earlier packet: nothing listens there (yet). The
            // call that reports it sent nothing, so the packet is tried once more (a receiver
            // that has just started must not get a frame with a hole); then keep sending.
            failed(QStringLiteral("%1 refused the packets (nothing listens on port %2)")
                       .arg(QString::fromStdString(m_config.host))
                       .arg(m_config.port));
            delivered = false;
            if (retried)
                ++done;
            retried = !retried;
            continue;
        }
        failed(QStringLiteral("cannot reach %1 (%2)")
                   .arg(QString::fromStdString(m_config.host),
                        QString::fromLocal8Bit(std::strerror(e))));
        // Perhaps the network changed or the name now means another address: look again later.
        closeSocket();
        if (!m_addresses.isEmpty())
            m_addressIndex = (m_addressIndex + 1) % static_cast<int>(m_addresses.size());
        retryLater();
        return;
    }
    if (delivered && m_troubleReported) {
        m_troubleReported = false;
        m_retryMs = kFirstRetryMs;
        qWarning("velmora-display: output %s: sending again", m_config.url.c_str());
    } else if (delivered) {
        m_retryMs = kFirstRetryMs;
    }
}

void LedOutput::failed(const QString& why) {
    if (m_troubleReported)
        return;
    m_troubleReported = true;
    qWarning("velmora-display: output %s: %s; trying again quietly", m_config.url.c_str(),
             qUtf8Printable(why));
}

void LedOutput::retryLater() {
    m_keepAlive.stop();
    m_retry.start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, kLongestRetryMs);
}

}  // namespace velmora::display
