#pragma once
// One remembered display device: a status dot (orange when connected), the name with its
// status ("Connected", "Not connected", "Disconnected" or "Last seen …"), "Disconnect" or
// "Reconnect", and a forget mark that comes forward on hover.
// Borrowed: the device admission must outlive the row.
// Thread: main (GUI) only.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class DeviceRow final : public QWidget {
    Q_OBJECT

  public:
    DeviceRow(PanelSources::Devices& devices, QWidget* parent = nullptr);

    // Shows `device`; `now` is the moment "Last seen" is measured from.
    void setDevice(const KnownDevice& device, bool connected, Date now);
    const KnownDevice& device() const { return m_device; }
    bool connected() const { return m_connected; }
    bool hovering() const { return m_hovering; }
    void setHovering(bool hovering);

    // The status line for a device, as the row shows it.
    static QString statusText(const KnownDevice& device, bool connected, Date now);

    QLabel* nameLabel() const { return m_name; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* actionButton() const { return m_action; }
    QToolButton* forgetButton() const { return m_forget; }
    QColor dotColor() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refresh();

    PanelSources::Devices& m_devices;
    KnownDevice m_device;
    bool m_connected = false;
    bool m_hovering = false;
    Date m_now;
    QWidget* m_dot;
    QLabel* m_name;
    QLabel* m_status;
    QPushButton* m_action;
    QToolButton* m_forget;
};

}  // namespace velmora::ui
