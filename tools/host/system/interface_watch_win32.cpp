// Interface changes from the system's change notices: interfaces that come,
// go or change state (NotifyIpInterfaceChange) and IPv4 addresses added or
// removed (NotifyUnicastIpAddressChange). The adapter list is read again
// every two seconds as well: some notices do not come everywhere (wine sends
// none), and the list is cheap to read.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "interface_watch.h"

namespace kalmo::host {

struct InterfaceWatch::Impl {
    HANDLE interfaces = nullptr;
    HANDLE addresses = nullptr;
};

namespace {

// Both notices run on a thread of the system; the watch outlives them,
// since its destructor cancels them first (which waits for a running one).
void NTAPI OnInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<InterfaceWatch*>(context)->Notice();
}

void NTAPI OnAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<InterfaceWatch*>(context)->Notice();
}

}  // namespace

InterfaceWatch::InterfaceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}

InterfaceWatch::~InterfaceWatch() { Stop(); }

void InterfaceWatch::Stop() noexcept {
    listening_ = false;
    if (!impl_) return;
    if (impl_->interfaces != nullptr) ::CancelMibChangeNotify2(impl_->interfaces);
    if (impl_->addresses != nullptr) ::CancelMibChangeNotify2(impl_->addresses);
    impl_.reset();
}

bool InterfaceWatch::Start(std::string& error) {
    impl_ = std::make_unique<Impl>();
    DWORD result = ::NotifyIpInterfaceChange(AF_INET, &OnInterfaceChange, this, FALSE,
                                             &impl_->interfaces);
    if (result != NO_ERROR) {
        impl_->interfaces = nullptr;
        error = "cannot ask for interface change notices: error " + std::to_string(result);
        return false;
    }
    result = ::NotifyUnicastIpAddressChange(AF_INET, &OnAddressChange, this, FALSE,
                                            &impl_->addresses);
    if (result != NO_ERROR) {
        impl_->addresses = nullptr;
        error = "cannot ask for address change notices: error " + std::to_string(result);
        return false;
    }
    listening_ = true;
    return true;
}

std::chrono::milliseconds InterfaceWatch::LookEvery() const noexcept {
    return std::chrono::milliseconds(2000);
}

}  // namespace kalmo::host
