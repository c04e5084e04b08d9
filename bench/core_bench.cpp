// The companion's mutation path: one changing applyOps (apply, save state.json atomically,
// broadcast the snapshot) with 4 connected devices, and start-up with a large state.json.
// Devices share this process and its event loop.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/deck_json.h"

namespace velmora {
namespace {

using testing::ensureApplication;
using testing::runUntil;

void writeState(const QString& folder, std::int64_t tasks) {
    DeckState s;
    for (std::int64_t i = 0; i < tasks; ++i) {
        s.apply(TaskOp::Add{Uuid::random(),
                            "Task number " + std::to_string(i) + " with a title of ordinary length",
                            false, Date{1797403578.0 + static_cast<double>(i)}});
    }
    QDir().mkpath(folder);
    QFile f(folder + QStringLiteral("/state.json"));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray::fromStdString(encodeDeckState(s, json::DateForm::Iso8601)->dump(2)));
}

struct Fixture {
    explicit Fixture(std::int64_t tasks, int devices) {
        ensureApplication();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        const QString data = dir.filePath(QStringLiteral("data"));
        writeState(data, tasks);
        // Devices allowed beforehand; each pins the certificate it first arrives with.
        std::string known = "[";
        for (int i = 0; i < devices; ++i)
            known += std::string(i ? "," : "") + R"({"id":"d)" + std::to_string(i) +
                     R"(","name":"D","allowed":true})";
        QFile f(data + QStringLiteral("/devices.json"));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(known + "]"));
        f.close();

        PeerLinkOptions link = testing::localOptions(dir.filePath(QStringLiteral("identity")));
        link.silenceLimit = std::chrono::milliseconds(600000);
        rig = std::make_unique<testing::CompanionRig>(
            dir, [] { return Date::now(); }, true, link);
        companion = &rig->companion;
        for (int i = 0; i < devices; ++i) {
            auto d = std::make_unique<testing::TestDevice>(rig->link, QStringLiteral("d%1").arg(i));
            d->link->onMessage = [this](const WireMessage&, const Peer&) { ++delivered; };
            d->link->start();
            this->devices.push_back(std::move(d));
        }
        runUntil([&] { return rig->admission.connectedIDs().size() == devices; });
    }
    QTemporaryDir dir;
    std::unique_ptr<testing::CompanionRig> rig;
    Companion* companion = nullptr;
    std::vector<std::unique_ptr<testing::TestDevice>> devices;
    long delivered = 0;
};

// The call alone: apply, write state.json, encode and hand the snapshot to 4 sessions.
void BM_ApplyOpsCall(benchmark::State& state) {
    Fixture f(state.range(0), 4);
    const Uuid id = f.companion->state().tasks().front().id;
    int n = 0;
    for (auto _ : state) {
        f.companion->applyOps(
            {TaskOp::Rename{id, "Renamed " + std::to_string(++n), Date{2e9 + n}}});
        state.PauseTiming();
        const long target = f.delivered + 4;
        runUntil([&] { return f.delivered >= target; });
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyOpsCall)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// Until all 4 devices have received and decoded the new state.
void BM_ApplyOpsUntilDelivered(benchmark::State& state) {
    Fixture f(state.range(0), 4);
    const Uuid id = f.companion->state().tasks().front().id;
    int n = 0;
    for (auto _ : state) {
        const long target = f.delivered + 4;
        f.companion->applyOps(
            {TaskOp::Rename{id, "Renamed " + std::to_string(++n), Date{2e9 + n}}});
        runUntil([&] { return f.delivered >= target; });
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyOpsUntilDelivered)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// Start-up to a listening link: read and decode state.json and devices, start the link.
void BM_StartUp(benchmark::State& state) {
    ensureApplication();
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    writeState(dir.filePath(QStringLiteral("data")), state.range(0));
    for (auto _ : state) {
        auto c = std::make_unique<testing::CompanionRig>(dir);
        benchmark::DoNotOptimize(c->link.port());
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUp)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
