/*
 * Keeps an in-memory map of icons in step with a folder of JSON files. `load` rebuilds the map and
 * the list of skipped files from disk; `add` and `remove` work the other way, changing the disk
 * first and the map only once that has succeeded, then emitting `iconChanged`. So a slot that
 * reads the store sees the new state, and an error return leaves the map as it was. Files are
 * found by name alone, which is why `load` refuses one whose content names another icon.
 */
#include "companion/core/icon_store.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>

#include "companion/core/icon_file.h"
#include "kit/model/board_json.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

// An icon of 32 frames is about 12 KB in its JSON form; a larger file is not one of ours.
constexpr qint64 kMaxIconJsonBytes = 64 * 1024;

// Best effort: a chmod that fails changes the outcome of neither `load` nor `add`.
void restrictIconPath(const QString& path, mode_t mode) {
    ::chmod(QFile::encodeName(path).constData(), mode);
}

std::string quotedName(std::string_view name) {
    std::string out(1, '"');
    out.append(name);
    out.push_back('"');
    return out;
}

}  // namespace

IconStore::IconStore(const QString& dataDirectory, QObject* parent)
    : QObject(parent), m_folder(dataDirectory + QStringLiteral("/icons")) {}

// Joins the name into the path as it stands. `add` calls this after `checkIconName`, and `remove`
// only for a name found in the map, so no unchecked text reaches the path.
QString IconStore::pathOf(std::string_view name) const {
    return m_folder + QLatin1Char('/') +
           QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".json");
}

// The returned reference is to the store's own list, which a later `add` may shorten and the next
// `load` clears.
const std::vector<IconFileProblem>& IconStore::load() {
    m_icons.clear();
    m_problems.clear();
    const QDir dir(m_folder);
    if (!dir.exists())
        return m_problems;
    restrictIconPath(m_folder, 0700);
    // QDir::Files without QDir::System: no FIFOs, sockets or devices; readSmallFile checks again.
    const QStringList files =
        dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files) {
        const QString shown = QStringLiteral("icons/") + file;
        const auto skip = [&](std::string reason) {
            std::fprintf(stderr, "Velmora: skipped %s: %s\n", qUtf8Printable(shown),
                         reason.c_str());
            m_problems.push_back({shown, std::move(reason)});
        };
        // The name filter ensures the five characters cut off here: "mail.json" gives "mail".
        const std::string stem = file.chopped(5).toStdString();
        if (auto bad = checkIconName(stem, "name")) {
            skip("its name is not an icon's name");
            continue;
        }
        // Counts accepted icons, not files, so a broken file takes no place. Checked before
        // reading, so files beyond the bound are not opened.
        if (m_icons.size() >= kMaxUserIcons) {
            skip("there are " + std::to_string(kMaxUserIcons) + " icons already");
            continue;
        }
        auto bytes = readSmallFile(dir.filePath(file), kMaxIconJsonBytes);
        if (!bytes) {
            skip("it " + bytes.error().reason);
            continue;
        }
        auto doc = json::parse(
            std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
        if (!doc) {
            skip("it is not JSON");
            continue;
        }
        auto icon = decodeIcon(*doc);
        if (!icon) {
            skip("it is not an icon: " + icon.error().message);
            continue;
        }
        // `add` and `remove` derive the file from the icon's name. An icon taken from another file
        // would stay on disk after its removal and come back at the next `load`.
        if (icon->name != stem) {
            skip("it holds the icon " + quotedName(icon->name));
            continue;
        }
        restrictIconPath(dir.filePath(file), 0600);
        m_icons.emplace(stem, std::move(icon->image));
    }
    return m_problems;
}

const IconImage* IconStore::find(std::string_view name) const {
    return compositor::findIcon(name, &m_icons);
}

// Returns nothing when the folder is ready, else the reason, worded for `notSaved`.
std::optional<QString> IconStore::makeFolder() const {
    const QFileInfo folder(m_folder);
    // `isDir` follows links, so a link to a folder needs its own test to be refused.
    if (folder.isDir() && !folder.isSymLink())
        return std::nullopt;
    // `exists` is false for a link whose target is gone; `isSymLink` catches that one.
    if (folder.exists() || folder.isSymLink())
        return QStringLiteral("%1 is not a folder").arg(m_folder);
    if (!QDir().mkpath(m_folder))
        return QStringLiteral("the folder %1 cannot be made").arg(m_folder);
    restrictIconPath(m_folder, 0700);
    // The data folder above it, when this made it too, is the user's alone as well.
    restrictIconPath(QFileInfo(m_folder).absolutePath(), 0700);
    return std::nullopt;
}

Result<IconAdded, IconStoreError> IconStore::add(const NamedIcon& icon) {
    using Kind = IconStoreError::Kind;
    if (auto bad = checkIconName(icon.name, "name"))
        return unexpected(IconStoreError{Kind::BadName, bad->error});
    auto encoded = encodeIcon(icon);
    if (!encoded)
        return unexpected(IconStoreError{
            Kind::BadName,
            "The icon " + quotedName(icon.name) + " cannot be kept: " + encoded.error().message});
    // Taken before the map changes, for the bound and for the result. With 256 icons kept, a known
    // name still passes and a new one is `Full`.
    const bool replaced = m_icons.contains(icon.name);
    if (!replaced && m_icons.size() >= kMaxUserIcons)
        return unexpected(IconStoreError{
            Kind::Full, "There are " + std::to_string(kMaxUserIcons) +
                            " icons already; remove one first (velmora icon remove NAME)."});

    const QString target = pathOf(icon.name);
    const auto notSaved = [&](const QString& reason) {
        std::fprintf(stderr, "Velmora: couldn't save %s: %s\n", qUtf8Printable(target),
                     qUtf8Printable(reason));
        return unexpected(IconStoreError{
            Kind::NotSaved,
            "Couldn't save the icon " + quotedName(icon.name) + ": " + reason.toStdString() + "."});
    };
    if (auto reason = makeFolder())
        return notSaved(*reason);
    // Written beside the target and renamed over it only when every step succeeded.
    const std::string bytes = encoded->dump();
    // Leaving without `commit` discards the temporary file, so each early return below keeps the
    // old icon file. Unbuffered, so a refused write shows in the loop and not later.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return notSaved(file.errorString());
    const auto total = static_cast<qint64>(bytes.size());
    qint64 written = 0;
    // A write may take only part of the bytes, so the rest is offered again. Zero ends the loop as
    // an error does; otherwise it could spin forever.
    while (written < total) {
        const qint64 n = file.write(bytes.data() + written, total - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != total || !file.flush() || file.error() != QFileDevice::NoError) {
        // Read before `cancelWriting`, which sets an error text of its own.
        const QString reason = file.errorString();
        file.cancelWriting();
        return notSaved(reason);
    }
    if (!file.commit())
        return notSaved(file.errorString());
    restrictIconPath(target, 0600);

    m_icons.insert_or_assign(icon.name, icon.image);
    // A broken file this one replaced is no longer a problem.
    const QString shown =
        QStringLiteral("icons/") + QString::fromStdString(icon.name) + QStringLiteral(".json");
    // Matches because `load` builds the same "icons/NAME.json" text for its problems.
    std::erase_if(m_problems, [&](const IconFileProblem& p) { return p.file == shown; });
    Q_EMIT iconChanged(QString::fromStdString(icon.name));
    return IconAdded{replaced, compositor::builtinIcon(icon.name) != nullptr};
}

Result<void, IconStoreError> IconStore::remove(std::string_view name) {
    using Kind = IconStoreError::Kind;
    const auto found = m_icons.find(name);
    // The map decides, not the folder: a file that `load` skipped counts as no icon here and stays
    // on disk.
    if (found == m_icons.end()) {
        if (compositor::builtinIcon(name))
            return unexpected(IconStoreError{
                Kind::NotFound, "The icon " + quotedName(name) +
                                    " is a built-in one; only your own icons can be removed."});
        return unexpected(IconStoreError{
            Kind::NotFound,
            "You have no icon named " + quotedName(name) + " (velmora icon list lists them)."});
    }
    QFile file(pathOf(name));
    // A file already gone is no failure; the icon then just leaves the map.
    if (file.exists() && !file.remove()) {
        const QString reason = file.errorString();
        std::fprintf(stderr, "Velmora: couldn't remove %s: %s\n", qUtf8Printable(file.fileName()),
                     qUtf8Printable(reason));
        return unexpected(IconStoreError{
            Kind::NotSaved,
            "Couldn't remove the icon " + quotedName(name) + ": " + reason.toStdString() + "."});
    }
    // Copied before the erase, since `name` may view the very key that the erase destroys.
    const QString changed = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    m_icons.erase(found);
    Q_EMIT iconChanged(changed);
    return {};
}

std::function<bool(const std::string&)> iconKnownBy(const IconStore& store) {
    return [&store](const std::string& name) { return store.knows(name); };
}

}  // namespace velmora
