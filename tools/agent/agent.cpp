// The agent's main loop and its workers: interfaces followed as they come
// and go, worker events taken into the view and the inventory.
#include "agent.h"

#include "reader_forms.h"

#include <algorithm>

#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "values.h"

namespace kalmo::agent {
namespace {

using host::Error;
using host::LocalInterface;
using host::Warn;
using std::chrono::milliseconds;

const std::vector<uint32_t> kAllPortTypes{KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4,
                                          KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV6};

std::string IsoNow() {
    return host::FormatUtcTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace

Agent::Agent(const Configuration& configuration)
    : options_(configuration.options),
      workers_(options_.interfaces, kAllPortTypes, nullptr, options_.cycleMs, options_.timeoutMs,
               options_.maxReaders),
      brokerOptions_(configuration.broker),
      site_(options_.site),
      session_(configuration.session),
      prefix_("kalmo/" + site_ + "/"),
      readerPrefix_(prefix_ + "reader/"),
      inventory_(site_, session_, kHoldOff, kMaxHoldNew, options_.maxReaders),
      started_(IsoNow()),

      startTime_(Clock::now()),
      setup_(options_.allowSetup, milliseconds(options_.verifyMs), readerPrefix_,
             [this](const std::string& topic, const std::string& payload, bool retain,
                    const PublishExtras& extras) {
                 return connected_ && holding_ && mqtt_->Publish(topic, payload, 1, retain, extras);
             }),
      fresh_(kFreshEvery, milliseconds(options_.timeoutMs)),
      instance_(configuration.instance),
      hostName_(configuration.hostName) {
    // The start's events wait for the first connection, as one "new" per reader.
    inventory_.SetNumbering(false);
    // A large fleet's answers come in over the first cycles (a worker's
    // socket does not hold four bursts at once): the readers of the start
    // wait for two of them, so that each goes out once, complete.
    inventory_.HoldNewUntil(startTime_ + std::min<Clock::duration>(
                                             2 * milliseconds(options_.cycleMs) + kHoldOff,
                                             kMaxHoldNew));
}

int Agent::Run() {
    brokerOptions_.willTopic = prefix_ + "agent/state";
    brokerOptions_.willPayload = StatePayload(false);
    mqtt_ = MakeMosquittoClient(brokerOptions_, [] { host::Wakeup::Notify(); });
    std::string error;
    if (!workers_.Listen(error)) {
        Warn(error + "; interfaces are looked at every 2 s instead");
    }
    // The interfaces first: a wrong -i ends the agent before the broker hears of it.
    KALMO_ClearReaderList();
    bool usage = false;
    int32_t code = 0;
    if (!workers_.Start(error, usage, code)) {
        if (code != 0) {
            host::LibraryError(error, code);
        } else {
            Error(error);
        }
        return usage ? host::kExitUsage : host::kExitFailure;
    }
    // From here on the agent runs as a service: its log's lines carry their time.
    host::SetLogStyle(host::ServiceLogStyle());
    for (const LocalInterface& item : workers_.Running()) {
        host::Note("workers on " + item.name + " (" + item.address + ")");
    }
    if (!mqtt_->Start(error)) {
        Error(error);
        return host::kExitFailure;
    }
    host::Note("site " + site_ + ", session " + std::to_string(session_) + ", broker " +
               brokerOptions_.Where() + (brokerOptions_.tls ? " (TLS)" : "") +
               (options_.allowSetup ? ", remote setup allowed" : ""));
    service_.Ready("site " + site_ + ", broker " + brokerOptions_.Where());
    if (!brokerOptions_.username.empty() && brokerOptions_.username != site_) {
        Warn("user name '" + brokerOptions_.username + "' is not the site name '" + site_ +
             "': with the ACL of kalmo-agent(8) the broker drops every message of this agent");
    }
    while (host::Wakeup::StopSignal() == 0) {
        if (workers_.LookDue()) {
            UpdateInterfaces();
        }
        TakeWorkerEvents();
        TakeBrokerEvents();
        CheckClaim();
        CheckReadBack();
        setup_.CheckDeadlines(inventory_);
        RefreshList();
        if (Clock::now() >= nextState_) {
            // The counters (readers, reconnects) stay current within a minute.
            nextState_ = Clock::now() + std::chrono::minutes(1);
            PublishState();
        }
        Flush();
        service_.Tick(Clock::now());
        host::Wakeup::Wait(WaitTime());
    }
    Shutdown();
    return host::kExitOk;
}

// Until the next marked topic falls due, at most 200 ms; while the broker
// holds back acknowledgements, short naps until it catches up.
milliseconds Agent::WaitTime() {
    auto due = inventory_.NextDue();
    if (!connected_ || !due) return milliseconds(200);
    if (mqtt_->Unacknowledged() >= kUnacknowledgedLimit) return milliseconds(5);
    auto left = std::chrono::duration_cast<milliseconds>(*due - Clock::now()) + milliseconds(1);
    return std::clamp(left, milliseconds(0), milliseconds(200));
}

// Starts the workers of new interfaces and addresses and stops those of the
// ones that are gone.
void Agent::UpdateInterfaces() {
    bool changed = false;
    for (const host::InterfaceChange& change : workers_.Update()) {
        host::Note(host::DescribeChange(change));
        if (change.kind == host::InterfaceChange::Kind::Refused) continue;
        changed = true;
        if (change.kind != host::InterfaceChange::Kind::Stopped) continue;
        TakeWorkerEvents();
        // Stopped workers drop their readers from the library's list without
        // events: those seen on this interface are gone, unless another
        // interface hears them too.
        for (const nlohmann::ordered_json& event :
             inventory_.DropInterface(change.interface.address, std::chrono::system_clock::now())) {
            OnReaderEvent(event);
        }
    }
    if (changed) PublishState();
}

void Agent::TakeWorkerEvents() {
    host::Workers& workers = workers_.Events();
    for (host::Sighting& s : workers.Take()) {
        const bool heard = s.event != KALMO_EVENT_REMOVED;
        const host::ReaderKey key{s.deviceId, s.Via()};
        const auto when = s.when;
        // The sighting's entry moves into the inventory's view as it is.
        OnReaderEvent(inventory_.Apply(std::move(s)));
        if (heard) fresh_.Heard(key, when);
    }
    // Said in the log and in the state topic, every few seconds at most.
    auto now = Clock::now();
    std::size_t lost = lostReport_.Due(workers.Dropped(), now);
    std::size_t leftOut = leftOutReport_.Due(LeftOut(), now);
    if (lost != 0) {
        Warn(host::Plural(lost, "worker event", "worker events") +
             " lost: they came faster than the agent took them");
    }
    if (leftOut != 0) {
        Warn("the agent keeps at most " + host::Plural(options_.maxReaders, "reader", "readers") +
             " (--max-readers): " + host::Plural(leftOut, "report", "reports") +
             " of further readers left out");
    }
    if (lost != 0 || leftOut != 0) PublishState();
}

// A setup being verified may need fresh answers (SetupJob::NeedsFreshAnswers):
// a reader that answers as before reports nothing to the workers, so near
// the end of a verification its next answer is to come in as a first one.
// While one does, the library's list is emptied. The readers it then reports as new are folded in as the readers
// the inventory knows, so only what changed goes out; those not heard again
// are removed once the time-out has passed, as the library's aging would
// have removed them.
void Agent::RefreshList() {
    for (uint32_t id : fresh_.Step(setup_.NeedsFreshAnswers(), inventory_.View())) {
        host::Sighting gone;
        gone.when = std::chrono::system_clock::now();
        gone.event = KALMO_EVENT_REMOVED;
        gone.deviceId = id;
        OnReaderEvent(inventory_.Apply(std::move(gone)));
    }
}

std::size_t Agent::LeftOut() const { return inventory_.Refused(); }

void Agent::Shutdown() {
    service_.Stopping();
    workers_.Stop([](const std::string&, uint32_t) {});
    // Nobody is left to see the new settings: said before going.
    setup_.Abandon("the agent stopped before the reader showed the new settings");
    if (connected_ && holding_) {
        // Said before going, so that consumers need not wait for the will.
        mqtt_->Publish(prefix_ + "agent/state", StatePayload(false), 1, true);
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (mqtt_->Unacknowledged() != 0 && Clock::now() < deadline) {
            host::Wakeup::Wait(milliseconds(20));
        }
    }
    mqtt_->Stop();
    host::Note("stopped");
}

}  // namespace kalmo::agent
