#pragma once
// Why a host declined an invitation, as its decline frame says (invitation_answer.h). Its own
// header without Qt, so that code with no Qt (the display's model) can name it.
// Thread: any; plain enumeration.

namespace velmora {

enum class DeclineReason {
    Unspecified,      // no reason given
    Waiting,          // waiting for the person's decision
    Refused,          // the person refused this certificate for this id
    TooManyRequests,  // not listed: the host holds as many requests as it takes
    UpdateDisplay,    // the display's software cannot do the code exchange the host requires
};

}  // namespace velmora
