// A setup request that arrives over the broker: its JSON read into the same
// request as the options of `kalmo setup`, plus the reader's current MAC
// address and the caller's transaction id. Pure code.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "setup_plan.h"

namespace kalmo::agent {

struct RemoteSetup {
    nlohmann::json transaction;  // echoed as it came (text or number); null when absent
    std::string mac;             // the reader's MAC address on the port, as the request says
    std::string portType = "auto";  // lan, wlan or auto
    host::SetupRequest request;
};

// Reads a request: a JSON object with "mac" (required), "transaction",
// "portType", and the settings "ip", "mask", "gateway", "port", "dhcp",
// "enable", "name" (texts, or numbers and booleans where those fit). nullopt
// with error set for anything else; transaction is filled whenever the
// request has one, so that even a refusal can name it.
std::optional<RemoteSetup> ParseRemoteSetup(const std::string& payload, std::string& error,
                                            nlohmann::json& transaction);

// The answer on the result topic.
std::string SetupResult(const nlohmann::json& transaction, uint32_t deviceId,
                        const std::string& status, const std::string& error);

}  // namespace kalmo::agent
