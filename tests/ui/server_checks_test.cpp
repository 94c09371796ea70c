// The console's request checks, in-process: which requests the server
// answers and which it refuses, and with what.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_checks.h"
#include "ui_platform.h"

namespace kalmo::cli::ui {
namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* host;      // nullptr: no header
    const char* origin;
    const char* secret;
    const char* contentType;
    int status;            // 0: answered
};

Verdict Check(const RequestGate& gate, const Case& c, const char* password = nullptr) {
    RequestFacts f;
    f.method = c.method;
    f.path = c.path;
    if (c.host) f.host = c.host;
    if (c.origin) f.origin = c.origin;
    if (c.secret) f.secret = c.secret;
    if (c.contentType) f.contentType = c.contentType;
    if (password) f.password = password;
    return gate.Check(f);
}

TEST(UiRequestChecks, ALoopbackConsoleAnswersItsOwnRequestsOnly) {
    RequestGate gate({"127.0.0.1", 8123}, kSecret);
    const Case cases[] = {
        {"the page", "GET", "/", "127.0.0.1:8123", nullptr, nullptr, nullptr, 0},
        {"an asset by localhost", "GET", "/app.js", "localhost:8123", nullptr, nullptr, nullptr, 0},
        {"an asset by [::1]", "GET", "/app.js", "[::1]:8123", nullptr, nullptr, nullptr, 0},
        {"host names in any case", "GET", "/", "LocalHost:8123", nullptr, nullptr, nullptr, 0},
        {"no Host at all", "GET", "/", nullptr, nullptr, nullptr, nullptr, 403},
        {"a rebound name", "GET", "/", "attacker.example:8123", nullptr, nullptr, nullptr, 403},
        {"a rebound name with the secret", "GET", "/api/events", "attacker.example:8123", nullptr, kSecret, nullptr, 403},
        {"another port", "GET", "/", "127.0.0.1:8124", nullptr, nullptr, nullptr, 403},
        {"no port", "GET", "/", "127.0.0.1", nullptr, nullptr, nullptr, 403},
        {"a suffix trick", "GET", "/", "127.0.0.1:8123.attacker.example", nullptr, nullptr, nullptr, 403},
        {"the API with the secret", "GET", "/api/events", "127.0.0.1:8123", nullptr, kSecret, nullptr, 0},
        {"the API without it", "GET", "/api/events", "127.0.0.1:8123", nullptr, nullptr, nullptr, 403},
        {"the API with a wrong one", "GET", "/api/export.csv", "127.0.0.1:8123", nullptr,
         "0123456789abcdef0123456789abcdee", nullptr, 403},
        {"a prefix of the secret", "GET", "/api/export.csv", "127.0.0.1:8123", nullptr, "0123456789abcdef", nullptr, 403},
        {"an empty secret", "GET", "/api/export.csv", "127.0.0.1:8123", nullptr, "", nullptr, 403},
        {"/api alone is API", "GET", "/api", "127.0.0.1:8123", nullptr, nullptr, nullptr, 403},
        {"/apix is no API path", "GET", "/apix", "127.0.0.1:8123", nullptr, nullptr, nullptr, 0},
        {"its own origin", "GET", "/api/events", "127.0.0.1:8123", "http://127.0.0.1:8123", kSecret, nullptr, 0},
        {"the origin as the host names it", "GET", "/api/events", "localhost:8123", "http://localhost:8123", kSecret, nullptr, 0},
        {"an origin of another name of it", "GET", "/api/events", "localhost:8123", "http://127.0.0.1:8123", kSecret, nullptr, 403},
        {"a foreign origin", "GET", "/api/events", "127.0.0.1:8123", "http://attacker.example", kSecret, nullptr, 403},
        {"a foreign origin on an asset", "GET", "/", "127.0.0.1:8123", "http://attacker.example", nullptr, nullptr, 403},
        {"the null origin", "GET", "/api/events", "127.0.0.1:8123", "null", kSecret, nullptr, 403},
        {"https of the same host", "GET", "/api/events", "127.0.0.1:8123", "https://127.0.0.1:8123", kSecret, nullptr, 403},
        {"a JSON post", "POST", "/api/setup", "127.0.0.1:8123", "http://127.0.0.1:8123", kSecret, "application/json", 0},
        {"JSON with a charset", "POST", "/api/setup", "127.0.0.1:8123", nullptr, kSecret, "Application/JSON; charset=utf-8", 0},
        {"a form post", "POST", "/api/setup", "127.0.0.1:8123", nullptr, kSecret, "application/x-www-form-urlencoded", 415},
        {"a text/plain post", "POST", "/api/setup", "127.0.0.1:8123", nullptr, kSecret, "text/plain", 415},
        {"a multipart post", "POST", "/api/plan", "127.0.0.1:8123", nullptr, kSecret, "multipart/form-data; boundary=x", 415},
        {"a post without a type", "POST", "/api/setup", "127.0.0.1:8123", nullptr, kSecret, nullptr, 415},
        {"a JSON post without the secret", "POST", "/api/setup", "127.0.0.1:8123", nullptr, nullptr, "application/json", 403},
        {"a post to an asset", "POST", "/", "127.0.0.1:8123", nullptr, kSecret, "application/json", 405},
        {"another method", "PUT", "/api/setup", "127.0.0.1:8123", nullptr, kSecret, "application/json", 405},
        {"a foreign origin's post", "POST", "/api/setup", "127.0.0.1:8123", "http://attacker.example", kSecret, "application/json", 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(gate, c).status, c.status) << c.what;
    }
    // The refusal says why, never with the secret in it.
    Verdict v = Check(gate, cases[12]);
    EXPECT_EQ(v.reason.find(kSecret), std::string::npos);
    EXPECT_FALSE(v.reason.empty());
}

TEST(UiRequestChecks, AConsoleOnAnotherAddressAnswersOnlyThatNameAndAsksForThePassword) {
    RequestGate gate({"10.77.0.1", 8443}, kSecret, "correct horse");
    const Case own{"own", "GET", "/api/events", "10.77.0.1:8443", "http://10.77.0.1:8443", kSecret, nullptr, 0};
    EXPECT_EQ(Check(gate, own, "correct horse").status, 0);
    EXPECT_EQ(Check(gate, own).status, 403) << "no password";
    EXPECT_EQ(Check(gate, own, "correct horsf").status, 403);
    EXPECT_EQ(Check(gate, own, "").status, 403);
    // The loopback names are no names of this console.
    const Case local{"localhost", "GET", "/", "localhost:8443", nullptr, nullptr, nullptr, 403};
    EXPECT_EQ(Check(gate, local, "correct horse").status, 403);
    // Assets need neither secret nor password (they change nothing).
    const Case page{"page", "GET", "/index.html", "10.77.0.1:8443", nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(Check(gate, page).status, 0);

    RequestGate v6({"::1", 9000}, kSecret);
    const Case bracketed{"v6", "GET", "/api/events", "[::1]:9000", "http://[::1]:9000", kSecret, nullptr, 0};
    EXPECT_EQ(Check(v6, bracketed).status, 0);
    const Case byName{"v6 by name", "GET", "/", "localhost:9000", nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(Check(v6, byName).status, 0);
}

TEST(UiRequestChecks, ListenAddressesParseAndKnowWhetherTheyAreLoopback) {
    struct ListenCase {
        const char* text;
        bool ok;
        const char* authority;
        bool loopback;
    };
    const ListenCase cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1:0", true},
        {"127.0.0.5:8080", true, "127.0.0.5:8080", true},
        {"10.77.0.1:8080", true, "10.77.0.1:8080", false},
        {"[::1]:8080", true, "[::1]:8080", true},
        {"[0:0:0:0:0:0:0:1]:80", true, "[::1]:80", true},
        {"[fe80::1]:80", true, "[fe80::1]:80", false},
        {"localhost:8080", false, "", false},
        {"127.0.0.1", false, "", false},
        {"127.0.0.1:65536", false, "", false},
        {"127.0.0.1:-1", false, "", false},
        {"127.0.0.1:", false, "", false},
        {"::1:8080", false, "", false},
        {"[::1]8080", false, "", false},
        {"[nonsense]:80", false, "", false},
    };
    for (const ListenCase& c : cases) {
        std::string error;
        auto parsed = ParseListen(c.text, error);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text << ": " << error;
        if (!parsed) {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(parsed->Authority(), c.authority);
        EXPECT_EQ(parsed->Loopback(), c.loopback) << c.text;
    }
}

TEST(UiRequestChecks, TheSecretIsComparedByEveryByte) {
    EXPECT_TRUE(ConstantTimeEquals(kSecret, kSecret));
    EXPECT_FALSE(ConstantTimeEquals(kSecret, std::string(kSecret).substr(0, 31)));
    std::string last(kSecret);
    last.back() = 'x';
    EXPECT_FALSE(ConstantTimeEquals(kSecret, last));
    std::string first(kSecret);
    first.front() = 'x';
    EXPECT_FALSE(ConstantTimeEquals(kSecret, first));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(UiRequestChecks, TheSecretIsFreshEveryRunAndLongEnough) {
    auto a = RandomSecret();
    auto b = RandomSecret();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u) << "256 bits in hexadecimal";
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

class UiPasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kalmo-ui-password-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(UiPasswordFile, TheFirstLineOfARegularFileIsThePassword) {
    struct FileCase {
        const char* bytes;
        const char* password;  // nullptr: refused
    };
    const FileCase cases[] = {
        {"secret\n", "secret"},
        {"secret", "secret"},
        {"secret\r\nsecond line\n", "secret"},
        {"with spaces inside \n", "with spaces inside "},
        {"\nsecret\n", nullptr},
        {"", nullptr},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        std::string error, warning;
        auto got = ReadPasswordFile(Write("p" + std::to_string(n++), c.bytes), error, warning);
        if (c.password == nullptr) {
            EXPECT_FALSE(got) << c.bytes;
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_TRUE(got) << c.bytes << ": " << error;
            EXPECT_EQ(*got, c.password);
            EXPECT_TRUE(warning.empty()) << warning;
        }
    }
}

TEST_F(UiPasswordFile, WhatIsNoPasswordFileIsRefusedBeforeAByteIsRead) {
    std::string error, warning;
    EXPECT_FALSE(ReadPasswordFile(dir_ + "/missing", error, warning));
    EXPECT_NE(error.find("missing"), std::string::npos);
    // A FIFO would block the start until someone wrote to it.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    error.clear();
    EXPECT_FALSE(ReadPasswordFile(fifo, error, warning));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(ReadPasswordFile(dir_, error, warning));
    EXPECT_FALSE(ReadPasswordFile("/dev/zero", error, warning));
    error.clear();
    EXPECT_FALSE(ReadPasswordFile(Write("big", std::string(5000, 'x')), error, warning));
    EXPECT_NE(error.find("4 KiB"), std::string::npos) << error;
    // Others may read it: it is used, with a warning.
    warning.clear();
    auto open = ReadPasswordFile(Write("open", "pw\n", 0644), error, warning);
    ASSERT_TRUE(open);
    EXPECT_NE(warning.find("chmod 600"), std::string::npos) << warning;
}

}  // namespace
}  // namespace kalmo::cli::ui
