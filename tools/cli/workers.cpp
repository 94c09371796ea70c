#include "workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "values.h"

namespace kalmo::cli {

namespace {

int gWakeRead = -1;
int gWakeWrite = -1;
volatile std::sig_atomic_t gStopSignal = 0;

// A queue far longer than any network fills between two wake-ups; past it the
// callback drops events rather than make a worker wait on memory.
constexpr std::size_t kQueueLimit = 100000;

extern "C" void OnStopSignal(int signal) {
    if (gStopSignal != 0) {
        // A second Ctrl-C while the workers stop: the user insists.
        _exit(128 + signal);
    }
    int saved = errno;
    gStopSignal = signal;
    if (gWakeWrite >= 0) {
        char byte = 'S';
        ssize_t ignored = write(gWakeWrite, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// Blocks SIGINT and SIGTERM on the calling thread for its lifetime, so that
// the worker threads the library creates meanwhile inherit the block and the
// signals always land on the main thread.
class BlockStopSignals {
public:
    BlockStopSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~BlockStopSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    BlockStopSignals(const BlockStopSignals&) = delete;
    BlockStopSignals& operator=(const BlockStopSignals&) = delete;

private:
    sigset_t saved_{};
};

}  // namespace

bool Wakeup::Install(std::string& error) {
    if (gWakeRead >= 0) {
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void Wakeup::Wait(std::chrono::milliseconds timeout) {
    if (gStopSignal != 0) {
        return;
    }
    pollfd fd{};
    fd.fd = gWakeRead;
    fd.events = POLLIN;
    auto ms = timeout.count();
    int waitMs = ms < 0 ? 0 : (ms > 60000 ? 60000 : static_cast<int>(ms));
    if (poll(&fd, 1, waitMs) > 0) {
        char buffer[256];
        while (read(gWakeRead, buffer, sizeof buffer) > 0) {
        }
    }
}

int Wakeup::StopSignal() noexcept { return gStopSignal; }

void Wakeup::Notify() noexcept {
    if (gWakeWrite >= 0) {
        char byte = 'E';
        // A full pipe already holds a wake-up; the byte is not needed then.
        ssize_t ignored = write(gWakeWrite, &byte, 1);
        (void)ignored;
    }
}

Workers::Workers(EventForm form, uint32_t cycleMs, uint32_t timeoutMs) : form_(form) {
    std::memset(&control_, 0, sizeof control_);
    control_.callbackMode = form == EventForm::Record ? KALMO_CALLBACK_RECORD : KALMO_CALLBACK_TEXT;
    std::memcpy(control_.textFormat, form == EventForm::Csv ? "CSV" : "XML", 3);
    control_.userData = reinterpret_cast<uintptr_t>(this);
    control_.cycleTime = cycleMs;
    control_.timeout = timeoutMs;
    control_.callback = &Workers::OnEvent;
}

Workers::~Workers() { Stop(); }

int32_t Workers::Start(const std::vector<std::string>& interfaces,
                       const std::vector<uint32_t>& types, std::string& failed) {
    BlockStopSignals block;
    for (const std::string& interface : interfaces) {
        for (uint32_t type : types) {
            int32_t result =
                KALMO_Discover(KALMO_DISCOVER_START_WORKER, type, 0, interface.c_str(), &control_);
            if (result != KALMO_OK) {
                failed = interface + " " + std::string(PortTypeName(type));
                Stop();
                return result;
            }
            started_.push_back({interface, type});
        }
    }
    return KALMO_OK;
}

std::deque<WorkerEvent> Workers::Take() {
    std::deque<WorkerEvent> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(queue_);
    return out;
}

std::size_t Workers::Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void Workers::OnEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
    auto* self = reinterpret_cast<Workers*>(userData);
    if (self != nullptr) {
        self->Push(event, portType, data);
    }
}

void Workers::Push(int32_t event, uint32_t portType, const void* data) noexcept {
    // Runs on a worker thread under the library's lock: copy, queue, wake, and
    // let no exception travel back into the library.
    try {
        WorkerEvent item;
        item.when = std::chrono::system_clock::now();
        item.event = event;
        item.portType = portType;
        if (data != nullptr) {
            if (form_ == EventForm::Record) {
                std::memcpy(&item.reader, data, sizeof item.reader);
            } else {
                item.text = static_cast<const char*>(data);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= kQueueLimit) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(item));
        }
        Wakeup::Notify();
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            ++dropped_;
        } catch (...) {
        }
    }
}

std::string ErrorText(int32_t code) {
    char text[KALMO_ERROR_TEXT_SIZE + 16] = {};
    KALMO_GetErrorText(code, text);
    return text;
}

std::size_t ThreadCount() {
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

}  // namespace kalmo::cli
