// Unloading kalmo.dll while its workers run, under wine. FreeLibrary runs the
// engine's destruction under the Windows loader lock, and a process that ends
// runs it after every other thread was terminated. Each case runs in a child
// process of its own (this program again, KALMO_UNLOAD_CHILD naming the role),
// bounded in time, so that a hang fails the case instead of the run, and a
// crash shows as its exit status:
//  - unload: FreeLibrary of a copy of the DLL while its workers' callbacks
//    fire returns, no callback runs once it has returned, and the copy is gone;
//  - start-free: workers started and the library freed at once, in a loop;
//  - long-callback, load-in-callback, free-in-callback: a callback that cannot
//    return within the unload's bound (it sleeps; it waits for the loader that
//    FreeLibrary holds; it is the one that calls FreeLibrary): the library
//    stays mapped under it, nothing crashes, and no other callback follows;
//  - call-in-flight: FreeLibrary while another thread is inside mode 1;
//  - winsock: neither loading nor unloading starts or cleans up Winsock;
//  - cycles: load, use and free, 50 times: the process's heap and handles
//    stay flat;
//  - exit: returning from main with workers running ends the process promptly
//    and cleanly.
#include <winsock2.h>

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
    std::printf("%s", run.err.c_str());  // the child's figures
}

TEST_F(UnloadTest, ProcessThatReturnsFromMainWithWorkersRunningEndsPromptly) {
    StartReaders();
    // Every thread but the ending one is gone by then, watchdogs too: the
    // bound is this limit.
    const ChildRun run = RunChild("exit", 30s);
    EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
    ASSERT_GE(run.secondsAfterMark, 0) << "the child never got its workers going: " << run.err;
    EXPECT_LT(run.secondsAfterMark, 5.0) << run.err;
}

TEST_F(UnloadTest, WorkersStartedAndFreedAtOnceUnloadPromptlyEveryTime) {
    const ChildRun run = RunChild("start-free", 120s);
    EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
}

// A callback that cannot return within the unload's bound: FreeLibrary
// returns, the library stays mapped until the callback has returned into it,
// no other callback follows, and the process ends as it should.
TEST_F(UnloadTest, CallbackThatOutlastsTheUnloadReturnsIntoALibraryStillMapped) {
    StartReaders();
    for (const char* role : {"long-callback", "load-in-callback", "free-in-callback"}) {
        SCOPED_TRACE(role);
        const ChildRun run = RunChild(role, 60s);
        EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
    }
}

// The host's own thread inside a one-shot discovery as another frees the
// library: the call returns its count into a library still mapped.
TEST_F(UnloadTest, FreeLibraryWhileAHostThreadIsInsideACallLetsTheCallReturn) {
    StartReaders();
    const ChildRun run = RunChild("call-in-flight", 60s);
    EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
}

TEST_F(UnloadTest, WinsockStartsAtTheFirstWorkerNotAtLoadAndStaysAfterTheUnload) {
    const ChildRun run = RunChild("winsock", 60s);
    EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
}

TEST_F(UnloadTest, LoadAndFreeCyclesLeaveTheHeapAndHandlesFlat) {
    StartReaders();
    const ChildRun run = RunChild("cycles", 200s);
    EXPECT_EQ(run.status, 0u) << run.err;
    std::printf("%s", run.err.c_str());  // the child's figures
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

// A copy of the DLL, loaded beside the one this program links, so that the
// process gets a second engine that it can unload.
struct LoadedCopy {
    HMODULE library = nullptr;
    DiscoverFunction discover = nullptr;
    fs::path path;
};

fs::path CopyDirectory() {
    return fs::temp_directory_path() / ("kalmo-unload-" + std::to_string(::GetCurrentProcessId()));
}

// Loads the copy (made on first use); what failed, or empty.
std::string LoadCopy(LoadedCopy& out) {
    out.path = CopyDirectory() / "kalmo-unload-copy.dll";
    std::error_code error;
    if (!fs::exists(out.path, error)) {
        fs::create_directories(CopyDirectory(), error);
        fs::copy_file(ProgramPath().parent_path() / KALMO_LIBRARY_NAME, out.path,
                      fs::copy_options::overwrite_existing, error);
        if (error) return "copying the library: " + error.message();
    }
    out.library = ::LoadLibraryW(out.path.c_str());
    if (out.library == nullptr) return "LoadLibrary: " + std::to_string(::GetLastError());
    out.discover =
        reinterpret_cast<DiscoverFunction>(reinterpret_cast<void*>(::GetProcAddress(out.library, "KALMO_Discover")));
    if (out.discover == nullptr) return "KALMO_Discover is not exported under its plain name";
    return {};
}

bool StillLoaded(const LoadedCopy& copy) { return ::GetModuleHandleW(copy.path.c_str()) != nullptr; }

void RemoveCopy() {
    std::error_code error;
    fs::remove_all(CopyDirectory(), error);
}

// Starts the workers of port types 1 and 2 on lo; the first mode 2 result
// that is not 0, or 0.
int32_t StartLoopbackPair(DiscoverFunction discover, KALMO_DISCOVERY_CALLBACK callback) {
    for (uint32_t portType : {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4}) {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = KALMO_CALLBACK_RECORD;
        control.callback = callback;
        const int32_t started = discover(KALMO_DISCOVER_START_WORKER, portType, 0, "127.0.0.1", &control);
        if (started != 0) return started;
    }
    return 0;
}

// Workers whose callbacks keep firing; FreeLibrary while they do.
int UnloadChild() {
    LoadedCopy copy;
    if (const std::string failure = LoadCopy(copy); !failure.empty()) return Fail("%s", failure.c_str());
    if (const int failed = StartWorkers(copy.discover)) return failed;

    for (auto until = Clock::now() + 2s; inside == 0 && Clock::now() < until;) std::this_thread::yield();
    const int inFlight = inside.load();
    Watchdog("FreeLibrary with workers running", 20s);
    const auto began = Clock::now();
    if (!::FreeLibrary(copy.library)) return Fail("FreeLibrary: %lu", ::GetLastError());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    const int callsAtUnload = calls.load();
    if (inside != 0) return Fail("a callback was still running after FreeLibrary returned");
    // A fixed wait is the point here: nothing may arrive within it.
    ::Sleep(1000);
    if (calls != callsAtUnload) return Fail("%d callbacks after FreeLibrary returned", calls.load() - callsAtUnload);
    if (StillLoaded(copy)) return Fail("the copy stayed loaded after FreeLibrary");
    RemoveCopy();
    std::fprintf(stderr, "%d callbacks before the unload, %d in flight as it began; FreeLibrary took %.3f s\n",
                 callsAtUnload, inFlight, took);
    return 0;
}

// Mode 2, then FreeLibrary at once (or after a millisecond): each unload
// finds threads that have only just been created.
int StartFreeChild() {
    Watchdog("the start-and-free loop", 100s);
    double slowest = 0;
    for (int round = 0; round < 20; ++round) {
        LoadedCopy copy;
        if (const std::string failure = LoadCopy(copy); !failure.empty()) return Fail("%s", failure.c_str());
        if (const int32_t started = StartLoopbackPair(copy.discover, &CountAndLinger); started != 0) {
            return Fail("round %d: mode 2: %d", round, started);
        }
        if (round % 2 == 1) ::Sleep(1);
        const auto began = Clock::now();
        if (!::FreeLibrary(copy.library)) return Fail("round %d: FreeLibrary: %lu", round, ::GetLastError());
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        slowest = std::max(slowest, took);
        if (took > 2.0) return Fail("round %d: FreeLibrary took %.3f s", round, took);
        if (StillLoaded(copy)) return Fail("round %d: the copy stayed loaded after FreeLibrary", round);
    }
    RemoveCopy();
    std::fprintf(stderr, "20 rounds; the slowest FreeLibrary took %.3f s\n", slowest);
    return 0;
}

// ---- a callback that outlasts the unload ----

enum class Hold { kSleep, kLoadLibrary, kFreeLibrary };

Hold holdKind = Hold::kSleep;
LoadedCopy heldCopy;
std::atomic<int> holdState{0};  // 1 while the held callback runs, 2 once it has returned
std::atomic<bool> allStarted{false};
std::atomic<bool> freeing{false};
std::atomic<int32_t> lateStart{1};     // mode 2 from the held callback once the unload has given up
std::atomic<bool> loadedInside{false};
std::atomic<bool> freedInside{false};
std::atomic<long long> freeInsideMs{-1};
std::atomic<int> callsAfterFree{-1};

void KALMO_CALL HoldOne(uintptr_t, int32_t, uint32_t, void*) {
    ++calls;
    int idle = 0;
    if (!holdState.compare_exchange_strong(idle, 1)) return;
    while (!allStarted) ::Sleep(1);
    switch (holdKind) {
        case Hold::kSleep: {
            ::Sleep(6000);
            _KALMO_DISCOVERY_CONTROL control{};
            lateStart = heldCopy.discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, "127.0.0.2", &control);
            break;
        }
        case Hold::kLoadLibrary: {
            // Waits for the loader lock that the FreeLibrary under way holds.
            while (!freeing) ::Sleep(1);
            ::Sleep(200);
            const HMODULE loaded = ::LoadLibraryW(L"version.dll");
            loadedInside = loaded != nullptr;
            if (loaded != nullptr) ::FreeLibrary(loaded);
            break;
        }
        case Hold::kFreeLibrary: {
            const auto began = Clock::now();
            freedInside = ::FreeLibrary(heldCopy.library) != 0;
            freeInsideMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            callsAfterFree = calls.load();
            break;
        }
    }
    holdState = 2;
}

int HoldChild(Hold kind) {
    holdKind = kind;
    if (const std::string failure = LoadCopy(heldCopy); !failure.empty()) return Fail("%s", failure.c_str());
    const char* net0 = std::getenv("KALMO_NET0_HOST");
    if (net0 == nullptr) return Fail("KALMO_NET0_HOST is not set");
    if (const std::string failure = nettest::StartCallingWorkers(heldCopy.discover, net0, &HoldOne);
        !failure.empty()) {
        return Fail("%s", failure.c_str());
    }
    allStarted = true;
    Watchdog("the held callback's case", 40s);
    for (auto until = Clock::now() + 20s; holdState == 0;) {
        if (Clock::now() > until) return Fail("no callback in 20 s");
        ::Sleep(5);
    }
    double took = 0;
    int callsAtUnload = 0;
    if (kind != Hold::kFreeLibrary) {
        freeing = true;
        const auto began = Clock::now();
        if (!::FreeLibrary(heldCopy.library)) return Fail("FreeLibrary: %lu", ::GetLastError());
        took = std::chrono::duration<double>(Clock::now() - began).count();
        callsAtUnload = calls.load();
        if (took > 10.0) return Fail("FreeLibrary took %.3f s", took);
    }
    for (auto until = Clock::now() + 20s; holdState != 2;) {
        if (Clock::now() > until) return Fail("the held callback did not return in 20 s");
        ::Sleep(5);
    }
    // A fixed wait is the point here: nothing may arrive within it.
    ::Sleep(1000);
    switch (kind) {
        case Hold::kSleep:
            if (lateStart >= 0) return Fail("mode 2 after the unload gave up: %d", lateStart.load());
            break;
        case Hold::kLoadLibrary:
            if (!loadedInside) return Fail("LoadLibrary inside the callback failed");
            break;
        case Hold::kFreeLibrary:
            if (!freedInside) return Fail("FreeLibrary inside the callback failed");
            if (freeInsideMs > 2000) return Fail("FreeLibrary inside the callback took %lld ms", freeInsideMs.load());
            callsAtUnload = callsAfterFree;
            break;
    }
    if (calls != callsAtUnload) return Fail("%d callbacks after FreeLibrary returned", calls.load() - callsAtUnload);
    std::fprintf(stderr, "FreeLibrary took %.3f s (inside the callback: %lld ms); the library is %s\n", took,
                 freeInsideMs.load(), StillLoaded(heldCopy) ? "kept" : "gone");
    // Loaded again, the library works as a fresh one.
    LoadedCopy again;
    if (const std::string failure = LoadCopy(again); !failure.empty()) return Fail("again: %s", failure.c_str());
    const int before = calls.load();
    if (const int32_t started = StartLoopbackPair(again.discover, &CountAndLinger); started != 0) {
        return Fail("mode 2 in the library loaded again: %d", started);
    }
    for (auto until = Clock::now() + 10s; calls == before && Clock::now() < until;) ::Sleep(5);
    if (calls == before) return Fail("no callback from the library loaded again");
    if (!::FreeLibrary(again.library)) return Fail("FreeLibrary again: %lu", ::GetLastError());
    return 0;
}

int CallInFlightChild() {
    LoadedCopy copy;
    if (const std::string failure = LoadCopy(copy); !failure.empty()) return Fail("%s", failure.c_str());
    Watchdog("the call in flight's case", 40s);
    std::atomic<int32_t> answers{KALMO_ERR_UNKNOWN_CODE};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        answers = copy.discover(KALMO_DISCOVER_ONCE, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", nullptr);
        returned = true;
    });
    ::Sleep(500);
    const auto began = Clock::now();
    if (!::FreeLibrary(copy.library)) return Fail("FreeLibrary: %lu", ::GetLastError());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    const bool wasInside = !returned;
    caller.join();
    if (!wasInside) return Fail("mode 1 returned before FreeLibrary began");
    if (answers < 0) return Fail("mode 1 gave %d", answers.load());
    std::fprintf(stderr, "FreeLibrary took %.3f s; mode 1 merged %d answers; the library is %s\n", took,
                 answers.load(), StillLoaded(copy) ? "kept" : "gone");
    return 0;
}

// Whether this process's Winsock is started: a socket can be made.
bool WinsockStarted() {
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET) return false;
    ::closesocket(probe);
    return true;
}

// Loading the library (this program links one, and loads a copy) starts no
// Winsock; the first worker does, and the unload leaves it started.
int WinsockChild() {
    if (WinsockStarted()) return Fail("Winsock was started before anything asked for it");
    LoadedCopy copy;
    if (const std::string failure = LoadCopy(copy); !failure.empty()) return Fail("%s", failure.c_str());
    if (WinsockStarted()) return Fail("LoadLibrary started Winsock");
    if (const int32_t started = StartLoopbackPair(copy.discover, nullptr); started != 0) {
        return Fail("mode 2: %d", started);
    }
    if (!WinsockStarted()) return Fail("no Winsock after mode 2");
    if (!::FreeLibrary(copy.library)) return Fail("FreeLibrary: %lu", ::GetLastError());
    if (!WinsockStarted()) return Fail("FreeLibrary cleaned Winsock up");
    std::fprintf(stderr, "Winsock started by the first worker, kept after FreeLibrary\n");
    return 0;
}

// ---- heap and handles over load cycles ----

struct ProcessFigures {
    long long blocks = 0;
    long long bytes = 0;
    long long handles = 0;
};

// The busy blocks of every heap of the process, and its handles.
ProcessFigures Measure() {
    ::Sleep(300);  // threads that the last unload ended finish in the system
    ProcessFigures figures;
    HANDLE heaps[256];
    const DWORD count = ::GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (::HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) continue;
            ++figures.blocks;
            figures.bytes += entry.cbData;
        }
        ::HeapUnlock(heaps[i]);
    }
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    figures.handles = handles;
    return figures;
}

// One cycle: load; with workers, start four (records and texts) and let them
// call back; free.
std::string Cycle(bool withWorkers) {
    LoadedCopy copy;
    if (std::string failure = LoadCopy(copy); !failure.empty()) return failure;
    if (withWorkers) {
        const int before = calls.load();
        const char* net0 = std::getenv("KALMO_NET0_HOST");
        if (net0 == nullptr) return "KALMO_NET0_HOST is not set";
        if (std::string failure = nettest::StartCallingWorkers(copy.discover, net0, &CountAndLinger);
            !failure.empty()) {
            return failure;
        }
        for (auto until = Clock::now() + 5s; calls < before + 4 && Clock::now() < until;) ::Sleep(5);
        if (calls < before + 4) return "the workers did not call back";
    }
    if (!::FreeLibrary(copy.library)) return "FreeLibrary: " + std::to_string(::GetLastError());
    if (StillLoaded(copy)) return "the copy stayed loaded after FreeLibrary";
    return {};
}

int CyclesChild() {
    constexpr int kCycles = 50;
    // Per cycle, a leak of a few hundred bytes or a single handle shows.
    constexpr long long kBytesSlack = 16 * 1024;
    constexpr long long kBlocksSlack = 25;
    constexpr long long kHandlesSlack = 5;
#if defined(__i386__)
    // What the statically linked 32-bit C++ runtime keeps of every load by
    // itself, whatever the library does: four blocks, 352 bytes in all (two
    // are its threads library's state of the runtime's own static mutexes),
    // never freed; a DLL of nothing but a std::string leaves the same.
    constexpr long long kRuntimeBytesPerCycle = 352;
    constexpr long long kRuntimeBlocksPerCycle = 4;
#else
    constexpr long long kRuntimeBytesPerCycle = 0;
    constexpr long long kRuntimeBlocksPerCycle = 0;
#endif
    Watchdog("the load cycles", 180s);
    int failed = 0;
    for (const bool withWorkers : {false, true}) {
        const char* name = withWorkers ? "with four workers" : "bare";
        for (int i = 0; i < 5; ++i) {  // the system's own first-use allocations
            if (std::string failure = Cycle(withWorkers); !failure.empty()) return Fail("%s", failure.c_str());
        }
        const ProcessFigures before = Measure();
        for (int i = 0; i < kCycles; ++i) {
            if (std::string failure = Cycle(withWorkers); !failure.empty()) return Fail("%s", failure.c_str());
        }
        const ProcessFigures after = Measure();
        const long long bytes = after.bytes - before.bytes;
        const long long blocks = after.blocks - before.blocks;
        const long long handles = after.handles - before.handles;
        std::fprintf(stderr, "%d cycles %s: heap %+lld bytes in %+lld blocks, %+lld handles\n", kCycles, name, bytes,
                     blocks, handles);
        if (bytes > kBytesSlack + kCycles * kRuntimeBytesPerCycle ||
            blocks > kBlocksSlack + kCycles * kRuntimeBlocksPerCycle || handles > kHandlesSlack) {
            ++failed;
        }
    }
    RemoveCopy();
    return failed == 0 ? 0 : Fail("the process grew over the load cycles");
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
    if (std::strcmp(role, "start-free") == 0) std::exit(StartFreeChild());
    if (std::strcmp(role, "long-callback") == 0) std::exit(HoldChild(Hold::kSleep));
    if (std::strcmp(role, "load-in-callback") == 0) std::exit(HoldChild(Hold::kLoadLibrary));
    if (std::strcmp(role, "free-in-callback") == 0) std::exit(HoldChild(Hold::kFreeLibrary));
    if (std::strcmp(role, "cycles") == 0) std::exit(CyclesChild());
    if (std::strcmp(role, "call-in-flight") == 0) std::exit(CallInFlightChild());
    if (std::strcmp(role, "winsock") == 0) std::exit(WinsockChild());
    std::exit(Fail("unknown child role %s", role));
}();

}  // namespace
}  // namespace kalmo::nettest
