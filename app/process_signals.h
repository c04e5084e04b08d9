#pragma once
// The process-wide settings of a resident companion: the allocator's policy, and SIGINT and
// SIGTERM ending the event loop.
// Thread: main only, before the event loop runs.

class QCoreApplication;

namespace velmora {

void setAllocatorPolicy();
// SIGINT and SIGTERM end the event loop; every change was saved when it happened. Whatever the
// process is doing, it ends within 2 seconds of the signal, and at once on a second one.
void quitOnSignals(QCoreApplication& app);

}  // namespace velmora
