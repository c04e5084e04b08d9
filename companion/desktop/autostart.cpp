#include "companion/desktop/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace velmora {

namespace {

// An autostart entry is a few hundred bytes; anything far larger is not ours to read.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

// Quotes one argument for the Exec key: reserved characters force double quotes, inside which
// ", `, $ and \ take a backslash. The value then follows the string escape rules of the format
// (a backslash is written twice) and a literal % is doubled.
QString execArgument(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument) {
        if (reserved.contains(c))
            needsQuotes = true;
    }
    QString quoted;
    if (needsQuotes) {
        quoted += QLatin1Char('"');
        for (QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
    } else {
        quoted = argument;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

// Whether the [Desktop Entry] group of the file at `path` turns the entry off. Absent when
// there is no readable entry.
std::optional<bool> entryIsHidden(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes)
        return std::nullopt;
    const QList<QByteArray> lines = file.read(kMaxEntryBytes).split('\n');
    bool inMainGroup = false;
    bool hidden = false;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        if (key == "Hidden" && value == "true")
            hidden = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            hidden = true;
    }
    return hidden;
}

}  // namespace

Autostart::Autostart() : Autostart(Options{}) {}

Autostart::Autostart(Options options)
    : m_executable(std::move(options.executable)),
      m_configHome(std::move(options.configHome)),
      m_configDirs(std::move(options.configDirs)) {
    if (m_executable.isEmpty())
        m_executable =
            QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (m_executable.isEmpty())
        m_executable = QStringLiteral("velmora");
    if (m_configHome.isEmpty())
        m_configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (m_configDirs.isEmpty()) {
        const QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
        for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            if (QDir::isAbsolutePath(dir))
                m_configDirs.append(dir);
        }
        if (m_configDirs.isEmpty())
            m_configDirs.append(QStringLiteral("/etc/xdg"));
    }
}

QString Autostart::entryPath() const {
    if (m_configHome.isEmpty())
        return QString();
    return m_configHome + QStringLiteral("/autostart/") + QLatin1String(kFileName);
}

QStringList Autostart::systemEntryPaths() const {
    QStringList paths;
    for (const QString& dir : m_configDirs)
        paths.append(dir + QStringLiteral("/autostart/") + QLatin1String(kFileName));
    return paths;
}

bool Autostart::isEnabled() const {
    const QString user = entryPath();
    if (!user.isEmpty() && QFileInfo::exists(user)) {
        const auto hidden = entryIsHidden(user);
        return hidden.has_value() && !*hidden;
    }
    for (const QString& path : systemEntryPaths()) {
        if (QFileInfo::exists(path)) {
            const auto hidden = entryIsHidden(path);
            return hidden.has_value() && !*hidden;
        }
    }
    return false;
}

DesktopResult Autostart::setEnabled(bool enabled) {
    const QString path = entryPath();
    if (path.isEmpty())
        return unexpected(
            DesktopError{DesktopErrorCode::NoConfigFolder,
                         QStringLiteral("There is no configuration folder to write to.")});

    bool systemEntryStarts = false;
    for (const QString& systemPath : systemEntryPaths()) {
        if (QFileInfo::exists(systemPath)) {
            const auto hidden = entryIsHidden(systemPath);
            systemEntryStarts = hidden.has_value() && !*hidden;
            break;
        }
    }

    if (!enabled && !systemEntryStarts) {
        if (!QFileInfo::exists(path) || QFile::remove(path))
            return {};
        return unexpected(DesktopError{DesktopErrorCode::RemoveFailed,
                                       QStringLiteral("Could not remove %1.").arg(path)});
    }

    const QByteArray text = enabled ? entryText(m_executable) : hiddenEntryText();
    if (text.isEmpty())
        return unexpected(
            DesktopError{DesktopErrorCode::WriteFailed,
                         QStringLiteral("The path %1 cannot be written into an autostart entry.")
                             .arg(m_executable)});
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return unexpected(
            DesktopError{DesktopErrorCode::WriteFailed,
                         QStringLiteral("Could not create the folder of %1.").arg(path)});
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        return unexpected(
            DesktopError{DesktopErrorCode::WriteFailed,
                         QStringLiteral("Could not write %1: %2").arg(path, file.errorString())});
    return {};
}

QByteArray Autostart::entryText(const QString& executable) {
    for (QChar c : executable) {
        if (c.category() == QChar::Other_Control)
            return QByteArray();
    }
    QByteArray text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Velmora\n";
    text += "Comment=Companion of the dot-matrix desk display\n";
    text += "Exec=" + execArgument(executable).toUtf8() + "\n";
    text += "Icon=velmora\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

QByteArray Autostart::hiddenEntryText() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Exec=velmora\n"
           "Hidden=true\n";
}

}  // namespace velmora
