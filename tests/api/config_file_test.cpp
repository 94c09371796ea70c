// The configuration file kalmo.ini, read once when the library is loaded, and
// the log beside it, in a working directory that another user may have laid out.
//
// Each case prepares a working directory, then a child process loads a fresh
// copy of the library there, asks it to stop a worker that was never started
// (a logged event that sends nothing) and unloads it. Whether kalmo_log.txt
// then exists tells whether the configuration switched logging on. A child
// that hangs (on a FIFO in place of a file) ends by its alarm and fails the case.
//
// The child runs as an unprivileged user when the tests run as root: root may
// open a read-only file for updating, which would hide the read-only case.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kalmo.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup on Debian

// Exit codes of the child, one per step that can fail.
enum ChildExit : int {
    kChildOk = 0,
    kChildNoChdir = 10,
    kChildNoPrivilegeDrop,
    kChildNoLoad,
    kChildNoSymbol,
    kChildStopRefused,
    kChildNoUnload,
    kChildStillLoaded,
};

const char* Describe(int code) {
    switch (code) {
        case kChildNoChdir: return "could not enter the working directory";
        case kChildNoPrivilegeDrop: return "could not drop root privileges";
        case kChildNoLoad: return "dlopen failed";
        case kChildNoSymbol: return "KALMO_Discover not found";
        case kChildStopRefused: return "stopping a never-started worker did not return 0";
        case kChildNoUnload: return "dlclose failed";
        case kChildStillLoaded: return "the library stayed loaded after dlclose";
        default: return "unexpected exit code";
    }
}

// Runs in the forked child; never returns.
[[noreturn]] void LoadStopAndUnload(const fs::path& directory, const fs::path& library) {
    alarm(60);  // a hanging unload ends the child with SIGALRM
    if (chdir(directory.c_str()) != 0) _exit(kChildNoChdir);
    if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
            setuid(kUnprivilegedId) != 0 || geteuid() == 0) {
            _exit(kChildNoPrivilegeDrop);
        }
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        _exit(kChildNoLoad);
    }
    using DiscoverFunction = decltype(&KALMO_Discover);
    auto discover = reinterpret_cast<DiscoverFunction>(dlsym(handle, "KALMO_Discover"));
    if (discover == nullptr) _exit(kChildNoSymbol);
    if (discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", nullptr) != 0) {
        _exit(kChildStopRefused);
    }
    if (dlclose(handle) != 0) _exit(kChildNoUnload);
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) _exit(kChildStillLoaded);
    _exit(kChildOk);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct IniCase {
    const char* what;
    std::optional<std::string> content;  // no value: no kalmo.ini at all
    bool readOnly;
    bool logs;
};

IniCase Case(const char* what, std::optional<std::string> content, bool logs,
             bool readOnly = false) {
    return {what, std::move(content), readOnly, logs};
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kalmo-ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root_ = pattern;
        // The child loads a copy of its own: the copy in this process was
        // created in another directory, and a file of its own gives the child
        // a fresh engine even though this process has the library loaded.
        library_ = root_ / "libkalmo-copy.so";
        fs::copy_file(KALMO_LIBRARY_PATH, library_);
        fs::permissions(library_, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the child in directory; fails the case unless it ends by itself
    // with success.
    void RunChildIn(const fs::path& directory) {
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) LoadStopAndUnload(directory, library_);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status)
                                       << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
        ASSERT_EQ(WEXITSTATUS(status), kChildOk) << Describe(WEXITSTATUS(status));
    }

    // A fresh working directory for a case, owned by the child's user.
    fs::path CaseDirectory(int index) {
        const fs::path directory = root_ / ("case" + std::to_string(index));
        fs::create_directory(directory);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(directory.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
        }
        return directory;
    }

    // Prepares a working directory for the case, runs the child in it and
    // reports whether a non-empty log file appeared.
    void Run(const IniCase& c, int index) {
        const fs::path directory = root_ / ("case" + std::to_string(index));
        fs::create_directory(directory);
        const fs::path ini = directory / "kalmo.ini";
        if (c.content) {
            std::ofstream(ini, std::ios::binary) << *c.content;
            fs::permissions(ini, c.readOnly ? fs::perms::owner_read | fs::perms::group_read |
                                                  fs::perms::others_read
                                            : fs::perms::owner_read | fs::perms::owner_write);
        }
        if (geteuid() == 0) {
            ASSERT_EQ(chown(directory.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
            if (c.content) {
                ASSERT_EQ(chown(ini.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
            }
        }

        RunChildIn(directory);
        if (HasFatalFailure()) return;

        const fs::path log = directory / "kalmo_log.txt";
        if (c.logs) {
            EXPECT_TRUE(fs::exists(log) && fs::file_size(log) > 0) << "no log was written";
        } else {
            EXPECT_FALSE(fs::exists(log)) << "a log file was created";
        }
        if (c.content) {
            EXPECT_EQ(ReadAll(ini), *c.content) << "kalmo.ini was changed";
        }
    }

    fs::path root_;
    fs::path library_;
};

TEST_F(ConfigFile, LoggingIsOnOnlyWhenTheFirst1024BytesHoldTheKeyword) {
    const IniCase cases[] = {
        Case("no kalmo.ini", std::nullopt, false),
        Case("empty file", "", false),
        Case("keyword as a key whose value says no", "logfile=0\n", true),
        Case("keyword in a comment", "; write a logfile\n[kalmo]\n", true),
        Case("keyword inside a longer word", "debug=1\r\nmylogfiles=no\r\n", true),
        Case("keyword after a partial match", "loglogfile", true),
        Case("keyword ends at byte 1023 of a 1024-byte file", std::string(1017, 'x') + "logfile",
             true),
        Case("keyword's last letter at byte 1024, another beyond",
             std::string(1018, 'x') + "logfile\nlogfile\n", false),
        Case("keyword wholly beyond byte 1024", std::string(2000, '\n') + "logfile=1\n", false),
        Case("upper case", "LOGFILE=1\n", false),
        Case("mixed case", "LogFile=1\n", false),
        Case("read-only file with the keyword", "logfile=1\n", false, /*readOnly=*/true),
    };
    int index = 0;
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.what);
        Run(c, index++);
    }
}

// Makes a file of the child's user, or a FIFO, in a case directory.
void Own(const fs::path& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    }
}

void WriteOwned(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    Own(path);
}

void MakeFifo(const fs::path& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    Own(path);
}

struct DirectoryCase {
    const char* what;
    void (*prepare)(const fs::path& directory);
    bool logs;
};

TEST_F(ConfigFile, WhatElseStandsUnderTheTwoNamesNeitherHoldsUpTheLoadNorTakesTheLog) {
    const DirectoryCase cases[] = {
        {"kalmo.ini is a FIFO", [](const fs::path& d) { MakeFifo(d / "kalmo.ini"); }, false},
        {"kalmo.ini is a directory", [](const fs::path& d) { fs::create_directory(d / "kalmo.ini"); }, false},
        {"kalmo.ini is a symbolic link to a regular file",
         [](const fs::path& d) {
             WriteOwned(d / "shared.ini", "logfile=1\n");
             fs::create_symlink("shared.ini", d / "kalmo.ini");
             Own(d / "kalmo.ini");
         },
         true},
        {"kalmo.ini is a symbolic link to a FIFO",
         [](const fs::path& d) {
             MakeFifo(d / "fifo");
             fs::create_symlink("fifo", d / "kalmo.ini");
             Own(d / "kalmo.ini");
         },
         false},
        {"kalmo_log.txt is a FIFO",
         [](const fs::path& d) {
             WriteOwned(d / "kalmo.ini", "logfile\n");
             MakeFifo(d / "kalmo_log.txt");
         },
         false},
    };
    int index = 0;
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path directory = CaseDirectory(index++);
        c.prepare(directory);
        const fs::file_type before = fs::symlink_status(directory / "kalmo_log.txt").type();
        RunChildIn(directory);
        const fs::path log = directory / "kalmo_log.txt";
        if (c.logs) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)) && fs::file_size(log) > 0)
                << "no log was written";
        } else {
            EXPECT_EQ(fs::symlink_status(log).type(), before) << "something was made under the log's name";
        }
    }
}

}  // namespace
