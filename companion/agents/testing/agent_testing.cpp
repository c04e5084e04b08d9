#include "companion/agents/testing/agent_testing.h"

#include <QDir>
#include <QFile>

namespace velmora::testing {

Sandbox::Sandbox() {
    QDir dir(m_root.path());
    dir.mkpath(QStringLiteral("bin"));
    dir.mkpath(QStringLiteral("home/data"));
}

QProcessEnvironment Sandbox::environment() const {
    // Starts empty, so nothing from the test runner's own environment leaks in.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), bin() + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("home/.local/share")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return env;
}

QString Sandbox::writeScript(const QString& dir, const QString& name,
                             const QByteArray& body) const {
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(name);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write("#!/bin/sh\n" + body + "\n");
    // Closed before the script can be run: this flushes the body, and Linux refuses to execute a
    // file still open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return file;
}

QString Sandbox::makeDir(const QString& relative) const {
    QDir(m_root.path()).mkpath(relative);
    return path(relative);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QStringList readArguments(const QString& path) {
    QStringList args;
    const QByteArray all = readAll(path);
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        // NUL ends an argument rather than separating two, so empty arguments are kept and bytes
        // after the last NUL are ignored.
        if (all[i] == '\0') {
            args << QString::fromUtf8(all.mid(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

bool processEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "pid (comm) S ...": the state follows the last ')'.
    const QByteArray line = stat.readAll();
    // The name may itself hold ')' or spaces: in "12 (a) b) Z 1" only the last ')' leads to the
    // state, two characters on.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

}  // namespace velmora::testing
