// The command line and --config FILE read and checked, the password read
// and the session number taken: everything that can be wrong with a start
// shows before the workers start.
#include "options.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include <CLI/CLI.hpp>

#include "broker_address.h"
#include "command_line.h"
#include "kalmo.h"
#include "output.h"
#include "text_safety.h"
#include "values.h"

#ifndef KALMO_TOOL_VERSION
#define KALMO_TOOL_VERSION "0.0.0"
#endif

namespace kalmo::agent {
namespace {

using host::Error;
using host::kExitFailure;
using host::kExitOk;
using host::kExitUsage;

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// The next session number: one more than the state file holds, written back
// at once. Without a state file the start time in seconds, which also grows
// from one start to the next.
std::optional<uint64_t> NextSession(const std::string& path, std::string& error) {
    if (path.empty()) {
        return static_cast<uint64_t>(
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    }
    uint64_t last = 0;
    {
        std::ifstream in(path);
        if (in) {
            in >> last;
        }
    }
    uint64_t next = last + 1;
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << next << "\n";
        if (!out.flush()) {
            error = "cannot write the state file " + temporary;
            return std::nullopt;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace the state file " + path;
        return std::nullopt;
    }
    return next;
}

// The first line of the password file, without its line end.
std::optional<std::string> ReadPassword(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the password file " + path;
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

const char* kFooter = R"(
Topics (SITE from --site, by default the host name):
  kalmo/SITE/agent/state         retained: online with version, interfaces,
                                 start time, session and the instance that
                                 holds the site; the will sets offline
  kalmo/SITE/reader/ID           retained: the reader as JSON (as kalmo discover
                                 -o json, with site, session, firstSeen); empty
                                 once the reader is gone
  kalmo/SITE/events              one JSON object per new, changed, removed reader
  kalmo/SITE/reader/ID/set       setup requests (only with --allow-setup): JSON
                                 with transaction, time, mac and the settings;
                                 the answer on .../set/result

Options may also come from --config FILE: one "name = value" line per long
option (interface = ["eth0", "eth1"] for several). The password is read only
from --password-file and never printed.

Exit status:
  0 stopped by SIGINT or SIGTERM; 1 failure (no interface, a file that cannot
  be read, state file); 2 bad command line, configuration key or value.

Example:
  kalmo-agent --broker mqtts://mqtt.example.com --site plant-7 \
    --tls-ca /etc/ssl/certs/ca.pem --username plant-7 \
    --password-file /etc/kalmo-agent/password)";

// A file named on the command line that the agent cannot read: said now,
// not once the workers run (libmosquitto would only say "Invalid function
// arguments provided").
bool Readable(const std::string& option, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error(option + " '" + path + "': cannot read the file: " + std::strerror(errno));
        return false;
    }
    return true;
}

// A random part for the client id, so that two instances never share one.
std::string InstanceTag() {
    std::random_device random;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return text;
}

}  // namespace

std::optional<Configuration> Configure(int argc, char** argv, int& exitCode) {
    Options options;
    CLI::App app{"kalmo-agent: the live reader inventory of a site on an MQTT broker.",
                 "kalmo-agent"};
    app.set_version_flag("--version", [] {
        return std::string("kalmo-agent ") + KALMO_TOOL_VERSION + " (library " +
               KALMO_GetDLLVersion() + ")";
    });
    app.footer(kFooter);
    app.get_formatter()->column_width(34);
    app.set_config("--config", "", "Read options from FILE")->type_name("FILE");
    // A key the agent does not know (tls_ca for tls-ca) is an error, never a
    // setting silently left at its default.
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return host::FormatLog(host::LogLevel::Error,
                               std::string(e.what()) +
                                   "\nRun 'kalmo-agent --help' for more information.");
    });
    bool brokerGiven = false;
    app.add_option_function<std::string>(
           "--broker",
           [&](const std::string& text) {
               options.broker = text;
               brokerGiven = true;
           },
           "Broker [mqtt[s]://]HOST[:PORT], [IPv6]:PORT (1883, 8883 with TLS)")
        ->type_name("ADDRESS")
        ->default_str("localhost");
    app.add_option("--site", options.site, "Site name, one topic level (default: host name)")
        ->type_name("NAME");
    host::AddInterfaceOption(app, options.interfaces);
    host::AddMilliseconds(app, "--cycle", options.cycleMs, "Pause between two requests");
    host::AddMilliseconds(app, "--timeout", options.timeoutMs,
                         "Drop a reader silent this long (whole seconds)");
    host::AddMilliseconds(app, "--setup-verify", options.verifyMs,
                         "How long a remote setup waits for the new settings");
    host::AddMilliseconds(app, "--will-delay", options.willDelayMs,
                         "Offline only when a lost connection stays lost this long (whole "
                         "seconds; 0: at once)");
    app.add_option("--tls-ca", options.tlsCa, "CA certificate file: TLS to the broker")
        ->type_name("FILE");
    app.add_option("--tls-cert", options.tlsCert, "Client certificate file")->type_name("FILE");
    app.add_option("--tls-key", options.tlsKey, "Client key file")->type_name("FILE");
    app.add_option("--username", options.username, "User name at the broker")->type_name("NAME");
    app.add_option("--password-file", options.passwordFile,
                   "File whose first line is the password")
        ->type_name("FILE");
    app.add_option("--state-file", options.stateFile,
                   "File that keeps the session number across starts")
        ->type_name("FILE");
    app.add_option("--max-readers", options.maxReaders,
                   "Keep at most N readers (65536); more are counted, left out")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()));
    app.add_flag("--allow-setup", options.allowSetup, "Carry out setup requests from the broker");
    app.add_flag("--home-assistant", options.homeAssistant,
                 "Announce each reader to Home Assistant (MQTT discovery)");
    app.add_flag("-v,--verbose", options.verbose, "Report more about the broker connection");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ConfigError& e) {
        // CLI11 names the key; said in the agent's words.
        std::string what = e.what();
        const std::string prefix = "INI was not able to parse ";
        if (what.rfind(prefix, 0) == 0) {
            std::string key = what.substr(prefix.size());
            const std::string sectionMark = ".++";
            if (key.size() > sectionMark.size() &&
                key.compare(key.size() - sectionMark.size(), sectionMark.size(), sectionMark) == 0) {
                what = "--config: unknown section '[" + key.substr(0, key.size() - sectionMark.size()) +
                       "]' (the file has no sections)";
            } else {
                what = "--config: unknown key '" + key +
                       "' (keys are the long options of kalmo-agent --help, without --)";
            }
        }
        Error(what);
        exitCode = kExitUsage;
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        exitCode = code == 0 ? host::FinishOutput(kExitOk) : kExitUsage;
        return std::nullopt;
    }

    if (options.site.empty()) {
        options.site = HostName();
    }
    if (std::string problem = SiteProblem(options.site); !problem.empty()) {
        Error("--site '" + host::SafeText(options.site) + "': " + problem);
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (options.timeoutMs < 1000) {
        Error("--timeout " + std::to_string(options.timeoutMs) +
              ": at least 1000 ms, or readers are removed right after they answer");
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        Error("--tls-cert and --tls-key go together");
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (!options.tlsCert.empty() && options.tlsCa.empty()) {
        Error("--tls-cert needs --tls-ca");
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (!options.passwordFile.empty() && options.username.empty()) {
        Error("--password-file needs --username");
        exitCode = kExitUsage;
        return std::nullopt;
    }
    BrokerOptions broker;
    std::string error;
    auto where = ParseBrokerAddress(options.broker, error);
    if (!where) {
        Error("--broker '" + host::SafeText(options.broker) + "': " + error);
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (brokerGiven && options.broker.rfind("mqtt://", 0) == 0 && !options.tlsCa.empty()) {
        Error("--broker '" + options.broker + "' is plain MQTT, --tls-ca asks for TLS: use mqtts://");
        exitCode = kExitUsage;
        return std::nullopt;
    }
    broker.tls = where->tls || !options.tlsCa.empty();
    broker.host = where->host;
    broker.port = where->port.value_or(broker.tls ? 8883 : 1883);
    // One client id per instance: two agents started for one site must not
    // take each other's connection over (the site's claim in the state topic
    // tells them apart).
    const std::string instance = InstanceTag();
    broker.clientId = "kalmo-agent-" + options.site + "-" + instance;
    // The broker counts the delay in whole seconds: a part of one is one.
    broker.willDelaySeconds = options.willDelayMs / 1000 + (options.willDelayMs % 1000 != 0 ? 1 : 0);
    broker.username = options.username;
    broker.tlsCa = options.tlsCa;
    broker.tlsCert = options.tlsCert;
    broker.tlsKey = options.tlsKey;
    for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--tls-ca", options.tlsCa},
                                       {"--tls-cert", options.tlsCert},
                                       {"--tls-key", options.tlsKey}}) {
        if (!path.empty() && !Readable(option, path)) {
            exitCode = kExitFailure;
            return std::nullopt;
        }
    }
    if (!options.passwordFile.empty()) {
        auto password = ReadPassword(options.passwordFile, error);
        if (!password) {
            Error(error);
            exitCode = kExitFailure;
            return std::nullopt;
        }
        broker.password = *password;
    }
    if (options.stateFile.empty()) {
        if (const char* dir = std::getenv("STATE_DIRECTORY"); dir != nullptr && *dir != '\0') {
            options.stateFile = std::string(dir) + "/session-" + options.site;
        }
    }
    auto session = NextSession(options.stateFile, error);
    if (!session) {
        Error(error);
        exitCode = kExitFailure;
        return std::nullopt;
    }
    Configuration out;
    out.options = std::move(options);
    out.broker = std::move(broker);
    out.session = *session;
    out.instance = instance;
    out.hostName = HostName();
    exitCode = kExitOk;
    return out;
}


}  // namespace kalmo::agent
