// kalmo interfaces, kalmo discover and the conventions of the command line,
// end to end against simulator fleets on two test networks.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

TEST_F(CliTest, HelpAndVersionOnEveryLevel) {
    Result version = RunKalmo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kalmo 1.0.0 (library 01.00.00)\n");

    for (std::string command : {"", "discover", "watch", "setup", "interfaces"}) {
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        Result help = RunKalmo(args);
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Usage: kalmo" + (command.empty() ? "" : " " + command)),
                  std::string::npos)
            << help.out;
        EXPECT_EQ(help.err, "") << command;
    }

    // Usage errors: a message on standard error that points at the right
    // help, nothing on standard output, status 2.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "A subcommand is required"},
             {{"frobnicate"}, "unknown command 'frobnicate'"},
             {{"discover", "-o", "yaml"}, "yaml"},
             {{"discover", "-w", "soon"}, "--window: 'soon' is not a number of milliseconds"},
             {{"discover", "-t", "lan"}, "unknown port type 'lan'"},
             {{"watch", "--timeout", "500"}, "--timeout 500: at least 1000 ms"},
             {{"setup"}, "DEVICE-ID is required"},
         }) {
        Result r = RunKalmo(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("kalmo: ", 0), 0u) << r.err;
    }
    Result sub = RunKalmo({"discover", "--bogus"});
    EXPECT_NE(sub.err.find("Run 'kalmo discover --help'"), std::string::npos) << sub.err;
}

TEST_F(CliTest, InterfacesListsTheTestNetworksInEveryForm) {
    Result r = RunKalmo({"interfaces", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json list = json::parse(r.out);
    ASSERT_EQ(list.size(), 2u) << r.out;
    EXPECT_EQ(list[0]["name"], "kalmo0a");
    EXPECT_EQ(list[0]["address"], "10.77.0.1");
    EXPECT_EQ(list[0]["netmask"], "255.255.255.0");
    EXPECT_EQ(list[1]["address"], "10.77.1.1");
    EXPECT_EQ(list[1]["used"], true);

    // --all adds the loopback, marked as not used.
    Result all = RunKalmo({"interfaces", "--all", "-o", "json"});
    ASSERT_EQ(all.status, 0);
    bool sawLoopback = false;
    for (const json& item : json::parse(all.out)) {
        if (item["name"] == "lo") {
            sawLoopback = true;
            EXPECT_EQ(item["used"], false);
            EXPECT_EQ(item["loopback"], true);
        }
    }
    EXPECT_TRUE(sawLoopback) << all.out;

    Result table = RunKalmo({"interfaces", "-o", "table"});
    EXPECT_EQ(table.out,
              "NAME     ADDRESS    NETMASK\n"
              "kalmo0a  10.77.0.1  255.255.255.0\n"
              "kalmo1a  10.77.1.1  255.255.255.0\n");
    // Standard output is a pipe here, so the default is CSV with a header.
    Result piped = RunKalmo({"interfaces"});
    EXPECT_EQ(piped.out,
              "name,address,netmask,flags,used\r\n"
              "kalmo0a,10.77.0.1,255.255.255.0,\"up,multicast\",yes\r\n"
              "kalmo1a,10.77.1.1,255.255.255.0,\"up,multicast\",yes\r\n");
    Result xml = RunKalmo({"interfaces", "-o", "xml"});
    EXPECT_EQ(CountLines(xml.out, "<interface>"), 2) << xml.out;
}

TEST_F(CliTest, DiscoverMergesBothNetworksAndAllPortTypesAsJson) {
    StartStandardFleets();
    Result r = RunKalmo({"discover", "-o", "json", "-w", "1500"});
    ASSERT_EQ(r.status, 0) << r.err;
    json readers = json::parse(r.out);
    ASSERT_EQ(readers.size(), 5u) << r.out;
    std::vector<uint32_t> ids;
    for (const json& reader : readers) ids.push_back(reader["deviceId"]);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1001, 1002, 1003, 2001, 2002}));

    // Network 0's readers answered all four port types, through 10.77.0.1.
    const json& first = readers[0];
    EXPECT_EQ(first["lan"]["macAddress"], "02:00:00:00:03:E9");
    EXPECT_EQ(first["lan"]["ipv4"]["ipAddress"], "10.77.0.10");
    EXPECT_EQ(first["lan"]["ipv4"]["gatewayAddress"], "10.77.0.1");
    EXPECT_EQ(first["lan"]["ipv4"]["interfaceAddress"], "10.77.0.1");
    EXPECT_EQ(first["lan"]["ipv4"]["text1"], "door-0");
    EXPECT_EQ(first["lan"]["ipv4"]["enabled"], true);
    EXPECT_EQ(first["lan"]["ipv4"]["dhcp"], false);
    // IPv6 in its standard form (RFC 5952), the record's own text beside it.
    EXPECT_EQ(first["lan"]["ipv6"]["ipAddress"], "fe80::ff:fe00:3e9");
    EXPECT_EQ(first["lan"]["ipv6"]["ipAddressText"], "FE80:0000:0000:0000:0000:00FF:FE00:03E9");
    EXPECT_EQ(first["lan"]["ipv6"]["prefixLength"], 64);
    EXPECT_EQ(first["wlan"]["ipv4"]["ipAddress"], "192.168.20.10");
    EXPECT_EQ(first["wlan"]["ipv6"]["interfaceAddress"], "10.77.0.1");
    // Network 1's readers have a LAN port only, seen through 10.77.1.1.
    const json& last = readers[4];
    EXPECT_EQ(last["lan"]["ipv4"]["ipAddress"], "10.77.1.11");
    EXPECT_EQ(last["lan"]["ipv4"]["interfaceAddress"], "10.77.1.1");
    EXPECT_TRUE(last["lan"].contains("ipv6"));
    EXPECT_FALSE(last.contains("wlan"));

    // Each network heard each request code from its own interface only.
    for (int net = 0; net < 2; ++net) {
        std::string log = fleets_[static_cast<std::size_t>(net)]->Log();
        for (int code = 1; code <= 4; ++code) {
            EXPECT_GE(CountLines(log, "request code=" + std::to_string(code) +
                                          " ttl=128 src=" + HostAddress(net) + ":"),
                      1)
                << log;
        }
        EXPECT_EQ(CountLines(log, "request code=1 ttl=128 src=" + HostAddress(1 - net)), 0);
    }
}

TEST_F(CliTest, DiscoverTableCsvAndXmlForms) {
    StartStandardFleets();
    Result table = RunKalmo({"discover", "-o", "table", "-w", "1200"});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::string> rows = Lines(table.out);
    // A heading, then one row per IPv4/IPv6 block: 3 readers x 4 + 2 x 2.
    ASSERT_EQ(rows.size(), 1u + 12u + 4u) << table.out;
    EXPECT_EQ(rows[0].rfind("DEVICE-ID  TYPE  PORT-TYPE  MAC", 0), 0u) << rows[0];
    EXPECT_NE(rows[1].find("1001       1     lan-ipv4   02:00:00:00:03:E9  10.77.0.10 "),
              std::string::npos)
        << rows[1];
    EXPECT_NE(rows[1].find("door-0"), std::string::npos);
    EXPECT_NE(rows[2].find("lan-ipv6   02:00:00:00:03:E9  fe80::ff:fe00:3e9  /64"),
              std::string::npos)
        << rows[2];
    for (const std::string& row : rows) {
        EXPECT_NE(row.back(), ' ') << "trailing blanks: '" << row << "'";
    }

    // CSV (RFC 4180): a header, then the table's rows and columns; it is
    // also what a pipe gets without -o.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"discover", "-o", "CSV", "-w", "1200"},
          std::vector<std::string>{"discover", "-w", "1200"}}) {
        Result csv = RunKalmo(args);
        ASSERT_EQ(csv.status, 0) << csv.err;
        std::vector<std::string> lines = Lines(csv.out);
        ASSERT_EQ(lines.size(), 1u + 12u + 4u) << csv.out;
        EXPECT_EQ(lines[0], "device-id,type,port-type,mac,address,mask,gateway,port,dhcp,enabled,"
                            "via,name\r");
        EXPECT_EQ(lines[1], "1001,1,lan-ipv4,02:00:00:00:03:E9,10.77.0.10,255.255.255.0,10.77.0.1,"
                            "50000,off,on,10.77.0.1,door-0\r");
    }

    // The library's CSV form under its own name: one key=value line per reader.
    Result library = RunKalmo({"discover", "-o", "library-csv", "-w", "1200"});
    ASSERT_EQ(library.status, 0) << library.err;
    std::vector<std::string> texts = Lines(library.out);
    ASSERT_EQ(texts.size(), 5u) << library.out;
    EXPECT_EQ(texts[0].rfind("reader-type=01;device-id=1001;time=", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(";lan={mac-address=02:00:00:00:03:E9;ipv4={enabled=yes;dhcp=no;"
                            "interface-address=10.77.0.1;ip-address=10.77.0.10;"),
              std::string::npos)
        << texts[0];
    EXPECT_NE(texts[4].find("device-id=2002;"), std::string::npos);
    EXPECT_EQ(texts[4].find("wlan={"), std::string::npos);

    // Filters, sort, columns, no header.
    Result shaped = RunKalmo({"discover", "-o", "csv", "-w", "1200", "-t", "lan-ipv4", "--subnet",
                              "10.77.0.0/24", "--name", "door-[12]", "--sort", "ADDRESS", "-O",
                              "name,device-id", "--no-header"});
    ASSERT_EQ(shaped.status, 0) << shaped.err;
    EXPECT_EQ(shaped.out, "door-1,1002\r\ndoor-2,1003\r\n");
    Result byId = RunKalmo({"discover", "-o", "json", "--json-lines", "-w", "1000", "-t",
                            "LAN-IPV4", "--id", "2002,1001", "--mac", "02-00-00-00-07-d2"});
    ASSERT_EQ(byId.status, 0) << byId.err;
    std::vector<std::string> objects = Lines(byId.out);
    ASSERT_EQ(objects.size(), 1u) << byId.out;
    EXPECT_EQ(json::parse(objects[0])["deviceId"], 2002);
    Result badColumn = RunKalmo({"discover", "-O", "colour"});
    EXPECT_EQ(badColumn.status, 2);
    EXPECT_NE(badColumn.err.find("unknown column 'colour'"), std::string::npos) << badColumn.err;

    // XML: the library's element of each reader, under one root.
    Result xml = RunKalmo({"discover", "-o", "xml", "-w", "1200", "-t", "lan-ipv4"});
    ASSERT_EQ(xml.status, 0) << xml.err;
    std::vector<std::string> lines = Lines(xml.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "<readers>");
    EXPECT_EQ(lines.back(), "</readers>");
    EXPECT_EQ(CountLines(xml.out, "<ZOTE>"), 5);
    EXPECT_EQ(CountLines(xml.out, "</ZOTE>"), 5);
    EXPECT_EQ(CountLines(xml.out, "<ip-address>10.77.1.10</ip-address>"), 1);
    EXPECT_EQ(CountLines(xml.out, "<ipv6>"), 0) << "only lan-ipv4 was asked for";
}

// A large fleet answers each request in a burst. The port types of an
// interface are asked one after the other, each once the answers to the one
// before have stopped, so that the bursts do not pile up in the receive
// buffer together: the first request of each type reaches the readers only
// after they have sent every answer to the type before (the simulator logs
// the kernel's arrival time of a request, at=, and how long its burst took, us=).
TEST_F(CliTest, DiscoverAsksThePortTypesOfAnInterfaceOnlyAfterTheBurstBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A worker's request leaves within the pacer's quiet time in a plain
    // build; under the sanitizers, with a full machine, thread starts can
    // take longer than that, which says nothing about the pacing.
    GTEST_SKIP() << "pacing is checked in the plain build";
#endif
    StartFleet(0, {"--count", "2000", "--first-id", "100000", "--base-ip", "10.77.8.1",
                   "--gateway", "10.77.0.1"});
    Result r = RunKalmo({"discover", "-i", "kalmo0a", "-o", "json", "-w", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(json::parse(r.out).empty());

    struct Burst {
        int code = 0;
        long long arrivedUs = 0;
        long long sendingUs = 0;
    };
    std::vector<Burst> first;
    auto field = [](const std::string& line, const std::string& key) {
        const auto at = line.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 2));
    };
    for (const std::string& line : Lines(fleets_[0]->Log())) {
        if (line.rfind("request code=", 0) != 0 || line.find(" ignored=") != std::string::npos) continue;
        const int code = static_cast<int>(field(line, "code"));
        if (std::any_of(first.begin(), first.end(), [&](const Burst& b) { return b.code == code; })) {
            continue;
        }
        first.push_back({code, field(line, "at"), field(line, "us")});
        ASSERT_EQ(field(line, "sent"), 2000) << line;
        ASSERT_GT(first.back().arrivedUs, 0) << line;
    }
    ASSERT_EQ(first.size(), 4u) << fleets_[0]->Log();
    std::sort(first.begin(), first.end(),
              [](const Burst& a, const Burst& b) { return a.arrivedUs < b.arrivedUs; });
    for (std::size_t i = 1; i < first.size(); ++i) {
        const Burst& before = first[i - 1];
        EXPECT_GT(first[i].arrivedUs, before.arrivedUs + before.sendingUs)
            << "the first request of code " << first[i].code << " came "
            << first[i].arrivedUs - before.arrivedUs << " us after that of code " << before.code
            << ", whose answers took " << before.sendingUs << " us to send";
    }
}

// The pairs start one after the other; a window shorter than that still
// lasts until every one of them has been asked and answered once.
TEST_F(CliTest, AShortWindowStillAsksEveryInterfaceAndPortType) {
    StartStandardFleets();
    Result r = RunKalmo({"discover", "-o", "json", "-w", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    json readers = json::parse(r.out);
    ASSERT_EQ(readers.size(), 5u) << r.out;
    for (const char* port : {"lan", "wlan"}) {
        for (const char* version : {"ipv4", "ipv6"}) {
            EXPECT_TRUE(readers[2][port].contains(version)) << port << " " << version << ": " << r.out;
        }
    }
    EXPECT_TRUE(readers[4]["lan"].contains("ipv6")) << r.out;
    for (int net = 0; net < 2; ++net) {
        const std::string log = fleets_[static_cast<std::size_t>(net)]->Log();
        for (int code = 1; code <= 4; ++code) {
            EXPECT_GE(CountLines(log, "request code=" + std::to_string(code) + " "), 1) << log;
        }
    }
}

TEST_F(CliTest, DiscoverOnOneInterfaceAndPortTypeAsksOnlyThere) {
    StartStandardFleets();
    Result r = RunKalmo({"discover", "-i", "kalmo1a", "-t", "lan-ipv4", "-o", "json", "-w", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    json readers = json::parse(r.out);
    ASSERT_EQ(readers.size(), 2u) << r.out;
    EXPECT_EQ(readers[0]["deviceId"], 2001);
    EXPECT_FALSE(readers[0]["lan"].contains("ipv6"));
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "request "), 0) << fleets_[0]->Log();
    std::string log = fleets_[1]->Log();
    EXPECT_GE(CountLines(log, "request code=1 "), 1);
    EXPECT_EQ(CountLines(log, "request code=2 ") + CountLines(log, "request code=3 ") +
                  CountLines(log, "request code=4 "),
              0)
        << log;

    // Port types combine by commas or repetition.
    Result two = RunKalmo({"discover", "-i", "10.77.0.1", "-t", "lan-ipv4,wlan-ipv6", "-o", "json",
                           "-w", "1000"});
    ASSERT_EQ(two.status, 0) << two.err;
    json both = json::parse(two.out);
    ASSERT_EQ(both.size(), 3u);
    EXPECT_TRUE(both[0]["lan"].contains("ipv4"));
    EXPECT_FALSE(both[0]["lan"].contains("ipv6"));
    EXPECT_TRUE(both[0]["wlan"].contains("ipv6"));
    EXPECT_FALSE(both[0]["wlan"].contains("ipv4"));
}

TEST_F(CliTest, DiscoverRefusesAnInterfaceThatIsNotLocal) {
    StartStandardFleets();
    // The library would let the system choose the way out for an address
    // that is not local; the tool refuses before any worker starts.
    Result r = RunKalmo({"discover", "-i", "10.77.0.2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'10.77.0.2' is neither the IPv4 address nor the name of a local "
                         "interface"),
              std::string::npos)
        << r.err;
    Result down = RunKalmo({"discover", "-i", "nosuch0"});
    EXPECT_EQ(down.status, 2);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "request "), 0);
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "request "), 0);
}

TEST_F(CliTest, ReadersWithExtremeDeviceIdsAreListedAndSetUp) {
    // The library's walk hands ids from 2147483648 up out as negative numbers,
    // 4294967295 as -1 like a missing reader, and cannot copy out a reader
    // with id 0 at all; the tool must still show and set up every one.
    StartFleet(0, {"--count", "2", "--first-id", "4294967294", "--ports", "lan-ipv4",
                   "--base-ip", "10.77.0.20", "--gateway", "10.77.0.1"});
    StartFleet(1, {"--count", "1", "--first-id", "2147483648", "--ports", "lan-ipv4",
                   "--base-ip", "10.77.1.20", "--gateway", "10.77.1.1"});
    StartFleet(1, {"--count", "1", "--first-id", "0", "--ports", "lan-ipv4", "--base-ip",
                   "10.77.1.30", "--gateway", "10.77.1.1"});
    Result r = RunKalmo({"discover", "-o", "json", "-w", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint32_t> ids;
    for (const json& reader : json::parse(r.out)) ids.push_back(reader["deviceId"]);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0u, 2147483648u, 4294967294u, 4294967295u})) << r.out;

    // The library's own forms exist for every reader that has an id.
    Result csv = RunKalmo({"discover", "-o", "library-csv", "-w", "1000"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> lines = Lines(csv.out);
    ASSERT_EQ(lines.size(), 3u) << csv.out;
    EXPECT_NE(lines[0].find("device-id=2147483648;"), std::string::npos);
    EXPECT_NE(lines[1].find("device-id=4294967294;"), std::string::npos);
    EXPECT_NE(lines[2].find("device-id=4294967295;"), std::string::npos);
    EXPECT_NE(csv.err.find("a reader that reports no device id cannot be shown in the library's "
                           "CSV form"),
              std::string::npos)
        << csv.err;

    for (const char* id : {"4294967295", "2147483648", "0"}) {
        Result setup = RunKalmo({"setup", id, "--port", "4100"});
        EXPECT_EQ(setup.status, 0) << id << "\n" << setup.err;
        EXPECT_NE(setup.out.find(std::string("reader ") + id + " now shows the new settings"),
                  std::string::npos)
            << setup.out;
    }
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 1);
    EXPECT_NE(fleets_[0]->Log().find(" id=4294967295 mac=02:00:FF:FF:FF:FF applied=4294967295"),
              std::string::npos)
        << fleets_[0]->Log();
}

TEST_F(CliTest, DiscoverWithNoReadersPrintsAnEmptyList) {
    Result json_ = RunKalmo({"discover", "-o", "json", "-w", "500"});
    ASSERT_EQ(json_.status, 0) << json_.err;
    EXPECT_EQ(json::parse(json_.out), json::array());
    // A pipe gets CSV: the header row alone.
    Result csv = RunKalmo({"discover", "-w", "500"});
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out, "device-id,type,port-type,mac,address,mask,gateway,port,dhcp,enabled,via,name\r\n");
}

TEST_F(CliTest, DiscoverInterruptedPrintsWhatItFoundWithStatus130) {
    StartStandardFleets();
    Child child({ToolPath(), "discover", "-o", "json", "-w", "20000"});
    // Wait until both networks have been asked and answered, then interrupt.
    auto deadline = Clock::now() + 5s;
    while ((CountLines(fleets_[0]->Log(), "request ") == 0 ||
            CountLines(fleets_[1]->Log(), "request ") == 0) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    kill(child.Pid(), SIGINT);
    EXPECT_EQ(child.Wait(5s), 130);
    json readers = json::parse(child.out);
    EXPECT_EQ(readers.size(), 5u) << child.out;
    EXPECT_NE(child.err.find("interrupted after 5 readers"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace kalmo::clitest
