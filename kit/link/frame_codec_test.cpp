#include "kit/link/frame_codec.h"

#include <gtest/gtest.h>

#include <QList>

namespace velmora {
namespace {

QByteArray header(std::uint32_t length, std::uint8_t kind) {
    QByteArray h;
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8));
    h.append(char(length)).append(char(kind));
    return h;
}

TEST(FrameCodec, EncodesLengthKindAndPayload) {
    EXPECT_EQ(encodeFrame(FrameKind::Data, "abc"), header(3, 4) + "abc");
    EXPECT_EQ(encodeFrame(FrameKind::Ping, {}), header(0, 5));
}

// Frames arrive cut anywhere by TCP; the reader must give the same frames whatever the cuts.
TEST(FrameCodec, ReassemblesFramesSplitAtEveryByte) {
    const QByteArray stream = encodeFrame(FrameKind::Invite, R"({"deviceID":"a","name":"b"})") +
                              encodeFrame(FrameKind::Pong, {}) +
                              encodeFrame(FrameKind::Data, QByteArray(70000, 'x'));
    for (qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        QList<Frame> frames;
        for (qsizetype at = 0; at < stream.size(); at += chunk) {
            reader.append(stream.mid(at, chunk));
            while (auto f = reader.next())
                frames.append(*f);
        }
        ASSERT_EQ(frames.size(), 3);
        EXPECT_EQ(frames[0].kind, FrameKind::Invite);
        EXPECT_EQ(frames[1], (Frame{FrameKind::Pong, {}}));
        EXPECT_EQ(frames[2].payload, QByteArray(70000, 'x'));
        EXPECT_EQ(reader.fault(), FrameReader::Fault::None);
        EXPECT_EQ(reader.bufferedBytes(), 0);
    }
}

struct FaultCase {
    const char* name;
    QByteArray bytes;
    FrameReader::Fault fault;
    std::uint32_t maxPayload = kMaxFramePayloadBytes;
};

// The header alone decides: a peer must not make the reader wait for (or buffer) 4 GiB.
TEST(FrameCodec, RefusesOversizedOrUnknownFramesFromTheHeader) {
    const FaultCase cases[] = {
        {"largest allowed", header(kMaxFramePayloadBytes, 4), FrameReader::Fault::None},
        {"one byte over 32 MiB", header(kMaxFramePayloadBytes + 1, 4),
         FrameReader::Fault::TooLarge},
        {"4 GiB", header(0xffffffffu, 4), FrameReader::Fault::TooLarge},
        {"kind 0", header(0, 0), FrameReader::Fault::UnknownKind},
        {"kind 7", header(0, 7), FrameReader::Fault::UnknownKind},
        {"kind 255", header(1, 255) + "x", FrameReader::Fault::UnknownKind},
        {"at a lowered limit", header(16384, 1), FrameReader::Fault::None, 16384},
        {"one byte over a lowered limit", header(16385, 1), FrameReader::Fault::TooLarge, 16384},
        {"a limit above 32 MiB stays at 32 MiB", header(kMaxFramePayloadBytes + 1, 4),
         FrameReader::Fault::TooLarge, 0xffffffffu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        reader.setMaxPayload(c.maxPayload);
        reader.append(c.bytes);
        EXPECT_FALSE(reader.next().has_value());
        EXPECT_EQ(reader.fault(), c.fault);
        // After a fault nothing more comes out, even a valid frame.
        reader.append(encodeFrame(FrameKind::Ping, {}));
        if (c.fault != FrameReader::Fault::None) {
            EXPECT_FALSE(reader.next().has_value());
        }
    }
}

}  // namespace
}  // namespace velmora
