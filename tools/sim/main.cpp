// kalmo-sim: a fleet of simulated readers on real sockets, for the network
// tests and benchmarks of the kalmo library. See README.md in this folder.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fleet.h"
#include "netns_guard.h"
#include "simulator.h"

namespace {

using namespace kalmo::sim;

constexpr int kUsageError = 2;
constexpr int kRefused = 3;

// A bad option value: reported as a usage error.
struct UsageError {
    std::string message;
};

std::uint64_t Number(const std::string& option, const std::string& text, std::uint64_t max) {
    const auto value = ParseNumber(text, max);
    if (!value) {
        throw UsageError{option + ": \"" + text + "\" is not a number from 0 to " + std::to_string(max)};
    }
    return *value;
}

std::uint32_t Address(const std::string& option, const std::string& text) {
    const auto value = ParseIpv4(text);
    if (!value) throw UsageError{option + ": \"" + text + "\" is not a dotted-decimal IPv4 address"};
    return *value;
}

OddLength Length(const std::string& text) {
    OddLength length;
    std::string digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        length.relative = true;
        digits.erase(0, 1);
    }
    const auto value = ParseNumber(digits, 65000);
    if (!value) {
        throw UsageError{"--bad-length: \"" + text + "\" is not a length (N, +N or -N, at most 65000)"};
    }
    length.value = static_cast<long>(*value);
    if (!text.empty() && text[0] == '-') length.value = -length.value;
    return length;
}

const char* const kFooter = R"(
Readers:
  With --count N the fleet is N generated readers with ids first-id, first-id+1, ...
  Reader k (from 0) has LAN MAC 02:00:<id, 4 bytes>, WLAN MAC 06:00:<id>, LAN IPv4
  base-ip+k, WLAN IPv4 wlan-base-ip+k, IPv6 fe80::ff:fe<last 3 MAC bytes>/64 with
  gateway fe80::1. Text formats expand {id}, {hexid}, {index} and {{. The field mask
  is 0x003F, plus 0x0040/0x0080 for texts and 0x0100 when the reader type is above
  255 (IPv4 answers), unless --fieldmask or a fieldmask key sets it.

Fleet file (--fleet): one reader per line, key=value tokens, values may be
  "double quoted"; # starts a comment. id= is required, the rest defaults as for a
  generated reader at that line's position. Keys:
    id=ID type=N online=0|1 ports=LIST lan.mac=MAC wlan.mac=MAC
    <port>.ip= .netmask= .gateway= .port= .state= .fieldmask= and, for lan-ipv4
    and wlan-ipv4, .text1= .text2=   (<port>: lan-ipv4 wlan-ipv4 lan-ipv6 wlan-ipv6;
    setting a <port> key makes the port present)
    -<port>  removes a port;  -<port>.text1, -<port>.text2, -<port>.fieldmask undo.
  Example:  id=0x01020304 type=0x0123 ports=lan-ipv4 lan-ipv4.text1="front door"

Control (--control PATH makes a FIFO, - reads standard input and ends at EOF):
  off ID|all, on ID|all, set ID|all key=value..., add key=value... (id= needed),
  remove ID, ping, quit. Each command logs "control <command> ok|error=<why>".

Event log (--log PATH or -): line-buffered, one line per telegram and command:
  ready interface=A ifindex=N readers=N pid=N
  request code=1 ttl=128 src=A:P len=5 bytes=HEX answers=N odd=N sent=N errors=N us=N
    (sent= is scheduled= with --delay or --jitter; us: time taken to send or queue)
  request ... ignored=bad-length|bad-bytes|foreign-interface
  setup code=0x11 ttl=T src=A:P len=N bytes=HEX id=ID mac=MAC applied=ID,...
  setup ... ignored=no-match|no-identity|bad-length|bad-byte1
  unknown ttl=T src=A:P len=N bytes=HEX
  exit reason=quit|signal|eof

Churn (--churn SHARE): every 100 ms, SHARE/10 of the fleet (readers that churned
  less than --churn-gap ago excepted) either take a new port number on one of their
  ports (--churn-change percent) or fall silent for --churn-off MIN:MAX ms. --truth
  logs "truth ms=N start ...", one "truth ms=N id=ID initial online=1 <port>.port=P..."
  per reader, then "truth ms=N id=ID set <port>.port=P", "... off", "... on".

Attacks (unsolicited answers, each to the source of the last request of its code;
  nothing before the first request): --pin MS resends the answers that request
  got, unchanged, every MS ms; --flood RATE sends RATE answers a second, each of
  a device id never sent before (from --flood-first-id up); --flip RATE renames
  one reader (--flip-id) RATE times a second, text1 of its IPv4 ports set to
  --flip-text, and sends its answer each time. Once a second the log gets
  "attack pin=N flood=N flip=N errors=N flood-next-id=ID flips=N" (answers sent
  in that second, flips in all).
  Hostile texts: in fleet-file and control values, "\xNN" inside double quotes is
  the byte NN: lan-ipv4.text1="\x1B]0;title\x07", "\xC2\x9B", "\xE2\x80\xAE".

Exit status: 0 clean end, 1 sockets or files could not be set up, 2 bad options,
3 refused to run outside a private network namespace.
)";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kalmo-sim: simulated readers that answer kalmo discovery and setup telegrams "
                 "on 224.0.36.50:50000"};
    app.footer(kFooter);
    app.get_formatter()->column_width(34);

    std::string interfaceAddress = "127.0.0.1";
    std::string count;
    std::string firstId = "1";
    std::string ports = "all";
    std::string baseIp = "192.168.10.10";
    std::string wlanBaseIp = "192.168.20.10";
    std::string netmask = "255.255.255.0";
    std::string gateway = "192.168.10.1";
    std::string wlanGateway = "192.168.20.1";
    std::string readerType = "1";
    std::string state = "0x02";
    std::string portNumber = "50000";
    std::string fieldMask;
    std::string text1;
    std::string text2;
    std::string fleetFile;
    std::string delay = "0";
    std::string jitter = "0";
    std::string duplicate = "1";
    std::vector<std::string> badLengths;
    std::string badByte1;
    std::vector<std::string> unknownTypes;
    std::string garbage = "0";
    std::string oddAt = "first";
    std::string oddId = "0x0BADBAD0";
    std::string seed = "1";
    std::string control;
    std::string logPath = "-";
    std::string churn = "0";
    std::string churnGap = "5000";
    std::string churnOff = "1000:12000";
    std::string churnChange = "60";
    std::string truthPath;
    std::string pin = "0";
    std::string flood = "0";
    std::string floodFirstId = "0x70000000";
    std::string flip = "0";
    std::string flipId;
    std::string flipText = "flip {n}";
    bool answerAll = false;
    bool realNetwork = false;

    app.add_option("--interface", interfaceAddress, "local IPv4 address to join the group on")
        ->capture_default_str()->type_name("ADDR");
    auto* countOption = app.add_option("--count", count, "number of generated readers (default 1)")->type_name("N");
    app.add_option("--first-id", firstId, "device id of the first generated reader")->capture_default_str()->type_name("ID");
    app.add_option("--ports", ports, "ports of each reader: lan-ipv4,wlan-ipv4,lan-ipv6,wlan-ipv6, all, none")
        ->capture_default_str()->type_name("LIST");
    app.add_option("--base-ip", baseIp, "LAN IPv4 address of the first reader")->capture_default_str()->type_name("ADDR");
    app.add_option("--wlan-base-ip", wlanBaseIp, "WLAN IPv4 address of the first reader")->capture_default_str()->type_name("ADDR");
    app.add_option("--netmask", netmask, "IPv4 subnet mask")->capture_default_str()->type_name("ADDR");
    app.add_option("--gateway", gateway, "LAN IPv4 gateway")->capture_default_str()->type_name("ADDR");
    app.add_option("--wlan-gateway", wlanGateway, "WLAN IPv4 gateway")->capture_default_str()->type_name("ADDR");
    app.add_option("--reader-type", readerType, "reader type, 0 to 65535")->capture_default_str()->type_name("N");
    app.add_option("--state", state, "state byte of every port (0x02 enabled, 0x80 DHCP)")->capture_default_str()->type_name("N");
    app.add_option("--port-number", portNumber, "port number the readers report")->capture_default_str()->type_name("N");
    app.add_option("--fieldmask", fieldMask, "field mask of every answer (default: derived)")->type_name("MASK");
    app.add_option("--text1", text1, "first text of IPv4 answers (format)")->type_name("FMT");
    app.add_option("--text2", text2, "second text of IPv4 answers (format)")->type_name("FMT");
    app.add_option("--fleet", fleetFile, "read the readers from a file instead")->excludes(countOption)->type_name("FILE");
    app.add_flag("--answer-all", answerAll, "answer every request with every port of each reader");
    app.add_option("--delay", delay, "milliseconds before the answers to a request")->capture_default_str()->type_name("MS");
    app.add_option("--jitter", jitter, "random extra milliseconds per answer, 0 to MS")->capture_default_str()->type_name("MS");
    app.add_option("--duplicate", duplicate, "send each answer N times, back to back")->capture_default_str()->type_name("N");
    app.add_option("--bad-length", badLengths,
                   "also send an answer of this length: N, or +N/-N against the right one (repeatable)")->type_name("LEN");
    app.add_option("--bad-byte1", badByte1, "also send an answer with this non-zero byte 1")->type_name("V");
    app.add_option("--unknown-type", unknownTypes, "also send an answer with this type byte, not 1-4 (repeatable)")->type_name("T");
    app.add_option("--garbage", garbage, "also send N random datagrams")->capture_default_str()->type_name("N");
    app.add_option("--odd-at", oddAt, "where the odd datagrams go: first, last, or after N good answers")
        ->capture_default_str()->type_name("WHERE");
    app.add_option("--odd-id", oddId, "device id that the odd answers carry")->capture_default_str()->type_name("ID");
    app.add_option("--seed", seed, "seed of jitter and garbage")->capture_default_str()->type_name("N");
    app.add_option("--control", control, "control channel: a FIFO path, or - for standard input")->type_name("PATH");
    app.add_option("--log", logPath, "event log: a file path, or - for standard output")->capture_default_str()->type_name("PATH");
    app.add_option("--churn", churn, "share of the readers per second that change their port number, "
                   "fall silent or come back (0 to 1)")->capture_default_str()->type_name("SHARE");
    app.add_option("--churn-gap", churnGap, "milliseconds before a reader churns again")
        ->capture_default_str()->type_name("MS");
    app.add_option("--churn-off", churnOff, "a silent reader comes back after MIN to MAX ms")
        ->capture_default_str()->type_name("MIN:MAX");
    app.add_option("--churn-change", churnChange, "percent of the churns that change a port number; "
                   "the rest fall silent")->capture_default_str()->type_name("PCT");
    app.add_option("--truth", truthPath, "log every churn here (appended), with its wall-clock millisecond")
        ->type_name("PATH");
    app.add_option("--pin", pin, "every MS ms, resend the fleet's answers unchanged to the last asker (0: off)")
        ->capture_default_str()->type_name("MS");
    app.add_option("--flood", flood, "send RATE answers a second of ever-new device ids to the last asker (0: off)")
        ->capture_default_str()->type_name("RATE");
    app.add_option("--flood-first-id", floodFirstId, "device id of the flood's first answer")
        ->capture_default_str()->type_name("ID");
    app.add_option("--flip", flip, "rename one reader (text1) RATE times a second, sending its answer each time "
                   "(0: off)")->capture_default_str()->type_name("RATE");
    app.add_option("--flip-id", flipId, "the reader that --flip renames (default: the fleet's first)")
        ->type_name("ID");
    app.add_option("--flip-text", flipText, "its new text1: {n} the flip count, {id}, {hexid}, {{")
        ->capture_default_str()->type_name("FMT");
    app.add_flag("--real-network", realNetwork,
                 "DANGEROUS: run outside a private network namespace, on whatever network the "
                 "interface is on");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "kalmo-sim: " << e.what() << "\nRun with --help for the options.\n";
        return kUsageError;
    }

    SimOptions options;
    try {
        FleetDefaults& d = options.defaults;
        d.firstId = static_cast<std::uint32_t>(Number("--first-id", firstId, 0xFFFFFFFFu));
        std::string error;
        const auto presence = ParsePortList(ports, error);
        if (!presence) throw UsageError{"--ports: " + error};
        d.ports = *presence;
        d.lanBase = Address("--base-ip", baseIp);
        d.wlanBase = Address("--wlan-base-ip", wlanBaseIp);
        d.netmask = Address("--netmask", netmask);
        d.lanGateway = Address("--gateway", gateway);
        d.wlanGateway = Address("--wlan-gateway", wlanGateway);
        d.readerType = static_cast<std::uint16_t>(Number("--reader-type", readerType, 0xFFFF));
        d.state = static_cast<std::uint8_t>(Number("--state", state, 0xFF));
        d.portNumber = static_cast<std::uint16_t>(Number("--port-number", portNumber, 0xFFFF));
        if (!fieldMask.empty()) d.fieldMask = static_cast<std::uint16_t>(Number("--fieldmask", fieldMask, 0xFFFF));
        if (app.count("--text1") > 0) d.text1Format = text1;
        if (app.count("--text2") > 0) d.text2Format = text2;

        if (!fleetFile.empty()) {
            auto fleet = LoadFleetFile(fleetFile, d, error);
            if (!fleet) throw UsageError{"--fleet: " + error};
            options.fleet = std::move(*fleet);
        } else {
            const auto n = count.empty() ? 1 : Number("--count", count, 1'000'000);
            if (n > 0 && d.firstId + (n - 1) > 0xFFFFFFFFu) {
                throw UsageError{"--count: the device ids would pass 4294967295"};
            }
            options.fleet.reserve(n);
            for (std::uint64_t k = 0; k < n; ++k) {
                auto reader = MakeReader(d, k, static_cast<std::uint32_t>(d.firstId + k), error);
                if (!reader) throw UsageError{"--text1/--text2: " + error};
                options.fleet.push_back(std::move(*reader));
            }
        }

        options.interfaceAddress = interfaceAddress;
        Address("--interface", interfaceAddress);
        options.delayMs = static_cast<unsigned>(Number("--delay", delay, 600'000));
        options.jitterMs = static_cast<unsigned>(Number("--jitter", jitter, 600'000));
        options.duplicate = static_cast<unsigned>(Number("--duplicate", duplicate, 1000));
        if (options.duplicate == 0) throw UsageError{"--duplicate: at least 1"};
        options.answerAll = answerAll;

        OddDatagrams& odd = options.odd;
        for (const auto& text : badLengths) odd.badLengths.push_back(Length(text));
        if (!badByte1.empty()) {
            odd.badByte1 = static_cast<std::uint8_t>(Number("--bad-byte1", badByte1, 0xFF));
            if (*odd.badByte1 == 0) throw UsageError{"--bad-byte1: 0 is the right value; give 1 to 255"};
        }
        for (const auto& text : unknownTypes) {
            const auto type = static_cast<std::uint8_t>(Number("--unknown-type", text, 0xFF));
            if (type >= 1 && type <= 4) throw UsageError{"--unknown-type: " + text + " is a known answer type"};
            odd.unknownTypes.push_back(type);
        }
        odd.garbage = static_cast<unsigned>(Number("--garbage", garbage, 100'000));
        if (oddAt == "first") {
            odd.where = OddDatagrams::Where::First;
        } else if (oddAt == "last") {
            odd.where = OddDatagrams::Where::Last;
        } else {
            odd.where = OddDatagrams::Where::After;
            odd.after = static_cast<std::size_t>(Number("--odd-at", oddAt, 100'000'000));
        }
        odd.phantomId = static_cast<std::uint32_t>(Number("--odd-id", oddId, 0xFFFFFFFFu));
        options.seed = Number("--seed", seed, ~std::uint64_t{0});
        char* end = nullptr;
        const double share = std::strtod(churn.c_str(), &end);
        if (churn.empty() || end == nullptr || *end != '\0' || !(share >= 0.0 && share <= 1.0)) {
            throw UsageError{"--churn: \"" + churn + "\" is not a share from 0 to 1"};
        }
        options.churn.share = share;
        options.churn.gapMs = static_cast<unsigned>(Number("--churn-gap", churnGap, 3'600'000));
        const auto colon = churnOff.find(':');
        if (colon == std::string::npos) throw UsageError{"--churn-off: give MIN:MAX in milliseconds"};
        options.churn.offMinMs = static_cast<unsigned>(Number("--churn-off", churnOff.substr(0, colon), 3'600'000));
        options.churn.offMaxMs = static_cast<unsigned>(Number("--churn-off", churnOff.substr(colon + 1), 3'600'000));
        if (options.churn.offMaxMs < options.churn.offMinMs) throw UsageError{"--churn-off: MAX below MIN"};
        options.churn.changePercent = static_cast<unsigned>(Number("--churn-change", churnChange, 100));
        options.churn.truthPath = truthPath;
        Attack& attack = options.attack;
        attack.pinMs = static_cast<unsigned>(Number("--pin", pin, 600'000));
        attack.floodRate = static_cast<double>(Number("--flood", flood, 1'000'000));
        attack.floodFirstId = static_cast<std::uint32_t>(Number("--flood-first-id", floodFirstId, 0xFFFFFFFFu));
        attack.flipRate = static_cast<double>(Number("--flip", flip, 1'000'000));
        if (!flipId.empty()) attack.flipId = static_cast<std::uint32_t>(Number("--flip-id", flipId, 0xFFFFFFFFu));
        attack.flipText = flipText;
        options.controlPath = control;
        options.logPath = logPath;
    } catch (const UsageError& e) {
        std::cerr << "kalmo-sim: " << e.message << "\n";
        return kUsageError;
    }

    if (!realNetwork) {
        const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
        if (!verdict.isPrivate) {
            std::cerr << "kalmo-sim: refusing to run outside a private network namespace: " << verdict.reason
                      << "\n(run it under scripts/netns-run, or pass --real-network if you really mean to "
                         "answer on a real network)\n";
            return kRefused;
        }
    }
    return RunSimulator(std::move(options));
}
