// The platform-neutral half of the network test fixture: the test networks,
// log fields, and a simulator's collected event log. How a simulator is
// started, fed and stopped is in net_fixture.cpp (POSIX) and
// net_fixture_win32.cpp (under wine, through the simulator broker).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "net_fixture.h"

namespace kalmo::nettest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

}  // namespace

std::vector<TestNetwork> TestNetworks() {
    std::vector<TestNetwork> networks;
    const int count = std::atoi(Env("KALMO_NET_COUNT").c_str());
    for (int i = 0; i < count; ++i) {
        const std::string prefix = "KALMO_NET" + std::to_string(i) + "_";
        networks.push_back({i, Env(prefix + "HOST"), Env(prefix + "READER"), Env(prefix + "IF"), Env(prefix + "NS")});
    }
    return networks;
}

TestNetwork Network(int index) {
    const auto networks = TestNetworks();
    if (index < 0 || static_cast<std::size_t>(index) >= networks.size()) {
        throw std::out_of_range("test network " + std::to_string(index) + " does not exist (the harness made " +
                                std::to_string(networks.size()) + "; see scripts/netns-run --veth)");
    }
    return networks[static_cast<std::size_t>(index)];
}

std::optional<std::string> Field(std::string_view line, std::string_view key) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        const std::string_view token = line.substr(pos, end - pos);
        if (token.size() > key.size() && token.substr(0, key.size()) == key && token[key.size()] == '=') {
            return std::string(token.substr(key.size() + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

Simulator::Simulator(std::vector<std::string> args, int network) : args_(std::move(args)), network_(network) {
    const auto given = std::find(args_.begin(), args_.end(), "--interface");
    if (given != args_.end() && given + 1 != args_.end()) {
        interface_ = *(given + 1);
    } else {
        interface_ = network < 0 ? std::string("127.0.0.1") : Network(network).readerAddress;
        args_.insert(args_.end(), {"--interface", interface_});
    }
    args_.insert(args_.end(), {"--control", "-", "--log", "-"});
}

std::vector<std::string> Simulator::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> Simulator::LinesStartingWith(std::string_view prefix) const {
    std::vector<std::string> matching;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.starts_with(prefix)) matching.push_back(line);
    }
    return matching;
}

std::size_t Simulator::LineCount() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

bool Simulator::Command(const std::string& command, std::string* error, std::chrono::milliseconds timeout) {
    const std::size_t mark = LineCount();
    if (!SendLine(command + "\n")) {
        if (error) *error = "the simulator does not run";
        return false;
    }
    const auto reply = WaitForLine("control " + command + " ", timeout, mark);
    if (!reply) {
        if (error) *error = "no acknowledgement of \"" + command + "\"";
        return false;
    }
    if (reply->ends_with(" ok")) return true;
    if (error) *error = Field(*reply, "error").value_or(*reply);
    return false;
}

std::optional<std::string> Simulator::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout,
                                                  std::size_t from) const {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    std::size_t next = from;
    while (true) {
        for (; next < lines_.size(); ++next) {
            if (lines_[next].starts_with(prefix)) return lines_[next];
        }
        if (outputClosed_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < lines_.size(); ++next) {
                if (lines_[next].starts_with(prefix)) return lines_[next];
            }
            return std::nullopt;
        }
    }
}

std::string Simulator::StandardError() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void NetTest::SetUp() {
    std::string reason;
    ASSERT_TRUE(IsPrivateTestNamespace(&reason)) << "network tests run only inside a private network namespace "
                                                    "(scripts/netns-run, scripts/wine-run): "
                                                 << reason;
}

void NetTest::TearDown() {
    for (auto& simulator : simulators_) {
        const int status = simulator->Stop();
        EXPECT_EQ(status, 0) << "kalmo-sim on " << simulator->interfaceAddress()
                             << " did not end cleanly: " << simulator->StandardError();
    }
    simulators_.clear();
}

Simulator& NetTest::StartSimulator(std::vector<std::string> args, int network) {
    // Never start a peer when SetUp refused the namespace.
    if (!IsPrivateTestNamespace(nullptr)) {
        throw std::runtime_error("refusing to start kalmo-sim outside a private network namespace");
    }
    auto simulator = std::make_unique<Simulator>(std::move(args), network);
    std::string error;
    if (!simulator->Start(&error)) throw std::runtime_error(error);
    simulators_.push_back(std::move(simulator));
    return *simulators_.back();
}

std::string StartCallingWorkers(decltype(&KALMO_Discover) discover, const char* network0Host,
                                KALMO_DISCOVERY_CALLBACK callback) {
    struct Pair {
        uint32_t portType;
        const char* address;
        int32_t callbackMode;
    };
    const Pair pairs[] = {{KALMO_PORT_LAN_IPV4, "127.0.0.1", KALMO_CALLBACK_RECORD},
                          {KALMO_PORT_LAN_IPV4, network0Host, KALMO_CALLBACK_TEXT},
                          {KALMO_PORT_WLAN_IPV4, "127.0.0.1", KALMO_CALLBACK_TEXT},
                          {KALMO_PORT_WLAN_IPV4, network0Host, KALMO_CALLBACK_RECORD}};
    for (const Pair& p : pairs) {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = p.callbackMode;
        std::memcpy(control.textFormat, "XML", 3);
        control.cycleTime = 0;
        control.timeout = 0;
        control.callback = callback;
        const int32_t started = discover(KALMO_DISCOVER_START_WORKER, p.portType, 0, p.address, &control);
        if (started != 0) {
            char failure[128];
            std::snprintf(failure, sizeof failure, "mode 2 on %s, port type %u: %d", p.address,
                          static_cast<unsigned>(p.portType), static_cast<int>(started));
            return failure;
        }
    }
    return {};
}

}  // namespace kalmo::nettest
