#pragma once
// Where the control interface of the running companion listens: a Unix socket named "control"
// in a folder that only the user owns and can enter.
//
// The folder is $XDG_RUNTIME_DIR/velmora; without XDG_RUNTIME_DIR, /run/user/<uid>/velmora
// when that runtime folder is the user's, else velmora-runtime in the user's cache folder
// ($XDG_CACHE_HOME, ~/.cache). Never a shared folder such as /tmp, where another user could
// create the folder first.
// Thread: any.
// Failure: a folder that is not a real folder owned by the user with no access for others, or a
// path too long for a Unix socket, is an error in words; nothing is created then.

#include <QString>

#include "kit/model/result.h"

namespace velmora {

// The socket's path. With `create`, the folder is made (0700) when missing; either way it must
// be the user's alone.
Result<QString, QString> controlSocketPath(bool create);

}  // namespace velmora
