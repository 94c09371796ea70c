#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"

extern char** environ;

namespace kalmo::host {

bool IsTerminal(Stream stream) noexcept {
    return isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool ErrorsGoToJournal() noexcept {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat info {};
    return fstat(STDERR_FILENO, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool OutputReaderGone(int error) noexcept { return error == EPIPE; }

std::size_t ThreadCount() {
    // Linux lists one entry per thread here; elsewhere there is none to read.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

std::optional<uint64_t> UdpReceiveBufferDrops() {
    // Linux: the "Udp:" lines of /proc/net/snmp, names first, then values.
    FILE* file = std::fopen("/proc/net/snmp", "r");
    if (file == nullptr) return std::nullopt;
    char line[1024];
    std::vector<std::string> names;
    std::optional<uint64_t> drops;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "Udp: ", 5) != 0) continue;
        std::vector<std::string> words;
        for (char* word = std::strtok(line + 5, " \n"); word != nullptr; word = std::strtok(nullptr, " \n")) {
            words.emplace_back(word);
        }
        if (names.empty()) {
            names = words;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "RcvbufErrors") drops = std::strtoull(words[i].c_str(), nullptr, 10);
        }
        break;
    }
    std::fclose(file);
    return drops;
}

std::string ReceiveBufferAdvice() {
    // Linux caps what a socket may ask for at net.core.rmem_max; the library
    // asks for 4 MiB per discovery socket, so a cap below that loses answers.
    FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
    if (file == nullptr) return {};
    unsigned long long cap = 0;
    const bool read = std::fscanf(file, "%llu", &cap) == 1;
    std::fclose(file);
    if (!read) return {};
    return "the system caps receive buffers at net.core.rmem_max = " + std::to_string(cap) +
           " bytes; raise it with 'sysctl -w net.core.rmem_max=8388608' (as root; make it "
           "permanent in /etc/sysctl.d/)";
}

struct ShellCommand::Process {
    pid_t pid = -1;
};

ShellCommand::ShellCommand(std::unique_ptr<Process> process) : process_(std::move(process)) {}

// A command still running when its owner goes is ended as at a stop.
ShellCommand::~ShellCommand() {
    if (!status_) End(std::chrono::milliseconds(0));
}

std::unique_ptr<ShellCommand> ShellCommand::Start(const std::string& command,
                                                  const Environment& environment) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) entries.push_back(std::move(entry));
    }
    // The values are the environment of sh, never part of its command text:
    // "$KALMO_NAME" expands to the value as one word, which sh does not
    // parse again.
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", flag = "-c", text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    // A process group of its own, so that ending it ends what it started as
    // well; standard input from /dev/null, since a read of the terminal from
    // outside its foreground group would stop the command for good. Signals
    // as a shell would start it: none blocked, SIGPIPE not ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto process = std::make_unique<Process>();
    const int failed = posix_spawn(&process->pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return nullptr;
    return std::unique_ptr<ShellCommand>(new ShellCommand(std::move(process)));
}

namespace {

std::optional<int> Reap(pid_t pid, bool wait) {
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r == 0) return std::nullopt;
        if (errno != EINTR) return -1;
    }
}

// Waits up to grace for the process to end; its status if it did.
std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds grace) {
    auto until = std::chrono::steady_clock::now() + grace;
    while (true) {
        if (auto status = Reap(pid, false)) return status;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        usleep(10000);
    }
}

}  // namespace

std::optional<int> ShellCommand::Finished() {
    if (!status_) status_ = Reap(process_->pid, false);
    return status_;
}

int ShellCommand::End(std::chrono::milliseconds grace, bool* ended) {
    if (ended != nullptr) *ended = false;
    if (Finished()) return *status_;
    status_ = ReapWithin(process_->pid, grace);
    if (!status_ && ended != nullptr) *ended = true;
    if (!status_) {
        kill(-process_->pid, SIGTERM);
        status_ = ReapWithin(process_->pid, std::chrono::seconds(1));
    }
    if (!status_) {
        kill(-process_->pid, SIGKILL);
        status_ = Reap(process_->pid, true);
    }
    return *status_;
}

}  // namespace kalmo::host
