#pragma once
// The process-wide settings of a resident program: the allocator's policy (the companion), and
// SIGINT and SIGTERM ending the event loop (the companion and velmora-display).
// Thread: main only, before the event loop runs.

class QCoreApplication;

namespace velmora {

void setAllocatorPolicy();
// SIGINT and SIGTERM end the event loop; every change was saved when it happened. Whatever the
// process is doing, it ends within 2 seconds of the signal, and at once on a second one.
void quitOnSignals(QCoreApplication& app);

}  // namespace velmora
