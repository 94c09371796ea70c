// The checks of a new reader address against the network as it was found:
// the host's own addresses, and the addresses of the other readers in the
// view. Each program words what it finds in its own terms. Pure code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "view.h"

namespace kalmo::host {

struct AddressClash {
    enum class Kind {
        HostAddress,  // the address of one of this host's interfaces: always refused
        OtherReader,  // another reader's address: refused unless forced
    };
    Kind kind = Kind::HostAddress;
    std::string interfaceName;  // HostAddress
    uint32_t deviceId = 0;      // OtherReader
    std::string via;            // OtherReader: the local interface that hears it
};

// The clashes of address ip for the reader with this device id and LAN MAC
// (its entries on other interfaces are the reader itself, not a clash).
// hostAddresses: the host's IPv4 interfaces as (name, address).
std::vector<AddressClash> FindAddressClashes(
    const std::string& ip, uint32_t deviceId, const std::string& lanMac, const ReaderView& view,
    const std::vector<std::pair<std::string, std::string>>& hostAddresses);

}  // namespace kalmo::host
