#pragma once
// Helpers for the voice tests: a sandbox folder with a fake home, a bin folder first on PATH and
// a data folder, small shell scripts standing in for the agents, and waiting on the event loop
// for a callback's value.
// Thread: main (event loop) only.

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <ostream>

#include "testing/qstring_printer.h"

namespace velmora::testing {

// Catches one callback's value. The wait limit only keeps a broken build from hanging; no test
// depends on how fast anything is.
template <class T>
class Catch {
  public:
    std::function<void(T)> callback() {
        return [this](T value) {
            m_value = std::move(value);
            ++m_calls;
        };
    }
    bool caught() const { return m_value.has_value(); }
    int calls() const { return m_calls; }
    // Runs the event loop until the value came; the value, or absent after `limitMs`.
    std::optional<T> wait(int limitMs = 30000) {
        (void)QTest::qWaitFor([this] { return m_value.has_value(); }, limitMs);
        return m_value;
    }

  private:
    std::optional<T> m_value;
    int m_calls = 0;
};

// A temporary root holding bin/ (first on PATH), home/ (HOME) and home/data (the data folder).
class Sandbox {
  public:
    Sandbox();
    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    QString bin() const { return m_root.filePath(QStringLiteral("bin")); }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString data() const { return m_root.filePath(QStringLiteral("home/data")); }
    QString path(const QString& relative) const { return m_root.filePath(relative); }

    // PATH=<bin>:/usr/bin:/bin, HOME, XDG_* inside the sandbox, LANG=C.UTF-8: the whole
    // environment a relay under test treats as the companion's own.
    QProcessEnvironment environment() const;

    // Writes `dir`/`name` as an executable "#!/bin/sh" script with this body; the full path.
    QString writeScript(const QString& dir, const QString& name, const QByteArray& body) const;
    // A folder inside the sandbox (created), by relative path.
    QString makeDir(const QString& relative) const;

  private:
    QTemporaryDir m_root;
};

QByteArray readAll(const QString& path);
// The arguments a fake agent wrote with `printf '%s\0' "$@" > file`.
QStringList readArguments(const QString& path);
// True once `pid` has ended (gone, or a zombie nobody reaped).
bool processEnded(qint64 pid);

}  // namespace velmora::testing
