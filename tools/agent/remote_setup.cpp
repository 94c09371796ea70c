#include "remote_setup.h"

#include <set>

#include "reader_forms.h"
#include "setup_plan.h"

namespace kalmo::agent {

std::optional<RemoteSetup> ParseRemoteSetup(const std::string& payload, std::string& error,
                                            nlohmann::json& transaction) {
    transaction = nullptr;
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    if (json.contains("transaction")) {
        const auto& t = json["transaction"];
        if (t.is_string() || t.is_number_integer() || t.is_number_unsigned()) {
            transaction = t;
        }
    }
    RemoteSetup out;
    out.transaction = transaction;
    static const std::set<std::string> known{"transaction", "mac", "portType", "ip",   "mask",
                                             "gateway",     "port", "dhcp",    "enable", "name"};
    for (const auto& [key, value] : json.items()) {
        if (known.count(key) == 0) {
            error = "unknown field '" + key + "'";
            return std::nullopt;
        }
    }
    auto text = [&](const char* key, std::optional<std::string>& target) {
        if (!json.contains(key)) return true;
        const auto& v = json[key];
        if (v.is_string()) {
            target = v.get<std::string>();
        } else if (v.is_number_unsigned() || v.is_number_integer()) {
            target = std::to_string(v.get<int64_t>());
        } else if (v.is_boolean()) {
            target = v.get<bool>() ? "on" : "off";
        } else {
            error = std::string("'") + key + "' must be a text, a number or true/false";
            return false;
        }
        return true;
    };
    std::optional<std::string> mac;
    std::optional<std::string> portType;
    host::SetupRequest& r = out.request;
    if (!text("mac", mac) || !text("portType", portType) || !text("ip", r.ip) ||
        !text("mask", r.mask) || !text("gateway", r.gateway) || !text("port", r.port) ||
        !text("dhcp", r.dhcp) || !text("enable", r.enable) || !text("name", r.name)) {
        return std::nullopt;
    }
    if (!mac || mac->empty()) {
        error = "the request does not name the reader's current MAC address ('mac')";
        return std::nullopt;
    }
    out.mac = *mac;
    if (portType) {
        if (*portType != "lan" && *portType != "wlan" && *portType != "auto") {
            error = "'portType' must be lan, wlan or auto";
            return std::nullopt;
        }
        out.portType = *portType;
    }
    return out;
}

std::string SetupResult(const nlohmann::json& transaction, uint32_t deviceId,
                        const std::string& status, const std::string& error) {
    nlohmann::ordered_json out = {
        {"transaction", transaction},
        {"deviceId", deviceId},
        {"status", status},
        {"error", error},
    };
    return host::DumpJson(out, -1);
}

}  // namespace kalmo::agent
