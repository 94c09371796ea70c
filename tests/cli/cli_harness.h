// A small harness for the end-to-end tests of the kalmo tool: runs the tool
// as a child process and reads what it prints, and runs reader simulator
// fleets on the test networks that scripts/netns-run makes (network i: the
// tool's side 10.77.i.1 on kalmo<i>a, the readers' side 10.77.i.2 in the
// namespace kalmo-net<i>), with their event logs and control FIFOs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns_guard.h"

extern char** environ;

namespace kalmo::clitest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Throws unless this process runs in a private network namespace made by
// scripts/netns-run: nothing here may put a packet on a real network.
inline void RequirePrivateNetwork() {
    const char* marker = std::getenv("KALMO_NETNS");
    if (marker == nullptr || std::string(marker) != "1") {
        throw std::runtime_error("refusing to run: not started by scripts/netns-run");
    }
    auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        throw std::runtime_error("refusing to run outside a private network namespace: " +
                                 verdict.reason);
    }
}

// The tool under test: the one this build made, unless KALMO_CLI_UNDER_TEST
// names another program that runs it (kalmo.exe under wine, scripts/wine-run
// --linux), which is allowed only inside the namespace that wine-run made.
inline std::string ToolPath() {
    const char* other = std::getenv("KALMO_CLI_UNDER_TEST");
    const char* ready = std::getenv("KALMO_WINE_READY");
    if (other != nullptr && ready != nullptr && std::string(ready) == "1") return other;
    return KALMO_CLI_PATH;
}

// The address of the tool's side of test network i.
inline std::string HostAddress(int net) { return "10.77." + std::to_string(net) + ".1"; }

// The file's whole content, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of text.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// How many lines of text begin with prefix.
inline int CountLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Lines(text)) {
        if (line.rfind(prefix, 0) == 0) {
            ++n;
        }
    }
    return n;
}

// A child process with its standard output and error on pipes.
class Child {
public:
    // stdoutPath, when given, receives standard output instead of a pipe.
    explicit Child(const std::vector<std::string>& argv, const std::string& stdoutPath = "") {
        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdoutPath.empty()) {
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            Wait(5s);
        }
        CloseOutput();
        if (err_ >= 0) close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    // Reads what is ready on both pipes, waiting at most timeout for anything.
    void Pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(timeout.count()));
        if (n <= 0) return;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(got));
                } else if (i == 0) {
                    CloseOutput();
                } else {
                    close(err_);
                    err_ = -1;
                }
            }
        }
    }

    // Reads output until pred(out) holds or timeout passes; the final verdict of pred.
    template <typename Pred>
    bool ReadUntil(Pred pred, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!pred(out)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return pred(out);
            Pump(std::min(left, std::chrono::milliseconds(100)));
        }
        return true;
    }

    // Closes our end of its standard output, as a reader of a pipe that quits.
    void CloseOutput() {
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    // Waits for the exit, reading output meanwhile; the exit status, 128+N
    // for a signal, -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // Collect what is still in the pipes.
                while (out_ >= 0 || err_ >= 0) {
                    Pump(100ms);
                    if (!AnyReadable()) break;
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) return -1;
            Pump(20ms);
        }
    }

    std::string out;
    std::string err;

private:
    bool AnyReadable() {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        return poll(fds, 2, 0) > 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

// The outcome of one run of the tool.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the kalmo tool with args to its end (at most timeout); stdoutPath as for Child.
inline Result RunKalmo(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = 30s, const std::string& stdoutPath = "") {
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, stdoutPath);
    Result r;
    r.status = child.Wait(timeout);
    r.out = child.out;
    r.err = child.err;
    return r;
}

// One simulator fleet on test network net, with its log and control FIFO at path.log and path.ctl.
class Fleet {
public:
    Fleet(int net, const std::string& path, const std::vector<std::string>& args)
        : log_(path + ".log"), control_(path + ".ctl") {
        std::vector<std::string> argv{"/usr/bin/env", "ip", "netns", "exec",
                                      "kalmo-net" + std::to_string(net), KALMO_SIM_PATH,
                                      "--interface", "10.77." + std::to_string(net) + ".2",
                                      "--log", log_, "--control", control_};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv);
        auto deadline = Clock::now() + 10s;
        while (CountLines(Log(), "ready ") == 0) {
            if (Clock::now() >= deadline) {
                child_->Pump(0ms);
                throw std::runtime_error("simulator on network " + std::to_string(net) +
                                         " did not start: " + child_->err);
            }
            child_->Pump(20ms);
        }
    }
    ~Fleet() {
        kill(child_->Pid(), SIGTERM);
        child_->Wait(5s);
    }

    // The simulator's event log so far.
    std::string Log() const { return ReadFile(log_); }

    // Sends one control command and waits until the log confirms it.
    void Control(const std::string& command) {
        int before = CountLines(Log(), "control " + command + " ok");
        int fd = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + control_);
        std::string line = command + "\n";
        ssize_t written = write(fd, line.data(), line.size());
        close(fd);
        if (written != static_cast<ssize_t>(line.size())) throw std::runtime_error("short write");
        auto deadline = Clock::now() + 5s;
        while (CountLines(Log(), "control " + command + " ok") == before) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error("simulator did not confirm: " + command + "\n" + Log());
            }
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    std::string log_;
    std::string control_;
    std::unique_ptr<Child> child_;
};

#ifdef KALMO_FLOOD_PATH
// An attacker's sender (tests/cli/flood_sender.cpp) on the readers' side of
// test network 0, flooding the socket of the latest request it heard with
// answers: rate a second, mode flip-name ID or fresh-ids FIRST.
class Flood {
public:
    Flood(const std::string& rate, const std::string& mode, const std::string& first)
        : child_({"/usr/bin/env", "ip", "netns", "exec", "kalmo-net0", KALMO_FLOOD_PATH, "--interface",
                  "10.77.0.2", "--rate", rate, "--for", "120000", mode, first}) {
        if (!child_.ReadUntil([](const std::string& out) { return out.find("ready\n") != std::string::npos; },
                              10s)) {
            throw std::runtime_error("the flood sender did not start: " + child_.err);
        }
    }
    ~Flood() {
        kill(child_.Pid(), SIGTERM);
        child_.Wait(5s);
    }

private:
    Child child_;
};

#endif

// Each test: a private temporary folder, and the namespace check first.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        RequirePrivateNetwork();
        char pattern[] = "/tmp/kalmo-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        fleets_.clear();
        std::string command = "rm -rf '" + dir_ + "'";
        if (!dir_.empty() && std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "cannot remove " << dir_;
        }
    }

    // Starts a fleet on network net; it stops at the end of the test.
    Fleet& StartFleet(int net, const std::vector<std::string>& args) {
        std::string path = dir_ + "/fleet" + std::to_string(fleets_.size()) + "-net" +
                           std::to_string(net);
        fleets_.push_back(std::make_unique<Fleet>(net, path, args));
        return *fleets_.back();
    }

    // The two fleets most tests use. Network 0: readers 1001-1003 with all
    // four port types and a name; network 1: readers 2001-2002, LAN only.
    void StartStandardFleets() {
        StartFleet(0, {"--count", "3", "--first-id", "1001", "--base-ip", "10.77.0.10",
                       "--gateway", "10.77.0.1", "--text1", "door-{index}"});
        StartFleet(1, {"--count", "2", "--first-id", "2001", "--ports", "lan-ipv4,lan-ipv6",
                       "--base-ip", "10.77.1.10", "--gateway", "10.77.1.1"});
    }

    std::string dir_;
    std::vector<std::unique_ptr<Fleet>> fleets_;
};

}  // namespace kalmo::clitest
