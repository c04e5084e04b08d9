// The tray under Wayland with a StatusNotifier host: the item on the session bus, what the host
// reads from it, the panel it opens, and its menu over com.canonical.dbusmenu. Run by
// scripts/wayland-tray-test.sh inside a headless sway with waybar's tray as the host; on any
// other platform these cases skip.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include "companion/ui/testing/ui_testing.h"
#include "companion/ui/tray_controller.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {
namespace {

using testing::CompanionFixture;
using testing::spinUntil;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenu = QStringLiteral("com.canonical.dbusmenu");

bool onWaylandWithHost() {
    return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")) &&
           qEnvironmentVariableIsSet("VELMORA_TEST_TRAY_HOST");
}

// One call on the session bus, waited for with the event loop running: the item answers from
// this very thread.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, 5000);
    spinUntil([&] { return pending.isFinished(); }, 6000);
    return pending.reply();
}

QVariant property(const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
    const QDBusMessage reply =
        call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
             QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// An a(iiay) of ARGB32 pixmaps in network byte order: the largest, as an image.
QImage readLargestPixmap(const QDBusArgument& argument) {
    QImage largest;
    argument.beginArray();
    while (!argument.atEnd()) {
        int w = 0;
        int h = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> w >> h >> bytes;
        argument.endStructure();
        if (w <= 0 || h <= 0 || bytes.size() != qsizetype(w) * h * 4 || w <= largest.width())
            continue;
        QImage image(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + (y * w + x) * 4;
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        largest = image;
    }
    argument.endArray();
    return largest;
}

// Collects the item's NewStatus signals as a host receives them.
class StatusListener final : public QObject {
    Q_OBJECT

  public:
    explicit StatusListener(QStringList& heard) : m_heard(heard) {}

  public Q_SLOTS:
    void newStatus(const QString& status) { m_heard.append(status); }

  private:
    QStringList& m_heard;
};

struct ToolTip {
    QString title;
    QString text;
};

ToolTip readToolTip(const QVariant& value) {
    const QDBusArgument argument = value.value<QDBusArgument>();
    ToolTip tip;
    QString iconName;
    argument.beginStructure();
    argument >> iconName;
    readLargestPixmap(argument);
    argument >> tip.title >> tip.text;
    argument.endStructure();
    return tip;
}

int orangePixels(const QImage& image) {
    int n = 0;
    const QColor o = orange();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += c.alpha() > 200 && std::abs(c.red() - o.red()) < 40 &&
                 std::abs(c.green() - o.green()) < 40 && std::abs(c.blue() - o.blue()) < 40;
        }
    return n;
}

// The tray icon's mid-grey dots.
int greyPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - 138) < 24 && std::abs(c.green() - 138) < 24 &&
                 std::abs(c.blue() - 138) < 24;
        }
    return n;
}

struct MenuEntry {
    int id = 0;
    QVariantMap properties;
};

// A com.canonical.dbusmenu layout, (ia{sv}av), flattened; children after their parent.
void readLayout(const QDBusArgument& argument, QList<MenuEntry>& out) {
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    out.append(entry);
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        readLayout(child.variant().value<QDBusArgument>(), out);
    }
    argument.endArray();
    argument.endStructure();
}

QString runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // With the event loop running: the compositor's clients include this process.
    if (!spinUntil([&] { return p.state() == QProcess::NotRunning; }, 10000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The compositor's view: whether a visible window of that name is mapped.
bool compositorShows(const QString& name) {
    const QJsonDocument tree = QJsonDocument::fromJson(
        runTool(QStringLiteral("swaymsg"),
                {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")})
            .toUtf8());
    std::function<bool(const QJsonObject&)> walk = [&](const QJsonObject& node) {
        if (node.value(QStringLiteral("name")).toString() == name &&
            node.value(QStringLiteral("visible")).toBool())
            return true;
        for (const char* key : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node.value(QLatin1String(key)).toArray())
                if (walk(child.toObject()))
                    return true;
        return false;
    };
    return walk(tree.object());
}

// The top bar as the compositor draws it.
QImage grabBar(const QString& folder) {
    const QString path = folder + QStringLiteral("/bar.png");
    runTool(QStringLiteral("grim"), {QStringLiteral("-g"), QStringLiteral("0,0 1280x26"), path});
    return QImage(path);
}

TEST(TrayOnWayland, StatusNotifierItemFollowsTheCompanionAndDrivesThePanel) {
    if (!onWaylandWithHost())
        GTEST_SKIP() << "needs a Wayland compositor with a StatusNotifier host "
                        "(scripts/wayland-tray-test.sh)";
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "no session bus";
    // Qt decides once per process whether a StatusNotifier host exists, so wait for the bar's
    // host before the first tray icon is made.
    ASSERT_TRUE(spinUntil(
        [&] {
            return property(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                            QStringLiteral("IsStatusNotifierHostRegistered"))
                .toBool();
        },
        20000))
        << "no StatusNotifier host registered with " << kWatcher.toStdString();

    CompanionFixture f({KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    TrayController tray(f.sources());
    ASSERT_TRUE(tray.usesTray());
    tray.start();

    // The item registers with the watcher, under a bus name owned by this process.
    QString service;
    QString path = QStringLiteral("/StatusNotifierItem");
    QStringList items;
    ASSERT_TRUE(spinUntil(
        [&] {
            items = property(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                             QStringLiteral("RegisteredStatusNotifierItems"))
                        .toStringList();
            for (const QString& item : items) {
                const qsizetype slash = item.indexOf(QLatin1Char('/'));
                const QString name = slash < 0 ? item : item.left(slash);
                if (bus.interface()->servicePid(name).value() !=
                    uint(QCoreApplication::applicationPid()))
                    continue;
                service = name;
                if (slash >= 0)
                    path = item.mid(slash);
                return true;
            }
            return false;
        },
        10000))
        << "the item did not register with " << kWatcher.toStdString() << "; it lists "
        << items.join(QStringLiteral(", ")).toStdString();

    auto itemProperty = [&](const char* name) {
        return property(service, path, kItem, QString::fromLatin1(name));
    };
    // The item is the companion's own, which can ask for attention.
    ASSERT_NE(tray.statusNotifierItem(), nullptr);
    EXPECT_EQ(service, tray.statusNotifierItem()->serviceName());
    QStringList statuses;  // NewStatus, as a host hears it
    StatusListener listener(statuses);
    ASSERT_TRUE(bus.connect(service, path, kItem, QStringLiteral("NewStatus"), &listener,
                            SLOT(newStatus(QString))));
    EXPECT_EQ(itemProperty("Status").toString(), QStringLiteral("Active"));
    EXPECT_EQ(itemProperty("Title").toString(), QStringLiteral("Velmora"));
    EXPECT_GT(
        orangePixels(readLargestPixmap(itemProperty("AttentionIconPixmap").value<QDBusArgument>())),
        0);
    EXPECT_EQ(itemProperty("Category").toString(), QStringLiteral("ApplicationStatus"));
    EXPECT_EQ(readToolTip(itemProperty("ToolTip")).title,
              QStringLiteral("Velmora: no device connected"));
    const QImage idle = readLargestPixmap(itemProperty("IconPixmap").value<QDBusArgument>());
    ASSERT_FALSE(idle.isNull());
    EXPECT_EQ(orangePixels(idle), 0);

    // The bar draws the icon: grey dots, no orange mark yet.
    QTemporaryDir shots;
    ASSERT_TRUE(spinUntil([&] { return !grabBar(shots.path()).isNull(); }, 5000));
    EXPECT_EQ(orangePixels(grabBar(shots.path())), 0);

    // A device waits: the tooltip names it, the icon carries the orange mark, and the bar
    // redraws it.
    f.invite("kitchen", "Kitchen");
    EXPECT_TRUE(spinUntil(
        [&] {
            return readToolTip(itemProperty("ToolTip")).title ==
                   QStringLiteral("Velmora: \u201CKitchen\u201D wants to connect");
        },
        5000));
    EXPECT_GT(orangePixels(readLargestPixmap(itemProperty("IconPixmap").value<QDBusArgument>())),
              0);
    EXPECT_TRUE(spinUntil([&] { return orangePixels(grabBar(shots.path())) > 4; }, 5000))
        << "the bar does not show the waiting device's mark";
    // It asks for attention while the device waits.
    EXPECT_TRUE(spinUntil(
        [&] { return itemProperty("Status").toString() == QStringLiteral("NeedsAttention"); },
        5000));
    EXPECT_TRUE(
        spinUntil([&] { return statuses == QStringList{QStringLiteral("NeedsAttention")}; }, 5000))
        << statuses.join(QStringLiteral(", ")).toStdString();
    // Allowed and connected: the mark goes, the tooltip counts the device.
    EXPECT_TRUE(f.devices().allowRequest(QStringLiteral("kitchen")));
    f.invite("kitchen", "Kitchen");
    EXPECT_TRUE(spinUntil(
        [&] {
            return readToolTip(itemProperty("ToolTip")).title ==
                   QStringLiteral("Velmora: 1 device connected");
        },
        5000));
    EXPECT_TRUE(spinUntil([&] { return orangePixels(grabBar(shots.path())) == 0; }, 5000));
    EXPECT_TRUE(spinUntil(
        [&] { return itemProperty("Status").toString() == QStringLiteral("Active"); }, 5000));
    EXPECT_TRUE(spinUntil(
        [&] {
            return statuses ==
                   QStringList{QStringLiteral("NeedsAttention"), QStringLiteral("Active")};
        },
        5000))
        << statuses.join(QStringLiteral(", ")).toStdString();
    // The bar still shows the item: grey dots at its right end.
    EXPECT_GT(greyPixels(grabBar(shots.path())), 4) << "the item went from the bar";

    // Activate (what the host sends for a click) opens the panel as a window of the
    // compositor's, with the keyboard focus; a second Activate closes it.
    auto activate = [&] { call(service, path, kItem, QStringLiteral("Activate"), {0, 0}); };
    auto openedWithFocus = [&] {
        return spinUntil(
            [&] { return tray.panelVisible() && tray.panelWindow()->isActiveWindow(); }, 5000);
    };
    auto settle = [] { spinUntil([] { return false; }, 400); };
    activate();
    ASSERT_TRUE(openedWithFocus());
    EXPECT_TRUE(spinUntil([] { return compositorShows(QStringLiteral("Velmora")); }, 5000));
    EXPECT_TRUE(tray.panel()->findChild<QTimer*>(QStringLiteral("tick"))->isActive());
    activate();
    EXPECT_TRUE(spinUntil([&] { return !tray.panelVisible(); }, 5000));
    EXPECT_TRUE(spinUntil([] { return !compositorShows(QStringLiteral("Velmora")); }, 5000));
    settle();

    // Escape, typed on the compositor's keyboard, closes it. The headless seat has no keyboard
    // until wtype adds its own; it waits a moment before typing, so that the panel has the new
    // keyboard's focus by then.
    activate();
    ASSERT_TRUE(openedWithFocus());
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        runTool(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("700"),
                                          QStringLiteral("-k"), QStringLiteral("Escape")});
        closed = spinUntil([&] { return !tray.panelVisible(); }, 2000);
    }
    EXPECT_TRUE(closed) << "Escape did not close the panel";
    settle();

    // Another window taking the focus closes it.
    activate();
    ASSERT_TRUE(openedWithFocus());
    {
        QWidget other;
        other.setWindowTitle(QStringLiteral("Other"));
        other.resize(300, 200);
        other.show();
        EXPECT_TRUE(spinUntil([&] { return !tray.panelVisible(); }, 5000))
            << "the panel stayed open when another window took the focus";
    }
    settle();

    // The context menu over com.canonical.dbusmenu: "Open Velmora" and "Quit".
    const QString menuPath = itemProperty("Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    const QDBusMessage layout =
        call(service, menuPath, kMenu, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    ASSERT_EQ(layout.arguments().size(), 2);
    QList<MenuEntry> entries;
    readLayout(layout.arguments().at(1).value<QDBusArgument>(), entries);
    QStringList labels;
    QMap<QString, int> ids;
    for (const MenuEntry& e : entries.mid(1)) {
        if (e.properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator") ||
            !e.properties.value(QStringLiteral("visible"), true).toBool())
            continue;
        const QString label = e.properties.value(QStringLiteral("label")).toString();
        labels << label;
        ids[label] = e.id;
    }
    ASSERT_EQ(labels, (QStringList{QStringLiteral("Open Velmora"), QStringLiteral("Quit")}));

    auto click = [&](const QString& label) {
        return call(service, menuPath, kMenu, QStringLiteral("Event"),
                    {ids.value(label), QStringLiteral("clicked"),
                     QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    click(QStringLiteral("Open Velmora"));
    EXPECT_TRUE(openedWithFocus());
    tray.hidePanel();

    // "Quit" ends the application's event loop, wired as the companion wires it.
    QObject::connect(&tray, &TrayController::quitRequested, qApp, &QCoreApplication::quit);
    QTimer::singleShot(0, [&] {
        QDBusMessage event =
            QDBusMessage::createMethodCall(service, menuPath, kMenu, QStringLiteral("Event"));
        event.setArguments({ids.value(QStringLiteral("Quit")), QStringLiteral("clicked"),
                            QVariant::fromValue(QDBusVariant(0)), 0u});
        QDBusConnection::sessionBus().asyncCall(event);
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "\"Quit\" did not end the event loop";
}

// The compositor's rectangle of the visible window named `name` (invalid when there is none),
// and the output's.
std::pair<QRect, QRect> compositorPlaces(const QString& name) {
    const QJsonDocument tree = QJsonDocument::fromJson(
        runTool(QStringLiteral("swaymsg"),
                {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")})
            .toUtf8());
    const auto rectOf = [](const QJsonObject& node) {
        const QJsonObject r = node.value(QStringLiteral("rect")).toObject();
        return QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
                     r.value(QStringLiteral("width")).toInt(),
                     r.value(QStringLiteral("height")).toInt());
    };
    QRect window;
    QRect output;
    std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
        if (node.value(QStringLiteral("type")).toString() == QStringLiteral("output") &&
            node.value(QStringLiteral("name")).toString() == QStringLiteral("HEADLESS-1"))
            output = rectOf(node);
        if (node.value(QStringLiteral("name")).toString() == name &&
            node.value(QStringLiteral("visible")).toBool())
            window = rectOf(node);
        for (const char* key : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node.value(QLatin1String(key)).toArray())
                walk(child.toObject());
    };
    walk(tree.object());
    return {window, output};
}

// With thirty tasks and a waiting device the panel is never taller than the screen: the
// compositor shows all of it, clear of the bar, the foot's controls are in sight and every
// control of the middle comes into sight as it takes the focus. (Run on a 1366 x 768 output.)
TEST(TrayOnWayland, ThirtyTasksKeepThePanelWithinTheScreen) {
    if (!onWaylandWithHost())
        GTEST_SKIP() << "needs a Wayland compositor with a StatusNotifier host "
                        "(scripts/wayland-tray-test.sh)";
    CompanionFixture f({KnownDevice{"desk", "Desk", true, std::nullopt, std::nullopt}});
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(f->addTask("Task " + std::to_string(i + 1), false));
    f.invite("k1", "Kitchen");
    TrayOptions options;
    options.useTray = true;
    options.panel.startsAtLogin = [] { return false; };
    options.panel.setStartAtLogin = [](bool) -> Result<void, QString> { return {}; };
    TrayController tray(f.sources(), options);
    tray.start();
    tray.showPanel();
    ASSERT_TRUE(spinUntil(
        [&] { return tray.panelVisible() && tray.panelWindow()->isActiveWindow(); }, 5000));
    QRect window;
    QRect output;
    ASSERT_TRUE(spinUntil(
        [&] {
            std::tie(window, output) = compositorPlaces(QStringLiteral("Velmora"));
            return window.isValid() && output.isValid();
        },
        5000));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(tray.panelWindow()->height(), available.height());
    EXPECT_TRUE(output.contains(window)) << window.y() << "+" << window.height();
    EXPECT_GE(window.top(), output.top() + 26) << "the panel covers the bar";

    QWidget* panel = tray.panelWindow();
    for (const char* name : {"quitButton", "startAtLoginBox", "updatesButton", "versionLabel"})
        EXPECT_TRUE(testing::wholeInSight(testing::part<QWidget>(panel, name), panel)) << name;
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible() || w->focusProxy())
            continue;
        w->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(spinUntil([&] { return testing::wholeInSight(w, panel); }, 2000))
            << w->objectName().toStdString() << " " << w->metaObject()->className();
    }
}

}  // namespace
}  // namespace velmora::ui

#include "tray_wayland_test.moc"
