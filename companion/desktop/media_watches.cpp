/*
 * Puts two desktop signals on the board, a playing track as a card and a live microphone as a
 * notice. The constructor clears leftovers, reads the saved switches and starts the watches that
 * are on; from then on the callbacks given to NowPlaying and OnAir drive showCard and showOnAir.
 * The setters write the switch to the INI file before they touch a watch. Entries are withdrawn
 * only when both name and source match, so one set by somebody else under the same name stays.
 */
#include "companion/desktop/media_watches.h"

#include <QSettings>

#include "companion/core/board_keeper.h"
#include "companion/desktop/now_playing.h"
#include "companion/desktop/on_air.h"
#include "kit/model/board_json.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

const QString kPlayerKey = QStringLiteral("watch/player");
constexpr char kPlayerSource[] = "player";
const QString kMicrophoneKey = QStringLiteral("watch/microphone");
const QString kProgramsKey = QStringLiteral("watch/microphonePrograms");
constexpr char kMicrophoneSource[] = "microphone";
constexpr char kOnAirNotice[] = "on-air";

// QSettings writes lazily, so sync() forces the write now; without it status() could still report
// no error for a file that cannot be written.
bool saveSwitch(const QString& file, const QString& key, bool on) {
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(key, on);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace

MediaWatches::MediaWatches(BoardKeeper& board, QDBusConnection bus, QString settingsFile,
                           QObject* parent)
    : QObject(parent), m_board(board), m_settingsFile(std::move(settingsFile)) {
    m_nowPlaying = std::make_unique<NowPlaying>(
        std::move(bus), [this](const std::optional<NowPlayingCard>& card) { showCard(card); });
    m_onAir = std::make_unique<OnAir>([this](bool live) { showOnAir(live); });
    // Both clean-ups come before either watch is enabled. Done later, they could take down an
    // entry that a watch had just put up.
    removeOwnCard();
    showOnAir(false);
    const QSettings settings(m_settingsFile, QSettings::IniFormat);
    // The program list is set before the watch is enabled, so its first look already uses the
    // filter.
    m_onAir->setPrograms(settings.value(kProgramsKey).toStringList());
    if (settings.value(kPlayerKey, false).toBool())
        m_nowPlaying->setEnabled(true);
    if (settings.value(kMicrophoneKey, false).toBool())
        m_onAir->setEnabled(true);
}

// Defaulted here and not in the header, where NowPlaying and OnAir are only declared: unique_ptr
// needs their full types to delete them.
MediaWatches::~MediaWatches() = default;

bool MediaWatches::player() const {
    return m_nowPlaying->enabled();
}

MediaWatches::Switched MediaWatches::setPlayer(bool on) {
    // On a failed save this returns before the watch is touched, which keeps the promise "as
    // before" in the sentence.
    if (!saveSwitch(m_settingsFile, kPlayerKey, on))
        return {false, "Could not save the setting to " + m_settingsFile.toStdString() +
                           "; the player is watched as before."};
    m_nowPlaying->setEnabled(on);
    // Asks for the removal itself instead of waiting for a callback; removeOwnCard does nothing
    // when the card is already gone.
    if (!on)
        removeOwnCard();
    return {true, on ? "Now playing is on: what a media player plays shows on your displays."
                     : "Now playing is off."};
}

bool MediaWatches::microphone() const {
    return m_onAir->enabled();
}

MediaWatches::Switched MediaWatches::setMicrophone(bool on) {
    if (!saveSwitch(m_settingsFile, kMicrophoneKey, on))
        return {false, "Could not save the setting to " + m_settingsFile.toStdString() +
                           "; the microphone is watched as before."};
    m_onAir->setEnabled(on);
    return {true, on ? "ON AIR is on: while a program records from a microphone, your displays "
                       "say so."
                     : "ON AIR is off."};
}

void MediaWatches::showOnAir(bool live) {
    if (live) {
        json::Json body = json::Json::object();
        body["name"] = kOnAirNotice;
        body["text"] = "ON AIR";
        body["icon"] = "mic";
        body["color"] = "#FF0000";
        body["priority"] = "urgent";
        body["hold"] = true;
        auto request = readNoticeRequest(body);
        if (!request)
            return;
        if (auto done = m_board.notify(std::move(*request), kMicrophoneSource); !done)
            qWarning("ON AIR: the notice was not shown: %s", done.error().error.c_str());
        return;
    }
    // dismiss() takes only a name, so the source is checked here first. The return right after it
    // matters too: the dismissal may change the list this loop walks.
    for (const Notice& notice : m_board.board().notices())
        if (notice.name == kOnAirNotice && notice.source == kMicrophoneSource) {
            if (auto done = m_board.dismiss(std::string(kOnAirNotice)); !done)
                qWarning("ON AIR: the notice stays: %s", done.error().error.c_str());
            return;
        }
}

void MediaWatches::showCard(const std::optional<NowPlayingCard>& card) {
    if (!card) {
        removeOwnCard();
        return;
    }
    json::Json body = json::Json::object();
    body["text"] = card->text;
    body["icon"] = "music";
    // Without a known progress the key is left out, which is not the same as sending 0.
    if (card->progress)
        body["progress"] = *card->progress;
    auto request = readCardRequest(body, std::string(kNowPlayingCard));
    if (!request) {  // cleaned and bounded before: nothing a player sends should get here
        qWarning("Now playing: the player's track was refused: %s", request.error().error.c_str());
        return;
    }
    if (auto done = m_board.setCard(std::move(*request), kPlayerSource); !done)
        qWarning("Now playing: the card was not shown: %s", done.error().error.c_str());
}

void MediaWatches::removeOwnCard() {
    // Same pattern as in showOnAir: check the source, remove by name, then leave the loop at once.
    for (const Card& card : m_board.board().cards())
        if (card.name == kNowPlayingCard && card.source == kPlayerSource) {
            if (auto done = m_board.removeCard(std::string(kNowPlayingCard)); !done)
                qWarning("Now playing: the card stays: %s", done.error().error.c_str());
            return;
        }
}

}  // namespace velmora
