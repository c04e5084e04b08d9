#pragma once
// The deck's owner: the authoritative DeckState and the current picture, and keeping every
// admitted display device in step with them.
//
// Every change of the deck state is a batch of operations committed like a database
// transaction: the operations are applied to a copy, and if anything changed the revision rises
// by one and state.json is written; only when that write succeeded does the copy become the
// state and one snapshot go to every connected device. A batch that cannot be saved is not
// applied, and says why (Commit).
//
// Time stamps: the companion is the authority, so its own operations (the panel, the tools,
// typed requests through the tools) are stamped to win over whatever stamp the state holds for
// the field they change: the later of now and that stamp plus one millisecond. A device's stamp
// later than now plus kDeviceClockAllowance is taken as now, and so is any such stamp in the
// state read at start, so that a clock that ran ahead cannot hold a field. Pictures travel
// separately: storeWallpaper() writes wallpaper.json and delivers the picture once per admitted
// device. A device's hello gets the picture (if it lacks it) and a snapshot; its operations go
// through applyOps; its spoken requests are passed on through voiceRequested(), and answered
// through sendVoiceStatus(); once its hello is answered deviceGreeted() lets the other owners
// (the board) send what they keep, and its dismissals of notices go out as dismissRequested().
//
// Devices' hellos and operations are taken in batches: what arrives before the companion gets
// back to them is applied together, with one save and one snapshot, on the next turn of the
// event loop and no sooner than deviceBatchInterval after the previous batch. Until its batch
// is applied a sender's session is not read (PeerLink::holdReceiving), so a device that sends
// faster than the companion saves is slowed by TCP, and agents and the panel, served between
// batches, keep being answered.
//
// Ownership: owned by the application; borrows the store, device admission and the peer link
// (host role), all of which must outlive it. It sends on the link; the link's events reach it
// and device admission through DeviceLinkWiring (device_link.h), never through each other.
// Thread: main (event loop) only.
// Failure: operations report whether anything changed and, when a save failed, why (Commit);
// saveFailure() names the files whose last write failed until a write of them succeeds.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/link/peer_link.h"
#include "kit/model/deck.h"
#include "kit/model/task_op.h"
#include "kit/wallpaper/wallpaper_image.h"
#include "kit/wire/wire_message.h"

namespace velmora {

class CompanionStore;
class DeviceAdmission;

// What became of a batch of operations.
struct Commit {
    enum class Outcome { Changed, Unchanged, NotSaved };
    Outcome outcome = Outcome::Unchanged;
    // NotSaved: why, in words: "couldn't save state.json: No space left on device".
    std::string failure;

    bool changed() const { return outcome == Outcome::Changed; }
    bool notSaved() const { return outcome == Outcome::NotSaved; }
};

struct CompanionOptions {
    // The time every operation is stamped with.
    std::function<Date()> clock = [] { return Date::now(); };
    // Devices' messages are applied in batches (see Companion), the next one no sooner than
    // this after the previous one was saved and sent.
    std::chrono::milliseconds deviceBatchInterval{50};
};

class Companion final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mcpStatus READ mcpStatus NOTIFY mcpStatusChanged)
    Q_PROPERTY(QString saveFailure READ saveFailure NOTIFY saveFailureChanged)
    Q_PROPERTY(QString discoveryProblem READ discoveryProblem NOTIFY discoveryChanged)

  public:
    // The longer side of a converted picture, in pixels.
    static constexpr std::int64_t kMaxPictureSide = 160;
    // How far ahead of the companion's clock a device's stamp may be, in seconds: clocks set by
    // the network agree within this; a stamp further ahead is taken as now.
    static constexpr double kDeviceClockAllowance = 5;

    // Loads state.json and wallpaper.json, making the state name the picture that is really
    // there. Starts nothing: start() starts the link and the request expiry.
    Companion(CompanionStore& store, DeviceAdmission& admission, PeerLink& link,
              CompanionOptions options = {}, QObject* parent = nullptr);
    ~Companion() override;

    void start();

    const DeckState& state() const { return m_state; }
    // Counts the changes of the state and of the picture since start, so that what is made from
    // them can be kept until the next one.
    std::uint64_t changes() const { return m_changes; }
    const std::optional<WallpaperImage>& wallpaper() const { return m_wallpaper; }
    // The MCP endpoint's status line ("Starting…", "Listening on 127.0.0.1:7878", …).
    QString mcpStatus() const { return m_mcpStatus; }
    void setMcpStatus(const QString& text);
    Date now() const { return m_options.clock(); }
    // How displays on the network find this companion: the link's advertising, as the link last
    // said (DeviceLinkWiring passes it on). discoveryChanged() follows every change.
    const DiscoveryStatus& discovery() const { return m_discovery; }
    void setDiscovery(const DiscoveryStatus& status);
    // Empty unless advertising failed: that displays cannot find this computer, the daemon's
    // reason, and the two ways out (start avahi-daemon, or connect by this computer's address
    // and the port listened on); it resumes by itself once the daemon runs.
    QString discoveryProblem() const;
    // One line for people: "Advertised as "Desk PC"", "Starting…", "Off; …", or the problem.
    QString discoveryText() const;
    // "Couldn't save state.json: No space left on device", one line per file whose last write
    // failed; empty once every file's last write succeeded. saveFailureChanged() follows every
    // change of the text.
    QString saveFailure() const;

    // The only way to change the state: the companion's own operations (made with now() as
    // their stamp), each restamped to win over the stamp it is compared with, committed as one
    // batch. Empty or non-changing batches do nothing at all.
    Commit commitOps(const std::vector<TaskOp>& ops);
    // The same, answering only whether the state changed.
    bool applyOps(const std::vector<TaskOp>& ops) { return commitOps(ops).changed(); }
    // Changes the focus length when the timer is idle.
    Commit setFocusMinutes(std::int64_t minutes);
    Commit startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID);
    Commit pauseFocus();
    Commit stopFocus();

    // Stores and sends a converted picture (converted off the main thread by the panel and the
    // tools), and shows it: one batch of setWallpaper, setLook (picture shown, scene and
    // behind-clock kept) and setMode wallpaper. NotSaved, with nothing changed, when
    // wallpaper.json cannot be written.
    Commit showPicture(const WallpaperImage& image);
    // The fill/fit switch: the same picture (same id) with the other fill, stored and sent again.
    Commit setPictureFill(bool fill);
    // Drops the picture: file, delivery records, wallpaper(absent) to every device, setWallpaper.
    // NotSaved, with the picture kept, when wallpaper.json cannot be removed.
    Commit clearWallpaper();
    // Stores the picture and sends it to every admitted device that lacks it; NotSaved, with
    // nothing changed or sent, when wallpaper.json cannot be written.
    Commit storeWallpaper(const WallpaperImage& image);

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

    // ---- what the peer link reports (DeviceLinkWiring takes it here)

    // A message from a peer; only admitted peers are served.
    void handleMessage(const WireMessage& message, const Peer& peer);
    // The connected peers, after device admission has seen them.
    void handlePeersChanged(const QList<Peer>& peers);

  Q_SIGNALS:
    void stateChanged();
    void wallpaperChanged();
    void mcpStatusChanged();
    void saveFailureChanged();
    void discoveryChanged();
    // An admitted device sent a spoken request.
    void voiceRequested(const velmora::WireMessage::Voice& voice, const velmora::Peer& peer);
    // A device's hello was answered (the picture if it lacked it, then the state); what else
    // it should have (the board, icons) follows.
    void deviceGreeted(const velmora::Peer& peer);
    // An admitted device dismissed the notice `name` (the board's keeper decides).
    void dismissRequested(const std::string& name);

  private:
    enum class Source { Companion, Device };
    Commit commit(const std::vector<TaskOp>& ops, Source source);
    void queueFromDevice(const Peer& peer, const std::vector<TaskOp>& ops, bool hello);
    void applyDeviceBatch();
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
    DiscoveryStatus m_discovery;
    // What each peer was last sent of the picture: its id and fill.
    std::map<Peer, std::pair<Uuid, bool>> m_sentWallpaper;

    // The devices' batch being gathered: their operations in arrival order, who sent them (each
    // once, held until the batch is applied), and who said hello.
    std::vector<TaskOp> m_batchOps;
    std::vector<Peer> m_batchPeers;
    std::vector<Peer> m_batchHellos;
    QTimer m_batchTimer;
    QElapsedTimer m_sinceBatch;  // since the previous batch was applied
};

}  // namespace velmora
