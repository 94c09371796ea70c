// kalmo.ini under Windows: the engine of a freshly loaded copy of kalmo.dll
// reads it from the working directory at load. Windows text files end their
// lines with CRLF; the first 1024 bytes looked at are bytes of the file, so
// line ends never pull a keyword beyond byte 1024 into view. The log beside it
// goes only into a plain file of its own: no link, no directory.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kalmo.h"

#ifndef KALMO_LIBRARY_NAME
#error "KALMO_LIBRARY_NAME must name the DLL beside the test program"
#endif

namespace {

namespace fs = std::filesystem;

fs::path ProgramDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path();
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct IniCase {
    const char* what;
    std::optional<std::string> content;  // no value: no kalmo.ini at all
    bool logs;
    bool readOnly = false;
};

std::string CrlfLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "x\r\n";
    return text;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kalmo-ini-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        wchar_t here[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, here);
        previous_ = here;
    }

    void TearDown() override {
        ::SetCurrentDirectoryW(previous_.c_str());
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        fs::remove_all(root_, ignored);
    }

    // Loads a copy of its own (a fresh engine, which reads kalmo.ini) in the
    // working directory, stops a never-started worker (which the log would
    // mention) and unloads it.
    void LoadStopAndUnloadIn(const fs::path& directory, int index) {
        const fs::path copy = root_ / ("kalmo-case" + std::to_string(index) + ".dll");
        fs::copy_file(ProgramDirectory() / KALMO_LIBRARY_NAME, copy, fs::copy_options::overwrite_existing);

        ASSERT_TRUE(::SetCurrentDirectoryW(directory.c_str()));
        HMODULE library = ::LoadLibraryW(copy.c_str());
        ASSERT_NE(library, nullptr) << "LoadLibrary failed: " << ::GetLastError();
        const auto discover = reinterpret_cast<decltype(&KALMO_Discover)>(
            reinterpret_cast<void*>(::GetProcAddress(library, "KALMO_Discover")));
        ASSERT_NE(discover, nullptr);
        EXPECT_EQ(discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", nullptr), 0);
        ASSERT_TRUE(::FreeLibrary(library));
        ASSERT_TRUE(::SetCurrentDirectoryW(previous_.c_str()));
    }

    // Runs the case in its working directory and reports whether a log appeared.
    void Run(const IniCase& c, int index) {
        const fs::path directory = root_ / ("case" + std::to_string(index));
        fs::create_directory(directory);
        const fs::path ini = directory / "kalmo.ini";
        if (c.content) {
            std::ofstream(ini, std::ios::binary) << *c.content;
            if (c.readOnly) {
                ASSERT_TRUE(::SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
                // Wine run by root keeps the attribute but not its effect.
                const HANDLE probe = ::CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                if (probe != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(probe);
                    std::printf("[ NOTE ] %s: skipped, this host opens read-only files for writing "
                                "(wine run by root)\n", c.what);
                    return;
                }
            }
        }
        LoadStopAndUnloadIn(directory, index);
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
    std::wstring previous_;
};

TEST_F(ConfigFile, LoggingIsOnOnlyWhenTheFirst1024BytesOfTheFileHoldTheKeyword) {
    const IniCase cases[] = {
        {"no kalmo.ini", std::nullopt, false},
        {"empty file", "", false},
        {"keyword as a key whose value says no", "logfile=0\r\n", true},
        {"keyword in a comment after CRLF lines", "; kalmo\r\n; write a logfile\r\n", true},
        {"keyword ends at byte 1024 after CRLF lines", CrlfLines(339) + "logfile", true},
        // 340 CRLF lines are 1020 bytes: the keyword's last letters lie beyond
        // byte 1024, although it lies within 1024 characters once the line ends
        // are read as one character each.
        {"keyword beyond byte 1024 behind CRLF lines", CrlfLines(340) + "logfile\r\n", false},
        {"CR alone inside the first 1024 bytes", std::string(1000, '\r') + "logfile", true},
        {"upper case", "LOGFILE=1\r\n", false},
        {"read-only file with the keyword", "logfile=1\r\n", false, true},
    };
    int index = 0;
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.what);
        Run(c, index++);
    }
}

// What another user who can write the working directory may leave under the
// log's name. prepare makes it and says whether this host could.
struct HostileLog {
    const char* what;
    bool (*prepare)(const fs::path& log, const fs::path& victim);
};

void WriteVictim(const fs::path& victim) { std::ofstream(victim, std::ios::binary) << "victim\r\n"; }

TEST_F(ConfigFile, TheLogGoesOnlyIntoAPlainFileOfItsOwn) {
    const HostileLog cases[] = {
        {"symbolic link to another file",
         [](const fs::path& log, const fs::path& victim) {
             WriteVictim(victim);
             return ::CreateSymbolicLinkW(log.c_str(), victim.c_str(), 0) != 0;
         }},
        {"dangling symbolic link, whose target would be created",
         [](const fs::path& log, const fs::path& victim) {
             return ::CreateSymbolicLinkW(log.c_str(), victim.c_str(), 0) != 0;
         }},
        {"hard link to another file",
         [](const fs::path& log, const fs::path& victim) {
             WriteVictim(victim);
             return ::CreateHardLinkW(log.c_str(), victim.c_str(), nullptr) != 0;
         }},
        {"directory",
         [](const fs::path& log, const fs::path&) { return ::CreateDirectoryW(log.c_str(), nullptr) != 0; }},
    };
    int index = 0;
    for (const HostileLog& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path directory = root_ / ("log" + std::to_string(index));
        fs::create_directory(directory);
        std::ofstream(directory / "kalmo.ini", std::ios::binary) << "logfile\r\n";
        const fs::path log = directory / "kalmo_log.txt";
        const fs::path victim = root_ / ("victim" + std::to_string(index) + ".txt");
        if (!c.prepare(log, victim)) {
            std::printf("[ NOTE ] %s: skipped, this host cannot make one (error %lu)\n", c.what,
                        static_cast<unsigned long>(::GetLastError()));
            ++index;
            continue;
        }
        const bool victimExisted = fs::exists(victim);
        LoadStopAndUnloadIn(directory, 100 + index++);
        if (victimExisted) {
            EXPECT_EQ(ReadAll(victim), "victim\r\n") << "the log went into another file";
        } else {
            EXPECT_FALSE(fs::exists(victim)) << "the link's target was created";
        }
    }

    // A plain file of its own: each load appends its lines after the last.
    const fs::path directory = root_ / "plain";
    fs::create_directory(directory);
    std::ofstream(directory / "kalmo.ini", std::ios::binary) << "logfile\r\n";
    LoadStopAndUnloadIn(directory, 200);
    const std::string first = ReadAll(directory / "kalmo_log.txt");
    LoadStopAndUnloadIn(directory, 201);
    const std::string both = ReadAll(directory / "kalmo_log.txt");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_GT(both.size(), first.size());
}

}  // namespace
