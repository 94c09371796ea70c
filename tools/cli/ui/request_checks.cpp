#include "request_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "addresses.h"

namespace kalmo::cli::ui {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool ListenAddress::Loopback() const noexcept {
    if (auto v4 = host::ParseIpv4(host)) return (*v4 >> 24) == 127;
    if (auto v6 = host::ParseIpv6(host)) {
        for (std::size_t i = 0; i < 15; ++i) {
            if ((*v6)[i] != 0) return false;
        }
        return (*v6)[15] == 1;
    }
    return false;
}

std::string ListenAddress::Authority() const {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

std::optional<ListenAddress> ParseListen(std::string_view text, std::string& error) {
    std::string_view address;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--listen " + std::string(text) + ": give [IPV6]:PORT";
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!host::ParseIpv6(address)) {
            error = "--listen " + std::string(text) + ": '" + std::string(address) + "' is not an IPv6 address";
            return std::nullopt;
        }
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "--listen " + std::string(text) + ": give ADDRESS:PORT (port 0: a free one)";
            return std::nullopt;
        }
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!host::ParseIpv4(address)) {
            error = "--listen " + std::string(text) + ": '" + std::string(address) +
                    "' is not an IPv4 address (IPv6 in brackets: [::1]:PORT)";
            return std::nullopt;
        }
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
        error = "--listen " + std::string(text) + ": '" + std::string(port) + "' is not a port (0 to 65535)";
        return std::nullopt;
    }
    ListenAddress out;
    // The canonical text, so that the Host check compares like with like.
    if (auto v6 = host::ParseIpv6(address); v6 && address.find(':') != std::string_view::npos) {
        out.host = host::FormatIpv6(*v6);
    } else {
        out.host = std::string(address);
    }
    out.port = static_cast<uint16_t>(number);
    return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
    // The length of a per-run secret is no secret; its bytes are.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                                  static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

RequestGate::RequestGate(ListenAddress listen, std::string secret, std::string password)
    : listen_(std::move(listen)), secret_(std::move(secret)), password_(std::move(password)) {}

bool RequestGate::IsApi(std::string_view path) noexcept {
    return path == "/api" || path.substr(0, 5) == "/api/";
}

bool RequestGate::HostAllowed(std::string_view given) const {
    // Host names are case-insensitive; the port must be the one bound.
    std::string host = Lower(Trim(given));
    const std::string port = ":" + std::to_string(listen_.port);
    if (host == Lower(listen_.Authority())) return true;
    if (!listen_.Loopback()) return false;
    // A browser may name a loopback console by any of the loopback names,
    // but only those: a name that resolves elsewhere (rebinding) stays out.
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == name + port) return true;
    }
    return false;
}

Verdict RequestGate::Check(const RequestFacts& r) const {
    if (!r.host || !HostAllowed(*r.host)) {
        return {403, "this console answers only requests addressed to " + listen_.Authority()};
    }
    if (r.origin) {
        // "null" (a sandboxed frame, a file) and every other site are refused.
        std::string origin = Lower(Trim(*r.origin));
        if (origin != "http://" + Lower(Trim(*r.host))) {
            return {403, "requests from another origin are refused"};
        }
    }
    const bool api = IsApi(r.path);
    if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
        return {405, "method not allowed"};
    }
    if (r.method == "POST") {
        if (!api) return {405, "method not allowed"};
        // application/json only, with an optional charset: the form types
        // (text/plain among them) that a page of any site may post are refused.
        std::string type = r.contentType ? Lower(Trim(r.contentType->substr(0, r.contentType->find(';'))))
                                         : std::string();
        if (type != "application/json") {
            return {415, "the body must be application/json"};
        }
    }
    if (!api) return {};
    if (!r.secret || !ConstantTimeEquals(Trim(*r.secret), secret_)) {
        return {403, "the console's secret is missing or wrong"};
    }
    if (!password_.empty() && (!r.password || !ConstantTimeEquals(*r.password, password_))) {
        return {403, "the password is missing or wrong"};
    }
    return {};
}

}  // namespace kalmo::cli::ui
