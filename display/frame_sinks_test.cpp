// --frame-out and --frame-stream with real files and FIFOs: the PNG is replaced whole, and a
// stream reader that is absent, slow or gone never blocks the display and never gets half a
// frame.
#include "display/frame_sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "display/testing/read_frame.h"

namespace velmora::display {
namespace {

compositor::Frame numberedFrame(int n) {
    compositor::Frame f;
    for (int i = 0; i < compositor::kDots; ++i)
        f.dots[static_cast<std::size_t>(i)] =
            RGB8{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i), 7};
    return f;
}

QByteArray bytesOf(const compositor::Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.bytes().data()), FrameStream::kFrameBytes);
}

QByteArray drain(int fd) {
    QByteArray out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    return out;
}

TEST(FrameFile, ThePngIsReplacedWholeAndReadsBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frame.png"));
    FrameFile file(path);
    for (int n : {1, 2}) {
        ASSERT_TRUE(file.write(numberedFrame(n)));
        const auto back = testing::readFrame(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, numberedFrame(n));
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("frame.png")});
    // A folder that does not exist: reported, not fatal.
    FrameFile nowhere(dir.filePath(QStringLiteral("missing/frame.png")));
    EXPECT_FALSE(nowhere.write(numberedFrame(1)));
}

TEST(FrameStream, AnAbsentSlowOrVanishedReaderNeverBlocksAndFramesStayWhole) {
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("frames")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    FrameStream stream(QString::fromUtf8(fifo));

    // Nobody reading yet: frames are dropped at once.
    QElapsedTimer clock;
    clock.start();
    stream.push(numberedFrame(1));
    EXPECT_EQ(stream.dropped(), 1);

    // A reader that never reads: the pipe fills, the queue stays short, nothing waits.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    QTest::qWait(1100);  // the stream opens a FIFO again at most once a second
    for (int n = 0; n < 500; ++n)
        stream.push(numberedFrame(n % 256));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_GT(stream.dropped(), 400);
    EXPECT_GT(stream.written(), 0);

    // Reading again: whole frames only, ending with the last one pushed.
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        got += drain(reader);
        return got.size() % FrameStream::kFrameBytes == 0 &&
               got.right(FrameStream::kFrameBytes) == bytesOf(numberedFrame(499 % 256));
    })) << got.size();

    // The reader goes away: the next frames cost a dropped frame, not the process.
    ::close(reader);
    stream.push(numberedFrame(3));
    stream.push(numberedFrame(4));
    // A new reader gets the frames pushed after it came.
    const int again = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(again, 0);
    QTest::qWait(1100);
    stream.push(numberedFrame(5));
    QByteArray more;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        more += drain(again);
        return more == bytesOf(numberedFrame(5));
    })) << more.size();
    ::close(again);
}

}  // namespace
}  // namespace velmora::display
