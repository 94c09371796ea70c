// The agent's view of an MQTT broker: connect and stay connected, publish,
// subscribe, and hear back what arrives. One implementation sits on
// libmosquitto (mqtt_mosquitto.cpp); the rest of the agent sees only this.
//
// The connection runs on a thread of its own that reconnects with
// exponential back-off; what happens there (connected, lost, a message, an
// acknowledged publish) is queued for the main thread, which takes it with
// Take() after being woken by the wake function.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace kalmo::agent {

struct BrokerOptions {
    std::string host = "localhost";  // IPv6 without brackets
    uint16_t port = 1883;
    std::string clientId;
    std::string username;        // empty: no authentication
    std::string password;        // only with username; never printed
    bool tls = false;            // TLS on: with tlsCa, else the system's CA certificates
    std::string tlsCa;           // CA file
    std::string tlsCert;         // client certificate, with tlsKey
    std::string tlsKey;
    int keepaliveSeconds = 30;
    std::string willTopic;       // retained, QoS 1, sent by the broker when the agent vanishes
    std::string willPayload;
    // How long the broker waits with the will after the connection is lost;
    // a connection back within it keeps the session and no will goes out
    // (MQTT 5 will delay, the session kept as long). 0: the will at once.
    uint32_t willDelaySeconds = 0;
    int backoffMinSeconds = 1;
    int backoffMaxSeconds = 30;

    // HOST:PORT, an IPv6 address in brackets.
    std::string Where() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    }
};

struct MqttEvent {
    // Denied: the broker refused a publish or a subscription (an MQTT 5
    // reason code), text says which and why.
    enum class Kind { Connected, Disconnected, Message, Denied };
    Kind kind = Kind::Connected;
    std::string text;     // Disconnected, Denied: why; Connected: ""
    std::string topic;    // Message; Denied: the topic, or the subscription's pattern
    std::string payload;  // Message
    bool subscription = false;  // Denied: a subscription, not a message
    // Message: retained as its sender published it (subscriptions keep the
    // flag, so that a retained message reaching a live subscription shows).
    bool retained = false;
    bool hasExpiry = false;     // Message: the sender gave a message expiry interval
    uint32_t expirySeconds = 0;  // Message: what is left of it
    std::string responseTopic;   // Message: where the sender wants the answer, "" for none
    std::string correlation;     // Message: the sender's correlation data, to echo
};

// What a publish may carry besides its payload (MQTT 5 properties).
struct PublishExtras {
    uint32_t expirySeconds = 0;  // 0: none
    std::string correlation;     // "" for none
};

// Subscription options (MQTT 5).
struct SubscribeOptions {
    bool noLocal = false;          // nothing this client publishes comes back
    bool retainedOnSubscribe = true;  // the broker's retained messages on subscribing
};

class Mqtt {
public:
    virtual ~Mqtt() = default;

    // Starts the connection thread; false with error set when the client
    // cannot be made at all (bad TLS files, for instance).
    virtual bool Start(std::string& error) = 0;

    // Queues a message; false when it cannot be queued (not connected).
    virtual bool Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain, const PublishExtras& extras = {}) = 0;
    virtual bool Subscribe(const std::string& pattern, int qos,
                           const SubscribeOptions& options = {}) = 0;
    virtual bool Unsubscribe(const std::string& pattern) = 0;

    // QoS 1 messages of this connection not yet acknowledged by the broker.
    virtual std::size_t Unacknowledged() = 0;

    // Everything that happened since the last call, oldest first.
    virtual std::deque<MqttEvent> Take() = 0;

    // Ends the connection cleanly (no will) and the thread.
    virtual void Stop() = 0;
};

// The libmosquitto client; wake is called on the connection thread whenever
// something has been queued for Take().
std::unique_ptr<Mqtt> MakeMosquittoClient(const BrokerOptions& options,
                                          std::function<void()> wake);

}  // namespace kalmo::agent
