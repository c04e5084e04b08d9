#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// Thread: any; pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base64 {

std::string encode(const std::vector<std::uint8_t>& bytes);
// Strict: the length must be a multiple of four, only the alphabet, padding only at the end
// and the unused bits of the last group zero. Absent otherwise.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velmora::base64
