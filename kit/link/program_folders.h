#pragma once
// Where each program keeps its files: folders named after the program's command, in lower case.
//
//   velmora           $XDG_CONFIG_HOME/velmora (settings, TLS identity)
//                     $XDG_DATA_HOME/velmora (task list, devices, picture, lock)
//   velmora-display   $XDG_CONFIG_HOME/velmora-display
//   velmora-device    $XDG_CONFIG_HOME/velmora-device
//
// ($XDG_CONFIG_HOME: ~/.config when unset or not absolute; $XDG_DATA_HOME: ~/.local/share.)
//
// Older versions spelled them ~/.config/Velmora, ~/.local/share/Velmora (settings file
// Velmora.conf) and "~/.config/Velmora Display". moveOldFolders() renames those, once, when a
// program starts: only a folder whose new name does not exist yet is moved, by one rename(), so
// nothing is ever merged or overwritten; the companion's folders stay where they are while an
// older companion holds their lock. velmora-device always used its present name.
//
// Thread: any; reads the environment at each call.

#include <QString>
#include <QStringList>

namespace velmora {

enum class Program { Companion, Display, Device };

struct ProgramFolders {
    QString config;  // $XDG_CONFIG_HOME/<command>
    QString data;    // $XDG_DATA_HOME/<command>; empty for a program that keeps no data there
};

// The one place that names the programs' folders.
ProgramFolders programFolders(Program program);

// The companion's settings (QSettings, INI format): <config>/velmora.conf.
QString companionSettingsFile();

// What became of one older folder.
struct FolderMove {
    enum class Outcome {
        NothingToMove,  // no older folder (or it is the new one, on a file system that ignores
                        // case)
        Moved,          // renamed to its new name
        NewExists,      // both exist: the older one is left as it is
        InUse,          // an older program holds its lock: left until it ends
        Failed,         // the rename failed; the older folder is where it was
    };
    Outcome outcome = Outcome::NothingToMove;
    QString note;  // one sentence for standard error; empty for NothingToMove
};

// Renames the folder `from` to `to` when `from` is a folder (or a link to one), `to` does not
// exist and, when `lockFile` is not empty, nobody holds a lock on `from`/`lockFile`: the lock is
// taken for the rename, so an older program starting meanwhile finds it held. The rename never
// replaces anything (RENAME_NOREPLACE), so a `to` made meanwhile is not overwritten either.
// Makes no folder: `to`'s parent is `from`'s.
FolderMove moveOldFolder(const QString& from, const QString& to, const QString& lockFile = {});

// What moveOldFolders() did.
struct FolderMoves {
    QStringList notes;  // to print, each once: none when there was nothing to move
    // An older folder stays where the program would not see it: the program does not start, so
    // that it does not begin afresh beside it. inUse: an older companion runs on it.
    bool inUse = false;
    bool failed = false;
};

// Moves every older folder of `program` (see above). For the companion, a settings file still
// named Velmora.conf in a moved configuration folder is renamed velmora.conf.
FolderMoves moveOldFolders(Program program);

}  // namespace velmora
