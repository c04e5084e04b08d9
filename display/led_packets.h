#pragma once
// The datagrams of each LED protocol for one panel's worth of pixels (3 bytes, R G B, per LED
// in the receiver's order, as PixelMap makes them). An encoder keeps the protocol's sequence
// numbers, so every call, a frame sent again included, counts on.
//
// A stream ends with ending(): E1.31's three packets with Stream_Terminated for each universe
// (levels zero, which receivers that follow the standard ignore and others show as black), a
// black frame for every other protocol.
//
// DDP (Distributed Display Protocol, version 1): a 10-byte header (flags, sequence 1-15,
//   data type RGB 8 bits = 0x0B, destination 1 = the default output, 32-bit data offset and
//   16-bit length, both most significant byte first) and at most 1,440 data bytes a packet;
//   the last packet of a frame has the push flag, so the receiver shows the frame whole.
// Art-Net ArtDmx (protocol 14): "Art-Net\0", OpCode 0x5000 (low byte first), version 0 14,
//   a sequence 1-255 per universe, physical 0, the 15-bit port address as SubUni and Net, a
//   data length (even, most significant byte first) and the data: 170 pixels a universe.
// E1.31 (streaming ACN) data packets: the ACN root layer (preamble 0x0010, identifier
//   "ASC-E1.17", vector 4, the source's CID), the framing layer (vector 2, a 64-byte source
//   name, priority, no synchronisation universe, a sequence 0-255 per universe from the
//   source's first sequence, the options (only Stream_Terminated, bit 6, in a stream's last
//   packets), the universe) and the DMP layer (vector 2, type 0xA1, first address 0, increment 1,
//   the count of the START code and the slots, START code 0, data): 170 pixels a universe. Each
//   layer's flags and length are 0x7 and the length from that layer's start to the end.
// WLED realtime UDP, DNRGB: protocol byte 4, the time-out in seconds, a 16-bit start index
//   (most significant byte first), then R G B from that LED on: at most 489 LEDs a packet.
// FlaschenTaschen: one datagram with a binary PPM (P6) image of the panel and the offset as the
//   "#FT: x y z" comment in its header.
// Thread: any; one owner.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "display/led_output_config.h"

namespace velmora::display::led {

using Packet = std::vector<std::uint8_t>;

class PacketEncoder {
  public:
    virtual ~PacketEncoder() = default;
    // Requires: pixels.size() == 3 * panelPixels(config).
    virtual std::vector<Packet> encode(std::span<const std::uint8_t> pixels) = 0;
    // The datagrams that tell the receiver the stream is over; nothing is to follow them. By
    // default the black frame given (the panel's pixels, all zero).
    virtual std::vector<Packet> ending(std::span<const std::uint8_t> black) {
        return encode(black);
    }
};

// What E1.31 says about its source: a CID kept across runs, a name people read, and where this
// run's sequence numbers start. A receiver follows the sequence of each CID and universe and
// ignores a packet numbered as the last it took or up to 19 before it, until it gives the source
// up (2.5 s without a packet it takes): a run that started again from the last run's numbers
// would be ignored meanwhile. The display draws the start at random for every run, so a restart
// after a crash lands in that window once in 13 times (20 numbers of 256), and a run that ended
// cleanly told the receiver to forget its numbers (ending()).
struct SourceIdentity {
    std::array<std::uint8_t, 16> cid{};
    std::string name = "Velmora Display";
    std::uint8_t firstSequence = 0;
};

std::unique_ptr<PacketEncoder> makeEncoder(const OutputConfig& config,
                                           const SourceIdentity& source);

}  // namespace velmora::display::led
