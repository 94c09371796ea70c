// The agent's configuration: the command line (and --config FILE) read and
// checked, the broker's address, the password and the session number, all
// before any worker starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bounds.h"
#include "mqtt.h"

namespace kalmo::agent {

struct Options {
    std::string broker = "localhost";  // the port by TLS: 1883 or 8883
    std::string site;
    std::vector<std::string> interfaces;
    uint32_t cycleMs = 1000;
    uint32_t timeoutMs = 10000;
    uint32_t verifyMs = 10000;
    // How long the broker waits after a lost connection before the will says
    // offline: a blip that the agent reconnects from within it leaves the
    // site's state online. The default covers the first attempt to connect
    // again (0.5 to 1.5 s after the loss) and keeps a killed agent's offline
    // within seconds.
    uint32_t willDelayMs = 2000;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
    std::string username;
    std::string passwordFile;
    std::string stateFile;
    std::size_t maxReaders = host::kDefaultReaderLimit;
    bool allowSetup = false;
    bool homeAssistant = false;  // Home Assistant MQTT discovery: each reader a device
    bool verbose = false;
};

// Everything a start needs, ready for the agent.
struct Configuration {
    Options options;
    BrokerOptions broker;
    uint64_t session = 0;
    std::string instance;  // this start's own tag, in the client id and the site's claim
    std::string hostName;
};

// Reads and checks the command line; the configuration, or nullopt with
// exitCode set to the status to end with (0 after --help or --version).
std::optional<Configuration> Configure(int argc, char** argv, int& exitCode);

}  // namespace kalmo::agent
