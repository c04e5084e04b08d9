#pragma once
// The framing of a peer session. Every frame is
//
//   length (4 bytes, big-endian, payload bytes only) | kind (1 byte) | payload
//
// A reader refuses, before buffering the payload, a frame whose payload exceeds its limit
// (kMaxFramePayloadBytes unless lowered, as it is before a session is admitted) or whose kind it
// does not know; the session then closes.
// docs/peer-protocol.md is the contract. Thread: any; FrameReader is a plain value used by one
// thread at a time.

#include <QByteArray>
#include <QByteArrayView>
#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora {

enum class FrameKind : std::uint8_t {
    Invite = 1,   // device → host: the invitation context (a DeviceIntro JSON), may be empty
    Accept = 2,   // host → device: the host's display name (UTF-8)
    Decline = 3,  // host → device: empty
    Data = 4,     // either way: one wire message document
    Ping = 5,     // either way: any payload, echoed by the pong
    Pong = 6,
};

inline constexpr std::uint32_t kMaxFramePayloadBytes = 32u * 1024 * 1024;
inline constexpr int kFrameHeaderBytes = 5;

// Requires: payload.size() <= kMaxFramePayloadBytes.
QByteArray encodeFrame(FrameKind kind, QByteArrayView payload);

struct Frame {
    FrameKind kind;
    QByteArray payload;
    bool operator==(const Frame&) const = default;
};

// Splits a byte stream into frames. Feed it what the socket delivers, then take frames until
// next() returns absent. After a fault every later call returns absent and fault() stays set.
class FrameReader {
  public:
    enum class Fault { None, TooLarge, UnknownKind };

    // The largest payload accepted from now on, at most kMaxFramePayloadBytes.
    void setMaxPayload(std::uint32_t bytes) {
        m_maxPayload = std::min(bytes, kMaxFramePayloadBytes);
    }
    std::uint32_t maxPayload() const { return m_maxPayload; }

    void append(QByteArrayView bytes);
    std::optional<Frame> next();
    Fault fault() const { return m_fault; }
    // Bytes held that do not yet form a whole frame.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_offset; }

  private:
    QByteArray m_buffer;
    qsizetype m_offset = 0;  // start of the first frame not yet returned
    std::uint32_t m_maxPayload = kMaxFramePayloadBytes;
    Fault m_fault = Fault::None;
};

}  // namespace velmora
