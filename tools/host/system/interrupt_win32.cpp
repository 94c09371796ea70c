// Stop requests are the console's Ctrl-C and Ctrl-Break (and its closing),
// delivered by the system on a thread of its own to the handler set with
// SetConsoleCtrlHandler; the wake-up channel is an auto-reset event that the
// handler and the workers' callbacks both may set.
#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace kalmo::host {

namespace {

HANDLE gWake = nullptr;
std::atomic<int> gStopSignal{0};

// The POSIX numbers of the requests, so that 128 + it is the exit status on
// every platform: Ctrl-C is an interrupt (2), the others a termination (15).
constexpr int kInterrupt = 2;
constexpr int kTerminate = 15;

BOOL WINAPI OnConsoleControl(DWORD event) {
    const int signal = event == CTRL_C_EVENT ? kInterrupt : kTerminate;
    if (gStopSignal.exchange(signal) != 0) {
        // A second Ctrl-C while the workers stop: the user insists.
        ::ExitProcess(static_cast<UINT>(128 + signal));
    }
    if (gWake != nullptr) ::SetEvent(gWake);
    // Handled: the system does not end the process; the main thread does,
    // once the workers have stopped. (On a close, the system ends it after a
    // few seconds anyway.)
    return TRUE;
}

}  // namespace

bool Wakeup::Install(std::string& error) {
    if (gWake != nullptr) return true;
    gWake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (gWake == nullptr) {
        error = "cannot create an event: error " + std::to_string(::GetLastError());
        return false;
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return true;
}

void Wakeup::Wait(std::chrono::milliseconds timeout) {
    if (gStopSignal != 0) return;
    const auto ms = timeout.count();
    const DWORD waitMs = ms < 0 ? 0 : (ms > 60000 ? 60000 : static_cast<DWORD>(ms));
    ::WaitForSingleObject(gWake, waitMs);
}

int Wakeup::StopSignal() noexcept { return gStopSignal; }

void Wakeup::Notify() noexcept {
    if (gWake != nullptr) ::SetEvent(gWake);
}

struct StopRequestsHeld::Saved {};

// The console's requests arrive on a thread of the system's, never on the
// library's workers: nothing to hold.
StopRequestsHeld::StopRequestsHeld() = default;
StopRequestsHeld::~StopRequestsHeld() = default;

}  // namespace kalmo::host
