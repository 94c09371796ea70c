// kalmo-agent: the live reader inventory of one site on an MQTT broker. The
// library's workers run on every usable interface (or those of -i) and all
// four port types; every reader is a retained topic, every change an event,
// and the agent's own state a retained topic that its last will turns
// offline.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "discovery_window.h"
#include "interface_workers.h"
#include "interfaces.h"
#include "interrupt.h"
#include "inventory.h"
#include "kalmo.h"
#include "mqtt.h"
#include "output.h"
#include "reader_forms.h"
#include "remote_setup.h"
#include "setup_plan.h"
#include "values.h"
#include "view.h"
#include "worker_fan_in.h"

#ifndef KALMO_TOOL_VERSION
#define KALMO_TOOL_VERSION "0.0.0"
#endif

namespace kalmo::agent {
namespace {

using host::Error;
using host::kExitFailure;
using host::kExitOk;
using host::kExitUsage;
using host::LocalInterface;
using host::Warn;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<uint32_t> kAllPortTypes{KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4,
                                          KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV6};

// QoS 1 messages the agent lets wait for the broker's acknowledgement; past
// that, reader topics stay marked and go out as acknowledgements come in.
constexpr std::size_t kUnacknowledgedLimit = 2000;

// How long the broker is given to hand over its retained readers after a
// reconnect, and the discovery window of a start.
constexpr milliseconds kReadBackWindow{2000};

// How long a changed reader waits before its topic goes out, so that changes
// close together make one message. A new reader waits until the workers have
// been quiet that long, at most kMaxHoldNew: the workers of its four port
// types report it one after the other, in a large fleet seconds apart.
constexpr milliseconds kHoldOff{500};
constexpr milliseconds kMaxHoldNew{15000};

struct Options {
    std::string broker = "localhost:1883";
    std::string site;
    std::vector<std::string> interfaces;
    uint32_t cycleMs = 1000;
    uint32_t timeoutMs = 10000;
    uint32_t verifyMs = 10000;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
    std::string username;
    std::string passwordFile;
    std::string stateFile;
    std::size_t maxReaders = host::kDefaultReaderLimit;
    bool allowSetup = false;
    bool verbose = false;
};

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// A site name is one topic level: no separators or wildcards.
bool ValidSite(const std::string& site) {
    return !site.empty() && site.find_first_of("/+#") == std::string::npos &&
           site.find('\0') == std::string::npos;
}

std::string IsoNow() {
    return host::FormatUtcTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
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

class Agent {
public:
    Agent(const Options& options, BrokerOptions broker, std::string site, uint64_t session)
        : options_(options),
          workers_(options.interfaces, kAllPortTypes, nullptr, options.cycleMs, options.timeoutMs,
                   options.maxReaders),
          brokerOptions_(std::move(broker)),
          site_(std::move(site)),
          session_(session),
          prefix_("kalmo/" + site_ + "/"),
          readerPrefix_(prefix_ + "reader/"),
          view_(options.maxReaders),
          inventory_(site_, session_, kHoldOff, kMaxHoldNew, options.maxReaders),
          started_(IsoNow()),
          startTime_(Clock::now()) {}

    int Run() {
        brokerOptions_.willTopic = prefix_ + "agent/state";
        brokerOptions_.willPayload = StatePayload(false);
        mqtt_ = MakeMosquittoClient(brokerOptions_, [] { host::Wakeup::Notify(); });
        std::string error;
        if (!workers_.Listen(error)) {
            Warn(error + "; interfaces are looked at every 2 s instead");
        }
        // The interfaces first: a wrong -i ends the agent before the broker hears of it.
        KALMO_ClearReaderList();
        bool usage = false;
        int32_t code = 0;
        if (!workers_.Start(error, usage, code)) {
            if (code != 0) {
                host::LibraryError(error, code);
            } else {
                Error(error);
            }
            return usage ? kExitUsage : kExitFailure;
        }
        for (const LocalInterface& item : workers_.Running()) {
            std::fprintf(stderr, "kalmo-agent: workers on %s (%s)\n", item.name.c_str(),
                         item.address.c_str());
        }
        if (!mqtt_->Start(error)) {
            Error(error);
            return kExitFailure;
        }
        std::fprintf(stderr, "kalmo-agent: site %s, session %llu, broker %s:%u%s%s\n",
                     site_.c_str(), static_cast<unsigned long long>(session_),
                     brokerOptions_.host.c_str(), brokerOptions_.port,
                     brokerOptions_.tlsCa.empty() ? "" : " (TLS)",
                     options_.allowSetup ? ", remote setup allowed" : "");
        while (host::Wakeup::StopSignal() == 0) {
            if (workers_.LookDue()) {
                UpdateInterfaces();
            }
            TakeWorkerEvents();
            TakeBrokerEvents();
            CheckReadBack();
            CheckSetups();
            Flush();
            host::Wakeup::Wait(WaitTime());
        }
        Shutdown();
        return kExitOk;
    }

private:
    struct PendingSetup {
        nlohmann::json transaction;
        host::SetupPort port;
        host::SetupChanges changes;
        Clock::time_point deadline;
    };

    // Until the next marked topic falls due, at most 200 ms; while the
    // broker holds back acknowledgements, short naps until it catches up.
    milliseconds WaitTime() {
        auto due = inventory_.NextDue();
        if (!connected_ || !due) return milliseconds(200);
        if (mqtt_->Unacknowledged() >= kUnacknowledgedLimit) return milliseconds(5);
        auto left = std::chrono::duration_cast<milliseconds>(*due - Clock::now()) + milliseconds(1);
        return std::clamp(left, milliseconds(0), milliseconds(200));
    }

    std::string StatePayload(bool online) const {
        nlohmann::ordered_json out = {
            {"state", online ? "online" : "offline"},
            {"site", site_},
            {"session", session_},
            {"version", KALMO_TOOL_VERSION},
            {"library", KALMO_GetDLLVersion()},
            {"started", started_},
        };
        if (online) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const LocalInterface& item : workers_.Running()) {
                list.push_back({{"name", item.name}, {"address", item.address}});
            }
            out["interfaces"] = list;
            out["setup"] = options_.allowSetup;
            // What a flood has cost so far: reports of readers past
            // --max-readers left out, worker events lost.
            out["maxReaders"] = options_.maxReaders;
            out["readersLeftOut"] = LeftOut();
            out["eventsLost"] = workers_.Events().Dropped();
        }
        return host::DumpJson(out, -1);
    }

    // Starts the workers of new interfaces and addresses and stops those of
    // the ones that are gone.
    void UpdateInterfaces() {
        bool changed = false;
        for (const host::InterfaceChange& change : workers_.Update()) {
            std::fprintf(stderr, "kalmo-agent: %s\n", host::DescribeChange(change).c_str());
            if (change.kind == host::InterfaceChange::Kind::Refused) continue;
            changed = true;
            if (change.kind != host::InterfaceChange::Kind::Stopped) continue;
            TakeWorkerEvents();
            // Stopped workers drop their readers from the library's list
            // without events: those seen on this interface are gone, unless
            // another interface hears them too.
            std::set<uint32_t> ids;
            for (const host::ReaderKey& key : view_.DropInterface(change.interface.address)) {
                ids.insert(key.first);
            }
            for (uint32_t id : ids) Refresh(id, 0, std::chrono::system_clock::now());
        }
        if (changed && connected_) {
            mqtt_->Publish(prefix_ + "agent/state", StatePayload(true), 1, true);
        }
    }

    void TakeWorkerEvents() {
        host::Workers& workers = workers_.Events();
        for (const host::Sighting& s : workers.Take()) {
            std::vector<host::ReaderEntry> removed;
            host::ViewChange change = view_.Apply(s, nullptr, &removed);
            if (change == host::ViewChange::None) {
                continue;  // nothing that a topic shows
            }
            if (change == host::ViewChange::Removed) {
                PublishEvent(inventory_.Apply(KALMO_EVENT_REMOVED, s.portType,
                                              removed.front().Record(), s.when));
                continue;
            }
            Refresh(s.deviceId, s.portType, s.when);
        }
        // Said in the log and in the state topic, every few seconds at most.
        auto now = Clock::now();
        std::size_t lost = lostReport_.Due(workers.Dropped(), now);
        std::size_t leftOut = leftOutReport_.Due(LeftOut(), now);
        if (lost != 0) {
            Warn(host::Plural(lost, "worker event", "worker events") +
                 " lost: they came faster than the agent took them");
        }
        if (leftOut != 0) {
            Warn("the agent keeps at most " + host::Plural(options_.maxReaders, "reader", "readers") +
                 " (--max-readers): " + host::Plural(leftOut, "report", "reports") +
                 " of further readers left out");
        }
        if ((lost != 0 || leftOut != 0) && connected_) {
            mqtt_->Publish(prefix_ + "agent/state", StatePayload(true), 1, true);
        }
    }

    std::size_t LeftOut() const { return view_.Refused() + inventory_.Refused(); }

    // The topic of a device id shows the reader as the view now has it: of
    // the entries that one reader heard on several interfaces gives (or two
    // readers sharing the id), the first by interface address.
    void Refresh(uint32_t id, uint32_t portType, std::chrono::system_clock::time_point when) {
        auto entries = view_.WithId(id);
        if (entries.empty()) {
            _KALMO_READER_ITEM gone{};
            gone.deviceId = id;
            if (inventory_.Find(id) != nullptr) {
                PublishEvent(inventory_.Apply(KALMO_EVENT_REMOVED, portType, gone, when));
            }
            return;
        }
        _KALMO_READER_ITEM record = entries.front()->Record();
        PublishEvent(inventory_.Apply(KALMO_EVENT_CHANGED, portType, record, when));
        VerifySetup(record);
    }

    void PublishEvent(const nlohmann::ordered_json& event) {
        // Events are for those listening now: none is kept for a broker that
        // is away; the retained topics carry the state across. A reader
        // left out of a full inventory has none.
        if (connected_ && !event.is_null()) {
            mqtt_->Publish(prefix_ + "events", host::DumpJson(event, -1), 0, false);
        }
    }

    void TakeBrokerEvents() {
        for (MqttEvent& e : mqtt_->Take()) {
            switch (e.kind) {
                case MqttEvent::Kind::Connected:
                    OnConnected();
                    break;
                case MqttEvent::Kind::Disconnected:
                    if (connected_ || options_.verbose || !reportedDown_) {
                        std::fprintf(stderr, "kalmo-agent: %s; connecting again with back-off\n",
                                     e.text.c_str());
                    }
                    reportedDown_ = true;
                    connected_ = false;
                    break;
                case MqttEvent::Kind::Message:
                    OnMessage(e);
                    break;
            }
        }
    }

    void OnConnected() {
        std::fprintf(stderr, "kalmo-agent: connected to %s:%u\n", brokerOptions_.host.c_str(),
                     brokerOptions_.port);
        connected_ = true;
        reportedDown_ = false;
        mqtt_->Publish(prefix_ + "agent/state", StatePayload(true), 1, true);
        mqtt_->Subscribe(readerPrefix_ + "+/set", 1);
        // The broker's retained readers, to clear those that are gone.
        mqtt_->Subscribe(readerPrefix_ + "+", 1);
        readingBack_ = true;
        readBackEnd_ = std::max(startTime_ + kReadBackWindow + milliseconds(options_.timeoutMs),
                                Clock::now() + kReadBackWindow);
        inventory_.MarkAllDirty();
    }

    void CheckReadBack() {
        if (!readingBack_ || !connected_ || Clock::now() < readBackEnd_) {
            return;
        }
        readingBack_ = false;
        mqtt_->Unsubscribe(readerPrefix_ + "+");
        std::size_t cleared = inventory_.ClearUnconfirmed();
        if (cleared != 0 || options_.verbose) {
            std::fprintf(stderr, "kalmo-agent: %zu retained readers not found; cleared\n", cleared);
        }
    }

    void OnMessage(const MqttEvent& e) {
        if (auto id = ReaderTopicId(e.topic, readerPrefix_)) {
            if (readingBack_ && e.retained) {
                inventory_.NoteRetained(*id, e.payload);
            }
            return;
        }
        const std::string suffix = "/set";
        if (e.topic.size() > readerPrefix_.size() + suffix.size() &&
            e.topic.compare(e.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string readerTopic = e.topic.substr(0, e.topic.size() - suffix.size());
            if (auto id = ReaderTopicId(readerTopic, readerPrefix_)) {
                OnSetupRequest(*id, e);
            }
        }
    }

    void Answer(uint32_t id, const nlohmann::json& transaction, const std::string& status,
                const std::string& error) {
        // The error may quote what the request carried, which anyone allowed
        // to publish there chose; a text that is safe already stays as it is.
        const bool unsafe = host::InvalidUtf8At(error) || host::ControlCharacterAt(error);
        std::fprintf(stderr, "kalmo-agent: setup of reader %u: %s%s%s\n", id, status.c_str(),
                     error.empty() ? "" : ": ", (unsafe ? host::SafeText(error) : error).c_str());
        mqtt_->Publish(readerPrefix_ + std::to_string(id) + "/set/result",
                       SetupResult(transaction, id, status, error), 1, false);
    }

    void OnSetupRequest(uint32_t id, const MqttEvent& e) {
        if (e.payload.empty()) {
            return;  // the clearing of a retained request
        }
        std::string error;
        nlohmann::json transaction;
        auto request = ParseRemoteSetup(e.payload, error, transaction);
        if (e.retained) {
            // A request kept by the broker may be any age; only a live one counts.
            Answer(id, transaction, "refused", "retained request ignored; send it without retain");
            return;
        }
        if (!options_.allowSetup) {
            Answer(id, transaction, "refused", "remote setup is off on this agent (--allow-setup)");
            return;
        }
        if (!request) {
            Answer(id, transaction, "refused", error);
            return;
        }
        if (view_.HasConflict(id)) {
            Answer(id, transaction, "refused",
                   "more than one reader answers with device id " + std::to_string(id));
            return;
        }
        if (pending_.count(id) != 0) {
            Answer(id, transaction, "refused", "a setup of this reader is still being verified");
            return;
        }
        const _KALMO_READER_ITEM* reader = inventory_.Find(id);
        if (reader == nullptr) {
            Answer(id, transaction, "refused", "reader " + std::to_string(id) + " not found");
            return;
        }
        std::vector<std::string> errors;
        auto changes = host::CheckSetupRequest(request->request, errors);
        if (changes && !changes->Any()) {
            errors.push_back("the request changes no setting");
        }
        if (!errors.empty() || !changes) {
            Answer(id, transaction, "refused", Join(errors));
            return;
        }
        host::SetupPort port;
        if (request->portType == "auto") {
            port = host::HasPort(*reader, host::SetupPort::Lan) ? host::SetupPort::Lan
                                                              : host::SetupPort::Wlan;
        } else {
            port = request->portType == "lan" ? host::SetupPort::Lan : host::SetupPort::Wlan;
        }
        const char* portName = port == host::SetupPort::Lan ? "LAN" : "WLAN";
        if (!host::HasPort(*reader, port)) {
            Answer(id, transaction, "refused",
                   std::string("reader reports no ") + portName + " IPv4 settings");
            return;
        }
        const _KALMO_INTERFACE_BLOCK& block = port == host::SetupPort::Lan ? reader->lan : reader->wlan;
        std::string mac = host::FieldText(block.macAddress);
        if (!EqualNoCase(mac, request->mac)) {
            Answer(id, transaction, "refused",
                   std::string("the ") + portName + " MAC address is not " + request->mac);
            return;
        }
        auto problems = host::CheckResultingSettings(*reader, port, *changes);
        if (!problems.empty()) {
            Answer(id, transaction, "refused", Join(problems));
            return;
        }
        _KALMO_READER_ITEM record = host::BuildSetupRecord(*reader, port, *changes);
        int32_t result = KALMO_Setup(static_cast<uint32_t>(port), &record);
        if (result != KALMO_OK) {
            Answer(id, transaction, "failed",
                   host::ErrorText(result) + " (" + std::to_string(result) + ")");
            return;
        }
        std::fprintf(stderr, "kalmo-agent: setup of reader %u sent by %s\n", id,
                     host::FieldText(host::PortBlock(*reader, port).interfaceAddress).c_str());
        pending_[id] = PendingSetup{transaction, port, *changes,
                                    Clock::now() + milliseconds(options_.verifyMs)};
    }

    void VerifySetup(const _KALMO_READER_ITEM& reader) {
        auto it = pending_.find(reader.deviceId);
        if (it == pending_.end()) return;
        if (host::UnmetChanges(reader, it->second.port, it->second.changes).empty()) {
            // The topic first, so that whoever reads the answer finds the new settings.
            if (connected_) {
                mqtt_->Publish(readerPrefix_ + std::to_string(reader.deviceId),
                               inventory_.ReaderPayload(reader.deviceId), 1, true);
            }
            Answer(reader.deviceId, it->second.transaction, "applied", "");
            pending_.erase(it);
        }
    }

    void CheckSetups() {
        auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now < it->second.deadline) {
                ++it;
                continue;
            }
            const _KALMO_READER_ITEM* reader = inventory_.Find(it->first);
            std::string why = "the reader did not answer again";
            if (reader != nullptr) {
                auto unmet = host::UnmetChanges(*reader, it->second.port, it->second.changes);
                why = unmet.empty() ? "" : "the reader does not show the new settings: " + Join(unmet);
            }
            Answer(it->first, it->second.transaction, why.empty() ? "applied" : "not-applied", why);
            it = pending_.erase(it);
        }
    }

    void Flush() {
        if (!connected_) {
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
            if (!mqtt_->Publish(readerPrefix_ + std::to_string(next->first), next->second, 1,
                                true)) {
                inventory_.Requeue(next->first);
                return;
            }
        }
    }

    void Shutdown() {
        workers_.Stop([](const std::string&, uint32_t) {});
        if (connected_) {
            // Said before going, so that consumers need not wait for the will.
            mqtt_->Publish(prefix_ + "agent/state", StatePayload(false), 1, true);
            auto deadline = Clock::now() + std::chrono::seconds(2);
            while (mqtt_->Unacknowledged() != 0 && Clock::now() < deadline) {
                host::Wakeup::Wait(milliseconds(20));
            }
        }
        mqtt_->Stop();
        std::fprintf(stderr, "kalmo-agent: stopped\n");
    }

    static bool EqualNoCase(const std::string& a, const std::string& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) ==
                          std::toupper(static_cast<unsigned char>(y));
               });
    }

    static std::string Join(const std::vector<std::string>& parts) {
        std::string out;
        for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
        return out;
    }

    const Options& options_;
    host::InterfaceWorkers workers_;  // on every usable interface, or those of -i
    BrokerOptions brokerOptions_;
    std::string site_;
    uint64_t session_;
    std::string prefix_;
    std::string readerPrefix_;
    host::ReaderView view_;  // per device id and interface, as kalmo keeps them
    Inventory inventory_;
    std::string started_;
    Clock::time_point startTime_;
    std::unique_ptr<Mqtt> mqtt_;
    std::map<uint32_t, PendingSetup> pending_;
    host::PacedCount lostReport_;
    host::PacedCount leftOutReport_;
    bool connected_ = false;
    bool reportedDown_ = false;
    bool readingBack_ = false;
    Clock::time_point readBackEnd_{};
};

const char* kFooter = R"(
Topics (SITE from --site, by default the host name):
  kalmo/SITE/agent/state         retained: online with version, interfaces,
                                 start time and session; the will sets offline
  kalmo/SITE/reader/ID           retained: the reader as JSON (as kalmo discover
                                 -o json, with site, session, firstSeen); empty
                                 once the reader is gone
  kalmo/SITE/events              one JSON object per new, changed, removed reader
  kalmo/SITE/reader/ID/set       setup requests (only with --allow-setup), with
                                 the answer on .../set/result

Options may also come from --config FILE: one "name = value" line per long
option (interface = ["eth0", "eth1"] for several). The password is read only
from --password-file and never printed.

Exit status:
  0 stopped by SIGINT or SIGTERM; 1 failure (no interface, TLS files, state
  file); 2 bad command line or value.

Example:
  kalmo-agent --broker mqtt.example.com:8883 --site plant-7 \
    --tls-ca /etc/ssl/certs/ca.pem --username plant-7 \
    --password-file /etc/kalmo-agent/password)";

std::optional<std::pair<std::string, uint16_t>> ParseBroker(const std::string& text,
                                                            uint16_t defaultPort) {
    std::string host = text;
    uint16_t port = defaultPort;
    std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon) {
        auto number = host::ParsePortNumber(std::string_view(text).substr(colon + 1));
        if (!number) return std::nullopt;
        host = text.substr(0, colon);
        port = *number;
    }
    if (host.empty()) return std::nullopt;
    return std::make_pair(host, port);
}

int Main(int argc, char** argv) {
    host::SetProgramName("kalmo-agent");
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
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("kalmo-agent: ") + e.what() +
               "\nRun 'kalmo-agent --help' for more information.\n";
    });
    bool brokerGiven = false;
    app.add_option_function<std::string>(
           "--broker",
           [&](const std::string& text) {
               options.broker = text;
               brokerGiven = true;
           },
           "Broker HOST[:PORT] (1883, 8883 with TLS)")
        ->type_name("HOST[:PORT]")
        ->default_str("localhost:1883");
    app.add_option("--site", options.site, "Site name, one topic level (default: host name)")
        ->type_name("NAME");
    host::AddInterfaceOption(app, options.interfaces);
    host::AddMilliseconds(app, "--cycle", options.cycleMs, "Pause between two requests");
    host::AddMilliseconds(app, "--timeout", options.timeoutMs,
                         "Drop a reader silent this long (whole seconds)");
    host::AddMilliseconds(app, "--setup-verify", options.verifyMs,
                         "How long a remote setup waits for the new settings");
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
    app.add_flag("-v,--verbose", options.verbose, "Report more about the broker connection");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? host::FinishOutput(kExitOk) : kExitUsage;
    }

    if (options.site.empty()) {
        options.site = HostName();
    }
    if (!ValidSite(options.site)) {
        Error("--site '" + options.site + "': a site name must not be empty or hold / + #");
        return kExitUsage;
    }
    if (options.timeoutMs < 1000) {
        Error("--timeout " + std::to_string(options.timeoutMs) +
              ": at least 1000 ms, or readers are removed right after they answer");
        return kExitUsage;
    }
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        Error("--tls-cert and --tls-key go together");
        return kExitUsage;
    }
    if (!options.tlsCert.empty() && options.tlsCa.empty()) {
        Error("--tls-cert needs --tls-ca");
        return kExitUsage;
    }
    if (!options.passwordFile.empty() && options.username.empty()) {
        Error("--password-file needs --username");
        return kExitUsage;
    }
    BrokerOptions broker;
    auto where = ParseBroker(options.broker, options.tlsCa.empty() || brokerGiven ? 1883 : 8883);
    if (brokerGiven && options.broker.find(':') == std::string::npos && !options.tlsCa.empty()) {
        where = ParseBroker(options.broker, 8883);
    }
    if (!where) {
        Error("--broker '" + options.broker + "' is not HOST or HOST:PORT");
        return kExitUsage;
    }
    broker.host = where->first;
    broker.port = where->second;
    broker.clientId = "kalmo-agent-" + options.site;
    broker.username = options.username;
    broker.tlsCa = options.tlsCa;
    broker.tlsCert = options.tlsCert;
    broker.tlsKey = options.tlsKey;
    std::string error;
    if (!options.passwordFile.empty()) {
        auto password = ReadPassword(options.passwordFile, error);
        if (!password) {
            Error(error);
            return kExitFailure;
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
        return kExitFailure;
    }
    if (!host::Wakeup::Install(error)) {
        Error(error);
        return kExitFailure;
    }
    Agent agent(options, broker, options.site, *session);
    return agent.Run();
}

}  // namespace
}  // namespace kalmo::agent

int main(int argc, char** argv) {
    try {
        return kalmo::agent::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalmo-agent: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kalmo-agent: unexpected failure\n");
    }
    return 1;
}
