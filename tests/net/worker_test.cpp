// Background workers end to end, through the public header only: the events of
// new, changed and removed readers in record and text form, aging by whole
// seconds, the refusals of modes 2 and 3, workers side by side on one interface
// and on separate networks, answers with texts up to their longest, a one-shot discovery beside a
// worker, callbacks that query the list, a thread that cannot be created, and
// unloading the library while workers call back.
//
// Callbacks run on the worker threads. Each test collects them in a Collector
// (a mutex and a condition variable) and waits for what it expects with a time-
// out. Two cases need a process of their own; the test binary re-executes itself
// with KALMO_WORKER_CHILD naming the role, which runs before main (see the end of
// this file).
#ifdef _WIN32
#include <winsock2.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "kalmo.h"
#include "net_fixture.h"
#ifndef _WIN32
#include "sim/netns_guard.h"
#endif

#ifndef KALMO_LIBRARY_PATH
#error "KALMO_LIBRARY_PATH must name the shared library"
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace kalmo::nettest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLo[] = "127.0.0.1";
constexpr char kChildRoleVariable[] = "KALMO_WORKER_CHILD";
constexpr int kChildSkipped = 77;
// How long a pass goes on after its last accepted answer.
constexpr uint32_t kAnswerSlackMs = 100;

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The device id in an XML or CSV text; 0 for a text that names none.
uint32_t DeviceIdInText(const std::string& text) {
    for (const char* key : {"<device-id>", "device-id="}) {
        const auto at = text.find(key);
        if (at != std::string::npos) {
            return static_cast<uint32_t>(std::strtoul(text.c_str() + at + std::strlen(key), nullptr, 10));
        }
    }
    return 0;
}

// ---- callbacks ------------------------------------------------------------

// One callback as the host saw it.
struct Event {
    uintptr_t userData = 0;
    int32_t event = 0;
    uint32_t portType = 0;
    _KALMO_READER_ITEM record{};  // record mode: a copy of what data pointed to
    std::string text;             // text mode: the text data pointed to
    uint32_t deviceId = 0;        // from the record, or from the text (0 for an empty text)
    double wallSeconds = 0;       // the wall clock while the callback ran
    std::thread::id thread;
    // What a collector's hook found out from inside the callback.
    int32_t queryResult = 0;
    bool queryCopyEqual = false;
    std::set<uint32_t> walked;
    std::string queryText;
};

class Collector;

// Collectors are found through userData, so that a userData that does not come
// back unchanged shows as a stray call instead of a wild pointer.
constexpr uintptr_t kUserDataBase = 0x7A110000u;
constexpr size_t kSlots = 16;
std::atomic<Collector*> slots[kSlots];
std::atomic<int> strayCalls{0};

void KALMO_CALL OnDiscoveryEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data);

// Gathers the callbacks of one worker.
class Collector {
public:
    // Runs inside the callback, on the worker thread, before the event is stored.
    using Hook = std::function<void(Event&, void* data)>;

    Collector(int32_t callbackMode, std::string format) : mode_(callbackMode), format_(std::move(format)) {
        for (size_t i = 0; i < kSlots; ++i) {
            Collector* none = nullptr;
            if (slots[i].compare_exchange_strong(none, this)) {
                slot_ = i;
                return;
            }
        }
        throw std::runtime_error("no free collector slot");
    }
    ~Collector() { slots[slot_] = nullptr; }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    uintptr_t userData() const { return kUserDataBase + slot_; }

    // Set before the worker starts; read by the worker thread only.
    void SetHook(Hook hook) { hook_ = std::move(hook); }

    // A control record that calls this collector. textFormat takes the first
    // 16 bytes of the format, without a terminator when it has 16 or more.
    _KALMO_DISCOVERY_CONTROL Control(uint32_t cycleTime, uint32_t timeout) const {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = mode_;
        std::memcpy(control.textFormat, format_.data(), std::min(format_.size(), sizeof control.textFormat));
        control.userData = userData();
        control.cycleTime = cycleTime;
        control.timeout = timeout;
        control.callback = &OnDiscoveryEvent;
        return control;
    }

    void Deliver(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
        Event e;
        e.userData = userData;
        e.event = event;
        e.portType = portType;
        e.wallSeconds = WallNow();
        e.thread = std::this_thread::get_id();
        if (data == nullptr) {
            e.deviceId = 0xFFFFFFFFu;  // never a valid subject
        } else if (mode_ == KALMO_CALLBACK_TEXT) {
            e.text = static_cast<const char*>(data);
            e.deviceId = DeviceIdInText(e.text);
        } else {
            std::memcpy(&e.record, data, sizeof e.record);
            e.deviceId = e.record.deviceId;
        }
        if (hook_ && data != nullptr) hook_(e, data);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    size_t Count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    // Waits until done(events) holds; false after the time-out.
    bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    // The first event number event about deviceId at index from or later.
    std::optional<Event> WaitFor(int32_t event, uint32_t deviceId, std::chrono::milliseconds timeout,
                                 size_t from = 0) const {
        std::optional<Event> found;
        WaitUntil(
            [&](const std::vector<Event>& events) {
                for (size_t i = from; i < events.size(); ++i) {
                    if (events[i].event == event && events[i].deviceId == deviceId) {
                        found = events[i];
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    const int32_t mode_;
    const std::string format_;
    size_t slot_ = 0;
    Hook hook_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

void KALMO_CALL OnDiscoveryEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
    const uintptr_t index = userData - kUserDataBase;
    Collector* collector = index < kSlots ? slots[index].load() : nullptr;
    if (collector == nullptr) {
        ++strayCalls;
        return;
    }
    collector->Deliver(userData, event, portType, data);
}

// ---- the reader list, seen from the host ------------------------------------

using Listing = std::map<uint32_t, _KALMO_READER_ITEM>;

// Walks the whole list; starts over when a worker removed the reader the walk
// was about to read.
Listing ListReaders() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Listing listing;
        _KALMO_READER_ITEM record{};
        int32_t next = KALMO_GetReader(0, &record);
        if (next == KALMO_NOT_IN_LIST) return listing;
        bool complete = true;
        while (next != 0) {
            const auto id = static_cast<uint32_t>(next);
            next = KALMO_GetReader(id, &record);
            if (next == KALMO_NOT_IN_LIST) {
                complete = false;
                break;
            }
            listing[id] = record;
        }
        if (complete) return listing;
    }
    throw std::runtime_error("the reader list never held still for one walk");
}

std::set<uint32_t> Ids(const Listing& listing) {
    std::set<uint32_t> ids;
    for (const auto& [id, record] : listing) ids.insert(id);
    return ids;
}

// Polls the list until done(listing) holds and returns that listing; none
// after the time-out.
std::optional<Listing> WaitForList(const std::function<bool(const Listing&)>& done,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        Listing listing = ListReaders();
        if (done(listing)) return listing;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool Includes(const Listing& listing, std::initializer_list<uint32_t> ids) {
    return std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return listing.count(id) != 0; });
}

bool Excludes(const Listing& listing, std::initializer_list<uint32_t> ids) {
    return std::none_of(ids.begin(), ids.end(), [&](uint32_t id) { return listing.count(id) != 0; });
}

// Requests of one code that the simulator answered so far.
size_t RequestCount(const Simulator& sim, int code) {
    size_t count = 0;
    for (const auto& line : sim.LinesStartingWith("request code=" + std::to_string(code) + " ")) {
        if (!Contains(line, "ignored=")) ++count;
    }
    return count;
}

// Waits until the simulator has answered more requests of code: that many
// further worker cycles have passed.
bool WaitForRequests(const Simulator& sim, int code, size_t more, std::chrono::milliseconds timeout) {
    const size_t target = RequestCount(sim, code) + more;
    const auto deadline = Clock::now() + timeout;
    while (RequestCount(sim, code) < target) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Events of one number, about one reader or (none) about any.
size_t CountEvents(const std::vector<Event>& all, int32_t event, std::optional<uint32_t> deviceId) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Event& e) {
        return e.event == event && (!deviceId || e.deviceId == *deviceId);
    }));
}

const _KALMO_IPV4_SETTINGS& Ipv4Of(const _KALMO_READER_ITEM& record, uint32_t portType) {
    return portType == KALMO_PORT_WLAN_IPV4 ? record.wlan.ipv4 : record.lan.ipv4;
}

// ---- the fixture ------------------------------------------------------------

class WorkerTest : public NetTest {
protected:
    void TearDown() override {
        // Workers first: their callbacks reach the collectors, which go after.
        for (const auto& [portType, address] : started_) {
            EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, address.c_str(), nullptr), 0);
        }
        started_.clear();
        NetTest::TearDown();
        EXPECT_EQ(strayCalls.load(), 0) << "callbacks arrived with a userData that no worker was given";
    }

    Collector& NewCollector(int32_t callbackMode = KALMO_CALLBACK_RECORD, std::string format = "") {
        collectors_.push_back(std::make_unique<Collector>(callbackMode, std::move(format)));
        return *collectors_.back();
    }

    // Mode 2; the fixture stops the pair at the end of the test.
    int32_t Start(uint32_t portType, const std::string& address, const _KALMO_DISCOVERY_CONTROL& control) {
        started_.emplace_back(portType, address);
        return KALMO_Discover(KALMO_DISCOVER_START_WORKER, portType, 0, address.c_str(), &control);
    }

    static int32_t Stop(uint32_t portType, const std::string& address) {
        return KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, address.c_str(), nullptr);
    }

private:
    std::vector<std::pair<uint32_t, std::string>> started_;
    std::deque<std::unique_ptr<Collector>> collectors_;
};

// ---- events in each form ----------------------------------------------------

enum class Form { kRecord, kXml, kCsv, kEmpty };

struct FormCase {
    const char* name;
    int32_t callbackMode;
    const char* textFormat;
    Form form;
    uint32_t portType;
};

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class WorkerEventForms : public WorkerTest, public ::testing::WithParamInterface<FormCase> {};

// What a text of the reader must hold in the form the case selects.
void ExpectText(const FormCase& c, const std::string& text, uint32_t id, const std::string& ip) {
    switch (c.form) {
        case Form::kXml:
            EXPECT_EQ(text.rfind("<ZOTE>\n", 0), 0u) << text;
            EXPECT_TRUE(Contains(text, "<device-id>" + std::to_string(id) + "</device-id>")) << text;
            EXPECT_TRUE(Contains(text, "<ip-address>" + ip + "</ip-address>")) << text;
            EXPECT_TRUE(Contains(text, "<interface-address>127.0.0.1</interface-address>")) << text;
            break;
        case Form::kCsv:
            EXPECT_EQ(text.rfind("reader-type=", 0), 0u) << text;
            EXPECT_TRUE(Contains(text, ";device-id=" + std::to_string(id) + ";")) << text;
            EXPECT_TRUE(Contains(text, "ip-address=" + ip + ";")) << text;
            EXPECT_TRUE(Contains(text, "interface-address=127.0.0.1;")) << text;
            break;
        case Form::kEmpty:
            EXPECT_EQ(text, "");
            break;
        case Form::kRecord:
            break;
    }
}

void ExpectRecord(const FormCase& c, const _KALMO_READER_ITEM& record, uint32_t id, const std::string& ip) {
    EXPECT_EQ(record.deviceId, id);
    EXPECT_NE(c.portType == KALMO_PORT_WLAN_IPV4 ? record.hasWlan : record.hasLan, 0);
    const _KALMO_IPV4_SETTINGS& v4 = Ipv4Of(record, c.portType);
    EXPECT_STREQ(v4.ipAddress, ip.c_str());
    EXPECT_STREQ(v4.interfaceAddress, kLo);
    const double now = WallNow();
    EXPECT_GT(static_cast<double>(record.lastSeen), now - 30);
    EXPECT_LE(static_cast<double>(record.lastSeen), now);
}

TEST_P(WorkerEventForms, NewChangedAndRemovedReachTheCallbackWithUserDataAndPortType) {
    const FormCase& c = GetParam();
    const bool wlan = c.portType == KALMO_PORT_WLAN_IPV4;
    // Ids on both sides of 2^31: the walk hands the second back as a negative number.
    constexpr uint32_t kFirst = 0x7FFFFFFFu;
    constexpr uint32_t kSecond = 0x80000000u;
    auto& sim = StartSimulator({"--count", "2", "--first-id", std::to_string(kFirst), "--ports", "lan-ipv4,wlan-ipv4"});
    const std::string base = wlan ? "192.168.20." : "192.168.10.";
    const std::string portKey = wlan ? "wlan-ipv4" : "lan-ipv4";

    Collector& events = NewCollector(c.callbackMode, c.textFormat);
    // The text that a query renders at the moment of the callback: for events 1
    // and 3 the list holds exactly what the callback is given.
    const std::string queryFormat = c.form == Form::kCsv ? "CSV" : "XML";
    events.SetHook([queryFormat](Event& e, void*) {
        if (e.event == KALMO_EVENT_REMOVED || e.deviceId == 0) return;
        std::vector<char> buffer(8192);
        e.queryResult = KALMO_GetReaderAsString(e.deviceId, queryFormat.c_str(), buffer.data(),
                                                static_cast<uint32_t>(buffer.size()));
        e.queryText = buffer.data();
    });
    _KALMO_DISCOVERY_CONTROL control = events.Control(50, 1000);
    ASSERT_EQ(Start(c.portType, kLo, control), 0);
    // The worker keeps a copy: what the caller does with its record afterwards
    // changes nothing.
    std::memset(&control, 0, sizeof control);

    // An empty text names no reader: then only the event numbers can be told.
    auto about = [&](uint32_t id) { return c.form == Form::kEmpty ? std::nullopt : std::optional<uint32_t>(id); };
    ASSERT_TRUE(events.WaitUntil(
        [&](const std::vector<Event>& all) {
            return c.form == Form::kEmpty ? CountEvents(all, KALMO_EVENT_NEW, std::nullopt) >= 2
                                          : CountEvents(all, KALMO_EVENT_NEW, kFirst) >= 1 &&
                                                CountEvents(all, KALMO_EVENT_NEW, kSecond) >= 1;
        },
        10s))
        << "no event 1 for both readers";
    ASSERT_TRUE(WaitForList([&](const Listing& l) { return Includes(l, {kFirst, kSecond}); }, 10s));

    ASSERT_TRUE(sim.Command("set " + std::to_string(kFirst) + " " + portKey + ".ip=10.1.2.3"));
    ASSERT_TRUE(events.WaitUntil([&](auto& all) { return CountEvents(all, KALMO_EVENT_CHANGED, about(kFirst)) >= 1; },
                                 10s))
        << "no event 3";
    ASSERT_TRUE(sim.Command("off " + std::to_string(kSecond)));
    ASSERT_TRUE(events.WaitUntil([&](auto& all) { return CountEvents(all, KALMO_EVENT_REMOVED, about(kSecond)) >= 1; },
                                 10s))
        << "no event 2";

    std::map<int32_t, int> seen;
    for (const Event& e : events.Events()) {
        SCOPED_TRACE("event " + std::to_string(e.event) + " about " + std::to_string(e.deviceId));
        EXPECT_EQ(e.userData, events.userData());
        EXPECT_EQ(e.portType, c.portType);
        EXPECT_NE(e.thread, std::this_thread::get_id());
        ++seen[e.event];
        if (c.form == Form::kEmpty) {
            EXPECT_EQ(e.text, "");
            continue;
        }
        ASSERT_TRUE(e.deviceId == kFirst || e.deviceId == kSecond);
        const bool changed = e.deviceId == kFirst && e.event == KALMO_EVENT_CHANGED;
        const std::string ip = changed ? "10.1.2.3" : base + (e.deviceId == kFirst ? "10" : "11");
        if (c.form == Form::kRecord) {
            ExpectRecord(c, e.record, e.deviceId, ip);
        } else {
            ExpectText(c, e.text, e.deviceId, ip);
        }
        if (e.event != KALMO_EVENT_REMOVED && c.form != Form::kRecord) {
            // The next id, 0x80000000 coming back as a negative number, or 0 after the last.
            EXPECT_TRUE(e.queryResult == 0 || e.queryResult == static_cast<int32_t>(kSecond)) << e.queryResult;
            EXPECT_EQ(e.text, e.queryText) << "the text of the event differs from the listed reader's";
        }
    }
    EXPECT_EQ(seen[KALMO_EVENT_NEW], 2);
    EXPECT_EQ(seen[KALMO_EVENT_CHANGED], 1);
    EXPECT_EQ(seen[KALMO_EVENT_REMOVED], 1);
    EXPECT_TRUE(WaitForList([&](const Listing& l) { return Excludes(l, {kSecond}); }, 1s));
}

INSTANTIATE_TEST_SUITE_P(
    WorkerForms, WorkerEventForms,
    ::testing::Values(FormCase{"Record", KALMO_CALLBACK_RECORD, "", Form::kRecord, KALMO_PORT_LAN_IPV4},
                      FormCase{"RecordWlan", KALMO_CALLBACK_RECORD, "XML", Form::kRecord, KALMO_PORT_WLAN_IPV4},
                      FormCase{"Xml", KALMO_CALLBACK_TEXT, "XML", Form::kXml, KALMO_PORT_LAN_IPV4},
                      FormCase{"XmlAndMore", KALMO_CALLBACK_TEXT, "XMLish", Form::kXml, KALMO_PORT_WLAN_IPV4},
                      FormCase{"Csv", KALMO_CALLBACK_TEXT, "CSV", Form::kCsv, KALMO_PORT_WLAN_IPV4},
                      // 16 bytes without a terminator: only three are compared.
                      FormCase{"CsvFullField", KALMO_CALLBACK_TEXT, "CSV;0123456789AB", Form::kCsv,
                               KALMO_PORT_LAN_IPV4},
                      FormCase{"LowerCaseXml", KALMO_CALLBACK_TEXT, "xml", Form::kEmpty, KALMO_PORT_LAN_IPV4},
                      FormCase{"NeitherForm", KALMO_CALLBACK_TEXT, "CS", Form::kEmpty, KALMO_PORT_WLAN_IPV4}),
    [](const ::testing::TestParamInfo<FormCase>& param) { return std::string(param.param.name); });

// ---- no callback ----------------------------------------------------------

TEST_F(WorkerTest, WorkerWithoutCallbackModeOrFunctionStillFillsAndAgesTheList) {
    auto& sim = StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    struct Case {
        const char* what;
        int32_t callbackMode;
        bool withFunction;
    };
    const Case cases[] = {
        {"callbackMode 0", 0, true},
        {"callbackMode 3", 3, true},
        {"record mode without a function", KALMO_CALLBACK_RECORD, false},
        {"text mode without a function", KALMO_CALLBACK_TEXT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A time-out of 0 ages a silent reader out within about a second.
        _KALMO_DISCOVERY_CONTROL control = events.Control(50, 0);
        control.callbackMode = c.callbackMode;
        std::memcpy(control.textFormat, "XML", 3);
        if (!c.withFunction) control.callback = nullptr;
        // Mode 3 of the previous case left the pair idle: mode 2 starts it anew
        // with this control record.
        ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, control), 0);
        EXPECT_TRUE(WaitForList([](const Listing& l) { return Includes(l, {1, 2}); }, 10s)) << "the list did not fill";
        ASSERT_TRUE(sim.Command("off 2"));
        EXPECT_TRUE(WaitForList([](const Listing& l) { return Excludes(l, {2}); }, 10s)) << "reader 2 never aged out";
        ASSERT_TRUE(sim.Command("on 2"));
        EXPECT_TRUE(WaitForList([](const Listing& l) { return Includes(l, {2}); }, 10s)) << "reader 2 did not return";
        ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
        EXPECT_TRUE(ListReaders().empty());
        EXPECT_EQ(events.Count(), 0u);
    }
}

// ---- modes 2 and 3 ----------------------------------------------------------

TEST_F(WorkerTest, SecondStartIsRefusedAndTheFirstControlRecordStaysInForce) {
    auto& sim = StartSimulator({"--count", "2", "--first-id", "30", "--ports", "lan-ipv4"});
    Collector& first = NewCollector();
    Collector& second = NewCollector();
    const _KALMO_DISCOVERY_CONTROL firstControl = first.Control(50, 60000);
    const _KALMO_DISCOVERY_CONTROL secondControl = second.Control(50, 60000);

    // A pair never started: mode 3 purges and succeeds.
    EXPECT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, nullptr),
              KALMO_ERR_NULL_POINTER);

    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, firstControl), 0);
    // At once: the thread may still be on its way to its socket.
    const int32_t early = KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &secondControl);
    EXPECT_TRUE(early == KALMO_ERR_WORKER_RUNNING || early == KALMO_ERR_WORKER_START) << early;
    ASSERT_TRUE(first.WaitFor(KALMO_EVENT_NEW, 30, 10s));  // it runs now
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &secondControl),
              KALMO_ERR_WORKER_RUNNING);

    ASSERT_TRUE(sim.Command("set 30 lan-ipv4.ip=10.3.3.3"));
    const auto changed = first.WaitFor(KALMO_EVENT_CHANGED, 30, 10s);
    ASSERT_TRUE(changed) << "the refused start replaced the running worker's control record";
    EXPECT_STREQ(changed->record.lan.ipv4.ipAddress, "10.3.3.3");
    EXPECT_EQ(second.Count(), 0u);

    ASSERT_TRUE(WaitForList([](const Listing& l) { return Includes(l, {30, 31}); }, 10s));
    EXPECT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
    const size_t firstAfterStop = first.Count();
    EXPECT_TRUE(ListReaders().empty());
    EXPECT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);  // again: only purges

    // Started again, the worker runs with the new control record.
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, secondControl), 0);
    const auto again = second.WaitFor(KALMO_EVENT_NEW, 30, 10s);
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->record.lan.ipv4.ipAddress, "10.3.3.3");
    EXPECT_TRUE(second.WaitFor(KALMO_EVENT_NEW, 31, 10s));
    EXPECT_EQ(first.Count(), firstAfterStop) << "the stopped worker's callback was called again";
}

TEST_F(WorkerTest, TwoPortTypesOnOneInterfaceAreIndependentAndStoppingOnePurgesOnlyItsReaders) {
    StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    auto& ipv6 = StartSimulator({"--count", "2", "--first-id", "11", "--ports", "lan-ipv6"});
    // Heard by both; of a reader type that only its IPv4 answers carry whole.
    StartSimulator({"--count", "1", "--first-id", "21", "--ports", "lan-ipv4,lan-ipv6", "--reader-type", "0x0123"});
    Collector& v4 = NewCollector();
    Collector& v6 = NewCollector();
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, v4.Control(50, 60000)), 0);
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV6, kLo, v6.Control(50, 60000)), 0);

    ASSERT_TRUE(WaitForList(
        [](const Listing& l) {
            return Includes(l, {1, 2, 11, 12, 21}) && l.at(21).lan.hasIpv4 != 0 && l.at(21).lan.hasIpv6 != 0;
        },
        10s));
    EXPECT_EQ(ListReaders().at(21).readerType, 0x0123u);
    EXPECT_TRUE(v4.WaitUntil([](auto& all) { return all.size() >= 3; }, 5s));  // 1, 2 and 21 (new or changed)
    EXPECT_TRUE(v6.WaitUntil([](auto& all) { return all.size() >= 3; }, 5s));

    std::set<std::thread::id> v4Threads;
    std::set<std::thread::id> v6Threads;
    for (const Event& e : v4.Events()) {
        EXPECT_EQ(e.portType, KALMO_PORT_LAN_IPV4);
        EXPECT_TRUE(e.deviceId == 1 || e.deviceId == 2 || e.deviceId == 21) << e.deviceId;
        EXPECT_STREQ(e.record.lan.ipv4.interfaceAddress, kLo);
        v4Threads.insert(e.thread);
    }
    for (const Event& e : v6.Events()) {
        EXPECT_EQ(e.portType, KALMO_PORT_LAN_IPV6);
        EXPECT_TRUE(e.deviceId == 11 || e.deviceId == 12 || e.deviceId == 21) << e.deviceId;
        EXPECT_STREQ(e.record.lan.ipv6.interfaceAddress, kLo);
        EXPECT_EQ(std::strlen(e.record.lan.ipv6.ipAddress), 39u) << e.record.lan.ipv6.ipAddress;
        v6Threads.insert(e.thread);
    }
    ASSERT_EQ(v4Threads.size(), 1u);
    ASSERT_EQ(v6Threads.size(), 1u);
    EXPECT_NE(*v4Threads.begin(), *v6Threads.begin()) << "both workers called back on one thread";

    // Stopping the IPv4 worker removes the readers whose LAN IPv4 block was
    // heard on this interface, 21 included; the IPv6 worker's stay.
    const size_t v6Mark = v6.Count();
    ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
    const size_t v4AfterStop = v4.Count();
    {
        const Listing after = ListReaders();  // one walk
        EXPECT_TRUE(Excludes(after, {1, 2}));
        EXPECT_TRUE(Includes(after, {11, 12}));
        // The IPv6 worker may already have added 21 again, with its own block only.
        if (after.count(21) != 0) {
            EXPECT_EQ(after.at(21).lan.hasIpv4, 0);
        }
    }
    // The IPv6 worker goes on: 21 comes back as new through it alone.
    const auto back = v6.WaitFor(KALMO_EVENT_NEW, 21, 10s, v6Mark);
    ASSERT_TRUE(back) << "the IPv6 worker did not add reader 21 again";
    EXPECT_EQ(back->record.lan.hasIpv4, 0);
    EXPECT_NE(back->record.lan.hasIpv6, 0);
    EXPECT_EQ(back->record.readerType, 0x23u) << "an IPv6 answer carries the low byte of the type";
    ASSERT_TRUE(ipv6.Command("set 11 lan-ipv6.ip=fe80::99"));
    const auto changed = v6.WaitFor(KALMO_EVENT_CHANGED, 11, 10s, v6Mark);
    ASSERT_TRUE(changed);
    EXPECT_STREQ(changed->record.lan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:0000:0000:0099");
    ASSERT_TRUE(WaitForRequests(ipv6, 3, 3, 10s));
    EXPECT_TRUE(Excludes(ListReaders(), {1, 2})) << "a stopped worker's readers came back";
    EXPECT_EQ(v4.Count(), v4AfterStop) << "the stopped worker called back";

    ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV6, kLo), 0);
    EXPECT_TRUE(ListReaders().empty());
}

TEST_F(WorkerTest, WorkerOnOneNetworkNeverSeesOrAgesTheOtherNetworksReaders) {
    const TestNetwork net0 = Network(0);
    const TestNetwork net1 = Network(1);
    auto& far0 = StartSimulator({"--count", "2", "--first-id", "100", "--ports", "lan-ipv4"}, 0);
    auto& far1 = StartSimulator({"--count", "2", "--first-id", "200", "--ports", "lan-ipv4"}, 1);
    Collector& on0 = NewCollector();
    Collector& on1 = NewCollector();
    // Network 0's worker ages at every chance; network 1's never in this test.
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, net0.hostAddress, on0.Control(50, 0)), 0);
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, net1.hostAddress, on1.Control(50, 600000)), 0);
    // Network 0's readers come and go each second; one walk that holds all is enough.
    const auto listing = WaitForList([](const Listing& l) { return Includes(l, {101, 200, 201}); }, 10s);
    ASSERT_TRUE(listing);
    EXPECT_STREQ(listing->at(101).lan.ipv4.interfaceAddress, net0.hostAddress.c_str());
    EXPECT_STREQ(listing->at(200).lan.ipv4.interfaceAddress, net1.hostAddress.c_str());

    // Network 1's readers go silent first, then reader 101. Once network 0's
    // worker has aged 101 out, it has run an aging pass that would have taken
    // 200 and 201 as well, had it aged them.
    ASSERT_TRUE(far1.Command("off all"));
    const size_t mark = on0.Count();
    ASSERT_TRUE(far0.Command("off 101"));
    ASSERT_TRUE(on0.WaitFor(KALMO_EVENT_REMOVED, 101, 10s, mark)) << "network 0's worker did not age 101 out";
    EXPECT_TRUE(Includes(ListReaders(), {200, 201}));

    for (const Event& e : on0.Events()) EXPECT_TRUE(e.deviceId == 100 || e.deviceId == 101) << e.deviceId;
    for (const Event& e : on1.Events()) {
        EXPECT_TRUE(e.deviceId == 200 || e.deviceId == 201) << e.deviceId;
        EXPECT_NE(e.event, KALMO_EVENT_REMOVED);
    }
    EXPECT_GT(RequestCount(far0, 1), 0u);
    EXPECT_GT(RequestCount(far1, 1), 0u);
}

// Two readers that share device id 7, one on each network, both answering
// LAN IPv4. The list keeps one record per device id, so what the second
// worker hears depends on whether the second reader's port has the MAC text
// that the record holds: with the same MAC its answer updates the record, and
// the change (its address and its interface) comes as a changed event whose
// block names the interface it came through; with another MAC the merge
// refuses it, silently, for as long as the first reader keeps its entry
// fresh, and only a list that lets the device id go lets the second one in.
TEST_F(WorkerTest, ASecondReaderWithTheSameDeviceIdIsReportedOnlyWhenItsMacMatchesTheRecords) {
    const TestNetwork net0 = Network(0);
    const TestNetwork net1 = Network(1);
    for (const bool sameMac : {true, false}) {
        SCOPED_TRACE(sameMac ? "same MAC" : "another MAC");
        KALMO_ClearReaderList();
        auto& far0 = StartSimulator({"--count", "1", "--first-id", "7", "--ports", "lan-ipv4",
                                     "--base-ip", "10.77.0.10"}, 0);
        auto& far1 = StartSimulator({"--count", "1", "--first-id", "7", "--ports", "lan-ipv4",
                                     "--base-ip", "10.77.1.10"}, 1);
        const std::string otherMac = sameMac ? "02:00:00:00:00:07" : "02:00:00:00:BB:07";
        if (!sameMac) {
            ASSERT_TRUE(far1.Command("set 7 lan.mac=" + otherMac));
        }
        Collector& on0 = NewCollector();
        Collector& on1 = NewCollector();
        ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, net0.hostAddress, on0.Control(50, 600000)), 0);
        ASSERT_TRUE(on0.WaitFor(KALMO_EVENT_NEW, 7, 10s));
        ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, net1.hostAddress, on1.Control(50, 600000)), 0);

        if (sameMac) {
            // Each answer through the other interface changes the record back.
            const auto second = on1.WaitFor(KALMO_EVENT_CHANGED, 7, 10s);
            ASSERT_TRUE(second);
            EXPECT_STREQ(second->record.lan.ipv4.interfaceAddress, net1.hostAddress.c_str());
            EXPECT_STREQ(second->record.lan.ipv4.ipAddress, "10.77.1.10");
            const size_t mark = on0.Count();
            const auto back = on0.WaitFor(KALMO_EVENT_CHANGED, 7, 10s, mark);
            ASSERT_TRUE(back);
            EXPECT_STREQ(back->record.lan.ipv4.interfaceAddress, net0.hostAddress.c_str());
            EXPECT_STREQ(back->record.lan.ipv4.ipAddress, "10.77.0.10");
            EXPECT_EQ(CountEvents(on1.Events(), KALMO_EVENT_NEW, 7), 0u);
        } else {
            // Answered many times, never reported: the record stays the first reader's.
            ASSERT_TRUE(WaitForRequests(far1, 1, 10, 10s));
            EXPECT_EQ(on1.Count(), 0u);
            const Listing held = ListReaders();
            ASSERT_EQ(held.count(7), 1u);
            EXPECT_STREQ(held.at(7).lan.macAddress, "02:00:00:00:00:07");
            EXPECT_STREQ(held.at(7).lan.ipv4.interfaceAddress, net0.hostAddress.c_str());
            // Once the list lets the device id go, the second reader is new,
            // and then the first one is the one refused.
            ASSERT_TRUE(far0.Command("off 7"));
            ASSERT_TRUE(WaitForRequests(far0, 1, 1, 10s));
            KALMO_ClearReaderList();
            const auto added = on1.WaitFor(KALMO_EVENT_NEW, 7, 10s);
            ASSERT_TRUE(added);
            EXPECT_STREQ(added->record.lan.macAddress, otherMac.c_str());
            EXPECT_STREQ(added->record.lan.ipv4.interfaceAddress, net1.hostAddress.c_str());
            const size_t mark = on0.Count();
            ASSERT_TRUE(far0.Command("on 7"));
            ASSERT_TRUE(WaitForRequests(far0, 1, 10, 10s));
            EXPECT_EQ(on0.Count(), mark);
        }
        ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, net0.hostAddress), 0);
        ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, net1.hostAddress), 0);
        EXPECT_EQ(far0.Stop(), 0);
        EXPECT_EQ(far1.Stop(), 0);
    }
}

// A worker started with an empty interface text (possible for the IPv6 port
// types) ages and purges only readers that hold its block with an empty
// interface text. LAN-only readers of another worker, silent and kept by their
// own worker's long time-out, are neither aged out nor purged by it, nor by
// mode 3 for that pair before it was ever started.
TEST_F(WorkerTest, WorkerWithAnEmptyInterfaceTextLeavesOtherWorkersReadersAlone) {
    auto& lan = StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    auto& wlan6 = StartSimulator({"--count", "1", "--first-id", "9", "--ports", "wlan-ipv6"});
    Collector& lanEvents = NewCollector();
    Collector& emptyEvents = NewCollector();
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, lanEvents.Control(50, 600000)), 0);
    ASSERT_TRUE(WaitForList([](const Listing& l) { return Includes(l, {1, 2}); }, 10s));
    ASSERT_TRUE(lan.Command("off all"));

    EXPECT_EQ(Stop(KALMO_PORT_WLAN_IPV6, ""), 0);
    EXPECT_TRUE(Includes(ListReaders(), {1, 2})) << "mode 3 for a pair never started purged other readers";

    ASSERT_EQ(Start(KALMO_PORT_WLAN_IPV6, "", emptyEvents.Control(50, 0)), 0);
    const auto added = emptyEvents.WaitFor(KALMO_EVENT_NEW, 9, 10s);
    ASSERT_TRUE(added);
    EXPECT_STREQ(added->record.wlan.ipv6.interfaceAddress, "");
    // Readers 1 and 2 went silent before reader 9: the aging pass that takes 9
    // would have taken them too, had it matched them.
    ASSERT_TRUE(wlan6.Command("off 9"));
    ASSERT_TRUE(emptyEvents.WaitFor(KALMO_EVENT_REMOVED, 9, 10s)) << "the worker never aged its own reader out";
    EXPECT_TRUE(Includes(ListReaders(), {1, 2}));

    EXPECT_EQ(Stop(KALMO_PORT_WLAN_IPV6, ""), 0);
    EXPECT_TRUE(Includes(ListReaders(), {1, 2})) << "mode 3 for the empty text purged other readers";
    for (const Collector* events : {&lanEvents, &emptyEvents}) {
        for (const Event& e : events->Events()) {
            EXPECT_FALSE(e.event == KALMO_EVENT_REMOVED && (e.deviceId == 1 || e.deviceId == 2)) << e.deviceId;
        }
    }
}

// ---- aging ------------------------------------------------------------------

class WorkerAging : public WorkerTest, public ::testing::WithParamInterface<uint32_t> {};

// Reader 1 keeps answering, reader 2 falls silent. The aging pass removes a
// reader in the first second after its last answer's second plus the whole
// seconds of timeout, seconds of the monotonic clock, whose boundaries need
// not fall on the wall clock's: so a removal comes more than the whole seconds
// after the last answer and at most one second (and a pass) later than that.
// The last answer lies within its lastSeen's wall second, and for the silent
// reader within a cycle of its falling silent.
TEST_P(WorkerAging, SilentReaderGoesInTheSecondAfterItsWholeSecondsAndAnAnsweringOneStays) {
    const uint32_t timeout = GetParam();
    const int64_t wholeSeconds = timeout / 1000;
    constexpr uint32_t kCycle = 50;
    const double pass = (kCycle + kAnswerSlackMs) / 1000.0 + 0.3;  // a pass and a pause, with slack
    auto& sim = StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, events.Control(kCycle, timeout)), 0);
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 1, 10s));
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 2, 10s));

    ASSERT_TRUE(sim.Command("off 2"));
    const double silentFrom = WallNow();
    const size_t mark = events.Count();
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_REMOVED, 2, std::chrono::seconds(wholeSeconds + 10), mark))
        << "reader 2 was never removed";
    ASSERT_TRUE(WaitForList([](const Listing& l) { return Excludes(l, {2}); }, 5s));

    int reader1Removals = 0;
    for (const Event& e : events.Events()) {
        if (e.event != KALMO_EVENT_REMOVED) continue;
        SCOPED_TRACE("removal of reader " + std::to_string(e.deviceId));
        const double lastSeen = static_cast<double>(e.record.lastSeen);
        EXPECT_GT(e.wallSeconds, lastSeen + static_cast<double>(wholeSeconds))
            << "removed too early: last seen " << e.record.lastSeen;
        EXPECT_LT(e.wallSeconds, lastSeen + static_cast<double>(wholeSeconds) + 2.0 + pass)
            << "removed a second late or more: last seen " << e.record.lastSeen;
        if (e.deviceId == 1) ++reader1Removals;
    }
    const auto all = events.Events();
    const auto last = std::find_if(all.rbegin(), all.rend(),
                                   [](const Event& e) { return e.event == KALMO_EVENT_REMOVED && e.deviceId == 2; });
    ASSERT_NE(last, all.rend());
    EXPECT_GT(last->wallSeconds - silentFrom, static_cast<double>(wholeSeconds) - pass);
    EXPECT_LT(last->wallSeconds - silentFrom, static_cast<double>(wholeSeconds) + 1.0 + pass);

    if (wholeSeconds >= 1) {
        // Reader 1 answered in every pass: it stayed, also while the silent one
        // aged for longer than the time-out.
        EXPECT_EQ(reader1Removals, 0);
        const Listing listing = ListReaders();
        ASSERT_TRUE(Includes(listing, {1}));
        EXPECT_GE(static_cast<double>(listing.at(1).lastSeen), WallNow() - 2.0);
    }
}

// 0 and anything below 1000 count as no second; 1999 as one.
INSTANTIATE_TEST_SUITE_P(WorkerTimeouts, WorkerAging, ::testing::Values(0u, 999u, 1000u, 1999u, 2000u, 3000u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "Timeout" + std::to_string(param.param);
                         });

// ---- answers with texts -----------------------------------------------------

// Every IPv4 answer a reader can send, up to both texts at 255 characters and
// the reader-type extension (544 bytes), is decoded and merged; a 545-byte
// datagram, sent after them, is not.
TEST_F(WorkerTest, Ipv4AnswersWithTextsUpTo544BytesAreDecodedAndLongerOnesAreNotMerged) {
    const std::string a127(127, 'a'), b127(127, 'b'), c126(126, 'c'), d126(126, 'd'), e255(255, 'e'),
        f128(128, 'f'), g255(255, 'g');
    const fs::path fleet = fs::path(::testing::TempDir()) / ("worker-texts-" + std::to_string(::getpid()) + ".fleet");
    {
        std::ofstream out(fleet);
        out << "id=1 ports=lan-ipv4 lan-ipv4.text1=\"\"\n"                                       // 31 bytes
            << "id=2 ports=lan-ipv4 lan-ipv4.text1=\"front door\" lan-ipv4.text2=hall\n"        // 46
            << "id=3 ports=lan-ipv4 lan-ipv4.text1=" << a127 << " lan-ipv4.text2=" << b127 << "\n"  // 286
            << "id=4 type=0x0123 ports=lan-ipv4 lan-ipv4.text1=" << c126 << " lan-ipv4.text2=" << d126
            << "\n"                                                                            // 286 with the type
            << "id=5 ports=lan-ipv4 lan-ipv4.text2=" << e255 << "\n"                             // 286
            << "id=6 ports=lan-ipv4 lan-ipv4.text1=" << f128 << " lan-ipv4.text2=" << b127 << "\n"  // 287
            << "id=7 type=0xFF42 ports=lan-ipv4 lan-ipv4.text1=" << e255 << " lan-ipv4.text2=" << g255
            << "\n";                                                                           // 544
    }
    auto& sim = StartSimulator({"--fleet", fleet.string(), "--odd-at", "last", "--bad-length", "545"});
    fs::remove(fleet);

    // The lengths, as a plain socket receives them.
    {
        RawSocket probe;
        probe.SendRequest(1);
        std::vector<size_t> lengths;
        for (const auto& answer : probe.ReceiveAll()) lengths.push_back(answer.bytes.size());
        ASSERT_EQ(lengths, (std::vector<size_t>{31, 46, 286, 286, 286, 287, 544, 545}));
    }

    Collector& events = NewCollector();
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, events.Control(50, 60000)), 0);
    for (const uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, id, 10s)) << id;
    ASSERT_TRUE(WaitForRequests(sim, 1, 3, 10s));

    struct Expected {
        uint32_t id;
        std::string text1, text2;
        uint32_t readerType;
    };
    const Expected expected[] = {
        {1, "", "", 1},       {2, "front door", "hall", 1}, {3, a127, b127, 1},        {4, c126, d126, 0x0123},
        {5, "", e255, 1},     {6, f128, b127, 1},           {7, e255, g255, 0xFF42},
    };
    const Listing listing = ListReaders();
    EXPECT_EQ(Ids(listing), (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7})) << "the 545-byte datagram must not be merged";
    const auto all = events.Events();
    for (const Expected& x : expected) {
        SCOPED_TRACE("reader " + std::to_string(x.id));
        const auto added = std::find_if(all.begin(), all.end(),
                                        [&](const Event& e) { return e.event == KALMO_EVENT_NEW && e.deviceId == x.id; });
        ASSERT_NE(added, all.end());
        ASSERT_EQ(listing.count(x.id), 1u);
        for (const _KALMO_READER_ITEM* record : {&listing.at(x.id), &added->record}) {
            EXPECT_EQ(std::string(record->lan.ipv4.text1), x.text1);
            EXPECT_EQ(std::string(record->lan.ipv4.text2), x.text2);
            EXPECT_EQ(record->readerType, x.readerType);
            EXPECT_STREQ(record->lan.ipv4.ipAddress, ("192.168.10." + std::to_string(9 + x.id)).c_str());
        }
    }
    for (const Event& e : all) EXPECT_LE(e.deviceId, 7u) << "a datagram that is no answer was merged";
}

// ---- stray datagrams ---------------------------------------------------------

// Sends junk to one UDP port on 127.0.0.1 every few milliseconds until stopped:
// unknown types, lengths that no answer type has, a non-zero byte 1.
class JunkStream {
public:
    explicit JunkStream(uint16_t port) : thread_([this, port] { Run(port); }) {}
    ~JunkStream() {
        stop_ = true;
        thread_.join();
    }
    JunkStream(const JunkStream&) = delete;
    JunkStream& operator=(const JunkStream&) = delete;

    size_t sent() const { return sent_; }

private:
    void Run(uint16_t port) {
#ifdef _WIN32
        // Winsock is started: the fixture's link to the simulator broker uses it.
        const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd == INVALID_SOCKET) return;
#else
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
#endif
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::vector<uint8_t>> kinds = {
            std::vector<uint8_t>(30, 0x00),  // type 0
            std::vector<uint8_t>(66, 0x7F),  // type 127
            std::vector<uint8_t>(10, 0x01),  // type 1, far too short
            std::vector<uint8_t>(65, 0x03),  // type 3, one byte short
            std::vector<uint8_t>(30, 0x01),  // type 1 with byte 1 set
        };
        for (size_t i = 0; !stop_; ++i) {
            const auto& junk = kinds[i % kinds.size()];
#ifdef _WIN32
            const int length = static_cast<int>(junk.size());
            const auto* bytes = reinterpret_cast<const char*>(junk.data());
#else
            const size_t length = junk.size();
            const auto* bytes = junk.data();
#endif
            if (::sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                ++sent_;
            }
            std::this_thread::sleep_for(5ms);
        }
#ifdef _WIN32
        ::closesocket(fd);
#else
        ::close(fd);
#endif
    }

    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

TEST_F(WorkerTest, StrayDatagramsAtTheWorkersSocketNeitherEndNorProlongItsPasses) {
    auto& sim = StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    constexpr uint32_t kCycle = 200;
    constexpr uint32_t kTimeout = 2000;
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, events.Control(kCycle, kTimeout)), 0);
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 1, 10s));
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 2, 10s));

    // The worker's socket is where its requests come from.
    const auto request = sim.WaitForLine("request code=1 ");
    ASSERT_TRUE(request);
    const auto source = Field(*request, "src");
    ASSERT_TRUE(source) << *request;
    const auto colon = source->rfind(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(source->substr(0, colon), kLo);
    const auto port = static_cast<uint16_t>(std::stoul(source->substr(colon + 1)));

    JunkStream junk(port);
    std::this_thread::sleep_for(1s);  // passes under the stream before anyone falls silent
    const size_t mark = events.Count();
    ASSERT_TRUE(sim.Command("off 2"));
    const double silentFrom = WallNow();
    const auto removed = events.WaitFor(KALMO_EVENT_REMOVED, 2, 15s, mark);
    ASSERT_TRUE(removed) << "the silent reader was never removed (" << junk.sent() << " stray datagrams)";
    // Silent from some moment of its second on, it goes in the first aging pass
    // of the second after its last second plus the time-out's: at most a second
    // and one cycle (a pass of 100 ms and the pause) later than the time-out.
    const double limit = kTimeout / 1000.0 + 1.0 + (kAnswerSlackMs + kCycle) / 1000.0;
    EXPECT_LT(removed->wallSeconds - silentFrom, limit + 0.3)
        << "stray datagrams held the worker back: last seen " << removed->record.lastSeen;
    // Beyond the time-out once more: the answering reader stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeout + 1000));
    EXPECT_EQ(CountEvents(events.Events(), KALMO_EVENT_REMOVED, 1u), 0u);
    EXPECT_TRUE(Includes(ListReaders(), {1}));
    EXPECT_EQ(Field(sim.LinesStartingWith("request code=1 ").back(), "src"), source)
        << "the stream went to a socket that the worker no longer has";
    EXPECT_GT(junk.sent(), 500u);
}

// ---- a one-shot discovery beside a worker -----------------------------------

TEST_F(WorkerTest, OneShotDiscoveryEmptiesTheListWithoutRemovalsAndTheWorkerAddsItsReadersAgain) {
    StartSimulator({"--count", "3", "--first-id", "50", "--ports", "wlan-ipv4"});
    StartSimulator({"--count", "2", "--first-id", "60", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    ASSERT_EQ(Start(KALMO_PORT_WLAN_IPV4, kLo, events.Control(50, 60000)), 0);
    for (const uint32_t id : {50u, 51u, 52u}) ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, id, 10s));
    const size_t mark = events.Count();

    // The one-shot asks for LAN readers only: whatever WLAN reader is listed
    // afterwards, the worker put there again.
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_ONCE, KALMO_PORT_LAN_IPV4, 0, kLo, nullptr), 2);
    for (const uint32_t id : {50u, 51u, 52u}) {
        EXPECT_TRUE(events.WaitFor(KALMO_EVENT_NEW, id, 10s, mark)) << "reader " << id << " did not come back as new";
    }
    EXPECT_TRUE(WaitForList([](const Listing& l) { return Includes(l, {50, 51, 52, 60, 61}); }, 10s));
    const auto all = events.Events();
    for (size_t i = mark; i < all.size(); ++i) {
        EXPECT_NE(all[i].event, KALMO_EVENT_REMOVED) << "emptying the list raised event 2 for " << all[i].deviceId;
        EXPECT_EQ(all[i].portType, KALMO_PORT_WLAN_IPV4);
    }
}

// ---- callbacks that query the list ------------------------------------------

TEST_F(WorkerTest, CallbackMayQueryTheListItIsCalledFrom) {
    auto& sim = StartSimulator({"--count", "3", "--first-id", "7", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    events.SetHook([](Event& e, void* data) {
        // The worker holds the reader-list lock here; the queries take it again.
        _KALMO_READER_ITEM copy{};
        e.queryResult = KALMO_GetReader(e.deviceId, &copy);
        e.queryCopyEqual = std::memcmp(&copy, data, sizeof copy) == 0;
        _KALMO_READER_ITEM walk{};
        for (int32_t next = KALMO_GetReader(0, &walk); next != 0 && next != KALMO_NOT_IN_LIST;) {
            const auto id = static_cast<uint32_t>(next);
            next = KALMO_GetReader(id, &walk);
            e.walked.insert(id);
        }
        char text[4096] = {};
        if (KALMO_GetReaderAsString(e.deviceId, "CSV", text, sizeof text) >= 0) e.queryText = text;
        char error[KALMO_ERROR_TEXT_SIZE] = {};
        if (KALMO_GetErrorText(KALMO_ERR_WORKER_RUNNING, error) != 0 || KALMO_GetDLLVersion() == nullptr) {
            e.queryText = "other queries failed";
        }
    });
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, events.Control(50, 1000)), 0);
    for (const uint32_t id : {7u, 8u, 9u}) ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, id, 10s));
    ASSERT_TRUE(sim.Command("set 8 lan-ipv4.ip=10.8.8.8"));
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_CHANGED, 8, 10s));
    ASSERT_TRUE(sim.Command("off 9"));
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_REMOVED, 9, 10s));

    for (const Event& e : events.Events()) {
        SCOPED_TRACE("event " + std::to_string(e.event) + " about " + std::to_string(e.deviceId));
        if (e.event == KALMO_EVENT_REMOVED) continue;  // that it returned at all is the point
        // The reader is listed when event 1 or 3 is delivered, as the callback got it.
        EXPECT_GE(e.queryResult, 0);
        EXPECT_TRUE(e.queryCopyEqual);
        EXPECT_EQ(e.walked.count(e.deviceId), 1u);
        EXPECT_TRUE(Contains(e.queryText, ";device-id=" + std::to_string(e.deviceId) + ";")) << e.queryText;
    }
}

#ifndef _WIN32
// Not under wine: Windows has no descriptor limit that could keep a thread from
// its socket, nor a thread limit, and unloading there has a test of its own.

// ---- a worker without a socket ----------------------------------------------------

// The "Threads:" line of /proc/self/status, read through a descriptor opened
// beforehand: none can be opened while the descriptors are used up.
size_t ThreadCount(int statusFd) {
    char text[4096] = {};
    const ssize_t n = ::pread(statusFd, text, sizeof text - 1, 0);
    const char* line = n > 0 ? std::strstr(text, "\nThreads:") : nullptr;
    return line == nullptr ? 0 : std::strtoul(line + std::strlen("\nThreads:"), nullptr, 10);
}

TEST_F(WorkerTest, WorkerThatCannotOpenItsSocketStaysStartingUntilMode3) {
#ifdef KALMO_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own to check "
                    "the new thread, and reports falsely when none is left";
#endif
    StartSimulator({"--count", "1", "--first-id", "40", "--ports", "lan-ipv4"});
    Collector& events = NewCollector();
    const _KALMO_DISCOVERY_CONTROL control = events.Control(50, 60000);
    // Once through with descriptors to spare: the contrast for what follows.
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, control), 0);
    ASSERT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 40, 10s));
    ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
    const size_t mark = events.Count();

    const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(status, 0);
    const size_t threadsBefore = ThreadCount(status);
    ASSERT_GT(threadsBefore, 0u);

    // No descriptor left: the thread starts, cannot make its socket and ends.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    const rlimit exhausted{static_cast<rlim_t>(probe), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    const int32_t started = Start(KALMO_PORT_LAN_IPV4, kLo, control);
    const auto deadline = Clock::now() + 10s;
    while (ThreadCount(status) > threadsBefore && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const bool threadEnded = ThreadCount(status) == threadsBefore;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ::close(status);
    ASSERT_EQ(started, 0) << "the thread itself could be created";
    ASSERT_TRUE(threadEnded) << "the worker thread did not end without its socket";

    // Its ended thread keeps the pair in the starting state: refused with -1481,
    // also now that a socket could be made, until mode 3.
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &control),
              KALMO_ERR_WORKER_START);
    EXPECT_EQ(events.Count(), mark);
    EXPECT_TRUE(ListReaders().empty());
    ASSERT_EQ(Stop(KALMO_PORT_LAN_IPV4, kLo), 0);
    ASSERT_EQ(Start(KALMO_PORT_LAN_IPV4, kLo, control), 0);
    EXPECT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 40, 10s, mark));
}

// ---- child processes ----------------------------------------------------------

struct ChildRun {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string err;
};

// Runs this test binary again in the given role, in this namespace, and
// collects its standard error.
ChildRun RunChild(const std::string& role, std::chrono::seconds limit) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, kChildRoleVariable, std::strlen(kChildRoleVariable)) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string(kChildRoleVariable) + "=" + role);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = self;
    char* argv[] = {arg0.data(), nullptr};

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    ChildRun run;
    if (spawned != 0) {
        ::close(err[0]);
        run.err = std::string("posix_spawn: ") + std::strerror(spawned);
        return run;
    }
    const auto deadline = Clock::now() + limit;
    pollfd fd{err[0], POLLIN, 0};
    while (Clock::now() < deadline) {
        if (::poll(&fd, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.err += "\n(killed after the time-out)";
            return run;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(WorkerTest, UnloadingTheLibraryWhileWorkersCallBackStopsThemAllAndReallyUnloads) {
    // The same readers on lo and on the host end of network 0: a reader heard
    // through two interfaces changes its interface address at every merge, so
    // events 3 keep coming as long as the workers run.
    const TestNetwork net0 = Network(0);
    StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4,wlan-ipv4"});
    StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4,wlan-ipv4", "--interface",
                    net0.hostAddress});
    const ChildRun run = RunChild("unload", 60s);
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(WorkerTest, WorkerWhoseThreadCannotBeCreatedIsRefusedWith1481AndStaysIdle) {
    const ChildRun run = RunChild("no-thread", 60s);
    if (run.status == kChildSkipped) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
}

// The process ends while workers call back: exit() inside a callback of the
// only worker, inside a callback while a second worker waits for the reader
// list, and on the host's thread. Each must end at once with its own status;
// the child checks, after the engine has gone, that no callback came since.
constexpr int kExitStatus = 42;

TEST_F(WorkerTest, ExitInsideACallbackOrOnTheHostsThreadEndsPromptlyWithItsStatus) {
    // As for the unload: readers heard through two interfaces keep events 3 coming.
    const TestNetwork net0 = Network(0);
    StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4"});
    StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4", "--interface", net0.hostAddress});
    for (const char* role : {"exit-in-callback-one-worker", "exit-in-callback-two-workers", "exit-on-host-thread"}) {
        SCOPED_TRACE(role);
        const auto begin = Clock::now();
        const ChildRun run = RunChild(role, 60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        EXPECT_EQ(run.status, kExitStatus) << run.err;
        EXPECT_FALSE(Contains(run.err, "terminate called")) << run.err;
        EXPECT_TRUE(Contains(run.err, "ended ")) << run.err;
        // Loading, starting and the first callbacks take well under a second.
        EXPECT_LT(took, 15s) << run.err;
    }
}

// ---- the child roles ------------------------------------------------------------

// Prints why the child failed and gives its exit status.
int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    return 1;
}

std::atomic<int> unloadCalls{0};
std::atomic<int> unloadInside{0};

void KALMO_CALL CountAndLinger(uintptr_t, int32_t, uint32_t, void*) {
    ++unloadInside;
    ++unloadCalls;
    std::this_thread::sleep_for(2ms);  // callbacks are in flight when the unload begins
    --unloadInside;
}

// dlopen()s a copy of the library, so that this process gets a second engine
// of its own; starts workers whose callbacks keep firing; dlclose()s it while
// they do; then no callback may ever arrive, and the copy must be gone.
int UnloadChild() {
    ::alarm(40);  // a hanging unload ends the child with SIGALRM
    if (!netns::IsPrivateNetworkNamespace().isPrivate) return Fail("not in a private network namespace");
    const char* net0 = std::getenv("KALMO_NET0_HOST");
    if (net0 == nullptr) return Fail("KALMO_NET0_HOST is not set");
    std::string directory = (fs::temp_directory_path() / "kalmo-unload-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) return Fail("mkdtemp: %s", std::strerror(errno));
    struct RemoveOnReturn {
        std::string path;
        ~RemoveOnReturn() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeDirectory{directory};
    const fs::path copy = fs::path(directory) / "libkalmo-copy.so";
    std::error_code error;
    fs::copy_file(KALMO_LIBRARY_PATH, copy, error);
    if (error) return Fail("copying the library: %s", error.message().c_str());

    void* library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail("dlopen: %s", ::dlerror());
    const auto discover = reinterpret_cast<decltype(&KALMO_Discover)>(::dlsym(library, "KALMO_Discover"));
    if (discover == nullptr) return Fail("KALMO_Discover not exported");

    const std::string failure = nettest::StartCallingWorkers(discover, net0, &CountAndLinger);
    if (!failure.empty()) return Fail("%s", failure.c_str());
    const auto deadline = Clock::now() + 20s;
    while (unloadCalls < 200) {
        if (Clock::now() > deadline) return Fail("only %d callbacks in 20 s", unloadCalls.load());
        std::this_thread::sleep_for(5ms);
    }
    // Unload while a callback runs, if one can be caught in flight.
    for (auto until = Clock::now() + 2s; unloadInside == 0 && Clock::now() < until;) std::this_thread::yield();
    const int inFlight = unloadInside.load();
    if (::dlclose(library) != 0) return Fail("dlclose: %s", ::dlerror());
    const int callsAtUnload = unloadCalls.load();
    if (unloadInside != 0) return Fail("a callback was still running after dlclose returned");
    // A fixed wait is the point here: nothing may arrive within it.
    std::this_thread::sleep_for(1s);
    if (unloadCalls != callsAtUnload) {
        return Fail("%d callbacks after dlclose returned", unloadCalls.load() - callsAtUnload);
    }
    if (::dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        return Fail("the library stayed loaded after dlclose, so its engine was never destroyed");
    }
    std::fprintf(stderr, "%d callbacks before the unload, %d in flight as it began\n", callsAtUnload, inFlight);
    return 0;
}

// As an unprivileged user limited to the processes it has, no thread can be
// created: mode 2 must say -1481 and leave the worker idle, so that it starts
// once threads can be made again.
int NoThreadChild() {
    ::alarm(40);
    if (!netns::IsPrivateNetworkNamespace().isPrivate) return Fail("not in a private network namespace");
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root to switch to an unprivileged user (the thread limit does not bind root)");
        return kChildSkipped;
    }
    // Whatever the runtime starts threads for, let it start them now.
    std::thread([] {}).join();
    constexpr uid_t kUnprivileged = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0) {
        std::fprintf(stderr, "cannot switch to user %u: %s", kUnprivileged, std::strerror(errno));
        return kChildSkipped;
    }
    rlimit original{};
    ::getrlimit(RLIMIT_NPROC, &original);
    const rlimit none{1, original.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return Fail("setrlimit: %s", std::strerror(errno));
    pthread_t probe;
    if (::pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        ::pthread_join(probe, nullptr);
        std::fprintf(stderr, "the process limit does not keep threads from being created here");
        return kChildSkipped;
    }

    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    control.cycleTime = 50;
    control.timeout = 60000;
    control.callback = [](uintptr_t, int32_t, uint32_t, void*) {};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const int32_t result = KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &control);
        if (result != KALMO_ERR_WORKER_START) return Fail("mode 2 without threads, attempt %d: %d", attempt, result);
    }
    if (::setrlimit(RLIMIT_NPROC, &original) != 0) return Fail("setrlimit back: %s", std::strerror(errno));
    const int32_t started = KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &control);
    if (started != 0) return Fail("mode 2 once threads can be made again: %d (the worker did not stay idle)", started);
    const int32_t stopped = KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, nullptr);
    if (stopped != 0) return Fail("mode 3: %d", stopped);
    return 0;
}

// ---- ending the process while workers run -------------------------------------

enum class ExitWhere { kOnlyWorker, kOneOfTwoWorkers, kHostThread };

ExitWhere exitWhere = ExitWhere::kOnlyWorker;
constexpr uintptr_t kExitingWorker = 1;
std::atomic<int> exitCallbacks{0};
std::atomic<bool> exitBegun{false};
std::atomic<bool> exitEngineGone{false};
std::atomic<int> callbacksAfterEngineGone{0};
std::atomic<int64_t> exitCalledAtMs{0};
char exitCopyDirectory[256] = {};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void EndProcess() {
    exitCalledAtMs = SteadyMs();
    std::exit(kExitStatus);
}

void ExitingCallback(uintptr_t userData, int32_t, uint32_t, void*) {
    if (exitEngineGone) ++callbacksAfterEngineGone;
    ++exitCallbacks;
    if (exitWhere == ExitWhere::kHostThread || userData != kExitingWorker || exitBegun.exchange(true)) return;
    if (exitWhere == ExitWhere::kOneOfTwoWorkers) {
        // Long enough for the other worker to be waiting for the reader-list
        // lock, which this thread holds.
        std::this_thread::sleep_for(300ms);
    }
    EndProcess();
}

// Registered before the library copy is loaded, so it runs after the copy's
// engine has ended: from then on no callback may arrive.
void AfterTheEngine() {
    exitEngineGone = true;
    const int64_t endedAfter = SteadyMs() - exitCalledAtMs;
    std::error_code ignored;
    fs::remove_all(exitCopyDirectory, ignored);
    std::this_thread::sleep_for(300ms);
    if (callbacksAfterEngineGone != 0) {
        std::fprintf(stderr, "%d callbacks after the engine had ended\n", callbacksAfterEngineGone.load());
        std::_Exit(1);
    }
    std::fprintf(stderr, "ended %lld ms after exit(), %d callbacks\n", static_cast<long long>(endedAfter),
                 exitCallbacks.load());
    if (endedAfter > 3000) std::_Exit(1);
}

// Loads a copy of the library (an engine of its own, created after this
// process's atexit handler), starts workers whose callbacks keep firing and
// ends the process where exitWhere says.
int ExitChild(ExitWhere where) {
    ::alarm(40);  // a hang ends the child with SIGALRM
    exitWhere = where;
    if (!netns::IsPrivateNetworkNamespace().isPrivate) return Fail("not in a private network namespace");
    const char* net0 = std::getenv("KALMO_NET0_HOST");
    if (net0 == nullptr) return Fail("KALMO_NET0_HOST is not set");
    std::string directory = (fs::temp_directory_path() / "kalmo-exit-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) return Fail("mkdtemp: %s", std::strerror(errno));
    std::snprintf(exitCopyDirectory, sizeof exitCopyDirectory, "%s", directory.c_str());
    if (std::atexit(&AfterTheEngine) != 0) return Fail("atexit failed");
    const fs::path copy = fs::path(directory) / "libkalmo-copy.so";
    std::error_code error;
    fs::copy_file(KALMO_LIBRARY_PATH, copy, error);
    if (error) return Fail("copying the library: %s", error.message().c_str());
    void* library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail("dlopen: %s", ::dlerror());
    const auto discover = reinterpret_cast<decltype(&KALMO_Discover)>(::dlsym(library, "KALMO_Discover"));
    if (discover == nullptr) return Fail("KALMO_Discover not exported");

    const char* addresses[] = {kLo, net0};
    const int workers = where == ExitWhere::kOnlyWorker ? 1 : 2;
    for (int i = 0; i < workers; ++i) {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = KALMO_CALLBACK_RECORD;
        control.userData = kExitingWorker + static_cast<uintptr_t>(i);
        control.cycleTime = 0;
        control.timeout = 60000;
        control.callback = &ExitingCallback;
        const int32_t started = discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, addresses[i], &control);
        if (started != 0) return Fail("mode 2 on %s: %d", addresses[i], started);
    }
    const auto deadline = Clock::now() + 20s;
    while (where != ExitWhere::kHostThread || exitCallbacks < 100) {
        if (Clock::now() > deadline) return Fail("only %d callbacks in 20 s", exitCallbacks.load());
        std::this_thread::sleep_for(5ms);
    }
    EndProcess();
}

// Runs a child role before main, when the variable names one. exit(), not
// _exit(): the sanitizers report at exit.
[[maybe_unused]] const bool childRoleRan = [] {
    const char* role = std::getenv(kChildRoleVariable);
    if (role == nullptr) return false;
    if (std::strcmp(role, "unload") == 0) std::exit(UnloadChild());
    if (std::strcmp(role, "no-thread") == 0) std::exit(NoThreadChild());
    if (std::strcmp(role, "exit-in-callback-one-worker") == 0) std::exit(ExitChild(ExitWhere::kOnlyWorker));
    if (std::strcmp(role, "exit-in-callback-two-workers") == 0) std::exit(ExitChild(ExitWhere::kOneOfTwoWorkers));
    if (std::strcmp(role, "exit-on-host-thread") == 0) std::exit(ExitChild(ExitWhere::kHostThread));
    std::exit(Fail("unknown child role %s", role));
}();

#endif  // !_WIN32

}  // namespace
}  // namespace kalmo::nettest
