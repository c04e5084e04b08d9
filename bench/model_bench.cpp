// Deck model and wire coding: how encoding, decoding and applying grow with the task count.
#include <benchmark/benchmark.h>

#include "kit/model/task_op.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

DeckState stateWithTasks(std::int64_t count) {
    DeckState s;
    for (std::int64_t i = 0; i < count; ++i) {
        s.apply(TaskOp::Add{Uuid::random(), "Task number " + std::to_string(i) + " with a title of ordinary length",
                            false, Date{1797403578.0 + static_cast<double>(i)}});
    }
    s.focus = FocusTimer(25).started(Date{1797403578.0}, s.tasks().front().id);
    s.look = Look{Backdrop::Stars, true, false};
    return s;
}

void BM_EncodeSnapshot(benchmark::State& state) {
    const WireMessage message{WireMessage::Snapshot{stateWithTasks(state.range(0))}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = WireCoding::encode(message);
        bytes = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetComplexityN(state.range(0));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshot)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();

void BM_DecodeSnapshot(benchmark::State& state) {
    const std::string bytes = *WireCoding::encode({WireMessage::Snapshot{stateWithTasks(state.range(0))}});
    for (auto _ : state) {
        auto decoded = WireCoding::decode(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeSnapshot)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();

// Adding n tasks one operation at a time into one state.
void BM_ApplyAdds(benchmark::State& state) {
    std::vector<TaskOp> ops;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        ops.push_back(TaskOp::Add{Uuid::random(), "Task " + std::to_string(i), false, Date{static_cast<double>(i)}});
    }
    for (auto _ : state) {
        DeckState s;
        for (const auto& op : ops) benchmark::DoNotOptimize(s.apply(op));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyAdds)->Arg(1000)->Arg(10000)->Complexity();

// One rename of every task of an n-task state, each against the whole list.
void BM_ApplyRenames(benchmark::State& state) {
    const DeckState base = stateWithTasks(state.range(0));
    std::vector<TaskOp> ops;
    for (const auto& task : base.tasks()) ops.push_back(TaskOp::Rename{task.id, "Renamed " + task.title, Date{2e9}});
    for (auto _ : state) {
        state.PauseTiming();
        DeckState s = base;
        state.ResumeTiming();
        for (const auto& op : ops) benchmark::DoNotOptimize(s.apply(op));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyRenames)->Arg(1000)->Arg(10000)->Complexity();

}  // namespace
}  // namespace velmora
