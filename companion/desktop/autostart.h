#pragma once
// The "Start at login" switch: the XDG autostart entry velmora.desktop in
// $XDG_CONFIG_HOME/autostart. A user entry overrides a system-wide entry of the same name in
// $XDG_CONFIG_DIRS/autostart (one an administrator may install). Enabling writes the user entry;
// disabling removes it, or, when a system-wide entry would still start Velmora, writes a user
// entry with Hidden=true, as the freedesktop.org autostart rules ask.
// Owns nothing but the file it writes; keeps no state between calls.
// Thread: main only (file I/O is a few hundred bytes).
// Failure: setEnabled() returns a DesktopResult; isEnabled() reads an unreadable or oversized
// entry as absent.

#include <QString>
#include <QStringList>

#include "companion/desktop/desktop_result.h"

namespace velmora {

class Autostart {
  public:
    struct Options {
        // What the entry starts; empty: this program's own path (or "velmora" when unknown).
        QString executable;
        // Empty: $XDG_CONFIG_HOME (default ~/.config) and $XDG_CONFIG_DIRS (default /etc/xdg).
        QString configHome;
        QStringList configDirs;
    };

    static constexpr char kFileName[] = "velmora.desktop";

    Autostart();
    explicit Autostart(Options options);

    // The user's entry, $XDG_CONFIG_HOME/autostart/velmora.desktop; empty when there is no
    // configuration folder.
    QString entryPath() const;
    // Whether Velmora starts at login: the user's entry if there is one, else the first
    // system-wide entry; an entry with Hidden=true or X-GNOME-Autostart-enabled=false counts
    // as off.
    bool isEnabled() const;
    DesktopResult setEnabled(bool enabled);

    // The text of an entry that starts `executable` (quoted as the Exec key requires), or of
    // one that hides a system-wide entry. Empty when `executable` holds a character an Exec
    // key cannot carry (a line break or a control character).
    static QByteArray entryText(const QString& executable);
    static QByteArray hiddenEntryText();

  private:
    QStringList systemEntryPaths() const;

    QString m_executable;
    QString m_configHome;
    QStringList m_configDirs;
};

}  // namespace velmora
