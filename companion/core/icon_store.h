#pragma once
// The person's own icons, kept in the data folder's icons/ folder: one file NAME.json per icon in
// icon_image.h's JSON form ({"name", "frames"}), the folder the user's alone (0700) and so every
// file (0600). At most kMaxUserIcons icons.
//
// Names are checked as every icon name is (checkIconName). A name of a built-in icon may be
// taken: the person's icon then shows in its place (on the displays as in findIcon), and
// removing it brings the built-in one back. Nothing else of the built-in set can be removed.
//
// Reading (load): every NAME.json of the folder, in name order; a file that cannot be read, is
// not an icon, names another icon than its file name says, or is beyond the bound, is skipped,
// stays on disk, and is reported (problems(), and a line on standard error). Writing replaces
// the whole file atomically (QSaveFile: written, flushed, synced, renamed); on any failure the
// previous file stays byte for byte and nothing changes here.
//
// Ownership: owned by the application; IconDelivery and the control commands borrow it.
// Thread: main only.
// Failure: add and remove return an IconStoreError with a sentence; a change that could not be
// saved is NotSaved, never reported as done.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/compositor/icons.h"
#include "kit/model/icon_image.h"
#include "kit/model/result.h"

namespace velmora {

struct IconStoreError {
    enum class Kind {
        BadName,   // the name is not an icon name: CLI status 2
        Full,      // kMaxUserIcons icons already, and the name is a new one
        NotFound,  // no icon of the person's has the name
        NotSaved,  // the file could not be written or removed; nothing changed
    };
    Kind kind = Kind::NotSaved;
    std::string sentence;
    bool operator==(const IconStoreError&) const = default;
};

// A file of the folder that was skipped at load, and why.
struct IconFileProblem {
    QString file;  // "icons/mail.json"
    std::string reason;
    bool operator==(const IconFileProblem&) const = default;
};

// What add() did.
struct IconAdded {
    bool replaced = false;          // the person had an icon of that name
    bool overridesBuiltin = false;  // the name is a built-in icon's
};

class IconStore final : public QObject {
    Q_OBJECT

  public:
    // The icons in dataDirectory/icons; load() reads them.
    explicit IconStore(const QString& dataDirectory, QObject* parent = nullptr);

    // Reads the folder afresh (a missing folder: no icons). Returns the problems, as problems().
    const std::vector<IconFileProblem>& load();

    QString folder() const { return m_folder; }
    // The person's icons by name.
    const compositor::IconShelf& icons() const { return m_icons; }
    // What load() skipped, in name order.
    const std::vector<IconFileProblem>& problems() const { return m_problems; }
    // The person's icon of that name, else the built-in one, else null.
    const IconImage* find(std::string_view name) const;
    // Whether a notice's or card's icon of that name would show (BoardKeeperOptions::iconKnown).
    bool knows(std::string_view name) const { return find(name) != nullptr; }

    // Saves and keeps the icon; replaces one of that name.
    Result<IconAdded, IconStoreError> add(const NamedIcon& icon);
    // Removes the person's icon of that name.
    Result<void, IconStoreError> remove(std::string_view name);

  Q_SIGNALS:
    // After an icon was added, replaced or removed (and saved so).
    void iconChanged(const QString& name);

  private:
    QString pathOf(std::string_view name) const;
    std::optional<QString> makeFolder() const;

    QString m_folder;
    compositor::IconShelf m_icons;
    std::vector<IconFileProblem> m_problems;
};

// BoardKeeperOptions::iconKnown answered by `store` (which must outlive the function).
std::function<bool(const std::string&)> iconKnownBy(const IconStore& store);

}  // namespace velmora
