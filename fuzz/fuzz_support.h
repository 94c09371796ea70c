// Helpers shared by the fuzz entry points: a check that ends the run with a
// report, and the input split into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kalmo::fuzz {

// A broken property ends the run; libFuzzer keeps the input that did it.
inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

// Reads the input front to back; reads past the end give zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t Number(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value = value << 8 | Byte();
        return value;
    }
    // Up to n bytes from here (fewer at the end).
    size_t Take(void* out, size_t n) {
        const size_t count = n < size_ - at_ ? n : size_ - at_;
        if (count != 0) std::memcpy(out, data_ + at_, count);
        at_ += count;
        return count;
    }
    size_t left() const { return size_ - at_; }
    const uint8_t* here() const { return data_ + at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace kalmo::fuzz
