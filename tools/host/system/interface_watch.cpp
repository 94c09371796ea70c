// What every platform's interface watch does alike once it has seen a change.
#include "interface_watch.h"

namespace kalmo::host {

void InterfaceWatch::Notice() noexcept {
    changed_ = true;
    // The wake-up only hurries the next look at the interface list; a failing
    // one leaves the change to the periodic look.
    try {
        wake_();
    } catch (...) {
    }
}

}  // namespace kalmo::host
