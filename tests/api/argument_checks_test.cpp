// Every refusal of the exported functions' argument checks, as one table.
//
// Only calls that send nothing appear here: refusals, mode 3 (stopping a worker
// that was never started sends nothing) and the queries on an empty list. A
// one-shot discovery, a started worker or a setup with valid arguments would
// put telegrams on the host's network; those run in the network tests, inside
// private namespaces.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kalmo.h"

namespace {

constexpr unsigned char kPattern = 0xA5;

// The caller's memory that a refused call must leave untouched.
struct CallerMemory {
    _KALMO_READER_ITEM record;
    char text[4096];
    _KALMO_DISCOVERY_CONTROL control;

    void Fill() {
        std::memset(&record, kPattern, sizeof record);
        std::memset(text, kPattern, sizeof text);
        std::memset(&control, 0, sizeof control);
        control.callbackMode = KALMO_CALLBACK_RECORD;
        std::memcpy(control.textFormat, "XML", 4);
        control.cycleTime = 1000;
        control.timeout = 5000;
    }

    bool Untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        for (size_t i = 0; i < sizeof record; ++i) {
            if (bytes[i] != kPattern) return false;
        }
        for (char c : text) {
            if (static_cast<unsigned char>(c) != kPattern) return false;
        }
        return true;
    }
};

struct Case {
    std::string what;
    std::function<int32_t(CallerMemory&)> call;
    int32_t expected;
};

std::string Quoted(const char* text) {
    return text == nullptr ? std::string("null") : "\"" + std::string(text) + "\"";
}

std::vector<Case> DiscoverCases() {
    std::vector<Case> cases;
    auto add = [&](int32_t mode, uint32_t portType, const char* address, bool withControl,
                   int32_t expected) {
        cases.push_back({"KALMO_Discover(mode " + std::to_string(mode) + ", port type " +
                             std::to_string(portType) + ", " + Quoted(address) +
                             (withControl ? ", control)" : ", null control)"),
                         [=](CallerMemory& memory) {
                             return KALMO_Discover(mode, portType, -77, address,
                                                   withControl ? &memory.control : nullptr);
                         },
                         expected});
    };
    const int32_t everyMode[] = {1, 2, 3, 7, 0, -1, INT32_MIN};

    // The port type is checked first, whatever the mode and the other arguments.
    for (uint32_t portType : {0u, 3u, 5u, 6u, 12u, 15u, 16u, 0xFFFFFFFFu}) {
        for (int32_t mode : everyMode) {
            for (const char* address : {"127.0.0.1", static_cast<const char*>(nullptr)}) {
                add(mode, portType, address, true, KALMO_ERR_OUT_OF_RANGE);
                add(mode, portType, address, false, KALMO_ERR_OUT_OF_RANGE);
            }
        }
    }
    // Then the interface address must be there, before the mode is looked at.
    for (uint32_t portType : {1u, 2u, 4u, 8u}) {
        for (int32_t mode : everyMode) {
            add(mode, portType, nullptr, true, KALMO_ERR_NULL_POINTER);
            add(mode, portType, nullptr, false, KALMO_ERR_NULL_POINTER);
        }
    }
    // For IPv4 port types it must be an IPv4 address text; the all-ones
    // address is refused because it is the conversion's failure value.
    for (uint32_t portType : {1u, 2u}) {
        for (const char* address :
             {"255.255.255.255", "::1", "fe80::1", "localhost", "", "256.1.1.1", "1.2.3.4.5"}) {
            for (int32_t mode : everyMode) {
                add(mode, portType, address, true, KALMO_ERR_OUT_OF_RANGE);
            }
            add(2, portType, address, false, KALMO_ERR_OUT_OF_RANGE);
        }
    }
    // IPv6 port types take any text: stopping a never-started worker succeeds.
    for (uint32_t portType : {4u, 8u}) {
        for (const char* address : {"fe80::1", "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D",
                                    "255.255.255.255", "no address at all", ""}) {
            add(3, portType, address, false, KALMO_OK);
        }
        add(2, portType, "fe80::1", false, KALMO_ERR_NULL_POINTER);
    }
    // An interface text must fit the interfaceAddress field of its port type's
    // block: at most 15 characters for IPv4, 39 for IPv6. A longer one is
    // refused before the mode is looked at, also when it converts (127.0.0.1
    // with leading zeros); one that fits is taken.
    static const std::string ipv4Longest = "000000127.0.0.1";
    static const std::string ipv4TooLong = "0" + ipv4Longest;
    static const std::string ipv6Longest(39, 'f');
    static const std::string ipv6TooLong(40, 'f');
    static const std::string farTooLong(1000, '1');
    for (uint32_t portType : {1u, 2u, 4u, 8u}) {
        const bool ipv4 = portType <= 2;
        for (const char* address : {(ipv4 ? ipv4TooLong : ipv6TooLong).c_str(), farTooLong.c_str()}) {
            for (int32_t mode : everyMode) {
                add(mode, portType, address, true, KALMO_ERR_OUT_OF_RANGE);
            }
            add(2, portType, address, false, KALMO_ERR_OUT_OF_RANGE);
        }
        add(3, portType, (ipv4 ? ipv4Longest : ipv6Longest).c_str(), false, KALMO_OK);
    }
    // The mode is checked last; mode 3 succeeds for a pair never started and
    // ignores the control record; mode 2 needs the control record.
    for (uint32_t portType : {1u, 2u, 4u, 8u}) {
        const char* address = portType <= 2 ? "127.0.0.1" : "fe80::1";
        for (int32_t mode : {0, 4, 7, -1, INT32_MIN, INT32_MAX}) {
            add(mode, portType, address, true, KALMO_ERR_OUT_OF_RANGE);
        }
        add(2, portType, address, false, KALMO_ERR_NULL_POINTER);
        add(3, portType, address, false, KALMO_OK);
        add(3, portType, address, true, KALMO_OK);
    }
    add(3, 1, "192.0.2.1", false, KALMO_OK);
    add(3, 2, "0.0.0.0", false, KALMO_OK);
    return cases;
}

std::vector<Case> SetupCases() {
    std::vector<Case> cases;
    auto setup = [&](uint32_t portType, bool withRecord, int32_t expected) {
        cases.push_back({"KALMO_Setup(port type " + std::to_string(portType) +
                             (withRecord ? ", record)" : ", null record)"),
                         [=](CallerMemory& memory) {
                             return KALMO_Setup(portType, withRecord ? &memory.record : nullptr);
                         },
                         expected});
    };
    // Port type 0 reads as a missing argument here, unlike in KALMO_Discover.
    setup(0, true, KALMO_ERR_NULL_POINTER);
    setup(0, false, KALMO_ERR_NULL_POINTER);
    for (uint32_t portType : {1u, 2u, 4u, 8u, 3u}) setup(portType, false, KALMO_ERR_NULL_POINTER);
    for (uint32_t portType : {3u, 5u, 12u, 16u, 0xFFFFFFFFu}) {
        setup(portType, true, KALMO_ERR_OUT_OF_RANGE);
    }

    auto withString = [&](uint32_t portType, const char* format, const char* settings,
                          int32_t expected) {
        cases.push_back({"KALMO_SetupWithString(port type " + std::to_string(portType) + ", " +
                             Quoted(format) + ", " + Quoted(settings) + ")",
                         [=](CallerMemory&) {
                             return KALMO_SetupWithString(portType, format, settings, -5);
                         },
                         expected});
    };
    const char* settings = "ipAddress=192.168.10.10";
    // Null pointers and port type 0 first, in any combination.
    withString(0, "XML", settings, KALMO_ERR_NULL_POINTER);
    withString(0, "JSON", settings, KALMO_ERR_NULL_POINTER);
    withString(0, nullptr, nullptr, KALMO_ERR_NULL_POINTER);
    withString(1, nullptr, settings, KALMO_ERR_NULL_POINTER);
    withString(1, "XML", nullptr, KALMO_ERR_NULL_POINTER);
    withString(3, nullptr, settings, KALMO_ERR_NULL_POINTER);
    withString(3, "XML", nullptr, KALMO_ERR_NULL_POINTER);
    // Then the port type, then the format's first three characters.
    for (uint32_t portType : {3u, 5u, 12u, 0xFFFFFFFFu}) {
        withString(portType, "XML", settings, KALMO_ERR_OUT_OF_RANGE);
    }
    for (uint32_t portType : {1u, 2u, 4u, 8u}) {
        for (const char* format : {"XML", "CSV", "XMLv2", "CSV;sep=,"}) {
            withString(portType, format, settings, KALMO_ERR_UNSUPPORTED);
        }
        for (const char* format : {"xml", "csv", "Xml", "XM", "CS", "", "JSON", " XML"}) {
            withString(portType, format, settings, KALMO_ERR_OUT_OF_RANGE);
        }
    }
    withString(1, "CSV", "", KALMO_ERR_UNSUPPORTED);
    return cases;
}

// The reader list is empty in this process: no discovery ever ran in it.
std::vector<Case> QueryCases() {
    std::vector<Case> cases;
    auto getReader = [&](uint32_t deviceId, bool withRecord, int32_t expected) {
        cases.push_back({"KALMO_GetReader(" + std::to_string(deviceId) +
                             (withRecord ? ", record)" : ", null record)"),
                         [=](CallerMemory& memory) {
                             return KALMO_GetReader(deviceId,
                                                    withRecord ? &memory.record : nullptr);
                         },
                         expected});
    };
    getReader(0, true, KALMO_NOT_IN_LIST);
    getReader(0, false, KALMO_NOT_IN_LIST);  // id 0 never looks at the record
    getReader(5, true, KALMO_NOT_IN_LIST);
    getReader(5, false, KALMO_ERR_NULL_POINTER);  // the pointer is tested before the lookup
    getReader(0x80000000u, true, KALMO_NOT_IN_LIST);
    getReader(0xFFFFFFFFu, true, KALMO_NOT_IN_LIST);

    auto asString = [&](uint32_t deviceId, const char* format, bool withBuffer, uint32_t length,
                        int32_t expected) {
        cases.push_back({"KALMO_GetReaderAsString(" + std::to_string(deviceId) + ", " +
                             Quoted(format) + (withBuffer ? ", buffer, " : ", null buffer, ") +
                             std::to_string(length) + ")",
                         [=](CallerMemory& memory) {
                             return KALMO_GetReaderAsString(
                                 deviceId, format, withBuffer ? memory.text : nullptr, length);
                         },
                         expected});
    };
    const auto size = static_cast<uint32_t>(sizeof(CallerMemory::text));
    // Id 0 examines no other argument.
    asString(0, nullptr, false, 0, KALMO_NOT_IN_LIST);
    asString(0, "XML", true, size, KALMO_NOT_IN_LIST);
    asString(0, "JSON", true, 0, KALMO_NOT_IN_LIST);
    // Then null pointers, then the lookup; the format and the length only
    // matter for a reader that is listed.
    asString(5, nullptr, true, size, KALMO_ERR_NULL_POINTER);
    asString(5, "XML", false, size, KALMO_ERR_NULL_POINTER);
    asString(5, nullptr, false, size, KALMO_ERR_NULL_POINTER);
    asString(5, "XML", true, size, KALMO_NOT_IN_LIST);
    asString(5, "CSV", true, size, KALMO_NOT_IN_LIST);
    asString(5, "xml", true, size, KALMO_NOT_IN_LIST);
    asString(5, "JSON", true, 0, KALMO_NOT_IN_LIST);
    asString(0xFFFFFFFFu, "XML", true, size, KALMO_NOT_IN_LIST);

    cases.push_back({"KALMO_ClearReaderList()",
                     [](CallerMemory&) { return KALMO_ClearReaderList(); }, KALMO_OK});
    getReader(0, true, KALMO_NOT_IN_LIST);
    return cases;
}

// A faulty check would let a one-shot discovery or a worker loose. In a network
// namespace of the test's own, with no interface up, no telegram it sent could
// leave the process.
// Under wine the whole process, with its wineserver, runs in such a namespace
// that scripts/wine-run made.
bool EnterPrivateNetworkNamespace() {
#ifdef _WIN32
    const char* made = std::getenv("KALMO_NETNS");
    return made != nullptr && std::strcmp(made, "1") == 0;
#else
    if (unshare(CLONE_NEWNET) == 0) return true;
    return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
#endif
}

TEST(ArgumentChecks, EachRefusalGivesItsCodeAndWritesNothing) {
    if (!EnterPrivateNetworkNamespace()) {
        GTEST_SKIP() << "no private network namespace can be made here";
    }
    std::vector<Case> cases = DiscoverCases();
    for (const std::vector<Case>& more : {SetupCases(), QueryCases()}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    CallerMemory memory;
    for (const Case& c : cases) {
        memory.Fill();
        EXPECT_EQ(c.call(memory), c.expected) << c.what;
        EXPECT_TRUE(memory.Untouched()) << c.what << " wrote into the caller's memory";
    }
}

}  // namespace
