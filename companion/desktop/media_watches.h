#pragma once
// The desktop's media on the board: what plays (now_playing.h) as the card "now-playing", and,
// later beside it, the microphone in use. Each is switched on and off by the person (the
// settings file's [watch] player and microphone, both off on a new installation); the switch
// is saved first and a running companion follows at once.
//
// ON AIR is the urgent held notice "on-air" (red, icon mic, source "microphone") while a program
// records from a microphone (on_air.h); [watch] microphonePrograms, a list of application
// names, narrows which programs count (empty: all). Like the card, a notice "on-air" of source
// "microphone" left by an earlier run is withdrawn at the start.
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
class OnAir;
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
    bool microphone() const;
    Switched setMicrophone(bool on);

  private:
    void showCard(const std::optional<NowPlayingCard>& card);
    void removeOwnCard();
    void showOnAir(bool live);

    BoardKeeper& m_board;
    QString m_settingsFile;
    std::unique_ptr<NowPlaying> m_nowPlaying;
    std::unique_ptr<OnAir> m_onAir;
};

}  // namespace velmora
