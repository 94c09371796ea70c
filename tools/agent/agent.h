// The agent itself: the library's workers on every usable interface (or
// those of -i) and all four port types, their readers kept in an inventory
// and published to the broker, the agent's own state topic, and remote
// setup. One thread runs it all; the broker connection and the workers hand
// it what they have and wake it.
//
// Its parts live in files of their own: agent.cpp (the main loop and the
// workers), session.cpp (the broker session: state, read-back, messages),
// publishing.cpp (reader topics and events), setup_desk.cpp (remote setup).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fresh_list.h"
#include "interface_workers.h"
#include "inventory.h"
#include "mqtt.h"
#include "options.h"
#include "output.h"
#include "service_notify.h"
#include "setup_desk.h"
#include "view.h"

namespace kalmo::agent {

// QoS 1 messages the agent lets wait for the broker's acknowledgement; past
// that, reader topics stay marked and go out as acknowledgements come in.
inline constexpr std::size_t kUnacknowledgedLimit = 2000;

// How long the broker is given to hand over its retained readers after a
// reconnect, and the discovery window of a start.
inline constexpr std::chrono::milliseconds kReadBackWindow{2000};

// How long a changed reader waits before its topic goes out, so that changes
// close together make one message. A new reader waits until the workers have
// been quiet that long, at most kMaxHoldNew: the workers of its four port
// types report it one after the other, in a large fleet seconds apart.
inline constexpr std::chrono::milliseconds kHoldOff{500};
inline constexpr std::chrono::milliseconds kMaxHoldNew{15000};

// How long a connected agent listens for another agent's claim of its site
// (the retained state topic) before it claims the site itself.
inline constexpr std::chrono::milliseconds kClaimWindow{1000};

// While a setup needs fresh answers, the library's list is emptied this often.
inline constexpr std::chrono::milliseconds kFreshEvery{250};


class Agent {
public:
    explicit Agent(const Configuration& configuration);

    // Runs until SIGINT or SIGTERM; the exit status.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    // agent.cpp
    std::chrono::milliseconds WaitTime();
    void UpdateInterfaces();
    void TakeWorkerEvents();
    void RefreshList();
    std::size_t LeftOut() const;
    void Shutdown();

    // session.cpp
    std::string StatePayload(bool online) const;
    void PublishState();
    void TakeBrokerEvents();
    void OnConnected();
    void CheckReadBack();
    void OnMessage(const MqttEvent& e);
    void OnState(const std::string& payload);
    void CheckClaim();
    void StartReadBack();
    void TakeClaim();
    void Yield(const nlohmann::json& rival);
    void OnDenied(const MqttEvent& e);
    void ReportDenied();

    // publishing.cpp
    // An event of the inventory: published, and a setup waiting for the
    // reader looks at it as it now is.
    void OnReaderEvent(const nlohmann::ordered_json& event);
    void PublishEvent(const nlohmann::ordered_json& event);
    void Flush();
    void AnnounceToHomeAssistant(uint32_t id, bool present);

    const Options& options_;
    host::InterfaceWorkers workers_;  // on every usable interface, or those of -i
    BrokerOptions brokerOptions_;
    std::string site_;
    uint64_t session_;
    std::string prefix_;
    std::string readerPrefix_;
    Inventory inventory_;  // the readers, in a view per device id and interface as kalmo keeps them
    std::string started_;
    Clock::time_point startTime_;
    std::unique_ptr<Mqtt> mqtt_;
    SetupDesk setup_;
    // Empties the library's list while a setup needs fresh answers; the
    // readers that went silent meanwhile are removed here.
    host::FreshList fresh_;
    host::PacedCount lostReport_;
    host::PacedCount leftOutReport_;
    host::PacedCount deniedReport_;
    std::size_t denied_ = 0;  // messages and subscriptions the broker refused
    std::string lastDenied_;
    std::string instance_;
    std::string hostName_;
    // The site's claim: one agent publishes a site. After connecting, an
    // agent listens (claiming_) for kClaimWindow; it then holds the claim
    // (holding_), or yields to another agent that holds it (yielding_) and
    // publishes nothing until that one goes offline.
    bool claiming_ = false;
    bool holding_ = false;
    bool yielding_ = false;
    Clock::time_point claimEnd_{};
    Clock::time_point nextState_ = Clock::now() + std::chrono::minutes(1);
    ServiceNotifier service_;
    std::size_t connects_ = 0;
    std::set<uint32_t> announced_;  // readers Home Assistant was told of on this connection
    bool everHeld_ = false;  // the site was held once: events go out as they come  // connections the broker accepted
    bool connected_ = false;
    bool reportedDown_ = false;
    bool readingBack_ = false;
    Clock::time_point readBackEnd_{};
};

}  // namespace kalmo::agent
