// The checks every request to the console passes before anything answers it:
// the Host it names (a page of another site that rebinds a name to this host
// still names its own site), the Origin a browser sends (a page of another
// origin may send requests but not make them look like the console's own),
// the per-run secret and, with --password-file, the password that every API
// call carries, and the content type of a POST (a cross-site form can send
// only form types). Pure code, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalmo::cli::ui {

// Where the console listens.
struct ListenAddress {
    std::string host;  // an IPv4 address, or an IPv6 address without brackets
    uint16_t port = 0;

    bool Loopback() const noexcept;
    // "127.0.0.1:8080", "[::1]:8080".
    std::string Authority() const;
};

// Parses --listen ADDR:PORT (an IPv6 address in brackets); port 0 takes a free one.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string& error);

// What the checks read of one request.
struct RequestFacts {
    std::string_view method;                     // "GET", "POST", ...
    std::string_view path;                       // the target without its query
    std::optional<std::string_view> host;        // the Host header
    std::optional<std::string_view> origin;      // the Origin header
    std::optional<std::string_view> secret;      // X-Kalmo-Secret
    std::optional<std::string_view> password;    // X-Kalmo-Password
    std::optional<std::string_view> contentType; // Content-Type
};

// The outcome: 0 when the request may be answered, else the HTTP status to
// refuse it with and why (for the response body, never for a log: it does
// not hold the secret).
struct Verdict {
    int status = 0;
    std::string reason;
    explicit operator bool() const noexcept { return status == 0; }
};

// Compares two texts in time that depends on their lengths only, not on
// where they first differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

class RequestGate {
public:
    // listen: the bound address (its port the real one); password empty: none asked.
    RequestGate(ListenAddress listen, std::string secret, std::string password = {});

    Verdict Check(const RequestFacts& request) const;

    // True for the paths that need the secret.
    static bool IsApi(std::string_view path) noexcept;

private:
    bool HostAllowed(std::string_view host) const;

    ListenAddress listen_;
    std::string secret_;
    std::string password_;
};

}  // namespace kalmo::cli::ui
