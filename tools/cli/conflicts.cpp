#include "conflicts.h"

#include "output.h"

namespace kalmo::cli {

using namespace host;

std::string DescribeEntry(const ReaderEntry& e) {
    std::string address;
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (e.blocks[i]) {
            address = e.blocks[i]->Ip();
            break;
        }
    }
    std::string mac = !e.lanMac.empty() ? e.lanMac : e.wlanMac;
    return (address.empty() ? "?" : address) + " (MAC " + mac + ") via " + e.via;
}

bool WarnAboutConflicts(const ReaderView& view) {
    auto ids = view.Conflicts();
    for (uint32_t id : ids) {
        std::string list;
        for (const ReaderEntry* e : view.WithId(id)) {
            list += (list.empty() ? "" : "; ") + DescribeEntry(*e);
        }
        Warn("device id " + std::to_string(id) + " is used by more than one reader: " + list +
             ". The library keeps one record per device id; setup needs --mac or -i to choose");
    }
    return !ids.empty();
}

}  // namespace kalmo::cli
