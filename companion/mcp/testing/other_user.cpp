#include "companion/mcp/testing/other_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace velmora::testing {
namespace {

std::string accountName() {
    return "velmora-t" + std::to_string(::getpid());
}

void removeAccount() {
    QProcess::execute(QStringLiteral("userdel"), {QString::fromStdString(accountName())});
}

}  // namespace

Result<OtherUser, std::string> otherUser() {
    static const Result<OtherUser, std::string> made = []() -> Result<OtherUser, std::string> {
        if (::geteuid() != 0)
            return unexpected(std::string("another account can only be made by root"));
        const std::string name = accountName();
        const int status =
            QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                               QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                               QStringLiteral("--user-group"), QString::fromStdString(name)});
        const passwd* entry = ::getpwnam(name.c_str());
        if (!entry)
            return unexpected("useradd " + name + " failed with status " + std::to_string(status));
        std::atexit(removeAccount);
        return OtherUser{entry->pw_uid, entry->pw_gid};
    }();
    return made;
}

void startAs(QProcess& process, const OtherUser& user, const QString& program,
             const QStringList& args) {
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=%1").arg(user.uid),
                              QStringLiteral("--regid=%1").arg(user.gid),
                              QStringLiteral("--clear-groups"), program} +
                      args);
}

}  // namespace velmora::testing
