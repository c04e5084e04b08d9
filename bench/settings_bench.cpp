// The agent clients' settings files as `velmora setup` and the panel's Set up read and edit them
// (on the main thread): reading the entry and splicing it into JSON files up to the 4 MiB bound,
// and into a large goose YAML file.
#include <benchmark/benchmark.h>

#include "companion/agents/settings_splice.h"

namespace {

using namespace velmora::splice;

const QString kName = QStringLiteral("velmora");
const QStringList kPath{QStringLiteral("mcpServers")};
const nlohmann::ordered_json kEntry{{"url", "http://127.0.0.1:7878/mcp"}};

// An indented JSON file of about `bytes`: settings of every kind, then the servers object.
QByteArray jsonFile(qsizetype bytes) {
    QByteArray text = "{\n";
    for (int i = 0; text.size() < bytes; ++i)
        text += "  \"setting" + QByteArray::number(i) +
                "\": {\"on\": true, \"n\": 1E2, \"s\": \"caf\\u00e9 \\/ x\", \"list\": [1, 2, "
                "[3, {\"deep\": null}]]},\n";
    return text + "  \"mcpServers\": {\n    \"a\": {\"url\": \"x\"}\n  }\n}\n";
}

// A goose file with `count` extensions.
QByteArray yamlFile(int count) {
    QByteArray text = "GOOSE_MODEL: \"1.5\"\nextensions:\n";
    for (int i = 0; i < count; ++i)
        text +=
            "  ext" + QByteArray::number(i) +
            ":\n    enabled: true\n    type: stdio\n    args:\n    - \"-y\"\n    timeout: 300\n";
    return text;
}

void BM_JsonEntry(benchmark::State& state) {
    const QByteArray text = jsonFile(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(jsonEntry(text, kPath, kName, QStringLiteral("url")));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JsonEntry)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonSetEntry(benchmark::State& state) {
    const QByteArray text = jsonFile(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(jsonSetEntry(text, kPath, kName, kEntry));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_JsonSetEntry)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_YamlSetEntry(benchmark::State& state) {
    const QByteArray text = yamlFile(int(state.range(0)));
    const YamlFields fields{{"enabled", "true"}, {"uri", "http://127.0.0.1:7878/mcp"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            yamlSetEntry(text, QStringLiteral("extensions"), kName, fields, QStringLiteral("uri")));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_YamlSetEntry)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
