// Reproducible test data: the same seed gives the same bytes on every build
// and host, far from the fill patterns flash produces by itself (0x00, 0xFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace testkit {

// n bytes of the splitmix64 sequence started by seed (any seed, small ones
// included, gives well-mixed bytes). Eight bytes a step: the VM tier makes
// megabytes of it under emulation.
inline std::string RandomBytes(size_t n, uint64_t seed) {
    std::string data(n, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < n; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        memcpy(data.data() + i, &z, n - i < 8 ? n - i : 8);
    }
    return data;
}

}  // namespace testkit
