// kalmo: find the readers on the local networks, watch them come and go, and
// give one new IPv4 settings. A host program of the library like any other:
// it uses only the public header and the shared library.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "interfaces.h"
#include "kalmo.h"
#include "render.h"
#include "values.h"
#include "workers.h"

#ifndef KALMO_TOOL_VERSION
#define KALMO_TOOL_VERSION "0.0.0"
#endif

namespace kalmo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exit statuses, as the help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotApplied = 3;

// How long a discovery listens unless -w says otherwise, and the pause
// between the passes of its workers: several requests per window, so one
// lost datagram does not hide a reader.
constexpr uint32_t kDefaultWindowMs = 2000;
constexpr uint32_t kDiscoverCycleMs = 250;

// ---- output ------------------------------------------------------------------

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// Writes to standard output and flushes, so that every line reaches a pipe at
// once; false once the output is gone (a reader of the pipe that quit).
bool Emit(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        return false;
    }
    return std::fflush(stdout) == 0;
}

void Error(const std::string& message) { std::fprintf(stderr, "kalmo: %s\n", message.c_str()); }

void Warn(const std::string& message) {
    std::fprintf(stderr, "kalmo: warning: %s\n", message.c_str());
}

// An error reported by the library, with its own text.
void LibraryError(const std::string& what, int32_t code) {
    Error(what + ": " + ErrorText(code) + " (" + std::to_string(code) + ")");
}

// A one-line progress display on standard error, only when that is a terminal.
class Progress {
public:
    explicit Progress(bool wanted) : enabled_(wanted && StderrIsTerminal()) {}
    ~Progress() { Clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Show(const std::string& text) {
        if (enabled_) {
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            std::fflush(stderr);
            shown_ = true;
        }
    }
    void Clear() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool enabled_;
    bool shown_ = false;
};

enum class Form { Table, Csv, Xml, Json };

Form ParseForm(const std::string& text) {
    if (text == "csv") return Form::Csv;
    if (text == "xml") return Form::Xml;
    if (text == "json") return Form::Json;
    if (text == "table") return Form::Table;
    // Without -o: a table for a person at a terminal; for a pipe or a file the
    // library's CSV form, one reader per line with stable keys.
    return StdoutIsTerminal() ? Form::Table : Form::Csv;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string JoinPortTypes(const std::vector<uint32_t>& types) {
    std::string out;
    for (uint32_t t : types) {
        out += (out.empty() ? "" : ", ") + std::string(PortTypeName(t));
    }
    return out;
}

// ---- interfaces and port types ---------------------------------------------------

// The interfaces named with -i, or by default every one that is up, not
// loopback and multicast-capable; the exit status on failure.
std::optional<std::vector<LocalInterface>> SelectInterfaces(const std::vector<std::string>& given,
                                                            int& status) {
    std::string error;
    auto all = ListIpv4Interfaces(error);
    if (!all) {
        Error(error);
        status = kExitFailure;
        return std::nullopt;
    }
    std::vector<LocalInterface> chosen;
    if (given.empty()) {
        chosen = DefaultInterfaces(*all);
        if (chosen.empty()) {
            Error("no IPv4 interface is up (loopback aside); name one with -i ADDRESS");
            status = kExitFailure;
            return std::nullopt;
        }
        return chosen;
    }
    for (const std::string& name : given) {
        auto item = ResolveInterface(*all, name, error);
        if (!item) {
            Error(error);
            status = kExitUsage;
            return std::nullopt;
        }
        bool twice = std::any_of(chosen.begin(), chosen.end(),
                                 [&](const LocalInterface& c) { return c.address == item->address; });
        if (!twice) {
            chosen.push_back(*item);
        }
    }
    return chosen;
}

std::vector<std::string> Addresses(const std::vector<LocalInterface>& interfaces) {
    std::vector<std::string> out;
    for (const LocalInterface& item : interfaces) {
        out.push_back(item.address);
    }
    return out;
}

std::string JoinAddresses(const std::vector<LocalInterface>& interfaces) {
    std::string out;
    for (const LocalInterface& item : interfaces) {
        out += (out.empty() ? "" : ", ") + item.address;
    }
    return out;
}

// ---- one discovery window ----------------------------------------------------------

struct Discovery {
    std::map<uint32_t, _KALMO_READER_ITEM> readers;  // by device id, as the library merged them
    std::map<uint32_t, std::string> texts;           // the library's XML or CSV form, when asked
    std::size_t workers = 0;
};

// Folds worker events into the readers known so far: new and changed readers
// carry the record as the library holds it, removed ones leave.
void Fold(std::deque<WorkerEvent> events, std::map<uint32_t, _KALMO_READER_ITEM>& readers) {
    for (WorkerEvent& e : events) {
        if (e.event == KALMO_EVENT_REMOVED) {
            readers.erase(e.reader.deviceId);
        } else {
            readers[e.reader.deviceId] = e.reader;
        }
    }
}

// Runs the workers of every (interface, port type) for one window, all at
// once, and collects the readers they found; done may end the window early.
// Returns an exit status; 128 + the signal when interrupted.
int Discover(const std::vector<LocalInterface>& interfaces, const std::vector<uint32_t>& types,
             uint32_t windowMs, bool progressWanted, const char* textFormat, Discovery& out,
             const std::function<bool(const Discovery&)>& done = {}) {
    // The list belongs to this process alone; start from an empty one so that
    // only this window's answers count.
    KALMO_ClearReaderList();
    // Readers must not age out during the window, whatever its length.
    uint32_t timeoutMs = windowMs > 0xFFFFFFFFu - 60000u ? 0xFFFFFFFFu : windowMs + 60000u;
    Workers workers(EventForm::Record, kDiscoverCycleMs, timeoutMs);
    std::string failed;
    int32_t result = workers.Start(Addresses(interfaces), types, failed);
    if (result != KALMO_OK) {
        LibraryError("cannot start the worker for " + failed, result);
        return kExitFailure;
    }
    out.workers = workers.Running();
    Progress progress(progressWanted);
    auto start = Clock::now();
    auto deadline = start + milliseconds(windowMs);
    while (Wakeup::StopSignal() == 0) {
        Fold(workers.Take(), out.readers);
        if (done && done(out)) {
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        double elapsed = std::chrono::duration<double>(now - start).count();
        char line[160];
        std::snprintf(line, sizeof line, "discovering on %s, %s: %.1f of %.1f s, %s",
                      Plural(interfaces.size(), "interface", "interfaces").c_str(),
                      JoinPortTypes(types).c_str(), elapsed, windowMs / 1000.0,
                      Plural(out.readers.size(), "reader", "readers").c_str());
        progress.Show(line);
        Wakeup::Wait(std::min(std::chrono::duration_cast<milliseconds>(deadline - now),
                              milliseconds(100)));
    }
    progress.Clear();
    Fold(workers.Take(), out.readers);
    if (Wakeup::StopSignal() != 0) {
        return 128 + Wakeup::StopSignal();
    }
    if (textFormat != nullptr) {
        // The library renders its own forms, from its list, while the workers
        // still hold the readers there.
        std::vector<char> buffer(4096);
        for (const auto& [id, reader] : out.readers) {
            if (id == 0) {
                Warn("a reader that reports no device id cannot be shown in the library's " +
                     std::string(textFormat) + " form; use -o json or -o table");
                continue;
            }
            // The result is the next device id on success, and ids from
            // 2147483648 up read as negative numbers, even as -1 or -1408; only
            // a written buffer tells success apart from a refusal.
            int32_t r = 0;
            do {
                if (r == KALMO_ERR_BUFFER_TOO_SMALL) {
                    buffer.resize(buffer.size() * 2);
                }
                buffer[0] = '\0';
                r = KALMO_GetReaderAsString(id, textFormat, buffer.data(),
                                            static_cast<uint32_t>(buffer.size()));
            } while (buffer[0] == '\0' && r == KALMO_ERR_BUFFER_TOO_SMALL &&
                     buffer.size() < (1u << 20));
            if (buffer[0] == '\0') {
                if (r != KALMO_NOT_IN_LIST) {
                    LibraryError("cannot render reader " + std::to_string(id), r);
                }
                continue;  // gone from the list after all: shown in the other forms only
            }
            out.texts[id] = buffer.data();
        }
    }
    workers.Stop();
    return kExitOk;
}

// ---- kalmo discover ---------------------------------------------------------------

struct DiscoverOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string output;
    uint32_t windowMs = kDefaultWindowMs;
    bool quiet = false;
};

std::string RenderReaders(const Discovery& found, Form form) {
    std::string out;
    switch (form) {
        case Form::Table: {
            Table table(ReaderTableHeadings());
            for (const auto& entry : found.readers) {
                for (auto& row : ReaderRows(entry.second)) {
                    table.AddRow(std::move(row));
                }
            }
            if (!found.readers.empty()) {
                out = table.Render();
            }
            break;
        }
        case Form::Json: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& entry : found.readers) {
                list.push_back(ReaderToJson(entry.second));
            }
            out = DumpJson(list, 2) + "\n";
            break;
        }
        case Form::Csv:
            for (const auto& entry : found.texts) {
                out += entry.second + "\n";
            }
            break;
        case Form::Xml:
            // One document: the library's element of each reader under one root.
            out = "<readers>\n";
            for (const auto& entry : found.texts) {
                out += entry.second + "\n";
            }
            out += "</readers>\n";
            break;
    }
    return out;
}

int RunDiscover(const DiscoverOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return kExitUsage;
    }
    int status = kExitOk;
    auto interfaces = SelectInterfaces(options.interfaces, status);
    if (!interfaces) {
        return status;
    }
    Form form = ParseForm(options.output);
    const char* textFormat = form == Form::Csv ? "CSV" : form == Form::Xml ? "XML" : nullptr;
    Discovery found;
    status = Discover(*interfaces, *types, options.windowMs, !options.quiet, textFormat, found);
    if (status != kExitOk) {
        return status;
    }
    if (!Emit(RenderReaders(found, form))) {
        if (errno != EPIPE) {
            Error(std::string("cannot write the output: ") + std::strerror(errno));
            return kExitFailure;
        }
        return kExitOk;
    }
    if (!options.quiet && StderrIsTerminal()) {
        std::fprintf(stderr, "%s on %s (%s)\n",
                     Plural(found.readers.size(), "reader", "readers").c_str(),
                     JoinAddresses(*interfaces).c_str(), JoinPortTypes(*types).c_str());
    }
    return kExitOk;
}

// ---- kalmo watch --------------------------------------------------------------------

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

std::string Pad(std::string text, std::size_t width) {
    std::size_t shown = DisplayWidth(text);
    if (shown < width) {
        text.append(width - shown, ' ');
    }
    return text;
}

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
    int status = kExitOk;
    auto interfaces = SelectInterfaces(options.interfaces, status);
    if (!interfaces) {
        return status;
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
    if (!options.quiet && StderrIsTerminal()) {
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
    return kExitOk;
}

// ---- kalmo setup -------------------------------------------------------------------------

struct SetupOptions {
    std::string deviceId;
    std::vector<std::string> interfaces;
    std::string port = "auto";
    SetupRequest request;
    uint32_t windowMs = kDefaultWindowMs;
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
    int status = kExitOk;
    auto interfaces = SelectInterfaces(options.interfaces, status);
    if (!interfaces) {
        Error("nothing sent");
        return status;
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
    status = Discover(*interfaces, *types, options.windowMs, !options.quiet, nullptr, found, foundIt);
    if (status != kExitOk) {
        return status;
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
        return kExitOk;
    }
    _KALMO_READER_ITEM record = BuildSetupRecord(reader, port, *changes);
    int32_t result = KALMO_Setup(static_cast<uint32_t>(port), &record);
    if (result != KALMO_OK) {
        LibraryError("setup of reader " + options.deviceId + " failed", result);
        return kExitFailure;
    }
    Emit(plan + "sent\n");
    if (options.noVerify) {
        return kExitOk;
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
        status = Discover(*interfaces, portType, round, !options.quiet, nullptr, again, shows);
        if (status != kExitOk) {
            return status;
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
                return kExitOk;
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
    return kExitNotApplied;
}

// ---- kalmo interfaces -------------------------------------------------------------------

struct InterfacesOptions {
    std::string output;
    bool all = false;
};

int RunInterfaces(const InterfacesOptions& options) {
    std::string error;
    auto all = ListIpv4Interfaces(error);
    if (!all) {
        Error(error);
        return kExitFailure;
    }
    std::vector<LocalInterface> used = DefaultInterfaces(*all);
    std::vector<LocalInterface> shown = options.all ? *all : used;
    auto isUsed = [&](const LocalInterface& item) {
        return std::any_of(used.begin(), used.end(), [&](const LocalInterface& u) {
            return u.name == item.name && u.address == item.address;
        });
    };
    auto flags = [](const LocalInterface& item) {
        std::string f = item.up ? "up" : "down";
        if (item.loopback) f += ",loopback";
        if (item.multicast) f += ",multicast";
        return f;
    };
    Form form = ParseForm(options.output);
    std::string out;
    switch (form) {
        case Form::Table: {
            std::vector<std::string> headings{"NAME", "ADDRESS", "NETMASK"};
            if (options.all) {
                headings.insert(headings.end(), {"FLAGS", "USED"});
            }
            Table table(headings);
            for (const LocalInterface& item : shown) {
                std::vector<std::string> row{item.name, item.address, item.netmask};
                if (options.all) {
                    row.insert(row.end(), {flags(item), isUsed(item) ? "yes" : "no"});
                }
                table.AddRow(std::move(row));
            }
            if (!shown.empty()) {
                out = table.Render();
            }
            break;
        }
        case Form::Json: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const LocalInterface& item : shown) {
                list.push_back({{"name", item.name},
                                {"address", item.address},
                                {"netmask", item.netmask},
                                {"up", item.up},
                                {"loopback", item.loopback},
                                {"multicast", item.multicast},
                                {"used", isUsed(item)}});
            }
            out = DumpJson(list, 2) + "\n";
            break;
        }
        case Form::Csv:
            for (const LocalInterface& item : shown) {
                out += "name=" + item.name + ";address=" + item.address + ";netmask=" +
                       item.netmask + ";flags=" + flags(item) + ";used=" +
                       (isUsed(item) ? "yes" : "no") + ";\n";
            }
            break;
        case Form::Xml:
            out = "<interfaces>\n";
            for (const LocalInterface& item : shown) {
                out += "<interface>\n<name>" + item.name + "</name>\n<address>" + item.address +
                       "</address>\n<netmask>" + item.netmask + "</netmask>\n<flags>" +
                       flags(item) + "</flags>\n<used>" + (isUsed(item) ? "yes" : "no") +
                       "</used>\n</interface>\n";
            }
            out += "</interfaces>\n";
            break;
    }
    Emit(out);
    if (used.empty() && !options.all) {
        Error("no IPv4 interface is up (loopback aside); see kalmo interfaces --all");
        return kExitFailure;
    }
    return kExitOk;
}

// ---- the command line ---------------------------------------------------------------------

const char* kMainFooter = R"(
Networks and port types:
  discover and setup start one library worker per (interface, port type) and
  listen to all of them at the same time for one window (-w), so every network
  and port type is asked in parallel and the answers are merged by device id.
  One-shot discoveries could not do this side by side: each one empties the
  reader list and listens for three to four seconds.
  Without -i, every IPv4 interface that is up, multicast-capable and not
  loopback is used, with its first address (see kalmo interfaces).

Output:
  Results go to standard output; messages, warnings and errors to standard
  error. With no -o, output is an aligned table on a terminal and the library's
  CSV form (one key=value line per reader) when standard output is a pipe or
  a file. A progress line appears on standard error only when it is a terminal.

Exit status:
  0 success; 1 failure (library error, reader not found, no interface);
  2 bad command line or value (nothing was sent); 3 setup sent, but the reader
  does not show the new settings; 128+N interrupted by signal N.

Examples:
  kalmo interfaces
  kalmo discover
  kalmo discover -i 192.168.10.1 -t lan-ipv4 -o json
  kalmo watch -t lan-ipv4,wlan-ipv4
  kalmo setup 30127546 --ip 192.168.10.50 --gateway 192.168.10.1)";

void AddInterfaceOption(CLI::App& command, std::vector<std::string>& target) {
    command
        .add_option("-i,--interface", target,
                    "Interface by IPv4 address or name; repeatable")
        ->type_name("ADDRESS")
        ->allow_extra_args(false);
}

void AddTypeOption(CLI::App& command, std::vector<std::string>& target) {
    command
        .add_option("-t,--type", target,
                    "lan-ipv4, wlan-ipv4, lan-ipv6, wlan-ipv6, all")
        ->type_name("TYPE")
        ->allow_extra_args(false)
        ->default_str("all");
}

void AddOutputOption(CLI::App& command, std::string& target) {
    command
        .add_option("-o,--output", target,
                    "Default: table on a terminal, csv otherwise")
        ->type_name("FORM")
        ->check(CLI::IsMember({"table", "csv", "xml", "json"}));
}

// Adds a millisecond option, checked by the tool's own parser.
CLI::Option* AddMilliseconds(CLI::App& command, const std::string& names, uint32_t& target,
                             const std::string& help) {
    return command
        .add_option_function<std::string>(
            names,
            [&target, names](const std::string& text) {
                auto value = ParseMilliseconds(text);
                if (!value) {
                    std::string longName = names.substr(names.find("--"));
                    throw CLI::ValidationError(longName + ": '" + text +
                                               "' is not a number of milliseconds");
                }
                target = *value;
            },
            help)
        ->type_name("MS")
        ->default_str(std::to_string(target));
}

int Main(int argc, char** argv) {
    CLI::App app{"kalmo: find the readers on the local networks, watch them, set them up.",
                 "kalmo"};
    app.set_version_flag("--version", [] {
        return std::string("kalmo ") + KALMO_TOOL_VERSION + " (library " + KALMO_GetDLLVersion() +
               ")";
    });
    app.require_subcommand(1);
    app.footer(kMainFooter);
    app.get_formatter()->column_width(34);
    app.failure_message([](const CLI::App* failing, const CLI::Error& e) {
        std::string where = "kalmo";
        for (const CLI::App* sub : failing->get_subcommands()) {
            where += " " + sub->get_name();
        }
        return std::string("kalmo: ") + e.what() + "\nRun '" + where +
               " --help' for more information.\n";
    });

    DiscoverOptions discover;
    CLI::App* discoverCommand =
        app.add_subcommand("discover", "Find the readers and list them");
    discoverCommand->footer(
        "\nAll (interface, port type) pairs are asked at the same time, by library\n"
        "workers, for one window; the readers they found are merged by device id and\n"
        "listed in ascending device id. Table: one row per IPv4 or IPv6 block of a\n"
        "reader's LAN and WLAN ports. JSON: an array of reader records. CSV and XML:\n"
        "the library's own forms.");
    AddInterfaceOption(*discoverCommand, discover.interfaces);
    AddTypeOption(*discoverCommand, discover.types);
    AddOutputOption(*discoverCommand, discover.output);
    AddMilliseconds(*discoverCommand, "-w,--window", discover.windowMs,
                    "How long to listen for answers");
    discoverCommand->add_flag("-q,--quiet", discover.quiet, "No progress line");

    WatchOptions watch;
    CLI::App* watchCommand = app.add_subcommand(
        "watch", "Report readers as they come, change and go");
    watchCommand->footer(
        "\nOne line per event: time, new/changed/removed, the port type of the worker that\n"
        "saw it, device id, address, the local interface and details. -o json prints one\n"
        "JSON object per line; csv and xml put the time and event before the library's\n"
        "form. SIGINT or SIGTERM stops every worker and ends with status 0.");
    AddInterfaceOption(*watchCommand, watch.interfaces);
    AddTypeOption(*watchCommand, watch.types);
    AddOutputOption(*watchCommand, watch.output);
    AddMilliseconds(*watchCommand, "--cycle", watch.cycleMs, "Pause between two requests");
    AddMilliseconds(*watchCommand, "--timeout", watch.timeoutMs,
                    "Drop a reader silent this long (whole seconds)");
    AddMilliseconds(*watchCommand, "--duration", watch.durationMs,
                    "Stop after this long (0: run until a signal)");
    watchCommand->add_flag("-v,--verbose", watch.verbose,
                           "Report workers starting and stopping");
    watchCommand->add_flag("-q,--quiet", watch.quiet, "No status line on standard error");

    SetupOptions setup;
    CLI::App* setupCommand = app.add_subcommand(
        "setup", "Give a reader new IPv4 settings");
    setupCommand->footer(
        "\nEvery value is checked before anything is sent. The reader is found first (on\n"
        "the interfaces of -i, or all); the telegram carries its device id and MAC\n"
        "address and only the settings given. Then kalmo asks again until the reader\n"
        "shows the new settings (status 0) or --verify-window ends (status 3).\n\n"
        "Example:\n"
        "  kalmo setup 30127546 --ip 192.168.10.50 --mask 255.255.255.0\n"
        "  kalmo setup 30127546 -p wlan --dhcp on");
    setupCommand->add_option("DEVICE-ID", setup.deviceId, "Device id of the reader (kalmo discover)")
        ->type_name("")
        ->required();
    auto textOption = [&](const std::string& names, std::optional<std::string>& target,
                          const std::string& help, const std::string& type) {
        setupCommand
            ->add_option_function<std::string>(
                names, [&target](const std::string& text) { target = text; }, help)
            ->type_name(type);
    };
    textOption("--ip", setup.request.ip, "New IPv4 address, dotted decimal", "ADDRESS");
    textOption("--mask", setup.request.mask, "New subnet mask, dotted decimal", "MASK");
    textOption("--gateway", setup.request.gateway, "New default gateway, dotted decimal",
               "ADDRESS");
    textOption("--port", setup.request.port, "New port number, 1 to 65535", "PORT");
    textOption("--dhcp", setup.request.dhcp, "DHCP on or off", "on|off");
    textOption("--enable", setup.request.enable, "IPv4 on the port on or off", "on|off");
    textOption("--name", setup.request.name, "New name (text1), up to 255 bytes", "TEXT");
    setupCommand
        ->add_option("-p,--port-type", setup.port,
                     "lan, wlan or auto (LAN if the reader has it)")
        ->type_name("PORT")
        ->default_str("auto");
    AddInterfaceOption(*setupCommand, setup.interfaces);
    AddMilliseconds(*setupCommand, "-w,--window", setup.windowMs,
                    "How long to look for the reader");
    AddMilliseconds(*setupCommand, "--verify-window", setup.verifyMs,
                    "How long to wait for the new settings");
    setupCommand->add_flag("--no-verify", setup.noVerify, "Send, and do not check afterwards");
    setupCommand->add_flag("-n,--dry-run", setup.dryRun,
                           "Show the changes, send nothing");
    setupCommand->add_flag("-q,--quiet", setup.quiet, "No progress line");

    InterfacesOptions interfaces;
    CLI::App* interfacesCommand =
        app.add_subcommand("interfaces", "List the interfaces kalmo uses");
    interfacesCommand->footer(
        "\nThe IPv4 interfaces that are up, multicast-capable and not loopback, one address\n"
        "each: where discover, watch and setup ask without -i. --all lists every IPv4\n"
        "address with its flags and whether it is used.");
    AddOutputOption(*interfacesCommand, interfaces.output);
    interfacesCommand->add_flag("-a,--all", interfaces.all, "List every IPv4 address");

    // CLI11 would only say that a subcommand is required.
    const std::vector<std::string> commands{"discover", "watch", "setup", "interfaces"};
    if (argc > 1 && argv[1][0] != '-' &&
        std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
        std::fprintf(stderr,
                     "kalmo: unknown command '%s' (discover, watch, setup, interfaces)\n"
                     "Run 'kalmo --help' for more information.\n",
                     argv[1]);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    std::string error;
    if (!Wakeup::Install(error)) {
        Error(error);
        return kExitFailure;
    }
    if (discoverCommand->parsed()) return RunDiscover(discover);
    if (watchCommand->parsed()) return RunWatch(watch);
    if (setupCommand->parsed()) return RunSetup(setup);
    if (interfacesCommand->parsed()) return RunInterfaces(interfaces);
    return kExitUsage;
}

}  // namespace
}  // namespace kalmo::cli

int main(int argc, char** argv) {
    try {
        return kalmo::cli::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalmo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kalmo: unexpected failure\n");
    }
    return 1;
}
