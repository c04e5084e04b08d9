#pragma once
// What every agent tool answers: one text, whether it reports an error, and for the tools that
// declare an output schema the same answer as data ("structuredContent").
// Thread: any; plain value.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velmora {

struct MCPToolResult {
    std::string text;
    bool isError = false;
    nlohmann::json structured;  // null: the tool gives text only

    MCPToolResult() = default;
    MCPToolResult(std::string text, bool isError, nlohmann::json structured = nullptr)
        : text(std::move(text)), isError(isError), structured(std::move(structured)) {}

    static MCPToolResult ok(std::string text) { return {std::move(text), false, {}}; }
    static MCPToolResult ok(std::string text, nlohmann::json structured) {
        return {std::move(text), false, std::move(structured)};
    }
    static MCPToolResult error(std::string text) { return {std::move(text), true, {}}; }
    bool operator==(const MCPToolResult&) const = default;
};

}  // namespace velmora
