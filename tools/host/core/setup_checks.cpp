#include "setup_checks.h"

namespace kalmo::host {

std::vector<AddressClash> FindAddressClashes(
    const std::string& ip, uint32_t deviceId, const std::string& lanMac, const ReaderView& view,
    const std::vector<std::pair<std::string, std::string>>& hostAddresses) {
    std::vector<AddressClash> out;
    for (const auto& [name, address] : hostAddresses) {
        if (address == ip) {
            AddressClash clash;
            clash.kind = AddressClash::Kind::HostAddress;
            clash.interfaceName = name;
            out.push_back(clash);
        }
    }
    for (const auto& [key, e] : view.Entries()) {
        if (e.deviceId == deviceId && e.lanMac == lanMac) continue;
        for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {  // the IPv4 blocks
            if (e.blocks[i] && e.blocks[i]->Ip() == ip) {
                AddressClash clash;
                clash.kind = AddressClash::Kind::OtherReader;
                clash.deviceId = e.deviceId;
                clash.via = e.via;
                out.push_back(clash);
                break;
            }
        }
    }
    return out;
}

}  // namespace kalmo::host
