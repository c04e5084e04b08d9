#include "companion/core/companion_store.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>

#include "kit/link/program_folders.h"
#include "kit/model/board_json.h"
#include "kit/model/deck_json.h"

namespace velmora {

namespace {

// Larger than any file the companion writes (a 10,000-task state is about 2 MB); a bigger file
// is not the companion's and reads as broken instead of being loaded whole.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

QString fileName(StoreFile file) {
    switch (file) {
        case StoreFile::State:
            return QStringLiteral("state.json");
        case StoreFile::Devices:
            return QStringLiteral("devices.json");
        case StoreFile::Wallpaper:
            return QStringLiteral("wallpaper.json");
        case StoreFile::Board:
            return QStringLiteral("board.json");
    }
    return {};
}

void restrictTo(const QString& path, mode_t mode) {
    ::chmod(QFile::encodeName(path).constData(), mode);
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return std::nullopt;
    QByteArray bytes = f.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes || f.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<json::Json> readJson(const QString& path) {
    auto bytes = readFile(path);
    if (!bytes)
        return std::nullopt;
    auto doc =
        json::parse(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (!doc)
        return std::nullopt;
    return std::move(*doc);
}

// board.json's version: 1 when the file names none (as the first one wrote it), absent when it
// is not a whole number.
std::optional<std::int64_t> boardVersion(const json::Json& doc) {
    if (!doc.is_object())
        return std::nullopt;
    const auto found = doc.find("version");
    if (found == doc.end())
        return 1;
    if (!found->is_number_integer())
        return std::nullopt;
    return found->get<std::int64_t>();
}

}  // namespace

QString CompanionStore::defaultDataDirectory() {
    return programFolders(Program::Companion).data;
}

CompanionStore::CompanionStore(const QString& dataDirectory, QObject* parent)
    : QObject(parent),
      m_dataDirectory(dataDirectory.isEmpty() ? defaultDataDirectory() : dataDirectory) {
    // The task list and the devices are nobody else's business on a shared machine; a folder
    // from an older version with wider modes is narrowed.
    if (!makeFolder())
        restrictTo(m_dataDirectory, 0700);
    for (StoreFile file :
         {StoreFile::State, StoreFile::Devices, StoreFile::Wallpaper, StoreFile::Board}) {
        if (QFile::exists(path(file)))
            restrictTo(path(file), 0600);
    }
}

QString CompanionStore::path(StoreFile file) const {
    return m_dataDirectory + QLatin1Char('/') + fileName(file);
}

std::optional<DeckState> CompanionStore::loadState() const {
    auto doc = readJson(path(StoreFile::State));
    if (!doc)
        return std::nullopt;
    auto state = decodeDeckState(*doc, json::DateForm::Iso8601);
    if (!state)
        return std::nullopt;
    return std::move(*state);
}

std::optional<WallpaperImage> CompanionStore::loadWallpaper() const {
    auto doc = readJson(path(StoreFile::Wallpaper));
    if (!doc)
        return std::nullopt;
    auto image = WallpaperImage::fromJson(*doc);
    if (!image)
        return std::nullopt;
    return std::move(*image);
}

std::optional<std::vector<KnownDevice>> CompanionStore::loadDevices() const {
    auto bytes = readFile(path(StoreFile::Devices));
    if (!bytes)
        return std::nullopt;
    auto devices = decodeKnownDevices(
        std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (!devices)
        return std::nullopt;
    return std::move(*devices);
}

std::optional<Board> CompanionStore::loadBoard() const {
    auto doc = readJson(path(StoreFile::Board));
    if (!doc)
        return std::nullopt;
    const auto version = boardVersion(*doc);
    if (!version || *version > kBoardVersion)
        return std::nullopt;
    auto board = decodeBoard(*doc, json::DateForm::Iso8601);
    if (!board)
        return std::nullopt;
    // The counter behind made names; a missing or unusable one starts again at 1, which
    // makeName() skips past any name on the board.
    if (const auto n = doc->find("nextNumber");
        n != doc->end() && n->is_number_unsigned() && n->get<std::uint64_t>() > 0)
        board->setNextNumber(n->get<std::uint64_t>());
    return std::move(*board);
}

bool CompanionStore::boardFromNewerVersion() const {
    // Only a file that reads as JSON can say its version; anything else is simply replaced.
    auto doc = readJson(path(StoreFile::Board));
    if (!doc)
        return false;
    const auto version = boardVersion(*doc);
    return version && *version > kBoardVersion;
}

Result<void, SaveError> CompanionStore::saveBoard(const Board& board) {
    if (boardFromNewerVersion())
        return settle(StoreFile::Board,
                      unexpected(SaveError{
                          StoreFile::Board, path(StoreFile::Board),
                          QStringLiteral("it was written by a newer version of Velmora and is "
                                         "kept as it is (move it away to start a new board)")}));
    json::Json doc;
    try {
        doc = json::write(board, json::DateForm::Iso8601, true);
    } catch (const json::CodingError& e) {
        // The board's records were checked when they were posted; a value that cannot be
        // written is a failure to save like any other, never a torn file.
        return settle(StoreFile::Board,
                      unexpected(SaveError{StoreFile::Board, path(StoreFile::Board),
                                           QString::fromStdString(e.error.message)}));
    }
    doc["version"] = kBoardVersion;
    return write(StoreFile::Board,
                 doc.dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n");
}

Result<void, SaveError> CompanionStore::saveState(const DeckState& state) {
    auto text = encodeDeckStateText(state, json::DateForm::Iso8601,
                                    {.indent = 2, .replaceInvalidText = true}, {}, "\n");
    if (!text) {
        return settle(StoreFile::State,
                      unexpected(SaveError{StoreFile::State, path(StoreFile::State),
                                           QString::fromStdString(text.error().message)}));
    }
    return write(StoreFile::State, *text);
}

Result<void, SaveError> CompanionStore::saveDevices(const std::vector<KnownDevice>& devices) {
    return write(StoreFile::Devices, encodeKnownDevices(devices));
}

Result<void, SaveError> CompanionStore::saveWallpaper(const WallpaperImage& image) {
    return write(StoreFile::Wallpaper, image.toJson().dump());
}

Result<void, SaveError> CompanionStore::removeWallpaper() {
    const QString target = path(StoreFile::Wallpaper);
    QFile file(target);
    if (file.exists() && !file.remove())
        return settle(StoreFile::Wallpaper,
                      unexpected(SaveError{StoreFile::Wallpaper, target, file.errorString()}));
    return settle(StoreFile::Wallpaper, {});
}

// QSaveFile writes a temporary file beside the target and renames it over the target only when
// every step succeeded, so readers see the old file or the new one, never a torn or empty one.
// Unbuffered, so that a full disk shows at the write itself rather than in a flush that commit()
// would not report.
Result<void, SaveError> CompanionStore::write(StoreFile file, const std::string& bytes) {
    const QString target = path(file);
    auto failed = [&](const QString& reason) {
        return settle(file, unexpected(SaveError{file, target, reason}));
    };
    // A folder removed while the companion runs is made again.
    if (auto reason = makeFolder())
        return failed(*reason);
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed(f.errorString());
    // A short write (the disk filled, a size limit reached) is written on until the system says
    // why, so that the reason is the system's ("No space left on device"), not a count.
    const auto total = static_cast<qint64>(bytes.size());
    qint64 written = 0;
    while (written < total) {
        const qint64 n = f.write(bytes.data() + written, total - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != total) {
        const QString reason = f.errorString();
        f.cancelWriting();
        return failed(reason);
    }
    if (!f.flush() || f.error() != QFileDevice::NoError) {
        const QString reason = f.errorString();
        f.cancelWriting();
        return failed(reason);
    }
    if (!f.commit())
        return failed(f.errorString());
    restrictTo(target, 0600);
    return settle(file, {});
}

std::optional<QString> CompanionStore::makeFolder() const {
    const QFileInfo folder(m_dataDirectory);
    if (folder.isDir())
        return std::nullopt;
    if (folder.exists() || folder.isSymLink())
        return QStringLiteral("%1 is not a folder").arg(m_dataDirectory);
    if (!QDir().mkpath(m_dataDirectory))
        return QStringLiteral("the folder %1 cannot be made").arg(m_dataDirectory);
    restrictTo(m_dataDirectory, 0700);
    return std::nullopt;
}

Result<void, SaveError> CompanionStore::settle(StoreFile file, Result<void, SaveError> result) {
    const bool hadFailure = m_failures.contains(file);
    if (result) {
        if (hadFailure) {
            m_failures.erase(file);
            std::fprintf(stderr, "Velmora: saved %s again\n", qUtf8Printable(fileName(file)));
            Q_EMIT saveFailureChanged();
        }
        return result;
    }
    const SaveError& error = result.error();
    std::fprintf(stderr, "Velmora: couldn't save %s: %s\n", qUtf8Printable(error.path),
                 qUtf8Printable(error.reason));
    const bool changed = !hadFailure || m_failures[file] != error;
    m_failures[file] = error;
    if (changed)
        Q_EMIT saveFailureChanged();
    return result;
}

QString CompanionStore::saveFailure() const {
    QStringList lines;
    for (const auto& [file, error] : m_failures)
        lines.append(QStringLiteral("Couldn't save %1: %2").arg(fileName(file), error.reason));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace velmora
