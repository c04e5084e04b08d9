#include "kit/link/frame_codec.h"

#include <cassert>

namespace velmora {

namespace {

bool isKnownKind(std::uint8_t kind) {
    return kind >= static_cast<std::uint8_t>(FrameKind::Invite) &&
           kind <= static_cast<std::uint8_t>(FrameKind::Pong);
}

}  // namespace

QByteArray encodeFrame(FrameKind kind, QByteArrayView payload) {
    assert(static_cast<std::uint64_t>(payload.size()) <= kMaxFramePayloadBytes);
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray out;
    out.reserve(kFrameHeaderBytes + payload.size());
    out.append(static_cast<char>((length >> 24) & 0xff));
    out.append(static_cast<char>((length >> 16) & 0xff));
    out.append(static_cast<char>((length >> 8) & 0xff));
    out.append(static_cast<char>(length & 0xff));
    out.append(static_cast<char>(kind));
    out.append(payload);
    return out;
}

void FrameReader::append(QByteArrayView bytes) {
    if (m_fault != Fault::None)
        return;
    // Drop what was already returned before growing, so a long session does not keep every byte.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 64 * 1024 && m_offset * 2 > m_buffer.size()) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

std::optional<Frame> FrameReader::next() {
    if (m_fault != Fault::None)
        return std::nullopt;
    const qsizetype available = m_buffer.size() - m_offset;
    if (available < kFrameHeaderBytes)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.constData() + m_offset);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    const std::uint8_t kind = p[4];
    // Judge the header before waiting for the payload: a peer must not make us buffer 4 GiB.
    if (length > m_maxPayload) {
        m_fault = Fault::TooLarge;
        return std::nullopt;
    }
    if (!isKnownKind(kind)) {
        m_fault = Fault::UnknownKind;
        return std::nullopt;
    }
    if (available - kFrameHeaderBytes < static_cast<qsizetype>(length))
        return std::nullopt;
    Frame frame{static_cast<FrameKind>(kind),
                m_buffer.mid(m_offset + kFrameHeaderBytes, static_cast<qsizetype>(length))};
    m_offset += kFrameHeaderBytes + static_cast<qsizetype>(length);
    return frame;
}

}  // namespace velmora
