#pragma once
// Another account on this computer, for tests of who may use the endpoint. When the tests run
// as root, a system account without home or login shell is made with useradd, named after the
// test process, and removed with userdel when the process ends. Otherwise there is none, and
// the reason says why (tests skip with it).
// Thread: main only.

#include <sys/types.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>

#include "kit/model/result.h"

namespace velmora::testing {

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

Result<OtherUser, std::string> otherUser();

// Starts `program` with `args` as `user` (through setpriv, with no supplementary groups).
void startAs(QProcess& process, const OtherUser& user, const QString& program,
             const QStringList& args);

}  // namespace velmora::testing
