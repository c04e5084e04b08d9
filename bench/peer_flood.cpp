// One allowed device that sends renames as fast as the companion takes them, against the real
// `velmora --headless` on 127.0.0.1 holding 300 tasks of 900 characters. Meanwhile an agent
// asks list_tasks through the MCP endpoint every 250 ms; at the end the companion gets SIGTERM
// while the flood goes on.
//
//   peer_flood [--velmora PATH] [--seconds S] [--tasks N] [--chars C]
//
// Prints: renames sent, saves (the revision reached: one per batch that changed the state) and
// saves per second, bytes the companion wrote to disk (/proc/PID/io write_bytes) and the size
// of state.json, list_tasks latencies (median, worst, how many took over 1 s or failed), and
// the time from SIGTERM to the end of the process.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/mcp_client.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/deck_json.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(')').value(1).trimmed().split(' ');
    return double(fields.value(11).toLong() + fields.value(12).toLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

long long procIo(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/io").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().toLongLong();
    return -1;
}

struct Options {
    QString velmora = QStringLiteral(VELMORA_BINARY);
    int seconds = 20;
    int tasks = 300;
    int chars = 900;
};

int run(const Options& o) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QDir().mkpath(home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("VELMORA_PEER_ADDRESS"), QStringLiteral("127.0.0.1"));
    const quint16 peerPort = freePort();
    const quint16 mcpPort = freePort();
    env.insert(QStringLiteral("VELMORA_PEER_PORT"), QString::number(peerPort));
    env.insert(QStringLiteral("VELMORA_MCP_PORT"), QString::number(mcpPort));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));

    // The held tasks.
    std::vector<DeckTask> list;
    std::vector<Uuid> ids;
    const double t0 = Date::now().seconds - 3600;
    for (int i = 0; i < o.tasks; ++i) {
        ids.push_back(Uuid::random());
        list.emplace_back(ids.back(), std::string(std::size_t(o.chars), char('a' + i % 26)), false,
                          Date{t0 + i});
    }
    DeckState seeded;
    seeded.setTasks(std::move(list));
    QDir().mkpath(home.filePath(QStringLiteral("data/velmora")));
    const QString statePath = home.filePath(QStringLiteral("data/velmora/state.json"));
    {
        QFile f(statePath);
        f.open(QIODevice::WriteOnly);
        f.write(
            QByteArray::fromStdString(encodeDeckState(seeded, json::DateForm::Iso8601)->dump(2)));
    }

    const auto command = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(o.velmora, args);
        p.waitForFinished(20000);
        return std::pair{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                         p.readAll().toStdString()};
    };

    QProcess companion;
    companion.setProcessEnvironment(env);
    companion.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    companion.start(o.velmora, {QStringLiteral("--headless"), QStringLiteral("--no-advertise")});
    if (!companion.waitForStarted(10000) ||
        !testing::waitUntil([&] { return command({QStringLiteral("devices")}).first == 0; },
                            30000)) {
        std::fprintf(stderr, "peer_flood: the companion did not start\n");
        return 1;
    }
    const qint64 pid = companion.processId();

    // The device asks until the code exchange made its code, the user allows it, and it comes
    // back with the same certificate.
    const auto identity = TlsIdentity::generate(QStringLiteral("flood"));
    const QByteArray intro = QByteArray::fromStdString(DeviceIntro{"flood", "Flood"}.encode());
    testing::RawDisplay(*identity).inviteUntilCode(peerPort, intro);
    if (command({QStringLiteral("allow"), QStringLiteral("flood")}).first != 0) {
        std::fprintf(stderr, "peer_flood: the request was not listed\n");
        return 1;
    }
    testing::RawDevice device(*identity);
    if (!device.connectTo(peerPort) || device.invite(intro) != FrameKind::Accept) {
        std::fprintf(stderr, "peer_flood: the device was not let in\n");
        return 1;
    }
    const auto frameOf = [](const WireMessage& m) {
        return encodeFrame(FrameKind::Data, *WireCoding::encode(m));
    };
    device.write(frameOf(WireMessage{WireMessage::Hello{"flood", "Flood", 0}}));

    // The agent: list_tasks every 250 ms, each on a fresh connection, 30 s at most.
    std::atomic<bool> stop = false;
    std::mutex mutex;
    std::vector<double> latencies;
    int failures = 0;
    std::atomic<long long> inflightSince = -1;  // steady clock ticks; -1: none in flight
    std::thread agent([&] {
        const std::string request = bench::postRequest(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{}}})");
        while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            inflightSince = start.time_since_epoch().count();
            const int status = bench::roundTrip(mcpPort, request, 30s);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            inflightSince = -1;
            {
                std::lock_guard lock(mutex);
                if (status == 200)
                    latencies.push_back(ms);
                else
                    ++failures;
            }
            std::this_thread::sleep_for(250ms);
        }
    });

    const long long written0 = procIo(pid, "write_bytes:");
    const double cpu0 = cpuSeconds(pid);
    long long sent = 0;
    long long snapshots = 0;
    double lastAt = 0;
    QSslSocket& socket = device.socket();
    const auto flood = [&] {
        // As fast as the socket takes them: a frame whenever less than 1 MiB waits unsent here.
        for (int burst = 0; burst < 256; ++burst) {
            if (socket.state() != QAbstractSocket::ConnectedState ||
                socket.bytesToWrite() + socket.encryptedBytesToWrite() > 1024 * 1024)
                break;
            const double at = std::max(Date::now().seconds, lastAt + 0.001);
            lastAt = at;
            std::string title(std::size_t(o.chars), char('A' + sent % 26));
            title.replace(0, 12, std::to_string(1000000000000LL + sent));
            const auto& id = ids[std::size_t(sent % o.tasks)];
            device.write(
                frameOf(WireMessage{WireMessage::Ops{{TaskOp::Rename{id, title, Date{at}}}}}));
            ++sent;
        }
        for (const Frame& f : device.takeFrames())
            snapshots += f.kind == FrameKind::Data;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    };

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < o.seconds * 1000 && socket.state() == QAbstractSocket::ConnectedState)
        flood();
    const double floodSeconds = double(clock.elapsed()) / 1000;
    const long long written = procIo(pid, "write_bytes:") - written0;
    const double cpu = cpuSeconds(pid) - cpu0;
    // The agent's figures are those taken during the flood.
    std::vector<double> answered;
    int failed = 0;
    double waiting = -1;  // the request still unanswered at the end of the flood, if any
    {
        std::lock_guard lock(mutex);
        answered = latencies;
        failed = failures;
        const long long since = inflightSince;
        if (since >= 0)
            waiting = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now().time_since_epoch() -
                          std::chrono::steady_clock::duration(since))
                          .count();
    }
    stop = true;

    // SIGTERM in the middle of it.
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer term;
    term.start();
    while (companion.state() != QProcess::NotRunning && term.elapsed() < 30000) {
        if (socket.state() == QAbstractSocket::ConnectedState)
            flood();
        else
            companion.waitForFinished(10);
    }
    const qint64 termMs = term.elapsed();
    const bool ended = companion.state() == QProcess::NotRunning;
    if (!ended) {
        companion.kill();
        companion.waitForFinished(10000);
    }
    agent.join();
    latencies = std::move(answered);
    failures = failed;

    std::int64_t saves = -1;
    QFile f(statePath);
    const qint64 fileBytes = f.size();
    if (f.open(QIODevice::ReadOnly)) {
        if (auto doc = json::parse(f.readAll().toStdString()))
            if (auto state = decodeDeckState(*doc, json::DateForm::Iso8601))
                saves = state->revision;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? -1.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      std::size_t(q * double(latencies.size())))];
    };
    const long slow =
        std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 1000; });
    std::printf("flood %.1f s: %lld renames sent, %lld snapshots received\n", floodSeconds, sent,
                snapshots);
    std::printf("saves (revision at the end): %lld, %.1f per second; state.json %lld B\n",
                static_cast<long long>(saves), double(saves) / floodSeconds,
                static_cast<long long>(fileBytes));
    std::printf(
        "bytes written to disk during the flood: %.1f MB (%.2f MB/s); companion CPU %.1f s\n",
        double(written) / 1e6, double(written) / 1e6 / floodSeconds, cpu);
    std::printf(
        "list_tasks: %zu answered, median %.0f ms, worst %.0f ms, %ld over 1 s, %d failed\n",
        latencies.size(), at(0.5), latencies.empty() ? -1.0 : latencies.back(), slow, failures);
    if (waiting > 250)
        std::printf("list_tasks: one request unanswered after %.0f ms when the flood ended\n",
                    waiting);
    std::printf("SIGTERM: %s after %lld ms\n", ended ? "ended" : "NOT ended, killed",
                static_cast<long long>(termMs));
    return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    velmora::Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--velmora")
            o.velmora = QString::fromLocal8Bit(argv[i + 1]);
        else if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--tasks")
            o.tasks = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--chars")
            o.chars = std::max(13, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr,
                         "usage: peer_flood [--velmora PATH] [--seconds S] [--tasks N] [--chars "
                         "C]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    velmora::testing::ensureApplication();
    return velmora::run(o);
}
