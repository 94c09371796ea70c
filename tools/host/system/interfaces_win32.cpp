// The interface list from the adapter list (GetAdaptersAddresses).
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "interfaces.h"

namespace kalmo::host {

namespace {

std::string AddressText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// An adapter's friendly name ("Ethernet", "Wi-Fi"), which the user sees in
// the system's settings, in UTF-8.
std::string Utf8(const wchar_t* wide) {
    if (wide == nullptr) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    return text;
}

// The adapter list of one address family (AF_UNSPEC: every adapter, with
// or without addresses) into buffer; the system's result.
ULONG ReadAdapters(ULONG family, std::vector<unsigned char>& buffer) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls: ask again with the new size.
    // An adapter that changes while the list is read can also fail the call
    // once (seen as error 2): ask again after a moment.
    for (int attempt = 0; attempt < 6 && result != NO_ERROR && result != ERROR_NO_DATA; ++attempt) {
        if (result != ERROR_BUFFER_OVERFLOW) ::Sleep(50);
        buffer.resize(size);
        result = ::GetAdaptersAddresses(family, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    return result;
}

}  // namespace

std::optional<std::vector<LocalInterface>> ListIpv4Interfaces(std::string& error) {
    std::vector<unsigned char> buffer;
    const ULONG result = ReadAdapters(AF_INET, buffer);
    if (result == ERROR_NO_DATA) return std::vector<LocalInterface>{};
    if (result != NO_ERROR) {
        error = "cannot read the adapter list: error " + std::to_string(result);
        return std::nullopt;
    }
    std::vector<LocalInterface> out;
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(address));
            LocalInterface item;
            item.name = Utf8(adapter->FriendlyName);
            item.address = AddressText(in->sin_addr);
            in_addr mask{};
            const ULONG prefix = unicast->OnLinkPrefixLength <= 32 ? unicast->OnLinkPrefixLength : 32;
            ::ConvertLengthToIpv4Mask(prefix, &mask.s_addr);
            item.netmask = AddressText(mask);
            item.up = adapter->OperStatus == IfOperStatusUp;
            item.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            item.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            out.push_back(std::move(item));
        }
    }
    return out;
}

bool InterfaceExists(const std::string& name) {
    // The names are the adapters' friendly names; an adapter without any
    // address is still in the list of every family.
    std::vector<unsigned char> buffer;
    if (ReadAdapters(AF_UNSPEC, buffer) != NO_ERROR) return false;
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (Utf8(adapter->FriendlyName) == name) return true;
    }
    return false;
}

}  // namespace kalmo::host
