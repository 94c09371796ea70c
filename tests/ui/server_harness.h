// For the console's end-to-end tests: kalmo ui started as a child process
// (its address read from what it prints) and a small HTTP client that
// speaks to it from inside the test's private namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::uitest {

using namespace kalmo::clitest;
using nlohmann::json;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One HTTP/1.1 connection to 127.0.0.1:port.
class Connection {
public:
    explicit Connection(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("cannot connect to the console on port " + std::to_string(port));
        }
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send to the console failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads what comes within timeout; false once the console closed.
    bool Read(std::chrono::milliseconds timeout) {
        pollfd item{fd_, POLLIN, 0};
        if (poll(&item, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    bool Closed() const { return closed_; }

    std::string received;

private:
    int fd_ = -1;
    bool closed_ = false;
};

// The head of a reply in received (status, headers), and where its body starts.
inline std::optional<std::pair<Reply, std::size_t>> ParseHead(const std::string& received) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Reply r;
    auto lines = Lines(received.substr(0, end));
    if (lines.empty() || std::sscanf(lines[0].c_str(), "HTTP/1.1 %d", &r.status) != 1) return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return std::make_pair(r, end + 4);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The console: kalmo ui with args, its address and secret from its first line.
class Console {
public:
    explicit Console(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ToolPath(), "ui", "--no-open"};
        argv.insert(argv.end(), args.begin(), args.end());
        child = std::make_unique<Child>(argv);
        if (!child->ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s)) {
            throw std::runtime_error("kalmo ui printed no address: " + child->out + child->err);
        }
        line = child->out.substr(0, child->out.find('\n'));
        unsigned p = 0;
        char secretText[200] = {};
        if (std::sscanf(line.c_str(), "kalmo ui: http://127.0.0.1:%u/#secret=%199s", &p, secretText) != 2) {
            throw std::runtime_error("not the console's address: " + line);
        }
        port = static_cast<uint16_t>(p);
        secret = secretText;
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }

    // The request with the console's Host and secret unless headers say otherwise
    // (a header with an empty value is left out).
    std::string RequestText(const std::string& method, const std::string& path, const Headers& extra,
                            const std::string& body = "") const {
        std::map<std::string, std::string> h{{"Host", Host()}, {"X-Kalmo-Secret", secret}, {"Connection", "close"}};
        if (!body.empty()) h["Content-Type"] = "application/json";
        for (const auto& [name, value] : extra) h[name] = value;
        std::string text = method + " " + path + " HTTP/1.1\r\n";
        for (const auto& [name, value] : h) {
            if (!value.empty()) text += name + ": " + value + "\r\n";
        }
        if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    // One request and its whole reply.
    Reply Call(const std::string& method, const std::string& path, const Headers& extra = {},
               const std::string& body = "") const {
        Connection c(port);
        c.Send(RequestText(method, path, extra, body));
        auto deadline = Clock::now() + 20s;
        while (c.Read(100ms) && Clock::now() < deadline) {
        }
        auto head = ParseHead(c.received);
        if (!head) throw std::runtime_error("no reply to " + method + " " + path + ": " + c.received);
        head->first.body = c.received.substr(head->second);
        return head->first;
    }

    std::unique_ptr<Child> child;
    std::string line;
    uint16_t port = 0;
    std::string secret;
};

// The console's event stream as a page reads it.
class EventStream {
public:
    EventStream(const Console& console, const Headers& extra = {}) : c_(console.port) {
        c_.Send(console.RequestText("GET", "/api/events", extra));
    }

    // Reads until pred(events) holds or timeout passes; its last verdict.
    template <typename Pred>
    bool ReadUntil(Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            Parse();
            if (pred(events)) return true;
            if (Clock::now() >= deadline || c_.Closed()) return false;
            c_.Read(100ms);
        }
    }

    std::optional<Reply> head;
    std::vector<std::pair<std::string, json>> events;  // (name, data)
    std::vector<std::string> ids;
    int keepAlives = 0;

private:
    void Parse() {
        if (!head) {
            auto parsed = ParseHead(c_.received);
            if (!parsed) return;
            head = parsed->first;
            at_ = parsed->second;
        }
        while (true) {
            auto end = c_.received.find("\n\n", at_);
            if (end == std::string::npos) return;
            std::string message = c_.received.substr(at_, end - at_);
            at_ = end + 2;
            std::string name, data;
            for (const std::string& line : Lines(message)) {
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) data = line.substr(6);
                if (line.rfind("id: ", 0) == 0) ids.push_back(line.substr(4));
                if (line == ": keep-alive") ++keepAlives;
            }
            if (!name.empty()) events.emplace_back(name, json::parse(data));
        }
    }

    Connection c_;
    std::size_t at_ = 0;
};

// The readers the page has after these events: the snapshot, then each diff.
inline std::map<std::string, json> ReadersAfter(const std::vector<std::pair<std::string, json>>& events) {
    std::map<std::string, json> out;
    for (const auto& [name, data] : events) {
        if (name == "snapshot") {
            out.clear();
            for (const json& r : data["readers"]) out[r["key"]] = r;
        } else if (name == "diff") {
            for (const json& r : data["added"]) out[r["key"]] = r;
            for (const json& c : data["changed"]) out[c["reader"]["key"]] = c["reader"];
            for (const json& r : data["removed"]) out.erase(r["key"].get<std::string>());
        }
    }
    return out;
}

}  // namespace kalmo::uitest
