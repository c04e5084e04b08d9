#pragma once
// Now playing: follows the media players on the session bus (MPRIS, org.mpris.MediaPlayer2.*)
// and says what plays, as the card the board shows while one plays.
//
// Players come and go with the bus's NameOwnerChanged; each one's PlaybackStatus and Metadata
// arrive through PropertiesChanged on /org/mpris/MediaPlayer2, read whole with GetAll when the
// player appears. Position is not signalled: it is read when playback starts and taken from the
// Seeked signal, and the bar then moves with the clock: while a track with a known length
// plays, the card is updated every `progressEvery` (5 s by default) when its progress changed,
// never once a second.
//
// The player that most recently started playing wins; when it pauses, stops or leaves the bus,
// the card goes to the next one still playing, or away. What players send is untrusted: texts
// are cut to kTitleLimit / kArtistLimit characters with control and direction-override
// characters removed, lengths outside (0, 7 days] count as unknown, at most kPlayerLimit
// players are followed, and every call to a player has a timeout.
//
// Off until setEnabled(true): nothing is watched and nothing shown while off. Turning it off
// removes the card.
// Ownership: owned by the application; the sink is called on the main thread.
// Thread: main (event loop) only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmora {

inline constexpr int kTitleLimit = 200;
inline constexpr int kArtistLimit = 100;
inline constexpr std::size_t kPlayerLimit = 16;
inline constexpr char kNowPlayingCard[] = "now-playing";

// What the card shows: "Title — Artist", and the bar (0–100) when the length is known.
struct NowPlayingCard {
    std::string text;
    std::optional<int> progress;
    bool operator==(const NowPlayingCard&) const = default;
};

// A text from a player as it may show: control and direction-override characters removed,
// white space folded, trimmed, at most `limit` characters.
QString cleanPlayerText(const QString& text, int limit);
// mpris:length or a position in microseconds; nullopt when it is no sensible length.
std::optional<std::int64_t> sensibleLength(const QVariant& value);
// The card for a track; nullopt when it has nothing to show.
std::optional<NowPlayingCard> nowPlayingCard(const QString& title, const QString& artist,
                                             std::optional<std::int64_t> lengthUs,
                                             std::optional<std::int64_t> positionUs);

class NowPlaying final : public QObject {
    Q_OBJECT

  public:
    // The card to show, or nullopt: none.
    using Sink = std::function<void(const std::optional<NowPlayingCard>&)>;
    NowPlaying(QDBusConnection bus, Sink sink,
               std::chrono::milliseconds progressEvery = std::chrono::seconds(5),
               QObject* parent = nullptr);
    ~NowPlaying() override;

    void setEnabled(bool on);
    bool enabled() const { return m_enabled; }
    // The card last given to the sink.
    const std::optional<NowPlayingCard>& shown() const { return m_shown; }

  private Q_SLOTS:
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void propertiesChanged(const QDBusMessage& message);
    void seeked(const QDBusMessage& message);

  private:
    struct Player {
        QString owner;  // the unique name, as signals name their sender
        bool playing = false;
        std::uint64_t startedAt = 0;  // when it last started playing, in m_starts
        QString title;
        QString artist;
        std::optional<std::int64_t> lengthUs;
        std::optional<std::int64_t> positionUs;  // at positionClock's start
        QElapsedTimer positionClock;
    };

    void follow(const QString& name, const QString& owner);
    void forget(const QString& name);
    void readAll(const QString& name);
    void readPosition(const QString& owner);
    void apply(Player& player, const QVariantMap& properties);
    Player* byOwner(const QString& owner);
    void publish();

    QDBusConnection m_bus;
    Sink m_sink;
    bool m_enabled = false;
    std::map<QString, Player> m_players;  // by well-known name
    std::uint64_t m_starts = 0;
    std::optional<NowPlayingCard> m_shown;
    QTimer m_progress;
};

}  // namespace velmora
