#include "engine/events.h"

#include <string>

#include "render/text_forms.h"

namespace kalmo {

void CallBack(const EventTarget& target, int32_t event, _KALMO_READER_ITEM& subject) noexcept {
    const _KALMO_DISCOVERY_CONTROL& control = target.control;
    if (control.callback == nullptr) return;
    // An exception thrown by a host's callback must not unwind a worker.
    try {
        if (control.callbackMode == KALMO_CALLBACK_RECORD) {
            control.callback(control.userData, event, target.portType, &subject);
        } else if (control.callbackMode == KALMO_CALLBACK_TEXT) {
            std::string text;
            render::RenderReader(subject, render::SelectTextForm(control.textFormat), text);
            control.callback(control.userData, event, target.portType, text.data());
        }
    } catch (...) {
        // No memory for the text: this one event is not delivered.
    }
}

}  // namespace kalmo
