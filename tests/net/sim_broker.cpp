// The simulator broker: runs beside a network test that runs under wine, in the
// same private network namespace (scripts/wine-run --broker), and starts the
// Linux processes that the test asks for: reader simulators, in the test's
// namespace or in the far namespace of a test network, and commands such as
// `ip route`. See broker_protocol.h for the messages.
//
//   kalmo-sim-broker --port-file FILE
//
// Listens on 127.0.0.1 of the namespace, on a port of the system's choice that
// it writes to FILE; serves one test connection at a time. It refuses to start
// outside a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "broker_protocol.h"
#include "sim/netns_guard.h"

namespace {

using kalmo::nettest::broker::Fields;
using kalmo::nettest::broker::Message;

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    bool reaped = false;
    int status = -1;
};

std::map<std::string, Child> children;
int client = -1;

void Send(const std::vector<std::string>& fields) {
    if (client < 0) return;
    const std::string line = Message(fields);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(client, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Forks and execs argv (searched in PATH) with pipes as its standard streams,
// after entering the network namespace at netnsPath when one is named.
void Spawn(const std::string& id, const std::string& netnsPath, std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        Send({"err", id, "broker: pipe2 failed\n"});
        Send({"exit", id, "127"});
        return;
    }
    const int nsFd = netnsPath.empty() ? -1 : ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!netnsPath.empty() && (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)) {
            static const char message[] = "broker: cannot enter the network namespace\n";
            (void)!::write(err[1], message, sizeof message - 1);
            ::_exit(126);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(cargv[0], cargv.data());
        static const char message[] = "broker: cannot exec\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        Send({"err", id, "broker: fork failed\n"});
        Send({"exit", id, "127"});
        return;
    }
    children[id] = Child{pid, in[1], out[0], err[0]};
    Send({"pid", id, std::to_string(pid)});
}

void Handle(const std::vector<std::string>& f) {
    if (f.empty()) return;
    const std::string& verb = f[0];
    if (verb == "guard") {
        const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
        Send({"guard", verdict.isPrivate ? "1" : "0", verdict.reason});
        return;
    }
    if (f.size() < 2) return;
    const std::string& id = f[1];
    if (verb == "spawn" && f.size() >= 4) {
        if (!kalmo::netns::IsPrivateNetworkNamespace().isPrivate) {
            Send({"err", id, "broker: refusing to start a process outside a private network namespace\n"});
            Send({"exit", id, "126"});
            return;
        }
        Spawn(id, f[2], std::vector<std::string>(f.begin() + 3, f.end()));
        return;
    }
    const auto child = children.find(id);
    if (child == children.end()) return;
    if (verb == "in" && f.size() >= 3 && child->second.in >= 0) {
        const std::string& bytes = f[2];
        (void)!::write(child->second.in, bytes.data(), bytes.size());
    } else if (verb == "close") {
        CloseFd(child->second.in);
    } else if (verb == "kill" && f.size() >= 3 && !child->second.reaped) {
        ::kill(child->second.pid, std::atoi(f[2].c_str()));
    }
}

void ReapChildren() {
    for (auto& [id, child] : children) {
        if (child.reaped) continue;
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.reaped = true;
            child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    for (auto it = children.begin(); it != children.end();) {
        Child& c = it->second;
        if (c.reaped && c.out < 0 && c.err < 0) {
            CloseFd(c.in);
            Send({"exit", it->first, std::to_string(c.status)});
            it = children.erase(it);
        } else {
            ++it;
        }
    }
}

void KillAll() {
    for (auto& [id, child] : children) {
        if (!child.reaped) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
        CloseFd(child.in);
        CloseFd(child.out);
        CloseFd(child.err);
    }
    children.clear();
}

void Serve() {
    std::string pending;
    while (client >= 0) {
        std::vector<pollfd> fds{{client, POLLIN, 0}};
        std::vector<std::pair<std::string, bool>> owners{{"", false}};
        for (auto& [id, child] : children) {
            if (child.out >= 0) {
                fds.push_back({child.out, POLLIN, 0});
                owners.emplace_back(id, false);
            }
            if (child.err >= 0) {
                fds.push_back({child.err, POLLIN, 0});
                owners.emplace_back(id, true);
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), 10);
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[16384];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (i == 0) {
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    ::close(client);
                    client = -1;
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                std::size_t newline;
                while ((newline = pending.find('\n')) != std::string::npos) {
                    Handle(Fields(std::string_view(pending).substr(0, newline)));
                    pending.erase(0, newline + 1);
                }
                continue;
            }
            auto child = children.find(owners[i].first);
            if (child == children.end()) continue;
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                CloseFd(owners[i].second ? child->second.err : child->second.out);
                continue;
            }
            Send({owners[i].second ? "err" : "out", owners[i].first,
                  std::string(buffer, static_cast<std::size_t>(n))});
        }
        ReapChildren();
    }
    KillAll();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port-file") != 0) {
        std::fprintf(stderr, "usage: kalmo-sim-broker --port-file FILE\n");
        return 2;
    }
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        std::fprintf(stderr, "kalmo-sim-broker: refusing to run: %s\n", verdict.reason.c_str());
        return 3;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("kalmo-sim-broker: listen");
        return 1;
    }
    {
        const std::string temporary = std::string(argv[2]) + ".new";
        std::ofstream(temporary) << ntohs(address.sin_port) << "\n";
        if (std::rename(temporary.c_str(), argv[2]) != 0) return 1;
    }
    while (true) {
        client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        Serve();
    }
}
