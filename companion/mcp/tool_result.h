#pragma once
// What every agent tool answers: one text, whether it reports an error, and for the tools that
// declare an output schema the same answer as data ("structuredContent").
//
// A tool whose answer is read far more often than it changes (the task list, the device status)
// answers with a WrittenToolResult instead: the text and the data together with the compact JSON
// the endpoint writes for them, made once and shared by every answer until what it was made of
// changes, so that a burst of reads costs one serialisation.
// Thread: any; plain values (a WrittenToolResult is immutable once made, so sharing it across
// threads is safe).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace velmora {

struct WrittenToolResult {
    std::string text;
    nlohmann::json structured;   // null: text only
    std::string contentJson;     // the result's "content" array, as the endpoint writes it
    std::string structuredJson;  // `structured` as the endpoint writes it; empty when null

    // Writes text and structured once (successful answers only).
    static std::shared_ptr<const WrittenToolResult> make(std::string text,
                                                         nlohmann::json structured = nullptr);
};

struct MCPToolResult {
    std::string text;
    bool isError = false;
    nlohmann::json structured;  // null: the tool gives text only
    // When set, the answer itself (text and structured are then empty): see WrittenToolResult.
    std::shared_ptr<const WrittenToolResult> written;

    MCPToolResult() = default;
    MCPToolResult(std::string text, bool isError, nlohmann::json structured = nullptr)
        : text(std::move(text)), isError(isError), structured(std::move(structured)) {}
    explicit MCPToolResult(std::shared_ptr<const WrittenToolResult> answer)
        : written(std::move(answer)) {}

    static MCPToolResult ok(std::string text) { return {std::move(text), false, {}}; }
    static MCPToolResult ok(std::string text, nlohmann::json structured) {
        return {std::move(text), false, std::move(structured)};
    }
    static MCPToolResult error(std::string text) { return {std::move(text), true, {}}; }

    // The answer's text and data, wherever they are held.
    const std::string& answerText() const { return written ? written->text : text; }
    const nlohmann::json& answerData() const { return written ? written->structured : structured; }

    // Equal when they answer the same, however each holds it.
    bool operator==(const MCPToolResult& other) const {
        return isError == other.isError && answerText() == other.answerText() &&
               answerData() == other.answerData();
    }
};

}  // namespace velmora
