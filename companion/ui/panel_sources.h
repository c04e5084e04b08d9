#pragma once
// The objects the panel reads and acts on. Every access of the panel and its rows to the
// companion goes through these three references, so that the panel follows the companion's
// split into a deck owner, device admission and voice requests by changing the three aliases
// below and the place that fills them; the operation and signal names stay the same.
// Borrowed: the referenced objects must outlive the panel.
// Thread: main (GUI) only.

#include "companion/core/companion.h"

namespace velmora::ui {

struct PanelSources {
    // state(), wallpaper(), mcpStatus(), applyOps, focus and picture operations, now().
    using Deck = Companion;
    // knownDevices(), requests(), connectedIDs(), connectedDeviceNames() and the decisions.
    using Devices = Companion;
    // askBusy(), lastReply(), the three voice settings and askFromPanel().
    using Voice = Companion;

    Deck& deck;
    Devices& devices;
    Voice& voice;

    static PanelSources of(Companion& companion) { return {companion, companion, companion}; }
};

}  // namespace velmora::ui
