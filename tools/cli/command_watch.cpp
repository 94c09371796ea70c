// kalmo watch: new, changed and removed readers, as they happen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bounds.h"
#include "command.h"
#include "conflicts.h"
#include "discovery_window.h"
#include "exec_text.h"
#include "interface_workers.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "reader_forms.h"
#include "selection.h"
#include "system.h"
#include "values.h"
#include "view.h"
#include "worker_fan_in.h"

namespace kalmo::cli {

using namespace host;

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
    std::size_t maxReaders = kDefaultReaderLimit;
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
            {"KALMO_JSON", DumpJson(ReaderToJson(r.Record()), -1)}};
}

// One event waiting for its --exec command.
struct CommandJob {
    std::string event;
    uint32_t deviceId = 0;
    ShellCommand::Environment environment;
};

// How long a command still running when the watch ends may go on: a
// moment for one that was just started, not long enough to hold up the end.
constexpr milliseconds kCommandGrace{1000};
// How often the main thread looks in on a running command.
constexpr milliseconds kCommandPoll{10};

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
    if (options.maxReaders == 0) {
        Error("--max-readers 0: a watch that may keep no reader shows nothing; give at least 1");
        return kExitUsage;
    }
#ifdef _WIN32
    // cmd.exe puts %NAME% values into the command before it parses it.
    if (auto found = PercentExpansions(options.exec); !found.empty()) {
        Error("--exec: cmd.exe expands %" + found.front() + "% before it reads the command, so a " +
              "reader's text could become part of it; write !" + found.front() +
              "! instead (expanded after parsing: kalmo runs cmd.exe with delayed expansion on)");
        return kExitUsage;
    }
#endif
    Form form = ParseForm(options.output);
    const bool terminal = IsTerminal(Stream::Output);
    shape->terminal = terminal;
    KALMO_ClearReaderList();
    std::size_t threadsBefore = ThreadCount();
    // The interfaces are followed as they come and go: every usable one, or
    // each one named with -i at whatever address it has.
    InterfaceWorkers followed(options.interfaces, *types, LibraryFormat(form), options.cycleMs,
                              options.timeoutMs, options.maxReaders);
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

    ReaderView view(options.maxReaders);
    std::map<ReaderKey, std::string> texts;  // the library's last text of each reader
    std::set<uint32_t> warnedConflicts;
    // The events wait for --exec in a queue of their own, one command at a
    // time, so that a slow command holds up neither the output nor the end
    // of the watch; what does not fit is counted and left out.
    BoundedQueue<CommandJob> commands(options.maxReaders);
    std::unique_ptr<ShellCommand> running;
    CommandJob runningJob;
    auto reportStatus = [&](int status) {
        if (status != 0) {
            Warn("--exec ended with status " + std::to_string(status) + " for " + runningJob.event +
                 " of reader " + std::to_string(runningJob.deviceId));
        }
    };
    // Looks in on the running command and starts the next one when it is done.
    auto runCommands = [&] {
        while (true) {
            if (running) {
                auto status = running->Finished();
                if (!status) return;
                reportStatus(*status);
                running.reset();
            }
            auto job = commands.Pop();
            if (!job) return;
            runningJob = std::move(*job);
            running = ShellCommand::Start(options.exec, runningJob.environment);
            if (!running) reportStatus(-1);
        }
    };
    auto emit = [&](const ToolEvent& e) {
        if (!shape->filter.Matches(e.entry)) return;
        Emit(RenderEvent(e, form, terminal));
        if (!options.exec.empty()) {
            commands.Push(CommandJob{e.name, e.entry.deviceId, EventEnvironment(e)});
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
    // What a flood cost, said every few seconds at most, and the rest at the end.
    PacedCount lostEvents, leftOut, notRun;
    auto reportDrops = [&](Clock::time_point now, bool end) {
        auto rise = [&](PacedCount& count, std::size_t total) {
            return end ? count.Rest(total) : count.Due(total, now);
        };
        if (std::size_t n = rise(lostEvents, workers.Dropped())) {
            Warn(Plural(n, "event", "events") + " lost: they came faster than kalmo took them (at most " +
                 std::to_string(options.maxReaders) + " wait)");
        }
        if (std::size_t n = rise(leftOut, view.Refused())) {
            Warn("kalmo keeps at most " + Plural(options.maxReaders, "reader", "readers") +
                 " (--max-readers): " + Plural(n, "report", "reports") + " of further readers left out");
        }
        if (std::size_t n = rise(notRun, commands.Dropped())) {
            Warn(Plural(n, "event", "events") + " left out of --exec: they came faster than the " +
                 "command ran (at most " + std::to_string(options.maxReaders) + " wait)");
        }
    };
    auto handle = [&](Sighting& s) {
        ReaderEntry before;
        std::vector<ReaderEntry> removed;
        const ReaderKey key{s.deviceId, s.Via()};
        ViewChange change = view.Apply(std::move(s), &before, &removed);
        // Only the texts of readers in the view, which is bounded.
        if (!s.text.empty() && view.Find(key) != nullptr) {
            texts[key] = s.text;
        }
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
        const ReaderEntry* now = view.Find(key);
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
            for (Sighting& s : workers.Take()) {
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
        for (Sighting& s : workers.Take()) {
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
        reportDrops(now, false);
        if (options.durationMs != 0 && now >= deadline) {
            break;
        }
        // Between two events' commands: the stop and the deadline are looked
        // at before the next one starts.
        runCommands();
        auto wait = initial ? milliseconds(100) : milliseconds(1000);
        if (running) wait = kCommandPoll;
        if (options.durationMs != 0) {
            wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline - now));
        }
        Wakeup::Wait(std::max(wait, milliseconds(1)));
    }
    // No further command starts; one still running gets a moment, then is
    // ended with what it started.
    if (running) {
        bool ended = false;
        int status = running->End(kCommandGrace, &ended);
        if (ended) {
            Warn("--exec for " + runningJob.event + " of reader " + std::to_string(runningJob.deviceId) +
                 " was still running as the watch ended: ended it");
        } else {
            reportStatus(status);
        }
        running.reset();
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
    for (Sighting& s : workers.Take()) {
        handle(s);
    }
    if (initial && !OutputClosed()) {
        endInitial();
    }
    reportDrops(Clock::now(), true);
    if (!commands.Empty()) {
        Warn(Plural(commands.Size(), "event", "events") + " still waiting for --exec not run: the watch ended");
        commands.TakeAll();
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
        "KALMO_PORT_TYPE, KALMO_DETAILS, KALMO_TIME and KALMO_JSON set, one command\n"
        "at a time; quote them (\"$KALMO_NAME\"); with cmd.exe write !KALMO_NAME!, not\n"
        "%KALMO_NAME%. At most --max-readers events wait for it; more are counted\n"
        "and left out. SIGINT or SIGTERM stops every worker and ends with status 0;\n"
        "a command still running has 1 s to finish, then it is ended.\n"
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
    command.add_option("--max-readers", options->maxReaders,
                       "Keep at most N readers; as many events wait (65536)")
        ->type_name("N");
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
