// The texts of the library's result codes.
#pragma once

#include <cstdint>

namespace kalmo {

// The text of code, or nullptr for a code that has none.
const char* ResultText(int32_t code) noexcept;

}  // namespace kalmo
