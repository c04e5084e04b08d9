#pragma once
// A receiver of one network LED protocol on 127.0.0.1, for tests: it decodes every datagram by
// the protocol's own rules (written from each protocol's documentation, independently of the
// display's encoders), checks every field it can, and keeps each whole frame it would show.
//
// DDP: version 1 with no timecode, storage, reply or query flags; sequence 1-15 counting on;
//   data type RGB 8-bit; destination 1; data placed at its offset; shown on the push flag.
// Art-Net ArtDmx: "Art-Net" ID, OpOutput 0x5000 low byte first, protocol 14, sequence 1-255
//   counting on per universe (0 would mean off), an even length of 2-512 that matches the
//   datagram, 15-bit port address; a frame is whole when every universe has come once.
// E1.31: root, framing and DMP layers with their vectors, flags 0x7 and lengths that match the
//   datagram, a NUL-terminated source name, priority up to 200, no preview option, sequence
//   counting on modulo 256 per universe from any first number, START code 0; whole as Art-Net.
//   A packet with Stream_Terminated is counted and its levels ignored; a packet after one starts
//   a new stream, whose numbers start afresh, as for a source never seen.
// WLED DNRGB: protocol 4, the time-out byte, a 16-bit start index; whole once every LED came.
// FlaschenTaschen: a P6 PPM with comments (the "#FT: x y z" one read), maxval 255, exactly
//   width x height x 3 bytes after the single white space that ends the header.
//
// A datagram that is exactly kMark is no protocol's: the test sends it after the sender is done,
// and once it was read, everything sent before it has been (loopback keeps their order).
// Thread: main only.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::display::testing {

inline const QByteArray kMark = QByteArrayLiteral("velmora-test-mark");

class LedReceiver {
  public:
    enum class Kind { Ddp, ArtNet, Sacn, Wled, FlaschenTaschen };

    struct Shown {
        std::vector<std::uint8_t> pixels;  // R, G, B per LED in the receiver's order
        qint64 atMs = 0;                   // since the receiver started
    };

    // `pixels`: the LEDs the receiver drives; `firstUniverse` for Art-Net and E1.31.
    LedReceiver(Kind kind, int pixels, int firstUniverse = 0, quint16 port = 0)
        : m_kind(kind),
          m_pixels(pixels),
          m_first(firstUniverse),
          m_buffer(static_cast<std::size_t>(pixels) * 3, 0) {
        m_clock.start();
        m_socket.bind(QHostAddress::LocalHost, port);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { read(); });
    }

    quint16 port() const { return m_socket.localPort(); }
    qintptr socketDescriptor() const { return m_socket.socketDescriptor(); }
    const std::vector<Shown>& shown() const { return m_shown; }
    // Every rule a datagram broke; empty when all was well.
    const std::vector<std::string>& faults() const { return m_faults; }
    int datagrams() const { return m_datagrams; }
    int marks() const { return m_marks; }

    // What the datagrams said of their source.
    std::string sourceName;            // E1.31
    std::vector<std::uint8_t> cid;     // E1.31
    int priority = -1;                 // E1.31
    std::map<int, int> terminated;     // E1.31: per universe, Stream_Terminated packets
    std::map<int, int> firstSequence;  // E1.31: per universe, the latest stream's first number
    int timeoutSeconds = -1;           // WLED
    int ftX = -1, ftY = -1, ftZ = -1;  // FlaschenTaschen
    int ftWidth = -1, ftHeight = -1;

  private:
    static unsigned be16(const QByteArray& d, int at) {
        return (std::uint8_t(d[at]) << 8) | std::uint8_t(d[at + 1]);
    }
    void fault(const std::string& what) { m_faults.push_back(what); }
    void show() { m_shown.push_back({m_buffer, m_clock.elapsed()}); }

    void read() {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram();
            const QByteArray d = datagram.data();
            if (d == kMark) {
                ++m_marks;
                continue;
            }
            ++m_datagrams;
            switch (m_kind) {
                case Kind::Ddp:
                    ddp(d);
                    break;
                case Kind::ArtNet:
                    artNet(d);
                    break;
                case Kind::Sacn:
                    sacn(d);
                    break;
                case Kind::Wled:
                    wled(d);
                    break;
                case Kind::FlaschenTaschen:
                    flaschenTaschen(d);
                    break;
            }
        }
    }

    void ddp(const QByteArray& d) {
        if (d.size() < 10)
            return fault("ddp: shorter than its header");
        const std::uint8_t flags = std::uint8_t(d[0]);
        if ((flags >> 6) != 1)
            return fault("ddp: not version 1");
        if (flags & 0x1E)  // T, S, R, Q
            return fault("ddp: timecode, storage, reply or query flag set");
        const int sequence = std::uint8_t(d[1]) & 0x0F;
        if ((std::uint8_t(d[1]) & 0xF0) != 0 || sequence == 0)
            fault("ddp: sequence not 1-15");
        if (m_lastSequence.count(0) && sequence != m_lastSequence[0] % 15 + 1)
            fault("ddp: sequence " + std::to_string(sequence) + " after " +
                  std::to_string(m_lastSequence[0]));
        m_lastSequence[0] = sequence;
        const std::uint8_t type = std::uint8_t(d[2]);
        if (((type >> 3) & 0x7) != 1 || (type & 0x7) != 3 || (type & 0xC0))
            return fault("ddp: data type is not RGB of 8 bits");
        if (std::uint8_t(d[3]) != 1)
            return fault("ddp: not for the default output device");
        const std::uint32_t offset = (std::uint32_t(be16(d, 4)) << 16) | be16(d, 6);
        const unsigned length = be16(d, 8);
        if (length != unsigned(d.size() - 10))
            return fault("ddp: length does not match the datagram");
        if (length > 1440)
            fault("ddp: more than 1,440 data bytes");
        if (offset + length > m_buffer.size())
            return fault("ddp: data past the end of the LEDs");
        std::copy(d.begin() + 10, d.end(), m_buffer.begin() + offset);
        if (flags & 0x01)
            show();
    }

    void artNet(const QByteArray& d) {
        if (d.size() < 18 || !d.startsWith(QByteArray("Art-Net\0", 8)))
            return fault("artnet: no Art-Net ID");
        if (std::uint8_t(d[8]) != 0x00 || std::uint8_t(d[9]) != 0x50)
            return fault("artnet: not OpOutput (0x5000, low byte first)");
        if (be16(d, 10) != 14)
            fault("artnet: protocol version is not 14");
        const int sequence = std::uint8_t(d[12]);
        const int universe = std::uint8_t(d[14]) | ((std::uint8_t(d[15]) & 0x7F) << 8);
        if (std::uint8_t(d[15]) & 0x80)
            fault("artnet: Net's top bit set");
        if (sequence == 0)
            fault("artnet: sequence 0 turns the order check off");
        else if (m_lastSequence.count(universe) && sequence != m_lastSequence[universe] % 255 + 1)
            fault("artnet: sequence " + std::to_string(sequence) + " after " +
                  std::to_string(m_lastSequence[universe]) + " in universe " +
                  std::to_string(universe));
        m_lastSequence[universe] = sequence;
        const unsigned length = be16(d, 16);
        if (length < 2 || length > 512 || length % 2 != 0)
            return fault("artnet: length not even 2-512");
        if (length != unsigned(d.size() - 18))
            return fault("artnet: length does not match the datagram");
        dmx(universe, d.mid(18, int(length)));
    }

    void sacn(const QByteArray& d) {
        const int n = int(d.size());
        if (n < 126)
            return fault("sacn: shorter than a data packet");
        if (be16(d, 0) != 0x0010 || be16(d, 2) != 0)
            return fault("sacn: preamble or post-amble size");
        if (d.mid(4, 12) != QByteArray("ASC-E1.17\0\0\0", 12))
            return fault("sacn: ACN packet identifier");
        auto layer = [&](int at, const char* name) {
            const unsigned v = be16(d, at);
            if ((v >> 12) != 0x7 || int(v & 0x0FFF) != n - at)
                fault(std::string("sacn: ") + name + " flags and length");
        };
        layer(16, "root");
        if (be16(d, 18) != 0 || be16(d, 20) != 4)
            return fault("sacn: root vector is not E1.31 data");
        cid.assign(d.begin() + 22, d.begin() + 38);
        layer(38, "framing");
        if (be16(d, 40) != 0 || be16(d, 42) != 2)
            return fault("sacn: framing vector is not a data packet");
        const QByteArray name = d.mid(44, 64);
        if (!name.contains('\0'))
            fault("sacn: source name not NUL-terminated");
        sourceName = name.left(name.indexOf('\0')).toStdString();
        priority = std::uint8_t(d[108]);
        if (priority > 200)
            fault("sacn: priority above 200");
        const int sequence = std::uint8_t(d[111]);
        const std::uint8_t options = std::uint8_t(d[112]);
        if (options & 0x80)
            fault("sacn: preview data");
        if (options & 0x3F)
            fault("sacn: reserved option bits set");
        const bool terminating = options & 0x40;
        const int universe = int(be16(d, 113));
        if (universe < 1 || universe > 63999)
            fault("sacn: universe out of range");
        if (m_ended.count(universe) && !terminating) {
            // The stream ended: this is a new one.
            m_ended.erase(universe);
            m_lastSequence.erase(universe);
        }
        if (!m_lastSequence.count(universe))
            firstSequence[universe] = sequence;
        else if (sequence != (m_lastSequence[universe] + 1) % 256)
            fault("sacn: sequence " + std::to_string(sequence) + " after " +
                  std::to_string(m_lastSequence[universe]));
        m_lastSequence[universe] = sequence;
        if (terminating) {
            ++terminated[universe];
            m_ended.insert(universe);
        }
        layer(115, "DMP");
        if (std::uint8_t(d[117]) != 0x02 || std::uint8_t(d[118]) != 0xA1 || be16(d, 119) != 0 ||
            be16(d, 121) != 1)
            return fault("sacn: DMP vector, type, address or increment");
        const int count = int(be16(d, 123));
        if (count != n - 125 || count < 1 || count > 513)
            return fault("sacn: property value count");
        if (std::uint8_t(d[125]) != 0)
            return fault("sacn: START code is not 0");
        if (!terminating)
            dmx(universe, d.mid(126));
    }

    // Art-Net and E1.31: 170 pixels (510 slots) a universe from the first.
    void dmx(int universe, const QByteArray& slots) {
        const int index = universe - m_first;
        const int universes = (m_pixels + 169) / 170;
        if (index < 0 || index >= universes)
            return fault("dmx: universe " + std::to_string(universe) + " not ours");
        const std::size_t start = std::size_t(index) * 510;
        const std::size_t bytes = std::min<std::size_t>(std::min<std::size_t>(slots.size(), 510),
                                                        m_buffer.size() - start);
        std::copy(slots.begin(), slots.begin() + qsizetype(bytes), m_buffer.begin() + start);
        m_universesSeen.insert(universe);
        if (int(m_universesSeen.size()) == universes) {
            show();
            m_universesSeen.clear();
        }
    }

    void wled(const QByteArray& d) {
        if (d.size() < 4 || std::uint8_t(d[0]) != 4)
            return fault("wled: not DNRGB");
        timeoutSeconds = std::uint8_t(d[1]);
        const std::size_t start = be16(d, 2);
        const std::size_t leds = std::size_t(d.size() - 4) / 3;
        if ((d.size() - 4) % 3 != 0)
            fault("wled: not whole R G B triples");
        if (leds > 489)
            fault("wled: more than 489 LEDs in a packet");
        if ((start + leds) * 3 > m_buffer.size())
            return fault("wled: LEDs past the end");
        std::copy(d.begin() + 4, d.begin() + 4 + qsizetype(leds * 3),
                  m_buffer.begin() + qsizetype(start * 3));
        for (std::size_t i = start; i < start + leds; ++i)
            m_ledsSeen.insert(int(i));
        if (int(m_ledsSeen.size()) == m_pixels) {
            show();
            m_ledsSeen.clear();
        }
    }

    void flaschenTaschen(const QByteArray& d) {
        // Header: "P6", then width, height and maxval, separated by white space, with
        // comments from '#' to the end of the line; one white space character ends it.
        int at = 0;
        auto skip = [&] {
            while (at < d.size()) {
                if (d[at] == '#') {
                    const int end = int(d.indexOf('\n', at));
                    const QByteArray comment = d.mid(at, end < 0 ? -1 : end - at);
                    if (comment.startsWith("#FT:")) {
                        const auto parts = comment.mid(4).simplified().split(' ');
                        if (parts.size() >= 2) {
                            ftX = parts[0].toInt();
                            ftY = parts[1].toInt();
                            ftZ = parts.size() >= 3 ? parts[2].toInt() : 0;
                        }
                    }
                    at = end < 0 ? int(d.size()) : end + 1;
                } else if (QChar::isSpace(uchar(d[at]))) {
                    ++at;
                } else {
                    break;
                }
            }
        };
        auto number = [&]() -> int {
            skip();
            int v = 0;
            int digits = 0;
            while (at < d.size() && d[at] >= '0' && d[at] <= '9' && digits < 7) {
                v = v * 10 + (d[at++] - '0');
                ++digits;
            }
            return digits ? v : -1;
        };
        if (!d.startsWith("P6"))
            return fault("ft: not a P6 PPM");
        at = 2;
        ftWidth = number();
        ftHeight = number();
        const int maxval = number();
        if (ftWidth < 1 || ftHeight < 1 || maxval != 255)
            return fault("ft: width, height or maxval");
        if (at >= d.size() || !QChar::isSpace(uchar(d[at])))
            return fault("ft: no white space after the header");
        ++at;
        if (d.size() - at != qsizetype(ftWidth) * ftHeight * 3 || ftWidth * ftHeight != m_pixels)
            return fault("ft: image size");
        std::copy(d.begin() + at, d.end(), m_buffer.begin());
        show();
    }

    Kind m_kind;
    int m_pixels;
    int m_first;
    std::vector<std::uint8_t> m_buffer;
    QUdpSocket m_socket;
    QElapsedTimer m_clock;
    std::vector<Shown> m_shown;
    std::vector<std::string> m_faults;
    std::map<int, int> m_lastSequence;  // per universe (DDP: 0)
    std::set<int> m_universesSeen;
    std::set<int> m_ledsSeen;
    std::set<int> m_ended;  // E1.31: universes whose stream was terminated
    int m_datagrams = 0;
    int m_marks = 0;
};

}  // namespace velmora::display::testing
