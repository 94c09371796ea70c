// What the network tests expect of the library's reader list, worked out from
// what a simulator was told: the reader records its generated fleets must be
// listed with, their XML and CSV texts, a walk over the list through the public
// functions, and a timed one-shot discovery. Written from the telegram and text
// layouts, not from the library's code, so that the two readings check each other.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "kalmo.h"
#include "net_fixture.h"

namespace kalmo::nettest {

// ---- the simulator's generated readers ------------------------------------

// The settings that kalmo-sim's --count fleet is generated from; Args() turns
// them into its options, ExpectedRecord() into the record a reader must get.
struct GeneratedFleet {
    std::uint32_t count = 3;
    std::uint32_t firstId = 1;
    std::string ports = "all";
    std::uint16_t readerType = 1;  // at most 255: a larger one adds the extension, 32 bytes
    std::uint8_t state = 0x02;
    std::uint16_t portNumber = 50000;
    std::uint32_t lanBase = 0xC0A80A0Au;   // 192.168.10.10
    std::uint32_t wlanBase = 0xC0A8140Au;  // 192.168.20.10
    std::uint32_t netmask = 0xFFFFFF00u;
    std::uint32_t lanGateway = 0xC0A80A01u;
    std::uint32_t wlanGateway = 0xC0A81401u;

    std::uint32_t Id(std::uint32_t k) const { return firstId + k; }

    std::vector<std::string> Args() const;
};

inline std::string Ipv4Text(std::uint32_t hostOrder) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFFu,
                  (hostOrder >> 8) & 0xFFu, hostOrder & 0xFFu);
    return text;
}

inline std::string HexNumber(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

inline std::vector<std::string> GeneratedFleet::Args() const {
    return {"--count",       std::to_string(count),      "--first-id",     std::to_string(firstId),
            "--ports",       ports,                      "--reader-type",  std::to_string(readerType),
            "--state",       HexNumber(state),           "--port-number",  std::to_string(portNumber),
            "--base-ip",     Ipv4Text(lanBase),          "--wlan-base-ip", Ipv4Text(wlanBase),
            "--netmask",     Ipv4Text(netmask),          "--gateway",      Ipv4Text(lanGateway),
            "--wlan-gateway", Ipv4Text(wlanGateway)};
}

inline std::string MacText(std::uint8_t first, std::uint32_t id) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:00:%02X:%02X:%02X:%02X", first, id >> 24, (id >> 16) & 0xFFu,
                  (id >> 8) & 0xFFu, id & 0xFFu);
    return text;
}

template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
    ASSERT_LT(text.size(), N) << text;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// The record that reader k of the fleet must be listed with after the one-shot
// discovery on interfaceAddress merged its answers of the given port types
// (a bit set of KALMO_PORT_*). lastSeen stays 0: the merge sets it.
inline _KALMO_READER_ITEM ExpectedRecord(const GeneratedFleet& fleet, std::uint32_t k, std::uint32_t portTypes,
                                         const std::string& interfaceAddress) {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    const std::uint32_t id = fleet.Id(k);
    r.deviceId = id;
    r.readerType = fleet.readerType;
    auto ipv4 = [&](_KALMO_INTERFACE_BLOCK& block, std::uint32_t base, std::uint32_t gateway) {
        block.hasIpv4 = 1;
        _KALMO_IPV4_SETTINGS& v = block.ipv4;
        v.fieldMask = 0x003F;
        v.state = fleet.state;
        Put(v.ipAddress, Ipv4Text(base + k));
        Put(v.subnetMask, Ipv4Text(fleet.netmask));
        Put(v.gatewayAddress, Ipv4Text(gateway));
        Put(v.interfaceAddress, interfaceAddress);
        v.portNumber = fleet.portNumber;
    };
    auto ipv6 = [&](_KALMO_INTERFACE_BLOCK& block) {
        block.hasIpv6 = 1;
        _KALMO_IPV6_SETTINGS& v = block.ipv6;
        v.fieldMask = 0x003F;
        v.state = fleet.state;
        // fe80::ff:fe<last three MAC bytes>, the same on both ports: the MACs end in the id.
        char text[40];
        std::snprintf(text, sizeof text, "FE80:0000:0000:0000:0000:00FF:FE%02X:%02X%02X", (id >> 16) & 0xFFu,
                      (id >> 8) & 0xFFu, id & 0xFFu);
        Put(v.ipAddress, text);
        Put(v.subnetMask, "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000");
        Put(v.gatewayAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
        Put(v.interfaceAddress, interfaceAddress);
        v.portNumber = fleet.portNumber;
    };
    if (portTypes & (KALMO_PORT_LAN_IPV4 | KALMO_PORT_LAN_IPV6)) {
        r.hasLan = 1;
        Put(r.lan.macAddress, MacText(0x02, id));
    }
    if (portTypes & (KALMO_PORT_WLAN_IPV4 | KALMO_PORT_WLAN_IPV6)) {
        r.hasWlan = 1;
        Put(r.wlan.macAddress, MacText(0x06, id));
    }
    if (portTypes & KALMO_PORT_LAN_IPV4) ipv4(r.lan, fleet.lanBase, fleet.lanGateway);
    if (portTypes & KALMO_PORT_WLAN_IPV4) ipv4(r.wlan, fleet.wlanBase, fleet.wlanGateway);
    if (portTypes & KALMO_PORT_LAN_IPV6) ipv6(r.lan);
    if (portTypes & KALMO_PORT_WLAN_IPV6) ipv6(r.wlan);
    return r;
}

// ---- comparing records ----------------------------------------------------

template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <typename Settings>
void ExpectSameSettings(const Settings& got, const Settings& want, const std::string& where) {
    EXPECT_EQ(got.fieldMask, want.fieldMask) << where;
    EXPECT_EQ(got.state, want.state) << where;
    EXPECT_EQ(FieldText(got.ipAddress), FieldText(want.ipAddress)) << where;
    EXPECT_EQ(FieldText(got.subnetMask), FieldText(want.subnetMask)) << where;
    EXPECT_EQ(FieldText(got.gatewayAddress), FieldText(want.gatewayAddress)) << where;
    EXPECT_EQ(FieldText(got.interfaceAddress), FieldText(want.interfaceAddress)) << where;
    EXPECT_EQ(FieldText(got.text1), FieldText(want.text1)) << where;
    EXPECT_EQ(FieldText(got.text2), FieldText(want.text2)) << where;
    EXPECT_EQ(got.portNumber, want.portNumber) << where;
}

inline void ExpectSameBlock(const _KALMO_INTERFACE_BLOCK& got, const _KALMO_INTERFACE_BLOCK& want,
                            const std::string& where) {
    EXPECT_EQ(got.hasIpv4, want.hasIpv4) << where;
    EXPECT_EQ(got.hasIpv6, want.hasIpv6) << where;
    EXPECT_EQ(FieldText(got.macAddress), FieldText(want.macAddress)) << where;
    ExpectSameSettings(got.ipv4, want.ipv4, where + ".ipv4");
    ExpectSameSettings(got.ipv6, want.ipv6, where + ".ipv6");
}

// Field by field, then every byte but lastSeen: nothing else may be set.
inline void ExpectSameRecord(const _KALMO_READER_ITEM& got, _KALMO_READER_ITEM want) {
    const std::string where = "reader " + std::to_string(want.deviceId);
    EXPECT_EQ(got.deviceId, want.deviceId) << where;
    EXPECT_EQ(got.readerType, want.readerType) << where;
    EXPECT_EQ(got.hasLan, want.hasLan) << where;
    EXPECT_EQ(got.hasWlan, want.hasWlan) << where;
    ExpectSameBlock(got.lan, want.lan, where + " lan");
    ExpectSameBlock(got.wlan, want.wlan, where + " wlan");
    want.lastSeen = got.lastSeen;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << where << ": bytes outside the fields differ";
}

// ---- the text forms -------------------------------------------------------

inline std::string LocalTimeText(std::int64_t secondsSince1970) {
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &t);
#else
    ::localtime_r(&t, &local);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

template <typename Settings>
std::string XmlSettings(const char* tag, const Settings& s) {
    return std::string("<") + tag + ">\n<enabled>" + ((s.state & 0x02) ? "yes" : "no") + "</enabled>\n<dhcp>" +
           ((s.state & 0x80) ? "yes" : "no") + "</dhcp>\n<interface-address>" + FieldText(s.interfaceAddress) +
           "</interface-address>\n<ip-address>" + FieldText(s.ipAddress) + "</ip-address>\n<subnet-mask>" +
           FieldText(s.subnetMask) + "</subnet-mask>\n<gateway-address>" + FieldText(s.gatewayAddress) +
           "</gateway-address>\n<port-number>" + std::to_string(s.portNumber) + "</port-number>\n</" + tag +
           ">\n";
}

template <typename Settings>
std::string CsvSettings(const char* key, const Settings& s) {
    return std::string(key) + "={enabled=" + ((s.state & 0x02) ? "yes" : "no") + ";dhcp=" +
           ((s.state & 0x80) ? "yes" : "no") + ";interface-address=" + FieldText(s.interfaceAddress) +
           ";ip-address=" + FieldText(s.ipAddress) + ";subnet-mask=" + FieldText(s.subnetMask) +
           ";gateway-address=" + FieldText(s.gatewayAddress) + ";port-number=" + std::to_string(s.portNumber) +
           ";}";
}

inline std::string ReaderTypeText(std::uint32_t readerType) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", readerType);
    return text;
}

// The XML form a listed record must be given.
inline std::string ExpectedXml(const _KALMO_READER_ITEM& r) {
    std::string x = "<ZOTE>\n<reader-type>" + ReaderTypeText(r.readerType) + "</reader-type>\n<device-id>" +
                    std::to_string(r.deviceId) + "</device-id>\n<time>" + LocalTimeText(r.lastSeen) + "</time>\n";
    auto block = [&](const char* open, const char* close, const _KALMO_INTERFACE_BLOCK& b) {
        x += open;
        x += "<mac-address>" + FieldText(b.macAddress) + "</mac-address>\n";
        if (b.hasIpv4) x += XmlSettings("ipv4", b.ipv4);
        if (b.hasIpv6) x += XmlSettings("ipv6", b.ipv6);
        x += close;
    };
    if (r.hasLan) block("<lan>\n", "</lan>\n", r.lan);
    if (r.hasWlan) block("<wlan>", "</wlan>\n", r.wlan);  // no line end after <wlan>
    return x + "</ZOTE>";
}

// The CSV form a listed record must be given.
inline std::string ExpectedCsv(const _KALMO_READER_ITEM& r) {
    std::string c = "reader-type=" + ReaderTypeText(r.readerType) + ";device-id=" + std::to_string(r.deviceId) +
                    ";time=" + LocalTimeText(r.lastSeen) + ";";
    auto block = [&](const char* key, const _KALMO_INTERFACE_BLOCK& b) {
        c += std::string(key) + "={mac-address=" + FieldText(b.macAddress) + ";";
        if (b.hasIpv4) c += CsvSettings("ipv4", b.ipv4);
        if (b.hasIpv6) c += CsvSettings("ipv6", b.ipv6);
        c += "}";
    };
    if (r.hasLan) block("lan", r.lan);
    if (r.hasWlan) block("wlan", r.wlan);
    return c;
}

// ---- the list through the public functions --------------------------------

// One walk over the list with KALMO_GetReader: every result in order (the
// first id, then the next ids, 0 at the end) and the records copied out.
struct Walk {
    std::vector<std::int32_t> results;
    std::vector<_KALMO_READER_ITEM> records;
};

inline Walk WalkList() {
    Walk walk;
    std::int32_t id = KALMO_GetReader(0, nullptr);
    walk.results.push_back(id);
    // -1 is an empty list (or a vanished reader); 0 the end of the list.
    while (id != 0 && id != KALMO_NOT_IN_LIST && id != KALMO_ERR_NULL_POINTER && walk.results.size() < 100000) {
        _KALMO_READER_ITEM record;
        std::memset(&record, 0xA5, sizeof record);
        id = KALMO_GetReader(static_cast<std::uint32_t>(id), &record);
        walk.results.push_back(id);
        walk.records.push_back(record);
    }
    return walk;
}

inline std::vector<std::uint32_t> ListedIds() {
    std::vector<std::uint32_t> ids;
    for (const auto& record : WalkList().records) ids.push_back(record.deviceId);
    return ids;
}

// The text form of a listed reader and the walking result of that call.
struct Text {
    std::int32_t result = 0;
    std::string text;
};

inline Text TextOf(std::uint32_t deviceId, const char* format) {
    std::vector<char> buffer(8192, '\x7F');
    Text t;
    t.result = KALMO_GetReaderAsString(deviceId, format, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (t.result != KALMO_NOT_IN_LIST) t.text = buffer.data();
    return t;
}

// ---- a timed one-shot discovery -------------------------------------------

struct Window {
    std::int32_t result = 0;
    std::chrono::duration<double> took{};
    std::int64_t wallBefore = 0;  // seconds since 1970, around the call
    std::int64_t wallAfter = 0;
};

inline Window DiscoverOnce(std::uint32_t portType, const std::string& interfaceAddress) {
    Window w;
    w.wallBefore = static_cast<std::int64_t>(std::time(nullptr));
    const auto start = std::chrono::steady_clock::now();
    w.result = KALMO_Discover(KALMO_DISCOVER_ONCE, portType, 0, interfaceAddress.c_str(), nullptr);
    w.took = std::chrono::steady_clock::now() - start;
    w.wallAfter = static_cast<std::int64_t>(std::time(nullptr));
    return w;
}

// The listening window lasts three to four seconds; the bounds are loose
// because the test runs beside many others.
inline void ExpectThreeToFourSeconds(const Window& w) {
    EXPECT_GE(w.took.count(), 2.9) << "the window ended early";
    EXPECT_LE(w.took.count(), 4.6) << "the window ran long";
}

inline void ExpectSeenWithin(const _KALMO_READER_ITEM& record, const Window& w) {
    EXPECT_GE(record.lastSeen, w.wallBefore) << "reader " << record.deviceId;
    EXPECT_LE(record.lastSeen, w.wallAfter) << "reader " << record.deviceId;
}

#ifndef _WIN32
// ---- running out of sockets -----------------------------------------------

// Runs body in a forked child whose file-descriptor limit is the lowest free
// descriptor, so that no socket can be created there; what body returns (empty
// for success, else what went wrong) comes back. The child ends with _exit,
// and this process's limit is never touched.
inline std::string InChildWithoutSockets(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) {
            report = "dup failed";
        } else {
            ::close(lowestFree);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(lowestFree);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                report = "setrlimit failed";
            } else {
                const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (probe >= 0) {
                    report = "a socket could still be created";
                } else {
                    report = body();
                }
            }
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child did not end cleanly)";
    return report;
}

#endif  // !_WIN32

// ---- what a simulator heard ------------------------------------------------

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Sends a setup telegram that names no reader through interfaceAddress (empty:
// the default route) and returns the simulator's log lines from mark up to
// the line of that marker, the marker excluded: whatever else reached the
// simulator before it. Empty when the marker did not arrive (then noted).
inline std::vector<std::string> HeardBefore(const Simulator& sim, std::size_t mark,
                                            const std::string& interfaceAddress = "") {
    // Setup code, byte 1, a mask that selects nothing, then zeros: 30 bytes.
    std::vector<std::uint8_t> marker(30, 0);
    marker[0] = 0x11;
    marker[5] = 0xEE;
    RawSocket probe(interfaceAddress);
    probe.SendToGroup(marker);
    const std::string markerBytes = Hex(marker);
    std::vector<std::string> heard;
    for (std::size_t from = mark;;) {
        const auto line = sim.WaitForLine("", 5s, from);
        if (!line) {
            heard.push_back("(the marker never arrived)");
            return heard;
        }
        ++from;
        if (Field(*line, "bytes") == markerBytes) return heard;
        if (line->starts_with("setup ") || line->starts_with("request ") || line->starts_with("unknown ")) {
            heard.push_back(*line);
        }
    }
}

}  // namespace kalmo::nettest
