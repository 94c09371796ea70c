// Fuzz entry point: the simulator's side of the telegrams and its control
// language. Requests and setup telegrams are read as a reader reads them; setup
// telegrams and control lines change a small fleet; every answer the fleet then
// sends must pass the library's acceptance tests and decode to the settings
// the simulator holds (two independent readings of one layout).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocol/telegram_codec.h"
#include "sim/fleet.h"
#include "sim/telegrams.h"

namespace {

using kalmo::fuzz::Require;
namespace sim = kalmo::sim;
namespace protocol = kalmo::protocol;

std::string Dotted(const std::array<std::uint8_t, 16>& bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::string Bounded(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// What the library decodes from each answer of the reader matches the reader.
void CheckAnswers(const sim::Reader& reader) {
    for (std::size_t k = 0; k < sim::kPortKinds; ++k) {
        const auto kind = static_cast<sim::PortKind>(k);
        if (!reader.ports[k].present) continue;
        std::array<std::uint8_t, sim::kMaxAnswer> out{};
        const std::size_t length = sim::EncodeAnswer(reader, kind, out);
        Require(length <= sim::kMaxAnswer, "answer fits");
        uint8_t buffer[protocol::kReceiveBufferSize] = {};
        std::memcpy(buffer, out.data(), length);
        Require(protocol::CheckAnswer(buffer, static_cast<int>(length), protocol::kWorkerLengths) ==
                    protocol::Verdict::kAccept,
                "every answer of the simulator is accepted by a worker");
        _KALMO_READER_ITEM r;
        protocol::DecodeAnswer(buffer, "10.77.0.1", r);
        const std::uint16_t mask = sim::EffectiveFieldMask(reader, kind);
        const sim::Port& port = reader.ports[k];
        const bool wlan = sim::NetworkOf(kind) == 1;
        const _KALMO_INTERFACE_BLOCK& b = wlan ? r.wlan : r.lan;
        Require((wlan ? r.hasWlan : r.hasLan) == 1, "the answer fills its block");
        if (mask & 0x0001) Require(r.deviceId == reader.id, "device id");
        if (mask & 0x0002) Require(Bounded(b.macAddress, 18) == sim::FormatMac(reader.mac[sim::NetworkOf(kind)]), "MAC");
        if (sim::IsIpv6(kind)) {
            Require(b.hasIpv6 == 1, "IPv6 block");
            if (mask & 0x0020) Require(b.ipv6.portNumber == port.portNumber, "IPv6 port number");
            Require((r.readerType & 0xFF) == (reader.readerType & 0xFF), "reader type, low byte");
            continue;
        }
        Require(b.hasIpv4 == 1, "IPv4 block");
        if (mask & 0x0004) Require(Bounded(b.ipv4.ipAddress, 16) == Dotted(port.ip), "IP address");
        if (mask & 0x0008) Require(Bounded(b.ipv4.subnetMask, 16) == Dotted(port.netmask), "subnet mask");
        if (mask & 0x0020) Require(b.ipv4.portNumber == port.portNumber, "port number");
        Require(b.ipv4.state == port.state, "state");
        if (mask & 0x0040) {
            // A text ends at its first zero byte, like the library reads it.
            const std::string sent = port.text1.value_or("").substr(0, 255);
            Require(Bounded(b.ipv4.text1, 256) == sent.substr(0, sent.find('\0')), "first text");
        }
        if (mask & 0x0100) Require(r.readerType == reader.readerType, "reader type with its high byte");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    sim::FleetDefaults defaults;
    std::vector<sim::Reader> fleet;
    std::string error;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto reader = sim::MakeReader(defaults, id - 1, id, error);
        Require(reader.has_value(), "default readers");
        fleet.push_back(*reader);
    }
    const uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        // A datagram as the simulator receives it.
        const sim::Request request = sim::ParseRequest(body, length);
        if (request.problem.empty()) {
            Require(length == 5 && body[0] >= 1 && body[0] <= 4 && body[3] == 0x1C && body[4] == 0x9B,
                    "only the four requests are taken");
        }
        const sim::Setup setup = sim::ParseSetup(body, length);
        if (setup.problem.empty()) {
            Require(length >= 30 && (body[0] == 0x11 || body[0] == 0x12) && body[1] == 0, "setup head");
            std::string reason;
            for (const std::uint32_t id : sim::ApplySetup(fleet, setup, reason)) {
                Require(id >= 1 && id <= 3, "setup changes a reader of the fleet");
            }
        }
    } else {
        // Control lines and fleet-file lines: tokens applied to a reader.
        const std::string line(reinterpret_cast<const char*>(body), length);
        const auto tokens = sim::Tokenize(line, error);
        if (tokens) {
            sim::Reader changed = fleet[0];
            for (const auto& token : *tokens) {
                if (!sim::ApplyToken(changed, token).empty()) break;
            }
            fleet[0] = changed;
        }
        (void)sim::ParseId(line);
        (void)sim::ParseIpv4(line);
        (void)sim::ParsePortList(line, error);
    }
    for (const auto& reader : fleet) CheckAnswers(reader);
    return 0;
}
