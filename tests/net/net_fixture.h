// The fixture of the network tests: every test runs in a private network
// namespace of its own (scripts/netns-run, applied by CTest), starts reader
// simulators (kalmo-sim) as child processes, scripts them through their control
// channel and checks their event logs.
//
//   class DiscoveryTest : public kalmo::nettest::NetTest {};
//
//   TEST_F(DiscoveryTest, FindsThreeReaders) {
//       auto& sim = StartSimulator({"--count", "3", "--ports", "lan-ipv4"});
//       // ... KALMO_Discover(1, 1, 0, "127.0.0.1", nullptr) ...
//       auto line = sim.WaitForLine("request ");
//       ASSERT_TRUE(line);
//       EXPECT_EQ(kalmo::nettest::Field(*line, "ttl"), "128");
//       ASSERT_TRUE(sim.Command("off 2"));
//   }
//
// Networks: by default a test has lo (127.0.0.1, the default multicast route)
// and the veth networks of netns-run --veth N: Network(i).hostAddress is the
// local interface address to discover on, and StartSimulator(args, i) runs the
// simulator in that network's far namespace on Network(i).readerAddress.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalmo.h"

namespace kalmo::nettest {

using namespace std::chrono_literals;

// One veth test network made by scripts/netns-run --veth N.
struct TestNetwork {
    int index = 0;
    std::string hostAddress;    // 10.77.<i>.1, in the test's namespace
    std::string readerAddress;  // 10.77.<i>.2, in the far namespace
    std::string hostInterface;  // kalmo<i>a
    std::string namespaceName;  // kalmo-net<i>, under /run/netns
};

// The veth networks announced by the harness (empty without --veth).
std::vector<TestNetwork> TestNetworks();

// The network of an index; throws std::out_of_range when the harness made
// fewer networks.
TestNetwork Network(int index);

// The value of key=value in a log line (the first field of that key); none if
// the line has no such field.
std::optional<std::string> Field(std::string_view line, std::string_view key);

// Starts four workers whose callbacks keep firing (port types 1 and 2 on lo
// and on network0Host, records and XML texts) through discover, which may
// belong to a copy of the library that the test unloads; what failed, or
// empty.
std::string StartCallingWorkers(decltype(&KALMO_Discover) discover, const char* network0Host,
                                KALMO_DISCOVERY_CALLBACK callback);

// Whether this process runs in a private network namespace of the harness;
// reason says why not.
bool IsPrivateTestNamespace(std::string* reason);

// Sends every multicast without an explicit interface through network i
// (-1: lo, the harness's default). Throws std::runtime_error on failure.
void RouteMulticastVia(int network);

// The outcome of a simulator that ran to its end by itself.
struct SimRun {
    int exitStatus = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs kalmo-sim with exactly these arguments until it ends (for option
// checks); kills it after the time-out.
SimRun RunSimToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s);

// One running kalmo-sim, its control channel (its standard input) and its event
// log (its standard output, collected line by line by a reader thread).
class Simulator {
public:
    // Prepares a simulator with these arguments; --control - and --log - are
    // added, and --interface unless the arguments hold one (127.0.0.1, or the
    // network's reader address). network -1 runs it in the test's namespace,
    // i >= 0 in the far namespace of test network i.
    Simulator(std::vector<std::string> args, int network = -1);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts it and waits for its ready line; false (error set) when it did not
    // get ready within the time-out.
    bool Start(std::string* error, std::chrono::milliseconds timeout = 10s);

    // Sends one control command ("off 5", "set 5 lan-ipv4.ip=10.0.0.9") and
    // waits for its "control <command> ok" line; false (error set to the log's
    // reason) when it fails or is not acknowledged in time.
    bool Command(const std::string& command, std::string* error = nullptr,
                 std::chrono::milliseconds timeout = 5s);

    // All event log lines so far.
    std::vector<std::string> Lines() const;

    // The log lines so far that start with prefix ("request ", "setup ").
    std::vector<std::string> LinesStartingWith(std::string_view prefix) const;

    // The number of log lines so far: a mark for WaitForLine's from.
    std::size_t LineCount() const;

    // Waits for the first log line at index from or later that starts with
    // prefix; none after the time-out.
    std::optional<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout = 5s,
                                           std::size_t from = 0) const;

    // Asks it to quit (then SIGTERM, then SIGKILL if it will not) and returns
    // its exit status (128 + signal when a signal ended it); the status of
    // the first stop when called again.
    int Stop();

    // What it wrote to standard error so far.
    std::string StandardError() const;

    // The interface address it joined on.
    const std::string& interfaceAddress() const { return interface_; }

    // Its process id while it runs, else -1.
    pid_t pid() const { return pid_; }

private:
    void ReadOutput();
    // Writes one line to its standard input; false when it does not run.
    bool SendLine(const std::string& line);

    std::vector<std::string> args_;
    int network_ = -1;
    std::string interface_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string err_;
    bool outputClosed_ = false;
    std::optional<int> exitStatus_;
    // Under wine: the broker's id of the process, its unfinished last line and
    // the status the broker reported when it ended.
    std::string brokerId_;
    std::string partial_;
    std::optional<int> endStatus_;
    friend struct BrokerAccess;
};

// A datagram that a probe socket received.
struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string from;  // "a.b.c.d:port"
};

// A plain UDP socket of the test itself, for sending requests and setup
// telegrams by hand and reading what comes back.
class RawSocket {
public:
    // Opens the socket with multicast TTL 128; interfaceAddress, when not
    // empty, becomes the outgoing multicast interface. Throws on failure, and
    // outside a private network namespace.
    explicit RawSocket(const std::string& interfaceAddress = "", int ttl = 128);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Sends bytes to 224.0.36.50:50000.
    void SendToGroup(const std::vector<std::uint8_t>& bytes);

    // Sends the request of code 1 to 4 (code, 00 00 1C 9B) to the group.
    void SendRequest(std::uint8_t code);

    // Receives until quiet has passed without a datagram (or limit has passed
    // in all).
    std::vector<Datagram> ReceiveAll(std::chrono::milliseconds quiet = 300ms,
                                     std::chrono::milliseconds limit = 10s);

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Base of the network tests: refuses to run outside a private network
// namespace and stops every simulator that a test started.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a simulator (see Simulator) and waits until it is ready; throws
    // std::runtime_error, which fails the test with the simulator's stderr,
    // when it does not start. The fixture stops it at the end of the test and
    // expects exit status 0.
    Simulator& StartSimulator(std::vector<std::string> args, int network = -1);

private:
    std::vector<std::unique_ptr<Simulator>> simulators_;
};

}  // namespace kalmo::nettest
