// The broker's address as --broker takes it: HOST, HOST:PORT, [IPv6]:PORT,
// each optionally after mqtt:// or mqtts:// (TLS). Pure code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalmo::agent {

struct BrokerAddress {
    std::string host;             // an IPv6 address without its brackets
    std::optional<uint16_t> port; // none given: 1883, or 8883 with TLS
    bool tls = false;             // mqtts://
};

// nullopt with error set to why the text is no broker address.
std::optional<BrokerAddress> ParseBrokerAddress(const std::string& text, std::string& error);

// A site name is one topic level of printable UTF-8: "" when site is one,
// else why not.
std::string SiteProblem(const std::string& site);

}  // namespace kalmo::agent
