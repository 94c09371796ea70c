// kalmo watch: new, changed and removed readers, as they happen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "conflicts.h"
#include "discovery.h"
#include "interface_workers.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "render.h"
#include "selection.h"
#include "system.h"
#include "values.h"
#include "view.h"
#include "workers.h"

namespace kalmo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct WatchOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string output;
    ShapeOptions shape;
    std::string exec;
    uint32_t cycleMs = 1000;
    uint32_t timeoutMs = 5000;
    uint32_t durationMs = 0;
    bool noInitial = false;
    bool verbose = false;
    bool quiet = false;
};

// One event as the tool reports it.
struct ToolEvent {
    std::chrono::system_clock::time_point when;
    std::string name;  // new, changed, removed, snapshot
    uint32_t portType = 0;  // the worker's
    ReaderEntry entry;      // after the event; as it was for a removal
    std::vector<std::string> details;
    std::string text;  // the library's form, when asked for
};

std::string PortTypesOf(const ReaderEntry& e) {
    std::string out;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        if (e.blocks[i]) out += (out.empty() ? "" : ",") + std::string(PortTypeName(PortTypeAt(i)));
    }
    return out;
}

std::string FirstAddress(const ReaderEntry& e, uint32_t preferred) {
    std::size_t p = PortIndex(preferred);
    if (p < 4 && e.blocks[p]) return PortAddress(e.Record(), preferred);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        if (e.blocks[i]) return PortAddress(e.Record(), PortTypeAt(i));
    }
    return {};
}

std::string NameOf(const ReaderEntry& e) {
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        if (e.blocks[i] && !e.blocks[i]->text1.empty()) return e.blocks[i]->text1;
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

// terminal: the output goes to one, so every form is made safe for it.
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
                {"reader", ReaderToJson(r.Record())},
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

std::vector<std::pair<std::string, std::string>> EventEnvironment(const ToolEvent& e) {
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
            {"KALMO_JSON", DumpJson(ReaderToJson(r.Record()), -1)}};
}

void ReportWorkers(const char* what, const std::string& address, const std::vector<uint32_t>& types) {
    for (uint32_t type : types) {
        std::fprintf(stderr, "kalmo: %s worker %s %.*s\n", what, address.c_str(),
                     static_cast<int>(PortTypeName(type).size()), PortTypeName(type).data());
    }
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
    auto shape = CheckShape(options.shape, error);
    if (!shape) {
        Error(error);
        return kExitUsage;
    }
    // A reader goes once it has been silent for the whole seconds of the
    // time-out; that should outlast one lost answer, two cycles and passes.
    if ((options.timeoutMs / 1000) * 1000ull <= 2 * (static_cast<uint64_t>(options.cycleMs) + 100)) {
        Warn("--timeout does not outlast two cycles; one lost answer will remove a reader");
    }
    Form form = ParseForm(options.output);
    const bool terminal = IsTerminal(Stream::Output);
    shape->terminal = terminal;
    KALMO_ClearReaderList();
    std::size_t threadsBefore = ThreadCount();
    // The interfaces are followed as they come and go: every usable one, or
    // each one named with -i at whatever address it has.
    InterfaceWorkers followed(options.interfaces, *types, LibraryFormat(form), options.cycleMs,
                              options.timeoutMs);
    bool usage = false;
    int32_t code = 0;
    if (!followed.Start(error, usage, code)) {
        if (code != 0) {
            LibraryError(error, code);
        } else {
            Error(error);
        }
        return usage ? kExitUsage : kExitFailure;
    }
    if (!followed.Listen(error) && options.verbose) {
        std::fprintf(stderr, "kalmo: %s; interfaces are looked at every %lld s\n", error.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(followed.LookEvery()).count()));
    }
    Workers& workers = followed.Events();
    if (options.verbose) {
        for (const LocalInterface& item : followed.Running()) ReportWorkers("started", item.address, *types);
    }
    if (!options.quiet && IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "kalmo: watching %s (%s)%s\n", JoinAddresses(followed.Running()).c_str(),
                     JoinPortTypes(*types).c_str(),
                     options.durationMs == 0 ? "; Ctrl-C stops" : "");
    }
    if (form == Form::Table && shape->header && !options.noInitial) {
        Emit(WatchHeading());
    } else if (form == Form::Csv && shape->header) {
        Emit(CsvRow(CsvHeadings()));
    } else if (form == Form::LibraryXml) {
        Emit("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n");
    }

    ReaderView view;
    std::map<ReaderKey, std::string> texts;  // the library's last text of each reader
    std::set<uint32_t> warnedConflicts;
    auto emit = [&](const ToolEvent& e) {
        if (!shape->filter.Matches(e.entry)) return;
        Emit(RenderEvent(e, form, terminal));
        if (!options.exec.empty()) {
            int status = RunShellCommand(options.exec, EventEnvironment(e));
            if (status != 0) {
                Warn("--exec ended with status " + std::to_string(status) + " for " + e.name +
                     " of reader " + std::to_string(e.entry.deviceId));
            }
        }
    };

    // The first answers of every port type of a reader come within the first
    // cycle of the workers: until that cycle is over and the answers have
    // stopped coming for a moment, the readers are collected and reported
    // once each, not once per port type.
    auto start = Clock::now();
    auto dropsBefore = UdpReceiveBufferDrops();
    auto lastNews = start;
    bool anyNews = false;
    bool initial = true;
    auto initialOver = [&](Clock::time_point now) {
        auto cycle = milliseconds(std::min<uint32_t>(options.cycleMs, 5000));
        return (anyNews && now - start >= std::max(cycle, milliseconds(300)) &&
                now - lastNews >= milliseconds(500)) ||
               now - start >= cycle + milliseconds(3000);
    };
    auto endInitial = [&] {
        initial = false;
        auto when = std::chrono::system_clock::now();
        std::vector<const ReaderEntry*> entries = Selected(view, shape->filter);
        if (options.noInitial && (form == Form::Table)) {
            // The snapshot as one block, then the changes.
            std::string block = RenderListing(entries, Form::Table, *shape);
            Emit(block + (block.empty() ? "" : "\n") + (shape->header ? WatchHeading() : ""));
            return;
        }
        for (const ReaderEntry* e : entries) {
            ToolEvent ev;
            ev.when = when;
            ev.name = options.noInitial ? "snapshot" : "new";
            ev.entry = *e;
            std::size_t first = 4;
            for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
                if (first == 4 && e->blocks[i]) first = i;
            }
            ev.portType = PortTypeAt(first);
            auto t = texts.find({e->deviceId, e->via});
            if (t != texts.end()) ev.text = t->second;
            if (options.noInitial && !options.exec.empty()) {
                if (shape->filter.Matches(ev.entry)) Emit(RenderEvent(ev, form, terminal));
            } else {
                emit(ev);
            }
        }
    };

    auto deadline = start + milliseconds(options.durationMs);
    std::size_t droppedReported = 0;
    auto handle = [&](const Sighting& s) {
        ReaderEntry before;
        std::vector<ReaderEntry> removed;
        ViewChange change = view.Apply(s, &before, &removed);
        if (!s.text.empty()) texts[{s.deviceId, s.Via()}] = s.text;
        if (change == ViewChange::None) return;
        lastNews = Clock::now();
        anyNews = true;
        if (initial) return;
        if (change == ViewChange::Removed) {
            for (const ReaderEntry& gone : removed) {
                ToolEvent ev{s.when, "removed", s.portType, gone, {}, {}};
                auto t = texts.find({gone.deviceId, gone.via});
                if (t != texts.end()) {
                    ev.text = t->second;
                    texts.erase(t);
                }
                emit(ev);
            }
            return;
        }
        const ReaderEntry* now = view.Find({s.deviceId, s.Via()});
        if (now == nullptr) return;
        ToolEvent ev{s.when, change == ViewChange::Added ? "new" : "changed", s.portType, *now, {}, s.text};
        if (change == ViewChange::Changed) ev.details = DescribeChange(before.Record(), now->Record());
        emit(ev);
        if (change == ViewChange::Added && view.HasConflict(s.deviceId) &&
            warnedConflicts.insert(s.deviceId).second) {
            std::string list;
            for (const ReaderEntry* e : view.WithId(s.deviceId)) {
                list += (list.empty() ? "" : "; ") + DescribeEntry(*e);
            }
            Warn("device id " + std::to_string(s.deviceId) + " is used by more than one reader: " +
                 list);
        }
    };
    // A new address gets workers; the workers of one that is gone stop,
    // which drops its readers from the library's list without events, so
    // the readers heard through it are reported removed here.
    auto follow = [&] {
        for (const InterfaceChange& change : followed.Update()) {
            const LocalInterface& item = change.interface;
            if (change.kind == InterfaceChange::Kind::Refused) {
                Warn(DescribeChange(change));
                continue;
            }
            if (change.kind == InterfaceChange::Kind::Started) {
                std::fprintf(stderr, "kalmo: %s\n", DescribeChange(change).c_str());
                if (options.verbose) ReportWorkers("started", item.address, *types);
                continue;
            }
            if (options.verbose) ReportWorkers("stopped", item.address, *types);
            for (const Sighting& s : workers.Take()) {
                handle(s);
            }
            std::vector<ReaderEntry> gone;
            for (const auto& [key, entry] : view.Entries()) {
                if (key.second == item.address) gone.push_back(entry);
            }
            view.DropInterface(item.address);
            std::size_t shown = 0;
            for (const ReaderEntry& entry : gone) {
                if (!initial && shape->filter.Matches(entry)) ++shown;
            }
            Warn(DescribeChange(change) +
                 (shown == 0 ? "" : "; " + Plural(shown, "reader", "readers") + " heard through it reported removed"));
            auto when = std::chrono::system_clock::now();
            for (const ReaderEntry& entry : gone) {
                auto t = texts.find({entry.deviceId, entry.via});
                std::string text;
                if (t != texts.end()) {
                    text = t->second;
                    texts.erase(t);
                }
                if (initial) continue;  // not reported yet, so not reported gone
                std::size_t first = 4;
                for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
                    if (first == 4 && entry.blocks[i]) first = i;
                }
                emit(ToolEvent{when, "removed", PortTypeAt(first), entry,
                               {"interface " + item.name + " " + change.why}, text});
            }
        }
    };
    while (!OutputClosed() && Wakeup::StopSignal() == 0) {
        for (const Sighting& s : workers.Take()) {
            handle(s);
        }
        if (followed.LookDue()) {
            follow();
        }
        auto now = Clock::now();
        if (initial && initialOver(now)) {
            endInitial();
            auto dropsAfter = UdpReceiveBufferDrops();
            if (dropsBefore && dropsAfter && *dropsAfter > *dropsBefore) {
                Warn("this host dropped " + std::to_string(*dropsAfter - *dropsBefore) +
                     " datagrams for a full receive buffer in the first cycle: port types of "
                     "readers heard later are reported as changed");
                const std::string advice = ReceiveBufferAdvice();
                if (!advice.empty()) Warn(advice);
            }
            WarnAboutConflicts(view);
            for (uint32_t id : view.Conflicts()) warnedConflicts.insert(id);
        }
        std::size_t dropped = workers.Dropped();
        if (dropped != droppedReported) {
            Warn(std::to_string(dropped - droppedReported) + " events lost: the output is too slow");
            droppedReported = dropped;
        }
        if (options.durationMs != 0 && now >= deadline) {
            break;
        }
        auto wait = initial ? milliseconds(100) : milliseconds(1000);
        if (options.durationMs != 0) {
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline - now));
        }
        Wakeup::Wait(std::max(wait, milliseconds(1)));
    }
    followed.Stop([&](const std::string& interface, uint32_t type) {
        if (options.verbose) {
            std::fprintf(stderr, "kalmo: stopped worker %s %.*s\n", interface.c_str(),
                         static_cast<int>(PortTypeName(type).size()), PortTypeName(type).data());
        }
    });
    if (options.verbose) {
        // Every worker thread has ended once the process is back to the
        // threads it had before the first worker started.
        std::fprintf(stderr, "kalmo: %s stopped; threads: %zu before they started, %zu now\n",
                     Plural(followed.StartedInAll(), "worker", "workers").c_str(), threadsBefore,
                     ThreadCount());
    }
    // What the workers reported while they stopped still belongs to the run.
    for (const Sighting& s : workers.Take()) {
        handle(s);
    }
    if (initial && !OutputClosed()) {
        endInitial();
    }
    if (form == Form::LibraryXml) {
        Emit("</events>\n");
    }
    return FinishOutput(kExitOk);
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<WatchOptions>();
    command.footer(
        "\nOne line per event: time (UTC), new/changed/removed, the port type of the worker\n"
        "that saw it, device id, address, the local interface and details. At the start\n"
        "each reader is reported once as new (--no-initial: the snapshot as one block,\n"
        "then changes only). -o json prints one JSON object per line, -o csv CSV rows\n"
        "with a header, library-csv and library-xml the library's texts (library-xml as\n"
        "one XML document). --exec runs a shell command per event with KALMO_EVENT,\n"
        "KALMO_DEVICE_ID, KALMO_ADDRESS, KALMO_VIA, KALMO_MAC, KALMO_NAME,\n"
        "KALMO_PORT_TYPE, KALMO_DETAILS, KALMO_TIME and KALMO_JSON set. SIGINT or\n"
        "SIGTERM stops every worker and ends with status 0.\n"
        "Interfaces are followed as they come and go: without -i every usable one, and\n"
        "-i NAME at whatever address that interface has (-i ADDRESS: while it has it).\n"
        "A new address gets workers; the workers of one that goes down or away stop,\n"
        "and the readers heard through it are reported removed. Standard error says so.\n"
        "What the library does not tell: its aging removes whole readers only, so a\n"
        "reader that stops answering on one port type but answers on another keeps that\n"
        "port's last settings and is not reported; a removed reader is silent on every\n"
        "port type. Requests leave with a multicast time-to-live of 128, fixed.");
    AddInterfaceOption(command, options->interfaces);
    AddTypeOption(command, options->types);
    AddOutputOption(command, options->output);
    AddShapeOptions(command, options->shape);
    AddMilliseconds(command, "--cycle", options->cycleMs, "Pause between two requests");
    AddMilliseconds(command, "--timeout", options->timeoutMs,
                    "Drop a reader silent this long (whole seconds)");
    AddMilliseconds(command, "--duration", options->durationMs,
                    "Stop after this long (0: run until a signal)");
    command.add_flag("--no-initial", options->noInitial,
                     "One block of readers first, then changes");
    command.add_option("--exec", options->exec, "Run this shell command for every event")
        ->type_name("CMD");
    command.add_flag("-v,--verbose", options->verbose, "Report workers starting and stopping");
    command.add_flag("-q,--quiet", options->quiet, "No status line on standard error");
    return [options] { return RunWatch(*options); };
}

}  // namespace

Command WatchCommand() {
    return {"watch", "Report readers as they come, change and go", &Define};
}

}  // namespace kalmo::cli
