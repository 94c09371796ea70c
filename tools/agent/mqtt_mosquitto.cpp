// The broker connection on libmosquitto. The connection thread runs the
// client's network loop itself (connect, loop, back off, connect again), so
// that no failure, not even a failed TLS handshake, ends the reconnecting.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "mqtt.h"

namespace kalmo::agent {
namespace {

std::once_flag gLibraryInit;

class MosquittoClient final : public Mqtt {
public:
    MosquittoClient(BrokerOptions options, std::function<void()> wake)
        : options_(std::move(options)), wake_(std::move(wake)) {}

    ~MosquittoClient() override {
        Stop();
        if (client_ != nullptr) {
            mosquitto_destroy(client_);
        }
        mosquitto_property_free_all(&connect_);
    }

    bool Start(std::string& error) override {
        std::call_once(gLibraryInit, [] { mosquitto_lib_init(); });
        // With a will delay the session outlives a lost connection for as
        // long, and a reconnect takes it up again (clean start off): a new
        // session would end the old one, and with it send the will at once.
        // The client id is this instance's own, so no other start resumes it.
        const bool resume = options_.willDelaySeconds != 0 && !options_.clientId.empty();
        client_ = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(),
                                !resume, this);
        if (client_ == nullptr) {
            error = "cannot create the MQTT client";
            return false;
        }
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_threaded_set(client_, true);
        // Enough QoS 1 messages in flight to fill a broker link; the agent
        // itself keeps the number of unacknowledged messages bounded.
        mosquitto_max_inflight_messages_set(client_, 1000);
        mosquitto_connect_v5_callback_set(client_, &OnConnect);
        mosquitto_publish_v5_callback_set(client_, &OnPublish);
        mosquitto_subscribe_v5_callback_set(client_, &OnSubscribe);
        mosquitto_message_v5_callback_set(client_, &OnMessage);
        int rc = MOSQ_ERR_SUCCESS;
        if (!options_.username.empty()) {
            rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                           options_.password.empty() ? nullptr
                                                                     : options_.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("cannot set the user name: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        if (options_.tls && options_.tlsCa.empty()) {
            mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (!options_.tlsCa.empty()) {
            rc = mosquitto_tls_set(client_, options_.tlsCa.c_str(), nullptr,
                                   options_.tlsCert.empty() ? nullptr : options_.tlsCert.c_str(),
                                   options_.tlsKey.empty() ? nullptr : options_.tlsKey.c_str(),
                                   nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = "cannot use the TLS files (--tls-ca, --tls-cert, --tls-key): " +
                        std::string(mosquitto_strerror(rc));
                return false;
            }
        }
        if (!options_.willTopic.empty()) {
            mosquitto_property* properties = nullptr;
            if (resume) {
                mosquitto_property_add_int32(&properties, MQTT_PROP_WILL_DELAY_INTERVAL,
                                             options_.willDelaySeconds);
            }
            rc = mosquitto_will_set_v5(client_, options_.willTopic.c_str(),
                                       static_cast<int>(options_.willPayload.size()),
                                       options_.willPayload.data(), 1, true, properties);
            if (rc != MOSQ_ERR_SUCCESS) {
                mosquitto_property_free_all(&properties);  // ours unless it was taken
                error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        if (resume) {
            // The session (and with it the will's wait) lasts as long as the delay.
            sessionSeconds_ = options_.willDelaySeconds;
            mosquitto_property_add_int32(&connect_, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                         sessionSeconds_);
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const PublishExtras& extras) override {
        if (!connected_) {
            return false;
        }
        mosquitto_property* properties = nullptr;
        if (extras.expirySeconds != 0) {
            mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                         extras.expirySeconds);
        }
        if (!extras.correlation.empty()) {
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                          extras.correlation.data(),
                                          static_cast<uint16_t>(extras.correlation.size()));
        }
        int mid = 0;
        // The lock spans the publish, so that its acknowledgement finds the
        // topic noted.
        std::lock_guard<std::mutex> lock(mutex_);
        int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(),
                                      static_cast<int>(payload.size()), payload.data(), qos,
                                      retain, properties);
        mosquitto_property_free_all(&properties);
        if (rc != MOSQ_ERR_SUCCESS) {
            return false;
        }
        if (qos > 0) {
            // The acknowledgement may have come before this line.
            if (early_.erase(mid) == 0) {
                unacknowledged_.insert(mid);
                topics_[mid] = topic;
            }
        }
        return true;
    }

    bool Subscribe(const std::string& pattern, int qos, const SubscribeOptions& options) override {
        if (!connected_) return false;
        int flags = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
        if (options.noLocal) flags |= MQTT_SUB_OPT_NO_LOCAL;
        if (!options.retainedOnSubscribe) flags |= MQTT_SUB_OPT_SEND_RETAIN_NEVER;
        int mid = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (mosquitto_subscribe_v5(client_, &mid, pattern.c_str(), qos, flags, nullptr) !=
            MQTT_RC_SUCCESS) {
            return false;
        }
        subscriptions_[mid] = pattern;
        return true;
    }

    bool Unsubscribe(const std::string& pattern) override {
        return connected_ &&
               mosquitto_unsubscribe(client_, nullptr, pattern.c_str()) == MOSQ_ERR_SUCCESS;
    }

    std::size_t Unacknowledged() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return unacknowledged_.size();
    }

    std::deque<MqttEvent> Take() override {
        std::deque<MqttEvent> out;
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(events_);
        return out;
    }

    void Stop() override {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        sleep_.notify_all();
        if (connected_) {
            // A clean DISCONNECT: the broker drops the will, and the session
            // kept for a reconnect ends with it.
            mosquitto_property* properties = nullptr;
            if (sessionSeconds_ != 0) {
                mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
            }
            mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, properties);
            mosquitto_property_free_all(&properties);
        }
        thread_.join();
    }

private:
    void Run() {
        int delay = options_.backoffMinSeconds;
        while (!Stopping()) {
            int rc = mosquitto_connect_bind_v5(client_, options_.host.c_str(), options_.port,
                                               options_.keepaliveSeconds, nullptr, connect_);
            if (rc != MOSQ_ERR_SUCCESS) {
                Push(Event(MqttEvent::Kind::Disconnected, "cannot connect to " + Where() + ": " + Reason(rc)));
            } else {
                while (!Stopping()) {
                    rc = mosquitto_loop(client_, 100, 1);
                    if (rc != MOSQ_ERR_SUCCESS) {
                        break;
                    }
                }
                if (connected_.exchange(false)) {
                    Push(Event(MqttEvent::Kind::Disconnected,
                               "connection to " + Where() + " lost: " + Reason(rc)));
                } else if (!refused_.exchange(false) && !Stopping()) {
                    // Closed before the broker accepted the session: a
                    // client certificate it rejects, for instance.
                    Push(Event(MqttEvent::Kind::Disconnected,
                               "cannot connect to " + Where() +
                                   ": the broker closed the connection before accepting it (" +
                                   Reason(rc) + ")"));
                }
                if (Stopping()) {
                    break;
                }
            }
            if (everConnected_.exchange(false)) {
                delay = options_.backoffMinSeconds;
            }
            // Half to one and a half times the delay: agents that lost one
            // broker together do not all come back in the same second.
            std::uniform_int_distribution<int> spread(delay * 500, delay * 1500);
            std::unique_lock<std::mutex> lock(mutex_);
            sleep_.wait_for(lock, std::chrono::milliseconds(spread(random_)),
                            [this] { return stop_; });
            delay = std::min(delay * 2, options_.backoffMaxSeconds);
        }
        connected_ = false;
    }

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    std::string Where() const { return options_.Where(); }

    static std::string Reason(int rc) {
        if (rc == MOSQ_ERR_ERRNO) {
            return std::strerror(errno);
        }
        return mosquitto_strerror(rc);
    }

    void Push(MqttEvent event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(event));
        }
        wake_();
    }

    static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        auto* me = static_cast<MosquittoClient*>(self);
        if (rc != 0) {
            me->refused_ = true;
            me->Push(Event(MqttEvent::Kind::Disconnected,
                           "the broker " + me->Where() + " refused the connection: " +
                               mosquitto_reason_string(rc)));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(me->mutex_);
            // What the last connection left unacknowledged is the library's
            // to resend; the agent republishes the current state anyway.
            me->unacknowledged_.clear();
            me->early_.clear();
            me->topics_.clear();
            me->subscriptions_.clear();
        }
        me->everConnected_ = true;
        me->connected_ = true;
        me->Push(Event(MqttEvent::Kind::Connected, ""));
    }

    // A PUBACK: a reason code of 128 or more is a publish the broker dropped
    // (not authorised, for instance).
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
        auto* me = static_cast<MosquittoClient*>(self);
        std::string topic;
        {
            std::lock_guard<std::mutex> lock(me->mutex_);
            if (me->unacknowledged_.erase(mid) == 0) {
                me->early_.insert(mid);
            }
            auto it = me->topics_.find(mid);
            if (it != me->topics_.end()) {
                topic = std::move(it->second);
                me->topics_.erase(it);
            }
        }
        if (reason >= 128) {
            MqttEvent event = Event(MqttEvent::Kind::Denied, "the broker dropped a message to " +
                                                                 topic + ": " +
                                                                 mosquitto_reason_string(reason));
            event.topic = std::move(topic);
            me->Push(std::move(event));
        }
    }

    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property*) {
        auto* me = static_cast<MosquittoClient*>(self);
        std::string pattern;
        {
            std::lock_guard<std::mutex> lock(me->mutex_);
            auto it = me->subscriptions_.find(mid);
            if (it != me->subscriptions_.end()) {
                pattern = std::move(it->second);
                me->subscriptions_.erase(it);
            }
        }
        // One reason code per pattern of the SUBSCRIBE (the agent sends
        // one): 0x80 and up refuse it. A broker that checks subscriptions
        // against its ACL says so here (Mosquitto's dynamic-security plugin
        // answers 0x87); Mosquitto's acl_file grants every subscription and
        // drops, unsaid, the messages the account may not read.
        for (int i = 0; i < count; ++i) {
            if (granted[i] >= 128) {
                MqttEvent event = Event(MqttEvent::Kind::Denied,
                                        "the broker refused the subscription to " + pattern +
                                            ": " + mosquitto_reason_string(granted[i]));
                event.topic = pattern;
                event.subscription = true;
                me->Push(std::move(event));
            }
        }
    }

    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties) {
        auto* me = static_cast<MosquittoClient*>(self);
        MqttEvent event;
        event.kind = MqttEvent::Kind::Message;
        event.topic = message->topic != nullptr ? message->topic : "";
        if (message->payload != nullptr && message->payloadlen > 0) {
            event.payload.assign(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
        }
        event.retained = message->retain;
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                          false) != nullptr) {
            event.hasExpiry = true;
            event.expirySeconds = expiry;
        }
        char* response = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response,
                                           false) != nullptr &&
            response != nullptr) {
            event.responseTopic = response;
        }
        std::free(response);
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                           &length, false) != nullptr &&
            correlation != nullptr) {
            event.correlation.assign(static_cast<const char*>(correlation), length);
        }
        std::free(correlation);
        me->Push(std::move(event));
    }

    static MqttEvent Event(MqttEvent::Kind kind, std::string text) {
        MqttEvent event;
        event.kind = kind;
        event.text = std::move(text);
        return event;
    }

    BrokerOptions options_;
    std::function<void()> wake_;
    mosquitto* client_ = nullptr;
    mosquitto_property* connect_ = nullptr;  // the CONNECT's properties
    uint32_t sessionSeconds_ = 0;            // the session's expiry interval
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> everConnected_{false};
    std::atomic<bool> refused_{false};  // this attempt's CONNACK said no
    std::mutex mutex_;  // guards stop_, events_, unacknowledged_, early_, topics_, subscriptions_
    std::condition_variable sleep_;
    bool stop_ = false;
    std::deque<MqttEvent> events_;
    std::minstd_rand random_{std::random_device{}()};
    std::set<int> unacknowledged_;
    std::set<int> early_;
    std::map<int, std::string> topics_;         // unacknowledged publishes: their topics
    std::map<int, std::string> subscriptions_;  // unanswered subscriptions: their patterns
};

}  // namespace

std::unique_ptr<Mqtt> MakeMosquittoClient(const BrokerOptions& options,
                                          std::function<void()> wake) {
    return std::make_unique<MosquittoClient>(options, std::move(wake));
}

}  // namespace kalmo::agent
