#pragma once
// The deck's owner: the authoritative DeckState and the current picture, and keeping every
// admitted display device in step with them.
//
// Every change of the deck state goes through applyOps(): the operations are applied, and if
// anything changed the revision rises by one, state.json is written and one snapshot goes to
// every connected device. Pictures travel separately: storeWallpaper() writes wallpaper.json
// and delivers the picture once per admitted device. A device's hello gets the picture (if it
// lacks it) and a snapshot; its operations go through applyOps; its spoken requests are passed
// on through voiceRequested(), and answered through sendVoiceStatus().
//
// Ownership: owned by the application; borrows the store, device admission and the peer link
// (host role), all of which must outlive it. It installs the link's callbacks (invitations go to
// device admission) and removes them when destroyed.
// Thread: main (event loop) only.
// Failure: operations report whether anything changed; save failures are the store's to report.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kit/link/peer_link.h"
#include "kit/model/deck.h"
#include "kit/model/task_op.h"
#include "kit/wallpaper/wallpaper_image.h"
#include "kit/wire/wire_message.h"

namespace velmora {

class CompanionStore;
class DeviceAdmission;

struct CompanionOptions {
    // The time every operation is stamped with.
    std::function<Date()> clock = [] { return Date::now(); };
};

class Companion final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mcpStatus READ mcpStatus NOTIFY mcpStatusChanged)

  public:
    // The longer side of a converted picture, in pixels.
    static constexpr std::int64_t kMaxPictureSide = 160;

    // Loads state.json and wallpaper.json, making the state name the picture that is really
    // there. Starts nothing: start() starts the link and the request expiry.
    Companion(CompanionStore& store, DeviceAdmission& admission, PeerLink& link,
              CompanionOptions options = {}, QObject* parent = nullptr);
    ~Companion() override;

    void start();

    const DeckState& state() const { return m_state; }
    // Counts the changes of the state since start, so that what is made from it can be kept
    // until the next one.
    std::uint64_t changes() const { return m_changes; }
    const std::optional<WallpaperImage>& wallpaper() const { return m_wallpaper; }
    // The MCP endpoint's status line ("Starting…", "Listening on 127.0.0.1:7878", …).
    QString mcpStatus() const { return m_mcpStatus; }
    void setMcpStatus(const QString& text);
    Date now() const { return m_options.clock(); }

    // The only way to change the state. Empty or non-changing batches do nothing at all.
    bool applyOps(const std::vector<TaskOp>& ops);
    // Changes the focus length when the timer is idle.
    void setFocusMinutes(std::int64_t minutes);
    void startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID);
    void pauseFocus();
    void stopFocus();

    // Converts image bytes (longest side 160), stores and sends the picture, and shows it: one
    // batch of setWallpaper, setLook (picture shown, scene and behind-clock kept) and setMode
    // wallpaper. Absent, with nothing changed, when the bytes are no image.
    std::optional<WallpaperImage> setPicture(std::span<const std::uint8_t> bytes, bool fill);
    // The same for a picture already converted (off the main thread, by the panel).
    void showPicture(const WallpaperImage& image);
    // The fill/fit switch: the same picture (same id) with the other fill, stored and sent again.
    void setPictureFill(bool fill);
    // Drops the picture: file, delivery records, wallpaper(absent) to every device, setWallpaper.
    void clearWallpaper();
    // Stores the picture and sends it to every admitted device that lacks it.
    void storeWallpaper(const WallpaperImage& image);

    // A message scrolled across every connected display.
    void showMessage(const std::string& text, double seconds);
    // The status of a spoken request, to the device that asked (if it is still connected).
    void sendVoiceStatus(const Uuid& requestID, const VoiceStatus& status, const Peer& peer);

    // The deck operations the panel and the agents' tools share, each applied as one batch
    // stamped now(); true when anything changed. Callers never build operations or read the
    // clock for these.
    bool setMode(DeckMode mode);
    // Appends a task with a new id and the title trimmed of white space and line breaks; its id,
    // or absent (nothing changed) when the title is blank.
    std::optional<Uuid> addTask(const std::string& title, bool makeCurrent);
    bool setTaskDone(const Uuid& id, bool done);
    bool selectTask(const Uuid& id);
    bool removeTask(const Uuid& id);
    bool clearCompleted();
    // What picture mode shows (kit/model/look_change.h makes one from the look in use).
    bool setLook(const Look& look);
    // The panel's focus button: pauses a running timer, otherwise starts it (or resumes a paused
    // one) as startFocus() with no minutes and no task does.
    void toggleFocus();

  Q_SIGNALS:
    void stateChanged();
    void wallpaperChanged();
    void mcpStatusChanged();
    // An admitted device sent a spoken request.
    void voiceRequested(const velmora::WireMessage::Voice& voice, const velmora::Peer& peer);

  private:
    void handleMessage(const WireMessage& message, const Peer& peer);
    void handlePeersChanged(const QList<Peer>& peers);
    void sendWallpaper(const Peer& peer);
    void sendSnapshot(const Peer& peer);

    CompanionStore& m_store;
    DeviceAdmission& m_admission;
    PeerLink& m_link;
    CompanionOptions m_options;

    DeckState m_state;
    std::uint64_t m_changes = 0;
    std::optional<WallpaperImage> m_wallpaper;
    QString m_mcpStatus = QStringLiteral("Starting\u2026");
    // What each peer was last sent of the picture: its id and fill.
    std::map<Peer, std::pair<Uuid, bool>> m_sentWallpaper;
};

}  // namespace velmora
