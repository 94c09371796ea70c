#include "remote_setup.h"

#include <cctype>

#include "reader_forms.h"
#include "setup_batch.h"
#include "setup_plan.h"

namespace kalmo::agent {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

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
        if ((t.is_string() && !t.get<std::string>().empty()) || t.is_number_integer() ||
            t.is_number_unsigned()) {
            transaction = t;
        }
    }
    RemoteSetup out;
    out.transaction = transaction;
    static const std::set<std::string> known{"transaction", "time",    "mac",  "portType",
                                             "force",       "ip",      "mask", "gateway",
                                             "port",        "dhcp",    "enable", "name"};
    for (const auto& [key, value] : json.items()) {
        if (known.count(key) == 0) {
            error = "unknown field '" + key + "'";
            return std::nullopt;
        }
    }
    if (transaction.is_null()) {
        error = "the request has no 'transaction' (a text or a whole number that names it)";
        return std::nullopt;
    }
    auto text = [&](const char* key, std::optional<std::string>& target) {
        if (!json.contains(key)) return true;
        const auto& v = json[key];
        if (v.is_string()) {
            target = v.get<std::string>();
        } else if (v.is_number_unsigned() || v.is_number_integer()) {
            target = v.dump();  // as written, never wrapped into another type
        } else if (v.is_boolean()) {
            target = v.get<bool>() ? "on" : "off";
        } else {
            error = std::string("'") + key + "' must be a text, a whole number or true/false";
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
    if (!json.contains("time") || !json["time"].is_string()) {
        error = "the request has no 'time' (when it was made, like 2024-05-01T10:00:00Z)";
        return std::nullopt;
    }
    auto time = ParseUtcTime(json["time"].get<std::string>());
    if (!time) {
        error = "'time' is not a UTC time like 2024-05-01T10:00:00Z";
        return std::nullopt;
    }
    out.time = *time;
    if (json.contains("force")) {
        if (!json["force"].is_boolean()) {
            error = "'force' must be true or false";
            return std::nullopt;
        }
        out.force = json["force"].get<bool>();
    }
    return out;
}

std::optional<int64_t> ParseUtcTime(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        if (at + n > text.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return v;
    };
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    return DaysFromCivil(*year, *month, *day) * 86400 + int64_t{*hour} * 3600 +
           int64_t{*minute} * 60 + int64_t{*second};
}

std::string StaleReason(int64_t time, int64_t now) {
    const int64_t lifetime = kRequestLifetime.count();
    if (time < now - lifetime) {
        return "the request was made " + std::to_string(now - time) +
               " s ago; requests older than " + std::to_string(lifetime) + " s are not taken";
    }
    if (time > now + lifetime) {
        return "the request's time lies " + std::to_string(time - now) +
               " s ahead of the agent's clock; send it with the time it is made";
    }
    return "";
}

std::string InRequestTerms(std::string text) { return host::InRequestKeyTerms(std::move(text)); }

bool TransactionLog::Note(uint32_t deviceId, const nlohmann::json& transaction) {
    std::pair<uint32_t, std::string> key{deviceId, transaction.dump()};
    if (!seen_.insert(key).second) return false;
    order_.push_back(std::move(key));
    if (order_.size() > limit_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return true;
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
