#include "fresh_list.h"

#include "kalmo.h"

namespace kalmo::host {

std::vector<uint32_t> FreshList::Step(bool wanted, const ReaderView& view, Clock::time_point now) {
    if (answers_.EmptyNow(wanted, now, FreshAnswers::Wall::now())) {
        KALMO_ClearReaderList();
        return {};
    }
    return answers_.Silent(view, wanted, now, [](uint32_t id) {
        // The library cannot be asked for device id 0 (it names the first reader).
        if (id == 0) return false;
        _KALMO_READER_ITEM record{};
        KALMO_GetReader(id, &record);
        return record.deviceId == id;
    });
}

}  // namespace kalmo::host
