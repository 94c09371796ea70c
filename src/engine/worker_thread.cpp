// What a worker's thread does: a discovery pass every cycle (request, answers
// merged until the network is quiet), then the aging of its readers.
#include <algorithm>

#include "engine/engine.h"
#include "engine/net_common.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"

namespace kalmo {

void KalmoDiscovery::WorkerMain(void* worker) {
    auto& self = *static_cast<WorkerRecord*>(worker);
    self.owner->RunWorker(self);
}

void KalmoDiscovery::RunWorker(WorkerRecord& worker) {
    // Without a socket or a wake-up source the thread ends; running stays 0.
    const bool ready = worker.wakeup.Open() && platform::UdpSocket::Open(worker.socket);
    if (ready) {
        worker.socket.CountDrops();  // answers lost to a full buffer go to the log
        worker.answers.Clear();
        // Without the table every answer counts as new; the pass is still bounded.
        worker.passAnswers.Allocate();
        worker.dropsLogged = 0;
        worker.running = 1;
    }
    worker.started.Set();  // mode 2 returns on this
    if (!ready) return;
    while (worker.stopRequested == 0 && !closing_) {
        PrepareDiscoverySocket(worker.socket, worker.interfaceAddress.c_str(), worker.receiveBufferBytes);
        if (worker.stopRequested != 0) break;
        RunDiscoveryPass(worker);
        if (worker.stopRequested != 0) break;
        AgeReaders(worker, platform::MonotonicSeconds());
        // One wait for the whole pause, which a stop ends at once.
        if (worker.stopRequested == 0 && worker.control.cycleTime > 0) {
            worker.wakeup.WaitWoken(worker.control.cycleTime);
        }
    }
    worker.socket.Close();
    worker.running = 0;
}

void KalmoDiscovery::RunDiscoveryPass(WorkerRecord& worker) {
    if (protocol::BuildRequest(worker.portType, worker.requestBuffer) < 0) return;
    worker.socket.SendTo(worker.requestBuffer, protocol::kRequestLength, GroupAddress(),
                         protocol::kDiscoveryPort);
    // The pass lasts until kAnswerWaitMs pass without an accepted answer that
    // is new to it, and kMaxPassMs at most: stray datagrams neither end it nor
    // keep it alive, and neither can a device that repeats its answer or one
    // that keeps sending new ones, so the request and the aging come every cycle.
    worker.passAnswers.NewPass();
    const int64_t start = platform::MonotonicMilliseconds();
    const int64_t passEnd = start + kMaxPassMs;
    int64_t quietUntil = start + kAnswerWaitMs;
    while (worker.stopRequested == 0) {
        const int64_t left = std::min(quietUntil, passEnd) - platform::MonotonicMilliseconds();
        if (left <= 0) break;
        if (worker.wakeup.WaitReadable(worker.socket, static_cast<int>(left)) !=
            platform::WaitOutcome::kReadable) {
            break;  // quiet, stopped, or a wait that failed
        }
        // A burst of answers is taken a batch at a time, each answer checked
        // on its own.
        const int received = worker.answers.Receive(worker.socket);
        for (int i = 0; i < received; ++i) {
            if (protocol::CheckAnswer(worker.answers.Buffer(i), worker.answers.Length(i),
                                      protocol::kWorkerLengths) != protocol::Verdict::kAccept) {
                continue;  // skipped, as the one-shot discovery does
            }
            if (worker.stopRequested != 0) return;
            protocol::DecodeAnswer(worker.answers.Buffer(i), worker.interfaceAddress.c_str(),
                                   worker.scratchReader);
            if (worker.stopRequested != 0) return;
            MergeReader(&worker, worker.scratchReader);
            if (worker.passAnswers.Record(worker.answers.Buffer(i),
                                          static_cast<size_t>(worker.answers.Length(i)))) {
                quietUntil = platform::MonotonicMilliseconds() + kAnswerWaitMs;
            }
        }
    }
    ReportDrops(worker);
}

void KalmoDiscovery::ReportDrops(WorkerRecord& worker) noexcept {
    // Only a pass that lost answers says so: a line every cycle would bury
    // the log of a worker that runs for days.
    uint32_t dropped = 0;
    if (!worker.socket.DroppedDatagrams(dropped) || dropped == worker.dropsLogged) return;
    Log("discovery pass: interface %s, port type %u, %u datagrams dropped by the system for a "
        "full receive buffer",
        worker.interfaceAddress.c_str(), worker.portType, dropped - worker.dropsLogged);
    worker.dropsLogged = dropped;
}

}  // namespace kalmo
