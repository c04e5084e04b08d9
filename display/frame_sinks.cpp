#include "display/frame_sinks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace velmora::display {

namespace {

void report(bool* failing, const QString& what, const char* reason) {
    if (!*failing)
        qWarning("velmora-display: %s failed: %s", qUtf8Printable(what), reason);
    *failing = true;
}

}  // namespace

bool FrameFile::write(const compositor::Frame& frame) {
    const std::string png = compositor::encodePng(frame);
    if (png.empty()) {
        report(&m_failing, QStringLiteral("encoding the frame"), "no PNG");
        return false;
    }
    // A rename replaces the file atomically: a reader sees the old frame or the new one, never
    // half of one. No fsync: a frame lost in a power cut is replaced by the next one anyway.
    const QByteArray target = QFile::encodeName(m_path);
    const QByteArray temporary = target + ".part";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        report(&m_failing, QStringLiteral("writing ") + m_path, std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    while (done < png.size()) {
        const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const int writeErrno = errno;
    ::close(fd);
    if (done != png.size() || ::rename(temporary.constData(), target.constData()) != 0) {
        report(&m_failing, QStringLiteral("writing ") + m_path,
               std::strerror(done != png.size() ? writeErrno : errno));
        ::unlink(temporary.constData());
        return false;
    }
    m_failing = false;
    return true;
}

FrameStream::FrameStream(QString path, QObject* parent) : QObject(parent), m_path(std::move(path)) {
    // A reader that goes away must cost a write error, not the process.
    ::signal(SIGPIPE, SIG_IGN);
}

FrameStream::~FrameStream() {
    closeStream();
}

void FrameStream::closeStream() {
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_fd >= 0 && m_ownsFd)
        ::close(m_fd);
    m_fd = -1;
    // What was queued was meant for that reader; a new one starts with the next whole frame.
    m_dropped += static_cast<qint64>(m_queue.size());
    m_queue.clear();
    m_offset = 0;
}

bool FrameStream::ensureOpen() {
    if (m_fd >= 0)
        return true;
    if (m_gaveUp)
        return false;
    if (m_path == QStringLiteral("-")) {
        m_fd = STDOUT_FILENO;
        m_ownsFd = false;
        struct stat st {};
        // Pipes and sockets may fill up: never wait on them. Files and terminals are left alone.
        if (::fstat(m_fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            const int flags = ::fcntl(m_fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
        }
    } else {
        // A FIFO without a reader refuses a non-blocking open (ENXIO): try again later, but not
        // for every frame.
        if (m_lastOpenAttempt.isValid() && m_lastOpenAttempt.elapsed() < 1000)
            return false;
        m_lastOpenAttempt.start();
        const QByteArray name = QFile::encodeName(m_path);
        struct stat st {};
        m_isFifo = ::stat(name.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
        const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (m_isFifo ? 0 : O_CREAT | O_APPEND);
        m_fd = ::open(name.constData(), flags, 0644);
        if (m_fd < 0) {
            if (errno != ENXIO)
                report(&m_failing, QStringLiteral("opening ") + m_path, std::strerror(errno));
            return false;
        }
        m_ownsFd = true;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &FrameStream::flush);
    return true;
}

void FrameStream::push(const compositor::Frame& frame) {
    if (!ensureOpen()) {
        ++m_dropped;
        return;
    }
    // Drop the oldest frames nobody has begun to write; the one in progress must be finished.
    while (static_cast<int>(m_queue.size()) >= kMaxQueuedFrames) {
        const auto victim = m_offset > 0 ? m_queue.begin() + 1 : m_queue.begin();
        if (victim == m_queue.end())
            break;
        m_queue.erase(victim);
        ++m_dropped;
    }
    const auto bytes = frame.bytes();
    m_queue.emplace_back(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<qsizetype>(bytes.size()));
    flush();
}

void FrameStream::flush() {
    while (m_fd >= 0 && !m_queue.empty()) {
        const QByteArray& front = m_queue.front();
        const ssize_t n = ::write(m_fd, front.constData() + m_offset,
                                  static_cast<size_t>(front.size() - m_offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_notifier->setEnabled(true);
            return;
        }
        if (n <= 0) {
            const int e = n < 0 ? errno : EPIPE;
            // A FIFO's reader went away: wait for the next one. Anything else: stop streaming.
            if (e == EPIPE && m_isFifo) {
                closeStream();
                return;
            }
            report(&m_failing, QStringLiteral("streaming frames to ") + m_path, std::strerror(e));
            closeStream();
            m_gaveUp = true;
            return;
        }
        m_failing = false;
        m_offset += n;
        if (m_offset == front.size()) {
            m_queue.pop_front();
            m_offset = 0;
            ++m_written;
        }
    }
    if (m_notifier)
        m_notifier->setEnabled(false);
}

}  // namespace velmora::display
