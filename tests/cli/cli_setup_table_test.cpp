// The tool's setup checks against the table of cases that the Python binding
// is held to as well (tests/data/setup_checks.json), so that both refuse,
// and need --force for, the same values, with the same wording.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "setup_plan.h"
#include "values.h"

namespace kalmo::host {
namespace {

using nlohmann::json;

json Table() {
    std::ifstream file(KALMO_SETUP_CHECKS_PATH);
    return json::parse(file);
}

std::optional<std::string> Text(const json& values, const char* key) {
    if (!values.contains(key)) return std::nullopt;
    return values.at(key).get<std::string>();
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

_KALMO_READER_ITEM ReaderOf(const json& settings) {
    _KALMO_READER_ITEM reader{};
    reader.deviceId = 1;
    reader.hasLan = 1;
    reader.lan.hasIpv4 = 1;
    SetFieldText(reader.lan.ipv4.ipAddress, settings.at("ip").get<std::string>());
    SetFieldText(reader.lan.ipv4.subnetMask, settings.at("mask").get<std::string>());
    SetFieldText(reader.lan.ipv4.gatewayAddress, settings.at("gateway").get<std::string>());
    reader.lan.ipv4.state = static_cast<uint8_t>(
        KALMO_STATE_ENABLED | (settings.at("dhcp").get<bool>() ? KALMO_STATE_DHCP : 0));
    return reader;
}

// Every message of the checks that the tool runs before it looks at the network.
std::vector<std::string> Problems(const json& table, const json& c, bool force) {
    const json& values = c.at("values");
    SetupRequest request;
    request.ip = Text(values, "ip");
    request.mask = Text(values, "mask");
    request.gateway = Text(values, "gateway");
    request.port = Text(values, "port");
    request.dhcp = Text(values, "dhcp");
    request.enable = Text(values, "enable");
    request.name = Text(values, "name");
    if (auto hex = Text(values, "name_hex")) request.name = FromHex(*hex);
    std::vector<std::string> errors;
    auto changes = CheckSetupRequest(request, errors, force);
    if (!changes) return errors;
    return CheckResultingSettings(ReaderOf(c.value("reader", table.at("reader"))), SetupPort::Lan,
                                  *changes);
}

TEST(CliSetupTable, TheToolJudgesEveryCaseAsTheTableSays) {
    const json table = Table();
    std::size_t checked = 0;
    for (const json& c : table.at("cases")) {
        // The host's and the other readers' addresses are checked against the
        // network found; the end-to-end setup tests hold the tool to those.
        if (c.contains("hosts") || c.contains("others")) continue;
        const std::string what = c.at("values").dump();
        const std::string expect = c.at("expect").get<std::string>();
        const bool force = c.value("force", false);
        const std::vector<std::string> problems = Problems(table, c, force);
        if (expect == "accepted") {
            EXPECT_TRUE(problems.empty()) << what << ": " << (problems.empty() ? "" : problems[0]);
        } else {
            const std::string wording = table.at("wording").at(c.at("key").get<std::string>());
            ASSERT_EQ(problems.size(), 1u) << what;
            EXPECT_NE(problems[0].find(wording), std::string::npos) << what << ": " << problems[0];
            if (expect == "needs-force") {
                EXPECT_TRUE(Problems(table, c, true).empty()) << what << " with --force";
            } else {
                EXPECT_EQ(expect, "refused") << what;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

}  // namespace
}  // namespace kalmo::host
