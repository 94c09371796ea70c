// Win32 wake-ups: a manual-reset event that the waiting thread watches in the
// same wait as an event that its socket sets when a datagram arrives
// (WSAEventSelect; it keeps the socket non-blocking, as every socket of ours is).
#include <winsock2.h>

#include <windows.h>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

HANDLE AsHandle(intptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }

// Wait steps below INFINITE, which would never end.
DWORD Step(int64_t remainingMs) noexcept {
    return remainingMs >= static_cast<int64_t>(INFINITE) ? INFINITE - 1
                                                          : static_cast<DWORD>(remainingMs);
}

bool ReadableNow(SOCKET socket) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval none{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &none) > 0;
}

}  // namespace

WakeableWait::~WakeableWait() { Close(); }

bool WakeableWait::Open() noexcept {
    Close();
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    handle_.store(reinterpret_cast<intptr_t>(event));
    return true;
}

void WakeableWait::Close() noexcept {
    const intptr_t event = handle_.exchange(-1);
    if (event != -1) ::CloseHandle(AsHandle(event));
    if (socketEvent_ != -1) ::WSACloseEvent(AsHandle(socketEvent_));
    socketEvent_ = -1;
    eventSocket_ = -1;
}

void WakeableWait::Wake() noexcept {
    const intptr_t event = handle_.load();
    if (event != -1) ::SetEvent(AsHandle(event));
}

bool WakeableWait::WaitWoken(uint32_t timeoutMs) noexcept {
    const HANDLE event = AsHandle(handle_.load());
    const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
    while (true) {
        const int64_t remaining = deadline - MonotonicMilliseconds();
        if (remaining <= 0) return false;
        const DWORD result = ::WaitForSingleObject(event, Step(remaining));
        if (result == WAIT_OBJECT_0) return true;
        if (result != WAIT_TIMEOUT) return false;
    }
}

WaitOutcome WakeableWait::WaitReadable(UdpSocket& socket, int timeoutMs) noexcept {
    const SOCKET handle = static_cast<SOCKET>(socket.NativeHandle());
    if (eventSocket_ != socket.NativeHandle()) {
        if (socketEvent_ == -1) {
            const WSAEVENT event = ::WSACreateEvent();
            if (event == WSA_INVALID_EVENT) return WaitOutcome::kTimedOut;
            socketEvent_ = reinterpret_cast<intptr_t>(event);
        }
        if (::WSAEventSelect(handle, AsHandle(socketEvent_), FD_READ) != 0) {
            return WaitOutcome::kTimedOut;
        }
        eventSocket_ = socket.NativeHandle();
    }
    // Clears the notice of a datagram already read, then looks at the queue
    // itself: a datagram whose notice was cleared so must not be missed.
    WSANETWORKEVENTS seen{};
    ::WSAEnumNetworkEvents(handle, AsHandle(socketEvent_), &seen);
    const HANDLE events[2] = {AsHandle(handle_.load()), AsHandle(socketEvent_)};
    if (::WaitForSingleObject(events[0], 0) == WAIT_OBJECT_0) return WaitOutcome::kWoken;
    if (ReadableNow(handle)) return WaitOutcome::kReadable;
    const DWORD result =
        ::WSAWaitForMultipleEvents(2, events, FALSE, Step(timeoutMs < 0 ? 0 : timeoutMs), FALSE);
    if (result == WSA_WAIT_EVENT_0) return WaitOutcome::kWoken;
    if (result == WSA_WAIT_EVENT_0 + 1) return WaitOutcome::kReadable;
    return WaitOutcome::kTimedOut;
}

}  // namespace kalmo::platform
