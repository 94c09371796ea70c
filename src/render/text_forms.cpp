// The XML and CSV forms of a reader record. Callers parse these texts, so every
// piece, including the irregular line ends, stays exactly as it has always been.
#include "render/text_forms.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "protocol/address_text.h"

namespace kalmo::render {

namespace {

// Printed for a lastSeen that the host cannot turn into a local calendar time:
// the same shape as a real time, so parsers still split it, but plainly no
// moment that ever was. Stored readers always carry a time set by the merge.
constexpr char kUnknownTime[] = "0000-00-00 00:00:00";

// A text of the record up to its NUL, cut at the field's end when it has none.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) noexcept {
    return {field, protocol::BoundedLength(field)};
}

const char* YesNo(uint8_t state, uint8_t bit) noexcept {
    return (state & bit) != 0 ? "yes" : "no";
}

void AppendReaderType(std::string& text, uint32_t readerType) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(readerType));
    text += digits;
}

void AppendUnsigned(std::string& text, uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(value));
    text += digits;
}

void AppendTime(std::string& text, int64_t lastSeen) {
    platform::CalendarTime local{};
    if (!platform::ToLocalCalendar(lastSeen, local)) {
        text += kUnknownTime;
        return;
    }
    char digits[96];
    std::snprintf(digits, sizeof digits, "%d-%02d-%02d %02d:%02d:%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    text += digits;
}

// An element on a line of its own: <tag>value</tag> and a line feed.
void AppendElement(std::string& text, std::string_view tag, std::string_view value) {
    text += '<';
    text += tag;
    text += '>';
    text += value;
    text += "</";
    text += tag;
    text += ">\n";
}

// One sub-block element; IPv4 and IPv6 sub-blocks have the same fields.
template <typename Settings>
void AppendXmlSubBlock(std::string& text, std::string_view tag, const Settings& settings) {
    text += '<';
    text += tag;
    text += ">\n";
    AppendElement(text, "enabled", YesNo(settings.state, KALMO_STATE_ENABLED));
    AppendElement(text, "dhcp", YesNo(settings.state, KALMO_STATE_DHCP));
    AppendElement(text, "interface-address", FieldText(settings.interfaceAddress));
    AppendElement(text, "ip-address", FieldText(settings.ipAddress));
    AppendElement(text, "subnet-mask", FieldText(settings.subnetMask));
    AppendElement(text, "gateway-address", FieldText(settings.gatewayAddress));
    text += "<port-number>";
    AppendUnsigned(text, settings.portNumber);
    text += "</port-number>\n";
    text += "</";
    text += tag;
    text += ">\n";
}

// openTag carries its own line end, or none: "<wlan>" keeps the MAC element on its line.
void AppendXmlBlock(std::string& text, std::string_view openTag, std::string_view closeTag,
                    const _KALMO_INTERFACE_BLOCK& block) {
    text += openTag;
    AppendElement(text, "mac-address", FieldText(block.macAddress));
    if (block.hasIpv4 != 0) AppendXmlSubBlock(text, "ipv4", block.ipv4);
    if (block.hasIpv6 != 0) AppendXmlSubBlock(text, "ipv6", block.ipv6);
    text += closeTag;
}

// key=value; for a text value.
void AppendPair(std::string& text, std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    text += value;
    text += ';';
}

template <typename Settings>
void AppendCsvSubBlock(std::string& text, std::string_view key, const Settings& settings) {
    text += key;
    text += "={";
    AppendPair(text, "enabled", YesNo(settings.state, KALMO_STATE_ENABLED));
    AppendPair(text, "dhcp", YesNo(settings.state, KALMO_STATE_DHCP));
    AppendPair(text, "interface-address", FieldText(settings.interfaceAddress));
    AppendPair(text, "ip-address", FieldText(settings.ipAddress));
    AppendPair(text, "subnet-mask", FieldText(settings.subnetMask));
    AppendPair(text, "gateway-address", FieldText(settings.gatewayAddress));
    text += "port-number=";
    AppendUnsigned(text, settings.portNumber);
    text += ";}";
}

// A closing brace is never followed by a semicolon.
void AppendCsvBlock(std::string& text, std::string_view key, const _KALMO_INTERFACE_BLOCK& block) {
    text += key;
    text += "={";
    AppendPair(text, "mac-address", FieldText(block.macAddress));
    if (block.hasIpv4 != 0) AppendCsvSubBlock(text, "ipv4", block.ipv4);
    if (block.hasIpv6 != 0) AppendCsvSubBlock(text, "ipv6", block.ipv6);
    text += '}';
}

}  // namespace

void RenderReaderXml(const _KALMO_READER_ITEM& record, std::string& text) {
    text.clear();
    text.reserve(1600);
    text += "<ZOTE>\n";
    text += "<reader-type>";
    AppendReaderType(text, record.readerType);
    text += "</reader-type>\n";
    text += "<device-id>";
    AppendUnsigned(text, record.deviceId);
    text += "</device-id>\n";
    text += "<time>";
    AppendTime(text, record.lastSeen);
    text += "</time>\n";
    if (record.hasLan != 0) AppendXmlBlock(text, "<lan>\n", "</lan>\n", record.lan);
    if (record.hasWlan != 0) AppendXmlBlock(text, "<wlan>", "</wlan>\n", record.wlan);
    text += "</ZOTE>";
}

void RenderReaderCsv(const _KALMO_READER_ITEM& record, std::string& text) {
    text.clear();
    text.reserve(1024);
    text += "reader-type=";
    AppendReaderType(text, record.readerType);
    text += ";device-id=";
    AppendUnsigned(text, record.deviceId);
    text += ";time=";
    AppendTime(text, record.lastSeen);
    text += ';';
    if (record.hasLan != 0) AppendCsvBlock(text, "lan", record.lan);
    if (record.hasWlan != 0) AppendCsvBlock(text, "wlan", record.wlan);
}

TextForm SelectTextForm(const char* format) noexcept {
    if (format == nullptr) return TextForm::kNone;
    if (std::strncmp(format, "XML", 3) == 0) return TextForm::kXml;
    if (std::strncmp(format, "CSV", 3) == 0) return TextForm::kCsv;
    return TextForm::kNone;
}

void RenderReader(const _KALMO_READER_ITEM& record, TextForm form, std::string& text) {
    switch (form) {
        case TextForm::kXml:
            RenderReaderXml(record, text);
            return;
        case TextForm::kCsv:
            RenderReaderCsv(record, text);
            return;
        case TextForm::kNone:
            break;
    }
    text.clear();
}

}  // namespace kalmo::render
