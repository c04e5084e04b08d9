// The network LED outputs against receivers on 127.0.0.1 that decode every datagram by the
// protocol's own rules (display/testing/led_receiver.h): the pixels of a known frame under every
// wiring, rotation and mirror, the keep-alive of a still frame, sequence numbers through their
// wrap, the stream's end when the output goes, and receivers that cannot be resolved or refuse
// the packets.
#include "display/led_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "display/testing/led_receiver.h"

namespace velmora::display {
namespace {

using led::Flip;
using led::Layout;
using testing::LedReceiver;

// Every dot a colour of its own, so any misplaced dot shows.
compositor::Frame knownFrame(int seed = 0) {
    compositor::Frame frame;
    for (int y = 0; y < compositor::kRows; ++y)
        for (int x = 0; x < compositor::kColumns; ++x)
            frame.set(
                x, y,
                RGB8{std::uint8_t(1 + x * 6), std::uint8_t(1 + y * 15), std::uint8_t(77 + seed)});
    return frame;
}

// Where each dot of the frame must land, worked forwards from the frame to the LED's number
// (the display works backwards from the LED): turn clockwise, mirror, place, count.
std::vector<std::uint8_t> expectedPixels(const led::OutputConfig& c,
                                         const compositor::Frame& frame) {
    const int pw = c.panelWidth;
    const int ph = c.panelHeight;
    std::vector<std::uint8_t> out(std::size_t(pw * ph) * 3, 0);
    const bool turned = c.rotate == 90 || c.rotate == 270;
    const int w = turned ? 16 : 40;
    const int h = turned ? 40 : 16;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 40; ++x) {
            int u = x;
            int v = y;
            if (c.rotate == 90) {  // the left column becomes the top row, read right to left
                u = 15 - y;
                v = x;
            } else if (c.rotate == 180) {
                u = 39 - x;
                v = 15 - y;
            } else if (c.rotate == 270) {  // the left column becomes the bottom row
                u = y;
                v = 39 - x;
            }
            if (c.flip == Flip::Horizontal)
                u = w - 1 - u;
            if (c.flip == Flip::Vertical)
                v = h - 1 - v;
            const int px = u + c.offsetX;
            const int py = v + c.offsetY;
            int index = 0;
            switch (c.layout) {
                case Layout::RowMajor:
                    index = py * pw + px;
                    break;
                case Layout::SerpentineRows:
                    index = py * pw + (py % 2 == 1 ? pw - 1 - px : px);
                    break;
                case Layout::ColumnMajor:
                    index = px * ph + py;
                    break;
                case Layout::SerpentineColumns:
                    index = px * ph + (px % 2 == 1 ? ph - 1 - py : py);
                    break;
            }
            const RGB8 dot = frame.at(x, y);
            out[std::size_t(index) * 3] = dot.r;
            out[std::size_t(index) * 3 + 1] = dot.g;
            out[std::size_t(index) * 3 + 2] = dot.b;
        }
    }
    return out;
}

struct ProtocolCase {
    const char* scheme;
    LedReceiver::Kind kind;
    const char* extra;  // the protocol's own options
    int firstUniverse;
};
constexpr ProtocolCase kProtocols[] = {
    {"ddp", LedReceiver::Kind::Ddp, "", 0},
    {"artnet", LedReceiver::Kind::ArtNet, "&universe=300", 300},  // Net 1, SubUni 44
    {"sacn", LedReceiver::Kind::Sacn, "&universe=7&priority=150", 7},
    {"wled", LedReceiver::Kind::Wled, "&timeout=3", 0},
    {"ft", LedReceiver::Kind::FlaschenTaschen, "&x=2&y=3&z=4", 0},
};

led::OutputConfig parsed(const std::string& url) {
    std::string error;
    auto config = led::parseOutputUrl(url, &error);
    EXPECT_TRUE(config) << url << ": " << error;
    return config.value_or(led::OutputConfig{});
}

led::SourceIdentity identity() {
    led::SourceIdentity source;
    for (std::size_t i = 0; i < source.cid.size(); ++i)
        source.cid[i] = std::uint8_t(0xA0 + i);
    source.name = "Desk Display";
    return source;
}

std::string urlFor(const ProtocolCase& p, quint16 port, const std::string& options) {
    return std::string(p.scheme) + "://127.0.0.1:" + std::to_string(port) + "?" + options + p.extra;
}

TEST(LedOutput, EveryLayoutRotationAndMirrorArrivesAsTheReceiverCountsIt) {
    const compositor::Frame frame = knownFrame();
    constexpr const char* kLayouts[] = {"row-major", "column-major", "serpentine-rows",
                                        "serpentine-columns"};
    constexpr const char* kFlips[] = {"none", "horizontal", "vertical"};
    for (const ProtocolCase& p : kProtocols) {
        // The frame as it is, on a panel of its own size, in one datagram or several.
        for (const int rotate : {0, 90, 180, 270}) {
            for (const char* layout : kLayouts) {
                for (const char* flip : kFlips) {
                    // A larger panel with the frame at an offset; the plain 40 x 16 once.
                    const bool plain = rotate == 0 && std::string(flip) == "none";
                    const std::string panel = plain ? "" : "&panel=48x48&offset=3,5";
                    const std::string options = "layout=" + std::string(layout) +
                                                "&rotate=" + std::to_string(rotate) +
                                                "&flip=" + flip + panel;
                    SCOPED_TRACE(std::string(p.scheme) + " " + options);
                    LedReceiver receiver(p.kind, plain ? 640 : 48 * 48, p.firstUniverse);
                    const led::OutputConfig config = parsed(urlFor(p, receiver.port(), options));
                    LedOutput output(config, identity());
                    output.push(frame);
                    ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.shown().empty(); }, 10000));
                    EXPECT_TRUE(receiver.faults().empty()) << receiver.faults().front();
                    EXPECT_EQ(receiver.shown().front().pixels, expectedPixels(config, frame));
                }
            }
        }
    }
}

// Hand-worked corners, so the forward arithmetic above is anchored to the geometry itself.
TEST(LedOutput, CornersLandWhereTheWiringSays) {
    const compositor::Frame frame = knownFrame();
    auto led = [](const std::vector<std::uint8_t>& pixels, int index) {
        return RGB8{pixels[std::size_t(index) * 3], pixels[std::size_t(index) * 3 + 1],
                    pixels[std::size_t(index) * 3 + 2]};
    };
    struct Case {
        const char* options;
        int led;
        int column, row;  // the frame's dot that LED must show
    };
    constexpr Case kCases[] = {
        {"", 0, 0, 0},
        {"", 40, 0, 1},
        {"layout=serpentine-rows", 40, 39, 1},  // the second row runs back
        {"layout=column-major", 1, 0, 1},
        {"layout=serpentine-columns", 16, 1, 15},  // the second column runs up
        {"rotate=90&panel=16x40", 0, 0, 15},       // the bottom left dot turns to the top left
        {"rotate=90&panel=16x40", 15, 0, 0},
        {"rotate=180", 0, 39, 15},
        {"rotate=270&panel=16x40", 0, 39, 0},  // the top right dot turns to the top left
        {"flip=horizontal", 0, 39, 0},
        {"flip=vertical", 0, 0, 15},
        {"panel=42x17&offset=2,1", 42 + 2, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.options);
        LedReceiver receiver(
            LedReceiver::Kind::Ddp, 0 + [&] {
                const auto config = parsed(std::string("ddp://h?") + c.options);
                return config.panelWidth * config.panelHeight;
            }());
        LedOutput output(
            parsed("ddp://127.0.0.1:" + std::to_string(receiver.port()) + "?" + c.options),
            identity());
        output.push(frame);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.shown().empty(); }, 10000));
        EXPECT_EQ(led(receiver.shown().front().pixels, c.led), frame.at(c.column, c.row));
    }
}

TEST(LedOutput, BrightnessAndGammaScaleEveryColourAndTheRestStaysDark) {
    compositor::Frame frame;
    frame.dots.fill(RGB8{255, 128, 0});
    LedReceiver receiver(LedReceiver::Kind::Ddp, 50 * 20);
    LedOutput output(parsed("ddp://127.0.0.1:" + std::to_string(receiver.port()) +
                            "?brightness=50&gamma=2&panel=50x20&offset=5,2"),
                     identity());
    output.push(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.shown().empty(); }, 10000));
    const auto& pixels = receiver.shown().front().pixels;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 50; ++x) {
            const std::size_t at = std::size_t(y * 50 + x) * 3;
            const bool lit = x >= 5 && x < 45 && y >= 2 && y < 18;
            // 255 at half brightness is 128; 128 through gamma 2 is 64, halved 32.
            ASSERT_EQ(pixels[at], lit ? 128 : 0) << x << "," << y;
            ASSERT_EQ(pixels[at + 1], lit ? 32 : 0) << x << "," << y;
            ASSERT_EQ(pixels[at + 2], 0) << x << "," << y;
        }
    }
}

// Many frames run every sequence number through its wrap (DDP 15, Art-Net 255, E1.31 256);
// then, with the frame still, each receiver keeps getting it at least once a second.
TEST(LedOutput, SequencesCountOnAndAStillFrameIsSentAgain) {
    std::vector<std::unique_ptr<LedReceiver>> receivers;
    std::vector<std::unique_ptr<LedOutput>> outputs;
    for (const ProtocolCase& p : kProtocols) {
        receivers.push_back(std::make_unique<LedReceiver>(p.kind, 640, p.firstUniverse));
        outputs.push_back(std::make_unique<LedOutput>(
            parsed(urlFor(p, receivers.back()->port(), "")), identity()));
    }
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
        for (auto& output : outputs)
            output->push(knownFrame(i % 100));
        // Let the receivers read, so the loopback queue never overflows.
        QCoreApplication::processEvents();
    }
    for (std::size_t r = 0; r < receivers.size(); ++r) {
        SCOPED_TRACE(kProtocols[r].scheme);
        ASSERT_TRUE(QTest::qWaitFor([&] { return receivers[r]->shown().size() >= kFrames; }, 20000))
            << receivers[r]->shown().size();
    }
    const compositor::Frame still = knownFrame(99);
    const std::vector<std::size_t> before = [&] {
        std::vector<std::size_t> counts;
        for (auto& r : receivers)
            counts.push_back(r->shown().size());
        return counts;
    }();
    QTest::qWait(3200);
    for (std::size_t r = 0; r < receivers.size(); ++r) {
        SCOPED_TRACE(kProtocols[r].scheme);
        const auto& shown = receivers[r]->shown();
        // The last frame at least three more times in 3.2 s, all the same still frame.
        ASSERT_GE(shown.size(), before[r] + 3);
        for (std::size_t i = before[r] - 1; i < shown.size(); ++i)
            EXPECT_EQ(shown[i].pixels, expectedPixels(outputs[r]->config(), still));
        EXPECT_TRUE(receivers[r]->faults().empty()) << receivers[r]->faults().front();
    }
    EXPECT_EQ(receivers[2]->sourceName, "Desk Display");
    const led::SourceIdentity source = identity();
    EXPECT_EQ(receivers[2]->cid, std::vector<std::uint8_t>(source.cid.begin(), source.cid.end()));
    EXPECT_EQ(receivers[2]->priority, 150);
    EXPECT_EQ(receivers[3]->timeoutSeconds, 3);
    EXPECT_EQ(std::tie(receivers[4]->ftX, receivers[4]->ftY, receivers[4]->ftZ),
              std::make_tuple(2, 3, 4));
}

// Once the mark is read, so is everything sent to the receiver before it.
void markAndWait(const LedReceiver& receiver) {
    QUdpSocket sender;
    const int before = receiver.marks();
    ASSERT_EQ(sender.writeDatagram(testing::kMark, QHostAddress::LocalHost, receiver.port()),
              testing::kMark.size());
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.marks() > before; }, 10000));
}

// When an output goes (the display quits), its receiver hears of it before the socket closes:
// three Stream_Terminated packets in each E1.31 universe, counting on from the source's first
// number (here just before the wrap), and a black frame for the other protocols; keep-last=true
// sends nothing more, so the last picture stays.
TEST(LedOutput, WhenItGoesTheReceiverIsToldUnlessKeepLastAsks) {
    const compositor::Frame frame = knownFrame();
    led::SourceIdentity source = identity();
    source.firstSequence = 254;
    const std::vector<std::uint8_t> black(640 * 3, 0);
    for (const ProtocolCase& p : kProtocols) {
        for (const bool keepLast : {false, true}) {
            SCOPED_TRACE(std::string(p.scheme) + (keepLast ? " keep-last=true" : ""));
            LedReceiver receiver(p.kind, 640, p.firstUniverse);
            auto output = std::make_unique<LedOutput>(
                parsed(urlFor(p, receiver.port(), keepLast ? "keep-last=true" : "")), source);
            const std::vector<std::uint8_t> picture = expectedPixels(output->config(), frame);
            output->push(frame);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.shown().empty(); }, 10000));
            output.reset();
            markAndWait(receiver);

            EXPECT_TRUE(receiver.faults().empty()) << receiver.faults().front();
            std::vector<std::vector<std::uint8_t>> shown;
            for (const auto& s : receiver.shown())
                shown.push_back(s.pixels);
            const bool sacn = p.kind == LedReceiver::Kind::Sacn;
            if (!keepLast && !sacn) {
                ASSERT_GE(shown.size(), 2u);
                EXPECT_EQ(shown.back(), black);
                shown.pop_back();
            }
            for (const auto& pixels : shown)
                EXPECT_EQ(pixels, picture) << "the picture, and nothing else before the end";
            if (sacn) {
                std::map<int, int> terminated;
                if (!keepLast)
                    terminated = {{7, 3}, {8, 3}, {9, 3}, {10, 3}};
                EXPECT_EQ(receiver.terminated, terminated);
                EXPECT_EQ(receiver.firstSequence,
                          (std::map<int, int>{{7, 254}, {8, 254}, {9, 254}, {10, 254}}));
            }
        }
    }
}

std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}
void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) {
    logLines().push_back(text.toStdString());
}
std::size_t linesWith(const std::string& part) {
    return std::size_t(std::count_if(logLines().begin(), logLines().end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

// The inodes of this process's UDP sockets with no remote address: sockets that would take
// datagrams from anyone.
std::set<unsigned long> unconnectedUdpSockets() {
    std::set<unsigned long> mine;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        const qsizetype at = target.indexOf(QStringLiteral("socket:["));
        if (at >= 0)
            mine.insert(target.mid(at + 8).chopped(1).toULong());
    }
    std::set<unsigned long> open;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine();
        while (!f.atEnd()) {
            const auto fields = QString::fromLatin1(f.readLine()).simplified().split(u' ');
            if (fields.size() < 10)
                continue;
            const unsigned long inode = fields[9].toULong();
            const bool connected = !fields[2].endsWith(QStringLiteral(":0000"));
            if (mine.count(inode) && !connected)
                open.insert(inode);
        }
    }
    return open;
}

// A receiver that is not there yet: its host refuses (ICMP port unreachable), which is logged
// once, frames keep going out, and once it listens the still frame reaches it by the
// keep-alive, which is logged once more. A host that never resolves is logged once however often
// it is tried, and neither slows the output beside it. No output takes datagrams from anyone.
TEST(LedOutput, UnreachableAndUnresolvableReceiversAreRetriedQuietly) {
    logLines().clear();
    const auto previous = qInstallMessageHandler(keepLog);
    const std::set<unsigned long> openBefore = unconnectedUdpSockets();

    quint16 freePort = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        freePort = probe.localPort();
    }
    LedReceiver beside(LedReceiver::Kind::Ddp, 640);
    LedOutput besideOutput(parsed("ddp://127.0.0.1:" + std::to_string(beside.port())), identity());
    LedOutput refused(parsed("ddp://127.0.0.1:" + std::to_string(freePort)), identity());
    LedOutput nowhere(parsed("artnet://no-such-host.invalid"), identity());
    EXPECT_FALSE(nowhere.hasAddress()) << "the look-up never happens on the caller's thread";
    for (int i = 0; i < 20; ++i) {
        for (LedOutput* o : {&besideOutput, &refused, &nowhere})
            o->push(knownFrame(i));
        QTest::qWait(20);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return beside.shown().size() >= 20; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return linesWith("output artnet://no-such-host.invalid: cannot resolve") == 1; },
        20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return linesWith("nothing listens on port") == 1; }, 5000));
    // The receiver starts: the keep-alive of the still frame reaches it.
    LedReceiver late(LedReceiver::Kind::Ddp, 640, 0, freePort);
    ASSERT_EQ(late.port(), freePort);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !late.shown().empty(); }, 5000));
    EXPECT_EQ(late.shown().front().pixels, expectedPixels(refused.config(), knownFrame(19)));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return linesWith("ddp://127.0.0.1:" + std::to_string(freePort) + ": sending again") ==
                   1;
        },
        5000));

    // Only connected sockets besides the test's own receivers: the outputs listen for nothing.
    std::set<unsigned long> open = unconnectedUdpSockets();
    for (const unsigned long inode : openBefore)
        open.erase(inode);
    for (const LedReceiver* r : {&beside, &late}) {
        struct stat st {};
        ASSERT_EQ(::fstat(int(r->socketDescriptor()), &st), 0);
        open.erase(st.st_ino);
    }
    EXPECT_TRUE(open.empty()) << open.size() << " unconnected UDP sockets";

    QTest::qWait(3500);  // the unresolvable host is tried again (1 s, then 2 s later)
    EXPECT_EQ(linesWith("output artnet://no-such-host.invalid"), 1u);
    EXPECT_EQ(linesWith("nothing listens on port"), 1u);
    EXPECT_TRUE(beside.faults().empty());
    qInstallMessageHandler(previous);
}

}  // namespace
}  // namespace velmora::display
