// kalmo watch: new, changed and removed readers, as they happen.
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

struct WatchOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string output;
    uint32_t cycleMs = 1000;
    uint32_t timeoutMs = 5000;
    uint32_t durationMs = 0;
    bool verbose = false;
    bool quiet = false;
};

std::string WatchHeading() {
    return Pad("TIME", 23) + "  " + Pad("EVENT", 7) + "  " + Pad("PORT-TYPE", 9) + "  " +
           Pad("DEVICE-ID", 10) + "  " + Pad("ADDRESS", 18) + "  " + Pad("VIA", 15) + "  DETAILS\n";
}

// One event as the chosen form prints it; known holds the readers as the
// events so far described them, for the details of a change.
std::string RenderEvent(const WorkerEvent& e, Form form,
                        std::map<uint32_t, _KALMO_READER_ITEM>& known) {
    std::string name = EventName(e.event);
    std::string portType(PortTypeName(e.portType));
    if (form == Form::Csv) {
        return "event-time=" + FormatLocalTime(e.when, false) + ";event=" + name +
               ";port-type=" + portType + ";" + e.text + "\n";
    }
    if (form == Form::Xml) {
        return "<event time=\"" + FormatLocalTime(e.when, true) + "\" type=\"" + name +
               "\" port-type=\"" + portType + "\">\n" + e.text + "\n</event>\n";
    }
    const _KALMO_READER_ITEM& r = e.reader;
    std::vector<std::string> details;
    auto before = known.find(r.deviceId);
    if (e.event == KALMO_EVENT_CHANGED && before != known.end()) {
        details = DescribeChange(before->second, r);
    }
    if (e.event == KALMO_EVENT_REMOVED) {
        known.erase(r.deviceId);
    } else {
        known[r.deviceId] = r;
    }
    if (form == Form::Json) {
        nlohmann::ordered_json line = {
            {"time", FormatLocalTime(e.when, true)},
            {"event", name},
            {"portType", portType},
            {"deviceId", r.deviceId},
            {"reader", ReaderToJson(r)},
        };
        if (e.event == KALMO_EVENT_CHANGED) {
            line["changes"] = details;
        }
        return DumpJson(line, -1) + "\n";
    }
    std::string text;
    if (e.event == KALMO_EVENT_NEW) {
        const _KALMO_INTERFACE_BLOCK& port =
            (e.portType == KALMO_PORT_LAN_IPV4 || e.portType == KALMO_PORT_LAN_IPV6) ? r.lan : r.wlan;
        text = "mac " + FieldText(port.macAddress);
        std::string readerName = FieldText(port.ipv4.text1);
        if (!readerName.empty() && port.hasIpv4 != 0) {
            text += ", name " + SafeText(readerName);
        }
    } else if (e.event == KALMO_EVENT_REMOVED) {
        std::time_t seen = static_cast<std::time_t>(r.lastSeen);
        text = "silent since " +
               FormatLocalTime(std::chrono::system_clock::from_time_t(seen), false).substr(11, 8);
    } else {
        for (const std::string& d : details) {
            text += (text.empty() ? "" : "; ") + d;
        }
    }
    return Pad(FormatLocalTime(e.when, false), 23) + "  " + Pad(name, 7) + "  " +
           Pad(portType, 9) + "  " + Pad(std::to_string(r.deviceId), 10) + "  " +
           Pad(PortAddress(r, e.portType), 18) + "  " + Pad(PortVia(r, e.portType), 15) + "  " +
           text + "\n";
}

int RunWatch(const WatchOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return kExitUsage;
    }
    if (options.timeoutMs < 1000) {
        // Only whole seconds of the time-out count: below one second every
        // reader would be dropped by the aging pass right after it answered.
        Error("--timeout " + std::to_string(options.timeoutMs) +
              ": at least 1000 ms, or readers are removed right after they answer");
        return kExitUsage;
    }
    // A reader goes once it has been silent for the whole seconds of the
    // time-out; that should outlast one lost answer, two cycles and passes.
    if ((options.timeoutMs / 1000) * 1000ull <= 2 * (static_cast<uint64_t>(options.cycleMs) + 100)) {
        Warn("--timeout does not outlast two cycles; one lost answer will remove a reader");
    }
    bool usage = false;
    auto interfaces = SelectInterfaces(options.interfaces, error, usage);
    if (!interfaces) {
        Error(error);
        return usage ? kExitUsage : kExitFailure;
    }
    Form form = ParseForm(options.output);
    EventForm eventForm = form == Form::Csv   ? EventForm::Csv
                          : form == Form::Xml ? EventForm::Xml
                                              : EventForm::Record;
    KALMO_ClearReaderList();
    std::size_t threadsBefore = ThreadCount();
    Workers workers(eventForm, options.cycleMs, options.timeoutMs);
    std::string failed;
    int32_t result = workers.Start(Addresses(*interfaces), *types, failed);
    if (result != KALMO_OK) {
        LibraryError("cannot start the worker for " + failed, result);
        return kExitFailure;
    }
    std::size_t started = workers.Running();
    if (options.verbose) {
        for (const LocalInterface& item : *interfaces) {
            for (uint32_t type : *types) {
                std::fprintf(stderr, "kalmo: started worker %s %.*s\n", item.address.c_str(),
                             static_cast<int>(PortTypeName(type).size()), PortTypeName(type).data());
            }
        }
    }
    if (!options.quiet && IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "kalmo: watching %s (%s)%s\n", JoinAddresses(*interfaces).c_str(),
                     JoinPortTypes(*types).c_str(),
                     options.durationMs == 0 ? "; Ctrl-C stops" : "");
    }
    bool outputOpen = true;
    if (form == Form::Table) {
        outputOpen = Emit(WatchHeading());
    }
    std::map<uint32_t, _KALMO_READER_ITEM> known;
    auto deadline = Clock::now() + milliseconds(options.durationMs);
    std::size_t droppedReported = 0;
    while (outputOpen && Wakeup::StopSignal() == 0) {
        for (const WorkerEvent& e : workers.Take()) {
            if (!Emit(RenderEvent(e, form, known))) {
                outputOpen = false;
                break;
            }
        }
        std::size_t dropped = workers.Dropped();
        if (dropped != droppedReported) {
            Warn(std::to_string(dropped - droppedReported) + " events lost: the output is too slow");
            droppedReported = dropped;
        }
        if (options.durationMs != 0 && Clock::now() >= deadline) {
            break;
        }
        auto wait = options.durationMs == 0
                        ? milliseconds(1000)
                        : std::min(milliseconds(1000), std::chrono::duration_cast<milliseconds>(
                                                           deadline - Clock::now()));
        Wakeup::Wait(wait);
    }
    workers.Stop([&](const std::string& interface, uint32_t type) {
        if (options.verbose) {
            std::fprintf(stderr, "kalmo: stopped worker %s %.*s\n", interface.c_str(),
                         static_cast<int>(PortTypeName(type).size()), PortTypeName(type).data());
        }
    });
    if (options.verbose) {
        // Every worker thread has ended once the process is back to the
        // threads it had before the first worker started.
        std::fprintf(stderr, "kalmo: %s stopped; threads: %zu before they started, %zu now\n",
                     Plural(started, "worker", "workers").c_str(), threadsBefore, ThreadCount());
    }
    if (outputOpen) {
        // What the workers reported while they stopped still belongs to the run.
        for (const WorkerEvent& e : workers.Take()) {
            if (!Emit(RenderEvent(e, form, known))) {
                break;
            }
        }
    }
    return FinishOutput(kExitOk);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<WatchOptions>();
    command.footer(
        "\nOne line per event: time, new/changed/removed, the port type of the worker that\n"
        "saw it, device id, address, the local interface and details. -o json prints one\n"
        "JSON object per line; csv and xml put the time and event before the library's\n"
        "form. SIGINT or SIGTERM stops every worker and ends with status 0.");
    AddInterfaceOption(command, options->interfaces);
    AddTypeOption(command, options->types);
    AddOutputOption(command, options->output);
    AddMilliseconds(command, "--cycle", options->cycleMs, "Pause between two requests");
    AddMilliseconds(command, "--timeout", options->timeoutMs,
                    "Drop a reader silent this long (whole seconds)");
    AddMilliseconds(command, "--duration", options->durationMs,
                    "Stop after this long (0: run until a signal)");
    command.add_flag("-v,--verbose", options->verbose, "Report workers starting and stopping");
    command.add_flag("-q,--quiet", options->quiet, "No status line on standard error");
    return [options] { return RunWatch(*options); };
}

}  // namespace

Command WatchCommand() {
    return {"watch", "Report readers as they come, change and go", &Define};
}

}  // namespace kalmo::cli
