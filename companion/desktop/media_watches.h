#pragma once
// The desktop's media on the board: what plays (now_playing.h) as the card "now-playing", and,
// later beside it, the microphone in use. Each is switched on and off by the person (the
// settings file's [watch] player and microphone, both off on a new installation); the switch
// is saved first and a running companion follows at once.
//
// The card goes through BoardKeeper::setCard/removeCard with source "player", read by
// readCardRequest like every other way in. A "now-playing" card left by an earlier run (cards
// survive a restart) is removed at the start, since whatever played then is not known to play
// now; a card of that name set by someone else is left alone.
// Ownership: owned by the application; borrows the board, which must outlive it.
// Thread: main only.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class BoardKeeper;
class NowPlaying;
struct NowPlayingCard;

class MediaWatches final : public QObject {
    Q_OBJECT

  public:
    // settingsFile: the companion's settings (companionSettingsFile()).
    MediaWatches(BoardKeeper& board, QDBusConnection bus, QString settingsFile,
                 QObject* parent = nullptr);
    ~MediaWatches() override;

    bool player() const;
    // Saves the switch, then follows it. The sentence for the person, or the refusal when the
    // switch could not be saved (nothing changes then).
    struct Switched {
        bool ok = false;
        std::string sentence;
    };
    Switched setPlayer(bool on);

  private:
    void showCard(const std::optional<NowPlayingCard>& card);
    void removeOwnCard();

    BoardKeeper& m_board;
    QString m_settingsFile;
    std::unique_ptr<NowPlaying> m_nowPlaying;
};

}  // namespace velmora
