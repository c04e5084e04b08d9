/*
 * Mirrors the desktop's notifications to the displays by listening on the session bus.
 * NotificationMonitor runs a thread with its own libdbus connection, pairs each Notify call with
 * the reply that carries its id, and queues events under a mutex. NotificationWatch is woken
 * through a queued call, drains the queue on its own thread, filters by program and quiet state,
 * and posts or dismisses through the callbacks in its options. m_posted ties server ids to notice
 * names, so that a close or a replacement finds its notice. Changed settings take effect only
 * after they were saved.
 */
#include "companion/desktop/notification_watch.h"

#include <dbus/dbus.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>
#include <QSettings>
#include <algorithm>
#include <array>

#include "kit/link/program_folders.h"
#include "kit/model/json_support.h"

namespace velmora {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";

// Asked before the category check in cleanNotificationText: tab, newline and U+0085 are control
// characters, and would otherwise be dropped and glue two words together.
bool isSpaceLike(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029 ||
           c == 0x85 || QChar::isSpace(c);
}

// Removes "<…>" tags (a '<' without its '>' stays as text) and reads &amp; &lt; &gt; &quot; &apos;.
std::string withoutMarkup(std::string_view raw) {
    std::string out;
    // The result is never longer than the input, since a tag or an entity of several bytes becomes
    // a single one.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
            const auto close = raw.find('>', i + 1);
            if (close != std::string_view::npos) {
                // A tag becomes a space, so that two words parted only by a line-break tag do not
                // run together. Surplus spaces are folded later by cleanNotificationText.
                out += ' ';
                // Stops on the '>' itself; the loop's ++i steps past it.
                i = close;
                continue;
            }
        }
        if (c == '&') {
            static constexpr std::array<std::pair<std::string_view, char>, 5> entities{
                {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
            bool read = false;
            // The output is not scanned again, so each entity is decoded once: "&amp;lt;" becomes
            // "&lt;" and not "<".
            for (const auto& [entity, value] : entities) {
                if (raw.substr(i, entity.size()) == entity) {
                    out += value;
                    // For "&lt;" at index 10, i becomes 13 and the loop's ++i goes on at 14, just
                    // after the ';'.
                    i += entity.size() - 1;
                    read = true;
                    break;
                }
            }
            if (read)
                continue;
        }
        out += c;
    }
    return out;
}

// A D-Bus string, at most kMaxWatchedRawText bytes, cut at a character.
std::string bounded(const char* text) {
    if (!text)
        return {};
    std::string_view view(text);
    if (view.size() > kMaxWatchedRawText) {
        // view[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx)
        // the cut would split a character, so it moves back to that character's first byte. A
        // three-byte character that starts one byte before the limit is dropped whole.
        std::size_t end = kMaxWatchedRawText;
        while (end > 0 && (static_cast<unsigned char>(view[end]) & 0xC0) == 0x80)
            --end;
        view = view.substr(0, end);
    }
    return std::string(view);
}

}  // namespace

// Turns untrusted text into one plain line of at most maxCharacters code points, not bytes: markup
// out, whitespace runs folded to one space, invisible and undecodable characters dropped. The
// result can be empty, and the callers check for that.
std::string cleanNotificationText(std::string_view raw, std::size_t maxCharacters) {
    // This cut counts bytes and may split a character or a tag. The broken rest of a character
    // decodes to U+FFFD, which the loop below drops.
    const std::string plain =
        withoutMarkup(raw.substr(0, std::min(raw.size(), kMaxWatchedRawText)));
    const QList<uint> points = QString::fromUtf8(plain.data(), qsizetype(plain.size())).toUcs4();
    std::u32string out;
    bool space = false;
    for (const uint point : points) {
        const auto c = static_cast<char32_t>(point);
        if (isSpaceLike(c)) {
            // A space is only noted here and written when a visible character follows. So leading
            // and trailing whitespace vanish: "  a \n b " gives "a b".
            space = !out.empty();
            continue;
        }
        const auto category = QChar::category(c);
        // Control, format (bidirectional overrides, zero-width), unassigned, private use and
        // the replacement of bytes that were not UTF-8.
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Other_NotAssigned || category == QChar::Other_PrivateUse ||
            category == QChar::Other_Surrogate || c == 0xFFFD)
            continue;
        // The noted space counts together with the character after it, so the text never ends in a
        // space. With a limit of 3, "ab c" needs 2 + 1 + 1 = 4 and stays "ab".
        if (out.size() + (space ? 1 : 0) + 1 > maxCharacters)
            break;
        if (space)
            out += U' ';
        space = false;
        out += c;
    }
    return QString::fromUcs4(out.data(), qsizetype(out.size())).toStdString();
}

// The category that the sender declares decides first, by prefix, so "email.arrived" gives "mail".
// Only when no prefix fits is the program's name searched for known words; "bell" is the last
// resort.
std::string notificationIcon(std::string_view category, std::string_view appName) {
    const auto startsWith = [&](std::string_view prefix) { return category.starts_with(prefix); };
    if (startsWith("email"))
        return "mail";
    if (startsWith("im"))
        return "chat";
    if (startsWith("call"))
        return "phone";
    if (startsWith("transfer"))
        return "download";
    if (startsWith("device"))
        return "plug";
    if (startsWith("network"))
        return "wifi";
    if (startsWith("presence"))
        return "chat";
    QString app = QString::fromUtf8(appName.data(), qsizetype(appName.size())).toLower();
    struct Word {
        const char* word;
        const char* icon;
    };
    // The words match anywhere in the lowercased name and the first hit in this order wins:
    // "Battery Timer" gives "timer", because that row stands before "battery". A new word must be
    // placed with this in mind.
    static constexpr Word kWords[] = {
        {"mail", "mail"},         {"thunderbird", "mail"},  {"evolution", "mail"},
        {"geary", "mail"},        {"chat", "chat"},         {"signal", "chat"},
        {"telegram", "chat"},     {"slack", "chat"},        {"discord", "chat"},
        {"element", "chat"},      {"matrix", "chat"},       {"message", "chat"},
        {"whatsapp", "chat"},     {"teams", "chat"},        {"phone", "phone"},
        {"call", "phone"},        {"calendar", "calendar"}, {"clock", "clock"},
        {"alarm", "clock"},       {"timer", "timer"},       {"music", "music"},
        {"spotify", "music"},     {"battery", "battery"},   {"power", "battery"},
        {"download", "download"}, {"update", "download"},   {"git", "git"},
        {"build", "build"},
    };
    for (const Word& word : kWords)
        if (app.contains(QLatin1String(word.word)))
            return word.icon;
    return "bell";
}

// Builds a name that is the same each time for the same program and id: "My App" with id 7 gives
// "desktop-My_App-7". It works on bytes, so a two-byte letter becomes two underscores. The longest
// result is 8 + 40 + 1 + 10 = 59 characters.
std::string notificationNoticeName(std::string_view appName, std::uint32_t id) {
    std::string app;
    for (const char c : appName) {
        if (app.size() >= 40)
            break;
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        app += fits ? c : '_';
    }
    if (app.empty())
        app = "app";
    return "desktop-" + app + "-" + std::to_string(id);
}

std::optional<NoticeRequest> noticeForNotification(const WatchEvent& event,
                                                   const WatchedProgram& program) {
    // The notice's text is the summary, then ": " and the body if the person allowed the body for
    // this program. With neither left after cleaning, the program's name stands in.
    std::string text = cleanNotificationText(event.summary, board_limits::kMaxTextLength);
    if (program.body) {
        const std::string body = cleanNotificationText(event.body, board_limits::kMaxTextLength);
        if (!body.empty())
            text = text.empty() ? body : text + ": " + body;
    }
    if (text.empty())
        text = program.name;
    // Cut again to the board's limit, at a character.
    text = cleanNotificationText(text, board_limits::kMaxTextLength);
    if (text.empty())
        return std::nullopt;
    json::Json body = json::Json::object();
    // Uses the remembered program name, not event.appName, so the notice name is built from the
    // cleaned form.
    body["name"] = notificationNoticeName(program.name, event.id);
    body["text"] = text;
    body["icon"] = notificationIcon(event.category, program.name);
    // Urgency 0 gives "low", 1 "normal" and 2 "urgent".
    body["priority"] = event.urgency >= 2 ? "urgent" : event.urgency == 0 ? "low" : "normal";
    auto read = readNoticeRequest(body);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

// ---- the settings

WatchSettings loadWatchSettings(const QString& file) {
    // Missing keys read as false, so without an explicit entry nothing is watched and no program
    // is allowed.
    QSettings settings(file, QSettings::IniFormat);
    WatchSettings out;
    settings.beginGroup(QStringLiteral("notifications"));
    out.notifications = settings.value(QStringLiteral("watch"), false).toBool();
    out.quiet = settings.value(QStringLiteral("quiet"), false).toBool();
    // The cap applies to entries read, so nameless or repeated ones that are skipped below still
    // use up a place.
    const int count = std::min<int>(settings.beginReadArray(QStringLiteral("programs")),
                                    int(kMaxWatchedPrograms));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        WatchedProgram program;
        // Names go through the same cleaning as those from the bus, since handle() finds a program
        // by exact comparison. The cut to 1024 keeps an oversized value from being converted in
        // full.
        program.name = cleanNotificationText(
            settings.value(QStringLiteral("name")).toString().left(1024).toStdString(),
            kMaxWatchedProgramName);
        program.allowed = settings.value(QStringLiteral("allowed"), false).toBool();
        program.body = settings.value(QStringLiteral("body"), false).toBool();
        if (program.name.empty())
            continue;
        // Of two entries with the same name the first one counts, which keeps names unique in the
        // list.
        if (std::any_of(out.programs.begin(), out.programs.end(),
                        [&](const WatchedProgram& p) { return p.name == program.name; }))
            continue;
        out.programs.push_back(std::move(program));
    }
    settings.endArray();
    settings.endGroup();
    return out;
}

bool saveWatchSettings(const QString& file, const WatchSettings& watch) {
    QSettings settings(file, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("notifications"));
    settings.setValue(QStringLiteral("watch"), watch.notifications);
    settings.setValue(QStringLiteral("quiet"), watch.quiet);
    // The old array goes first. Otherwise a list that shrinks from 5 programs to 3 would leave the
    // keys of entries 4 and 5 in the file.
    settings.remove(QStringLiteral("programs"));
    settings.beginWriteArray(QStringLiteral("programs"), int(watch.programs.size()));
    for (std::size_t i = 0; i < watch.programs.size(); ++i) {
        settings.setArrayIndex(int(i));
        settings.setValue(QStringLiteral("name"), QString::fromStdString(watch.programs[i].name));
        settings.setValue(QStringLiteral("allowed"), watch.programs[i].allowed);
        settings.setValue(QStringLiteral("body"), watch.programs[i].body);
    }
    settings.endArray();
    settings.endGroup();
    // Writes now, so that status() tells whether the file really took the settings; change()
    // relies on this answer.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// ---- the monitor

NotificationMonitor::NotificationMonitor(std::string address, std::function<void()> wake)
    : m_address(std::move(address)), m_wake(std::move(wake)) {
    // Thread support in libdbus is set up before the thread makes its first call. The thread
    // starts in the body, once all members that run() uses exist.
    dbus_threads_init_default();
    m_thread = std::thread([this] { run(); });
}

NotificationMonitor::~NotificationMonitor() {
    // run() looks at m_stop between reads of at most 100 ms. While it is still connecting, the
    // join lasts as long as the blocking calls there; BecomeMonitor alone may take 5 seconds.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

// Moves the whole queue out under the lock. Leaving it empty is part of the contract with push(),
// which wakes only on the step from empty to not empty.
std::vector<WatchEvent> NotificationMonitor::take() {
    std::lock_guard lock(m_mutex);
    std::vector<WatchEvent> out(std::make_move_iterator(m_queue.begin()),
                                std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    return out;
}

std::string NotificationMonitor::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void NotificationMonitor::push(WatchEvent event) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        // A reader that falls behind loses the oldest events, not the newest, and the queue stays
        // bounded. m_dropped counts the losses.
        if (m_queue.size() >= kMaxWatchQueue) {
            m_queue.pop_front();
            ++m_dropped;
        }
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(event));
    }
    // One wake covers a burst, since take() fetches everything queued by then. It is called after
    // the lock is released, so a wake function that calls take() directly does not deadlock on
    // m_mutex.
    if (wasEmpty && m_wake)
        m_wake();
}

// Call it before pushing the Gone event: the watch reads this reason through problem() when it
// handles that event.
void NotificationMonitor::fail(std::string why) {
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(why);
    }
    m_monitoring = false;
}

namespace {

WatchEvent goneEvent() {
    WatchEvent event;
    event.kind = WatchEvent::Kind::Gone;
    return event;
}

// A Notify call waiting for its reply. The server chooses the notification's id and names it only
// in the reply, so the content has to be kept until then. Serials are unique per sender only,
// which is why both are stored.
struct PendingCall {
    std::string sender;
    std::uint32_t serial = 0;
    WatchEvent event;
};

// Moves on to the next argument only when the type fits. The text is copied, since libdbus's
// pointer is good only as long as the message.
std::optional<std::string> readString(DBusMessageIter& it) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    dbus_message_iter_next(&it);
    return bounded(text);
}

std::optional<std::uint32_t> readUint(DBusMessageIter& it) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&it, &value);
    dbus_message_iter_next(&it);
    return value;
}

// Notify(s app_name, u replaces_id, s app_icon, s summary, s body, as actions, a{sv} hints,
// i expire_timeout): what the watch needs of it.
std::optional<WatchEvent> readNotify(DBusMessage* message) {
    // The first five arguments are required and a message without them is refused. Actions and
    // hints may be missing; the event then keeps its default urgency and category.
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return std::nullopt;
    WatchEvent event;
    // Each read advances the iterator, so these lines must stay in the order of the signature. The
    // icon is read only to step over it.
    auto app = readString(it);
    auto replaces = readUint(it);
    auto icon = readString(it);
    auto summary = readString(it);
    auto body = readString(it);
    if (!app || !replaces || !icon || !summary || !body)
        return std::nullopt;
    event.appName = std::move(*app);
    event.replacesId = *replaces;
    event.summary = std::move(*summary);
    event.body = std::move(*body);
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY)
        dbus_message_iter_next(&it);  // actions
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY &&
        dbus_message_iter_get_element_type(&it) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter hints;
        dbus_message_iter_recurse(&it, &hints);
        // Images and other large hints are skipped unread; only the first 256 entries count.
        for (int n = 0; n < 256 && dbus_message_iter_get_arg_type(&hints) == DBUS_TYPE_DICT_ENTRY;
             ++n, dbus_message_iter_next(&hints)) {
            // An entry is a string key followed by a variant. One of another shape is skipped
            // alone and the rest are still read.
            DBusMessageIter entry;
            dbus_message_iter_recurse(&hints, &entry);
            if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
                continue;
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
                continue;
            DBusMessageIter value;
            dbus_message_iter_recurse(&entry, &value);
            const int type = dbus_message_iter_get_arg_type(&value);
            if (std::string_view(key) == "urgency" && type == DBUS_TYPE_BYTE) {
                unsigned char urgency = 1;
                dbus_message_iter_get_basic(&value, &urgency);
                // Values above 2 count as 2, so a byte of 200 is treated as critical.
                event.urgency = std::min<int>(urgency, 2);
            } else if (std::string_view(key) == "category" && type == DBUS_TYPE_STRING) {
                const char* category = nullptr;
                dbus_message_iter_get_basic(&value, &category);
                // notificationIcon looks only at the start of the category, so 64 bytes are
                // plenty.
                event.category = bounded(category).substr(0, 64);
            }
        }
    }
    return event;
}

// D-Bus allows a method call without an interface; the pointer is null then and the message does
// not match.
bool is(DBusMessage* message, const char* member) {
    const char* interface = dbus_message_get_interface(message);
    const char* name = dbus_message_get_member(message);
    return interface && name && std::string_view(interface) == kNotifications &&
           std::string_view(name) == member;
}

}  // namespace

// The thread's whole life: connect, register, become a monitor, then read until stopped or cut
// off. Each early exit stores its reason with fail() before it pushes Gone. A requested stop
// pushes no Gone event, because the owner already knows.
void NotificationMonitor::run() {
    DBusError error;
    dbus_error_init(&error);
    // A private connection, because one that has become a monitor may no longer send; sharing it
    // would break other users of libdbus in this process.
    DBusConnection* connection = dbus_connection_open_private(m_address.c_str(), &error);
    if (!connection) {
        fail(std::string("The session bus cannot be reached: ") +
             (error.message ? error.message : "no reason given"));
        dbus_error_free(&error);
        push(goneEvent());
        return;
    }
    // libdbus can end the whole process when a bus connection drops. Here a lost bus only ends the
    // loop below.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // A private connection must be closed explicitly before its last reference is given up.
    const auto closeConnection = [&] {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    };
    // Registering says Hello to the bus and obtains the unique name; the bus accepts no other call
    // before that.
    if (!dbus_bus_register(connection, &error)) {
        fail(std::string("The session bus refused the connection: ") +
             (error.message ? error.message : "no reason given"));
        dbus_error_free(&error);
        closeConnection();
        push(goneEvent());
        return;
    }
    // What the monitor sees: the calls to the notification server, its replies and errors
    // (by its well-known name), and its closed signal.
    const char* rules[] = {
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
        "type='method_call',interface='org.freedesktop.Notifications',member='CloseNotification'",
        "type='method_return',sender='org.freedesktop.Notifications'",
        "type='error',sender='org.freedesktop.Notifications'",
        "type='signal',interface='org.freedesktop.Notifications',member='NotificationClosed'",
    };
    // For an array of strings libdbus wants the address of a pointer to the first element, hence
    // this extra variable.
    const char** ruleList = rules;
    dbus_uint32_t flags = 0;
    DBusMessage* become =
        dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    // BecomeMonitor takes the match rules and a flags word, which has to be 0.
    if (!become || !dbus_message_append_args(become, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &ruleList,
                                             int(std::size(rules)), DBUS_TYPE_UINT32, &flags,
                                             DBUS_TYPE_INVALID)) {
        if (become)
            dbus_message_unref(become);
        fail("Out of memory while asking to watch the session bus.");
        closeConnection();
        push(goneEvent());
        return;
    }
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, become, 5000, &error);
    // The request is released before the reply is looked at, so that both outcomes are covered.
    dbus_message_unref(become);
    if (!reply) {
        fail(std::string("The session bus does not let this program watch notifications: ") +
             (error.message ? error.message : "no reason given"));
        dbus_error_free(&error);
        closeConnection();
        push(goneEvent());
        return;
    }
    dbus_message_unref(reply);
    m_monitoring = true;

    // From here on the connection only reads: messages are popped, never dispatched.
    std::deque<PendingCall> pending;
    bool disconnected = false;
    while (!m_stop && !disconnected) {
        // Waits at most 100 ms for traffic, which bounds how long a stop goes unnoticed. It
        // returns false once the connection is closed.
        if (!dbus_connection_read_write(connection, 100)) {
            disconnected = true;
            break;
        }
        // Empties the incoming queue before the next read. Every popped message belongs to this
        // loop and is released once, either at the end of the body or just before the break.
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            const int type = dbus_message_get_type(message);
            // libdbus itself puts this signal in the queue when the connection is lost; it does
            // not come from the bus.
            if (type == DBUS_MESSAGE_TYPE_SIGNAL &&
                dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                dbus_message_unref(message);
                disconnected = true;
                break;
            }
            if (type == DBUS_MESSAGE_TYPE_METHOD_CALL && is(message, "Notify")) {
                if (auto event = readNotify(message)) {
                    const char* sender = dbus_message_get_sender(message);
                    // Calls whose replies never come must not pile up, so the oldest is given up.
                    // If its reply does arrive later, it matches nothing and is ignored.
                    if (pending.size() >= kMaxPendingCalls)
                        pending.pop_front();
                    pending.push_back({sender ? sender : "", dbus_message_get_serial(message),
                                       std::move(*event)});
                }
            } else if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
                const char* destination = dbus_message_get_destination(message);
                const std::uint32_t serial = dbus_message_get_reply_serial(message);
                // A reply is addressed to the caller and repeats the call's serial. A call from
                // ":1.42" with serial 7 is answered by a message to ":1.42" with reply serial 7;
                // another program's serial 7 does not match.
                const auto call = std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
                    return p.serial == serial && destination && p.sender == destination;
                });
                if (call != pending.end()) {
                    DBusMessageIter it;
                    // Only a successful reply yields an event. An error means that no notification
                    // was made, so the waiting call is just forgotten below.
                    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                        dbus_message_iter_init(message, &it)) {
                        if (auto id = readUint(it)) {
                            WatchEvent event = std::move(call->event);
                            event.kind = WatchEvent::Kind::Notified;
                            event.id = *id;
                            push(std::move(event));
                        }
                    }
                    pending.erase(call);
                }
            } else if ((type == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                        is(message, "CloseNotification")) ||
                       (type == DBUS_MESSAGE_TYPE_SIGNAL && is(message, "NotificationClosed"))) {
                // Both the close request and the closed signal have the id as their first
                // argument. One closing can produce both; the second finds nothing in m_posted and
                // has no effect.
                DBusMessageIter it;
                if (dbus_message_iter_init(message, &it)) {
                    if (auto id = readUint(it)) {
                        WatchEvent event;
                        event.kind = WatchEvent::Kind::Closed;
                        event.id = *id;
                        push(std::move(event));
                    }
                }
            }
            dbus_message_unref(message);
        }
    }
    closeConnection();
    // Reached with disconnected false when the destructor asked for the stop; then there is no
    // failure to report.
    if (disconnected) {
        fail("The session bus went away.");
        push(goneEvent());
    }
}

}  // namespace velmora

// ---- the watch

namespace velmora {

namespace {

// Bounds the records in m_posted, not the number of notices on the board.
constexpr std::size_t kMaxPostedNotices = 64;

std::string onOff(bool on) {
    return on ? "on" : "off";
}

}  // namespace

NotificationWatch::NotificationWatch(NotificationWatchOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    // Empty options stand for the companion's own settings file and the session bus from the
    // environment; a caller can name others.
    if (m_options.settingsFile.isEmpty())
        m_options.settingsFile = companionSettingsFile();
    if (m_options.busAddress.isEmpty())
        m_options.busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    m_settings = loadWatchSettings(m_options.settingsFile);
    m_poll.setInterval(3000);
    connect(&m_poll, &QTimer::timeout, this, &NotificationWatch::pollDesktop);
    // Programs seen for the first time are saved together, not one write per notification.
    m_saveLater.setSingleShot(true);
    // remember() does not restart a running timer, so the write comes about a second after the
    // first new program even while more keep arriving.
    m_saveLater.setInterval(1000);
    connect(&m_saveLater, &QTimer::timeout, this, [this] {
        // change() may have written the whole list in the meantime, and then there is nothing left
        // to save.
        if (!m_settingsDirty)
            return;
        // After a failure the flag stays set, so the next new program or the destructor tries
        // again.
        if (saveWatchSettings(m_options.settingsFile, m_settings))
            m_settingsDirty = false;
        else
            qWarning().noquote() << "velmora: the programs that notified cannot be saved to"
                                 << m_options.settingsFile << "(tried again with the next one)";
    });
    apply();
}

NotificationWatch::~NotificationWatch() {
    // The monitor goes first: its destructor joins the thread, so no wake can reach this object
    // while the rest is taken down.
    m_monitor.reset();
    // The delayed save will not fire any more, so programs seen in the last second are written
    // here.
    if (m_settingsDirty)
        (void)saveWatchSettings(m_options.settingsFile, m_settings);
}

// An empty string means no known problem. With watching off there is none to report, whatever
// happened before.
std::string NotificationWatch::problem() const {
    if (!m_settings.notifications)
        return {};
    if (m_options.busAddress.isEmpty())
        return "There is no session bus (DBUS_SESSION_BUS_ADDRESS is not set).";
    return m_monitor ? m_monitor->failure() : std::string();
}

// Brings the monitor, the posted notices and the desktop poll in line with m_settings. Repeated
// calls are fine, as each part starts only if it is not running. A monitor that failed is still
// held, so switching off and then on is what creates a new one.
void NotificationWatch::apply() {
    if (m_settings.notifications && !m_monitor && !m_options.busAddress.isEmpty()) {
        m_monitor =
            std::make_unique<NotificationMonitor>(m_options.busAddress.toStdString(), [this] {
                // The wake function runs on the monitor's thread. The queued call moves the work
                // to this object's thread, where m_settings and m_posted are used without a lock.
                QMetaObject::invokeMethod(
                    this, [this] { drain(); }, Qt::QueuedConnection);
            });
    } else if (!m_settings.notifications && m_monitor) {
        // Waits for the thread to end and discards the events that nobody took.
        m_monitor.reset();
    }
    if (!m_settings.notifications || m_settings.quiet) {
        // Off and Quiet take down what it put up.
        for (const Posted& posted : m_posted)
            if (m_options.dismiss)
                m_options.dismiss(posted.name);
        m_posted.clear();
    }
    if (m_settings.notifications && m_options.readDesktopDoNotDisturb) {
        // The first question is asked at once, so the Do Not Disturb state does not wait for the
        // first 3-second tick.
        if (!m_poll.isActive()) {
            m_poll.start();
            pollDesktop();
        }
    } else {
        m_poll.stop();
        // Forgets the last answers; otherwise an old "quiet" would hold back notices after
        // watching is switched on again.
        m_desktopQuiet = m_gnomeQuiet = m_serverQuiet = false;
    }
}

void NotificationWatch::drain() {
    // A queued wake can arrive after apply() has dropped the monitor.
    if (!m_monitor)
        return;
    for (const WatchEvent& event : m_monitor->take())
        handle(event);
}

// Finds the program or adds it as not allowed, which is how it comes to be listed for the person
// to choose. The pointer leads into m_settings.programs and holds only until that list changes; it
// is null when the list is full of allowed programs.
WatchedProgram* NotificationWatch::remember(const std::string& name) {
    auto& programs = m_settings.programs;
    const auto found = std::find_if(programs.begin(), programs.end(),
                                    [&](const WatchedProgram& p) { return p.name == name; });
    if (found != programs.end())
        return &*found;
    if (programs.size() >= kMaxWatchedPrograms) {
        // The oldest that is not allowed makes room; when every one is allowed, a new program
        // is not remembered (and not shown).
        const auto unchosen = std::find_if(programs.begin(), programs.end(),
                                           [](const WatchedProgram& p) { return !p.allowed; });
        if (unchosen == programs.end())
            return nullptr;
        programs.erase(unchosen);
    }
    programs.push_back({name, false, false});
    m_settingsDirty = true;
    if (!m_saveLater.isActive())
        m_saveLater.start();
    Q_EMIT settingsChanged();
    return &programs.back();
}

// Decides what one event does to the displays. The switch is checked again here, for events that
// were still on their way when watching was turned off.
void NotificationWatch::handle(const WatchEvent& event) {
    if (!m_settings.notifications)
        return;
    if (event.kind == WatchEvent::Kind::Gone) {
        // The bus went away or refused the monitor; the next switch on tries again.
        qWarning().noquote() << "velmora: not watching the desktop's notifications:"
                             << QString::fromStdString(problem());
        return;
    }
    if (event.kind == WatchEvent::Kind::Closed) {
        // Most ids closed on the desktop may never have been shown here; without a record there is
        // nothing to dismiss.
        const auto posted = std::find_if(m_posted.begin(), m_posted.end(),
                                         [&](const Posted& p) { return p.id == event.id; });
        if (posted != m_posted.end()) {
            if (m_options.dismiss)
                m_options.dismiss(posted->name);
            m_posted.erase(posted);
        }
        return;
    }
    const std::string app = cleanNotificationText(event.appName, kMaxWatchedProgramName);
    // Programs that send no usable name share the one entry "unknown" and are allowed or denied
    // together.
    const std::string name = app.empty() ? std::string("unknown") : app;
    const WatchedProgram* program = remember(name);
    // This comes after remember(), so a program is listed even while it may not show. The
    // desktop's own quiet state only holds back new notices; those already up stay, unlike with
    // setQuiet.
    if (!program || !program->allowed || m_settings.quiet || m_desktopQuiet)
        return;
    auto request = noticeForNotification(event, *program);
    if (!request)
        return;
    // A replacement the server gave a new id: the old notice goes.
    if (event.replacesId != 0 && event.replacesId != event.id) {
        const auto old = std::find_if(m_posted.begin(), m_posted.end(),
                                      [&](const Posted& p) { return p.id == event.replacesId; });
        if (old != m_posted.end()) {
            if (m_options.dismiss)
                m_options.dismiss(old->name);
            m_posted.erase(old);
        }
    }
    // Copied now, because the request is moved into post() at the end.
    const std::string noticeName = *request->name;
    // Keeps at most one record per id, so a later Closed event finds the current notice.
    std::erase_if(m_posted, [&](const Posted& p) { return p.id == event.id; });
    // The oldest record makes room; this drops only the link from id to notice and dismisses
    // nothing.
    if (m_posted.size() >= kMaxPostedNotices)
        m_posted.erase(m_posted.begin());
    m_posted.push_back({event.id, name, noticeName});
    // The source names the program, so entries on the board can be told apart by where they came
    // from.
    if (m_options.post)
        m_options.post(std::move(*request), "desktop:" + name);
}

// The common path of all setters: save the complete next state, and only then adopt it. If the
// write fails, m_settings and the running watch are as before.
Result<std::string, std::string> NotificationWatch::change(WatchSettings next,
                                                           std::string sentence) {
    if (!saveWatchSettings(m_options.settingsFile, next))
        return unexpected("The settings file " + m_options.settingsFile.toStdString() +
                          " cannot be written; nothing changed.");
    m_settings = std::move(next);
    // next began as a copy of m_settings, so programs that were waiting for the delayed save have
    // just been written too.
    m_settingsDirty = false;
    apply();
    Q_EMIT settingsChanged();
    return sentence;
}

Result<std::string, std::string> NotificationWatch::setWatching(bool on) {
    WatchSettings next = m_settings;
    next.notifications = on;
    return change(std::move(next), on ? "Watching the desktop's notifications; only the programs "
                                        "you allow show (velmora watch allow APP)."
                                      : "Not watching the desktop's notifications.");
}

Result<std::string, std::string> NotificationWatch::setQuiet(bool on) {
    // Each setter works on a copy, so a refused change leaves no trace in the settings in use.
    WatchSettings next = m_settings;
    next.quiet = on;
    return change(std::move(next),
                  on ? "Quiet: no notification reaches the displays." : "Quiet is off.");
}

Result<std::string, std::string> NotificationWatch::allow(const std::string& given, bool body) {
    const std::string name = cleanNotificationText(given, kMaxWatchedProgramName);
    // A name that cleaning would alter is refused, not silently corrected: " Signal" with its
    // leading space fails, since "Signal" differs from what was given. An accepted name therefore
    // has the form that handle() looks for.
    if (name.empty() || name != given)
        return unexpected(
            std::string("A program's name is 1 to 64 characters without control "
                        "characters or markup."));
    WatchSettings next = m_settings;
    auto found = std::find_if(next.programs.begin(), next.programs.end(),
                              [&](const WatchedProgram& p) { return p.name == name; });
    // A program can be allowed before it has ever notified. In a full list the first one that is
    // not allowed gives way, as in remember().
    if (found == next.programs.end()) {
        if (next.programs.size() >= kMaxWatchedPrograms) {
            const auto unchosen = std::find_if(next.programs.begin(), next.programs.end(),
                                               [](const WatchedProgram& p) { return !p.allowed; });
            if (unchosen == next.programs.end())
                return unexpected("Already " + std::to_string(kMaxWatchedPrograms) +
                                  " programs are allowed; deny one first.");
            next.programs.erase(unchosen);
        }
        next.programs.push_back({name, false, false});
        // push_back may move the vector's storage, so the iterator is taken anew.
        found = next.programs.end() - 1;
    }
    found->allowed = true;
    // Also set when the program was allowed already, so a second call can switch its text on or
    // off.
    found->body = body;
    std::string sentence = "Notifications of \"" + name + "\" show on the displays" +
                           (body ? ", with their text." : ", their summary only.");
    // The permission is stored even while watching is off and counts from the next switch on.
    if (!next.notifications)
        sentence += " Watching is off: velmora watch notifications on.";
    return change(std::move(next), sentence);
}

Result<std::string, std::string> NotificationWatch::deny(const std::string& given) {
    const std::string name = cleanNotificationText(given, kMaxWatchedProgramName);
    WatchSettings next = m_settings;
    const auto found = std::find_if(next.programs.begin(), next.programs.end(),
                                    [&](const WatchedProgram& p) { return p.name == name; });
    if (found == next.programs.end())
        return unexpected("No program \"" + name + "\" has notified; velmora watch lists them.");
    // The entry itself stays, so the program remains listed and can be allowed again.
    found->allowed = false;
    found->body = false;
    auto done = change(std::move(next), "Notifications of \"" + name + "\" no longer show.");
    // Notices go only once the denial has been saved; after a failed write the program is still
    // allowed and they stay.
    if (done) {
        // Its notices go now.
        std::erase_if(m_posted, [&](const Posted& p) {
            if (p.program != name)
                return false;
            // Dismissing inside the predicate lets a notice and its record go together.
            if (m_options.dismiss)
                m_options.dismiss(p.name);
            return true;
        });
    }
    return done;
}

// Builds the status text, one line per fact and then one per program. The Do Not Disturb line
// appears only while that state is being polled.
std::string NotificationWatch::describe() const {
    std::string text = "Notifications: " + onOff(m_settings.notifications);
    if (const std::string why = problem(); !why.empty())
        text += " (not working: " + why + ")";
    text += "\nQuiet: " + onOff(m_settings.quiet) + "\n";
    if (m_settings.notifications && m_options.readDesktopDoNotDisturb)
        text += "The desktop's Do Not Disturb: " + onOff(m_desktopQuiet) + "\n";
    text += "Programs seen (" + std::to_string(m_settings.programs.size()) + "):\n";
    if (m_settings.programs.empty())
        text += "  (none yet)\n";
    for (const WatchedProgram& program : m_settings.programs)
        text += "  " + program.name + "\t" +
                (program.allowed ? (program.body ? "shown with its text" : "shown, summary only")
                                 : "not shown") +
                "\n";
    return text;
}

// Asks two sources, gsettings and the notification server, without waiting for either. Each answer
// sets its own flag and works out m_desktopQuiet from both, so one saying "not quiet" cannot undo
// the other. Until an answer comes, handle() goes by the last known state.
void NotificationWatch::pollDesktop() {
    // GNOME: show-banners false is its Do Not Disturb. Asked of gsettings, with a time limit.
    if (!m_gsettings) {
        // m_gsettings is non-null while a question is running, so a slow one is not joined by a
        // second at the next tick.
        m_gsettings = new QProcess(this);
        m_gsettings->setProcessChannelMode(QProcess::SeparateChannels);
        connect(m_gsettings, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
            const QByteArray out = m_gsettings->readAllStandardOutput().left(64).trimmed();
            // Only a clean exit with exactly "false" means quiet. Any other output or a non-zero
            // exit, as when the setting does not exist, counts as not quiet.
            m_gnomeQuiet = code == 0 && out == "false";
            m_desktopQuiet = m_gnomeQuiet || m_serverQuiet;
            // Deleted later, because this runs inside a signal of the same process object.
            m_gsettings->deleteLater();
            m_gsettings = nullptr;
        });
        connect(m_gsettings, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            // A program that did not start sends no finished signal, so the clean-up happens here.
            // After other errors, such as a crash, finished does follow and cleans up; doing both
            // would use a null pointer.
            if (e != QProcess::FailedToStart)
                return;
            m_gnomeQuiet = false;
            m_desktopQuiet = m_serverQuiet;
            m_gsettings->deleteLater();
            m_gsettings = nullptr;
        });
        m_gsettings->start(
            QStringLiteral("gsettings"),
            {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.notifications"),
             QStringLiteral("show-banners")});
        // The process is also the timer's context object, so the kill is dropped when the process
        // has been deleted first.
        QTimer::singleShot(2000, m_gsettings, [process = m_gsettings] { process->kill(); });
    }
    // KDE (and other servers): the Inhibited property of the notification server.
    if (m_options.busAddress.isEmpty())
        return;
    // Qt keeps connections by name, so later polls reuse this one. It is separate from the
    // monitor's connection, which may only listen.
    QDBusConnection bus =
        QDBusConnection::connectToBus(m_options.busAddress, QStringLiteral("velmora-watch"));
    if (!bus.isConnected())
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(kNotifications), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kNotifications) << QStringLiteral("Inhibited");
    // The 2-second limit is shorter than the 3-second poll, so a silent server does not make
    // questions pile up.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                QDBusPendingReply<QDBusVariant> reply = *call;
                // A server without this property answers with an error, which counts as not quiet.
                m_serverQuiet = !reply.isError() && reply.value().variant().toBool();
                m_desktopQuiet = m_gnomeQuiet || m_serverQuiet;
                call->deleteLater();
            });
}

}  // namespace velmora
