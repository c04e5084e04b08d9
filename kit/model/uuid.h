#pragma once
// A 128-bit identifier. New ones are random (version 4). Written as 36 upper-case hexadecimal
// characters in the 8-4-4-4-12 form; read in either case.
// Thread: any; plain value.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class Uuid {
  public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : m_bytes(bytes) {}

    // A fresh random version-4 UUID from the system's random source.
    static Uuid random();
    // Absent for anything but 36 characters of 8-4-4-4-12 hexadecimal digits (either case).
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;  // upper case
    const std::array<std::uint8_t, 16>& bytes() const { return m_bytes; }

    auto operator<=>(const Uuid&) const = default;

  private:
    std::array<std::uint8_t, 16> m_bytes{};
};

}  // namespace velmora

template <>
struct std::hash<velmora::Uuid> {
    std::size_t operator()(const velmora::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes())
            h = h * 131 + b;
        return h;
    }
};
