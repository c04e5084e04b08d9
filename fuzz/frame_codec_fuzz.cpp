// libFuzzer target: the peer link's frame reader on an arbitrary byte stream, cut into pieces
// the way TCP might deliver it. The first input byte picks the piece size and a payload limit
// (as before and after admission). Every frame that comes out must encode back to exactly the
// bytes it was read from, no frame may exceed the limit, and after a fault nothing more comes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kit/link/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype piece = 1 + (control & 0x3f);
    velmora::FrameReader reader;
    // Small limits so that inputs of a few KiB reach the boundary; 32 MiB otherwise.
    const std::uint32_t limits[] = {0, 16, 1024, velmora::kMaxFramePayloadBytes};
    reader.setMaxPayload(limits[control >> 6]);

    QByteArray consumed;
    bool faulted = false;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        reader.append(QByteArrayView(stream.constData() + at, std::min(piece, stream.size() - at)));
        while (auto frame = reader.next()) {
            if (faulted || std::uint32_t(frame->payload.size()) > reader.maxPayload())
                __builtin_trap();
            consumed += velmora::encodeFrame(frame->kind, frame->payload);
        }
        faulted = reader.fault() != velmora::FrameReader::Fault::None;
    }
    if (!stream.startsWith(consumed))
        __builtin_trap();
    if (!faulted && reader.bufferedBytes() != stream.size() - consumed.size())
        __builtin_trap();
    return 0;
}
