// Reader topics and events: a reader's topic shows it as the view now has
// it, every change is an event, and marked topics go out as the broker takes
// them.
#include "agent.h"

#include "reader_forms.h"

namespace kalmo::agent {

void Agent::OnReaderEvent(const nlohmann::ordered_json& event) {
    if (event.is_null()) return;
    PublishEvent(event);
    if (event["event"] != "removed") setup_.OnReader(event["deviceId"].get<uint32_t>(), inventory_);
}

void Agent::PublishEvent(const nlohmann::ordered_json& event) {
    // Events are for those listening now: none is kept for a broker that is
    // away (the retained topics carry the state across); the start's are
    // told at the first connection, one "new" per reader found (TakeClaim).
    // A reader left out of a full inventory has none.
    if (event.is_null() || !everHeld_) return;
    if (connected_ && holding_) {
        // An event is news: a consumer's queue at the broker keeps it five minutes at most.
        PublishExtras extras;
        extras.expirySeconds = 300;
        mqtt_->Publish(prefix_ + "events", host::DumpJson(event, -1), 0, false, extras);
    }
}

// Home Assistant's MQTT discovery: one device per reader, its LAN IPv4
// address a sensor read from the reader's own topic. Only the device id and
// the site name go into the announcement, never a text the reader sent.
void Agent::AnnounceToHomeAssistant(uint32_t id, bool present) {
    const std::string name = std::to_string(id);
    const std::string topic = "homeassistant/sensor/kalmo-" + site_ + "/" + name + "/config";
    if (!present) {
        announced_.erase(id);
        mqtt_->Publish(topic, "", 1, true);  // removes the device
        return;
    }
    if (!announced_.insert(id).second) return;
    const std::string unique = "kalmo-" + site_ + "-" + name;
    nlohmann::ordered_json config = {
        {"name", "IP address"},
        {"unique_id", unique + "-ip"},
        {"object_id", unique + "-ip"},
        {"state_topic", readerPrefix_ + name},
        {"value_template",
         "{{ value_json.lan.ipv4.ipAddress if value_json.lan is defined and value_json.lan.ipv4 "
         "is defined else 'unknown' }}"},
        {"availability_topic", prefix_ + "agent/state"},
        {"availability_template", "{{ value_json.state }}"},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device",
         {{"identifiers", {unique}}, {"name", "Reader " + name}, {"manufacturer", "kalmo"},
          {"suggested_area", site_}}},
    };
    mqtt_->Publish(topic, host::DumpJson(config, -1), 1, true);
}

void Agent::Flush() {
    if (!connected_ || !holding_) {
        return;
    }
    while (mqtt_->Unacknowledged() < kUnacknowledgedLimit) {
        auto next = inventory_.NextDirty();
        if (!next) {
            if (mqtt_->Unacknowledged() == 0) {
                inventory_.ForgetClears();
            }
            return;
        }
        if (!mqtt_->Publish(readerPrefix_ + std::to_string(next->first), next->second, 1, true)) {
            inventory_.Requeue(next->first);
            return;
        }
        if (options_.homeAssistant) AnnounceToHomeAssistant(next->first, !next->second.empty());
    }
}

}  // namespace kalmo::agent
