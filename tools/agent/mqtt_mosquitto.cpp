// The broker connection on libmosquitto. The connection thread runs the
// client's network loop itself (connect, loop, back off, connect again), so
// that no failure, not even a failed TLS handshake, ends the reconnecting.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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
    }

    bool Start(std::string& error) override {
        std::call_once(gLibraryInit, [] { mosquitto_lib_init(); });
        client_ = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(),
                                true, this);
        if (client_ == nullptr) {
            error = "cannot create the MQTT client";
            return false;
        }
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_threaded_set(client_, true);
        // Enough QoS 1 messages in flight to fill a broker link; the agent
        // itself keeps the number of unacknowledged messages bounded.
        mosquitto_max_inflight_messages_set(client_, 1000);
        mosquitto_connect_callback_set(client_, &OnConnect);
        mosquitto_disconnect_callback_set(client_, &OnDisconnect);
        mosquitto_publish_callback_set(client_, &OnPublish);
        mosquitto_message_callback_set(client_, &OnMessage);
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
            rc = mosquitto_will_set(client_, options_.willTopic.c_str(),
                                    static_cast<int>(options_.willPayload.size()),
                                    options_.willPayload.data(), 1, true);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    bool Publish(const std::string& topic, const std::string& payload, int qos,
                 bool retain) override {
        if (!connected_) {
            return false;
        }
        int mid = 0;
        int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            return false;
        }
        if (qos > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The acknowledgement may have come before this line.
            if (early_.erase(mid) == 0) {
                unacknowledged_.insert(mid);
            }
        }
        return true;
    }

    bool Subscribe(const std::string& pattern, int qos) override {
        return connected_ &&
               mosquitto_subscribe(client_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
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
            // A clean DISCONNECT: the broker drops the will.
            mosquitto_disconnect(client_);
        }
        thread_.join();
    }

private:
    void Run() {
        int delay = options_.backoffMinSeconds;
        while (!Stopping()) {
            int rc = mosquitto_connect(client_, options_.host.c_str(), options_.port,
                                       options_.keepaliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                Push({MqttEvent::Kind::Disconnected,
                      "cannot connect to " + Where() + ": " + Reason(rc), "", "", false});
            } else {
                while (!Stopping()) {
                    rc = mosquitto_loop(client_, 100, 1);
                    if (rc != MOSQ_ERR_SUCCESS) {
                        break;
                    }
                }
                if (connected_.exchange(false)) {
                    Push({MqttEvent::Kind::Disconnected,
                          "connection to " + Where() + " lost: " + Reason(rc), "", "", false});
                } else if (!refused_.exchange(false) && !Stopping()) {
                    // Closed before the broker accepted the session: a
                    // client certificate it rejects, for instance.
                    Push({MqttEvent::Kind::Disconnected,
                          "cannot connect to " + Where() +
                              ": the broker closed the connection before accepting it (" +
                              Reason(rc) + ")",
                          "", "", false});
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

    std::string Where() const { return options_.host + ":" + std::to_string(options_.port); }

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

    static void OnConnect(mosquitto*, void* self, int rc) {
        auto* me = static_cast<MosquittoClient*>(self);
        if (rc != 0) {
            me->refused_ = true;
            me->Push({MqttEvent::Kind::Disconnected,
                      "the broker " + me->Where() + " refused the connection: " +
                          mosquitto_connack_string(rc),
                      "", "", false});
            return;
        }
        {
            std::lock_guard<std::mutex> lock(me->mutex_);
            // What the last connection left unacknowledged is the library's
            // to resend; the agent republishes the current state anyway.
            me->unacknowledged_.clear();
            me->early_.clear();
        }
        me->everConnected_ = true;
        me->connected_ = true;
        me->Push({MqttEvent::Kind::Connected, "", "", "", false});
    }

    static void OnDisconnect(mosquitto*, void*, int) {}

    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* me = static_cast<MosquittoClient*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        if (me->unacknowledged_.erase(mid) == 0) {
            me->early_.insert(mid);
        }
    }

    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
        auto* me = static_cast<MosquittoClient*>(self);
        MqttEvent event;
        event.kind = MqttEvent::Kind::Message;
        event.topic = message->topic != nullptr ? message->topic : "";
        if (message->payload != nullptr && message->payloadlen > 0) {
            event.payload.assign(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
        }
        event.retained = message->retain;
        me->Push(std::move(event));
    }

    BrokerOptions options_;
    std::function<void()> wake_;
    mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> everConnected_{false};
    std::atomic<bool> refused_{false};  // this attempt's CONNACK said no
    std::mutex mutex_;  // guards stop_, events_, unacknowledged_, early_
    std::condition_variable sleep_;
    bool stop_ = false;
    std::deque<MqttEvent> events_;
    std::minstd_rand random_{std::random_device{}()};
    std::set<int> unacknowledged_;
    std::set<int> early_;
};

}  // namespace

std::unique_ptr<Mqtt> MakeMosquittoClient(const BrokerOptions& options,
                                          std::function<void()> wake) {
    return std::make_unique<MosquittoClient>(options, std::move(wake));
}

}  // namespace kalmo::agent
