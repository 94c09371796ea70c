#include "broker_address.h"

#include "values.h"

namespace kalmo::agent {

std::optional<BrokerAddress> ParseBrokerAddress(const std::string& text, std::string& error) {
    BrokerAddress out;
    std::string rest = text;
    if (std::size_t scheme = rest.find("://"); scheme != std::string::npos) {
        std::string name = rest.substr(0, scheme);
        if (name == "mqtts") {
            out.tls = true;
        } else if (name != "mqtt") {
            error = "only mqtt:// and mqtts:// are broker addresses";
            return std::nullopt;
        }
        rest = rest.substr(scheme + 3);
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
    }
    if (rest.find_first_of("/@?#") != std::string::npos) {
        error = "a broker address is HOST[:PORT], without a path or a user";
        return std::nullopt;
    }
    std::string portText;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "an IPv6 address in brackets lacks its ']'";
            return std::nullopt;
        }
        out.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "after ']' only :PORT may follow";
                return std::nullopt;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        if (out.host.find(':') == std::string::npos) {
            error = "brackets hold an IPv6 address";
            return std::nullopt;
        }
    } else {
        std::size_t colon = rest.find(':');
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
            error = "an IPv6 address goes in brackets, like [::1]:1883";
            return std::nullopt;
        }
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = rest.substr(colon + 1);
        }
    }
    if (out.host.empty()) {
        error = "no host";
        return std::nullopt;
    }
    for (char c : out.host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
        if (!ok) {
            error = "'" + out.host + "' is not a host name or address";
            return std::nullopt;
        }
    }
    if (hasPort) {
        auto port = host::ParsePortNumber(portText);
        if (!port) {
            error = "the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        out.port = *port;
    }
    return out;
}

std::string SiteProblem(const std::string& site) {
    if (site.empty() || site.find_first_of("/+#") != std::string::npos ||
        site.find('\0') != std::string::npos) {
        return "a site name must not be empty or hold / + #";
    }
    if (auto bad = host::InvalidUtf8At(site)) {
        return "a site name is UTF-8 (byte " + std::to_string(*bad + 1) + " is not)";
    }
    if (auto control = host::ControlCharacterAt(site)) {
        return "a site name holds no control characters (byte " + std::to_string(*control + 1) +
               " is one)";
    }
    if (site.size() > 200) {
        return "a site name has at most 200 bytes";
    }
    return "";
}

}  // namespace kalmo::agent
