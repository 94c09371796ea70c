// Remote setup on the agent: requests from the broker checked against the
// reader as the agent knows it, sent, verified by the reader's next answers
// and answered on the request's result topic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "inventory.h"
#include "mqtt.h"
#include "remote_setup.h"
#include "setup_batch.h"
#include "setup_send.h"
#include "values.h"
#include "view.h"

namespace kalmo::agent {

class SetupDesk {
public:
    using Clock = std::chrono::steady_clock;
    // Publishes a message at QoS 1; false when it could not be queued.
    using Publish = std::function<bool(const std::string& topic, const std::string& payload,
                                       bool retain, const PublishExtras& extras)>;

    SetupDesk(bool allowed, std::chrono::milliseconds verify, std::string readerPrefix,
              Publish publish)
        : allowed_(allowed),
          verify_(verify),
          readerPrefix_(std::move(readerPrefix)),
          publish_(std::move(publish)) {}

    // A message on kalmo/SITE/reader/ID/set.
    void OnRequest(uint32_t id, const MqttEvent& e, const Inventory& inventory);

    // A reader changed: a setup waiting for it is answered once it shows the
    // new settings.
    void OnReader(uint32_t id, const Inventory& inventory);

    // Setups whose time to show the new settings has passed are answered.
    void CheckDeadlines(const Inventory& inventory);

    // A setup being verified sees its reader's new settings only in fresh
    // answers (SetupJob::NeedsFreshAnswers): the library's list is to be
    // emptied now and then.
    bool NeedsFreshAnswers() const noexcept;

    // The agent stops: every setup still being verified is answered failed.
    void Abandon(const std::string& why);

private:
    // Where an answer goes besides the result topic: the MQTT 5 response
    // topic and correlation data of the request.
    struct ReplyTo {
        nlohmann::json transaction;
        std::string responseTopic;
        std::string correlation;
    };
    // A setup sent and being verified, as kalmo setup verifies one.
    struct Pending {
        ReplyTo reply;
        host::SetupJob job;
    };

    // The checks of a request that is fresh and new: the agent's own (one
    // reader with that device id, none being verified, the MAC address the
    // request names) around the tool's review of the setup, whose reasons
    // name the request's keys. "" when review holds a setup that may be sent.
    std::string Refusal(uint32_t id, const RemoteSetup& request, const Inventory& inventory,
                        host::SetupReview& review) const;
    // Answers a setup that has ended, and forgets it.
    void Finish(std::map<uint32_t, Pending>::iterator it, const Inventory* inventory);
    void Answer(uint32_t id, const ReplyTo& reply, const std::string& status,
                const std::string& error);

    bool allowed_;
    std::chrono::milliseconds verify_;
    std::string readerPrefix_;
    Publish publish_;
    std::map<uint32_t, Pending> pending_;
    TransactionLog transactions_;
};

}  // namespace kalmo::agent
