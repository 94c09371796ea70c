#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"

extern char** environ;

namespace kalmo::cli {

bool IsTerminal(Stream stream) noexcept {
    return isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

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

int RunShellCommand(const std::string& command,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) entries.push_back(std::move(entry));
    }
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", flag = "-c", text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kalmo::cli
