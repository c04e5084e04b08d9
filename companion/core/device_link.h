#pragma once
// The peer link's events, each taken straight to the part it concerns: an invitation to device
// admission, which alone decides it; a change of the connected peers to admission and then to the
// deck owner (which forgets what it sent to peers that left); a message to the deck owner, which
// serves admitted peers only; a change of the link's advertising to the deck owner, which shows
// it. Admission drops a peer through the link itself.
// Ownership: owned by whoever owns the three parts, and destroyed before any of them; its
// destruction unhooks every callback it set.
// Thread: main only.

namespace velmora {

class Companion;
class DeviceAdmission;
class PeerLink;

class DeviceLinkWiring {
  public:
    DeviceLinkWiring(PeerLink& link, DeviceAdmission& admission, Companion& deck);
    ~DeviceLinkWiring();
    DeviceLinkWiring(const DeviceLinkWiring&) = delete;
    DeviceLinkWiring& operator=(const DeviceLinkWiring&) = delete;

  private:
    PeerLink& m_link;
    DeviceAdmission& m_admission;
};

}  // namespace velmora
