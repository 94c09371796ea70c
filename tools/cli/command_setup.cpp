// kalmo setup: new IPv4 settings for one reader, checked before and after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "discovery.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "options.h"
#include "output.h"
#include "render.h"
#include "system.h"
#include "values.h"
#include "workers.h"

namespace kalmo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SetupOptions {
    std::string deviceId;
    std::vector<std::string> interfaces;
    std::string port = "auto";
    SetupRequest request;
    uint32_t windowMs = 2000;
    uint32_t verifyMs = 5000;
    bool noVerify = false;
    bool dryRun = false;
    bool quiet = false;
};

std::optional<std::vector<uint32_t>> SetupPortTypes(const std::string& text) {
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
    auto changes = CheckSetupRequest(options.request, errors);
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

    Discovery found;
    // The search ends as soon as the reader has shown the port to set up; for
    // auto that is its LAN port, so a WLAN answer that happens to come first
    // does not decide for a reader that has both.
    SetupPort wanted = types->size() == 1 && types->front() == KALMO_PORT_WLAN_IPV4 ? SetupPort::Wlan
                                                                                  : SetupPort::Lan;
    auto foundIt = [&](const Discovery& d) {
        auto r = d.readers.find(*id);
        return r != d.readers.end() && HasPort(r->second, wanted);
    };
    WindowOptions window;
    window.windowMs = options.windowMs;
    window.progress = !options.quiet;
    int status = Discover(*interfaces, *types, window, found, foundIt);
    if (status != kExitOk) {
        return status;
    }
    if (found.stopSignal != 0) {
        Error("interrupted while looking for reader " + options.deviceId + "; nothing sent");
        return 128 + found.stopSignal;
    }
    auto it = found.readers.find(*id);
    if (it == found.readers.end()) {
        Error("reader " + options.deviceId + " not found on " + JoinAddresses(*interfaces) + " (" +
              JoinPortTypes(*types) + ") within " + std::to_string(options.windowMs) +
              " ms; nothing sent");
        return kExitFailure;
    }
    const _KALMO_READER_ITEM reader = it->second;
    SetupPort port;
    if (options.port == "auto") {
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
        LibraryError("setup of reader " + options.deviceId + " failed", result);
        return kExitFailure;
    }
    Emit(plan + "sent\n");
    if (options.noVerify) {
        return FinishOutput(kExitOk);
    }

    // Ask again until the reader shows the settings or the time is up. Each
    // round starts from an empty list: the library keeps a known reader's
    // state bits until one of its addresses changes, so only a fresh record
    // shows a new DHCP or enable setting.
    std::vector<uint32_t> portType{static_cast<uint32_t>(port)};
    auto verifyDeadline = Clock::now() + milliseconds(options.verifyMs);
    std::vector<std::string> unmet{"no answer"};
    bool seen = false;
    do {
        auto left = std::chrono::duration_cast<milliseconds>(verifyDeadline - Clock::now());
        auto round = static_cast<uint32_t>(std::clamp<long long>(left.count(), 300, 1000));
        Discovery again;
        auto shows = [&](const Discovery& d) {
            auto r = d.readers.find(*id);
            return r != d.readers.end() && UnmetChanges(r->second, port, *changes).empty();
        };
        WindowOptions roundWindow;
        roundWindow.windowMs = round;
        roundWindow.progress = !options.quiet;
        status = Discover(*interfaces, portType, roundWindow, again, shows);
        if (status != kExitOk) {
            return status;
        }
        if (again.stopSignal != 0) {
            Error("interrupted: the setup was sent, but reader " + options.deviceId +
                  " has not been seen with the new settings yet");
            return FinishOutput(128 + again.stopSignal);
        }
        auto r = again.readers.find(*id);
        if (r != again.readers.end()) {
            seen = true;
            unmet = UnmetChanges(r->second, port, *changes);
            if (unmet.empty()) {
                if (changes->name && (PortBlock(r->second, port).fieldMask & KALMO_FIELD_TEXT1) == 0) {
                    Warn("the reader's answers carry no name, so the new name cannot be checked");
                }
                Emit("reader " + options.deviceId + " now shows the new settings\n");
                return FinishOutput(kExitOk);
            }
        }
    } while (Clock::now() < verifyDeadline);
    std::string why;
    for (const std::string& u : unmet) {
        why += (why.empty() ? "" : "; ") + u;
    }
    Error("reader " + options.deviceId +
          (seen ? " does not show the new settings: " + why : std::string(" did not answer again")) +
          " (after " + std::to_string(options.verifyMs) + " ms)");
    return FinishOutput(kExitNotApplied);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<SetupOptions>();
    command.footer(
        "\nEvery value is checked before anything is sent. The reader is found first (on\n"
        "the interfaces of -i, or all); the telegram carries its device id and MAC\n"
        "address and only the settings given. Then kalmo asks again until the reader\n"
        "shows the new settings (status 0) or --verify-window ends (status 3).\n\n"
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
    textOption("--name", request.name, "New name (text1), up to 255 bytes", "TEXT");
    command.add_option("-p,--port-type", options->port, "lan, wlan or auto (LAN if the reader has it)")
        ->type_name("PORT")
        ->default_str("auto");
    AddInterfaceOption(command, options->interfaces);
    AddMilliseconds(command, "-w,--window", options->windowMs, "How long to look for the reader");
    AddMilliseconds(command, "--verify-window", options->verifyMs,
                    "How long to wait for the new settings");
    command.add_flag("--no-verify", options->noVerify, "Send, and do not check afterwards");
    command.add_flag("-n,--dry-run", options->dryRun, "Show the changes, send nothing");
    command.add_flag("-q,--quiet", options->quiet, "No progress line");
    return [options] { return RunSetup(*options); };
}

}  // namespace

Command SetupCommand() { return {"setup", "Give a reader new IPv4 settings", &Define}; }

}  // namespace kalmo::cli
