#pragma once
// A device waiting for the user's decision: Allow “Name”? with "Deny" and a prominent orange
// "Allow", on an orange-tinted background. Announced to assistive technology as
// "<name> wants to connect".
// Borrowed: the device admission must outlive the row.
// Thread: main (GUI) only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "companion/ui/panel_sources.h"

namespace velmora::ui {

class DeviceRequestRow final : public QWidget {
    Q_OBJECT

  public:
    DeviceRequestRow(PanelSources::Devices& devices, QWidget* parent = nullptr);

    void setRequest(const KnownDevice& request);
    const KnownDevice& request() const { return m_request; }

    QLabel* textLabel() const { return m_text; }
    // "Code 304 898" under the question; hidden when the request has no code.
    QLabel* codeLabel() const { return m_code; }
    QPushButton* denyButton() const { return m_deny; }
    QPushButton* allowButton() const { return m_allow; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    PanelSources::Devices& m_devices;
    KnownDevice m_request;
    QLabel* m_icon;
    QLabel* m_text;
    QLabel* m_code;
    QPushButton* m_deny;
    QPushButton* m_allow;
};

}  // namespace velmora::ui
