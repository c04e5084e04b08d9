#pragma once
// ON AIR: whether a program records from a microphone, from PipeWire's graph: a node of class
// "Stream/Input/Audio" in the running state is a live recording.
//
// libpipewire runs on a thread loop of its own (pw_thread_loop); a registry listener follows
// every such node and its state, at most kStreamLimit of them. What runs is handed to the main
// thread as the set of its programs' application.name; the watcher says live when one of them
// counts (every program, or only those in `programs` when that list is not empty). A PipeWire
// that goes away (or is not there yet) is tried again every 2 s.
//
// Off until setEnabled(true): no connection to PipeWire while off. The sink is called on the
// main thread when live changes.
// Ownership: owned by the application. Thread: main, apart from the loop's own thread.

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>

namespace velmora {

inline constexpr std::size_t kStreamLimit = 256;

class OnAir final : public QObject {
    Q_OBJECT

  public:
    using Sink = std::function<void(bool live)>;
    explicit OnAir(Sink sink, QObject* parent = nullptr);
    ~OnAir() override;

    void setEnabled(bool on);
    bool enabled() const { return m_enabled; }
    // Only these programs count; empty: every program. Each name at most 128 characters, at most
    // 64 names.
    void setPrograms(QStringList programs);
    bool live() const { return m_live; }

    struct Loop;  // the PipeWire side, on its own thread

  private:
    void connectNow();
    void disconnectNow();
    // From the loop's thread: the programs whose recording runs now; `lost`: PipeWire went away.
    void running(const std::multiset<QString>& programs, bool lost);
    void judge();

    Sink m_sink;
    bool m_enabled = false;
    bool m_live = false;
    QStringList m_programs;
    std::multiset<QString> m_running;
    std::unique_ptr<Loop> m_loop;
    QTimer m_retry;
};

}  // namespace velmora
