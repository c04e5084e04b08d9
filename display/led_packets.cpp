#include "display/led_packets.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velmora::display::led {

namespace {

constexpr std::size_t kDdpDataBytes = 1440;
constexpr std::size_t kDmxPixels = 170;
constexpr std::size_t kWledPixels = 489;

void put16(Packet& p, std::size_t at, std::size_t value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

class DdpEncoder final : public PacketEncoder {
  public:
    std::vector<Packet> encode(std::span<const std::uint8_t> pixels) override {
        std::vector<Packet> out;
        for (std::size_t offset = 0; offset < pixels.size(); offset += kDdpDataBytes) {
            const std::size_t length = std::min(kDdpDataBytes, pixels.size() - offset);
            const bool last = offset + length == pixels.size();
            Packet p(10 + length);
            p[0] = 0x40 | (last ? 0x01 : 0x00);  // version 1; push on the frame's last packet
            p[1] = m_sequence;
            p[2] = 0x0B;  // RGB, 8 bits an element
            p[3] = 0x01;  // the default output device
            p[4] = static_cast<std::uint8_t>(offset >> 24);
            p[5] = static_cast<std::uint8_t>(offset >> 16);
            put16(p, 6, offset & 0xFFFF);
            put16(p, 8, length);
            std::memcpy(p.data() + 10, pixels.data() + offset, length);
            out.push_back(std::move(p));
            m_sequence = m_sequence == 15 ? 1 : m_sequence + 1;
        }
        return out;
    }

  private:
    std::uint8_t m_sequence = 1;
};

// Art-Net and E1.31 both cut the pixels into universes of 170 and count per universe.
class UniverseEncoder : public PacketEncoder {
  public:
    UniverseEncoder(const OutputConfig& config, std::uint8_t firstSequence)
        : m_first(config.universe),
          m_sequence(static_cast<std::size_t>(universesNeeded(config)), firstSequence) {}

    std::vector<Packet> encode(std::span<const std::uint8_t> pixels) override {
        return universes(pixels, false);
    }

  protected:
    // One packet for each universe; `ending` marks them as the stream's last.
    std::vector<Packet> universes(std::span<const std::uint8_t> pixels, bool ending) {
        std::vector<Packet> out;
        std::size_t index = 0;
        for (std::size_t start = 0; start < pixels.size(); start += kDmxPixels * 3, ++index) {
            const std::size_t length = std::min(kDmxPixels * 3, pixels.size() - start);
            out.push_back(universePacket(m_first + static_cast<int>(index), m_sequence[index],
                                         pixels.subspan(start, length), ending));
        }
        return out;
    }

    virtual Packet universePacket(int universe, std::uint8_t& sequence,
                                  std::span<const std::uint8_t> data, bool ending) = 0;

  private:
    int m_first;
    std::vector<std::uint8_t> m_sequence;
};

class ArtNetEncoder final : public UniverseEncoder {
  public:
    explicit ArtNetEncoder(const OutputConfig& config) : UniverseEncoder(config, 0) {}

  private:
    Packet universePacket(int universe, std::uint8_t& sequence, std::span<const std::uint8_t> data,
                          bool) override {
        // The length is even (2 to 512): an odd number of channels gets one unused zero.
        const std::size_t length = std::max<std::size_t>(2, (data.size() + 1) & ~std::size_t(1));
        Packet p(18 + length, 0);
        std::memcpy(p.data(), "Art-Net", 8);  // with its terminating zero
        p[8] = 0x00;                          // OpDmx 0x5000, low byte first
        p[9] = 0x50;
        p[10] = 0;  // protocol version 14
        p[11] = 14;
        sequence = sequence == 255 ? 1 : sequence + 1;  // 0 would turn the check off
        p[12] = sequence;
        p[13] = 0;                                                  // physical port
        p[14] = static_cast<std::uint8_t>(universe & 0xFF);         // SubUni
        p[15] = static_cast<std::uint8_t>((universe >> 8) & 0x7F);  // Net
        put16(p, 16, length);
        std::memcpy(p.data() + 18, data.data(), data.size());
        return p;
    }
};

class SacnEncoder final : public UniverseEncoder {
  public:
    SacnEncoder(const OutputConfig& config, const SourceIdentity& source)
        : UniverseEncoder(config, source.firstSequence),
          m_priority(config.priority),
          m_cid(source.cid) {
        // 63 bytes at most, so the field keeps its terminating zero; never a cut UTF-8 letter.
        std::size_t n = std::min<std::size_t>(source.name.size(), 63);
        while (n > 0 && n < source.name.size() && (source.name[n] & 0xC0) == 0x80)
            --n;
        m_name = source.name.substr(0, n);
    }

    // The standard asks for three: one may be lost.
    std::vector<Packet> ending(std::span<const std::uint8_t> black) override {
        std::vector<Packet> out;
        for (int round = 0; round < 3; ++round)
            for (Packet& p : universes(black, true))
                out.push_back(std::move(p));
        return out;
    }

  private:
    Packet universePacket(int universe, std::uint8_t& sequence, std::span<const std::uint8_t> data,
                          bool ending) override {
        const std::size_t size = 126 + data.size();
        Packet p(size, 0);
        // Root layer.
        put16(p, 0, 0x0010);  // preamble size
        put16(p, 2, 0x0000);  // post-amble size
        std::memcpy(p.data() + 4, "ASC-E1.17\0\0\0", 12);
        put16(p, 16, 0x7000 | (size - 16));
        p[21] = 0x04;  // VECTOR_ROOT_E131_DATA
        std::memcpy(p.data() + 22, m_cid.data(), 16);
        // Framing layer.
        put16(p, 38, 0x7000 | (size - 38));
        p[43] = 0x02;  // VECTOR_E131_DATA_PACKET
        std::memcpy(p.data() + 44, m_name.data(), m_name.size());
        p[108] = static_cast<std::uint8_t>(m_priority);
        put16(p, 109, 0);  // no synchronisation universe
        p[111] = sequence++;
        p[112] = ending ? 0x40 : 0;  // options: Stream_Terminated (bit 6) or none; never preview
        put16(p, 113, static_cast<std::size_t>(universe));
        // DMP layer.
        put16(p, 115, 0x7000 | (size - 115));
        p[117] = 0x02;     // VECTOR_DMP_SET_PROPERTY
        p[118] = 0xA1;     // address and data type
        put16(p, 119, 0);  // first property address
        put16(p, 121, 1);  // address increment
        put16(p, 123, 1 + data.size());
        p[125] = 0;  // DMX START code
        std::memcpy(p.data() + 126, data.data(), data.size());
        return p;
    }

    int m_priority;
    std::array<std::uint8_t, 16> m_cid;
    std::string m_name;
};

class WledEncoder final : public PacketEncoder {
  public:
    explicit WledEncoder(const OutputConfig& config)
        : m_timeout(static_cast<std::uint8_t>(config.timeoutSeconds)) {}

    std::vector<Packet> encode(std::span<const std::uint8_t> pixels) override {
        std::vector<Packet> out;
        for (std::size_t first = 0; first * 3 < pixels.size(); first += kWledPixels) {
            const std::size_t bytes = std::min(kWledPixels * 3, pixels.size() - first * 3);
            Packet p(4 + bytes);
            p[0] = 4;  // DNRGB
            p[1] = m_timeout;
            put16(p, 2, first);
            std::memcpy(p.data() + 4, pixels.data() + first * 3, bytes);
            out.push_back(std::move(p));
        }
        return out;
    }

  private:
    std::uint8_t m_timeout;
};

class FlaschenTaschenEncoder final : public PacketEncoder {
  public:
    explicit FlaschenTaschenEncoder(const OutputConfig& config) {
        const std::string header =
            "P6\n" + std::to_string(config.panelWidth) + " " + std::to_string(config.panelHeight) +
            "\n#FT: " + std::to_string(config.ftX) + " " + std::to_string(config.ftY) + " " +
            std::to_string(config.ftZ) + "\n255\n";
        m_header.assign(header.begin(), header.end());
    }

    std::vector<Packet> encode(std::span<const std::uint8_t> pixels) override {
        Packet p(m_header);
        p.insert(p.end(), pixels.begin(), pixels.end());
        return {std::move(p)};
    }

  private:
    Packet m_header;
};

}  // namespace

std::unique_ptr<PacketEncoder> makeEncoder(const OutputConfig& config,
                                           const SourceIdentity& source) {
    switch (config.protocol) {
        case Protocol::Ddp:
            return std::make_unique<DdpEncoder>();
        case Protocol::ArtNet:
            return std::make_unique<ArtNetEncoder>(config);
        case Protocol::Sacn:
            return std::make_unique<SacnEncoder>(config, source);
        case Protocol::Wled:
            return std::make_unique<WledEncoder>(config);
        case Protocol::FlaschenTaschen:
            return std::make_unique<FlaschenTaschenEncoder>(config);
    }
    assert(false);
    return nullptr;
}

}  // namespace velmora::display::led
