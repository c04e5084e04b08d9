/*
 * Turns D-Bus traffic from media players into one card with a text and an optional progress bar.
 * setEnabled subscribes to the bus signals and then asks for the names already there; both routes
 * lead to follow, which makes an entry in m_players and requests its properties. Replies and
 * signals update that entry and end in publish, which picks the winner and calls the sink only
 * when the card differs from m_shown. Calls are asynchronous, so a reply looks its player up again
 * by owner instead of holding a pointer. While a bar shows, m_progress keeps calling publish.
 */
#include "companion/desktop/now_playing.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringList>
#include <algorithm>

namespace velmora {

namespace {

const QString kMprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kMprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kMprisPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kMprisProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kMprisBus = QStringLiteral("org.freedesktop.DBus");
// Passed to each asyncCall below, so a peer that does not answer ends in an error reply and its
// watcher is released.
constexpr int kMprisTimeoutMs = 3000;
// Seven days, 604,800,000,000 µs. The first factor is 64-bit so that the whole product is computed
// in 64 bits; it would overflow an int.
constexpr std::int64_t kMprisLongestUs = std::int64_t{7} * 24 * 3600 * 1000 * 1000;

// A value as it comes in a message: a QDBusVariant around it, or a QDBusArgument still to read.
QVariant unwrapped(QVariant value) {
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

// Anything that is not a map gives an empty one, which callers read as "no such property" rather
// than as an error.
QVariantMap mapOf(const QVariant& given) {
    const QVariant value = unwrapped(given);
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto arg = qvariant_cast<QDBusArgument>(value);
        // The type is checked before the cast because the argument holds whatever the sender chose
        // to put in the message.
        if (arg.currentType() != QDBusArgument::MapType)
            return {};
        return qdbus_cast<QVariantMap>(arg);
    }
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap();
    return {};
}

// xesam:artist is a list of strings; some players send one string.
QString artistOf(const QVariant& given) {
    const QVariant value = unwrapped(given);
    QStringList names;
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto arg = qvariant_cast<QDBusArgument>(value);
        if (arg.currentType() == QDBusArgument::ArrayType)
            names = qdbus_cast<QStringList>(arg);
    } else if (value.typeId() == QMetaType::QStringList) {
        names = value.toStringList();
    } else if (value.typeId() == QMetaType::QString) {
        names = {value.toString()};
    }
    // Bounds the join below: a list of thousands of names would otherwise be built into one string
    // before cleanPlayerText cuts it.
    if (names.size() > 8)
        names = names.mid(0, 8);
    return names.join(QStringLiteral(", "));
}

// Other types give an empty string instead of being converted, so a PlaybackStatus that is a
// number counts as not playing.
QString stringOf(const QVariant& given) {
    const QVariant value = unwrapped(given);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Unicode's embeddings, overrides, isolates and direction marks. Left in, one of them in a title
// could reorder the text that follows it on the card.
bool isDirectionOverride(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C;
}

}  // namespace

// Works on whole code points, so a character outside the basic plane counts once towards the limit
// and is not split into half a surrogate pair.
QString cleanPlayerText(const QString& text, int limit) {
    QString out;
    // Up to two UTF-16 units per code point. The smaller of both sizes keeps a huge input from
    // reserving more than the result can use.
    out.reserve(std::min<qsizetype>(text.size(), qsizetype{limit} * 2));
    bool space = false;
    int count = 0;
    for (const char32_t c : text.toUcs4()) {
        if (count >= limit)
            break;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        // A control character leaves a pending space, the others vanish without a gap: "a", tab,
        // "b" becomes "a b", while "a", U+202E, "b" becomes "ab".
        if (control || isDirectionOverride(c) || c == 0xFEFF || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            space = space || control;
            continue;
        }
        if (QChar::isSpace(c)) {
            space = true;
            continue;
        }
        // A pending space is written only when a visible character follows and something precedes
        // it. This drops leading white space and folds a run into one space.
        if (space && !out.isEmpty()) {
            out += QLatin1Char(' ');
            ++count;
            if (count >= limit)
                break;
        }
        space = false;
        out += QString::fromUcs4(&c, 1);
        ++count;
    }
    return out;
}

// Accepts the integer types and double, since players differ in what they send. Zero passes,
// because it is a valid position; apply turns a zero length into unknown.
std::optional<std::int64_t> sensibleLength(const QVariant& given) {
    const QVariant value = unwrapped(given);
    bool ok = false;
    std::int64_t us = 0;
    switch (value.typeId()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
            us = value.toLongLong(&ok);
            break;
        case QMetaType::ULongLong:
        case QMetaType::UInt: {
            const qulonglong u = value.toULongLong(&ok);
            // Compared while still unsigned: a value above the signed range could turn negative in
            // the cast below.
            ok = ok && u <= static_cast<qulonglong>(kMprisLongestUs);
            us = static_cast<std::int64_t>(u);
            break;
        }
        case QMetaType::Double: {
            const double d = value.toDouble();
            // NaN fails both comparisons, and the range is settled before the cast because
            // converting an out-of-range double to an integer is undefined.
            ok = d >= 0 && d <= static_cast<double>(kMprisLongestUs);
            us = ok ? static_cast<std::int64_t>(d) : 0;
            break;
        }
        default:
            return std::nullopt;
    }
    if (!ok || us < 0 || us > kMprisLongestUs)
        return std::nullopt;
    return us;
}

std::optional<NowPlayingCard> nowPlayingCard(const QString& title, const QString& artist,
                                             std::optional<std::int64_t> lengthUs,
                                             std::optional<std::int64_t> positionUs) {
    QString text = title;
    if (!artist.isEmpty())
        text = text.isEmpty() ? artist : text + QStringLiteral(" — ") + artist;
    if (text.isEmpty())
        return std::nullopt;
    NowPlayingCard card{text.toStdString(), std::nullopt};
    if (lengthUs && *lengthUs > 0 && positionUs) {
        // The clock can run past the end of a track, so the position is held within it. With a
        // length of 200 s, 50 s gives 25 and 230 s gives 100.
        const std::int64_t at = std::clamp<std::int64_t>(*positionUs, 0, *lengthUs);
        card.progress = static_cast<int>(at * 100 / *lengthUs);
    }
    return card;
}

NowPlaying::NowPlaying(QDBusConnection bus, Sink sink, std::chrono::milliseconds progressEvery,
                       QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_sink(std::move(sink)) {
    m_progress.setInterval(progressEvery);
    connect(&m_progress, &QTimer::timeout, this, &NowPlaying::publish);
}

NowPlaying::~NowPlaying() {
    // Whoever owns the sink may be gone already; the owner removes the card itself.
    m_sink = nullptr;
    // Runs the usual switch-off; with the sink cleared, publish only updates m_shown.
    setEnabled(false);
}

// Switching off clears the players and publishes synchronously, so the card is gone when this
// returns. Switching on only starts the discovery; cards follow from the event loop.
void NowPlaying::setEnabled(bool on) {
    if (on == m_enabled)
        return;
    // Set before the work below, because publish shows no card while this is false and replies
    // still on their way check it.
    m_enabled = on;
    if (!on) {
        m_bus.disconnect(kMprisBus, QStringLiteral("/org/freedesktop/DBus"), kMprisBus,
                         QStringLiteral("NameOwnerChanged"), this,
                         SLOT(nameOwnerChanged(QString, QString, QString)));
        m_bus.disconnect(QString(), kMprisPath, kMprisProperties,
                         QStringLiteral("PropertiesChanged"), this,
                         SLOT(propertiesChanged(QDBusMessage)));
        m_bus.disconnect(QString(), kMprisPath, kMprisPlayer, QStringLiteral("Seeked"), this,
                         SLOT(seeked(QDBusMessage)));
        m_players.clear();
        m_progress.stop();
        publish();
        return;
    }
    if (!m_bus.isConnected())
        return;
    // Subscribed before ListNames is sent, so a player that appears in between is not missed. It
    // may then be reported twice, which follow tolerates.
    m_bus.connect(kMprisBus, QStringLiteral("/org/freedesktop/DBus"), kMprisBus,
                  QStringLiteral("NameOwnerChanged"), this,
                  SLOT(nameOwnerChanged(QString, QString, QString)));
    // The empty service name accepts this signal from any sender; propertiesChanged then drops
    // senders that byOwner does not know.
    m_bus.connect(QString(), kMprisPath, kMprisProperties, QStringLiteral("PropertiesChanged"),
                  this, SLOT(propertiesChanged(QDBusMessage)));
    m_bus.connect(QString(), kMprisPath, kMprisPlayer, QStringLiteral("Seeked"), this,
                  SLOT(seeked(QDBusMessage)));
    // The players already there.
    const QDBusMessage list = QDBusMessage::createMethodCall(
        kMprisBus, QStringLiteral("/org/freedesktop/DBus"), kMprisBus, QStringLiteral("ListNames"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list, kMprisTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (!m_enabled || reply.isError())
            return;
        for (const QString& name : reply.value()) {
            if (!name.startsWith(kMprisPrefix))
                continue;
            QDBusMessage owner =
                QDBusMessage::createMethodCall(kMprisBus, QStringLiteral("/org/freedesktop/DBus"),
                                               kMprisBus, QStringLiteral("GetNameOwner"));
            // Signals carry the sender's unique name, not the well-known one from the list, so the
            // owner has to be resolved before the player can be matched.
            owner.setArguments({name});
            auto* ow = new QDBusPendingCallWatcher(m_bus.asyncCall(owner, kMprisTimeoutMs), this);
            connect(ow, &QDBusPendingCallWatcher::finished, this,
                    [this, name](QDBusPendingCallWatcher* w2) {
                        w2->deleteLater();
                        const QDBusPendingReply<QString> r = *w2;
                        if (m_enabled && !r.isError())
                            follow(name, r.value());
                    });
        }
    });
}

void NowPlaying::nameOwnerChanged(const QString& name, const QString& oldOwner,
                                  const QString& newOwner) {
    if (!m_enabled || !name.startsWith(kMprisPrefix))
        return;
    // When a name passes straight from one owner to another, both strings are set: the old
    // player's state goes first, then the new owner is read afresh.
    if (!oldOwner.isEmpty())
        forget(name);
    if (!newOwner.isEmpty())
        follow(name, newOwner);
}

// Does nothing when name and owner are already known, so a player found by both the list and the
// signal keeps its state and is read once.
void NowPlaying::follow(const QString& name, const QString& owner) {
    if (m_players.count(name) != 0 && m_players[name].owner == owner)
        return;
    if (m_players.count(name) == 0 && m_players.size() >= kPlayerLimit)
        return;
    Player& player = m_players[name];
    // A new owner is a different process: its title, position and start number must not carry
    // over.
    player = Player{};
    player.owner = owner;
    readAll(name);
}

void NowPlaying::forget(const QString& name) {
    if (m_players.erase(name) != 0)
        publish();
}

// The pointer is good only until the entry is erased, so callers use it at once and do not store
// it.
NowPlaying::Player* NowPlaying::byOwner(const QString& owner) {
    for (auto& [name, player] : m_players)
        if (player.owner == owner)
            return &player;
    return nullptr;
}

void NowPlaying::readAll(const QString& name) {
    const QString owner = m_players[name].owner;
    QDBusMessage call = QDBusMessage::createMethodCall(owner, kMprisPath, kMprisProperties,
                                                       QStringLiteral("GetAll"));
    call.setArguments({kMprisPlayer});
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kMprisTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, owner](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                // The player may have left, or its name may have changed hands, while the call was
                // pending; then no entry has this owner and the reply is dropped.
                Player* player = byOwner(owner);
                if (!player || reply.type() != QDBusMessage::ReplyMessage ||
                    reply.arguments().isEmpty())
                    return;
                apply(*player, mapOf(reply.arguments().front()));
            });
}

void NowPlaying::readPosition(const QString& owner) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(owner, kMprisPath, kMprisProperties, QStringLiteral("Get"));
    call.setArguments({kMprisPlayer, QStringLiteral("Position")});
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kMprisTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, owner](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                Player* player = byOwner(owner);
                if (!player || reply.type() != QDBusMessage::ReplyMessage ||
                    reply.arguments().isEmpty())
                    return;
                player->positionUs = sensibleLength(reply.arguments().front());
                // Position and clock are set together, as publish adds the clock's elapsed time to
                // the position.
                player->positionClock.start();
                publish();
            });
}

// Properties absent from the map stay as they were. Status comes before metadata so that the
// metadata step sees the new playing state.
void NowPlaying::apply(Player& player, const QVariantMap& properties) {
    const auto status = properties.find(QStringLiteral("PlaybackStatus"));
    if (status != properties.end()) {
        const bool playing = stringOf(*status) == QStringLiteral("Playing");
        // Only the change to playing takes a new start number. A repeated "Playing" must not lift
        // a player above one that started later.
        if (playing && !player.playing) {
            player.startedAt = ++m_starts;
            readPosition(player.owner);
        }
        if (!playing && player.playing && player.positionUs && player.positionClock.isValid()) {
            // The clock counts milliseconds and the position microseconds: 10,000,000 µs plus
            // 2,500 ms gives 12,500,000 µs.
            player.positionUs = *player.positionUs + player.positionClock.elapsed() * 1000;
            player.positionClock.start();
        }
        player.playing = playing;
    }
    const auto metadata = properties.find(QStringLiteral("Metadata"));
    if (metadata != properties.end()) {
        // Metadata is replaced whole: a key that is missing here empties its field, so an artist
        // or length does not linger from the previous track.
        const QVariantMap m = mapOf(*metadata);
        player.title =
            cleanPlayerText(stringOf(m.value(QStringLiteral("xesam:title"))), kTitleLimit);
        player.artist =
            cleanPlayerText(artistOf(m.value(QStringLiteral("xesam:artist"))), kArtistLimit);
        player.lengthUs = sensibleLength(m.value(QStringLiteral("mpris:length")));
        if (player.lengthUs == 0)
            player.lengthUs.reset();
        if (player.playing)
            readPosition(player.owner);  // a new track starts from its own beginning
    }
    const auto position = properties.find(QStringLiteral("Position"));
    if (position != properties.end()) {
        player.positionUs = sensibleLength(*position);
        player.positionClock.start();
    }
    publish();
}

void NowPlaying::propertiesChanged(const QDBusMessage& message) {
    Player* player = byOwner(message.service());
    const QList<QVariant> args = message.arguments();
    // The first argument names the interface that changed. Players report other interfaces on the
    // same path, and their properties are not for apply.
    if (!m_enabled || !player || args.size() < 2 || args[0].toString() != kMprisPlayer)
        return;
    apply(*player, mapOf(args[1]));
}

void NowPlaying::seeked(const QDBusMessage& message) {
    Player* player = byOwner(message.service());
    if (!m_enabled || !player || message.arguments().isEmpty())
        return;
    player->positionUs = sensibleLength(message.arguments().front());
    player->positionClock.start();
    publish();
}

// Safe to call after any change, since it recomputes the card from m_players and does nothing
// further when the result is equal.
void NowPlaying::publish() {
    const Player* winner = nullptr;
    for (const auto& [name, player] : m_players)
        if (player.playing && (!winner || player.startedAt > winner->startedAt))
            winner = &player;
    std::optional<NowPlayingCard> card;
    if (m_enabled && winner) {
        std::optional<std::int64_t> at = winner->positionUs;
        // Position 30,000,000 µs with 5,000 ms elapsed gives 35,000,000, or 25 for a track of
        // 140,000,000. Capping the elapsed time keeps the multiplication within range.
        if (at && winner->positionClock.isValid())
            at = *at +
                 std::min<std::int64_t>(winner->positionClock.elapsed(), kMprisLongestUs / 1000) *
                     1000;
        card = nowPlayingCard(winner->title, winner->artist, winner->lengthUs, at);
    }
    if (card && card->progress) {
        // Starting an active timer would restart its interval, and frequent signals could then
        // hold back the next tick.
        if (!m_progress.isActive())
            m_progress.start();
    } else {
        m_progress.stop();
    }
    if (card == m_shown)
        return;
    // Stored before the sink is called, so shown() already returns the new card inside the
    // callback.
    m_shown = card;
    if (m_sink)
        m_sink(m_shown);
}

}  // namespace velmora
