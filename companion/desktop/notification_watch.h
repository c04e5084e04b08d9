#pragma once
// The desktop notifications the person chose, as notices on the board.
//
// NotificationMonitor: a session-bus connection of its own (libdbus, on a thread of its own)
// that becomes a monitor (org.freedesktop.DBus.Monitoring.BecomeMonitor) for the Notify and
// CloseNotification calls to org.freedesktop.Notifications, the server's replies (the id it
// gave) and its NotificationClosed signals. After BecomeMonitor the connection sends nothing:
// messages are popped, never dispatched (dispatching would answer calls). What it sees is read
// into bounded WatchEvents and handed to the main thread through a bounded queue: a flood
// drops the oldest events and counts them, it never grows memory.
//
// NotificationWatch (main thread): the switches (watching on, Quiet, each program seen: allowed
// or not, body or summary only), kept in the companion's settings file under [notifications];
// and what an event does: an allowed program's notification becomes a notice (post), its
// replacement replaces that notice in place, its close takes it off (dismiss). Nothing is
// posted while Quiet is on or the desktop's Do Not Disturb is (GNOME's show-banners false, or
// the notification server's Inhibited property, as KDE's has it), read every few seconds.
// Everything is off on a new installation.
//
// Texts from notifications are untrusted: markup and control characters removed, bounded, and
// never given to a shell or an agent; they go to the person's own displays only.
//
// Ownership: the application owns the watch; the watch owns its monitor.
// Thread: NotificationWatch main only; the monitor's thread is its own.

#include <QObject>
#include <QProcess>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/model/board_json.h"

namespace velmora {

// Limits on what a notification may bring.
inline constexpr std::size_t kMaxWatchedProgramName = 64;    // characters, after cleaning
inline constexpr std::size_t kMaxWatchedRawText = 8 * 1024;  // bytes read of any one string
inline constexpr std::size_t kMaxWatchedPrograms = 200;
inline constexpr std::size_t kMaxWatchQueue = 512;    // events waiting for the main thread
inline constexpr std::size_t kMaxPendingCalls = 256;  // Notify calls waiting for their reply

// One thing seen on the bus, already bounded.
struct WatchEvent {
    enum class Kind {
        Notified,  // a server answered a Notify call: the notification and its id
        Closed,    // CloseNotification(id) or NotificationClosed(id)
        Gone,      // the monitor's connection ended (the bus went away)
    };
    Kind kind = Kind::Notified;
    std::uint32_t id = 0;
    std::uint32_t replacesId = 0;
    std::string appName;  // raw (bounded), cleaned by the watch
    std::string summary;
    std::string body;
    std::string category;
    int urgency = 1;  // 0 low, 1 normal, 2 critical
};

// Text from a notification as the board may show it: markup tags removed and the five
// entities read, control, format and bidirectional characters removed, white space collapsed,
// trimmed, at most `maxCharacters` characters (cut at a character).
std::string cleanNotificationText(std::string_view raw, std::size_t maxCharacters);
// The built-in icon for a notification: from its category ("email.arrived" → mail, "im.*" →
// chat, "call.*" → phone, …), else from the program's name, else bell.
std::string notificationIcon(std::string_view category, std::string_view appName);
// The notice's name for a program's notification of this server id: "desktop-APP-ID", APP
// reduced to the characters names may hold.
std::string notificationNoticeName(std::string_view appName, std::uint32_t id);

// A program that notified, and what the person chose for it.
struct WatchedProgram {
    std::string name;  // cleaned app_name
    bool allowed = false;
    bool body = false;  // show the body too, not only the summary
    bool operator==(const WatchedProgram&) const = default;
};

struct WatchSettings {
    bool notifications = false;            // watching at all
    bool quiet = false;                    // the companion's own Do Not Disturb
    std::vector<WatchedProgram> programs;  // in order of first notification, at most 200
    bool operator==(const WatchSettings&) const = default;
};

// The notice a notification becomes for a program, with the summary (and the body when the
// person chose it); null when nothing in it is left to show.
std::optional<NoticeRequest> noticeForNotification(const WatchEvent& event,
                                                   const WatchedProgram& program);

// Reads [notifications] of the settings file; missing or unreadable values are off.
WatchSettings loadWatchSettings(const QString& file);
// False when the file could not be written.
bool saveWatchSettings(const QString& file, const WatchSettings& settings);

class NotificationMonitor {
  public:
    // `wake` is called on the monitor's thread when the queue stops being empty.
    NotificationMonitor(std::string address, std::function<void()> wake);
    ~NotificationMonitor();  // stops and joins the thread
    NotificationMonitor(const NotificationMonitor&) = delete;
    NotificationMonitor& operator=(const NotificationMonitor&) = delete;

    // Everything queued since the last call.
    std::vector<WatchEvent> take();
    // Events dropped because the queue was full, since the start.
    std::uint64_t dropped() const { return m_dropped.load(); }
    // Empty while it runs; why it stopped or could not start otherwise.
    std::string failure() const;
    // Whether the connection is a monitor now (for tests that must not notify before).
    bool monitoring() const { return m_monitoring.load(); }

  private:
    void run();
    void push(WatchEvent event);
    void fail(std::string why);

    std::string m_address;
    std::function<void()> m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_monitoring{false};
    std::atomic<std::uint64_t> m_dropped{0};
    mutable std::mutex m_mutex;
    std::deque<WatchEvent> m_queue;
    std::string m_failure;
    std::thread m_thread;
};

struct NotificationWatchOptions {
    // The settings file; empty: the companion's (companionSettingsFile()).
    QString settingsFile;
    // The session bus's address; empty: DBUS_SESSION_BUS_ADDRESS.
    QString busAddress;
    // What an allowed notification and a close do (BoardKeeper::notify and dismiss).
    std::function<void(NoticeRequest, const std::string& source)> post;
    std::function<void(const std::string& name)> dismiss;
    // Read the desktop's Do Not Disturb (gsettings, the server's Inhibited property).
    bool readDesktopDoNotDisturb = true;
};

class NotificationWatch final : public QObject {
    Q_OBJECT
  public:
    explicit NotificationWatch(NotificationWatchOptions options, QObject* parent = nullptr);
    ~NotificationWatch() override;

    const WatchSettings& settings() const { return m_settings; }
    bool monitoring() const { return m_monitor && m_monitor->monitoring(); }
    // Empty when watching works or is off; otherwise why it does not.
    std::string problem() const;
    bool desktopDoNotDisturb() const { return m_desktopQuiet; }

    // The switches. Each is saved first: nothing changes when the save fails (the sentence
    // says so). allow/deny of a program not seen yet remembers it.
    Result<std::string, std::string> setWatching(bool on);
    Result<std::string, std::string> setQuiet(bool on);
    Result<std::string, std::string> allow(const std::string& program, bool body);
    Result<std::string, std::string> deny(const std::string& program);
    // "velmora watch": what is on and the programs seen.
    std::string describe() const;

    // What one event does; public for the tests of the rules without a bus.
    void handle(const WatchEvent& event);

  Q_SIGNALS:
    void settingsChanged();

  private:
    Result<std::string, std::string> change(WatchSettings next, std::string sentence);
    void apply();
    void drain();
    void pollDesktop();
    WatchedProgram* remember(const std::string& name);

    NotificationWatchOptions m_options;
    WatchSettings m_settings;
    std::unique_ptr<NotificationMonitor> m_monitor;
    std::atomic<bool> m_drainQueued{false};
    // The notices this watch posted: the server's id, the program and the notice's name, so
    // that a close or a deny finds them.
    struct Posted {
        std::uint32_t id = 0;
        std::string program;
        std::string name;
    };
    std::vector<Posted> m_posted;
    bool m_desktopQuiet = false;
    bool m_gnomeQuiet = false;
    bool m_serverQuiet = false;
    QTimer m_poll;
    QProcess* m_gsettings = nullptr;
    bool m_settingsDirty = false;  // a program was remembered; saved with the next change
    QTimer m_saveLater;
};

}  // namespace velmora
