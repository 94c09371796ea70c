#include "net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/netns_guard.h"

#ifndef KALMO_SIM_PATH
#error "KALMO_SIM_PATH must name the kalmo-sim executable"
#endif

namespace kalmo::nettest {
namespace {

using Clock = std::chrono::steady_clock;

int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Waits for a child until the deadline; the exit status or none.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return StatusOf(status);
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
}

// The simulator's standard input: a socket pair rather than a pipe, so that a
// command written after the simulator ended fails with EPIPE (MSG_NOSIGNAL)
// instead of killing the test with SIGPIPE.
Pipe MakeCommandChannel() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    ::shutdown(fds[0], SHUT_WR);
    ::shutdown(fds[1], SHUT_RD);
    return {fds[0], fds[1]};
}

bool SendAll(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Starts the simulator: the child enters the network namespace (when one is
// named), takes the pipes as its standard streams and execs. Only
// async-signal-safe calls between fork and exec.
pid_t Spawn(const std::vector<std::string>& args, const std::string& netnsPath, Pipe in, Pipe out, Pipe err) {
    std::vector<std::string> argv{KALMO_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int nsFd = netnsPath.empty() ? -1 : ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (!netnsPath.empty() && nsFd < 0) {
        throw std::runtime_error("cannot open " + netnsPath + ": " + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) {
            static const char message[] = "net_fixture: setns failed\n";
            (void)!::write(err.write, message, sizeof message - 1);
            ::_exit(126);
        }
        ::dup2(in.read, STDIN_FILENO);
        ::dup2(out.write, STDOUT_FILENO);
        ::dup2(err.write, STDERR_FILENO);
        // The test blocks signals in no thread that matters, but start clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(cargv[0], cargv.data());
        static const char message[] = "net_fixture: cannot exec kalmo-sim\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    if (pid < 0) throw std::runtime_error("fork failed");  // the caller still owns every pipe end
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    return pid;
}

}  // namespace

void RouteMulticastVia(int network) {
    const std::string command = network < 0
                                    ? std::string("ip route replace 224.0.0.0/4 dev lo src 127.0.0.1")
                                    : "ip route replace 224.0.0.0/4 dev " + Network(network).hostInterface;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

SimRun RunSimToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    Pipe in = MakeCommandChannel();
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    pid_t pid = -1;
    try {
        pid = Spawn(args, "", in, out, err);
    } catch (...) {
        for (const int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) ::close(fd);
        throw;
    }
    ::close(in.write);
    SimRun run;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    auto status = WaitUntil(pid, deadline);
    if (!status) {
        ::kill(pid, SIGKILL);
        status = WaitUntil(pid, Clock::now() + 5s);
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    run.exitStatus = status.value_or(-1);
    return run;
}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error, std::chrono::milliseconds timeout) {
    const std::string netnsPath = network_ < 0 ? std::string() : "/run/netns/" + Network(network_).namespaceName;
    Pipe in = MakeCommandChannel();
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    try {
        pid_ = Spawn(args_, netnsPath, in, out, err);
    } catch (const std::exception& e) {
        for (const int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) ::close(fd);
        if (error) *error = e.what();
        return false;
    }
    stdin_ = in.write;
    stdout_ = out.read;
    stderr_ = err.read;
    reader_ = std::thread([this] { ReadOutput(); });
    if (WaitForLine("ready ", timeout)) return true;
    const int status = Stop();
    if (error) {
        *error = "kalmo-sim did not get ready (exit status " + std::to_string(status) + "): " + StandardError();
    }
    return false;
}

void Simulator::ReadOutput() {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    std::string partial;
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (i == 1) {
                err_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, newline));
                partial.erase(0, newline + 1);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

bool Simulator::SendLine(const std::string& line) { return stdin_ >= 0 && SendAll(stdin_, line); }

int Simulator::Stop() {
    if (exitStatus_) return *exitStatus_;
    if (pid_ < 0) return -1;
    if (stdin_ >= 0) {
        // quit, and the end of its standard input, which also means quit.
        SendAll(stdin_, "quit\n");
        ::close(stdin_);
        stdin_ = -1;
    }
    auto status = WaitUntil(pid_, Clock::now() + 5s);
    if (!status) {
        ::kill(pid_, SIGTERM);
        status = WaitUntil(pid_, Clock::now() + 2s);
    }
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = WaitUntil(pid_, Clock::now() + 5s);
    }
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
    ::close(stderr_);
    stdout_ = stderr_ = -1;
    pid_ = -1;
    exitStatus_ = status.value_or(-1);
    return *exitStatus_;
}

RawSocket::RawSocket(const std::string& interfaceAddress, int ttl) {
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        throw std::runtime_error("refusing to open a test socket outside a private network namespace: " +
                                 verdict.reason);
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const unsigned char ttlByte = static_cast<unsigned char>(ttl);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttlByte, sizeof ttlByte);
    const int bufferSize = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    if (!interfaceAddress.empty()) {
        in_addr address{};
        if (::inet_pton(AF_INET, interfaceAddress.c_str(), &address) != 1 ||
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot send multicast through " + interfaceAddress);
        }
    }
}

RawSocket::~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void RawSocket::SendToGroup(const std::vector<std::uint8_t>& bytes) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(50000);
    ::inet_pton(AF_INET, "224.0.36.50", &group.sin_addr);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
}

void RawSocket::SendRequest(std::uint8_t code) { SendToGroup({code, 0x00, 0x00, 0x1C, 0x9B}); }

std::vector<Datagram> RawSocket::ReceiveAll(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::vector<Datagram> received;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) break;
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &fromLength);
        if (n < 0) break;
        buffer.resize(static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        received.push_back({std::move(buffer), std::string(text) + ":" + std::to_string(ntohs(from.sin_port))});
    }
    return received;
}

bool IsPrivateTestNamespace(std::string* reason) {
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (reason) *reason = verdict.reason;
    return verdict.isPrivate;
}

}  // namespace kalmo::nettest
