// The network test fixture under wine. A Windows process cannot start the
// Linux reader simulator, so the simulator broker (sim_broker.cpp), a Linux
// process that scripts/wine-run starts beside the test in the same private
// network namespace, starts it and relays its standard streams over a TCP
// connection on the namespace's loopback (broker_protocol.h). The test's own
// probe sockets are Winsock sockets, which wine creates in the wineserver of
// that namespace.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "broker_protocol.h"
#include "net_fixture.h"

#ifndef KALMO_SIM_PATH
#error "KALMO_SIM_PATH must name the kalmo-sim executable"
#endif

namespace kalmo::nettest {

namespace {

using Clock = std::chrono::steady_clock;
using Handler = std::function<void(const std::string& verb, const std::string& data)>;

void StartWinsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

// The one connection to the broker; made on first use, kept for the process.
class BrokerLink {
public:
    static BrokerLink& Get() {
        // Never destroyed: its reader thread may still wait in recv at exit.
        static BrokerLink* link = new BrokerLink();
        return *link;
    }

    // Starts argv (argv[0] a Linux path, or a name looked up in PATH) in the
    // network namespace at netnsPath (empty: the test's); handler receives its
    // pid, out, err and exit messages on the link's reader thread.
    std::string Spawn(const std::string& netnsPath, const std::vector<std::string>& argv, Handler handler) {
        const std::string id = std::to_string(++nextId_);
        {
            std::lock_guard lock(dispatch_);
            handlers_[id] = std::move(handler);
        }
        std::vector<std::string> fields{"spawn", id, netnsPath};
        fields.insert(fields.end(), argv.begin(), argv.end());
        Send(fields);
        return id;
    }

    // Stops delivering messages of id; returns after any delivery in progress.
    void Forget(const std::string& id) {
        std::lock_guard lock(dispatch_);
        handlers_.erase(id);
    }

    bool Send(const std::vector<std::string>& fields) {
        const std::string line = broker::Message(fields);
        std::lock_guard lock(sendLock_);
        std::size_t done = 0;
        while (done < line.size()) {
            const int n = ::send(socket_, line.data() + done, static_cast<int>(line.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The broker's verdict on the namespace that it, wineserver and this
    // process share.
    bool Guard(std::string* reason) {
        std::unique_lock lock(guardLock_);
        guardAnswered_ = false;
        lock.unlock();
        if (!Send({"guard"})) {
            if (reason) *reason = "the simulator broker does not answer";
            return false;
        }
        lock.lock();
        if (!guardChanged_.wait_for(lock, 10s, [this] { return guardAnswered_; })) {
            if (reason) *reason = "the simulator broker does not answer";
            return false;
        }
        if (reason) *reason = guardReason_;
        return guardPrivate_;
    }

private:
    BrokerLink() {
        StartWinsock();
        const char* address = std::getenv("KALMO_SIM_BROKER");
        if (address == nullptr || std::strchr(address, ':') == nullptr) {
            throw std::runtime_error("KALMO_SIM_BROKER is not set: run the test through scripts/wine-run --broker");
        }
        const std::string text(address);
        const std::string host = text.substr(0, text.find(':'));
        const int port = std::atoi(text.c_str() + text.find(':') + 1);
        if (host != "127.0.0.1") throw std::runtime_error("the simulator broker must be on 127.0.0.1");
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = ::htons(static_cast<u_short>(port));
        to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (socket_ == INVALID_SOCKET ||
            ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("cannot reach the simulator broker at " + text);
        }
        std::thread([this] { Read(); }).detach();
    }

    void Read() {
        std::string pending;
        char buffer[16384];
        while (true) {
            const int n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                Deliver(broker::Fields(std::string_view(pending).substr(0, newline)));
                pending.erase(0, newline + 1);
            }
        }
        // The broker went away: every process it ran is gone with it.
        std::lock_guard lock(dispatch_);
        for (auto& [id, handler] : handlers_) handler("exit", "-1");
        handlers_.clear();
    }

    void Deliver(const std::vector<std::string>& f) {
        if (f.size() >= 2 && f[0] == "guard") {
            std::lock_guard lock(guardLock_);
            guardPrivate_ = f[1] == "1";
            guardReason_ = f.size() >= 3 ? f[2] : "";
            guardAnswered_ = true;
            guardChanged_.notify_all();
            return;
        }
        if (f.size() < 3) return;
        std::lock_guard lock(dispatch_);
        const auto handler = handlers_.find(f[1]);
        if (handler == handlers_.end()) return;
        handler->second(f[0], f[2]);
        if (f[0] == "exit") handlers_.erase(handler);
    }

    SOCKET socket_ = INVALID_SOCKET;
    std::atomic<int> nextId_{0};
    std::mutex sendLock_;
    std::mutex dispatch_;
    std::map<std::string, Handler> handlers_;
    std::mutex guardLock_;
    std::condition_variable guardChanged_;
    bool guardAnswered_ = false;
    bool guardPrivate_ = false;
    std::string guardReason_;
};

// A Windows path among a Linux program's arguments (a fleet file that the test
// wrote) as the Linux path of the same file; every other argument unchanged.
std::string ForLinux(const std::string& argument) {
    const bool windowsPath = argument.size() > 2 && std::isalpha(static_cast<unsigned char>(argument[0])) &&
                             argument[1] == ':' && (argument[2] == '\\' || argument[2] == '/');
    if (!windowsPath) return argument;
    using UnixName = char*(CDECL*)(const wchar_t*);
    static const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return argument;
    const std::wstring wide(argument.begin(), argument.end());
    char* converted = unixName(wide.c_str());
    if (converted == nullptr) return argument;
    std::string result(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

std::vector<std::string> LinuxCommand(std::vector<std::string> argv) {
    for (auto& argument : argv) argument = ForLinux(argument);
    return argv;
}

// Runs argv to its end through the broker, its standard input closed at once;
// kills it after the time-out.
SimRun RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        SimRun run;
        bool ended = false;
    };
    auto outcome = std::make_shared<Outcome>();
    BrokerLink& link = BrokerLink::Get();
    const std::string id = link.Spawn("", LinuxCommand(argv), [outcome](const std::string& verb, const std::string& data) {
        std::lock_guard lock(outcome->mutex);
        if (verb == "out") outcome->run.out += data;
        if (verb == "err") outcome->run.err += data;
        if (verb == "exit") {
            outcome->run.exitStatus = std::atoi(data.c_str());
            outcome->ended = true;
            outcome->changed.notify_all();
        }
    });
    link.Send({"close", id});
    std::unique_lock lock(outcome->mutex);
    if (!outcome->changed.wait_for(lock, timeout, [&] { return outcome->ended; })) {
        link.Send({"kill", id, "9"});
        outcome->changed.wait_for(lock, 5s, [&] { return outcome->ended; });
    }
    SimRun run = outcome->run;
    lock.unlock();
    link.Forget(id);
    return run;
}

}  // namespace

// The fixture's access to a simulator's log, for the broker's messages.
struct BrokerAccess {
    static void Receive(Simulator& sim, const std::string& verb, const std::string& data) {
        std::lock_guard lock(sim.mutex_);
        if (verb == "pid") {
            sim.pid_ = static_cast<pid_t>(std::atoi(data.c_str()));
        } else if (verb == "out") {
            sim.partial_ += data;
            std::size_t newline;
            while ((newline = sim.partial_.find('\n')) != std::string::npos) {
                sim.lines_.push_back(sim.partial_.substr(0, newline));
                sim.partial_.erase(0, newline + 1);
            }
        } else if (verb == "err") {
            sim.err_ += data;
        } else if (verb == "exit") {
            sim.endStatus_ = std::atoi(data.c_str());
            sim.outputClosed_ = true;
        }
        sim.changed_.notify_all();
    }
};

bool IsPrivateTestNamespace(std::string* reason) {
    const char* made = std::getenv("KALMO_NETNS");
    if (made == nullptr || std::strcmp(made, "1") != 0) {
        if (reason) *reason = "not started by scripts/wine-run";
        return false;
    }
    try {
        return BrokerLink::Get().Guard(reason);
    } catch (const std::exception& e) {
        if (reason) *reason = e.what();
        return false;
    }
}

void RouteMulticastVia(int network) {
    const std::vector<std::string> command =
        network < 0 ? std::vector<std::string>{"ip", "route", "replace", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"}
                    : std::vector<std::string>{"ip", "route", "replace", "224.0.0.0/4", "dev",
                                               Network(network).hostInterface};
    const SimRun run = RunToEnd(command, 10s);
    if (run.exitStatus != 0) throw std::runtime_error("failed: ip route replace ...: " + run.err);
}

SimRun RunSimToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{KALMO_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, timeout);
}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error, std::chrono::milliseconds timeout) {
    const std::string netnsPath = network_ < 0 ? std::string() : "/run/netns/" + Network(network_).namespaceName;
    std::vector<std::string> argv{KALMO_SIM_PATH};
    argv.insert(argv.end(), args_.begin(), args_.end());
    try {
        brokerId_ = BrokerLink::Get().Spawn(
            netnsPath, LinuxCommand(argv), [this](const std::string& verb, const std::string& data) {
                BrokerAccess::Receive(*this, verb, data);
            });
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    stdin_ = 0;  // open
    if (WaitForLine("ready ", timeout)) return true;
    const int status = Stop();
    if (error) {
        *error = "kalmo-sim did not get ready (exit status " + std::to_string(status) + "): " + StandardError();
    }
    return false;
}

bool Simulator::SendLine(const std::string& line) {
    return stdin_ >= 0 && BrokerLink::Get().Send({"in", brokerId_, line});
}

int Simulator::Stop() {
    if (exitStatus_) return *exitStatus_;
    if (brokerId_.empty()) return -1;
    BrokerLink& link = BrokerLink::Get();
    const auto waitForEnd = [this](std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return endStatus_.has_value(); });
    };
    if (stdin_ >= 0) {
        // quit, and the end of its standard input, which also means quit.
        link.Send({"in", brokerId_, "quit\n"});
        link.Send({"close", brokerId_});
        stdin_ = -1;
    }
    if (!waitForEnd(5s)) {
        link.Send({"kill", brokerId_, "15"});
        if (!waitForEnd(2s)) {
            link.Send({"kill", brokerId_, "9"});
            waitForEnd(5s);
        }
    }
    link.Forget(brokerId_);
    std::lock_guard lock(mutex_);
    if (!partial_.empty()) {
        lines_.push_back(partial_);
        partial_.clear();
    }
    outputClosed_ = true;
    pid_ = -1;
    exitStatus_ = endStatus_.value_or(-1);
    return *exitStatus_;
}

RawSocket::RawSocket(const std::string& interfaceAddress, int ttl) {
    std::string reason;
    if (!IsPrivateTestNamespace(&reason)) {
        throw std::runtime_error("refusing to open a test socket outside a private network namespace: " + reason);
    }
    StartWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    fd_ = static_cast<int>(s);
    const char ttlByte = static_cast<char>(ttl);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttlByte, sizeof ttlByte);
    const int bufferSize = 8 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize), sizeof bufferSize);
    if (!interfaceAddress.empty()) {
        in_addr address{};
        if (::inet_pton(AF_INET, interfaceAddress.c_str(), &address) != 1 ||
            ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&address),
                         sizeof address) != 0) {
            ::closesocket(s);
            throw std::runtime_error("cannot send multicast through " + interfaceAddress);
        }
    }
}

RawSocket::~RawSocket() {
    if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

void RawSocket::SendToGroup(const std::vector<std::uint8_t>& bytes) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = ::htons(50000);
    ::inet_pton(AF_INET, "224.0.36.50", &group.sin_addr);
    if (::sendto(static_cast<SOCKET>(fd_), reinterpret_cast<const char*>(bytes.data()),
                 static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) == SOCKET_ERROR) {
        throw std::runtime_error("sendto failed: " + std::to_string(::WSAGetLastError()));
    }
}

void RawSocket::SendRequest(std::uint8_t code) { SendToGroup({code, 0x00, 0x00, 0x1C, 0x9B}); }

std::vector<Datagram> RawSocket::ReceiveAll(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::vector<Datagram> received;
    const auto end = Clock::now() + limit;
    const SOCKET s = static_cast<SOCKET>(fd_);
    while (Clock::now() < end) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait{static_cast<long>(quiet.count() / 1000), static_cast<long>((quiet.count() % 1000) * 1000)};
        if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) break;
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) break;
        buffer.resize(static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        received.push_back({std::move(buffer), std::string(text) + ":" + std::to_string(::ntohs(from.sin_port))});
    }
    return received;
}

}  // namespace kalmo::nettest
