#include "watch_events.h"

#include <nlohmann/json.hpp>

#include "output.h"
#include "reader_forms.h"
#include "text_safety.h"
#include "values.h"

namespace kalmo::cli {

using namespace host;

namespace {

std::string PortTypesOf(const ReaderEntry& e) {
    std::string out;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        if (e.blocks[i]) out += (out.empty() ? "" : ",") + std::string(PortTypeName(PortTypeAt(i)));
    }
    return out;
}

std::string FirstAddress(const ReaderEntry& e, uint32_t preferred) {
    std::size_t p = PortIndex(preferred);
    if (p < 4 && e.blocks[p]) return PortAddress(e, preferred);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        if (e.blocks[i]) return PortAddress(e, PortTypeAt(i));
    }
    return {};
}

std::string NameOf(const ReaderEntry& e) {
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        if (e.blocks[i] && !e.blocks[i]->Text1().empty()) return std::string(e.blocks[i]->Text1());
    }
    return {};
}

std::string Details(const ToolEvent& e) {
    std::string text;
    if (e.name == "new" || e.name == "snapshot") {
        std::string mac = !e.entry.lanMac.empty() ? e.entry.lanMac : e.entry.wlanMac;
        text = "mac " + mac;
        std::string name = NameOf(e.entry);
        if (!name.empty()) text += ", name " + SafeText(name);
    } else if (e.name == "removed" && e.details.empty()) {
        text = "silent since " + FormatUtcTime(e.entry.lastSeen).substr(11, 8) + " UTC";
    } else {
        for (const std::string& d : e.details) text += (text.empty() ? "" : "; ") + d;
    }
    return text;
}

}  // namespace

uint32_t FirstPortType(const ReaderEntry& entry) {
    std::size_t first = 4;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        if (first == 4 && entry.blocks[i]) first = i;
    }
    return PortTypeAt(first);
}

const std::vector<std::string>& CsvHeadings() {
    static const std::vector<std::string> kHeadings{
        "time", "event", "port-type", "port-types", "device-id", "mac", "address", "via", "name",
        "details"};
    return kHeadings;
}

std::string WatchHeading() {
    return Pad("TIME", 23) + "  " + Pad("EVENT", 7) + "  " + Pad("PORT-TYPE", 9) + "  " +
           Pad("DEVICE-ID", 10) + "  " + Pad("ADDRESS", 18) + "  " + Pad("VIA", 15) + "  DETAILS\n";
}

std::string RenderEvent(const ToolEvent& e, Form form, bool terminal) {
    std::string portType(PortTypeName(e.portType));
    const ReaderEntry& r = e.entry;
    const std::string text = terminal ? SafeLines(e.text) : e.text;
    switch (form) {
        case Form::LibraryCsv:
            return "event-time=" + FormatEventTime(e.when, false) + ";event=" + e.name +
                   ";port-type=" + portType + ";" + text + "\n";
        case Form::LibraryXml:
            return "<event time=\"" + FormatEventTime(e.when, true) + "\" type=\"" + e.name +
                   "\" port-type=\"" + portType + "\">\n" + text + "\n</event>\n";
        case Form::Json: {
            nlohmann::ordered_json line = {
                {"time", FormatEventTime(e.when, true)},
                {"event", e.name},
                {"portType", portType},
                {"deviceId", r.deviceId},
                {"via", r.via},
                {"reader", ReaderToJson(r)},
            };
            if (e.name == "changed") line["changes"] = e.details;
            return DumpJson(line, -1) + "\n";
        }
        case Form::Csv:
            return CsvRow({FormatEventTime(e.when, true), e.name, portType, PortTypesOf(r),
                           std::to_string(r.deviceId), !r.lanMac.empty() ? r.lanMac : r.wlanMac,
                           FirstAddress(r, e.portType), r.via, NameOf(r), Details(e)},
                          terminal);
        case Form::Table:
            break;
    }
    return Pad(FormatEventTime(e.when, false), 23) + "  " + Pad(e.name, 7) + "  " +
           Pad(portType, 9) + "  " + Pad(std::to_string(r.deviceId), 10) + "  " +
           Pad(FirstAddress(r, e.portType), 18) + "  " + Pad(r.via, 15) + "  " + Details(e) + "\n";
}

ShellCommand::Environment EventEnvironment(const ToolEvent& e) {
    const ReaderEntry& r = e.entry;
    std::string details;
    for (const std::string& d : e.details) details += (details.empty() ? "" : "; ") + d;
    return {{"KALMO_EVENT", e.name},
            {"KALMO_TIME", FormatEventTime(e.when, true)},
            {"KALMO_PORT_TYPE", std::string(PortTypeName(e.portType))},
            {"KALMO_PORT_TYPES", PortTypesOf(r)},
            {"KALMO_DEVICE_ID", std::to_string(r.deviceId)},
            {"KALMO_MAC", !r.lanMac.empty() ? r.lanMac : r.wlanMac},
            {"KALMO_ADDRESS", FirstAddress(r, e.portType)},
            {"KALMO_VIA", r.via},
            {"KALMO_NAME", NameOf(r)},
            {"KALMO_DETAILS", details},
            {"KALMO_JSON", DumpJson(ReaderToJson(r), -1)}};
}

}  // namespace kalmo::cli
