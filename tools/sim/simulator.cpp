#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <queue>
#include <random>

#include "telegrams.h"

namespace kalmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 50000;
constexpr const char* kGroup = "224.0.36.50";
constexpr std::size_t kReceiveBuffer = 4096;
constexpr std::size_t kMaxGarbage = 600;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::string Hex(const std::uint8_t* data, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

std::string Endpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The event log: one line per event, each written with one write() so that a
// reader of the log never sees half a line.
class EventLog {
public:
    bool Open(const std::string& path) {
        if (path == "-") {
            fd_ = STDOUT_FILENO;
            return true;
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        owned_ = fd_ >= 0;
        return fd_ >= 0;
    }
    ~EventLog() {
        if (owned_) ::close(fd_);
    }
    void Line(std::string line) {
        line += '\n';
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a vanished log reader must not stop the readers
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
    bool owned_ = false;
};

// One datagram waiting for its time when answers are delayed.
struct Pending {
    Clock::time_point due;
    std::uint64_t order;
    sockaddr_in destination;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Pending& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

class Simulator {
public:
    explicit Simulator(SimOptions options) : options_(std::move(options)), rng_(options_.seed) {}

    int Run() {
        if (!log_.Open(options_.logPath)) return Fail("cannot open the log " + options_.logPath);
        if (!SetUpInterface() || !SetUpSockets() || !SetUpSignals() || !SetUpControl()) return 1;
        if (options_.churn.any() && !OpenTruth()) return 1;
        log_.Line("ready interface=" + options_.interfaceAddress + " ifindex=" + std::to_string(ifindex_) +
                  " readers=" + std::to_string(options_.fleet.size()) + " pid=" + std::to_string(::getpid()));
        const std::string reason = Loop();
        log_.Line("exit reason=" + reason);
        if (createdFifo_) ::unlink(options_.controlPath.c_str());
        return exitStatus_;
    }

private:
    int Fail(const std::string& message) {
        std::cerr << "kalmo-sim: " << message << "\n";
        return 1;
    }

    bool SetUpInterface() {
        if (::inet_pton(AF_INET, options_.interfaceAddress.c_str(), &interface_) != 1) {
            Fail("--interface " + options_.interfaceAddress + " is not an IPv4 address");
            return false;
        }
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            Fail(std::string("cannot list the interfaces: ") + std::strerror(errno));
            return false;
        }
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            sockaddr_in address;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            if (address.sin_addr.s_addr == interface_.s_addr) {
                ifindex_ = static_cast<int>(::if_nametoindex(entry->ifa_name));
                break;
            }
        }
        ::freeifaddrs(list);
        if (ifindex_ <= 0) {
            Fail("no local interface has the address " + options_.interfaceAddress);
            return false;
        }
        return true;
    }

    bool SetUpSockets() {
        const int one = 1;
        const int zero = 0;
        receive_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        send_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (receive_.get() < 0 || send_.get() < 0) {
            Fail(std::string("cannot create a UDP socket: ") + std::strerror(errno));
            return false;
        }
        // Several simulators share port 50000 in one namespace, one per network.
        ::setsockopt(receive_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(receive_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        const int bufferSize = 4 << 20;
        ::setsockopt(receive_.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        ::setsockopt(send_.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);

        // Bound to the group, the socket sees only telegrams sent to the group.
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kGroup, &group.sin_addr);
        if (::bind(receive_.get(), reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
            Fail(std::string("cannot bind ") + kGroup + ":50000: " + std::strerror(errno));
            return false;
        }
        // Without this, Linux hands the socket every datagram for the group that
        // arrives on any interface where anyone joined it: the simulator of one
        // network would hear the requests of all the others.
        if (::setsockopt(receive_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
            Fail(std::string("cannot clear IP_MULTICAST_ALL: ") + std::strerror(errno));
            return false;
        }
        ip_mreqn membership{};
        membership.imr_multiaddr = group.sin_addr;
        membership.imr_address = interface_;
        membership.imr_ifindex = ifindex_;
        if (::setsockopt(receive_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            Fail(std::string("cannot join ") + kGroup + " on " + options_.interfaceAddress + ": " +
                 std::strerror(errno));
            return false;
        }
        // The arrival interface is checked for every telegram as a second guard,
        // and the TTL is logged so that tests can see what the sender set.
        ::setsockopt(receive_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        ::setsockopt(receive_.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        // The kernel's arrival time of each request: when a telegram came,
        // not when this loop, busy answering another, got to it.
        ::setsockopt(receive_.get(), SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);

        // Answers leave from the interface address, so they travel back over the
        // network the request came from.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = interface_;
        if (::bind(send_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            Fail("cannot bind the answer socket to " + options_.interfaceAddress + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    bool SetUpSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
            Fail("cannot block SIGINT and SIGTERM");
            return false;
        }
        signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        if (signals_.get() < 0) {
            Fail(std::string("cannot create a signalfd: ") + std::strerror(errno));
            return false;
        }
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }

    bool SetUpControl() {
        if (options_.controlPath.empty()) return true;
        if (options_.controlPath == "-") {
            controlFd_ = STDIN_FILENO;
            controlIsStdin_ = true;
            return true;
        }
        struct stat info {};
        if (::stat(options_.controlPath.c_str(), &info) != 0) {
            if (::mkfifo(options_.controlPath.c_str(), 0600) != 0) {
                Fail("cannot create the control FIFO " + options_.controlPath + ": " + std::strerror(errno));
                return false;
            }
            createdFifo_ = true;
        } else if (!S_ISFIFO(info.st_mode)) {
            Fail("--control " + options_.controlPath + " exists and is not a FIFO");
            return false;
        }
        // Opened for writing too, so that the FIFO never reports end of file
        // between two writers.
        control_.reset(::open(options_.controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (control_.get() < 0) {
            Fail("cannot open the control FIFO " + options_.controlPath + ": " + std::strerror(errno));
            return false;
        }
        controlFd_ = control_.get();
        return true;
    }

    // Runs until the simulator is told to end; returns why it ended.
    std::string Loop() {
        while (true) {
            int timeout = -1;
            if (!pending_.empty()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.top().due - Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
            }
            if (options_.churn.any()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextChurn_ - Clock::now());
                const int churnWait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
                timeout = timeout < 0 ? churnWait : std::min(timeout, churnWait);
            }
            if (options_.attack.any()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextAttack_ - Clock::now());
                const int attackWait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
                timeout = timeout < 0 ? attackWait : std::min(timeout, attackWait);
            }
            pollfd fds[3] = {{receive_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}, {controlFd_, POLLIN, 0}};
            const nfds_t count = controlFd_ >= 0 ? 3 : 2;
            const int ready = ::poll(fds, count, timeout);
            if (ready < 0 && errno != EINTR) {
                exitStatus_ = 1;
                return std::string("poll-failed:") + std::strerror(errno);
            }
            if (fds[1].revents & POLLIN) return "signal";
            SendDue();
            if (options_.churn.any() && Clock::now() >= nextChurn_) ChurnTick();
            if (options_.attack.any() && Clock::now() >= nextAttack_) AttackTick();
            if (fds[0].revents & POLLIN) ReceiveTelegrams();
            if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP))) {
                std::string reason;
                if (!ReadControl(reason)) return reason;
            }
        }
    }

    void SendDue() {
        const auto now = Clock::now();
        while (!pending_.empty() && pending_.top().due <= now) {
            const Pending& next = pending_.top();
            ::sendto(send_.get(), next.bytes.data(), next.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&next.destination), sizeof next.destination);
            pending_.pop();
        }
    }

    // Reads what is queued, a bounded batch at a time so that signals and
    // control commands are not starved by a flood of telegrams.
    void ReceiveTelegrams() {
        for (int batch = 0; batch < 64; ++batch) {
            std::uint8_t data[kReceiveBuffer];
            alignas(cmsghdr) char control[256];
            sockaddr_in source{};
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t received = ::recvmsg(receive_.get(), &message, MSG_TRUNC);
            if (received < 0) return;
            int ttl = -1;
            int arrival = -1;
            long long arrivedUs = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    timeval stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    arrivedUs = static_cast<long long>(stamp.tv_sec) * 1000000 + stamp.tv_usec;
                }
                if (c->cmsg_level != IPPROTO_IP) continue;
                if (c->cmsg_type == IP_TTL) {
                    std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                } else if (c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrival = info.ipi_ifindex;
                }
            }
            const auto length = static_cast<std::size_t>(received);
            Handle(data, std::min(length, sizeof data), length, source, ttl, arrival, arrivedUs);
        }
    }

    void Handle(const std::uint8_t* data, std::size_t stored, std::size_t length, const sockaddr_in& source,
                int ttl, int arrival, long long arrivedUs) {
        const std::uint8_t code = stored > 0 ? data[0] : 0;
        const bool request = code >= 1 && code <= 4;
        const bool setup = code == 0x11 || code == 0x12;
        std::string line = request ? "request" : setup ? "setup" : "unknown";
        if (request) line += " code=" + std::to_string(code);
        if (setup) line += code == 0x11 ? " code=0x11" : " code=0x12";
        line += " ttl=" + std::to_string(ttl) + " src=" + Endpoint(source) + " len=" + std::to_string(length) +
                " bytes=" + Hex(data, std::min<std::size_t>(stored, 300));
        if (arrival != ifindex_) {
            log_.Line(line + " ignored=foreign-interface");
            return;
        }
        if (request) {
            const Request parsed = ParseRequest(data, length);
            if (!parsed.problem.empty()) {
                log_.Line(line + " ignored=" + parsed.problem);
                return;
            }
            askers_[static_cast<std::size_t>(parsed.kind)] = source;
            log_.Line(line + Answer(parsed.kind, source) + " at=" + std::to_string(arrivedUs));
        } else if (setup) {
            const Setup parsed = ParseSetup(data, length);
            if (parsed.problem.empty()) {
                line += " id=" + std::to_string(parsed.id) + " mac=" + FormatMac(parsed.mac);
            }
            if (!parsed.problem.empty()) {
                log_.Line(line + " ignored=" + parsed.problem);
                return;
            }
            std::string reason;
            const auto changed = ApplySetup(options_.fleet, parsed, reason);
            if (changed.empty()) {
                log_.Line(line + " ignored=" + reason);
                return;
            }
            std::string ids;
            for (const auto id : changed) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            log_.Line(line + " applied=" + ids);
        } else {
            log_.Line(line);
        }
    }

    // The odd datagrams for one request, built from the phantom reader.
    std::vector<std::vector<std::uint8_t>> OddFor(PortKind kind) {
        std::vector<std::vector<std::uint8_t>> odd;
        const OddDatagrams& wanted = options_.odd;
        if (!wanted.any()) return odd;
        std::string unused;
        auto phantom = MakeReader(options_.defaults, 0, wanted.phantomId, unused);
        if (!phantom) return odd;
        for (auto& port : phantom->ports) port.present = true;
        std::array<std::uint8_t, kMaxAnswer> buffer{};
        const std::size_t length = EncodeAnswer(*phantom, kind, buffer);
        const std::vector<std::uint8_t> good(buffer.begin(), buffer.begin() + static_cast<long>(length));
        for (const OddLength& bad : wanted.badLengths) {
            const long target = bad.relative ? static_cast<long>(length) + bad.value : bad.value;
            std::vector<std::uint8_t> bytes = good;
            bytes.resize(static_cast<std::size_t>(std::max(0L, target)), 0);
            odd.push_back(std::move(bytes));
        }
        if (wanted.badByte1) {
            odd.push_back(good);
            odd.back()[1] = *wanted.badByte1;
        }
        for (const std::uint8_t type : wanted.unknownTypes) {
            odd.push_back(good);
            odd.back()[0] = type;
        }
        std::uniform_int_distribution<std::size_t> lengths(1, kMaxGarbage);
        std::uniform_int_distribution<int> bytes(0, 255);
        for (unsigned i = 0; i < wanted.garbage; ++i) {
            std::vector<std::uint8_t> junk(lengths(rng_));
            for (auto& b : junk) b = static_cast<std::uint8_t>(bytes(rng_));
            odd.push_back(std::move(junk));
        }
        return odd;
    }

    // Answers one request: one answer per online reader with the port asked
    // for (or with any port, with --answer-all), each sent --duplicate times,
    // with the odd datagrams at their place. Returns the log line's tail.
    std::string Answer(PortKind asked, const sockaddr_in& destination) {
        const auto odd = OddFor(asked);
        const bool scheduled = options_.delayMs > 0 || options_.jitterMs > 0;
        const auto began = Clock::now();
        const auto start = began + std::chrono::milliseconds(options_.delayMs);
        std::uniform_int_distribution<unsigned> jitter(0, options_.jitterMs);
        std::size_t sent = 0;
        std::size_t errors = 0;
        auto emit = [&](const std::uint8_t* bytes, std::size_t length) {
            if (scheduled) {
                pending_.push({start + std::chrono::milliseconds(jitter(rng_)), order_++, destination,
                               std::vector<std::uint8_t>(bytes, bytes + length)});
                ++sent;
                return;
            }
            const ssize_t n = ::sendto(send_.get(), bytes, length, 0,
                                       reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
            if (n < 0) ++errors;
            else ++sent;
        };
        auto emitOdd = [&] {
            for (const auto& datagram : odd) emit(datagram.data(), datagram.size());
        };

        const OddDatagrams::Where where = options_.odd.where;
        if (where == OddDatagrams::Where::First ||
            (where == OddDatagrams::Where::After && options_.odd.after == 0)) {
            emitOdd();
        }
        std::size_t answers = 0;
        std::array<std::uint8_t, kMaxAnswer> buffer{};
        for (const Reader& reader : options_.fleet) {
            if (!reader.online) continue;
            for (std::size_t k = 0; k < kPortKinds; ++k) {
                const auto kind = static_cast<PortKind>(k);
                if (!reader.ports[k].present || (!options_.answerAll && kind != asked)) continue;
                const std::size_t length = EncodeAnswer(reader, kind, buffer);
                for (unsigned copy = 0; copy < options_.duplicate; ++copy) emit(buffer.data(), length);
                ++answers;
                if (where == OddDatagrams::Where::After && options_.odd.after == answers) emitOdd();
            }
        }
        if (where == OddDatagrams::Where::Last ||
            (where == OddDatagrams::Where::After && options_.odd.after > answers)) {
            emitOdd();
        }
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
        return " answers=" + std::to_string(answers) + " odd=" + std::to_string(odd.size()) +
               (scheduled ? " scheduled=" : " sent=") + std::to_string(sent) +
               " errors=" + std::to_string(errors) + " us=" + std::to_string(took.count());
    }

    // ---- unsolicited answers: pin, flood, flip ----

    bool AnyAsker() const {
        return std::any_of(askers_.begin(), askers_.end(), [](const auto& a) { return a.has_value(); });
    }

    // Sends one answer to the last asker of its kind; counts it.
    void SendUnsolicited(const Reader& reader, PortKind kind, const sockaddr_in& to, std::size_t& counter) {
        std::array<std::uint8_t, kMaxAnswer> buffer{};
        const std::size_t length = EncodeAnswer(reader, kind, buffer);
        const ssize_t n = ::sendto(send_.get(), buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to);
        if (n < 0) ++attackErrors_;
        else ++counter;
    }

    // One step of the attacks, every kAttackTick: the pin's burst when it is
    // due, and the flood's and the flip's share of the time since the last step.
    void AttackTick() {
        const Attack& attack = options_.attack;
        const auto now = Clock::now();
        nextAttack_ = now + kAttackTick;
        if (!AnyAsker()) {
            lastAttack_ = now;
            pinDue_ = now;
            reportDue_ = now + std::chrono::seconds(1);
            return;
        }
        const double elapsed = std::chrono::duration<double>(now - lastAttack_).count();
        lastAttack_ = now;
        if (attack.pinMs > 0 && now >= pinDue_) {
            pinDue_ = now + std::chrono::milliseconds(attack.pinMs);
            Pin();
        }
        // A stalled loop catches up by at most one second's worth.
        if (attack.floodRate > 0) {
            floodCarry_ = std::min(floodCarry_ + attack.floodRate * elapsed, std::max(attack.floodRate, 1.0));
            for (; floodCarry_ >= 1.0; floodCarry_ -= 1.0) FloodOne();
        }
        if (attack.flipRate > 0) {
            flipCarry_ = std::min(flipCarry_ + attack.flipRate * elapsed, std::max(attack.flipRate, 1.0));
            for (; flipCarry_ >= 1.0; flipCarry_ -= 1.0) FlipOne();
        }
        if (now >= reportDue_) {
            reportDue_ = now + std::chrono::seconds(1);
            log_.Line("attack pin=" + std::to_string(pinSent_) + " flood=" + std::to_string(floodSent_) +
                      " flip=" + std::to_string(flipSent_) + " errors=" + std::to_string(attackErrors_) +
                      " flood-next-id=" + std::to_string(floodNextId_) + " flips=" + std::to_string(flips_));
            pinSent_ = floodSent_ = flipSent_ = attackErrors_ = 0;
        }
    }

    // The answers a request of each asked code would get, again, unchanged.
    void Pin() {
        for (std::size_t k = 0; k < kPortKinds; ++k) {
            if (!askers_[k]) continue;
            for (const Reader& reader : options_.fleet) {
                if (!reader.online) continue;
                for (std::size_t p = 0; p < kPortKinds; ++p) {
                    if (!reader.ports[p].present || (!options_.answerAll && p != k)) continue;
                    SendUnsolicited(reader, static_cast<PortKind>(p), *askers_[k], pinSent_);
                }
            }
        }
    }

    // One answer of a device id never sent before to each asker, in its kind.
    void FloodOne() {
        const std::uint32_t id = floodNextId_++;
        std::string unused;
        auto reader = MakeReader(options_.defaults, 0, id, unused);
        if (!reader) return;
        for (std::size_t k = 0; k < kPortKinds; ++k) {
            if (!askers_[k]) continue;
            reader->ports[k].present = true;
            SendUnsolicited(*reader, static_cast<PortKind>(k), *askers_[k], floodSent_);
        }
    }

    // Renames the flip reader (text1 of its IPv4 ports) and sends its answer
    // to each asker of an IPv4 port it has.
    void FlipOne() {
        const Attack& attack = options_.attack;
        Reader* reader = nullptr;
        for (Reader& candidate : options_.fleet) {
            if (!attack.flipId || candidate.id == *attack.flipId) {
                reader = &candidate;
                break;
            }
        }
        if (reader == nullptr || !reader->online) return;
        ++flips_;
        std::string format;
        for (std::size_t pos = 0; pos < attack.flipText.size();) {
            if (attack.flipText.compare(pos, 3, "{n}") == 0) {
                format += std::to_string(flips_);
                pos += 3;
            } else if (attack.flipText.compare(pos, 2, "{{") == 0) {
                format += "{{";  // for ExpandText
                pos += 2;
            } else {
                format += attack.flipText[pos++];
            }
        }
        std::string text = ExpandText(format, reader->id, 0);
        if (text.size() > 255) text.resize(255);
        for (const PortKind kind : {PortKind::LanIpv4, PortKind::WlanIpv4}) {
            Port& port = reader->port(kind);
            if (!port.present) continue;
            port.text1 = text;
            const auto& asker = askers_[static_cast<std::size_t>(kind)];
            if (asker) SendUnsolicited(*reader, kind, *asker, flipSent_);
        }
    }

    bool OpenTruth() {
        const Churn& churn = options_.churn;
        if (!churn.truthPath.empty() && !truth_.Open(churn.truthPath)) {
            Fail("cannot open the truth log " + churn.truthPath);
            return false;
        }
        churnState_.assign(options_.fleet.size(), {});
        nextChurn_ = Clock::now() + kChurnTick;
        std::string line = "truth ms=" + std::to_string(WallMs()) + " start interface=" +
                           options_.interfaceAddress + " readers=" + std::to_string(options_.fleet.size());
        Truth(line);
        for (const Reader& reader : options_.fleet) {
            std::string state = "truth ms=" + std::to_string(WallMs()) + " id=" + std::to_string(reader.id) +
                                " initial online=" + (reader.online ? "1" : "0");
            for (std::size_t k = 0; k < kPortKinds; ++k) {
                if (!reader.ports[k].present) continue;
                state += " " + std::string(PortName(static_cast<PortKind>(k))) + ".port=" +
                         std::to_string(reader.ports[k].portNumber);
            }
            Truth(state);
        }
        return true;
    }

    static long long WallMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void Truth(const std::string& line) {
        if (!options_.churn.truthPath.empty()) truth_.Line(line);
    }

    // One step of churn: readers whose time off is over come back, then a share
    // of the rest change their port number or fall silent. Every change is
    // logged with the wall-clock millisecond at which it takes effect, before
    // any answer that shows it.
    void ChurnTick() {
        const Churn& churn = options_.churn;
        const auto now = Clock::now();
        nextChurn_ = now + kChurnTick;
        if (churnState_.size() != options_.fleet.size()) churnState_.resize(options_.fleet.size());
        for (std::size_t i = 0; i < options_.fleet.size(); ++i) {
            Reader& reader = options_.fleet[i];
            ChurnState& state = churnState_[i];
            if (state.backOn && now >= *state.backOn) {
                state.backOn.reset();
                reader.online = true;
                Truth("truth ms=" + std::to_string(WallMs()) + " id=" + std::to_string(reader.id) + " on");
            }
        }
        if (options_.fleet.empty()) return;
        churnCarry_ += churn.share * static_cast<double>(options_.fleet.size()) *
                       std::chrono::duration<double>(kChurnTick).count();
        std::uniform_int_distribution<std::size_t> pick(0, options_.fleet.size() - 1);
        std::uniform_int_distribution<unsigned> percent(0, 99);
        std::uniform_int_distribution<unsigned> offFor(churn.offMinMs, std::max(churn.offMinMs, churn.offMaxMs));
        std::uniform_int_distribution<unsigned> portNumber(1, 49999);
        for (int tries = 0; churnCarry_ >= 1.0 && tries < 64; ++tries) {
            const std::size_t i = pick(rng_);
            Reader& reader = options_.fleet[i];
            ChurnState& state = churnState_[i];
            if (!reader.online || (state.last && now - *state.last < std::chrono::milliseconds(churn.gapMs))) {
                continue;
            }
            churnCarry_ -= 1.0;
            state.last = now;
            std::vector<std::size_t> present;
            for (std::size_t k = 0; k < kPortKinds; ++k) {
                if (reader.ports[k].present) present.push_back(k);
            }
            if (percent(rng_) < churn.changePercent && !present.empty()) {
                const std::size_t k =
                    present[std::uniform_int_distribution<std::size_t>(0, present.size() - 1)(rng_)];
                std::uint16_t number = static_cast<std::uint16_t>(portNumber(rng_));
                if (number == reader.ports[k].portNumber) number = static_cast<std::uint16_t>(number + 1);
                reader.ports[k].portNumber = number;
                Truth("truth ms=" + std::to_string(WallMs()) + " id=" + std::to_string(reader.id) + " set " +
                      std::string(PortName(static_cast<PortKind>(k))) + ".port=" + std::to_string(number));
            } else {
                reader.online = false;
                state.backOn = now + std::chrono::milliseconds(offFor(rng_));
                Truth("truth ms=" + std::to_string(WallMs()) + " id=" + std::to_string(reader.id) + " off");
            }
        }
        // A fleet too small for the share leaves nothing owed for later.
        churnCarry_ = std::min(churnCarry_, 1.0);
    }

    // Reads control commands; false when the simulator must end (reason set).
    bool ReadControl(std::string& reason) {
        // One read per readiness: standard input stays blocking, since its
        // open file may be shared with the shell that started us.
        char chunk[4096];
        const ssize_t n = ::read(controlFd_, chunk, sizeof chunk);
        if (n > 0) {
            controlBuffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 && controlIsStdin_) {
            // The process that drove us is gone: nobody can stop us later.
            reason = "eof";
            return false;
        }
        std::size_t newline;
        while ((newline = controlBuffer_.find('\n')) != std::string::npos) {
            std::string command = controlBuffer_.substr(0, newline);
            controlBuffer_.erase(0, newline + 1);
            if (!command.empty() && command.back() == '\r') command.pop_back();
            if (command.find_first_not_of(" \t") == std::string::npos) continue;
            if (!RunCommand(command)) {
                reason = "quit";
                return false;
            }
        }
        return true;
    }

    // Runs one command and logs its outcome; false for quit.
    bool RunCommand(const std::string& command) {
        std::string tokenError;
        auto tokens = Tokenize(command, tokenError);
        if (!tokens) {
            log_.Line("control " + command + " error=" + tokenError);
            return true;
        }
        if (tokens->empty()) return true;
        const std::string verb = (*tokens)[0];
        const std::string error = Execute(verb, *tokens);
        if (verb == "quit" && error.empty()) {
            log_.Line("control " + command + " ok");
            return false;
        }
        log_.Line("control " + command + (error.empty() ? " ok" : " error=" + error));
        return true;
    }

    // Applies fn to every reader with the id (or all for "all"); the error
    // text when there is none.
    std::string ForReaders(const std::string& which, const std::function<std::string(Reader&)>& fn) {
        const bool all = which == "all";
        const auto id = ParseId(which);
        if (!all && !id) return "bad-id";
        bool found = false;
        for (Reader& reader : options_.fleet) {
            if (!all && reader.id != *id) continue;
            found = true;
            const std::string problem = fn(reader);
            if (!problem.empty()) return problem;
        }
        return found || all ? std::string() : "no-such-reader";
    }

    std::string Execute(const std::string& verb, const std::vector<std::string>& tokens) {
        if (verb == "quit" || verb == "ping") return tokens.size() == 1 ? "" : "no-arguments-expected";
        if (verb == "off" || verb == "on") {
            if (tokens.size() != 2) return "usage:" + verb + "_ID|all";
            return ForReaders(tokens[1], [&](Reader& reader) {
                reader.online = verb == "on";
                return std::string();
            });
        }
        if (verb == "remove") {
            if (tokens.size() != 2) return "usage:remove_ID";
            const auto id = ParseId(tokens[1]);
            if (!id) return "bad-id";
            const auto before = options_.fleet.size();
            std::erase_if(options_.fleet, [&](const Reader& reader) { return reader.id == *id; });
            return options_.fleet.size() == before ? "no-such-reader" : "";
        }
        if (verb == "set") {
            if (tokens.size() < 3) return "usage:set_ID_key=value...";
            // Check every token on a copy first, so that a bad one changes nothing.
            return ForReaders(tokens[1], [&](Reader& reader) {
                Reader changed = reader;
                for (std::size_t i = 2; i < tokens.size(); ++i) {
                    const std::string problem = ApplyToken(changed, tokens[i]);
                    if (!problem.empty()) return Squash(problem);
                }
                reader = changed;
                return std::string();
            });
        }
        if (verb == "add") {
            std::optional<std::uint32_t> id;
            for (std::size_t i = 1; i < tokens.size(); ++i) {
                if (tokens[i].rfind("id=", 0) == 0) id = ParseId(std::string_view(tokens[i]).substr(3));
            }
            if (!id) return "add-needs-id";
            std::string problem;
            auto reader = MakeReader(options_.defaults, options_.fleet.size(), *id, problem);
            if (!reader) return Squash(problem);
            for (std::size_t i = 1; i < tokens.size(); ++i) {
                problem = ApplyToken(*reader, tokens[i]);
                if (!problem.empty()) return Squash(problem);
            }
            options_.fleet.push_back(std::move(*reader));
            return {};
        }
        return "unknown-command";
    }

    // Keeps an error text on one log field.
    static std::string Squash(std::string text) {
        std::replace(text.begin(), text.end(), ' ', '_');
        return text;
    }

    SimOptions options_;
    std::mt19937_64 rng_;
    EventLog log_;
    in_addr interface_{};
    int ifindex_ = -1;
    Fd receive_;
    Fd send_;
    Fd signals_;
    Fd control_;
    int controlFd_ = -1;
    bool controlIsStdin_ = false;
    bool createdFifo_ = false;
    std::string controlBuffer_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::uint64_t order_ = 0;
    int exitStatus_ = 0;

    // Churn: one state per fleet position.
    struct ChurnState {
        std::optional<Clock::time_point> last;    // when it last churned
        std::optional<Clock::time_point> backOn;  // when a silent reader comes back
    };
    static constexpr std::chrono::milliseconds kChurnTick{100};
    // Attacks: the last source of a request of each code, and the pacing.
    static constexpr std::chrono::milliseconds kAttackTick{5};
    std::array<std::optional<sockaddr_in>, kPortKinds> askers_{};
    Clock::time_point nextAttack_{};
    Clock::time_point lastAttack_{};
    Clock::time_point pinDue_{};
    Clock::time_point reportDue_{};
    double floodCarry_ = 0;
    double flipCarry_ = 0;
    std::uint32_t floodNextId_ = options_.attack.floodFirstId;
    std::uint64_t flips_ = 0;
    std::size_t pinSent_ = 0;
    std::size_t floodSent_ = 0;
    std::size_t flipSent_ = 0;
    std::size_t attackErrors_ = 0;
    EventLog truth_;
    std::vector<ChurnState> churnState_;
    Clock::time_point nextChurn_{};
    double churnCarry_ = 0;
};

}  // namespace

int RunSimulator(SimOptions options) {
    Simulator simulator(std::move(options));
    return simulator.Run();
}

}  // namespace kalmo::sim
