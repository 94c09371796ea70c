#include "api/result_codes.h"

#include "kalmo.h"

namespace kalmo {

namespace {

// Every code with a text. No default label: a code added to the enum without a
// text here would go unnoticed, so the switch lists them all explicitly.
enum class Code : int32_t {
    kOk = KALMO_OK,
    kSocket = KALMO_ERR_SOCKET,
    kEmptyList = KALMO_ERR_EMPTY_LIST,
    kNullPointer = KALMO_ERR_NULL_POINTER,
    kNoMemory = KALMO_ERR_NO_MEMORY,
    kNoReaderFound = KALMO_ERR_NO_READER_FOUND,
    kReaderNotFound = KALMO_ERR_READER_NOT_FOUND,
    kUnsupported = KALMO_ERR_UNSUPPORTED,
    kPortUnsupported = KALMO_ERR_PORT_UNSUPPORTED,
    kOutOfRange = KALMO_ERR_OUT_OF_RANGE,
    kUnknownCode = KALMO_ERR_UNKNOWN_CODE,
    kWorkerRunning = KALMO_ERR_WORKER_RUNNING,
    kWorkerStart = KALMO_ERR_WORKER_START,
    kWorkerNotRunning = KALMO_ERR_WORKER_NOT_RUNNING,
    kWorkerCancel = KALMO_ERR_WORKER_CANCEL,
};

const char* TextOf(Code code) noexcept {
    switch (code) {
        case Code::kOk: return "KALMO: OK";
        case Code::kSocket: return "KALMO: error while creating new socket object";
        case Code::kEmptyList: return "KALMO: empty reader list";
        case Code::kNullPointer: return "KALMO: pointer is NULL";
        case Code::kNoMemory: return "KALMO: no more memory";
        case Code::kNoReaderFound: return "KALMO: no reader found";
        case Code::kReaderNotFound: return "KALMO: reader not found";
        case Code::kUnsupported: return "KALMO: unsupported function";
        case Code::kPortUnsupported: return "KALMO: reader has no support for this port type";
        case Code::kOutOfRange: return "KALMO: parameter out of range";
        case Code::kUnknownCode: return "KALMO: unknown error code";
        case Code::kWorkerRunning: return "KALMO: Discovery Thread is still running";
        case Code::kWorkerStart: return "KALMO: Discovery Thread could not be started";
        case Code::kWorkerNotRunning: return "KALMO: Discovery Thread is not running";
        case Code::kWorkerCancel: return "KALMO: Discovery Thread cancel error";
    }
    return nullptr;
}

}  // namespace

const char* ResultText(int32_t code) noexcept {
    return TextOf(static_cast<Code>(code));
}

}  // namespace kalmo
