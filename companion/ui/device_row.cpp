#include "companion/ui/device_row.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "companion/ui/relative_time.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

namespace {

// The 7 x 7 status dot; its colour is read from the row when painted.
class StatusDot final : public QWidget {
  public:
    StatusDot(DeviceRow* row) : QWidget(row), m_row(row) { setFixedSize(7, 7); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_row->dotColor());
        p.drawEllipse(QRectF(rect()));
    }

  private:
    DeviceRow* m_row;
};

}  // namespace

DeviceRow::DeviceRow(PanelSources::Devices& devices, QWidget* parent)
    : QWidget(parent), m_devices(devices) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(8);
    m_dot = new StatusDot(this);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    m_name = new QLabel(this);
    m_name->setTextFormat(Qt::PlainText);
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status = new QLabel(this);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    styleLabel(m_status, TextStyle::Caption, true);
    column->addWidget(m_name);
    column->addWidget(m_status);
    m_action = smallButton(QStringLiteral("Disconnect"), this);
    m_forget =
        iconButton(QStringLiteral("Forget this device; it will have to be allowed again"), this);
    layout->addWidget(m_dot);
    layout->addLayout(column, 1);
    layout->addWidget(m_action);
    layout->addWidget(m_forget);

    connect(m_action, &QPushButton::clicked, this, [this] {
        const QString id = QString::fromStdString(m_device.id);
        if (m_device.allowed)
            (void)m_devices.disconnectDevice(id);
        else
            (void)m_devices.reconnectDevice(id);
    });
    connect(m_forget, &QToolButton::clicked, this,
            [this] { (void)m_devices.forgetDevice(QString::fromStdString(m_device.id)); });
    refresh();
}

QString DeviceRow::statusText(const KnownDevice& device, bool connected, Date now) {
    if (!device.allowed)
        return QStringLiteral("Disconnected");
    if (connected)
        return QStringLiteral("Connected");
    if (!device.lastSeen)
        return QStringLiteral("Not connected");
    return QStringLiteral("Last seen ") + relativeTimeText(*device.lastSeen, now);
}

void DeviceRow::setDevice(const KnownDevice& device, bool connected, Date now) {
    if (device == m_device && connected == m_connected) {
        // The once-a-second refresh: only "Last seen" can have moved on.
        m_now = now;
        m_status->setText(statusText(m_device, m_connected, m_now));
        return;
    }
    m_device = device;
    m_connected = connected;
    m_now = now;
    refresh();
}

void DeviceRow::setHovering(bool hovering) {
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    refresh();
}

QColor DeviceRow::dotColor() const {
    return m_connected ? orange() : withOpacity(secondaryColor(palette()), 0.35);
}

void DeviceRow::refresh() {
    const QString name = QString::fromStdString(m_device.name);
    m_name->setText(name);
    m_status->setText(statusText(m_device, m_connected, m_now));
    if (m_device.allowed) {
        m_action->setText(QStringLiteral("Disconnect"));
        m_action->setToolTip(
            QStringLiteral("Drop this device and keep it out until you reconnect it"));
    } else {
        m_action->setText(QStringLiteral("Reconnect"));
        m_action->setToolTip(QStringLiteral("Let this device back in"));
    }
    m_forget->setAccessibleName(QStringLiteral("Forget ") + name);
    m_forget->setIcon(
        drawnSymbol(Symbol::XMark, withOpacity(secondaryColor(palette()), m_hovering ? 1.0 : 0.4)));
    m_dot->update();
    update();
}

void DeviceRow::paintEvent(QPaintEvent*) {
    if (m_hovering)
        paintRowBackground(this, withOpacity(palette().color(QPalette::WindowText), 0.05), 6);
}

void DeviceRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

void DeviceRow::enterEvent(QEnterEvent*) {
    setHovering(true);
}
void DeviceRow::leaveEvent(QEvent*) {
    setHovering(false);
}

}  // namespace velmora::ui
