#pragma once
// Holds the desktop's screen saver off through org.freedesktop.ScreenSaver on the session bus
// (Inhibit / UnInhibit), for a kiosk display that must stay lit while it shows something. Without
// a session bus or that service it does nothing. Calls are asynchronous: the window never waits
// on the bus.
// Thread: main only.

#include <QObject>
#include <optional>

namespace velmora::display {

class ScreenSaverInhibitor final : public QObject {
    Q_OBJECT
  public:
    explicit ScreenSaverInhibitor(QObject* parent = nullptr);
    ~ScreenSaverInhibitor() override;

    // Asks for the wanted state; repeated calls with the same value do nothing.
    void setInhibited(bool on);

  private:
    void apply();

    bool m_wanted = false;
    bool m_inFlight = false;
    std::optional<quint32> m_cookie;
};

}  // namespace velmora::display
