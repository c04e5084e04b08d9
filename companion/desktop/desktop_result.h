#pragma once
// What went wrong when a change to the desktop integration could not be made (writing the
// autostart entry), and the result of such a change: success or a DesktopError.
// Thread: any; plain values.

#include <QString>

#include "kit/model/result.h"

namespace velmora {

enum class DesktopErrorCode {
    NoConfigFolder,  // no writable configuration folder ($XDG_CONFIG_HOME or ~/.config)
    WriteFailed,     // a file could not be written
    RemoveFailed,    // a file could not be removed
};

struct DesktopError {
    DesktopErrorCode code = DesktopErrorCode::WriteFailed;
    QString message;  // a sentence for people
    bool operator==(const DesktopError&) const = default;
};

using DesktopResult = Result<void, DesktopError>;

}  // namespace velmora
