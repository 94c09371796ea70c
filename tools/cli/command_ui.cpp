// kalmo ui: the commissioning console in a browser, served by the tool: the
// same workers over the same interfaces as kalmo watch, their readers pushed
// to the page as they change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bounds.h"
#include "command.h"
#include "discovery_window.h"
#include "fresh_list.h"
#include "interface_workers.h"
#include "interfaces.h"
#include "interrupt.h"
#include "kalmo.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "reader_forms.h"
#include "setup_batch.h"
#include "setup_send.h"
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
// How often the conflicts of a large view are looked for while it changes.
constexpr milliseconds kConflictsEvery{500};
// How long an API call waits for the main thread before it gives up.
constexpr std::chrono::seconds kTaskWait{20};
// How long a setup waits for the reader to show its new settings.
constexpr milliseconds kVerifyWindow{5000};
// While a setup waits for settings that only a fresh answer shows, the
// library's list is emptied this often (as a discovery window does).
constexpr milliseconds kFreshEvery{250};
// Plans kept for their result; the oldest not running goes first.
constexpr std::size_t kPlansKept = 16;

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
          fresh_(kFreshEvery, milliseconds(options.timeoutMs)),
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
    // Runs the tasks waiting; with run unset, answers them that the console stops.
    void RunTasks(bool run = true);

    // The server's threads.
    HttpResponse Serve(const HttpRequest& r);
    HttpResponse Api(const HttpRequest& r);
    HttpResponse OnMain(std::function<HttpResponse()> work);

    // Tasks, run on the main thread.
    HttpResponse Events();
    HttpResponse Texts(const ReaderKey& key);
    HttpResponse Export(Form form);
    HttpResponse Setup(const Json& body);
    HttpResponse ReviewPlanText(const Json& body);
    HttpResponse ApplyPlan(uint64_t id, const Json& body);
    HttpResponse PlanResult(uint64_t id);

    // The setups under way, after each fold of events and every 100 ms.
    void StepSetups();
    bool SetupsRunning() const { return !jobs_.empty() || runningPlan_ != 0; }

    const UiOptions& options_;
    const std::vector<uint32_t> types_;
    ui::ListenAddress listen_;
    std::string password_;
    InterfaceWorkers followed_;
    ReaderView view_;
    ui::DiffCoalescer diff_;
    ui::EventHub hub_;
    bool viewChanged_ = true;
    // Readers added or changed since the last diff: their form for the page
    // is made once per diff, however often they changed in between.
    std::set<ReaderKey> dirty_;
    // The conflicts are looked for at most this often while the view changes.
    Clock::time_point lastConflicts_{};
    Clock::time_point lastFlush_{};

    struct Task {
        std::function<HttpResponse()> work;
        std::promise<HttpResponse> done;
    };
    std::mutex tasksMutex_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool tasksClosed_ = false;

    // Setups of single readers under way, by job number.
    struct Job {
        std::string key;
        std::unique_ptr<SetupJob> job;
    };
    std::map<uint64_t, Job> jobs_;
    uint64_t lastJob_ = 0;
    // Plans reviewed, by number; at most one is applied at a time.
    struct PlanEntry {
        Plan plan;
        std::unique_ptr<PlanRun> run;
    };
    std::map<uint64_t, PlanEntry> plans_;
    uint64_t lastPlan_ = 0;
    uint64_t runningPlan_ = 0;
    // While a setup needs fresh answers the library's list is emptied, and
    // the readers that went silent meanwhile are removed here.
    FreshList fresh_;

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
        StepSetups();
        auto now = Clock::now();
        if (now - lastFlush_ >= kDiffEvery) Flush();
        auto wait = diff_.Pending() || !dirty_.empty() || viewChanged_ || SetupsRunning()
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
    for (auto& [id, job] : jobs_) job.job->Abandon("the console stopped");
    if (runningPlan_ != 0) plans_[runningPlan_].run->Abandon("the console stopped");
    StepSetups();
    // No call runs any more; those waiting are answered now, so that their
    // threads end and the server can join them.
    RunTasks(false);
    hub_.Close();
    server_.Stop();
    followed_.Stop([](const std::string&, uint32_t) {});
    return FinishOutput(kExitOk);
}

void Console::TakeEvents() {
    for (Sighting& s : followed_.Events().Take()) Handle(s);
}

void Console::Handle(Sighting& s) {
    std::vector<ReaderEntry> removed;
    ReaderEntry before;
    const ReaderKey key{s.deviceId, s.Via()};
    const auto when = s.when;
    ViewChange change = view_.Apply(std::move(s), &before, &removed);
    const ReaderEntry* now = change == ViewChange::Removed ? nullptr : view_.Find(key);
    if (change != ViewChange::Removed) fresh_.Heard(key, when);
    if (change == ViewChange::None) return;
    // A new name or state changes no conflict: they are looked for again
    // only when readers come or go, an IPv4 address changes, or the device
    // id is one that several readers share.
    if (change != ViewChange::Changed || now == nullptr || ui::ConflictsMayChange(view_, before, *now)) viewChanged_ = true;
    if (change == ViewChange::Removed) {
        for (const ReaderEntry& gone : removed) {
            diff_.Remove(ui::KeyText({gone.deviceId, gone.via}), "no answer");
        }
        return;
    }
    dirty_.insert(key);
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
    for (const ReaderKey& key : dirty_) {
        // Gone again meanwhile: its removal is waiting already.
        if (const ReaderEntry* now = view_.Find(key)) diff_.Put(ui::KeyText(key), ui::ReaderJson(*now));
    }
    dirty_.clear();
    // A large fleet's first cycle changes the view in every diff; the
    // conflicts need not follow each one.
    std::optional<Json> conflicts;
    if (viewChanged_ && (view_.Size() < 1000 || lastFlush_ - lastConflicts_ >= kConflictsEvery)) {
        conflicts = ui::FindConflicts(view_, InterfaceInfos());
        lastConflicts_ = lastFlush_;
        viewChanged_ = false;
    }
    if (auto diff = diff_.Flush(0, conflicts ? &*conflicts : nullptr, Status())) {
        hub_.Publish("diff", std::move(*diff));
    }
}

void Console::RunTasks(bool run) {
    std::deque<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        try {
            task->done.set_value(run ? task->work() : Refusal(503, "the console is stopping"));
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
    if (r.method == "POST" && (p == "/api/setup" || p == "/api/plan" ||
                               (p.rfind("/api/plan/", 0) == 0 && p.size() > 16 &&
                                p.compare(p.size() - 6, 6, "/apply") == 0))) {
        Json body = Json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return Refusal(400, "the body is not a JSON object");
        if (p == "/api/setup") return OnMain([this, body] { return Setup(body); });
        if (p == "/api/plan") return OnMain([this, body] { return ReviewPlanText(body); });
        auto id = ParseDeviceId(p.substr(10, p.size() - 16));
        if (!id) return Refusal(404, "no such plan");
        return OnMain([this, body, n = *id] { return ApplyPlan(n, body); });
    }
    const std::string result = "/result.csv";
    if (r.method == "GET" && p.rfind("/api/plan/", 0) == 0 && p.size() > 10 + result.size() &&
        p.compare(p.size() - result.size(), result.size(), result) == 0) {
        auto id = ParseDeviceId(p.substr(10, p.size() - 10 - result.size()));
        if (!id) return Refusal(404, "no such plan");
        return OnMain([this, n = *id] { return PlanResult(n); });
    }
    return Refusal(404, "no such call");
}

HttpResponse Console::Events() {
    // What waits is told first, so that the snapshot is what the page has
    // been told and the next diff follows from it.
    Flush();
    HttpResponse out;
    out.stream = hub_.Subscribe([&](uint64_t seq) {
        // Written reader by reader: a snapshot of many thousand readers is
        // not copied into one JSON value first.
        std::string data = "{\"seq\":" + std::to_string(seq) + ",\"readers\":" + diff_.ReadersText() +
                           ",\"interfaces\":" + DumpJson(Interfaces(), -1) +
                           ",\"conflicts\":" + DumpJson(diff_.LastConflicts(), -1) +
                           ",\"status\":" + DumpJson(diff_.LastStatus(), -1) + "}";
        return ui::EventText(seq, "snapshot", data);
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
    const ReaderEntry heard = EntryOf(record);
    for (uint32_t type : types_) {
        if (PortVia(heard, type) == key.second) here = true;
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

// A setting of a setup's JSON: absent, null or "" leave it as it is (as an
// empty cell of a plan does); numbers and booleans as the form may send them.
std::optional<std::string> Setting(const Json& changes, const char* name, std::string& error) {
    auto it = changes.find(name);
    if (it == changes.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    if (it->is_boolean()) return std::string(it->get<bool>() ? "on" : "off");
    error = std::string(name) + ": not a text";
    return std::nullopt;
}

Json ReviewJson(const SetupReview& review) {
    Json diff = Json::array();
    for (const FieldChange& c : review.diff) diff.push_back({{"field", c.field}, {"from", c.from}, {"to", c.to}});
    return {{"diff", diff}, {"refused", review.refused}, {"needsForce", review.needsForce}};
}

HttpResponse Console::Setup(const Json& body) {
    auto keyText = body.find("key");
    if (keyText == body.end() || !keyText->is_string()) return Refusal(400, "key: the reader's key is missing");
    auto key = ui::ParseKeyText(keyText->get<std::string>());
    if (!key) return Refusal(400, "key: not a reader's key");
    const ReaderEntry* entry = view_.Find(*key);
    if (entry == nullptr) return Refusal(404, "no reader " + ui::KeyText(*key));
    std::string portType = body.value("portType", std::string("auto"));
    bool force = body.value("force", false);
    bool dryRun = body.value("dryRun", false);
    Json changes = body.value("changes", Json::object());
    if (!changes.is_object()) return Refusal(400, "changes: not an object");
    std::string error;
    SetupRequest request;
    request.ip = Setting(changes, "ip", error);
    request.mask = Setting(changes, "mask", error);
    request.gateway = Setting(changes, "gateway", error);
    request.port = Setting(changes, "port", error);
    request.dhcp = Setting(changes, "dhcp", error);
    request.enable = Setting(changes, "enable", error);
    request.name = Setting(changes, "name", error);
    if (!error.empty()) return Refusal(400, error);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        static const std::set<std::string> known{"ip", "mask", "gateway", "port", "dhcp", "enable", "name"};
        if (!known.count(it.key())) return Refusal(400, "changes: unknown setting " + SafeText(it.key()));
    }
    SetupReview review = ReviewSetup(*entry, portType, request, view_, CurrentHostAddresses());
    Json out = {{"job", nullptr}};
    out.update(ReviewJson(review));
    if (dryRun || !review.MaySend(force)) return JsonResponse(200, out);
    const std::string keyName = ui::KeyText(*key);
    for (const auto& [id, job] : jobs_) {
        if (job.key == keyName) return Refusal(409, "a setup of " + keyName + " is under way");
    }
    if (runningPlan_ != 0) return Refusal(409, "a plan is being applied");
    const uint64_t id = ++lastJob_;
    auto job = std::make_unique<SetupJob>(TargetOf(*entry, review), kVerifyWindow,
                                          [this, id, keyName](const SetupProgress& p) {
                                              hub_.Publish("setup", {{"job", id},
                                                                     {"key", keyName},
                                                                     {"state", SetupStateName(p.state)},
                                                                     {"reason", p.reason},
                                                                     {"details", p.details}});
                                          });
    job->Send();
    jobs_.emplace(id, Job{keyName, std::move(job)});
    out["job"] = id;
    return JsonResponse(200, out);
}

HttpResponse Console::ReviewPlanText(const Json& body) {
    auto csv = body.find("csv");
    if (csv == body.end() || !csv->is_string()) return Refusal(400, "csv: the plan's text is missing");
    Plan plan = ParsePlan(csv->get<std::string>());
    Json rows = Json::array();
    if (plan.errors.empty()) {
        auto reviews = ReviewPlan(plan, view_, CurrentHostAddresses());
        for (std::size_t i = 0; i < plan.rows.size(); ++i) {
            const PlanRow& row = plan.rows[i];
            const PlanRowReview& review = reviews[i];
            Json item = {{"row", i},
                         {"line", row.line},
                         {"deviceId", row.deviceId ? Json(*row.deviceId) : Json(nullptr)},
                         {"mac", row.mac.empty() ? Json(nullptr) : Json(row.mac)},
                         {"key", review.setup.key ? Json(ui::KeyText(*review.setup.key)) : Json(nullptr)},
                         {"present", review.present}};
            item.update(ReviewJson(review.setup));
            item["verdict"] = SetupStateName(review.Verdict(false));
            if (!review.present) item["missing"] = review.missing;
            rows.push_back(std::move(item));
        }
    }
    const uint64_t id = ++lastPlan_;
    Json out = {{"plan", id}, {"rows", rows}, {"errors", plan.errors}};
    // Keep a bounded number of plans: the oldest that is not being applied goes.
    while (plans_.size() >= kPlansKept) {
        auto oldest = plans_.begin();
        if (oldest->first == runningPlan_) ++oldest;
        if (oldest == plans_.end()) break;
        plans_.erase(oldest);
    }
    plans_.emplace(id, PlanEntry{std::move(plan), nullptr});
    return JsonResponse(200, out);
}

HttpResponse Console::ApplyPlan(uint64_t id, const Json& body) {
    auto it = plans_.find(id);
    if (it == plans_.end()) return Refusal(404, "no plan " + std::to_string(id));
    PlanEntry& entry = it->second;
    if (!entry.plan.errors.empty()) return Refusal(400, "the plan has errors; nothing sent");
    if (runningPlan_ != 0) return Refusal(409, "plan " + std::to_string(runningPlan_) + " is being applied");
    if (entry.run) return Refusal(409, "plan " + std::to_string(id) + " was applied; load it again to apply it again");
    if (!jobs_.empty()) return Refusal(409, "a setup is under way");
    const bool force = body.value("force", false);
    // Reviewed again: the readers may have changed since the plan was loaded.
    auto reviews = ReviewPlan(entry.plan, view_, CurrentHostAddresses());
    entry.run = std::make_unique<PlanRun>(entry.plan, reviews, view_, force, kVerifyWindow,
                                          [this, id](const PlanProgress& p) {
                                              hub_.Publish("plan", {{"plan", id},
                                                                    {"row", p.row},
                                                                    {"state", SetupStateName(p.progress.state)},
                                                                    {"reason", p.progress.reason},
                                                                    {"details", p.progress.details}});
                                          });
    runningPlan_ = id;
    StepSetups();
    return JsonResponse(202, {{"plan", id}});
}

HttpResponse Console::PlanResult(uint64_t id) {
    auto it = plans_.find(id);
    if (it == plans_.end()) return Refusal(404, "no plan " + std::to_string(id));
    if (!it->second.run) return Refusal(409, "plan " + std::to_string(id) + " has not been applied");
    if (!it->second.run->Done()) return Refusal(409, "plan " + std::to_string(id) + " is still being applied");
    HttpResponse out;
    out.contentType = "text/csv; charset=utf-8";
    out.body = PlanResultCsv(it->second.plan, it->second.run->Outcomes());
    out.headers.emplace_back("Content-Disposition", "attachment; filename=\"kalmo-plan-" + std::to_string(id) +
                                                        "-result.csv\"");
    return out;
}

void Console::StepSetups() {
    const auto now = Clock::now();
    bool fresh = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        SetupJob& job = *it->second.job;
        if (!job.Done()) job.Check(view_);
        if (!job.Done()) job.Tick(now);
        if (job.Done()) {
            it = jobs_.erase(it);
            continue;
        }
        fresh = fresh || job.NeedsFreshAnswers();
        ++it;
    }
    if (runningPlan_ != 0) {
        PlanEntry& entry = plans_[runningPlan_];
        entry.run->Step(view_, now);
        fresh = fresh || entry.run->NeedsFreshAnswers();
        if (entry.run->Done()) {
            Json counts = Json::object();
            for (SetupState state : {SetupState::Applied, SetupState::NotApplied, SetupState::Refused,
                                     SetupState::Failed, SetupState::Missing, SetupState::Unchanged}) {
                counts[std::string(SetupStateName(state))] = entry.run->Count(state);
            }
            hub_.Publish("plan", {{"plan", runningPlan_}, {"done", true}, {"counts", counts}});
            runningPlan_ = 0;
        }
    }
    // Settings that the library's merge does not pass on for a reader it
    // knows show only in fresh answers.
    for (uint32_t id : fresh_.Step(fresh, view_, now)) {
        Sighting gone;
        gone.event = KALMO_EVENT_REMOVED;
        gone.deviceId = id;
        std::vector<ReaderEntry> removed;
        view_.Apply(std::move(gone), nullptr, &removed);
        for (const ReaderEntry& e : removed) {
            diff_.Remove(ui::KeyText({e.deviceId, e.via}), "no answer");
        }
        viewChanged_ = true;
    }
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
