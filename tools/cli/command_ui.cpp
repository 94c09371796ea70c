// kalmo ui: the commissioning console in a browser, served by the tool: the
// same workers over the same interfaces as kalmo watch, their readers pushed
// to the page as they change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bounds.h"
#include "command.h"
#include "discovery_window.h"
#include "interface_workers.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "reader_forms.h"
#include "system.h"
#include "ui/assets.h"
#include "ui/event_hub.h"
#include "ui/http_server.h"
#include "ui/live_table.h"
#include "ui/request_checks.h"
#include "ui/ui_platform.h"
#include "values.h"
#include "view.h"

namespace kalmo::cli {

using namespace host;
using ui::HttpRequest;
using ui::HttpResponse;
using ui::Json;
using ui::JsonResponse;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct UiOptions {
    std::vector<std::string> interfaces;
    std::vector<std::string> types{"all"};
    std::string listen = "127.0.0.1:0";
    std::string passwordFile;
    uint32_t cycleMs = 1000;
    uint32_t timeoutMs = 5000;
    std::size_t maxReaders = kDefaultReaderLimit;
    bool noOpen = false;
};

// The page is told at most this often; what happens in between is one diff.
constexpr milliseconds kDiffEvery{100};
// How long an API call waits for the main thread before it gives up.
constexpr std::chrono::seconds kTaskWait{20};

std::string PercentDecode(std::string_view text, bool& ok) {
    std::string out;
    ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            ok = false;
            return {};
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

HttpResponse Refusal(int status, const std::string& message) {
    return JsonResponse(status, {{"error", message}});
}

// What the options come to once checked.
struct UiPlan {
    std::vector<uint32_t> types;
    ui::ListenAddress listen;
    std::string password;
};

std::optional<UiPlan> CheckUi(const UiOptions& options) {
    std::string error;
    auto types = ParsePortTypes(options.types, error);
    if (!types) {
        Error(error);
        return std::nullopt;
    }
    if (options.timeoutMs < 1000) {
        Error("--timeout " + std::to_string(options.timeoutMs) +
              ": at least 1000 ms, or readers are removed right after they answer");
        return std::nullopt;
    }
    if (options.maxReaders == 0) {
        Error("--max-readers 0: a console that may keep no reader shows nothing; give at least 1");
        return std::nullopt;
    }
    auto listen = ui::ParseListen(options.listen, error);
    if (!listen) {
        Error(error);
        return std::nullopt;
    }
    if (listen->host == "0.0.0.0" || listen->host == "::") {
        // Requests must name the console's own address; "every address" is none.
        Error("--listen " + options.listen + ": give the address of one interface, not every address");
        return std::nullopt;
    }
    UiPlan plan{std::move(*types), *listen, {}};
    if (!listen->Loopback() && options.passwordFile.empty()) {
        Error("--listen " + options.listen +
              ": a console that other hosts can reach needs --password-file");
        return std::nullopt;
    }
    if (!options.passwordFile.empty()) {
        std::string warning;
        auto password = ui::ReadPasswordFile(options.passwordFile, error, warning);
        if (!password) {
            Error(error);
            return std::nullopt;
        }
        if (!warning.empty()) Warn(warning);
        plan.password = std::move(*password);
    }
    return plan;
}

// One run of kalmo ui. The main thread owns the workers and the view, as in
// kalmo watch; the server's threads hand every API call to it as a task and
// wait for the answer, so that nothing but the event stream is shared.
class Console {
public:
    Console(const UiOptions& options, UiPlan plan)
        : options_(options),
          types_(std::move(plan.types)),
          listen_(std::move(plan.listen)),
          password_(std::move(plan.password)),
          followed_(options.interfaces, types_, nullptr, options.cycleMs, options.timeoutMs,
                    options.maxReaders),
          view_(options.maxReaders),
          server_([this](const HttpRequest& r) { return Serve(r); }) {}

    std::optional<int> Start();
    void Run();
    int Finish();

private:
    // Main thread.
    void TakeEvents();
    void Handle(Sighting& s);
    void FollowInterfaces();
    void DropInterface(const InterfaceChange& change);
    void Flush();
    Json Status() const;
    Json Interfaces() const;
    std::vector<ui::InterfaceInfo> InterfaceInfos() const;
    void RunTasks();

    // The server's threads.
    HttpResponse Serve(const HttpRequest& r);
    HttpResponse Api(const HttpRequest& r);
    HttpResponse OnMain(std::function<HttpResponse()> work);

    // Tasks, run on the main thread.
    HttpResponse Events();
    HttpResponse Texts(const ReaderKey& key);
    HttpResponse Export(Form form);

    const UiOptions& options_;
    const std::vector<uint32_t> types_;
    ui::ListenAddress listen_;
    std::string password_;
    InterfaceWorkers followed_;
    ReaderView view_;
    ui::DiffCoalescer diff_;
    ui::EventHub hub_;
    bool viewChanged_ = true;
    Clock::time_point lastFlush_{};

    struct Task {
        std::function<HttpResponse()> work;
        std::promise<HttpResponse> done;
    };
    std::mutex tasksMutex_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool tasksClosed_ = false;

    ui::HttpServer server_;
};

std::optional<int> Console::Start() {
    std::string error;
    auto secret = ui::RandomSecret();
    if (!secret) {
        Error("no random source for the console's secret");
        return kExitFailure;
    }
    if (!server_.Bind(listen_, error)) {
        Error(error);
        return kExitFailure;
    }
    KALMO_ClearReaderList();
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
    followed_.Listen(error);
    for (const LocalInterface& item : followed_.Running()) {
        diff_.Interface({{"op", "up"}, {"interface", ui::InterfaceJson({item.name, item.address, item.netmask}, types_)},
                         {"reason", "is up"}});
    }
    server_.Start(std::make_shared<ui::RequestGate>(server_.Bound(), *secret, password_));
    // The one place the secret is written: the address the user opens.
    const std::string url = "http://" + server_.Bound().Authority() + "/#secret=" + *secret;
    Emit("kalmo ui: " + url + "\n");
    if (IsTerminal(Stream::Errors)) {
        std::fprintf(stderr, "kalmo: console of %s (%s); Ctrl-C stops\n",
                     JoinAddresses(followed_.Running()).c_str(), JoinPortTypes(types_).c_str());
    }
    if (!options_.noOpen && !ui::OpenBrowser(url, error)) {
        Warn(error + "; open the address above yourself");
    }
    return std::nullopt;
}

void Console::Run() {
    while (Wakeup::StopSignal() == 0) {
        TakeEvents();
        if (followed_.LookDue()) FollowInterfaces();
        RunTasks();
        auto now = Clock::now();
        if (now - lastFlush_ >= kDiffEvery) Flush();
        auto wait = diff_.Pending() || viewChanged_
                        ? std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(
                                                        lastFlush_ + kDiffEvery - Clock::now()))
                        : milliseconds(1000);
        Wakeup::Wait(wait);
    }
}

int Console::Finish() {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasksClosed_ = true;
    }
    hub_.Close();
    server_.Stop();
    // Calls that came while the server stopped get their answer.
    RunTasks();
    followed_.Stop([](const std::string&, uint32_t) {});
    return FinishOutput(kExitOk);
}

void Console::TakeEvents() {
    for (Sighting& s : followed_.Events().Take()) Handle(s);
}

void Console::Handle(Sighting& s) {
    std::vector<ReaderEntry> removed;
    const ReaderKey key{s.deviceId, s.Via()};
    ViewChange change = view_.Apply(std::move(s), nullptr, &removed);
    if (change == ViewChange::None) return;
    viewChanged_ = true;
    if (change == ViewChange::Removed) {
        for (const ReaderEntry& gone : removed) diff_.Remove(ui::KeyText({gone.deviceId, gone.via}), "no answer");
        return;
    }
    if (const ReaderEntry* now = view_.Find(key)) diff_.Put(ui::KeyText(key), ui::ReaderJson(*now));
}

void Console::FollowInterfaces() {
    for (const InterfaceChange& change : followed_.Update()) {
        const LocalInterface& item = change.interface;
        Json iface = ui::InterfaceJson({item.name, item.address, item.netmask}, types_);
        switch (change.kind) {
            case InterfaceChange::Kind::Refused:
                Warn(DescribeChange(change));
                break;
            case InterfaceChange::Kind::Started:
                std::fprintf(stderr, "kalmo: %s\n", DescribeChange(change).c_str());
                diff_.Interface({{"op", "up"}, {"interface", iface}, {"reason", "is up"}});
                viewChanged_ = true;
                break;
            case InterfaceChange::Kind::Stopped:
                DropInterface(change);
                diff_.Interface({{"op", "down"}, {"interface", iface}, {"reason", change.why}});
                viewChanged_ = true;
                break;
        }
    }
}

// The workers of an address that is gone have stopped, which dropped its
// readers from the library's list without events: the page is told here.
void Console::DropInterface(const InterfaceChange& change) {
    TakeEvents();
    Warn(DescribeChange(change));
    for (const ReaderKey& key : view_.DropInterface(change.interface.address)) {
        diff_.Remove(ui::KeyText(key), "interface down");
    }
}

std::vector<ui::InterfaceInfo> Console::InterfaceInfos() const {
    std::vector<ui::InterfaceInfo> out;
    for (const LocalInterface& item : followed_.Running()) out.push_back({item.name, item.address, item.netmask});
    return out;
}

Json Console::Interfaces() const {
    Json out = Json::array();
    for (const ui::InterfaceInfo& item : InterfaceInfos()) out.push_back(ui::InterfaceJson(item, types_));
    return out;
}

Json Console::Status() const {
    return {{"readers", view_.Size()},
            {"refused", view_.Refused()},
            {"dropped", followed_.Events().Dropped()},
            {"interfaces", followed_.Running().size()},
            {"cycleMs", options_.cycleMs}};
}

void Console::Flush() {
    lastFlush_ = Clock::now();
    Json conflicts = viewChanged_ ? ui::FindConflicts(view_, InterfaceInfos()) : diff_.LastConflicts();
    viewChanged_ = false;
    if (auto diff = diff_.Flush(0, conflicts, Status())) hub_.Publish("diff", std::move(*diff));
}

void Console::RunTasks() {
    std::deque<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        try {
            task->done.set_value(task->work());
        } catch (...) {
            task->done.set_value(Refusal(500, "internal error"));
        }
    }
}

HttpResponse Console::OnMain(std::function<HttpResponse()> work) {
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    auto answer = task->done.get_future();
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        if (tasksClosed_) return Refusal(503, "the console is stopping");
        tasks_.push_back(task);
    }
    Wakeup::Notify();
    if (answer.wait_for(kTaskWait) != std::future_status::ready) {
        return Refusal(503, "the console did not answer in time");
    }
    return answer.get();
}

HttpResponse Console::Serve(const HttpRequest& r) {
    if (ui::RequestGate::IsApi(r.path)) return Api(r);
    if (r.method != "GET") return Refusal(405, "method not allowed");
    const ui::Asset* asset = ui::FindAsset(r.path == "/" ? "/index.html" : r.path);
    if (asset == nullptr) {
        HttpResponse missing;
        missing.status = 404;
        missing.contentType = "text/plain; charset=utf-8";
        missing.body = "not found\n";
        return missing;
    }
    HttpResponse out;
    out.contentType = std::string(asset->contentType);
    out.body = std::string(asset->bytes);
    return out;
}

HttpResponse Console::Api(const HttpRequest& r) {
    const std::string& p = r.path;
    if (r.method == "GET" && p == "/api/events") return OnMain([this] { return Events(); });
    if (r.method == "GET" && p == "/api/export.csv") return OnMain([this] { return Export(Form::Csv); });
    if (r.method == "GET" && p == "/api/export.json") return OnMain([this] { return Export(Form::Json); });
    const std::string readers = "/api/readers/";
    const std::string texts = "/texts";
    if (r.method == "GET" && p.size() > readers.size() + texts.size() && p.rfind(readers, 0) == 0 &&
        p.compare(p.size() - texts.size(), texts.size(), texts) == 0) {
        bool ok = false;
        std::string text = PercentDecode(p.substr(readers.size(), p.size() - readers.size() - texts.size()), ok);
        auto key = ok ? ui::ParseKeyText(text) : std::nullopt;
        if (!key) return Refusal(400, "not a reader's key: " + SafeText(text));
        return OnMain([this, k = *key] { return Texts(k); });
    }
    return Refusal(404, "no such call");
}

HttpResponse Console::Events() {
    // What waits is told first, so that the snapshot is what the page has
    // been told and the next diff follows from it.
    Flush();
    HttpResponse out;
    out.stream = hub_.Subscribe([&](uint64_t seq) {
        Json snapshot = {{"seq", seq},
                         {"readers", diff_.Readers()},
                         {"interfaces", Interfaces()},
                         {"conflicts", diff_.LastConflicts()},
                         {"status", diff_.LastStatus()}};
        return ui::EventText(seq, "snapshot", DumpJson(snapshot, -1));
    });
    return out;
}

HttpResponse Console::Texts(const ReaderKey& key) {
    if (view_.Find(key) == nullptr) return Refusal(404, "no reader " + ui::KeyText(key));
    // The library keeps one record per device id: its texts are this
    // reader's only while that record is the one heard through this key's
    // interface.
    _KALMO_READER_ITEM record{};
    KALMO_GetReader(key.first, &record);  // the next id it returns is of no use here
    bool here = false;
    for (uint32_t type : types_) {
        if (PortVia(record, type) == key.second) here = true;
    }
    if (record.deviceId != key.first || !here) {
        return Refusal(409, "the library's record of device id " + std::to_string(key.first) +
                              " is of the reader heard through another interface");
    }
    Json out = Json::object();
    for (const char* format : {"XML", "CSV"}) {
        std::vector<char> buffer(16384);
        int32_t rc = KALMO_GetReaderAsString(key.first, format, buffer.data(),
                                             static_cast<uint32_t>(buffer.size()));
        if (rc == KALMO_ERR_BUFFER_TOO_SMALL) {
            buffer.resize(1u << 20);
            rc = KALMO_GetReaderAsString(key.first, format, buffer.data(), static_cast<uint32_t>(buffer.size()));
        }
        out[format == std::string("XML") ? "xml" : "csv"] =
            rc == KALMO_NOT_IN_LIST || rc < -1 ? Json(nullptr) : Json(std::string(buffer.data()));
    }
    return JsonResponse(200, out);
}

HttpResponse Console::Export(Form form) {
    std::vector<const ReaderEntry*> entries;
    for (const auto& [key, entry] : view_.Entries()) entries.push_back(&entry);
    Shape shape;
    HttpResponse out;
    out.body = RenderListing(entries, form, shape);
    out.contentType = form == Form::Csv ? "text/csv; charset=utf-8" : "application/json";
    out.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"kalmo-readers.") +
                                                        (form == Form::Csv ? "csv" : "json") + "\"");
    return out;
}

int RunUi(const UiOptions& options) {
    auto plan = CheckUi(options);
    if (!plan) return kExitUsage;
    Console console(options, std::move(*plan));
    if (auto failed = console.Start()) return *failed;
    console.Run();
    return console.Finish();
}

Runner Define(CLI::App& command) {
    auto options = std::make_shared<UiOptions>();
    command.footer(
        "\nServes the commissioning console on --listen (127.0.0.1 and a free port by\n"
        "default) and prints its address, with the run's secret after '#', once on\n"
        "standard output; opens it in the default browser unless --no-open. The page\n"
        "and its scripts are built into kalmo: nothing is fetched from elsewhere.\n"
        "The console follows the interfaces and runs the workers as kalmo watch does,\n"
        "and the page sees readers come, change and go as they do. Every call of its\n"
        "API needs the run's secret; requests that name another host or come from\n"
        "another site's page are refused. --listen on an address other hosts can\n"
        "reach needs --password-file (its first line; the page asks for it).\n"
        "SIGINT or SIGTERM stops the server and every worker; the status is 0.");
    AddInterfaceOption(command, options->interfaces);
    AddTypeOption(command, options->types);
    command.add_option("--listen", options->listen, "Serve on ADDR:PORT (127.0.0.1:0)")->type_name("ADDR:PORT");
    command.add_option("--password-file", options->passwordFile,
                       "Require the password in FILE's first line")
        ->type_name("FILE");
    command.add_flag("--no-open", options->noOpen, "Do not open a browser");
    AddMilliseconds(command, "--cycle", options->cycleMs, "Pause between two requests");
    AddMilliseconds(command, "--timeout", options->timeoutMs,
                    "Drop a reader silent this long (whole seconds)");
    command.add_option("--max-readers", options->maxReaders, "Keep at most N readers (65536)")
        ->type_name("N");
    return [options] { return RunUi(*options); };
}

}  // namespace

Command UiCommand() {
    return {"ui", "Serve the commissioning console to a browser", &Define};
}

}  // namespace kalmo::cli
