// The display, focus, picture and status tools, and the companion operations they share with
// the panel.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "companion/core/companion.h"
#include "companion/core/tool_arguments.h"
#include "kit/model/base64.h"

namespace velmora {

namespace {

constexpr char kNotFound[] = "No task with that id. Call list_tasks to see ids.";
constexpr std::int64_t kMaxPictureSide = 160;
// Larger than any picture file anyone hands an agent; reading stops here.
constexpr qint64 kMaxPictureFileBytes = 64 * 1024 * 1024;

std::string joined(const QStringList& names) {
    return names.join(QStringLiteral(", ")).toStdString();
}

// The whole file, if `path` names a regular file of at most kMaxPictureFileBytes. Folders,
// FIFOs and devices (/dev/zero) are refused before they are opened, so a read can neither hang
// nor run away.
std::optional<QByteArray> readPictureFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxPictureFileBytes)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(kMaxPictureFileBytes + 1);
    if (bytes.size() > kMaxPictureFileBytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// A leading "~" is the home folder; a relative path is taken from the working folder.
QString expandedPath(const std::string& given) {
    QString path = QString::fromStdString(given);
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    return QFileInfo(path).absoluteFilePath();
}

// Base64 with everything outside the alphabet ignored; a data URL's "…base64," prefix dropped.
std::optional<std::vector<std::uint8_t>> lenientBase64(std::string text) {
    const auto marker = text.find("base64,");
    if (marker != std::string::npos)
        text.erase(0, marker + 7);
    std::erase_if(text, [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=');
    });
    return base64::decode(text);
}

}  // namespace

// ---- focus

void Companion::startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID) {
    const Date at = now();
    std::vector<TaskOp> ops;
    if (taskID)
        ops.push_back(TaskOp::Select{*taskID, at});
    FocusTimer timer = m_state.timer();
    if (minutes) {
        timer = FocusTimer(*minutes);
    } else if (timer.endsAt && *timer.endsAt <= at) {
        timer = FocusTimer(timer.minutes);
    }
    const std::optional<Uuid> tid = taskID ? taskID : m_state.currentID;
    ops.push_back(TaskOp::SetFocus{timer.started(at, tid), at});
    ops.push_back(TaskOp::SetMode{DeckMode::Focus, at});
    applyOps(ops);
}

void Companion::pauseFocus() {
    const Date at = now();
    applyOps({TaskOp::SetFocus{m_state.timer().paused(at), at}});
}

void Companion::stopFocus() {
    const Date at = now();
    applyOps({TaskOp::SetFocus{FocusTimer(m_state.timer().minutes), at}});
}

// ---- pictures

std::optional<WallpaperImage> Companion::setPicture(std::span<const std::uint8_t> bytes,
                                                    bool fill) {
    auto image = WallpaperImage::decode(bytes, fill, kMaxPictureSide);
    if (!image)
        return std::nullopt;
    storeWallpaper(*image);
    const Date at = now();
    const Look current = m_state.currentLook();
    applyOps({TaskOp::SetWallpaper{image->id, at},
              TaskOp::SetLook{Look{current.scene, true, current.behindClock}, at},
              TaskOp::SetMode{DeckMode::Wallpaper, at}});
    return image;
}

void Companion::setPictureFill(bool fill) {
    if (!m_wallpaper || m_wallpaper->fill == fill)
        return;
    WallpaperImage changed = *m_wallpaper;
    changed.fill = fill;
    storeWallpaper(changed);
}

void Companion::clearWallpaper() {
    if (!m_wallpaper && !m_state.wallpaperID)
        return;
    if (m_wallpaper) {
        m_wallpaper.reset();
        Q_EMIT wallpaperChanged();
    }
    QFile::remove(m_wallpaperPath);
    m_sentWallpaper.clear();
    m_sentFill.clear();
    m_link->send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    applyOps({TaskOp::SetWallpaper{std::nullopt, now()}});
}

// ---- texts

std::string Companion::focusStatusText(Date at) const {
    const FocusTimer timer = m_state.timer();
    const std::string clock = FocusTimer::clockText(timer.remainingAt(at));
    std::string taskPart;
    if (timer.taskID) {
        if (const DeckTask* task = m_state.task(*timer.taskID))
            taskPart = " on \"" + task->title + "\"";
    }
    switch (timer.phase(at)) {
        case FocusTimer::Phase::Paused:
            return "Focus timer: paused with " + clock + " left" + taskPart + ".";
        case FocusTimer::Phase::Idle:
            return "Focus timer: set to " + std::to_string(timer.minutes) + " min, not started.";
        case FocusTimer::Phase::Finished:
            return "Focus timer: time is up" + taskPart + "; the display shows TIME UP.";
        case FocusTimer::Phase::Running:
            break;
    }
    return "Focus timer: " + clock + " left" + taskPart + ".";
}

std::string Companion::pictureModeText() const {
    const Look look = m_state.currentLook();
    const std::string scene(rawValue(look.scene));
    const std::string what =
        m_state.wallpaperID && look.showPicture ? "the picture" : "the " + scene + " scene";
    const std::string behind = look.behindClock ? "the " + scene + " scene runs behind the clock"
                                                : "nothing behind the clock";
    return "Picture mode shows " + what + "; " + behind + ".";
}

std::string Companion::currentTaskLine() const {
    const auto current = m_state.current();
    if (!current)
        return "No current task.";
    return "Current task: " + current->title + (current->done ? " (done)" : "") + ".";
}

std::string Companion::pictureLine() const {
    if (!m_wallpaper)
        return "No picture.";
    return "Picture: " + std::to_string(m_wallpaper->width) + "\u00D7" +
           std::to_string(m_wallpaper->height) + ", " + (m_wallpaper->fill ? "fill" : "fit") + ".";
}

// ---- the tools

std::optional<MCPToolResult> Companion::handleDisplayToolCall(const std::string& name,
                                                              const ToolArguments& args, Date at) {
    if (name == "show_message") {
        const auto text = args.string("text");
        if (!text || text->empty())
            return MCPToolResult::error("text is required.");
        const double seconds = std::clamp(args.number("seconds").value_or(6.0), 2.0, 60.0);
        m_link->send(WireMessage{WireMessage::Message{*text, seconds}});
        std::string answer = "Message sent to the display.";
        if (connectedDeviceNames().isEmpty())
            answer += " No device is connected right now, so nobody will see it.";
        return MCPToolResult::ok(answer);
    }

    if (name == "set_mode") {
        const auto given = args.string("mode");
        const auto mode = given ? deckModeFromRaw(*given) : std::nullopt;
        if (!mode)
            return MCPToolResult::error(
                R"(mode must be "clock", "tasks", "focus" or "wallpaper".)");
        applyOps({TaskOp::SetMode{*mode, at}});
        return MCPToolResult::ok("Display mode: " + std::string(rawValue(*mode)) + ".");
    }

    if (name == "start_focus") {
        // A task_id that is given must name a task, whatever its type: a mistyped id must not
        // start a run for no task.
        std::optional<Uuid> task;
        if (args.has("task_id")) {
            task = args.taskID("task_id");
            if (!task || !m_state.task(*task))
                return MCPToolResult::error(kNotFound);
        }
        std::optional<std::int64_t> minutes;
        if (const auto m = args.number("minutes")) {
            const double whole = std::trunc(*m);
            if (!(whole >= 1 && whole <= 120))
                return MCPToolResult::error("minutes must be between 1 and 120.");
            minutes = static_cast<std::int64_t>(whole);
        }
        startFocus(minutes, task);
        return MCPToolResult::ok("Started. " + focusStatusText(now()));
    }

    if (name == "pause_focus") {
        const FocusTimer timer = m_state.timer();
        if (!timer.endsAt || *timer.endsAt <= at)
            return MCPToolResult::error("The timer isn't running. " + focusStatusText(now()));
        pauseFocus();
        return MCPToolResult::ok("Paused. " + focusStatusText(now()));
    }

    if (name == "stop_focus") {
        stopFocus();
        return MCPToolResult::ok("Stopped. " + focusStatusText(now()));
    }

    if (name == "set_wallpaper") {
        QByteArray bytes;
        const auto path = args.string("path");
        const auto encoded = args.string("image_base64");
        if (path && !path->empty()) {
            const QString file = expandedPath(*path);
            auto read = readPictureFile(file);
            if (!read)
                return MCPToolResult::error("Couldn't read " + file.toStdString() + ".");
            bytes = std::move(*read);
        } else if (encoded && !encoded->empty()) {
            auto decoded = lenientBase64(*encoded);
            if (!decoded)
                return MCPToolResult::error("image_base64 isn't valid base64.");
            bytes = QByteArray(reinterpret_cast<const char*>(decoded->data()),
                               static_cast<qsizetype>(decoded->size()));
        } else {
            return MCPToolResult::error("Give path or image_base64.");
        }
        const bool fill = args.string("fit") != std::optional<std::string>("fit");
        auto image = setPicture(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                          static_cast<std::size_t>(bytes.size())),
            fill);
        if (!image)
            return MCPToolResult::error("That isn't an image this Mac can read.");
        std::string answer = "Picture set (" + std::to_string(image->width) + "\u00D7" +
                             std::to_string(image->height) + ", " + (image->fill ? "fill" : "fit") +
                             ") and the display switched to it.";
        if (connectedDeviceNames().isEmpty())
            answer += " No device is connected right now; it'll show when one connects.";
        return MCPToolResult::ok(answer);
    }

    if (name == "clear_wallpaper") {
        const bool had = m_wallpaper.has_value();
        clearWallpaper();
        return MCPToolResult::ok(had ? "Picture removed." : "There was no picture.");
    }

    if (name == "set_scene") {
        Look look = m_state.currentLook();
        if (const auto scene = args.string("scene")) {
            if (*scene == "picture") {
                if (!m_wallpaper)
                    return MCPToolResult::error(
                        "There's no picture. Call set_wallpaper first, or pick a scene.");
                look.showPicture = true;
            } else if (const auto backdrop = backdropFromRaw(*scene)) {
                look.scene = *backdrop;
                look.showPicture = false;
            } else {
                return MCPToolResult::error(
                    "scene must be rain, stars, lava, fire, drive or picture.");
            }
        }
        if (const auto behind = args.boolean("behind_clock"))
            look.behindClock = *behind;
        applyOps({TaskOp::SetLook{look, at}});
        if (args.boolean("show") != std::optional<bool>(false))
            applyOps({TaskOp::SetMode{DeckMode::Wallpaper, at}});
        return MCPToolResult::ok(pictureModeText());
    }

    if (name == "device_status") {
        const QStringList names = connectedDeviceNames();
        std::string first =
            names.isEmpty() ? "No devices connected." : "Connected: " + joined(names) + ".";
        if (!m_requests.empty()) {
            QStringList waiting;
            for (const auto& r : m_requests)
                waiting.append(QString::fromStdString(r.name));
            first += "\nWaiting for approval in the Velmora menu: " + joined(waiting) + ".";
        }
        return MCPToolResult::ok(first + "\nMode: " + std::string(rawValue(m_state.mode)) + ".\n" +
                                 currentTaskLine() + "\n" + focusStatusText(now()) + "\n" +
                                 pictureLine() + "\n" + pictureModeText());
    }

    return std::nullopt;
}

}  // namespace velmora
