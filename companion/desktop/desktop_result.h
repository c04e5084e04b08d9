#pragma once
// Success or a DesktopError, for the desktop integration's changes that can fail (writing the
// autostart entry). In the shape of std::expected<void, DesktopError>.
// Thread: any; plain value.

#include <QString>
#include <cassert>
#include <optional>
#include <utility>

namespace velmora {

enum class DesktopErrorCode {
    NoConfigFolder,  // no writable configuration folder ($XDG_CONFIG_HOME or ~/.config)
    WriteFailed,     // a file could not be written
    RemoveFailed,    // a file could not be removed
};

struct DesktopError {
    DesktopErrorCode code;
    QString message;  // a sentence for people
    bool operator==(const DesktopError&) const = default;
};

class [[nodiscard]] DesktopResult {
  public:
    DesktopResult() = default;  // success
    DesktopResult(DesktopError error) : m_error(std::move(error)) {}

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    const DesktopError& error() const {
        assert(m_error.has_value());
        return *m_error;
    }

  private:
    std::optional<DesktopError> m_error;
};

}  // namespace velmora
