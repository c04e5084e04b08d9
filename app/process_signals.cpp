#include "app/process_signals.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace velmora {

namespace {

int signalPipe[2] = {-1, -1};

// How long the event loop has to wind down after SIGTERM or SIGINT before the process ends
// anyway. Every change was saved when it was made (files are replaced whole, never torn), so
// nothing is lost by not waiting longer; a service manager expects a prompt end.
constexpr unsigned kShutdownGraceSeconds = 2;

volatile sig_atomic_t signalled = 0;

// Ends the process as the signal's default action would, which service managers count as a
// clean stop.
void endNow() {
    ::signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);  // blocked while its own handler runs
    ::raise(SIGTERM);
    ::_exit(128 + SIGTERM);
}

void onSignal(int) {
    if (signalled)
        endNow();  // asked twice: at once
    signalled = 1;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
    ::alarm(kShutdownGraceSeconds);
}

void onShutdownOverdue(int) {
    endNow();
}

}  // namespace

// The allocator's policy for a program that stays resident for days. Large blocks (a picture
// sent by an agent, a snapshot of a long task list) get pages of their own that go back to the
// system as soon as they are freed; glibc would otherwise raise that threshold after the first
// such block and keep every later one in the heap for good. Up to 8 MiB freed at the top of a
// heap stays for reuse, so that answers of a few hundred kilobytes, made and freed at a high
// rate, do not fault in fresh pages each time.
void setAllocatorPolicy() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

void quitOnSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    struct sigaction overdue {};
    overdue.sa_handler = onShutdownOverdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, nullptr);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
}

}  // namespace velmora
