// Unloading kalmo.dll while its workers run, under wine. FreeLibrary runs the
// engine's destruction under the Windows loader lock, and a process that ends
// runs it after every other thread was terminated. Each case runs in a child
// process of its own (this program again, KALMO_UNLOAD_CHILD naming the role),
// bounded in time, so that a hang fails the case instead of the run:
//  - unload: FreeLibrary of a copy of the DLL while its workers' callbacks
//    fire returns, no callback runs once it has returned, and the copy is gone;
//  - exit: returning from main with workers running ends the process promptly
//    and cleanly.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kalmo.h"
#include "net_fixture.h"

#ifndef KALMO_LIBRARY_NAME
#error "KALMO_LIBRARY_NAME must name the DLL beside the test program"
#endif

namespace kalmo::nettest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRoleVariable[] = "KALMO_UNLOAD_CHILD";
constexpr char kReturningMark[] = "returning from main";  // then a line end, CRLF under wine

fs::path ProgramPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length));
}

struct ChildRun {
    DWORD status = 0xFFFFFFFFu;  // exit code; 0xFFFFFFFF when it had to be killed
    std::string err;
    double secondsAfterMark = -1;  // from the returning mark to the process's end
};

// Runs this program again in role, with its standard error collected.
ChildRun RunChild(const char* role, std::chrono::seconds limit) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ChildRun run;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    const std::wstring program = ProgramPath().wstring();
    std::wstring commandLine = L"\"" + program + L"\"";
    ::SetEnvironmentVariableA(kRoleVariable, role);
    const BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableA(kRoleVariable, nullptr);
    ::CloseHandle(writeEnd);
    if (!created) {
        ::CloseHandle(readEnd);
        run.err = "CreateProcess failed: " + std::to_string(::GetLastError());
        return run;
    }
    std::mutex mutex;
    std::optional<Clock::time_point> marked;
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            std::lock_guard lock(mutex);
            run.err.append(buffer, n);
            if (!marked && run.err.find(kReturningMark) != std::string::npos) marked = Clock::now();
        }
    });
    const DWORD waited =
        ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::chrono::milliseconds(limit).count()));
    const auto ended = Clock::now();
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 0xFFFFFFFFu);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0xFFFFFFFFu;
    ::GetExitCodeProcess(process.hProcess, &status);
    reader.join();
    ::CloseHandle(readEnd);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    run.status = waited == WAIT_OBJECT_0 ? status : 0xFFFFFFFFu;
    if (waited != WAIT_OBJECT_0) run.err += "\n(killed after the time-out)";
    // The reader may see the mark only after the process has ended: then it
    // ended at once.
    if (marked) run.secondsAfterMark = std::max(0.0, std::chrono::duration<double>(ended - *marked).count());
    return run;
}

class UnloadTest : public NetTest {
protected:
    // The same readers on lo and on the host end of network 0: a reader heard
    // through two interfaces changes its interface address at every merge, so
    // events 3 keep coming as long as the workers run.
    void StartReaders() {
        const TestNetwork net0 = Network(0);
        StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4,wlan-ipv4"});
        StartSimulator({"--count", "10", "--first-id", "1", "--ports", "lan-ipv4,wlan-ipv4", "--interface",
                        net0.hostAddress});
    }
};

TEST_F(UnloadTest, FreeLibraryWhileWorkersCallBackReturnsAndNoCallbackFollows) {
    StartReaders();
    const ChildRun run = RunChild("unload", 60s);
    EXPECT_EQ(run.status, 0u) << run.err;
}

TEST_F(UnloadTest, ProcessThatReturnsFromMainWithWorkersRunningEndsPromptly) {
    StartReaders();
    // Every thread but the ending one is gone by then, watchdogs too: the
    // bound is this limit.
    const ChildRun run = RunChild("exit", 30s);
    EXPECT_EQ(run.status, 0u) << run.err;
    ASSERT_GE(run.secondsAfterMark, 0) << "the child never got its workers going: " << run.err;
    EXPECT_LT(run.secondsAfterMark, 5.0) << run.err;
}

// ---- the child roles ------------------------------------------------------------

int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
}

std::atomic<int> calls{0};
std::atomic<int> inside{0};

void KALMO_CALL CountAndLinger(uintptr_t, int32_t, uint32_t, void*) {
    ++inside;
    ++calls;
    ::Sleep(2);  // callbacks are in flight when the unload begins
    --inside;
}

using DiscoverFunction = decltype(&KALMO_Discover);

// Starts four workers (two port types on lo and on network 0) that call back.
int StartWorkers(DiscoverFunction discover) {
    const char* net0 = std::getenv("KALMO_NET0_HOST");
    if (net0 == nullptr) return Fail("KALMO_NET0_HOST is not set");
    const std::string failure = nettest::StartCallingWorkers(discover, net0, &CountAndLinger);
    if (!failure.empty()) return Fail("%s", failure.c_str());
    const auto deadline = Clock::now() + 20s;
    while (calls < 200) {
        if (Clock::now() > deadline) return Fail("only %d callbacks in 20 s", calls.load());
        ::Sleep(5);
    }
    return 0;
}

// Ends the process from outside the loader if the watched step hangs:
// TerminateProcess takes no loader lock, which a hanging FreeLibrary holds.
void Watchdog(const char* what, std::chrono::seconds limit) {
    std::thread([what, limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "%s did not finish within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 3);
    }).detach();
}

// LoadLibrary of a copy, so that this process gets a second engine of its
// own; workers whose callbacks keep firing; FreeLibrary while they do.
int UnloadChild() {
    const fs::path directory = fs::temp_directory_path() / ("kalmo-unload-" + std::to_string(::GetCurrentProcessId()));
    std::error_code error;
    fs::create_directories(directory, error);
    const fs::path copy = directory / "kalmo-unload-copy.dll";
    fs::copy_file(ProgramPath().parent_path() / KALMO_LIBRARY_NAME, copy, fs::copy_options::overwrite_existing,
                  error);
    if (error) return Fail("copying the library: %s", error.message().c_str());
    HMODULE library = ::LoadLibraryW(copy.c_str());
    if (library == nullptr) return Fail("LoadLibrary: %lu", ::GetLastError());
    const auto discover =
        reinterpret_cast<DiscoverFunction>(reinterpret_cast<void*>(::GetProcAddress(library, "KALMO_Discover")));
    if (discover == nullptr) return Fail("KALMO_Discover is not exported under its plain name");
    if (const int failed = StartWorkers(discover)) return failed;

    for (auto until = Clock::now() + 2s; inside == 0 && Clock::now() < until;) std::this_thread::yield();
    const int inFlight = inside.load();
    Watchdog("FreeLibrary with workers running", 20s);
    const auto began = Clock::now();
    if (!::FreeLibrary(library)) return Fail("FreeLibrary: %lu", ::GetLastError());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    const int callsAtUnload = calls.load();
    if (inside != 0) return Fail("a callback was still running after FreeLibrary returned");
    // A fixed wait is the point here: nothing may arrive within it.
    ::Sleep(1000);
    if (calls != callsAtUnload) return Fail("%d callbacks after FreeLibrary returned", calls.load() - callsAtUnload);
    if (::GetModuleHandleW(copy.c_str()) != nullptr) return Fail("the copy stayed loaded after FreeLibrary");
    fs::remove_all(directory, error);
    std::fprintf(stderr, "%d callbacks before the unload, %d in flight as it began; FreeLibrary took %.3f s\n",
                 callsAtUnload, inFlight, took);
    return 0;
}

// Workers of the DLL that this program links; then the way out of main.
int ExitChild() {
    if (const int failed = StartWorkers(&KALMO_Discover)) return failed;
    Watchdog("the end of the process with workers running", 20s);
    std::fprintf(stderr, "%s\n", kReturningMark);
    std::fflush(stderr);
    return 0;
}

// Runs a child role before main when the variable names one; exit() is what
// returning from main does.
[[maybe_unused]] const bool childRoleRan = [] {
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr) return false;
    if (std::strcmp(role, "unload") == 0) std::exit(UnloadChild());
    if (std::strcmp(role, "exit") == 0) std::exit(ExitChild());
    std::exit(Fail("unknown child role %s", role));
}();

}  // namespace
}  // namespace kalmo::nettest
