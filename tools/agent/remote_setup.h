// A setup request that arrives over the broker: its JSON read into the same
// request as the options of `kalmo setup`, plus the reader's current MAC
// address, the caller's transaction id and the time the request was made.
// Pure code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "setup_plan.h"

namespace kalmo::agent {

struct RemoteSetup {
    nlohmann::json transaction;  // echoed as it came (text or whole number)
    std::string mac;             // the reader's MAC address on the port, as the request says
    std::string portType = "auto";  // lan, wlan or auto
    int64_t time = 0;            // when the request was made, seconds since 1970 (UTC)
    bool force = false;          // settings that are seldom right, another reader's address
    host::SetupRequest request;
};

// How far a request's time may lie from the agent's clock, either way: an
// older request is stale (held somewhere, or replayed), a later one is from a
// clock that cannot be trusted.
inline constexpr std::chrono::seconds kRequestLifetime{60};

// Reads a request: a JSON object with "transaction", "time" and "mac"
// (required), "portType", "force", and the settings "ip", "mask", "gateway",
// "port", "dhcp", "enable", "name" (texts, or whole numbers and booleans
// where those fit). nullopt with error set for anything else; transaction is
// filled whenever the request has one, so that even a refusal can name it.
std::optional<RemoteSetup> ParseRemoteSetup(const std::string& payload, std::string& error,
                                            nlohmann::json& transaction);

// An ISO 8601 UTC time as the agent writes them ("2024-05-01T10:00:00Z",
// fractions of a second allowed); seconds since 1970, nullopt for anything else.
std::optional<int64_t> ParseUtcTime(const std::string& text);

// Why a request made at time is not taken at now; "" when it is fresh.
std::string StaleReason(int64_t time, int64_t now);

// A message of the tool's checks in the request's own terms: each option
// (--ip) becomes its field ('ip'), "give --force" becomes "set \"force\": true".
std::string InRequestTerms(std::string text);

// The transactions already taken, per device id: a request is carried out
// at most once. The oldest are forgotten past a limit; by then their time
// has made them stale.
class TransactionLog {
public:
    explicit TransactionLog(std::size_t limit = 100000) : limit_(limit) {}

    // False when the transaction of this reader came before; it is noted.
    bool Note(uint32_t deviceId, const nlohmann::json& transaction);

private:
    std::size_t limit_;
    std::set<std::pair<uint32_t, std::string>> seen_;
    std::deque<std::pair<uint32_t, std::string>> order_;
};

// The answer on the result topic.
std::string SetupResult(const nlohmann::json& transaction, uint32_t deviceId,
                        const std::string& status, const std::string& error);

}  // namespace kalmo::agent
