#pragma once
// The objects the panel reads and acts on: the deck owner, device admission, voice requests and
// the board of notices and cards. Every access of the panel and its rows to the companion goes
// through these.
// Borrowed: the referenced objects must outlive the panel.
// Thread: main (GUI) only.

#include "companion/core/board_keeper.h"
#include "companion/core/companion.h"
#include "companion/core/device_admission.h"
#include "companion/desktop/notification_watch.h"
#include "companion/voice/voice_requests.h"

namespace velmora::ui {

struct PanelSources {
    // state(), wallpaper(), mcpStatus(), now() (for drawing), and the deck, focus and picture
    // operations; the panel never builds an operation itself.
    using Deck = Companion;
    // knownDevices(), requests(), connectedIDs(), connectedDeviceNames() and the decisions.
    using Devices = DeviceAdmission;
    // askBusy(), lastReply(), the three voice settings and askFromPanel().
    using Voice = VoiceRequests;

    // board(), boardChanged(), dismiss() and removeCard().
    using Board = BoardKeeper;

    Deck& deck;
    Devices& devices;
    Voice& voice;
    // Null: the panel has no board section.
    Board* board = nullptr;
    // The desktop's notifications; null: the panel has no section for them.
    NotificationWatch* notifications = nullptr;
};

}  // namespace velmora::ui
