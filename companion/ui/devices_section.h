#pragma once
// The panel's devices: the heading "Devices", why displays cannot find this computer (only while
// advertising fails, with what to do), one request row per waiting device, the hint that no
// device has been seen yet (only with neither), and one row per remembered device, marked
// connected while it is. Rows follow the devices by id, so a row keeps its hover across redraws.
// Borrowed: the device admission and the deck must outlive the section.
// Thread: main (GUI) only.

#include <QLabel>
#include <QWidget>
#include <string>

#include "companion/ui/keyed_rows.h"
#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class DeviceRequestRow;
class DeviceRow;

class DevicesSection final : public QWidget {
    Q_OBJECT

  public:
    DevicesSection(PanelSources::Devices& devices, PanelSources::Deck& deck,
                   QWidget* parent = nullptr);

    // Redraws from the devices' lists; "Last seen" is measured from the deck's clock.
    void refresh();

  Q_SIGNALS:
    // A row came or went (the panel's Tab order follows).
    void rowsChanged();

  private:
    PanelSources::Devices& m_devices;
    void refreshDiscovery();

    PanelSources::Deck& m_deck;
    QLabel* m_discovery;
    QLabel* m_hint;
    QWidget* m_requestBox;
    QWidget* m_knownBox;
    KeyedRows<std::string, DeviceRequestRow> m_requests;
    KeyedRows<std::string, DeviceRow> m_known;
};

}  // namespace velmora::ui
