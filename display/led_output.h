#pragma once
// One network LED output of --output: takes the display's frames, lays them onto the receiver's
// matrix (PixelMap), encodes them in its protocol (PacketEncoder) and sends them over UDP.
//
// It never blocks the window and never listens: the host is looked up off the main thread
// (QHostInfo), the socket is non-blocking and connected to the one receiver (so the kernel
// hands it nothing from anyone else, and it never reads), and a packet the socket cannot take at
// once is dropped (the next frame or keep-alive follows). The last frame goes out again at the
// protocol's keep-alive interval while it does not change, so a still clock never lets the
// receiver time out. A host that cannot be resolved or reached is tried again quietly, less
// often the longer it fails (1 s up to 30 s); the trouble is logged once, and once more when
// frames get through again.
//
// When it goes away (the display quits: Ctrl+Q, closing the window, SIGTERM or SIGINT) it ends
// the stream before its socket closes: E1.31's stream-terminated packets, a black frame for the
// other protocols, or nothing with keep-last=true. Those datagrams are handed to the kernel
// before end() returns (waiting at most kEndingWaitMs for room in the socket), so they leave
// even as the process exits.
// Thread: main only.
// Failure: log lines on standard error; never fatal.

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "display/led_output_config.h"
#include "display/led_packets.h"
#include "display/led_pixel_map.h"

namespace velmora::display {

// The longest end() waits for room in its socket.
inline constexpr int kEndingWaitMs = 100;

class LedOutput final : public QObject {
    Q_OBJECT
  public:
    LedOutput(led::OutputConfig config, led::SourceIdentity source, QObject* parent = nullptr);
    ~LedOutput() override;

    const led::OutputConfig& config() const { return m_config; }
    // A new frame: sent at once when the receiver's address is known.
    void push(const compositor::Frame& frame);

    // Ends the stream as said above; then it sends nothing more. Also done on destruction.
    void end();

    qint64 packetsSent() const { return m_packetsSent; }
    bool hasAddress() const { return m_fd >= 0; }

  private:
    void lookUp();
    void onLookedUp(const QHostInfo& info);
    bool openSocket(const QHostAddress& address);
    void closeSocket();
    void sendLast();
    void failed(const QString& why);
    void retryLater();

    led::OutputConfig m_config;
    led::PixelMap m_map;
    std::unique_ptr<led::PacketEncoder> m_encoder;
    std::optional<std::vector<std::uint8_t>> m_pixels;  // the last frame, mapped
    QList<QHostAddress> m_addresses;
    int m_addressIndex = 0;
    int m_fd = -1;
    int m_lookupId = -1;
    int m_retryMs = 1000;
    bool m_troubleReported = false;
    bool m_ended = false;
    QTimer m_keepAlive;
    QTimer m_retry;
    qint64 m_packetsSent = 0;
};

}  // namespace velmora::display
