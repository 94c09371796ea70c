// kalmo watch end to end: events as readers come, change and go, the line
// forms, and a clean end on SIGINT, SIGTERM, --duration and a closed pipe.
#include <sys/stat.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

// The JSON lines of a watch so far; every line must parse.
std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    std::string complete = out.substr(0, out.rfind('\n') + 1);
    for (const std::string& line : Lines(complete)) {
        events.push_back(json::parse(line));
    }
    return events;
}

bool Has(const std::string& out, const std::string& event, uint32_t id) {
    for (const json& e : Events(out)) {
        if (e["event"] == event && e["deviceId"] == id) return true;
    }
    return false;
}

TEST_F(CliTest, WatchReportsNewChangedAndRemovedReadersAndStopsOnSigint) {
    StartStandardFleets();
    Child watch({ToolPath(), "watch", "-o", "json", "--cycle", "200", "--timeout", "1000",
                 "--verbose"});
    ASSERT_TRUE(watch.ReadUntil(
        [](const std::string& out) {
            for (uint32_t id : {1001u, 1002u, 1003u, 2001u, 2002u}) {
                if (!Has(out, "new", id)) return false;
            }
            return true;
        },
        5s))
        << watch.out << watch.err;

    // A reader switched off is removed once the time-out has passed.
    fleets_[0]->Control("off 1002");
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return Has(out, "removed", 1002); },
                                6s))
        << watch.out;
    // A reader whose address changes is reported with what changed.
    fleets_[1]->Control("set 2002 lan-ipv4.ip=10.77.1.99");
    auto moved = [](const json& e) {
        return e["event"] == "changed" && e["deviceId"] == 2002 &&
               e["reader"]["lan"]["ipv4"]["ipAddress"] == "10.77.1.99";
    };
    ASSERT_TRUE(watch.ReadUntil(
        [&](const std::string& out) {
            for (const json& e : Events(out)) {
                if (moved(e)) return true;
            }
            return false;
        },
        5s))
        << watch.out;

    kill(watch.Pid(), SIGINT);
    ASSERT_EQ(watch.Wait(5s), 0) << watch.err;

    std::vector<json> events = Events(watch.out);
    for (const json& e : events) {
        EXPECT_TRUE(e.contains("time")) << e;
        EXPECT_EQ(e["deviceId"], e["reader"]["deviceId"]);
        if (e["event"] == "removed") {
            EXPECT_EQ(e["deviceId"], 1002) << "only 1002 went silent: " << e;
        }
        if (moved(e)) {
            EXPECT_EQ(e["portType"], "lan-ipv4");
            EXPECT_EQ(e["changes"], json::array({"lan-ipv4 address 10.77.1.11 -> 10.77.1.99"}));
        }
    }
    // The removal names the port type of the worker that aged it out, and
    // carries the reader as it was.
    for (const json& e : events) {
        if (e["event"] == "removed") {
            EXPECT_EQ(e["reader"]["lan"]["ipv4"]["ipAddress"], "10.77.0.11");
        }
    }

    // Every one of the eight workers was started and stopped, and the
    // process was down to its main thread before it ended.
    EXPECT_EQ(CountLines(watch.err, "kalmo: started worker "), 8) << watch.err;
    EXPECT_EQ(CountLines(watch.err, "kalmo: stopped worker "), 8) << watch.err;
    std::size_t at = watch.err.find("kalmo: 8 workers stopped; threads: ");
    ASSERT_NE(at, std::string::npos) << watch.err;
    unsigned threadsBefore = 0;
    unsigned threadsNow = 0;
    ASSERT_EQ(std::sscanf(watch.err.c_str() + at,
                          "kalmo: 8 workers stopped; threads: %u before they started, %u now",
                          &threadsBefore, &threadsNow),
              2)
        << watch.err;
    EXPECT_GE(threadsBefore, 1u);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer starts a background thread of its own with the
    // first thread the library creates.
    EXPECT_LE(threadsNow, threadsBefore + 1) << "a worker thread outlived its stop";
#else
    EXPECT_EQ(threadsNow, threadsBefore) << "a worker thread outlived its stop";
#endif

    // Nothing asks any more.
    std::string before = fleets_[0]->Log() + fleets_[1]->Log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountLines(fleets_[0]->Log() + fleets_[1]->Log(), "request "),
              CountLines(before, "request "));
}

TEST_F(CliTest, WatchLineFormsAndItsOtherWaysToEnd) {
    StartStandardFleets();
    // --duration ends the watch by itself. CSV: a header, one row per event.
    Result csv = RunKalmo({"watch", "-o", "csv", "-t", "lan-ipv4", "--duration", "1200"}, 10s);
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> lines = Lines(csv.out);
    ASSERT_EQ(lines.size(), 6u) << csv.out;
    EXPECT_EQ(lines[0], "time,event,port-type,port-types,device-id,mac,address,via,name,details\r");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find("Z,new,lan-ipv4,lan-ipv4,"), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[1].find(",1001,02:00:00:00:03:E9,10.77.0.10,10.77.0.1,door-0,"),
              std::string::npos)
        << lines[1];

    // The library's CSV form, with the event before it.
    Result library = RunKalmo({"watch", "-o", "library-csv", "-i", "10.77.1.1", "-t", "lan-ipv4",
                               "--duration", "1000"},
                              10s);
    ASSERT_EQ(library.status, 0) << library.err;
    lines = Lines(library.out);
    ASSERT_EQ(lines.size(), 2u) << library.out;
    EXPECT_NE(lines[0].find(";event=new;port-type=lan-ipv4;reader-type=01;device-id=2001;"),
              std::string::npos)
        << lines[0];

    // XML: one document, each event an element around the library's form.
    Result xml = RunKalmo({"watch", "-o", "xml", "-i", "10.77.1.1", "-t", "lan-ipv4",
                           "--duration", "1000"},
                          10s);
    ASSERT_EQ(xml.status, 0) << xml.err;
    lines = Lines(xml.out);
    ASSERT_GE(lines.size(), 3u) << xml.out;
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(lines[1], "<events>");
    EXPECT_EQ(lines.back(), "</events>");
    EXPECT_EQ(CountLines(xml.out, "<event time=\""), 2) << xml.out;
    EXPECT_EQ(CountLines(xml.out, "<ZOTE>"), 2);
    EXPECT_EQ(CountLines(xml.out, "</event>"), 2);

    // Table: a heading, then one line per event.
    Result table = RunKalmo({"watch", "-o", "table", "-i", "10.77.1.1", "-t", "lan-ipv4",
                             "--duration", "1000"},
                            10s);
    ASSERT_EQ(table.status, 0) << table.err;
    lines = Lines(table.out);
    ASSERT_EQ(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[0].rfind("TIME                     EVENT    PORT-TYPE  DEVICE-ID", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[1].find("  new      lan-ipv4   2001        10.77.1.10          10.77.1.1"),
              std::string::npos)
        << lines[0];

    // SIGTERM ends it like SIGINT.
    Child term({ToolPath(), "watch", "-o", "json", "-t", "lan-ipv4"});
    ASSERT_TRUE(term.ReadUntil([](const std::string& out) { return Has(out, "new", 2002); }, 5s));
    kill(term.Pid(), SIGTERM);
    EXPECT_EQ(term.Wait(5s), 0) << term.err;
}

TEST_F(CliTest, WatchEndsQuietlyWhenItsOutputIsClosed) {
    StartStandardFleets();
    // As in `kalmo watch | head -1`: the reader of the pipe goes away.
    Child watch({ToolPath(), "watch", "-o", "json", "--cycle", "100", "--timeout", "1000"});
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return !out.empty(); }, 5s));
    watch.CloseOutput();
    // The next event cannot be written; a reader switched off makes sure one comes.
    fleets_[1]->Control("off 2001");
    EXPECT_EQ(watch.Wait(8s), 0) << watch.err;
    EXPECT_EQ(watch.err, "");
}

// The events of one kind and device id seen through one local interface.
int Count(const std::string& out, const std::string& event, uint32_t id, const std::string& via) {
    int n = 0;
    for (const json& e : Events(out)) {
        if (e["event"] == event && e["deviceId"] == id && e["via"] == via) ++n;
    }
    return n;
}

// Reads until standard error holds text; false when it did not come in time.
bool ErrorsShow(Child& child, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (child.err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        child.Pump(50ms);
    }
    return true;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST_F(CliTest, WatchFollowsInterfacesThatComeAndGo) {
    StartStandardFleets();
    // Network 1 has no address on the tool's side yet. The time-out is long:
    // any removal here comes from an interface that went, not from aging.
    ASSERT_EQ(Shell("ip addr del 10.77.1.1/24 dev kalmo1a"), 0);
    const std::vector<std::string> common{"watch", "-o", "json", "-t", "lan-ipv4", "--cycle", "200",
                                          "--timeout", "60000", "-v"};
    std::vector<std::string> all{ToolPath()};
    all.insert(all.end(), common.begin(), common.end());
    Child watch(all);
    ASSERT_TRUE(watch.ReadUntil(
        [](const std::string& out) {
            return Has(out, "new", 1001) && Has(out, "new", 1002) && Has(out, "new", 1003);
        },
        5s))
        << watch.out << watch.err;

    // An address that comes gets its workers and its readers.
    ASSERT_EQ(Shell("ip addr add 10.77.1.1/24 dev kalmo1a"), 0);
    EXPECT_TRUE(ErrorsShow(watch, "kalmo: interface kalmo1a (10.77.1.1) is up: its workers start\n", 5s))
        << watch.err;
    EXPECT_TRUE(ErrorsShow(watch, "kalmo: started worker 10.77.1.1 lan-ipv4\n", 1s)) << watch.err;
    ASSERT_TRUE(watch.ReadUntil(
        [](const std::string& out) {
            return Count(out, "new", 2001, "10.77.1.1") == 1 && Count(out, "new", 2002, "10.77.1.1") == 1;
        },
        5s))
        << watch.out << watch.err;

    // With -i NAME a watch follows that interface to its new address, as
    // the watch of every interface does.
    std::vector<std::string> named{ToolPath()};
    named.insert(named.end(), common.begin(), common.end());
    named.insert(named.end(), {"-i", "kalmo1a"});
    Child one(named);
    // With -i ADDRESS it keeps to that address.
    named.back() = "10.77.1.1";
    Child fixed(named);
    for (Child* w : {&one, &fixed}) {
        ASSERT_TRUE(w->ReadUntil(
            [](const std::string& out) { return Has(out, "new", 2001) && Has(out, "new", 2002); }, 5s))
            << w->out << w->err;
    }
    ASSERT_EQ(Shell("ip addr del 10.77.1.1/24 dev kalmo1a && ip addr add 10.77.1.5/24 dev kalmo1a"), 0);
    for (Child* w : {&watch, &one}) {
        EXPECT_TRUE(ErrorsShow(*w,
                               "kalmo: warning: interface kalmo1a (10.77.1.1) lost its address: its "
                               "workers stop; 2 readers heard through it reported removed\n",
                               5s))
            << w->err;
        EXPECT_TRUE(ErrorsShow(*w, "kalmo: stopped worker 10.77.1.1 lan-ipv4\n", 1s)) << w->err;
        EXPECT_TRUE(ErrorsShow(*w, "kalmo: interface kalmo1a (10.77.1.5) is up: its workers start\n", 5s))
            << w->err;
        ASSERT_TRUE(w->ReadUntil(
            [](const std::string& out) {
                return Count(out, "removed", 2001, "10.77.1.1") == 1 &&
                       Count(out, "removed", 2002, "10.77.1.1") == 1 &&
                       Count(out, "new", 2001, "10.77.1.5") == 1 && Count(out, "new", 2002, "10.77.1.5") == 1;
            },
            5s))
            << w->out << w->err;
    }
    EXPECT_TRUE(ErrorsShow(fixed,
                           "kalmo: warning: interface kalmo1a (10.77.1.1) lost its address: its "
                           "workers stop; 2 readers heard through it reported removed\n",
                           5s))
        << fixed.err;
    fixed.Pump(500ms);
    EXPECT_EQ(fixed.err.find("10.77.1.5"), std::string::npos) << fixed.err;
    EXPECT_EQ(Count(fixed.out, "new", 2001, "10.77.1.5"), 0) << fixed.out;
    kill(fixed.Pid(), SIGINT);
    EXPECT_EQ(fixed.Wait(5s), 0) << fixed.err;
    EXPECT_NE(fixed.err.find("kalmo: 1 worker stopped; threads: "), std::string::npos) << fixed.err;
    for (const json& e : Events(watch.out)) {
        if (e["event"] == "removed") {
            EXPECT_EQ(e["reader"]["lan"]["ipv4"]["interfaceAddress"], "10.77.1.1") << e.dump();
        }
    }
    EXPECT_EQ(Count(watch.out, "removed", 1001, "10.77.0.1"), 0) << watch.out;

    // An interface that goes away altogether. Wine keeps a deleted link in
    // its adapter list, so kalmo.exe under wine can only tell that the
    // address went.
    ASSERT_EQ(Shell("ip link del kalmo1a"), 0);
    const char* wine = std::getenv("KALMO_WINE_READY");
    const std::string why = wine != nullptr && std::string(wine) == "1" ? "lost its address" : "is gone";
    EXPECT_TRUE(ErrorsShow(watch,
                           "kalmo: warning: interface kalmo1a (10.77.1.5) " + why +
                               ": its workers stop; 2 readers heard through it reported removed\n",
                           5s))
        << watch.err;
    ASSERT_TRUE(watch.ReadUntil(
        [](const std::string& out) {
            return Count(out, "removed", 2001, "10.77.1.5") == 1 && Count(out, "removed", 2002, "10.77.1.5") == 1;
        },
        5s))
        << watch.out << watch.err;
    for (Child* w : {&watch, &one}) {
        kill(w->Pid(), SIGINT);
        EXPECT_EQ(w->Wait(5s), 0) << w->err;
    }
    // Every worker that started over the run stopped: three interface
    // addresses for the first watch, two for the second.
    EXPECT_NE(watch.err.find("kalmo: 3 workers stopped; threads: "), std::string::npos) << watch.err;
    EXPECT_NE(one.err.find("kalmo: 2 workers stopped; threads: "), std::string::npos) << one.err;
    EXPECT_EQ(CountLines(watch.err, "kalmo: started worker "), CountLines(watch.err, "kalmo: stopped worker "))
        << watch.err;
}

// True when the tool under test is kalmo.exe under wine, whose shell is cmd.exe.
bool UnderWine() {
    const char* other = std::getenv("KALMO_CLI_UNDER_TEST");
    const char* ready = std::getenv("KALMO_WINE_READY");
    return other != nullptr && ready != nullptr && std::string(ready) == "1";
}

// A path of this machine as wine's programs see it (drive Z: is the root).
std::string WinePath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

TEST_F(CliTest, ExecKeepsAReadersNameOutOfTheCommandSyntax) {
    // A name that is a command in the shell's syntax, if its text became syntax.
    const bool cmd = UnderWine();
    const std::string pwned = dir_ + "/pwned.txt";
    const std::string log = dir_ + "/exec.log";
    const std::string name =
        cmd ? "x & echo injected> " + WinePath(pwned) + " & rem"
            : "x'\"; touch " + pwned + "; $(touch " + pwned + ") `touch " + pwned + "` & touch " + pwned;
    StartFleet(0, {"--count", "1", "--first-id", "1001", "--base-ip", "10.77.0.10", "--ports", "lan-ipv4",
                   "--text1", name});
    // The standard forms: "$KALMO_NAME" for sh, !KALMO_NAME! (delayed expansion) for cmd.exe.
    const std::string exec = cmd ? "echo [!KALMO_NAME!]>> " + WinePath(log)
                                 : "printf '[%s]\\n' \"$KALMO_NAME\" >> " + log;
    Result r = RunKalmo({"watch", "-o", "json", "-i", "10.77.0.1", "-t", "lan-ipv4", "--cycle", "200",
                         "--duration", "4000", "--exec", exec},
                        30s);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 1u) << ReadFile(log) << r.err;
    std::string line = lines[0];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(line, "[" + name + "]");
    struct stat info {};
    EXPECT_NE(stat(pwned.c_str(), &info), 0) << "the reader's name ran as a command";

    if (cmd) {
        // %KALMO_NAME% is put in before cmd.exe reads the command: refused.
        for (const char* form : {"echo %KALMO_NAME%", "echo %kalmo_json:~0,9%"}) {
            Result refused = RunKalmo({"watch", "-i", "10.77.0.1", "--duration", "500", "--exec", form});
            EXPECT_EQ(refused.status, 2) << form << refused.err;
            EXPECT_NE(refused.err.find("! instead (expanded after parsing"), std::string::npos)
                << refused.err;
        }
    }
}

TEST_F(CliTest, ACommandStillRunningAtTheEndIsEndedWithWhatItStarted) {
    StartFleet(0, {"--count", "1", "--first-id", "1001", "--base-ip", "10.77.0.10", "--ports", "lan-ipv4"});
    // A command that would leave its mark five seconds on, from a process it started.
    const std::string late = dir_ + "/late.txt";
    const std::string exec = UnderWine() ? "ping -n 6 127.0.0.1 >NUL & echo late>> " + WinePath(late)
                                         : "(sleep 5; echo late >> " + late + "); true";
    Child watch({ToolPath(), "watch", "-o", "json", "-i", "10.77.0.1", "-t", "lan-ipv4", "--cycle", "200",
                 "--exec", exec});
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return Has(out, "new", 1001); }, 10s))
        << watch.err;
    std::this_thread::sleep_for(200ms);  // the command is under way
    kill(watch.Pid(), SIGINT);
    EXPECT_EQ(watch.Wait(10s), 0) << watch.err;
    EXPECT_NE(watch.err.find("warning: --exec for new of reader 1001 was still running as the watch "
                             "ended: ended it"),
              std::string::npos)
        << watch.err;
    std::this_thread::sleep_for(6s);
    struct stat info {};
    EXPECT_NE(stat(late.c_str(), &info), 0) << "a process of the command outlived the watch";
}

}  // namespace
}  // namespace kalmo::clitest
