#include "telegrams.h"

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace kalmo::sim {
namespace {

constexpr std::uint16_t kBitDeviceId = 0x0001;
constexpr std::uint16_t kBitMac = 0x0002;
constexpr std::uint16_t kBitIp = 0x0004;
constexpr std::uint16_t kBitNetmask = 0x0008;
constexpr std::uint16_t kBitGateway = 0x0010;
constexpr std::uint16_t kBitPort = 0x0020;
constexpr std::uint16_t kBitText1 = 0x0040;
constexpr std::uint16_t kBitText2 = 0x0080;
constexpr std::uint16_t kBitTypeExtension = 0x0100;

std::size_t PutText(std::uint8_t* p, const std::optional<std::string>& text) {
    const std::size_t length = text ? std::min<std::size_t>(text->size(), 255) : 0;
    p[0] = static_cast<std::uint8_t>(length);
    if (length > 0) std::memcpy(p + 1, text->data(), length);
    return 1 + length;
}

}  // namespace

std::size_t EncodeAnswer(const Reader& reader, PortKind kind, std::array<std::uint8_t, kMaxAnswer>& out) {
    const Port& port = reader.port(kind);
    const std::uint16_t mask = EffectiveFieldMask(reader, kind);
    std::uint8_t* p = out.data();
    const std::size_t length = IsIpv6(kind) ? kIpv6AnswerLength : kIpv4FixedLength;
    std::memset(p, 0, length);
    p[0] = AnswerType(kind);
    p[1] = 0x00;
    wire::PutU16(p + 2, mask);
    p[4] = port.state;
    p[5] = static_cast<std::uint8_t>(reader.readerType);
    wire::PutU32(p + 6, reader.id);
    std::memcpy(p + 10, reader.mac[NetworkOf(kind)].data(), 6);
    if (IsIpv6(kind)) {
        std::memcpy(p + 16, port.ip.data(), 16);
        std::memcpy(p + 32, port.netmask.data(), 16);
        std::memcpy(p + 48, port.gateway.data(), 16);
        wire::PutU16(p + 64, port.portNumber);
        return kIpv6AnswerLength;
    }
    std::memcpy(p + 16, port.ip.data(), 4);
    std::memcpy(p + 20, port.netmask.data(), 4);
    std::memcpy(p + 24, port.gateway.data(), 4);
    wire::PutU16(p + 28, port.portNumber);
    std::size_t at = kIpv4FixedLength;
    if (mask & kBitText1) at += PutText(p + at, port.text1);
    if (mask & kBitText2) at += PutText(p + at, port.text2);
    if (mask & kBitTypeExtension) {
        p[at] = 0x00;
        p[at + 1] = static_cast<std::uint8_t>(reader.readerType >> 8);
        at += 2;
    }
    return at;
}

Request ParseRequest(const std::uint8_t* data, std::size_t length) {
    Request request;
    if (length < 1 || data[0] < 1 || data[0] > 4) {
        request.problem = "bad-code";
        return request;
    }
    request.kind = static_cast<PortKind>(data[0] - 1);
    if (length != 5) {
        request.problem = "bad-length";
    } else if (data[1] != 0x00 || data[2] != 0x00 || data[3] != 0x1C || data[4] != 0x9B) {
        request.problem = "bad-bytes";
    }
    return request;
}

Setup ParseSetup(const std::uint8_t* data, std::size_t length) {
    Setup setup;
    setup.code = length > 0 ? data[0] : 0;
    if (length < kIpv4FixedLength) {
        setup.problem = "bad-length";
        return setup;
    }
    setup.fieldMask = wire::GetU16(data + 2);
    setup.state = data[4];
    setup.readerTypeLow = data[5];
    setup.id = wire::GetU32(data + 6);
    std::memcpy(setup.mac.data(), data + 10, 6);
    setup.ip = wire::GetU32(data + 16);
    setup.netmask = wire::GetU32(data + 20);
    setup.gateway = wire::GetU32(data + 24);
    setup.portNumber = wire::GetU16(data + 28);
    std::size_t expected = kIpv4FixedLength;
    if (setup.fieldMask & kBitText1) {
        if (length > kIpv4FixedLength) {
            const std::size_t textLength = data[30];
            expected = kIpv4FixedLength + 1 + textLength;
            if (length == expected) {
                setup.text1 = std::string(reinterpret_cast<const char*>(data + 31), textLength);
            }
        } else {
            expected = kIpv4FixedLength + 1;
        }
    }
    if (length != expected) {
        setup.problem = "bad-length";
    } else if (data[1] != 0x00) {
        setup.problem = "bad-byte1";
    } else if (setup.code != 0x11 && setup.code != 0x12) {
        setup.problem = "bad-code";
    }
    return setup;
}

std::vector<std::uint32_t> ApplySetup(std::vector<Reader>& fleet, const Setup& setup, std::string& reason) {
    std::vector<std::uint32_t> changed;
    const bool byId = (setup.fieldMask & kBitDeviceId) != 0;
    const bool byMac = (setup.fieldMask & kBitMac) != 0;
    if (!byId && !byMac) {
        // A setup that names no reader would otherwise rewrite every reader on
        // the network at once.
        reason = "no-identity";
        return changed;
    }
    const PortKind kind = setup.code == 0x11 ? PortKind::LanIpv4 : PortKind::WlanIpv4;
    for (Reader& reader : fleet) {
        Port& port = reader.port(kind);
        if (!reader.online || !port.present) continue;
        if (byId && reader.id != setup.id) continue;
        if (byMac && reader.mac[NetworkOf(kind)] != setup.mac) continue;
        auto store = [](std::array<std::uint8_t, 16>& field, std::uint32_t value) {
            field.fill(0);
            wire::PutU32(field.data(), value);
        };
        if (setup.fieldMask & kBitIp) store(port.ip, setup.ip);
        if (setup.fieldMask & kBitNetmask) store(port.netmask, setup.netmask);
        if (setup.fieldMask & kBitGateway) store(port.gateway, setup.gateway);
        if (setup.fieldMask & kBitPort) port.portNumber = setup.portNumber;
        if (setup.fieldMask & kBitText1) port.text1 = setup.text1.value_or(std::string());
        port.state = setup.state;
        changed.push_back(reader.id);
    }
    if (changed.empty()) reason = "no-match";
    return changed;
}

}  // namespace kalmo::sim
