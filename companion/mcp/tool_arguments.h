#pragma once
// Readers for the arguments of an agent's tool call. A member that is missing and a member of
// the wrong JSON type read alike: absent.
// Thread: any; borrows the arguments object, which must outlive the reader.

#include <optional>
#include <string>

#include "kit/model/json_support.h"
#include "kit/model/uuid.h"

namespace velmora {

class ToolArguments {
  public:
    explicit ToolArguments(const json::Json& arguments) : m_args(arguments) {}

    bool has(const char* key) const { return m_args.is_object() && m_args.contains(key); }
    // The arguments as they came, for the readers that take a whole object.
    const json::Json& object() const { return m_args; }

    std::optional<std::string> string(const char* key) const {
        const json::Json* v = member(key);
        return v && v->is_string() ? std::optional<std::string>(v->get<std::string>())
                                   : std::nullopt;
    }
    // The same string without a copy (a picture's base64 runs to megabytes); null when absent or
    // not a string. Valid while the arguments are.
    const std::string* stringValue(const char* key) const {
        const json::Json* v = member(key);
        return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    }
    std::optional<bool> boolean(const char* key) const {
        const json::Json* v = member(key);
        return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
    }
    // A string in the 8-4-4-4-12 hexadecimal form, either letter case.
    std::optional<Uuid> taskID(const char* key) const {
        auto s = string(key);
        return s ? Uuid::parse(*s) : std::nullopt;
    }
    // Any JSON number, as a double.
    std::optional<double> number(const char* key) const {
        const json::Json* v = member(key);
        return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
    }

  private:
    const json::Json* member(const char* key) const {
        if (!m_args.is_object())
            return nullptr;
        auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    const json::Json& m_args;
};

}  // namespace velmora
