// kalmo setup: new IPv4 settings for one reader, or for many from a plan,
// checked before and after.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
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
#include "setup_batch.h"
#include "setup_plan.h"
#include "setup_send.h"
#include "system.h"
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
    std::string plan;
    std::string output = "table";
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

// What the review of a row says, in the tool's lines: the changes of a row
// to send, the verdict of every other.
std::string DescribeRow(const PlanRow& row, const PlanRowReview& review, bool force) {
    const std::string head = "line " + std::to_string(row.line) + ": " + SafeText(row.Describe());
    auto reasons = [](const std::vector<std::string>& list) {
        std::string out;
        for (const std::string& r : list) out += (out.empty() ? "" : "; ") + SafeText(r);
        return out;
    };
    switch (review.Verdict(force)) {
        case SetupState::Missing:
            return head + ": missing: not found on the interfaces asked\n";
        case SetupState::Unchanged:
            return head + ": unchanged\n";
        case SetupState::Refused: {
            std::vector<std::string> why = review.setup.refused;
            if (!force) {
                why.insert(why.end(), review.setup.needsForce.begin(), review.setup.needsForce.end());
            }
            return head + ": refused: " + reasons(why) +
                   (review.setup.refused.empty() ? " (give --force to send it anyway)" : "") + "\n";
        }
        default:
            break;
    }
    std::string out = head + ", " + (review.setup.port == SetupPort::Lan ? "LAN" : "WLAN") +
                      " port, via " + SafeText(review.setup.key->second) + ":\n";
    for (const FieldChange& c : review.setup.diff) {
        out += "  " + Pad(c.field, 8) + (c.from.empty() ? "-" : SafeText(c.from)) + " -> " +
               SafeText(c.to) + "\n";
    }
    return out;
}

int RunPlan(const SetupOptions& options) {
    // The whole plan is read and checked before the network is touched.
    std::ifstream in(options.plan, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        Error("--plan: cannot read " + options.plan + "; nothing sent");
        return kExitUsage;
    }
    Plan plan = ParsePlan(text.str());
    if (!plan.errors.empty()) {
        for (const std::string& e : plan.errors) {
            Error(options.plan + ": " + e);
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
    const bool csv = LowerCase(options.output) == "csv";
    // With -o csv the result file alone goes to standard output.
    auto say = [csv](const std::string& line) {
        if (csv) {
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        } else {
            Emit(line);
        }
    };

    // The whole window: every reader that answers is needed to see whether
    // a device id is ambiguous and whether a new address is taken.
    const std::vector<uint32_t> types{KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4};
    Discovery found;
    WindowOptions window;
    window.windowMs = options.windowMs;
    window.progress = !options.quiet;
    int status = Discover(*interfaces, types, window, found);
    if (status != kExitOk) {
        return status;
    }
    if (found.stopSignal != 0) {
        Error("interrupted while looking for the readers of the plan; nothing sent");
        return 128 + found.stopSignal;
    }
    std::vector<PlanRowReview> reviews = ReviewPlan(plan, found.view, CurrentHostAddresses());
    std::size_t toSend = 0;
    std::string described;
    for (std::size_t r = 0; r < plan.rows.size(); ++r) {
        described += DescribeRow(plan.rows[r], reviews[r], options.force);
        if (reviews[r].Verdict(options.force) == SetupState::Sending) ++toSend;
    }
    say(described);

    std::vector<RowOutcome> outcomes(plan.rows.size());
    int stopSignal = 0;
    if (options.dryRun) {
        for (std::size_t r = 0; r < plan.rows.size(); ++r) {
            // What the row would come to, sent and verified.
            SetupState verdict = reviews[r].Verdict(options.force);
            outcomes[r].state = verdict == SetupState::Sending ? SetupState::NotApplied : verdict;
            outcomes[r].reason = verdict == SetupState::Sending ? "dry run: not sent"
                                 : verdict == SetupState::Missing ? reviews[r].missing
                                                                   : std::string();
            if (verdict == SetupState::Refused) {
                for (const std::string& why : reviews[r].setup.refused) {
                    outcomes[r].reason += (outcomes[r].reason.empty() ? "" : "; ") + why;
                }
                if (!options.force) {
                    for (const std::string& why : reviews[r].setup.needsForce) {
                        outcomes[r].reason += (outcomes[r].reason.empty() ? "" : "; ") + why;
                    }
                }
            }
        }
        say("dry run: nothing sent (" + Plural(toSend, "row", "rows") + " to send)\n");
    } else {
        // The rows one after the other, each sent and verified before the
        // next, over workers that run for the whole plan; the window empties
        // the library's list every few hundred milliseconds, so each answer
        // shows a reader's every setting.
        PlanRun run(plan, reviews, found.view, options.force,
                    std::chrono::milliseconds(std::max<uint32_t>(options.verifyMs, 1)),
                    [&](const PlanProgress& p) {
                        if (!IsFinal(p.progress.state)) return;
                        const PlanRow& row = plan.rows[p.row];
                        if (p.progress.state != SetupState::Applied &&
                            p.progress.state != SetupState::NotApplied &&
                            p.progress.state != SetupState::Failed) {
                            return;  // said with the plan
                        }
                        say("line " + std::to_string(row.line) + ": " + SafeText(row.Describe()) + ": " +
                            std::string(SetupStateName(p.progress.state)) +
                            (p.progress.reason.empty() ? "" : ": " + SafeText(p.progress.reason)) + "\n");
                    });
        Discovery live;
        WindowOptions apply;
        uint64_t longest = uint64_t{toSend} * (uint64_t{options.verifyMs} + 1000u) + 5000u;
        apply.windowMs = static_cast<uint32_t>(std::min<uint64_t>(longest, 0xFFFFFFFFu - 60000u));
        apply.progress = false;
        if (toSend != 0) {
            status = Discover(*interfaces, types, apply, live, [&run](const Discovery& d) {
                run.Step(d.view);
                return run.Done();
            });
            if (status != kExitOk) return status;  // nothing was sent: the workers did not start
            stopSignal = live.stopSignal;
        } else {
            run.Step(found.view);
        }
        if (!run.Done()) {
            run.Abandon(stopSignal != 0 ? "interrupted before the reader showed the new settings"
                                        : "the plan ran out of time");
        }
        outcomes = run.Outcomes();
    }

    if (csv) {
        // A reason may quote what a reader answered: safe for a terminal too.
        Emit(PlanResultCsv(plan, outcomes, IsTerminal(Stream::Output)));
    } else {
        Table table({"LINE", "DEVICE-ID", "MAC", "STATUS", "REASON"});
        for (std::size_t r = 0; r < plan.rows.size(); ++r) {
            const PlanRow& row = plan.rows[r];
            table.AddRow({std::to_string(row.line),
                          row.deviceId ? std::to_string(*row.deviceId) : std::string(), row.mac,
                          std::string(SetupStateName(outcomes[r].state)), outcomes[r].reason});
        }
        Emit(table.Render());
    }
    if (stopSignal != 0) {
        Error("interrupted: the rows not applied yet are unconfirmed or not sent");
        return FinishOutput(128 + stopSignal);
    }
    bool failed = false;
    bool short_ = false;
    for (std::size_t r = 0; r < outcomes.size(); ++r) {
        SetupState state = outcomes[r].state;
        // A dry run counts the rows that would be sent as applied.
        if (options.dryRun && reviews[r].Verdict(options.force) == SetupState::Sending) {
            state = SetupState::Applied;
        }
        failed = failed || state == SetupState::Failed;
        short_ = short_ || (state != SetupState::Applied && state != SetupState::Unchanged);
    }
    return FinishOutput(failed ? kExitFailure : short_ ? kExitNotApplied : kExitOk);
}

int RunSetup(const SetupOptions& options) {
    if (!options.plan.empty()) return RunPlan(options);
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
    auto candidates = SetupCandidates(found.view, *id, mac, wlanOnly);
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
    const SetupPort port = *ChooseSetupPort(reader, options.port);
    const char* portName = port == SetupPort::Lan ? "LAN" : "WLAN";
    if (!HasPort(reader, port)) {
        Error("reader " + options.deviceId + " reports no " + portName +
              " IPv4 settings; nothing sent");
        return kExitFailure;
    }
    SetupReview review = ReviewSetup(target, options.port, options.request, found.view,
                                     CurrentHostAddresses(), Wording::Options);
    std::vector<std::string> problems = review.refused;
    if (!options.force) {
        problems.insert(problems.end(), review.needsForce.begin(), review.needsForce.end());
    }
    if (!problems.empty()) {
        for (const std::string& p : problems) {
            Error(p);
        }
        Error("nothing sent");
        return kExitUsage;
    }

    SetupTarget sent = TargetOf(target, review, mac);
    sent.changes = *changes;
    std::string via = sent.Via();
    std::string plan = "reader " + options.deviceId + ", " + portName + " port, via " + via + ":\n" +
                       DescribePlan(reader, port, *changes);
    if (options.dryRun) {
        Emit(plan + "dry run: nothing sent\n");
        return FinishOutput(kExitOk);
    }
    SetupJob job(sent, std::chrono::milliseconds(options.verifyMs));
    int32_t result = job.Send();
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
    // reader with all its settings, and a reader that kept its settings is
    // heard as well as one that took them.
    std::vector<LocalInterface> there;
    for (const LocalInterface& item : *interfaces) {
        if (item.address == via) there.push_back(item);
    }
    if (there.empty()) there = *interfaces;
    std::vector<uint32_t> portType{static_cast<uint32_t>(port)};
    Discovery again;
    WindowOptions verify;
    verify.windowMs = std::max<uint32_t>(options.verifyMs, 1);
    verify.progress = !options.quiet;
    status = Discover(there, portType, verify, again, [&job](const Discovery& d) {
        job.Check(d.view);
        return job.Done();
    });
    if (status != kExitOk) {
        Error("the setup was sent, but it cannot be checked");
        return FinishOutput(status);
    }
    if (job.State() == SetupState::Applied) {
        if (job.NameUnconfirmed()) {
            Warn("the reader's answers carry no name, so the new name cannot be checked");
        }
        Emit("reader " + options.deviceId + " now shows the new settings\n");
        return FinishOutput(kExitOk);
    }
    std::string why;
    for (const std::string& u : job.Unmet()) {
        why += (why.empty() ? "" : "; ") + u;
    }
    const bool seen = job.Seen();
    if (again.stopSignal != 0) {
        job.Abandon("interrupted");
        Error("interrupted: the setup was sent, but reader " + options.deviceId +
              " has not been seen with the new settings yet" +
              (seen ? " (" + why + ")" : std::string()) + "; it is unconfirmed");
        return FinishOutput(128 + again.stopSignal);
    }
    job.Tick(job.Deadline());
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
        "--plan FILE sets up many readers: a CSV file with a heading row of device-id,\n"
        "mac, port-type, ip, mask, gateway, port, dhcp, enable, name (any order; device-id\n"
        "or mac in every row; an empty cell leaves a setting as it is). Every row is\n"
        "shown and checked first, then sent and verified one after the other; the\n"
        "result table (or -o csv) says applied, not-applied, refused, missing,\n"
        "unchanged or failed. Status 0 when every row is applied or unchanged, 3 when\n"
        "not, 2 for a fault of the file (nothing sent).\n\n"
        "Example:\n"
        "  kalmo setup 30127546 --ip 192.168.10.50 --mask 255.255.255.0\n"
        "  kalmo setup 30127546 -p wlan --dhcp on\n"
        "  kalmo setup --plan site.csv --dry-run");
    CLI::Option* deviceId =
        command.add_option("DEVICE-ID", options->deviceId, "Device id of the reader (kalmo discover)")
            ->type_name("");
    std::vector<CLI::Option*> single{deviceId};
    auto textOption = [&command, &single](const std::string& names, std::optional<std::string>& target,
                                          const std::string& help, const std::string& type) {
        single.push_back(command
                             .add_option_function<std::string>(
                                 names, [&target](const std::string& text) { target = text; }, help)
                             ->type_name(type));
    };
    SetupRequest& request = options->request;
    textOption("--ip", request.ip, "New IPv4 address, dotted decimal", "ADDRESS");
    textOption("--mask", request.mask, "New subnet mask, dotted decimal", "MASK");
    textOption("--gateway", request.gateway, "New default gateway, dotted decimal", "ADDRESS");
    textOption("--port", request.port, "New port number, 1 to 65535", "PORT");
    textOption("--dhcp", request.dhcp, "DHCP on or off", "on|off");
    textOption("--enable", request.enable, "IPv4 on the port on or off", "on|off");
    textOption("--name", request.name, "New name (text1), UTF-8, up to 255 bytes", "TEXT");
    single.push_back(
        command.add_option("-p,--port-type", options->port, "lan, wlan or auto (LAN if the reader has it)")
            ->type_name("PORT")
            ->default_str("auto"));
    single.push_back(
        command.add_option("--mac", options->mac, "MAC address, when the device id is not unique")
            ->type_name("MAC"));
    AddInterfaceOption(command, options->interfaces);
    AddMilliseconds(command, "-w,--window", options->windowMs, "How long to look for the reader");
    AddMilliseconds(command, "--verify-window", options->verifyMs,
                    "How long to wait for the new settings");
    single.push_back(
        command.add_flag("--no-verify", options->noVerify, "Send, and do not check afterwards"));
    command.add_flag("-n,--dry-run", options->dryRun, "Show the changes, send nothing");
    command.add_flag("--force", options->force, "Send settings that are seldom right");
    command.add_flag("-q,--quiet", options->quiet, "No progress line");
    CLI::Option* plan =
        command.add_option("--plan", options->plan, "Set up the readers of a plan (CSV, see below)")
            ->type_name("FILE");
    for (CLI::Option* option : single) plan->excludes(option);
    command
        .add_option("-o,--output", options->output,
                    "With --plan: the result as a table or as CSV (the plan's columns, status, reason)")
        ->type_name("FORM")
        ->default_str("table")
        ->check(CLI::IsMember({"table", "csv"}, CLI::ignore_case))
        ->needs(plan);
    command.callback([options, deviceId] {
        if (options->plan.empty() && deviceId->count() == 0) throw CLI::RequiredError("DEVICE-ID");
    });
    return [options] { return RunSetup(*options); };
}

}  // namespace

Command SetupCommand() { return {"setup", "Give a reader new IPv4 settings", &Define}; }

}  // namespace kalmo::cli
