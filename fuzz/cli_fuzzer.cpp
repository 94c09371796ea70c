// Fuzz entry point: the kalmo tool's value parsers. Every value a parser takes
// must read back as the same text or number by an independent reading; a
// checked setup request must build a record whose setup telegram (built by
// the library's own code) carries exactly the checked values, and a reader
// that shows those values must leave nothing unmet.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addresses.h"
#include "fuzz_support.h"
#include "protocol/telegram_codec.h"
#include "setup_plan.h"
#include "text_safety.h"
#include "values.h"

namespace {

using kalmo::fuzz::Require;
namespace host = kalmo::host;

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The decimal value of a digit string, saturated above 2^40.
uint64_t DecimalValue(std::string_view text) {
    uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > (uint64_t{1} << 40)) return value;
    }
    return value;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, at most U+10FFFF.
std::optional<size_t> FirstBadUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0, min = 0;
        if (b < 0x80) { ++i; continue; }
        if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; min = 0x10000; }
        else return i;
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return i;
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return i;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n + 1;
    }
    return std::nullopt;
}

// A discovered reader with both IPv4 ports, as the tool gets it.
_KALMO_READER_ITEM SampleReader() {
    _KALMO_READER_ITEM r{};
    r.hasLan = r.hasWlan = 1;
    r.deviceId = 30127546;
    r.readerType = 0x21;
    for (_KALMO_INTERFACE_BLOCK* b : {&r.lan, &r.wlan}) {
        b->hasIpv4 = 1;
        host::SetFieldText(b->macAddress, "02:00:01:CB:B3:BA");
        host::SetFieldText(b->ipv4.ipAddress, "192.168.10.20");
        host::SetFieldText(b->ipv4.subnetMask, "255.255.255.0");
        host::SetFieldText(b->ipv4.gatewayAddress, "192.168.10.1");
        host::SetFieldText(b->ipv4.interfaceAddress, "192.168.10.1");
        b->ipv4.fieldMask = 0x3F;
        b->ipv4.state = 0x02;
        b->ipv4.portNumber = 4001;
    }
    return r;
}

void CheckSetup(const std::vector<std::string>& fields, bool force, host::SetupPort port) {
    host::SetupRequest request;
    std::optional<std::string>* slots[] = {&request.ip,   &request.mask,   &request.gateway, &request.port,
                                           &request.dhcp, &request.enable, &request.name};
    for (size_t i = 0; i < fields.size() && i < 7; ++i) {
        if (!fields[i].empty()) *slots[i] = fields[i].substr(fields[i][0] == '=' ? 1 : 0);
    }
    std::vector<std::string> errors;
    const auto changes = host::CheckSetupRequest(request, errors, force);
    if (!changes) {
        Require(!errors.empty(), "a refused request says why");
        return;
    }
    Require(errors.empty(), "an accepted request has no errors");
    if (changes->ip) Require(host::ParseDottedDecimal(*changes->ip).has_value(), "checked address parses");
    if (changes->mask) {
        const auto mask = host::ParseDottedDecimal(*changes->mask);
        Require(mask && host::IsContiguousMask(*mask), "checked mask is contiguous");
    }
    if (changes->port) Require(*changes->port >= 1, "checked port number");
    if (changes->name) {
        Require(changes->name->size() <= 255, "checked name fits a text");
        Require(!host::InvalidUtf8At(*changes->name) && !host::ControlCharacterAt(*changes->name),
                "a checked name is UTF-8 without control characters");
    }

    const _KALMO_READER_ITEM reader = SampleReader();
    (void)host::CheckResultingSettings(reader, port, *changes);
    const _KALMO_READER_ITEM record = host::BuildSetupRecord(reader, port, *changes);
    uint8_t telegram[kalmo::protocol::kSetupBufferSize];
    const int32_t length = kalmo::protocol::BuildSetupTelegram(static_cast<uint32_t>(port), record, telegram);
    Require(length >= 30, "the setup record makes a telegram");
    const uint32_t mask = static_cast<uint32_t>(telegram[2]) << 8 | telegram[3];
    Require((mask & (KALMO_FIELD_DEVICE_ID | KALMO_FIELD_MAC_ADDRESS)) ==
                (KALMO_FIELD_DEVICE_ID | KALMO_FIELD_MAC_ADDRESS),
            "the telegram names its reader by id and MAC");
    auto dotted = [&](size_t at) {
        return host::FormatDottedDecimal(static_cast<uint32_t>(telegram[at]) << 24 |
                                        static_cast<uint32_t>(telegram[at + 1]) << 16 |
                                        static_cast<uint32_t>(telegram[at + 2]) << 8 | telegram[at + 3]);
    };
    Require(((mask & KALMO_FIELD_IP_ADDRESS) != 0) == changes->ip.has_value(), "address bit");
    if (changes->ip) Require(dotted(16) == *changes->ip, "the telegram carries the address");
    if (changes->mask) Require(dotted(20) == *changes->mask, "the telegram carries the mask");
    if (changes->gateway) Require(dotted(24) == *changes->gateway, "the telegram carries the gateway");
    if (changes->port) Require((telegram[28] << 8 | telegram[29]) == *changes->port, "the telegram carries the port");
    if (changes->name) {
        Require((mask & KALMO_FIELD_TEXT1) != 0 && telegram[30] == changes->name->size() &&
                    std::memcmp(telegram + 31, changes->name->data(), changes->name->size()) == 0,
                "the telegram carries the name");
    }
    if (changes->dhcp) Require(((telegram[4] & 0x80) != 0) == *changes->dhcp, "the telegram carries DHCP");
    if (changes->enable) Require(((telegram[4] & 0x02) != 0) == *changes->enable, "the telegram carries enable");
    // A reader that shows what was sent has nothing left unmet.
    Require(host::UnmetChanges(record, port, *changes).empty(), "sent settings shown are met");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const auto v4 = host::ParseDottedDecimal(text)) {
        Require(host::FormatDottedDecimal(*v4) == text, "strict dotted decimal reads back as typed");
    }
    if (const auto v4 = host::ParseIpv4(text)) Require(host::FormatIpv4(*v4) == text, "IPv4 reads back as typed");
    if (const auto v6 = host::ParseIpv6(text)) {
        const std::string formatted = host::FormatIpv6(*v6);
        Require(formatted.size() <= 39, "IPv6 standard text at most 39 characters");
        const auto again = host::ParseIpv6(formatted);
        Require(again && *again == *v6, "IPv6 standard text reads back as the same address");
    }
    // Leading zeros pad a number without changing it: only the value counts.
    const auto port = host::ParsePortNumber(text);
    Require(port.has_value() ==
                (AllDigits(text) && DecimalValue(text) >= 1 && DecimalValue(text) <= 65535),
            "port number: digits, 1 to 65535");
    if (port) Require(*port == DecimalValue(text), "port number value");
    const auto id = host::ParseDeviceId(text);
    Require(id.has_value() == (AllDigits(text) && DecimalValue(text) <= 0xFFFFFFFFu),
            "device id: digits, 32 bits");
    if (id) Require(*id == DecimalValue(text), "device id value");
    const auto ms = host::ParseMilliseconds(text);
    Require(ms.has_value() == (AllDigits(text) && DecimalValue(text) <= 0xFFFFFFFFu),
            "milliseconds: digits, 32 bits");
    if (ms) Require(*ms == DecimalValue(text), "milliseconds value");
    const std::string lower = Lower(text);
    const auto onOff = host::ParseOnOff(text);
    const bool yes = lower == "on" || lower == "yes" || lower == "true" || lower == "1";
    const bool no = lower == "off" || lower == "no" || lower == "false" || lower == "0";
    Require(onOff.has_value() == (yes || no) && (!onOff || *onOff == yes), "on/off words");
    Require(host::InvalidUtf8At(text) == FirstBadUtf8(text), "UTF-8 check agrees with RFC 3629");

    // Whatever a reader sends, a terminal gets well-formed UTF-8 without a
    // control character, and a spreadsheet no cell that starts a formula.
    const std::string safe = host::SafeText(text);
    Require(!FirstBadUtf8(safe) && !host::ControlCharacterAt(safe), "SafeText leaves nothing that steers a terminal");
    const std::string cell = host::GuardCsvCell(text);
    Require(cell == "-" || cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos,
            "a guarded cell starts no formula");

    // Port-type words and setup requests: the text split at newlines.
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            words.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string error;
    if (const auto types = host::ParsePortTypes(words, error)) {
        uint32_t previous = 0;
        for (const uint32_t t : *types) {
            Require((t == 1 || t == 2 || t == 4 || t == 8) && t > previous, "port types ascending, no repeats");
            previous = t;
        }
    }
    CheckSetup(words, (selector & 1) != 0, (selector & 2) != 0 ? host::SetupPort::Wlan : host::SetupPort::Lan);
    return 0;
}
