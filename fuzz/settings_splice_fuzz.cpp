// libFuzzer target: an agent client's settings file as `velmora setup` reads and edits it, as
// JSON and as goose's YAML. No input may crash either; an edit that succeeds must hold the entry
// when read again, and a JSON edit must read (with nlohmann) as the old document with only the
// entry set.
#include <cstddef>
#include <cstdint>

#include "companion/agents/settings_splice.h"

namespace {

using namespace velmora::splice;

const QString kName = QStringLiteral("velmora");
const QString kURL = QStringLiteral("http://127.0.0.1:7878/mcp");

using Json = nlohmann::ordered_json;

Json parsed(const QByteArray& text) {
    return Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
}

void json(const QByteArray& text) {
    const QStringList path{QStringLiteral("mcp"), QStringLiteral("servers")};
    (void)jsonEntry(text, path, kName, QStringLiteral("url"));
    const Json entry{{"url", kURL.toStdString()}};
    const Edit edit = jsonSetEntry(text, path, kName, entry);
    if (edit.problem)
        return;
    const Entry after = jsonEntry(edit.text, path, kName, QStringLiteral("url"));
    if (after.problem || !after.found || after.url != kURL)
        __builtin_trap();
    Json expected = parsed(text);
    if (expected.is_discarded())
        return;  // what the scanner takes and nlohmann does not (a lone surrogate escape)
    expected["mcp"]["servers"]["velmora"] = entry;
    if (parsed(edit.text) != expected)
        __builtin_trap();
}

void yaml(const QByteArray& text) {
    const QString servers = QStringLiteral("extensions");
    (void)yamlEntry(text, servers, kName, QStringLiteral("uri"));
    const YamlFields fields{{"enabled", "true"}, {"uri", yamlString(kURL)}};
    const Edit edit = yamlSetEntry(text, servers, kName, fields, QStringLiteral("uri"));
    if (edit.problem)
        return;
    const Entry after = yamlEntry(edit.text, servers, kName, QStringLiteral("uri"));
    if (after.problem || !after.found || after.url != kURL)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    json(text);
    yaml(text);
    return 0;
}
