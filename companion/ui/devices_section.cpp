#include "companion/ui/devices_section.h"

#include <QVBoxLayout>

#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/section_parts.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

DevicesSection::DevicesSection(PanelSources::Devices& devices, PanelSources::Deck& deck,
                               QWidget* parent)
    : QWidget(parent),
      m_devices(devices),
      m_deck(deck),
      m_discovery(wrappedLabel({}, this)),
      m_hint(calloutHint(
          QStringLiteral(
              "None yet. Run velmora-display on a computer with a screen on the same network."),
          this)),
      m_requestBox(rowContainer(QStringLiteral("requestRows"), 6, this)),
      m_knownBox(rowContainer(QStringLiteral("deviceRows"), 6, this)),
      m_requests(m_requestBox, [&devices](QWidget* c) { return new DeviceRequestRow(devices, c); }),
      m_known(m_knownBox, [&devices](QWidget* c) { return new DeviceRow(devices, c); }) {
    m_hint->setObjectName(QStringLiteral("devicesHint"));
    m_discovery->setObjectName(QStringLiteral("discoveryProblem"));
    m_discovery->setTextFormat(Qt::PlainText);
    styleLabel(m_discovery, TextStyle::Caption, false);
    m_discovery->setStyleSheet(QStringLiteral("color: rgb(255,59,48);"));
    auto* box = sectionColumn(this, 6);
    box->addWidget(captionHeading(QStringLiteral("Devices"), this));
    box->addWidget(m_discovery);
    box->addWidget(m_requestBox);
    box->addWidget(m_hint);
    box->addWidget(m_knownBox);
    connect(&deck, &PanelSources::Deck::discoveryChanged, this, &DevicesSection::refreshDiscovery);
    refreshDiscovery();
}

void DevicesSection::refreshDiscovery() {
    const QString problem = m_deck.discoveryProblem();
    m_discovery->setText(problem);
    m_discovery->setAccessibleName(problem);
    m_discovery->setVisible(!problem.isEmpty());
}

void DevicesSection::refresh() {
    const Date now = m_deck.now();
    const auto byID = [](const KnownDevice& d) { return d.id; };
    // Two certificates may ask with one id: each claim is a row of its own.
    const auto byClaim = [](const KnownDevice& d) {
        return d.id + '\n' + d.fingerprint.value_or(std::string());
    };
    bool changed = m_requests.sync(
        m_devices.requests(), byClaim,
        [](DeviceRequestRow& row, const KnownDevice& request) { row.setRequest(request); });
    m_hint->setVisible(m_devices.knownDevices().empty() && m_devices.requests().empty());
    const auto& connected = m_devices.connectedIDs();
    changed |= m_known.sync(
        m_devices.knownDevices(), byID, [&](DeviceRow& row, const KnownDevice& device) {
            row.setDevice(device, connected.contains(QString::fromStdString(device.id)), now);
        });
    if (changed)
        Q_EMIT rowsChanged();
}

}  // namespace velmora::ui
