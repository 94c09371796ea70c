// What a hostile device on the network can make the tool print: reader names
// full of terminal escapes, C1 and bidirectional controls and spreadsheet
// formulas, read by discover and watch into a pipe and onto a terminal (a
// pseudo-terminal of the test); and a reader type that IPv6 answers must not
// cut short.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

// The names the readers send, byte for byte.
const std::string kFormula =
    "=HYPERLINK(\"http://evil.example/\",\"open\")\x1B]0;pwned\x07\x1B[2J\x1B[31m";
const std::string kControls = "\xC2\x9B" "31mabc\xE2\x80\xAEgpj.exe";
const std::string kAtSign = "@SUM(1+1)\x9B";  // ends in a byte that is not UTF-8

// The same names as one fleet file line each (quotes and backslashes escaped).
std::string FleetLine(uint32_t id, const std::string& name) {
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "id=" + std::to_string(id) + " ports=lan-ipv4 lan-ipv4.text1=\"" + quoted + "\"\n";
}

// A pseudo-terminal in raw mode: the tool's standard output opens its end,
// the test reads what arrives at the other.
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path_ = ptsname(master_);
        // Held open, so that the master can be read after the tool has gone.
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) throw std::runtime_error("no terminal mode");
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        close(master_);
        close(slave_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Runs the tool with its standard output on this terminal; what it wrote there.
    Result Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> argv{ToolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, path_);
        Result r;
        auto deadline = Clock::now() + timeout;
        do {
            r.status = child.Wait(20ms);
            Drain(r.out);
        } while (r.status == -1 && Clock::now() < deadline);
        Drain(r.out);
        r.err = child.err;
        return r;
    }

private:
    void Drain(std::string& out) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// The first offset of text that a terminal would act on: a control character
// (C0 but line feed and carriage return, DEL, C1, a bidirectional control) or
// bytes that are not UTF-8; npos when there is none.
std::size_t FirstTerminalControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || i + length > text.size()) return i;
        char32_t c = length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x7Fu >> length));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            c = (c << 6) | (next & 0x3Fu);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return i;
        if ((c < 0x20 && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
            c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            return i;
        }
        i += length;
    }
    return std::string::npos;
}

class CliHostileTest : public CliTest {
protected:
    void StartHostileFleet() {
        const std::string path = dir_ + "/hostile.fleet";
        std::ofstream(path, std::ios::binary)
            << FleetLine(4101, kFormula) << FleetLine(4102, kControls) << FleetLine(4103, kAtSign);
        StartFleet(0, {"--fleet", path});
    }
};

const std::vector<std::string> kDiscover{"discover", "-i", "10.77.0.1", "-t", "lan-ipv4", "-w", "1500"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_F(CliHostileTest, DiscoverKeepsHostileNamesIntactInAPipe) {
    StartHostileFleet();

    // CSV into a pipe: the bytes as they came, but no cell starts a formula.
    Result csv = RunKalmo(With(kDiscover, {"-o", "csv"}));
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find(",\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"open\"\")\x1B]0;pwned\x07\x1B[2J\x1B[31m\"\r\n"),
              std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("," + kControls + "\r\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",'" + kAtSign + "\r\n"), std::string::npos) << csv.out;

    // JSON into a pipe: every name back as sent (the stray byte as U+FFFD),
    // and no control left raw in the text.
    Result js = RunKalmo(With(kDiscover, {"-o", "json"}));
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(FirstTerminalControl(js.out), std::string::npos) << js.out;
    EXPECT_NE(js.out.find("\\u009b31mabc\\u202egpj.exe"), std::string::npos) << js.out;
    std::map<uint32_t, std::string> names;
    for (const json& reader : json::parse(js.out)) {
        names[reader["deviceId"].get<uint32_t>()] = reader["lan"]["ipv4"]["text1"].get<std::string>();
    }
    EXPECT_EQ(names[4101], kFormula);
    EXPECT_EQ(names[4102], kControls);
    EXPECT_EQ(names[4103], "@SUM(1+1)\xEF\xBF\xBD");

}

TEST_F(CliHostileTest, DiscoverShowsHostileNamesHarmlesslyOnATerminal) {
    StartHostileFleet();
    // On a terminal every form shows the escapes as text and stays guarded.
    Terminal terminal;
    for (const char* form : {"csv", "json", "table", "library-csv", "library-xml"}) {
        SCOPED_TRACE(form);
        Result shown = terminal.Run(With(kDiscover, {"-o", form}));
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("4103"), std::string::npos) << shown.out;
        const std::size_t at = FirstTerminalControl(shown.out);
        EXPECT_EQ(at, std::string::npos) << shown.out.substr(at == std::string::npos ? 0 : at);
        if (std::string(form) == "csv") {
            EXPECT_NE(shown.out.find(",\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"open\"\")"
                                     "\\x1B]0;pwned\\x07\\x1B[2J\\x1B[31m\"\r\n"),
                      std::string::npos) << shown.out;
            EXPECT_NE(shown.out.find(",\\u009B31mabc\\u202Egpj.exe\r\n"), std::string::npos) << shown.out;
            EXPECT_NE(shown.out.find(",'@SUM(1+1)\\x9B\r\n"), std::string::npos) << shown.out;
        }
    }
}

TEST_F(CliHostileTest, WatchGuardsItsCsvAndEscapesOnATerminal) {
    StartHostileFleet();
    const std::vector<std::string> watch{"watch", "-i", "10.77.0.1", "-t", "lan-ipv4", "--cycle", "300",
                                         "--duration", "2000", "-o", "csv"};
    Result piped = RunKalmo(watch);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(",\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"open\"\")\x1B]0;pwned"),
              std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find(",'" + kAtSign + ","), std::string::npos) << piped.out;

    Terminal terminal;
    for (const char* form : {"csv", "json", "table", "library-csv"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args = watch;
        args.back() = form;
        Result shown = terminal.Run(args);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("4103"), std::string::npos) << shown.out;
        const std::size_t at = FirstTerminalControl(shown.out);
        EXPECT_EQ(at, std::string::npos) << shown.out.substr(at == std::string::npos ? 0 : at);
    }
}

TEST_F(CliHostileTest, Ipv6AnswersAfterIpv4OnesKeepTheWholeReaderType) {
    // Type 300 needs the extension byte of an IPv4 answer; an IPv6 answer
    // carries its low byte, 44. Once the reader has answered on IPv4 it
    // stops doing so, so that its last answers in the window are IPv6 ones
    // only. The first IPv4 request is waited for rather than a fixed time:
    // the tool's start takes more than a second now and then (under wine on
    // a loaded machine).
    Fleet& fleet = StartFleet(0, {"--count", "1", "--first-id", "4200", "--reader-type", "300",
                                  "--ports", "lan-ipv4,lan-ipv6", "--base-ip", "10.77.0.10"});
    Child tool({ToolPath(), "discover", "-i", "10.77.0.1", "-t", "lan-ipv4,lan-ipv6", "-w", "3000", "-o",
                "json"});
    const auto deadline = Clock::now() + 20s;
    while (CountLines(fleet.Log(), "request code=1 ") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(CountLines(fleet.Log(), "request code=1 "), 0) << fleet.Log();
    std::this_thread::sleep_for(300ms);
    fleet.Control("set 4200 -lan-ipv4");
    ASSERT_EQ(tool.Wait(30s), 0) << tool.err;
    json list = json::parse(tool.out);
    ASSERT_EQ(list.size(), 1u) << tool.out;
    EXPECT_EQ(list[0]["readerType"], 300) << tool.out;
    EXPECT_TRUE(list[0]["lan"].contains("ipv4")) << tool.out;
    EXPECT_TRUE(list[0]["lan"].contains("ipv6")) << tool.out;
}

}  // namespace
}  // namespace kalmo::clitest
