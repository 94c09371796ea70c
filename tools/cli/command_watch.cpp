// kalmo watch: new, changed and removed readers, as they happen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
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
#include "watch_events.h"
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

// What the options come to once checked.
struct WatchPlan {
    std::vector<uint32_t> types;
    Shape shape;
    Form form = Form::Table;
};

// Checks what the parser cannot; nullopt once the fault is reported.
std::optional<WatchPlan> CheckWatch(const WatchOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return std::nullopt;
    }
    if (options.timeoutMs < 1000) {
        // Only whole seconds of the time-out count: below one second every
        // reader would be dropped by the aging pass right after it answered.
        Error("--timeout " + std::to_string(options.timeoutMs) +
              ": at least 1000 ms, or readers are removed right after they answer");
        return std::nullopt;
    }
    auto shape = CheckShape(options.shape, error);
    if (!shape) {
        Error(error);
        return std::nullopt;
    }
    // A reader goes once it has been silent for the whole seconds of the
    // time-out; that should outlast one lost answer, two cycles and passes.
    if ((options.timeoutMs / 1000) * 1000ull <= 2 * (static_cast<uint64_t>(options.cycleMs) + 100)) {
        Warn("--timeout does not outlast two cycles; one lost answer will remove a reader");
    }
    if (options.maxReaders == 0) {
        Error("--max-readers 0: a watch that may keep no reader shows nothing; give at least 1");
        return std::nullopt;
    }
#ifdef _WIN32
    // cmd.exe puts %NAME% values into the command before it parses it.
    if (auto found = PercentExpansions(options.exec); !found.empty()) {
        Error("--exec: cmd.exe expands %" + found.front() + "% before it reads the command, so a " +
              "reader's text could become part of it; write !" + found.front() +
              "! instead (expanded after parsing: kalmo runs cmd.exe with delayed expansion on)");
        return std::nullopt;
    }
#endif
    Form form = ParseForm(options.output);
    shape->terminal = IsTerminal(Stream::Output);
    return WatchPlan{std::move(*types), std::move(*shape), form};
}

// One run of kalmo watch: the workers of the interfaces followed, the view of
// the readers they report, the events printed and their --exec commands.
class Watch {
public:
    Watch(const WatchOptions& options, WatchPlan plan)
        : options_(options),
          types_(std::move(plan.types)),
          shape_(std::move(plan.shape)),
          form_(plan.form),
          followed_(options.interfaces, types_, LibraryFormat(form_), options.cycleMs,
                    options.timeoutMs, options.maxReaders),
          view_(options.maxReaders),
          commands_(options.maxReaders) {}

    // Starts the workers and prints the start of the output; the exit status
    // when they cannot start.
    std::optional<int> Start();

    // Takes the events until a stop request, the deadline or a closed output.
    void Run();

    // Ends the commands and the workers, reports what is left; the exit status.
    int Finish();

private:
    void ReportStart();
    void EmitHeading();

    void TakeEvents();
    void Handle(Sighting& s);
    void ReportRemoved(const Sighting& s, const std::vector<ReaderEntry>& removed);
    void WarnIfNewConflict(uint32_t deviceId);

    void FollowInterfaces();
    void DropInterface(const InterfaceChange& change);

    bool InitialOver(Clock::time_point now) const;
    void EndInitial();
    void WarnFirstCycleDrops();
    void ReportDrops(Clock::time_point now, bool end);
    milliseconds NextWait(Clock::time_point now) const;

    void Report(const ToolEvent& e, bool runCommand = true);
    std::string TextOf(const ReaderKey& key) const;
    std::string TakeText(const ReaderKey& key);

    void RunCommands();
    void ReportStatus(int status) const;
    void EndCommand();
    void StopWorkers();

    const WatchOptions& options_;
    const std::vector<uint32_t> types_;
    Shape shape_;
    const Form form_;
    std::size_t threadsBefore_ = 0;
    // The interfaces are followed as they come and go: every usable one, or
    // each one named with -i at whatever address it has.
    InterfaceWorkers followed_;
    ReaderView view_;
    std::map<ReaderKey, std::string> texts_;  // the library's last text of each reader
    std::set<uint32_t> warnedConflicts_;
    // The events wait for --exec in a queue of their own, one command at a
    // time, so that a slow command holds up neither the output nor the end
    // of the watch; what does not fit is counted and left out.
    BoundedQueue<CommandJob> commands_;
    std::unique_ptr<ShellCommand> running_;
    CommandJob runningJob_;
    // The first answers of every port type of a reader come within the first
    // cycle of the workers: until that cycle is over and the answers have
    // stopped coming for a moment, the readers are collected and reported
    // once each, not once per port type.
    bool initial_ = true;
    bool anyNews_ = false;
    Clock::time_point start_, lastNews_, deadline_;
    std::optional<uint64_t> dropsBefore_;
    // What a flood cost, said every few seconds at most, and the rest at the end.
    PacedCount lostEvents_, leftOut_, notRun_;
};

std::optional<int> Watch::Start() {
    KALMO_ClearReaderList();
    threadsBefore_ = ThreadCount();
    std::string error;
    bool usage = false;
    int32_t code = 0;
    if (!followed_.Start(error, usage, code)) {
        if (code != 0) {
            LibraryError(error, code);
        } else {
            Error(error);
        }
        return usage ? kExitUsage : kExitFailure;
    }
    if (!followed_.Listen(error) && options_.verbose) {
        std::fprintf(stderr, "kalmo: %s; interfaces are looked at every %lld s\n", error.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(followed_.LookEvery()).count()));
    }
    ReportStart();
    EmitHeading();
    start_ = Clock::now();
    lastNews_ = start_;
    deadline_ = start_ + milliseconds(options_.durationMs);
    dropsBefore_ = UdpReceiveBufferDrops();
    return std::nullopt;
}

void Watch::ReportStart() {
    if (options_.verbose) {
        for (const LocalInterface& item : followed_.Running()) ReportWorkers("started", item.address, types_);
    }
    if (!options_.quiet && IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "kalmo: watching %s (%s)%s\n", JoinAddresses(followed_.Running()).c_str(),
                     JoinPortTypes(types_).c_str(),
                     options_.durationMs == 0 ? "; Ctrl-C stops" : "");
    }
}

void Watch::EmitHeading() {
    if (form_ == Form::Table && shape_.header && !options_.noInitial) {
        Emit(WatchHeading());
    } else if (form_ == Form::Csv && shape_.header) {
        Emit(CsvRow(CsvHeadings()));
    } else if (form_ == Form::LibraryXml) {
        Emit("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n");
    }
}

void Watch::Run() {
    while (!OutputClosed() && Wakeup::StopSignal() == 0) {
        TakeEvents();
        if (followed_.LookDue()) {
            FollowInterfaces();
        }
        auto now = Clock::now();
        if (initial_ && InitialOver(now)) {
            EndInitial();
            WarnFirstCycleDrops();
            WarnAboutConflicts(view_);
            for (uint32_t id : view_.Conflicts()) warnedConflicts_.insert(id);
        }
        ReportDrops(now, false);
        if (options_.durationMs != 0 && now >= deadline_) {
            break;
        }
        // Between two events' commands: the stop and the deadline are looked
        // at before the next one starts.
        RunCommands();
        Wakeup::Wait(NextWait(now));
    }
}

int Watch::Finish() {
    EndCommand();
    StopWorkers();
    // What the workers reported while they stopped still belongs to the run.
    TakeEvents();
    if (initial_ && !OutputClosed()) {
        EndInitial();
    }
    ReportDrops(Clock::now(), true);
    if (!commands_.Empty()) {
        Warn(Plural(commands_.Size(), "event", "events") + " still waiting for --exec not run: the watch ended");
        commands_.TakeAll();
    }
    if (form_ == Form::LibraryXml) {
        Emit("</events>\n");
    }
    return FinishOutput(kExitOk);
}

void Watch::TakeEvents() {
    for (Sighting& s : followed_.Events().Take()) {
        Handle(s);
    }
}

void Watch::Handle(Sighting& s) {
    ReaderEntry before;
    std::vector<ReaderEntry> removed;
    const ReaderKey key{s.deviceId, s.Via()};
    ViewChange change = view_.Apply(std::move(s), &before, &removed);
    // Only the texts of readers in the view, which is bounded.
    if (!s.text.empty() && view_.Find(key) != nullptr) {
        texts_[key] = s.text;
    }
    if (change == ViewChange::None) return;
    lastNews_ = Clock::now();
    anyNews_ = true;
    if (initial_) return;
    if (change == ViewChange::Removed) {
        ReportRemoved(s, removed);
        return;
    }
    const ReaderEntry* now = view_.Find(key);
    if (now == nullptr) return;
    ToolEvent ev{s.when, change == ViewChange::Added ? "new" : "changed", s.portType, *now, {}, s.text};
    if (change == ViewChange::Changed) ev.details = DescribeChange(before, *now);
    Report(ev);
    if (change == ViewChange::Added) WarnIfNewConflict(s.deviceId);
}

void Watch::ReportRemoved(const Sighting& s, const std::vector<ReaderEntry>& removed) {
    for (const ReaderEntry& gone : removed) {
        Report(ToolEvent{s.when, "removed", s.portType, gone, {}, TakeText({gone.deviceId, gone.via})});
    }
}

void Watch::WarnIfNewConflict(uint32_t deviceId) {
    if (!view_.HasConflict(deviceId) || !warnedConflicts_.insert(deviceId).second) return;
    std::string list;
    for (const ReaderEntry* e : view_.WithId(deviceId)) {
        list += (list.empty() ? "" : "; ") + DescribeEntry(*e);
    }
    Warn("device id " + std::to_string(deviceId) + " is used by more than one reader: " + list);
}

// A new address gets workers; the workers of one that is gone stop, which
// drops its readers from the library's list without events, so the readers
// heard through it are reported removed here.
void Watch::FollowInterfaces() {
    for (const InterfaceChange& change : followed_.Update()) {
        switch (change.kind) {
            case InterfaceChange::Kind::Refused:
                Warn(DescribeChange(change));
                break;
            case InterfaceChange::Kind::Started:
                std::fprintf(stderr, "kalmo: %s\n", DescribeChange(change).c_str());
                if (options_.verbose) ReportWorkers("started", change.interface.address, types_);
                break;
            case InterfaceChange::Kind::Stopped:
                DropInterface(change);
                break;
        }
    }
}

void Watch::DropInterface(const InterfaceChange& change) {
    const LocalInterface& item = change.interface;
    if (options_.verbose) ReportWorkers("stopped", item.address, types_);
    TakeEvents();
    std::vector<ReaderEntry> gone;
    for (const auto& [key, entry] : view_.Entries()) {
        if (key.second == item.address) gone.push_back(entry);
    }
    view_.DropInterface(item.address);
    std::size_t shown = 0;
    for (const ReaderEntry& entry : gone) {
        if (!initial_ && shape_.filter.Matches(entry)) ++shown;
    }
    Warn(DescribeChange(change) +
         (shown == 0 ? "" : "; " + Plural(shown, "reader", "readers") + " heard through it reported removed"));
    auto when = std::chrono::system_clock::now();
    for (const ReaderEntry& entry : gone) {
        std::string text = TakeText({entry.deviceId, entry.via});
        if (initial_) continue;  // not reported yet, so not reported gone
        Report(ToolEvent{when, "removed", FirstPortType(entry), entry,
                         {"interface " + item.name + " " + change.why}, text});
    }
}

bool Watch::InitialOver(Clock::time_point now) const {
    auto cycle = milliseconds(std::min<uint32_t>(options_.cycleMs, 5000));
    return (anyNews_ && now - start_ >= std::max(cycle, milliseconds(300)) &&
            now - lastNews_ >= milliseconds(500)) ||
           now - start_ >= cycle + milliseconds(3000);
}

void Watch::EndInitial() {
    initial_ = false;
    auto when = std::chrono::system_clock::now();
    std::vector<const ReaderEntry*> entries = Selected(view_, shape_.filter);
    if (options_.noInitial && form_ == Form::Table) {
        // The snapshot as one block, then the changes.
        std::string block = RenderListing(entries, Form::Table, shape_);
        Emit(block + (block.empty() ? "" : "\n") + (shape_.header ? WatchHeading() : ""));
        return;
    }
    for (const ReaderEntry* e : entries) {
        // A snapshot is no event of a reader: no command runs for it.
        Report(ToolEvent{when, options_.noInitial ? "snapshot" : "new", FirstPortType(*e), *e, {},
                         TextOf({e->deviceId, e->via})},
               !options_.noInitial);
    }
}

void Watch::WarnFirstCycleDrops() {
    auto dropsAfter = UdpReceiveBufferDrops();
    if (!dropsBefore_ || !dropsAfter || *dropsAfter <= *dropsBefore_) return;
    Warn("this host dropped " + std::to_string(*dropsAfter - *dropsBefore_) +
         " datagrams for a full receive buffer in the first cycle: port types of "
         "readers heard later are reported as changed");
    const std::string advice = ReceiveBufferAdvice();
    if (!advice.empty()) Warn(advice);
}

void Watch::ReportDrops(Clock::time_point now, bool end) {
    auto rise = [&](PacedCount& count, std::size_t total) {
        return end ? count.Rest(total) : count.Due(total, now);
    };
    if (std::size_t n = rise(lostEvents_, followed_.Events().Dropped())) {
        Warn(Plural(n, "event", "events") + " lost: they came faster than kalmo took them (at most " +
             std::to_string(options_.maxReaders) + " wait)");
    }
    if (std::size_t n = rise(leftOut_, view_.Refused())) {
        Warn("kalmo keeps at most " + Plural(options_.maxReaders, "reader", "readers") +
             " (--max-readers): " + Plural(n, "report", "reports") + " of further readers left out");
    }
    if (std::size_t n = rise(notRun_, commands_.Dropped())) {
        Warn(Plural(n, "event", "events") + " left out of --exec: they came faster than the " +
             "command ran (at most " + std::to_string(options_.maxReaders) + " wait)");
    }
}

milliseconds Watch::NextWait(Clock::time_point now) const {
    auto wait = initial_ ? milliseconds(100) : milliseconds(1000);
    if (running_) wait = kCommandPoll;
    if (options_.durationMs != 0) {
        wait = std::min(wait, std::chrono::duration_cast<milliseconds>(deadline_ - now));
    }
    return std::max(wait, milliseconds(1));
}

void Watch::Report(const ToolEvent& e, bool runCommand) {
    if (!shape_.filter.Matches(e.entry)) return;
    Emit(RenderEvent(e, form_, shape_.terminal));
    if (runCommand && !options_.exec.empty()) {
        commands_.Push(CommandJob{e.name, e.entry.deviceId, EventEnvironment(e)});
    }
}

std::string Watch::TextOf(const ReaderKey& key) const {
    auto t = texts_.find(key);
    return t != texts_.end() ? t->second : std::string();
}

std::string Watch::TakeText(const ReaderKey& key) {
    auto t = texts_.find(key);
    if (t == texts_.end()) return {};
    std::string text = std::move(t->second);
    texts_.erase(t);
    return text;
}

// Looks in on the running command and starts the next one when it is done.
void Watch::RunCommands() {
    while (true) {
        if (running_) {
            auto status = running_->Finished();
            if (!status) return;
            ReportStatus(*status);
            running_.reset();
        }
        auto job = commands_.Pop();
        if (!job) return;
        runningJob_ = std::move(*job);
        running_ = ShellCommand::Start(options_.exec, runningJob_.environment);
        if (!running_) ReportStatus(-1);
    }
}

void Watch::ReportStatus(int status) const {
    if (status != 0) {
        Warn("--exec ended with status " + std::to_string(status) + " for " + runningJob_.event +
             " of reader " + std::to_string(runningJob_.deviceId));
    }
}

// No further command starts; one still running gets a moment, then is
// ended with what it started.
void Watch::EndCommand() {
    if (!running_) return;
    bool ended = false;
    int status = running_->End(kCommandGrace, &ended);
    if (ended) {
        Warn("--exec for " + runningJob_.event + " of reader " + std::to_string(runningJob_.deviceId) +
             " was still running as the watch ended: ended it");
    } else {
        ReportStatus(status);
    }
    running_.reset();
}

void Watch::StopWorkers() {
    followed_.Stop([&](const std::string& interface, uint32_t type) {
        if (options_.verbose) ReportWorkers("stopped", interface, {type});
    });
    if (options_.verbose) {
        // Every worker thread has ended once the process is back to the
        // threads it had before the first worker started.
        std::fprintf(stderr, "kalmo: %s stopped; threads: %zu before they started, %zu now\n",
                     Plural(followed_.StartedInAll(), "worker", "workers").c_str(), threadsBefore_,
                     ThreadCount());
    }
}

int RunWatch(const WatchOptions& options) {
    auto plan = CheckWatch(options);
    if (!plan) return kExitUsage;
    Watch watch(options, std::move(*plan));
    if (auto failed = watch.Start()) return *failed;
    watch.Run();
    return watch.Finish();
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
