#pragma once
// What every agent tool answers: one text and whether it reports an error.
// Thread: any; plain value.

#include <string>

namespace velmora {

struct MCPToolResult {
    std::string text;
    bool isError = false;

    static MCPToolResult ok(std::string text) { return {std::move(text), false}; }
    static MCPToolResult error(std::string text) { return {std::move(text), true}; }
    bool operator==(const MCPToolResult&) const = default;
};

}  // namespace velmora
