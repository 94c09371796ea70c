// The thin layer between the engine and the operating system: socket library,
// UDP sockets, clocks, sleeping and threads. One implementation per platform
// (posix/, win32/), mirroring each other file for file; nothing above this layer
// looks at errno or WSAGetLastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace kalmo::platform {

// ---- socket library -------------------------------------------------------

// Starts the socket library (Winsock 2.2); empty where sockets need no start-up.
// The result is informational only: a failure shows later as failing sockets.
bool SocketLibraryStartup() noexcept;

// Undoes SocketLibraryStartup; empty where sockets need no clean-up.
void SocketLibraryCleanup() noexcept;

// ---- addresses ------------------------------------------------------------

// The all-ones address, which is also the failure value of ParseIpv4.
inline constexpr uint32_t kIpv4None = 0xFFFFFFFFu;

// Converts dotted-decimal text as inet_addr does; the result is in network byte
// order, kIpv4None for a text that does not convert (and for 255.255.255.255).
uint32_t ParseIpv4(const char* text) noexcept;

// ---- UDP sockets ----------------------------------------------------------

// An IPv4 UDP socket, closed when the object goes away. Every operation reports
// plain success or failure; the engine decides what a failure means.
class UdpSocket {
public:
    UdpSocket() noexcept = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;

    // Creates a fresh socket; false when the system refuses one.
    static bool Open(UdpSocket& out) noexcept;

    bool IsOpen() const noexcept;
    void Close() noexcept;

    // Multicast time-to-live, passed as a one-byte option value.
    bool SetMulticastTtl(uint8_t ttl) noexcept;

    // Outgoing multicast interface, an IPv4 address in network byte order;
    // 0 leaves the choice to the host.
    bool SetMulticastInterface(uint32_t addressNetworkOrder) noexcept;

    // Asks for a receive buffer of the given size; the system may cap it.
    bool SetReceiveBufferSize(int bytes) noexcept;

    // Sends one datagram to address (network order) and port (host order).
    // Returns the bytes sent, or -1.
    int SendTo(const void* data, size_t size, uint32_t addressNetworkOrder,
               uint16_t port) noexcept;

    // Waits until a datagram can be read or timeoutMs pass; false on time-out
    // and on failure alike.
    bool WaitReadable(int timeoutMs) noexcept;

    // Receives one datagram into buffer; returns its length, or -1.
    int Receive(void* buffer, size_t capacity) noexcept;

private:
    intptr_t handle_ = -1;
};

// ---- clocks and sleeping --------------------------------------------------

// Wall clock, whole seconds since 1970-01-01 00:00:00 UTC.
int64_t WallClockSeconds() noexcept;

// Monotonic clock in milliseconds, for measuring waits; its origin is arbitrary.
int64_t MonotonicMilliseconds() noexcept;

// Broken-down local calendar time.
struct CalendarTime {
    int year;   // full year
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute;
    int second;
};

// Converts seconds since 1970 to the host's local calendar time; false when the
// host cannot convert the value.
bool ToLocalCalendar(int64_t secondsSince1970, CalendarTime& out) noexcept;

void SleepMilliseconds(unsigned milliseconds) noexcept;

// ---- threads --------------------------------------------------------------

// A joinable thread. Start reports failure instead of throwing, so that the
// engine can turn it into a result code.
class Thread {
public:
    Thread() noexcept = default;
    ~Thread();  // joins a thread that was not joined yet
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body(argument) on a new thread; false when no thread can be created.
    bool Start(void (*body)(void*), void* argument) noexcept;

    bool Joinable() const noexcept { return thread_.joinable(); }

    // Waits for the thread to end; nothing happens when no thread runs.
    void Join() noexcept;

private:
    std::thread thread_;
};

}  // namespace kalmo::platform
