#pragma once
// Which display devices may use the companion: the remembered devices (devices.json), the
// requests waiting for the user's decision, the certificate each allowed device is pinned to,
// and which peer sessions belong to which device.
//
// A device is identified by the deviceID of the DeviceIntro it invites with, never by its peer,
// and a claim to an id by the certificate it comes with. An invitation from an allowed device is
// accepted; from a certificate refused for that id declined ("refused"); from anyone else
// declined ("waiting") and listed as a request of that id and certificate until the user decides
// or it has not asked again for requestLifetimeSeconds. Two certificates asking with one id are
// two requests, the later marked as a second claim; denying one refuses that certificate only,
// allowing one pins the id to it and drops the other claims. An allowed device pinned to a
// certificate refuses every other. Ids that are empty, blank, over 128 bytes or hold control or
// format characters are refused.
// Each request runs the code exchange with its display (docs/peer-protocol.md §4.1): a random
// value of the companion's, whose commitment every decline carries; the display's value from a
// later invitation; then the companion's value revealed, and the verification code made from
// both certificates and both values. A display sending a different value starts the exchange
// over (a new code, counted as a new request). Only a request with a code can be allowed. A
// display that does not do the exchange is listed as needing an update, declined
// ("updateDisplay"), and while it asks, no request with its id can be allowed: whatever such a
// display shows could have been chosen by a stranger posing as a companion.
// What strangers can cost is bounded, and never at a waiting request's expense: at most 32
// requests wait, 4 from one address, 4 claiming one id, one per certificate (one inventing ids
// replaces its own); an address makes at most 16 new requests a minute and an id is claimed anew
// at most twice a minute; past that an invitation is declined ("tooManyRequests"). Rate counts
// are kept for at most 4,096 addresses and ids each; past it the one counted least recently is
// forgotten. Names are cleaned and cut (cleanDeviceName); a refused device's invitation changes
// nothing.
//
// Ownership: owned by the application; borrows the store. The peer link is not held: whoever
// wires the link passes invitations and peer lists in, and gives a function that drops a peer.
// Thread: main only.
// Failure: the user's decisions are saved before they take effect: when devices.json cannot be
// written they change nothing and return why. Other writes (a new name, last-seen dates) are the
// store's to report.

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/core/known_device.h"
#include "kit/link/invitation_answer.h"
#include "kit/link/peer.h"
#include "kit/model/date.h"
#include "kit/model/result.h"

namespace velmora {

class CompanionStore;

// A name a device introduced itself with, as it is shown and stored: control and direction
// characters become spaces, white space is collapsed and trimmed, and it is cut to 63 bytes at
// a character boundary; "Unnamed display" when nothing is left.
std::string cleanDeviceName(const std::string& given);

struct AdmissionOptions {
    // The time requests and last-seen dates are measured against.
    std::function<Date()> clock = [] { return Date::now(); };
    // How often waiting requests are checked, and how long one lives after its last invitation.
    std::chrono::milliseconds expiryInterval{10000};
    double requestLifetimeSeconds = 30;
    // How long an accepted peer counts as admitted before its session is reported connected.
    double acceptedPeerGraceSeconds = 30;
};

// Times of recent events per key (an address, an id) for a rate limit: at most `limit` within
// `windowSeconds`. At most `maxKeys` keys are kept; past it the key whose last event is the oldest
// is forgotten, so no flood of new keys clears the counts of the others.
class RecentEvents {
  public:
    RecentEvents(std::size_t limit, double windowSeconds, std::size_t maxKeys);
    // Whether `key` may have one more event at `at`.
    bool allows(const QString& key, double at);
    void record(const QString& key, double at);
    // Forgets keys with no event within the window.
    void expire(double at);
    std::size_t keys() const { return m_entries.size(); }

  private:
    struct Entry {
        std::deque<double> times;
        std::list<QString>::iterator order;
    };
    void drop(Entry& entry, double at);
    std::size_t m_limit;
    double m_window;
    std::size_t m_maxKeys;
    std::map<QString, Entry> m_entries;
    std::list<QString> m_order;  // least recent last event first
};

// An invitation as the link reports it.
struct Invitation {
    Peer peer;
    std::optional<std::string> context;  // the DeviceIntro JSON
    QByteArray certificateSha256;        // of the device's certificate
    QByteArray hostCertificateSha256;    // of the companion's, for the verification code
    QHostAddress address;                // where it came from; null: unknown
};

// Why a decision of the user was not carried out.
struct DecisionError {
    enum class Code {
        NotFound,      // no such request (with that code) or known device
        Ambiguous,     // several requests use the id: the code must say which
        NotSaved,      // devices.json could not be written; nothing changed
        NotCheckable,  // allowing: the request has no code yet, or a display that cannot show one
                       // asks with the id
    };
    Code code;
    // NotSaved: "couldn't save devices.json: <the system's reason>"; NotCheckable: why, for
    // people; otherwise empty.
    std::string reason;
};
using Decision = Result<void, DecisionError>;

class DeviceAdmission final : public QObject {
    Q_OBJECT

  public:
    using DisconnectPeer = std::function<void(const Peer& peer)>;

    // Reads devices.json (unreadable: no devices).
    DeviceAdmission(CompanionStore& store, AdmissionOptions options = {},
                    QObject* parent = nullptr);

    // How a peer is dropped (the link's disconnect); nothing is dropped until it is set.
    void setDisconnectPeer(DisconnectPeer disconnect) { m_disconnectPeer = std::move(disconnect); }
    // Starts the periodic expiry of waiting requests.
    void start();

    const std::vector<KnownDevice>& knownDevices() const { return m_knownDevices; }
    const std::vector<KnownDevice>& requests() const { return m_requests; }
    const QSet<QString>& connectedIDs() const { return m_connectedIDs; }
    const KnownDevice* knownDevice(const std::string& id) const;
    // Names of the remembered devices that are connected, in the remembered order.
    QStringList connectedDeviceNames() const;

    // The link's invitation check.
    InvitationAnswer handleInvitation(const Invitation& invitation);
    // Tests: the same without an address or the companion's certificate, from a display that
    // does the code exchange and sends its value (all zero bytes) as soon as it may, so that the
    // request has its code when this returns.
    InvitationAnswer handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                                      const QByteArray& certificateSha256);
    // The link's list of connected peers changed.
    void handlePeersChanged(const QList<Peer>& peers);
    // Drops waiting requests that have not asked again within their lifetime.
    void expireRequests();

    // True when the peer was accepted for a device that is still allowed.
    bool isAdmitted(const Peer& peer) const;
    // Every peer that isAdmitted.
    std::vector<Peer> admittedPeers() const;

    // The user's decisions. A request is named by its id and, when several wait with that id,
    // by its verification code (spaces and dashes do not count).
    Decision allowRequest(const QString& id, const QString& code = {});
    Decision denyRequest(const QString& id, const QString& code = {});
    Decision disconnectDevice(const QString& id);
    Decision reconnectDevice(const QString& id);
    // Removes the device and every request with its id, and drops its connections.
    Decision forgetDevice(const QString& id);

  Q_SIGNALS:
    void knownDevicesChanged();
    void requestsChanged();
    void connectedIDsChanged();

  private:
    Date now() const { return m_options.clock(); }
    Decision decideRequest(const QString& id, const QString& code, bool allowed);
    // Saves `devices` and only then makes them the remembered devices.
    Decision commit(std::vector<KnownDevice> devices);
    void setKnownDevice(const KnownDevice& device);  // replace by id in place, or append
    void disconnectPeersOf(const QString& id);
    void save();
    InvitationAnswer listRequest(KnownDevice request, const Invitation& invitation);
    // The answer to a listed request's display, after taking what its invitation carries.
    InvitationAnswer continueExchange(KnownDevice& request, const Invitation& invitation);
    // A fresh companion value and commitment for the request, its code cleared.
    void startExchange(KnownDevice& request, const Invitation& invitation);
    // Whether a new request (or exchange) from this address for this id is within the rates;
    // counts it when it is.
    bool mayAddRequest(const QString& address, const std::string& id, double at);

    CompanionStore& m_store;
    AdmissionOptions m_options;
    DisconnectPeer m_disconnectPeer;
    std::vector<KnownDevice> m_knownDevices;
    std::vector<KnownDevice> m_requests;
    QSet<QString> m_connectedIDs;
    std::map<Peer, QString> m_peerDevices;
    // Accepted peers whose session has not been reported connected yet, with the acceptance time.
    std::map<Peer, Date> m_acceptedPending;
    // New requests (and exchanges started over) within the last minute, by address and by id.
    RecentEvents m_addressRates;
    RecentEvents m_idRates;
    QTimer m_expiryTimer;
};

}  // namespace velmora
