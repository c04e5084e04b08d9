// Peer link over real TLS sessions on 127.0.0.1: fan-out of one snapshot to several devices,
// and small messages per second through one session. Host and devices share this process and
// its one event loop, so a figure covers every end's work (encrypting, sending, decrypting and
// decoding at each device) done one after another on a single core.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include "kit/link/testing/link_testing.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

using testing::ensureApplication;
using testing::runUntil;

WireMessage snapshotOf(int tasks) {
    std::vector<DeckTask> list;
    for (int i = 0; i < tasks; ++i) {
        list.emplace_back(Uuid::random(),
                          "Task number " + std::to_string(i) + " with a title of ordinary length",
                          i % 3 == 0, Date{1797403578.0 + i});
    }
    DeckState state;
    state.revision = 42;
    state.setTasks(std::move(list));
    return WireMessage{WireMessage::Snapshot{state}};
}

struct Bench {
    explicit Bench(int devices) {
        ensureApplication();
        host = std::make_unique<testing::TestHost>();
        for (int i = 0; i < devices; ++i) {
            auto d = std::make_unique<testing::TestDevice>(*host->link, QString::number(i));
            d->link->onMessage = [this](const WireMessage&, const Peer&) { ++delivered; };
            d->link->start();
            this->devices.push_back(std::move(d));
        }
        runUntil([&] { return host->link->connectedPeers().size() == devices; });
    }
    std::unique_ptr<testing::TestHost> host;
    std::vector<std::unique_ptr<testing::TestDevice>> devices;
    long delivered = 0;
};

void BM_FanOutSnapshot1000Tasks(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    Bench bench(devices);
    const WireMessage snapshot = snapshotOf(1000);
    for (auto _ : state) {
        const long target = bench.delivered + devices;
        if (!bench.host->link->send(snapshot))
            state.SkipWithError("send failed");
        runUntil([&] { return bench.delivered >= target; });
    }
    state.counters["bytes"] = static_cast<double>(WireCoding::encode(snapshot)->size());
    state.counters["devices"] = devices;
}
BENCHMARK(BM_FanOutSnapshot1000Tasks)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MessagesThroughOneSession(benchmark::State& state) {
    Bench bench(1);
    const WireMessage message{WireMessage::Message{"FOCUS IN 5 MINUTES", 4}};
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        const long target = bench.delivered + kBatch;
        for (int i = 0; i < kBatch; ++i)
            bench.host->link->send(message);
        runUntil([&] { return bench.delivered >= target; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MessagesThroughOneSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
