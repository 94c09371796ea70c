// The harness of the agent's end-to-end tests: a Mosquitto broker of the
// test's own (password file, ACL, optionally TLS with certificates made by
// openssl at test time), consumers through mosquitto_sub and mosquitto_pub,
// the agent as a child process, and the simulator fleets of the tool's tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::agenttest {

using namespace kalmo::clitest;
using nlohmann::json;

constexpr const char* kSite = "s1";
constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
constexpr int kIpv6Port = 1884;  // plain, on ::1

// Runs a shell command; its exit status.
inline int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool PortOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// A broker on 127.0.0.1 (and ::1) of the test's namespace. Users: the agent
// of site s1 (user "s1") may write the site's subtree and read only its
// state, its retained readers and its setup requests, as kalmo-agent(8)'s
// ACL says; "console" reads everything and may send setup requests.
class Broker {
public:
    // How the broker decides who may do what: kalmo-agent(8)'s acl_file, or
    // Mosquitto's dynamic-security plugin, which checks subscriptions too
    // (the acl_file grants every subscription and drops unreadable messages
    // unsaid). With the plugin the agent of s1 may publish its tree and
    // subscribe to its state and retained readers, not to setup requests;
    // the console may subscribe to everything.
    enum class Access { AclFile, DynamicSecurity };

    Broker(const std::string& dir, bool tls, Access access = Access::AclFile)
        : dir_(dir), tls_(tls) {
        if (access == Access::DynamicSecurity) {
            StartWithDynamicSecurity();
            return;
        }
        if (Shell("mosquitto_passwd -b -c '" + dir_ + "/passwd' s1 agent-secret && "
                  "mosquitto_passwd -b '" + dir_ + "/passwd' console console-secret") != 0) {
            throw std::runtime_error("mosquitto_passwd failed");
        }
        std::ofstream acl(dir_ + "/acl");
        // kalmo-agent(8)'s ACL, word for word.
        acl << "# The agent of site s1: it alone writes the site's tree.\n"
               "user s1\n"
               "topic write kalmo/s1/#\n"
               "topic read kalmo/s1/agent/state\n"
               "topic read kalmo/s1/reader/+\n"
               "topic read kalmo/s1/reader/+/set\n"
               "topic write homeassistant/sensor/kalmo-s1/#\n"
               "\n"
               "# Consoles read every site and send setup requests, nothing else.\n"
               "user console\n"
               "topic read kalmo/#\n"
               "topic read homeassistant/#\n"
               "topic write kalmo/+/reader/+/set\n";
        acl.close();
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "per_listener_settings false\n"
                "allow_anonymous false\n"
                "password_file " << dir_ << "/passwd\n"
                "acl_file " << dir_ << "/acl\n"
                // The test's namespace maps only root: stay root.
                "user root\n"
                "persistence true\n"
                "persistence_location " << dir_ << "/\n"
                "autosave_interval 0\n"
                "log_dest file " << dir_ << "/mosquitto.log\n"
                "log_type all\n"
                "listener " << kPlainPort << " 127.0.0.1\n"
                "listener " << kIpv6Port << " ::1\n";
        if (tls_) {
            MakeCertificates();
            conf << "listener " << kTlsPort << " 127.0.0.1\n"
                 << "cafile " << dir_ << "/ca.crt\n"
                 << "certfile " << dir_ << "/server.crt\n"
                 << "keyfile " << dir_ << "/server.key\n"
                 << "require_certificate true\n";
        }
        conf.close();
        Start();
    }

    void Start() {
        // Debian puts the broker in /usr/sbin, which a user's PATH may lack.
        std::string broker = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto"
                                                                       : "mosquitto";
        child_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/env", broker, "-c", dir_ + "/mosquitto.conf"});
        auto deadline = Clock::now() + 10s;
        while (!PortOpen(kPlainPort) || (tls_ && !PortOpen(kTlsPort))) {
            if (Clock::now() >= deadline) {
                child_->Pump(0ms);
                throw std::runtime_error("mosquitto did not start: " + child_->err +
                                         ReadFile(dir_ + "/mosquitto.log"));
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // SIGTERM: the broker saves its retained messages and ends.
    void Stop() {
        kill(child_->Pid(), SIGTERM);
        child_->Wait(10s);
        child_.reset();
    }

    std::string Log() const { return ReadFile(dir_ + "/mosquitto.log"); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    void StartWithDynamicSecurity() {
        const std::string d = "'" + dir_ + "'";
        if (Shell("mosquitto_ctrl dynsec init " + d + "/dynsec.json admin admin-secret >/dev/null") != 0) {
            throw std::runtime_error("mosquitto_ctrl dynsec init failed");
        }
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "per_listener_settings false\n"
                "plugin " KALMO_MOSQUITTO_DYNSEC "\n"
                "plugin_opt_config_file " << dir_ << "/dynsec.json\n"
                "user root\n"
                "log_dest file " << dir_ << "/mosquitto.log\n"
                "log_type all\n"
                "listener " << kPlainPort << " 127.0.0.1\n";
        conf.close();
        Start();
        const std::string ctrl = "mosquitto_ctrl -h 127.0.0.1 -p " + std::to_string(kPlainPort) +
                                 " -u admin -P admin-secret dynsec ";
        const std::vector<std::string> commands{
            "createClient s1 -p agent-secret",
            "createRole agent",
            "addRoleACL agent publishClientSend 'kalmo/s1/#' allow",
            "addRoleACL agent subscribePattern kalmo/s1/agent/state allow",
            "addRoleACL agent subscribePattern 'kalmo/s1/reader/+' allow",
            "addClientRole s1 agent",
            "createClient console -p console-secret",
            "createRole console",
            "addRoleACL console subscribePattern 'kalmo/#' allow",
            "addRoleACL console publishClientSend 'kalmo/+/reader/+/set' allow",
            "addClientRole console console",
        };
        for (const std::string& c : commands) {
            if (Shell(ctrl + c + " >/dev/null 2>&1") != 0) {
                throw std::runtime_error("mosquitto_ctrl failed: " + c);
            }
        }
    }

    void MakeCertificates() {
        std::string d = "'" + dir_ + "'";
        std::string command =
            "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kalmo-test-ca "
            "-keyout ca.key -out ca.crt && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
            "-out server.csr && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.crt && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=agent-s1 -keyout client.key "
            "-out client.csr && "
            "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-out client.crt";
        if (Shell("(" + command + ") >/dev/null 2>&1") != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }

    std::string dir_;
    bool tls_;
    std::unique_ptr<Child> child_;
};

// The console's credentials for mosquitto_sub and mosquitto_pub.
inline std::vector<std::string> ConsoleArgs() {
    return {"-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-u", "console", "-P",
            "console-secret"};
}

// One message as a consumer saw it.
struct Message {
    bool retained = false;
    std::string topic;
    std::string payload;
};

// A live consumer of kalmo/s1/#: every message in order, and the latest
// payload per topic.
class Watcher {
public:
    Watcher() {
        std::vector<std::string> argv{"/usr/bin/env", "mosquitto_sub"};
        auto console = ConsoleArgs();
        argv.insert(argv.end(), console.begin(), console.end());
        argv.insert(argv.end(), {"-q", "1", "-t", "kalmo/s1/#", "-F", "%r %t %p"});
        child_ = std::make_unique<Child>(argv);
    }

    // Reads until pred(this) holds or timeout passes; the final verdict.
    template <typename Pred>
    bool Until(Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            Parse();
            if (pred(*this)) return true;
            if (Clock::now() >= deadline) return false;
            child_->Pump(50ms);
        }
    }

    // The latest payload of a topic (relative to kalmo/s1/), nullopt when
    // never seen; "" once cleared.
    std::optional<std::string> Latest(const std::string& topic) const {
        auto it = latest_.find("kalmo/s1/" + topic);
        if (it == latest_.end()) return std::nullopt;
        return it->second;
    }

    std::optional<json> LatestJson(const std::string& topic) const {
        auto text = Latest(topic);
        if (!text || text->empty()) return std::nullopt;
        return json::parse(*text);
    }

    // Every message on a topic (relative to kalmo/s1/) parsed as JSON.
    std::vector<json> All(const std::string& topic) const {
        std::vector<json> out;
        for (const Message& m : messages_) {
            if (m.topic == "kalmo/s1/" + topic && !m.payload.empty()) {
                out.push_back(json::parse(m.payload));
            }
        }
        return out;
    }

    // Every payload whose topic (relative to kalmo/s1/) pred accepts, as JSON.
    template <typename Pred>
    std::vector<json> Matching(Pred pred) const {
        std::vector<json> out;
        for (const Message& m : messages_) {
            if (m.topic.rfind("kalmo/s1/", 0) == 0 && !m.payload.empty() &&
                pred(m.topic.substr(9))) {
                out.push_back(json::parse(m.payload));
            }
        }
        return out;
    }

    std::string Dump() const { return child_->out + child_->err; }

private:
    void Parse() {
        std::size_t end;
        while ((end = child_->out.find('\n', parsed_)) != std::string::npos) {
            std::string line = child_->out.substr(parsed_, end - parsed_);
            parsed_ = end + 1;
            Message m;
            std::size_t a = line.find(' ');
            std::size_t b = line.find(' ', a + 1);
            m.retained = line.substr(0, a) == "1";
            m.topic = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            m.payload = b == std::string::npos ? "" : line.substr(b + 1);
            latest_[m.topic] = m.payload;
            messages_.push_back(m);
        }
    }

    std::unique_ptr<Child> child_;
    std::size_t parsed_ = 0;
    std::map<std::string, std::string> latest_;
    std::vector<Message> messages_;
};

// What the broker holds retained under kalmo/s1/reader/+ now, by device id.
inline std::map<uint32_t, json> RetainedReaders() {
    std::vector<std::string> argv{"/usr/bin/env", "mosquitto_sub"};
    auto console = ConsoleArgs();
    argv.insert(argv.end(), console.begin(), console.end());
    argv.insert(argv.end(),
                {"-t", "kalmo/s1/reader/+", "--retained-only", "-W", "1", "-F", "%t %p"});
    Child sub(argv);
    sub.Wait(10s);
    std::map<uint32_t, json> out;
    for (const std::string& line : Lines(sub.out)) {
        std::size_t space = line.find(' ');
        if (space == std::string::npos || space + 1 >= line.size()) continue;
        json reader = json::parse(line.substr(space + 1));
        out[reader["deviceId"].get<uint32_t>()] = reader;
    }
    return out;
}

// The retained agent state, nullopt when there is none.
inline std::optional<json> RetainedState() {
    std::vector<std::string> argv{"/usr/bin/env", "mosquitto_sub"};
    auto console = ConsoleArgs();
    argv.insert(argv.end(), console.begin(), console.end());
    argv.insert(argv.end(), {"-t", "kalmo/s1/agent/state", "-C", "1", "-W", "2"});
    Child sub(argv);
    sub.Wait(10s);
    if (sub.out.empty()) return std::nullopt;
    return json::parse(sub.out);
}

// Publishes as the console; extra: further mosquitto_pub arguments, shell-quoted.
inline void Publish(const std::string& topic, const std::string& payload, bool retain = false,
                    const std::string& extra = "") {
    std::string command = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(kPlainPort) +
                          " -u console -P console-secret -q 1 -t '" + topic + "' -m '" + payload +
                          "'" + (retain ? " -r" : "") + (extra.empty() ? "" : " " + extra);
    if (Shell(command) != 0) throw std::runtime_error("mosquitto_pub failed: " + command);
}

// A UTC time as setup requests carry it, offset seconds from now.
inline std::string RequestTime(int offset = 0) {
    std::time_t t = std::time(nullptr) + offset;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A setup request with the time it is made, unless it has one.
inline std::string Stamped(json request) {
    if (!request.contains("time")) request["time"] = RequestTime();
    return request.dump();
}

// What the broker holds retained on one topic ("" for nothing).
inline std::string RetainedOn(const std::string& topic) {
    std::vector<std::string> argv{"/usr/bin/env", "mosquitto_sub"};
    auto console = ConsoleArgs();
    argv.insert(argv.end(), console.begin(), console.end());
    argv.insert(argv.end(), {"-t", topic, "--retained-only", "-W", "1"});
    Child sub(argv);
    sub.Wait(10s);
    return sub.out;
}

// Validates payloads against one of docs/schemas (kalmo-agent-NAME.schema.json).
inline void ExpectValid(const std::string& name, const std::vector<json>& payloads,
                        const std::string& dir) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(payloads.empty());
    const std::string file = dir + "/payloads-" + name + ".jsonl";
    {
        std::ofstream out(file);
        for (const json& p : payloads) out << p.dump() << "\n";
    }
    Child check({"/usr/bin/python3", std::string(KALMO_SOURCE_DIR) + "/tests/agent/validate-payloads",
                 std::string(KALMO_SOURCE_DIR) + "/docs/schemas/kalmo-agent-" + name + ".schema.json",
                 file});
    EXPECT_EQ(check.Wait(30s), 0) << check.out << check.err;
}

inline bool IsReaderTopic(const std::string& topic) {
    return topic.rfind("reader/", 0) == 0 && topic.find('/', 7) == std::string::npos;
}

class AgentTest : public CliTest {
protected:
    // The agent of site s1 with the test's credentials, quick cycles and time-outs.
    std::unique_ptr<Child> StartAgent(const std::vector<std::string>& extra = {},
                                      const std::string& site = kSite) {
        std::ofstream(dir_ + "/agent-password") << "agent-secret\n";
        std::vector<std::string> argv{KALMO_AGENT_PATH, "--site", site, "--username",
                                      kSite, "--password-file", dir_ + "/agent-password",
                                      "--state-file", dir_ + "/session-" + site, "--cycle", "200",
                                      "--timeout", "2000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }

    Broker& StartBroker(bool tls = false, Broker::Access access = Broker::Access::AclFile) {
        broker_ = std::make_unique<Broker>(dir_, tls, access);
        return *broker_;
    }

    void TearDown() override {
        broker_.reset();
        CliTest::TearDown();
    }

    std::unique_ptr<Broker> broker_;
};

// Reads a child's output until its standard error holds text (at most timeout).
inline bool ErrorsShow(Child& child, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (child.err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        child.Pump(50ms);
    }
    return true;
}

// Stops an agent with SIGTERM: it must end cleanly, with no sanitizer report.
inline void StopCleanly(Child& agent) {
    kill(agent.Pid(), SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.err;
    EXPECT_EQ(agent.err.find("Sanitizer"), std::string::npos) << agent.err;
}

// True when the map holds exactly these device ids.
inline bool HoldsExactly(const std::map<uint32_t, json>& readers, std::set<uint32_t> ids) {
    std::set<uint32_t> have;
    for (const auto& [id, r] : readers) have.insert(id);
    return have == ids;
}

}  // namespace kalmo::agenttest
