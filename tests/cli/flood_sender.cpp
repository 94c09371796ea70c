// An attacker's sender for the tool's tests: it listens for discovery
// requests like a reader and then floods the socket that asked with LAN IPv4
// answers, at a set rate, for a set time:
//
//   kalmo_test_flood --interface 10.77.0.2 --rate 2000 --for 4000 flip-name 4242
//       one reader whose name flips between two texts with every answer;
//   kalmo_test_flood --interface 10.77.0.2 --rate 5000 --for 4000 fresh-ids 100000
//       a fresh device id with every answer, counting up from the one given.
//
// It prints "ready" once it listens and "flooding" once the first request
// came; every later request redirects the flood to its sender. It refuses to
// run outside a private network namespace, as the simulator does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "netns_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A LAN IPv4 answer with a first text: the 30 fixed bytes, then the text.
std::size_t Answer(std::uint32_t id, const std::string& name, std::array<std::uint8_t, 300>& out) {
    out.fill(0);
    out[0] = 1;        // LAN IPv4
    out[2] = 0x00;     // mask: id, MAC, address, mask, gateway, port, text1
    out[3] = 0x7F;
    out[4] = 0x02;     // state: enabled
    out[5] = 1;        // reader type
    Put32(&out[6], id);
    out[10] = 0x02;
    Put32(&out[12], id);  // MAC 02:00:<id>
    const std::uint8_t ip[4] = {10, 77, 0, static_cast<std::uint8_t>(100 + id % 100)};
    std::memcpy(&out[16], ip, 4);
    const std::uint8_t mask[4] = {255, 255, 255, 0};
    std::memcpy(&out[20], mask, 4);
    const std::uint8_t gateway[4] = {10, 77, 0, 1};
    std::memcpy(&out[24], gateway, 4);
    out[28] = 0xC3;  // port 50000
    out[29] = 0x50;
    const std::size_t length = std::min<std::size_t>(name.size(), 255);
    out[30] = static_cast<std::uint8_t>(length);
    std::memcpy(&out[31], name.data(), length);
    return 31 + length;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "kalmo_test_flood: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string interface;
    long rate = 1000;
    long forMs = 5000;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string option = argv[i];
        if (option == "--interface") {
            interface = argv[i + 1];
        } else if (option == "--rate") {
            rate = std::atol(argv[i + 1]);
        } else if (option == "--for") {
            forMs = std::atol(argv[i + 1]);
        } else {
            break;
        }
    }
    if (interface.empty() || rate <= 0 || i + 2 != argc) {
        std::fprintf(stderr, "usage: kalmo_test_flood --interface ADDRESS [--rate N] [--for MS] "
                             "flip-name ID | fresh-ids FIRST\n");
        return 2;
    }
    const std::string mode = argv[i];
    const auto first = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (mode != "flip-name" && mode != "fresh-ids") return 2;
    auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        std::fprintf(stderr, "kalmo_test_flood: refusing to send outside a private network namespace: %s\n",
                     verdict.reason.c_str());
        return 3;
    }

    int listen = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    int zero = 0;
    ::setsockopt(listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listen, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(50000);
    ::inet_pton(AF_INET, "224.0.36.50", &group.sin_addr);
    if (::bind(listen, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) return Fail("bind");
    ::setsockopt(listen, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    ip_mreq membership{};
    membership.imr_multiaddr = group.sin_addr;
    ::inet_pton(AF_INET, interface.c_str(), &membership.imr_interface);
    if (::setsockopt(listen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return Fail("join");
    }
    int send = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = membership.imr_interface;
    if (::bind(send, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Fail("bind");
    std::printf("ready\n");
    std::fflush(stdout);

    sockaddr_in target{};
    bool flooding = false;
    Clock::time_point end{};
    Clock::time_point next{};
    const auto gap = std::chrono::nanoseconds(1000000000L / rate);
    std::uint64_t sent = 0;
    std::array<std::uint8_t, 300> answer{};
    while (!flooding || Clock::now() < end) {
        // A request names the socket to flood (the latest one wins).
        pollfd fd{listen, POLLIN, 0};
        if (::poll(&fd, 1, flooding ? 0 : 100) > 0) {
            std::uint8_t request[64];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t got = ::recvfrom(listen, request, sizeof request, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
            if (got == 5 && request[0] == 1) {
                target = from;
                if (!flooding) {
                    flooding = true;
                    end = Clock::now() + std::chrono::milliseconds(forMs);
                    next = Clock::now();
                    std::printf("flooding\n");
                    std::fflush(stdout);
                }
            }
        }
        if (!flooding) continue;
        // Paced by the clock, in bursts when the sender fell behind.
        for (auto now = Clock::now(); next <= now; next += gap) {
            std::uint32_t id = mode == "fresh-ids" ? first + static_cast<std::uint32_t>(sent) : first;
            std::string name = mode == "flip-name" ? ((sent % 2) == 0 ? "flip-a" : "flip-b") : "fresh";
            std::size_t length = Answer(id, name, answer);
            ::sendto(send, answer.data(), length, 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target);
            ++sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
    ::close(send);
    ::close(listen);
    return 0;
}
