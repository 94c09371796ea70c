// The broker session: the agent's state topic, what a (re)connect does, the
// read-back of the broker's retained readers, and the messages that arrive.
#include "agent.h"

#include "reader_forms.h"

#include <algorithm>

#include "interfaces.h"
#include "kalmo.h"
#include "text_safety.h"

#ifndef KALMO_TOOL_VERSION
#define KALMO_TOOL_VERSION "0.0.0"
#endif

namespace kalmo::agent {

using std::chrono::milliseconds;

std::string Agent::StatePayload(bool online) const {
    nlohmann::ordered_json out = {
        {"state", online ? "online" : "offline"},
        {"site", site_},
        {"session", session_},
        {"version", KALMO_TOOL_VERSION},
        {"library", KALMO_GetDLLVersion()},
        {"started", started_},
        {"instance", instance_},
        {"host", hostName_},
    };
    if (online) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const host::LocalInterface& item : workers_.Running()) {
            list.push_back({{"name", item.name}, {"address", item.address}});
        }
        out["interfaces"] = list;
        out["setup"] = options_.allowSetup;
        // What a flood has cost so far: reports of readers past --max-readers
        // left out, worker events lost.
        out["maxReaders"] = options_.maxReaders;
        out["readersLeftOut"] = LeftOut();
        out["eventsLost"] = workers_.Events().Dropped();
        out["readers"] = inventory_.Size();
        out["reconnects"] = connects_ > 0 ? connects_ - 1 : 0;
        out["denied"] = denied_;
    }
    return host::DumpJson(out, -1);
}

void Agent::PublishState() {
    if (connected_ && holding_) {
        mqtt_->Publish(prefix_ + "agent/state", StatePayload(true), 1, true);
    }
}

void Agent::TakeBrokerEvents() {
    for (MqttEvent& e : mqtt_->Take()) {
        switch (e.kind) {
            case MqttEvent::Kind::Connected:
                OnConnected();
                break;
            case MqttEvent::Kind::Disconnected:
                if (connected_ || options_.verbose || !reportedDown_) {
                    host::Note(e.text + "; connecting again with back-off");
                }
                reportedDown_ = true;
                connected_ = false;
                claiming_ = holding_ = yielding_ = false;
                break;
            case MqttEvent::Kind::Message:
                OnMessage(e);
                break;
            case MqttEvent::Kind::Denied:
                OnDenied(e);
                break;
        }
    }
}

void Agent::OnConnected() {
    host::Note("connected to " + brokerOptions_.Where());
    connected_ = true;
    ++connects_;
    announced_.clear();  // a broker that lost its retained store hears them again
    reportedDown_ = false;
    // First the site's claim: whoever holds it shows in the retained state.
    mqtt_->Subscribe(prefix_ + "agent/state", 1);
    claiming_ = true;
    holding_ = yielding_ = false;
    claimEnd_ = Clock::now() + kClaimWindow;
    // Meanwhile the broker's retained readers come in: their first sightings
    // are known before the first reader topic goes out.
    StartReadBack();
}

void Agent::StartReadBack() {
    // No-local: the agent's own reader topics do not come back as if the
    // broker held them.
    SubscribeOptions own;
    own.noLocal = true;
    mqtt_->Subscribe(readerPrefix_ + "+", 1, own);
    readingBack_ = true;
    readBackEnd_ = std::max(startTime_ + kReadBackWindow + milliseconds(options_.timeoutMs),
                            Clock::now() + kReadBackWindow);
}

void Agent::CheckClaim() {
    if (connected_ && claiming_ && Clock::now() >= claimEnd_) {
        TakeClaim();
    }
}

void Agent::TakeClaim() {
    claiming_ = yielding_ = false;
    holding_ = true;
    PublishState();
    // No-local: the agent's own clears of retained requests do not come back.
    SubscribeOptions own;
    own.noLocal = true;
    mqtt_->Subscribe(readerPrefix_ + "+/set", 1, own);
    // The broker's retained readers, to clear those that are gone (read
    // since the connect, unless this agent yielded meanwhile).
    if (!readingBack_) StartReadBack();
    inventory_.MarkAllDirty();
    if (!everHeld_) {
        // Each reader found before the first connection, once, as it now is.
        everHeld_ = true;
        inventory_.SetNumbering(true);
        const auto now = std::chrono::system_clock::now();
        for (uint32_t id : inventory_.Ids()) PublishEvent(inventory_.Announce(id, now));
    }
}

void Agent::Yield(const nlohmann::json& rival) {
    if (holding_) {
        // Said while this agent may still publish: the other one verifies nothing of these.
        setup_.Abandon("another agent took the site over before the reader showed the new settings");
        mqtt_->Unsubscribe(readerPrefix_ + "+/set");
    }
    if (readingBack_) {
        mqtt_->Unsubscribe(readerPrefix_ + "+");
        readingBack_ = false;
    }
    const bool first = !yielding_;
    claiming_ = holding_ = false;
    yielding_ = true;
    if (first) {
        auto text = [&](const char* key) {
            return rival.contains(key) && rival[key].is_string()
                       ? host::SafeText(rival[key].get<std::string>())
                       : std::string("?");
        };
        host::Warn("site " + site_ + " is claimed by the agent on " + text("host") +
                   " (instance " + text("instance") + ", started " + text("started") +
                   "): this agent publishes nothing until that one goes offline");
    }
}

// The site's state as the broker has it: another agent's claim, or its end.
void Agent::OnState(const std::string& payload) {
    auto state = nlohmann::json::parse(payload, nullptr, false);
    std::string instance;
    if (state.is_object() && state.contains("instance") && state["instance"].is_string()) {
        instance = state["instance"].get<std::string>();
    }
    if (instance == instance_) return;  // this agent's own
    const bool online = state.is_object() && state.contains("state") && state["state"] == "online";
    if (!online) {
        // Another agent went (or its will said so over this one's state).
        if (yielding_) {
            host::Note("site " + site_ + " is free again; claiming it");
            TakeClaim();
        } else if (holding_) {
            PublishState();
        }
        return;
    }
    if (holding_) {
        // Two agents claimed at once: the one that started first keeps the site.
        std::string theirs = state.contains("started") && state["started"].is_string()
                                 ? state["started"].get<std::string>()
                                 : std::string();
        if (std::make_pair(theirs, instance) < std::make_pair(started_, instance_)) {
            Yield(state);
        } else {
            PublishState();
        }
        return;
    }
    Yield(state);
}

// The broker dropped a message or refused a subscription: its ACL does not
// let this account write or read there. Said at once the first time, then
// every few seconds at most, with the count, also in the state topic.
void Agent::OnDenied(const MqttEvent& e) {
    ++denied_;
    lastDenied_ = e.text + "; the broker's ACL must let user '" + brokerOptions_.username + "' " +
                  (e.subscription ? "subscribe to " + e.topic : "write kalmo/" + site_ + "/#");
    ReportDenied();
}

void Agent::ReportDenied() {
    std::size_t due = deniedReport_.Due(denied_, Clock::now());
    if (due == 0) return;
    host::Warn(lastDenied_ +
               (due > 1 ? " (" + host::Plural(due, "refusal", "refusals") + " so far)" : ""));
    // Paced as the warning is: a state the broker drops as well costs one
    // more refusal a period, never a loop.
    PublishState();
}

void Agent::CheckReadBack() {
    if (!readingBack_ || !connected_ || !holding_ || Clock::now() < readBackEnd_) {
        return;
    }
    readingBack_ = false;
    mqtt_->Unsubscribe(readerPrefix_ + "+");
    std::size_t cleared = inventory_.ClearUnconfirmed();
    if (cleared != 0 || options_.verbose) {
        host::Note(std::to_string(cleared) + " retained readers not found; cleared");
    }
}

void Agent::OnMessage(const MqttEvent& e) {
    if (e.topic == prefix_ + "agent/state") {
        OnState(e.payload);
        return;
    }
    if (auto id = ReaderTopicId(e.topic, readerPrefix_)) {
        if (readingBack_ && e.retained) {
            inventory_.NoteRetained(*id, e.payload);
        }
        return;
    }
    if (!holding_) return;  // setup requests are the holder's
    const std::string suffix = "/set";
    if (e.topic.size() > readerPrefix_.size() + suffix.size() &&
        e.topic.compare(e.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::string readerTopic = e.topic.substr(0, e.topic.size() - suffix.size());
        if (auto id = ReaderTopicId(readerTopic, readerPrefix_)) {
            setup_.OnRequest(*id, e, inventory_);
        }
    }
}

}  // namespace kalmo::agent
