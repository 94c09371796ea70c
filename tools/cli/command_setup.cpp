// kalmo setup: new IPv4 settings for one reader, checked before and after.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addresses.h"
#include "command.h"
#include "conflicts.h"
#include "discovery_window.h"
#include "interfaces.h"
#include "kalmo.h"
#include "options.h"
#include "output.h"
#include "reader_forms.h"
#include "selection.h"
#include "setup_checks.h"
#include "setup_plan.h"
#include "values.h"

namespace kalmo::cli {

using namespace host;

namespace {

struct SetupOptions {
    std::string deviceId;
    std::vector<std::string> interfaces;
    std::string port = "auto";
    std::string mac;
    SetupRequest request;
    uint32_t windowMs = 2000;
    uint32_t verifyMs = 5000;
    bool noVerify = false;
    bool dryRun = false;
    bool force = false;
    bool quiet = false;
};

std::optional<std::vector<uint32_t>> SetupPortTypes(const std::string& given) {
    std::string text = LowerCase(given);
    if (text == "auto") return std::vector<uint32_t>{KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4};
    if (text == "lan" || text == "lan-ipv4") return std::vector<uint32_t>{KALMO_PORT_LAN_IPV4};
    if (text == "wlan" || text == "wlan-ipv4") return std::vector<uint32_t>{KALMO_PORT_WLAN_IPV4};
    return std::nullopt;
}

// The plan of a setup as one line per changed setting.
std::string DescribePlan(const _KALMO_READER_ITEM& reader, SetupPort port,
                         const SetupChanges& changes) {
    const _KALMO_IPV4_SETTINGS& b = PortBlock(reader, port);
    std::string out;
    auto line = [&](const char* what, const std::string& was, const std::string& will) {
        out += "  " + Pad(what, 8) + (was.empty() ? "-" : SafeText(was)) + " -> " +
               SafeText(will) + "\n";
    };
    auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
    if (changes.ip) line("address", FieldText(b.ipAddress), *changes.ip);
    if (changes.mask) line("mask", FieldText(b.subnetMask), *changes.mask);
    if (changes.gateway) line("gateway", FieldText(b.gatewayAddress), *changes.gateway);
    if (changes.port) line("port", std::to_string(b.portNumber), std::to_string(*changes.port));
    if (changes.dhcp) line("dhcp", onOff((b.state & KALMO_STATE_DHCP) != 0), onOff(*changes.dhcp));
    if (changes.enable)
        line("enable", onOff((b.state & KALMO_STATE_ENABLED) != 0), onOff(*changes.enable));
    if (changes.name) line("name", FieldText(b.text1), *changes.name);
    return out;
}

// The readers of the device id that could be meant: with the port to set up
// and, when --mac is given, that MAC address.
std::vector<const ReaderEntry*> Candidates(const Discovery& found, uint32_t id,
                                           const std::string& mac, bool wlanOnly) {
    std::vector<const ReaderEntry*> out;
    for (const ReaderEntry* e : found.view.WithId(id)) {
        bool lan = e->blocks[PortIndex(KALMO_PORT_LAN_IPV4)].has_value();
        bool wlan = e->blocks[PortIndex(KALMO_PORT_WLAN_IPV4)].has_value();
        if (wlanOnly ? !wlan : !(lan || wlan)) continue;
        if (!mac.empty() && e->lanMac != mac && e->wlanMac != mac) continue;
        out.push_back(e);
    }
    // One reader heard through two interfaces shows the same settings on
    // both: either way reaches it.
    if (out.size() > 1) {
        auto ip = [](const ReaderEntry* e, std::size_t i) {
            return e->blocks[i] ? std::string(e->blocks[i]->Ip()) : std::string();
        };
        bool same = std::all_of(out.begin(), out.end(), [&](const ReaderEntry* e) {
            return e->lanMac == out[0]->lanMac && e->wlanMac == out[0]->wlanMac &&
                   ip(e, 0) == ip(out[0], 0) && ip(e, 1) == ip(out[0], 1);
        });
        if (same) out.resize(1);
    }
    return out;
}

// Problems of the new address against the network as it was found: the
// host's own address (refused) and another listed reader's (only with --force).
std::vector<std::string> AddressClashes(const SetupChanges& changes, const ReaderEntry& target,
                                        const Discovery& found, bool force) {
    std::vector<std::string> problems;
    if (!changes.ip) return problems;
    std::vector<std::pair<std::string, std::string>> hostAddresses;
    std::string error;
    if (auto all = ListIpv4Interfaces(error)) {
        for (const LocalInterface& item : *all) hostAddresses.emplace_back(item.name, item.address);
    }
    for (const AddressClash& clash : FindAddressClashes(*changes.ip, target.deviceId, target.lanMac,
                                                        found.view, hostAddresses)) {
        if (clash.kind == AddressClash::Kind::HostAddress) {
            problems.push_back("--ip: " + *changes.ip + " is this host's own address (" +
                               clash.interfaceName + ")");
        } else if (!force) {
            problems.push_back("--ip: " + *changes.ip + " is the address of reader " +
                               std::to_string(clash.deviceId) + " (via " + clash.via +
                               "); give --force if that reader is about to move");
        }
    }
    return problems;
}

int RunSetup(const SetupOptions& options) {
    // Every value is checked before the network is touched at all.
    std::vector<std::string> errors;
    auto id = ParseDeviceId(options.deviceId);
    if (!id) {
        errors.push_back("DEVICE-ID: '" + options.deviceId +
                         "' is not a device id (a decimal number up to 4294967295)");
    }
    auto types = SetupPortTypes(options.port);
    if (!types) {
        errors.push_back("--port-type: '" + options.port + "' is not lan, wlan or auto");
    }
    std::string mac;
    if (!options.mac.empty()) {
        std::string error;
        auto filter = ParseFilter({}, {options.mac}, {}, {}, error);
        if (!filter || filter->macs.size() != 1) {
            errors.push_back(error.empty() ? "--mac: one MAC address" : error);
        } else {
            mac = filter->macs.front();
        }
    }
    auto changes = CheckSetupRequest(options.request, errors, options.force);
    if (!errors.empty() || !changes) {
        for (const std::string& e : errors) {
            Error(e);
        }
        Error("nothing sent");
        return kExitUsage;
    }
    std::string error;
    bool usage = false;
    auto interfaces = SelectInterfaces(options.interfaces, error, usage);
    if (!interfaces) {
        Error(error);
        Error("nothing sent");
        return usage ? kExitUsage : kExitFailure;
    }

    // The whole window: every reader that answers is needed to see whether
    // the device id is ambiguous and whether the new address is taken.
    Discovery found;
    WindowOptions window;
    window.windowMs = options.windowMs;
    window.progress = !options.quiet;
    int status = Discover(*interfaces, *types, window, found);
    if (status != kExitOk) {
        return status;
    }
    if (found.stopSignal != 0) {
        Error("interrupted while looking for reader " + options.deviceId + "; nothing sent");
        return 128 + found.stopSignal;
    }
    bool wlanOnly = types->size() == 1 && types->front() == KALMO_PORT_WLAN_IPV4;
    auto candidates = Candidates(found, *id, mac, wlanOnly);
    if (candidates.empty()) {
        Error("reader " + options.deviceId + (mac.empty() ? "" : " with MAC " + mac) +
              " not found on " + JoinAddresses(*interfaces) + " (" + JoinPortTypes(*types) +
              ") within " + std::to_string(options.windowMs) + " ms; nothing sent");
        return kExitFailure;
    }
    if (candidates.size() > 1) {
        std::string list;
        for (const ReaderEntry* e : candidates) list += "\n  " + DescribeEntry(*e);
        Error("device id " + options.deviceId + " is used by " +
              std::to_string(candidates.size()) + " readers:" + list +
              "\nchoose one with --mac MAC or -i INTERFACE; nothing sent");
        return kExitUsage;
    }
    const ReaderEntry& target = *candidates.front();
    const _KALMO_READER_ITEM reader = target.Record();
    SetupPort port;
    if (LowerCase(options.port) == "auto") {
        port = HasPort(reader, SetupPort::Lan) ? SetupPort::Lan : SetupPort::Wlan;
    } else {
        port = types->front() == KALMO_PORT_LAN_IPV4 ? SetupPort::Lan : SetupPort::Wlan;
    }
    const char* portName = port == SetupPort::Lan ? "LAN" : "WLAN";
    if (!HasPort(reader, port)) {
        Error("reader " + options.deviceId + " reports no " + portName +
              " IPv4 settings; nothing sent");
        return kExitFailure;
    }
    auto problems = CheckResultingSettings(reader, port, *changes);
    auto clashes = AddressClashes(*changes, target, found, options.force);
    problems.insert(problems.end(), clashes.begin(), clashes.end());
    if (!problems.empty()) {
        for (const std::string& p : problems) {
            Error(p);
        }
        Error("nothing sent");
        return kExitUsage;
    }

    std::string via = FieldText(PortBlock(reader, port).interfaceAddress);
    std::string plan = "reader " + options.deviceId + ", " + portName + " port, via " + via + ":\n" +
                       DescribePlan(reader, port, *changes);
    if (options.dryRun) {
        Emit(plan + "dry run: nothing sent\n");
        return FinishOutput(kExitOk);
    }
    _KALMO_READER_ITEM record = BuildSetupRecord(reader, port, *changes);
    int32_t result = KALMO_Setup(static_cast<uint32_t>(port), &record);
    if (result != KALMO_OK) {
        LibraryError("setup of reader " + options.deviceId + " via " + via + " failed, nothing sent",
                     result);
        return FinishOutput(kExitFailure);
    }
    Emit(plan + "sent\n");
    if (options.noVerify) {
        return FinishOutput(kExitOk);
    }

    // Listen for the whole verify window, on the interface the reader was
    // found on: a reader may answer late. The window empties the library's
    // list every few hundred milliseconds, so each answer comes as a new
    // reader with all its settings: the library's merge alone would keep the
    // old state bits and name of a known reader whose addresses stay.
    std::vector<LocalInterface> there;
    for (const LocalInterface& item : *interfaces) {
        if (item.address == via) there.push_back(item);
    }
    if (there.empty()) there = *interfaces;
    std::vector<uint32_t> portType{static_cast<uint32_t>(port)};
    ReaderKey key{*id, via};
    std::vector<std::string> unmet{"no answer"};
    bool seen = false;
    auto shows = [&](const Discovery& d) {
        const ReaderEntry* e = d.view.Find(key);
        if (e == nullptr || !HasPort(e->Record(), port)) return false;
        if (!mac.empty() && e->lanMac != mac && e->wlanMac != mac) return false;
        seen = true;
        unmet = UnmetChanges(e->Record(), port, *changes);
        return unmet.empty();
    };
    Discovery again;
    WindowOptions verify;
    verify.windowMs = std::max<uint32_t>(options.verifyMs, 1);
    verify.progress = !options.quiet;
    status = Discover(there, portType, verify, again, shows);
    if (status != kExitOk) {
        Error("the setup was sent, but it cannot be checked");
        return FinishOutput(status);
    }
    if (seen && unmet.empty()) {
        const ReaderEntry* e = again.view.Find(key);
        if (changes->name && e != nullptr &&
            (PortBlock(e->Record(), port).fieldMask & KALMO_FIELD_TEXT1) == 0) {
            Warn("the reader's answers carry no name, so the new name cannot be checked");
        }
        Emit("reader " + options.deviceId + " now shows the new settings\n");
        return FinishOutput(kExitOk);
    }
    std::string why;
    for (const std::string& u : unmet) {
        why += (why.empty() ? "" : "; ") + u;
    }
    if (again.stopSignal != 0) {
        Error("interrupted: the setup was sent, but reader " + options.deviceId +
              " has not been seen with the new settings yet" +
              (seen ? " (" + why + ")" : std::string()) + "; it is unconfirmed");
        return FinishOutput(128 + again.stopSignal);
    }
    Error("reader " + options.deviceId +
          (seen ? " does not show the new settings: " + why : std::string(" did not answer again")) +
          " (after " + std::to_string(options.verifyMs) + " ms)");
    return FinishOutput(kExitNotApplied);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<SetupOptions>();
    command.footer(
        "\nEvery value is checked before anything is sent; addresses no reader can have,\n"
        "the host's own address and a mask of 0.0.0.0 are refused, another listed\n"
        "reader's address and a /31 or /32 mask need --force. The reader is found first\n"
        "(on the interfaces of -i, or all); a device id that two readers use is refused\n"
        "until --mac or -i tells them apart. The telegram carries the reader's device id\n"
        "and MAC address and only the settings given. Then kalmo listens until the\n"
        "reader shows the new settings (status 0) or --verify-window ends (status 3).\n"
        "Interrupted after sending, it says that the change is unconfirmed.\n\n"
        "Example:\n"
        "  kalmo setup 30127546 --ip 192.168.10.50 --mask 255.255.255.0\n"
        "  kalmo setup 30127546 -p wlan --dhcp on");
    command.add_option("DEVICE-ID", options->deviceId, "Device id of the reader (kalmo discover)")
        ->type_name("")
        ->required();
    auto textOption = [&command](const std::string& names, std::optional<std::string>& target,
                                 const std::string& help, const std::string& type) {
        command
            .add_option_function<std::string>(
                names, [&target](const std::string& text) { target = text; }, help)
            ->type_name(type);
    };
    SetupRequest& request = options->request;
    textOption("--ip", request.ip, "New IPv4 address, dotted decimal", "ADDRESS");
    textOption("--mask", request.mask, "New subnet mask, dotted decimal", "MASK");
    textOption("--gateway", request.gateway, "New default gateway, dotted decimal", "ADDRESS");
    textOption("--port", request.port, "New port number, 1 to 65535", "PORT");
    textOption("--dhcp", request.dhcp, "DHCP on or off", "on|off");
    textOption("--enable", request.enable, "IPv4 on the port on or off", "on|off");
    textOption("--name", request.name, "New name (text1), UTF-8, up to 255 bytes", "TEXT");
    command.add_option("-p,--port-type", options->port, "lan, wlan or auto (LAN if the reader has it)")
        ->type_name("PORT")
        ->default_str("auto");
    command.add_option("--mac", options->mac, "MAC address, when the device id is not unique")
        ->type_name("MAC");
    AddInterfaceOption(command, options->interfaces);
    AddMilliseconds(command, "-w,--window", options->windowMs, "How long to look for the reader");
    AddMilliseconds(command, "--verify-window", options->verifyMs,
                    "How long to wait for the new settings");
    command.add_flag("--no-verify", options->noVerify, "Send, and do not check afterwards");
    command.add_flag("-n,--dry-run", options->dryRun, "Show the changes, send nothing");
    command.add_flag("--force", options->force, "Send settings that are seldom right");
    command.add_flag("-q,--quiet", options->quiet, "No progress line");
    return [options] { return RunSetup(*options); };
}

}  // namespace

Command SetupCommand() { return {"setup", "Give a reader new IPv4 settings", &Define}; }

}  // namespace kalmo::cli
