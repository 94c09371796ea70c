// The thin layer between the engine and the operating system: socket library,
// UDP sockets, clocks, sleeping, wake-ups, threads and the configuration and
// log files. One implementation per platform (linux/, win32/), mirroring each
// other file for file; nothing above this layer looks at errno or
// WSAGetLastError().
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace kalmo::platform {

// Where the socket library needs a start-up (Winsock 2.2), the first socket or
// address call starts it, once, on its own thread; it is never cleaned up
// (Windows would have to do that under the loader lock of the unload).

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

    // Receives one queued datagram into buffer; returns its length, or -1.
    // Never waits: -1 also when nothing is queued, which may follow a
    // readable wait (a datagram dropped for a bad checksum as it is read).
    int Receive(void* buffer, size_t capacity) noexcept;

    // One datagram of a batch: the caller's buffer, and the length received
    // into it.
    struct Slot {
        void* buffer;
        size_t capacity;
        int length;
    };

    // Receives the queued datagrams into slots[0], slots[1], ..., up to count
    // where the platform takes several in one call (recvmmsg), else one.
    // Returns how many slots were filled, or -1 when the first receive fails
    // or nothing is queued: like Receive it never waits. A longer datagram is
    // cut to its slot, as by Receive.
    int ReceiveBatch(Slot* slots, int count) noexcept;

    // Asks the system to report the datagrams that it drops for this socket
    // because its receive buffer is full; false where the platform keeps no
    // such count.
    bool CountDrops() noexcept;

    // The datagrams dropped for a full receive buffer since the socket was
    // opened, as far as the system has told; false where the platform keeps no
    // such count.
    bool DroppedDatagrams(uint32_t& count) noexcept;

    // The system's handle (descriptor or SOCKET), for waits that watch more
    // than the socket; -1 when closed.
    intptr_t NativeHandle() const noexcept { return handle_; }

private:
    intptr_t handle_ = -1;
    uint32_t dropsReported_ = 0;  // the highest drop count seen beside a datagram
};

// ---- clocks and sleeping --------------------------------------------------

// Wall clock, whole seconds since 1970-01-01 00:00:00 UTC: what a reader's
// lastSeen and the log say. The host's clock may be set back or forth at any
// moment, so nothing that measures time reads it.
int64_t WallClockSeconds() noexcept;

// Monotonic clock in milliseconds, for measuring waits, windows and ages; its
// origin is arbitrary and it never steps.
int64_t MonotonicMilliseconds() noexcept;

// The monotonic clock in whole seconds.
inline int64_t MonotonicSeconds() noexcept { return MonotonicMilliseconds() / 1000; }

// The system's own clocks, whatever source is set.
int64_t SystemWallClockSeconds() noexcept;
int64_t SystemMonotonicMilliseconds() noexcept;

// Where WallClockSeconds and MonotonicMilliseconds read the time: the system,
// or a source that an in-process test sets to step the clocks. Each reading
// it does not override comes from the system.
class ClockSource {
public:
    virtual int64_t WallClockSeconds() noexcept { return SystemWallClockSeconds(); }
    virtual int64_t MonotonicMilliseconds() noexcept { return SystemMonotonicMilliseconds(); }

protected:
    ~ClockSource() = default;
};

// Makes the clocks read source from now on; nullptr gives the system's back.
// The source must outlive every reading through it.
void SetClockSource(ClockSource* source) noexcept;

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

// ---- waking a waiting thread ----------------------------------------------

// What ended a wait of a WakeableWait.
enum class WaitOutcome {
    kReadable,  // the socket has a datagram to read
    kWoken,     // Wake was called
    kTimedOut,  // the time passed, or the wait failed
};

// A wake-up source that one thread waits on, alone or beside its socket, and
// that any other thread can signal to end that wait at once (Linux: an eventfd
// in the same poll; Windows: an event in the same wait as the socket's event).
// Once woken it stays signalled: a worker is woken only to end.
class WakeableWait {
public:
    WakeableWait() noexcept = default;
    ~WakeableWait();
    WakeableWait(const WakeableWait&) = delete;
    WakeableWait& operator=(const WakeableWait&) = delete;

    // Creates the source; false when the system refuses one.
    bool Open() noexcept;

    // Closes it; only once no thread waits on it or wakes it any more.
    void Close() noexcept;

    // Any thread: ends the current wait and every later one at once. Does
    // nothing before Open.
    void Wake() noexcept;

    // Waits until woken or timeoutMs have passed, however long that is;
    // true when woken.
    bool WaitWoken(uint32_t timeoutMs) noexcept;

    // Waits until the socket is readable, the source is woken (which wins when
    // both hold) or timeoutMs pass.
    WaitOutcome WaitReadable(UdpSocket& socket, int timeoutMs) noexcept;

private:
    std::atomic<intptr_t> handle_{-1};  // eventfd, or event HANDLE
    [[maybe_unused]] intptr_t socketEvent_ = -1;  // Windows: the event that the socket sets
    [[maybe_unused]] intptr_t eventSocket_ = -1;  // Windows: the socket it is tied to
};

// ---- locks ----------------------------------------------------------------

// A plain mutex, for std::lock_guard and std::unique_lock. On Windows an SRW
// lock, which the system keeps in the object itself: a threads library's mutex
// that has once been locked keeps a block in the process heap that nothing
// frees when the library is unloaded.
class Mutex {
public:
    Mutex() noexcept = default;
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    friend class Signal;  // waits on the lock itself (Windows)
#if defined(_WIN32)
    void* lock_ = nullptr;  // SRWLOCK: one pointer-sized word, all zero when free
#else
    std::mutex mutex_;
#endif
};

// The same, that the thread holding it may lock again.
class RecursiveMutex {
public:
    RecursiveMutex() noexcept = default;
    ~RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
#if defined(_WIN32)
    Mutex mutex_;
    std::atomic<uint32_t> owner_{0};  // the holder's thread id, 0 when free
    uint32_t depth_ = 0;              // the holder's own count
#else
    std::recursive_mutex mutex_;
#endif
};

// A one-way signal from one thread to another that holds no system handle or
// descriptor (it must work where none is left): Set once, waited for with a
// time-out. Reset only while no thread uses it.
class Signal {
public:
    Signal() noexcept = default;
    ~Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void Reset() noexcept;
    void Set() noexcept;
    // Waits until Set or timeoutMs have passed; true when set.
    bool WaitSet(uint32_t timeoutMs) noexcept;

private:
#if defined(_WIN32)
    Mutex mutex_;
    void* condition_ = nullptr;  // CONDITION_VARIABLE: one pointer-sized word, zero to start
#else
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
    bool set_ = false;
};

// ---- files ----------------------------------------------------------------
//
// The configuration and the log live in the working directory, which another
// local user may be able to write: what stands there under their names is
// taken for what it claims to be only once its handle shows it.

// Reads up to capacity bytes from the start of the file at path, when it is a
// regular file that this process may open for reading and writing (it is
// never written). A FIFO, a device or a directory in its place is refused
// without a read, and nothing on the way blocks. A link is followed: reading
// through it changes nothing. The count of bytes read, or -1 when the file is
// refused or cannot be opened so.
long ReadRegularFileHead(const char* path, void* buffer, size_t capacity) noexcept;

// Appends size bytes to the log file at path, which is created, if absent,
// readable and writable by its owner only. Only a regular file with no other
// name is written to: a symbolic link (a reparse point on Windows), a dangling
// one included, a FIFO, a device or a directory in its place, or a file that
// is hard-linked elsewhere, is left alone, so that nobody can point a
// process's log at a file of their choosing. True when all bytes were written.
bool AppendToLogFile(const char* path, const void* data, size_t size) noexcept;

// ---- threads --------------------------------------------------------------

// The calling thread's identity, never 0: a plain number that costs nothing
// to take (a threads library on Windows would build its state for a foreign
// thread on the first question).
uintptr_t CurrentThreadId() noexcept;

// A thread of the platform's own (POSIX threads; raw Win32 threads, whose
// last act is a system call that never returns into this library). Start
// reports failure instead of throwing, so that the engine can turn it into a
// result code.
class Thread {
public:
    Thread() noexcept = default;
    ~Thread();  // joins a thread that was neither joined nor detached
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body(argument) on a new thread; false when no thread can be created.
    bool Start(void (*body)(void*), void* argument) noexcept;

    bool Joinable() const noexcept { return started_; }

    // Waits for the thread to end; nothing happens when no thread runs.
    void Join() noexcept;

    // Waits up to timeoutMs until body has returned and what is left of the
    // thread runs in system code only; true then. Unlike Join this never
    // waits for the system's end of the thread, so it may be used where that
    // end is held up (the Windows loader lock). False also for a thread that
    // has to leave through this library's code (Windows, when the system
    // refuses its usual way out): the library must then stay loaded.
    bool WaitFinished(uint32_t timeoutMs) noexcept;

    // Lets the thread end on its own; Joinable is false afterwards.
    void Detach() noexcept;

    // Whether the calling thread is this one.
    bool IsCurrent() const noexcept;

private:
    friend struct ThreadEntry;  // the new thread's first frame, one per platform

    uintptr_t native_ = 0;   // pthread_t, or the thread's HANDLE
    [[maybe_unused]] intptr_t finished_ = 0;  // Windows: event set once body has returned
    [[maybe_unused]] uint32_t id_ = 0;        // Windows: thread id
    std::atomic<bool> bodyReturned_{false};
    [[maybe_unused]] std::atomic<bool> stranded_{false};  // Windows: it leaves through library code
    void (*body_)(void*) = nullptr;
    void* argument_ = nullptr;
    bool started_ = false;
};

}  // namespace kalmo::platform
