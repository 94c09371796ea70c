// What every platform's UDP socket shares: ownership of its one handle.
#include "platform/platform.h"

namespace kalmo::platform {

UdpSocket::~UdpSocket() { Close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(other.handle_), dropsReported_(other.dropsReported_) {
    other.handle_ = -1;
    other.dropsReported_ = 0;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        dropsReported_ = other.dropsReported_;
        other.handle_ = -1;
        other.dropsReported_ = 0;
    }
    return *this;
}

}  // namespace kalmo::platform
