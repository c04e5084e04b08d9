#pragma once
// The companion's files in its data folder ($XDG_DATA_HOME/Velmora unless told otherwise):
//   state.json      the DeckState, pretty-printed, sorted keys, ISO 8601 dates with milliseconds
//   devices.json    the remembered devices (known_device.h)
//   wallpaper.json  the current picture, compact
//   board.json      the cards and held notices (board_json.h's form with "nextNumber" and
//                   "version"), pretty-printed like state.json
// The folder is the user's alone (0700) and so is every file (0600).
//
// Reading: a missing, unreadable or broken file reads as absent, and stays on disk until the next
// write replaces it. Writing replaces the whole file atomically (QSaveFile: a temporary file,
// written, flushed, synced, renamed); every step is checked, and on any failure the previous
// file stays byte for byte.
//
// Ownership: owned by the application; the deck owner and device admission borrow it.
// Thread: main only.
// Failure: each write returns its failure as a value, logs it on standard error with the file and
// the reason, and keeps it in saveFailure() (with saveFailureChanged) until a later write of
// that file succeeds. The callers write again at their next change.
//
// A board.json whose "version" is higher than kBoardVersion was written by a newer companion:
// it reads as absent, and saveBoard() refuses to replace it (a failure like any other, named in
// saveFailure()) for as long as it is there, so that going back to an older companion loses
// nothing of what the newer one kept. Moving the file away lets the next save write a new one.

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/core/known_device.h"
#include "kit/model/board.h"
#include "kit/model/deck.h"
#include "kit/model/result.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {

enum class StoreFile { State, Devices, Wallpaper, Board };

struct SaveError {
    StoreFile file = StoreFile::State;
    QString path;
    QString reason;
    bool operator==(const SaveError&) const = default;
};

class CompanionStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString saveFailure READ saveFailure NOTIFY saveFailureChanged)

  public:
    // The version of board.json this companion writes and reads.
    static constexpr std::int64_t kBoardVersion = 1;

    // Creates the data folder (empty: $XDG_DATA_HOME/Velmora) for the user alone. Does not fail:
    // a folder that cannot be made shows up as failed writes.
    explicit CompanionStore(const QString& dataDirectory = {}, QObject* parent = nullptr);
    // $XDG_DATA_HOME/Velmora: the data folder when none is given.
    static QString defaultDataDirectory();

    const QString& dataDirectory() const { return m_dataDirectory; }
    QString path(StoreFile file) const;

    std::optional<DeckState> loadState() const;
    std::optional<WallpaperImage> loadWallpaper() const;
    std::optional<std::vector<KnownDevice>> loadDevices() const;
    // The board as saved, with its nextNumber; absent when missing, unreadable, broken or from
    // a newer version (boardFromNewerVersion()).
    std::optional<Board> loadBoard() const;
    // Whether board.json, as it is on disk now, was written by a newer version.
    bool boardFromNewerVersion() const;

    Result<void, SaveError> saveState(const DeckState& state);
    Result<void, SaveError> saveDevices(const std::vector<KnownDevice>& devices);
    Result<void, SaveError> saveWallpaper(const WallpaperImage& image);
    Result<void, SaveError> removeWallpaper();
    // Writes the board as given (the caller passes what persists) with its nextNumber. Refused,
    // with the file kept, while board.json is from a newer version.
    Result<void, SaveError> saveBoard(const Board& board);

    // "Couldn't save state.json: No space left on device" for each file whose last write failed,
    // one per line; empty when every last write succeeded.
    QString saveFailure() const;

  Q_SIGNALS:
    void saveFailureChanged();

  private:
    // Makes the data folder for the user alone when it is missing; the reason when there is no
    // folder there afterwards.
    std::optional<QString> makeFolder() const;
    Result<void, SaveError> write(StoreFile file, const std::string& bytes);
    Result<void, SaveError> settle(StoreFile file, Result<void, SaveError> result);

    QString m_dataDirectory;
    std::map<StoreFile, SaveError> m_failures;
};

}  // namespace velmora
