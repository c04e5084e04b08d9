#pragma once
// Where frames go besides the window: --frame-out (a PNG replaced atomically on every change) and
// --frame-stream (every frame as 1,920 raw bytes to a FIFO, a file or standard output).
//
// The stream never blocks the app and never lets a reader kill it: the descriptor is
// non-blocking, SIGPIPE is ignored, at most kMaxQueuedFrames wait while the reader is slow (the
// oldest whole frames are dropped, a frame begun is always finished so the stream stays aligned
// on frames), a FIFO without a reader is opened again at most once a second, and a reader that
// goes away is waited for again (a FIFO) or given up (anything else).
// Thread: main only.
// Failure: a failed write is reported once on standard error, again only after a success.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <deque>

#include "kit/compositor/compositor.h"

namespace velmora::display {

class FrameFile {
  public:
    explicit FrameFile(QString path) : m_path(std::move(path)) {}
    // Writes the PNG next to the path and renames it over the path. True on success.
    bool write(const compositor::Frame& frame);

  private:
    QString m_path;
    bool m_failing = false;
};

class FrameStream final : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxQueuedFrames = 4;
    static constexpr int kFrameBytes = compositor::kDots * 3;

    // `path` "-" is standard output.
    explicit FrameStream(QString path, QObject* parent = nullptr);
    ~FrameStream() override;

    void push(const compositor::Frame& frame);
    // Frames dropped because the reader was slow or absent, since the start.
    qint64 dropped() const { return m_dropped; }
    qint64 written() const { return m_written; }

  private:
    bool ensureOpen();
    void flush();
    void closeStream();

    QString m_path;
    int m_fd = -1;
    bool m_isFifo = false;
    bool m_ownsFd = false;
    bool m_gaveUp = false;
    QSocketNotifier* m_notifier = nullptr;
    std::deque<QByteArray> m_queue;
    qsizetype m_offset = 0;  // bytes of the queue's front already written
    QElapsedTimer m_lastOpenAttempt;
    qint64 m_dropped = 0;
    qint64 m_written = 0;
    bool m_failing = false;
};

}  // namespace velmora::display
