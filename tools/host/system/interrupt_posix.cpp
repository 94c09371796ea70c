// Stop requests are SIGINT and SIGTERM; the wake-up channel is a pipe that a
// signal handler and the workers' callbacks both may write to.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "interrupt.h"

namespace kalmo::host {

namespace {

int gWakeRead = -1;
int gWakeWrite = -1;
volatile std::sig_atomic_t gStopSignal = 0;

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
    // A reader of a pipe that quit shows as a failed write (EPIPE), not as death.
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

struct StopRequestsHeld::Saved {
    sigset_t mask{};
};

// Threads inherit the signal mask of the thread that creates them: with
// SIGINT and SIGTERM blocked here, the library's worker threads never take them.
StopRequestsHeld::StopRequestsHeld() : saved_(std::make_unique<Saved>()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

StopRequestsHeld::~StopRequestsHeld() { pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr); }

}  // namespace kalmo::host
