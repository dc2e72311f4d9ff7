#include "secrets.hpp"

#include <cstdint>

void wipe(void *buffer, std::size_t length) {
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(buffer);
    std::size_t i = 0;
#if UINTPTR_MAX > 0xffffffffu
    // A factory host's batch wipes a kilobyte a device: eight stores a turn, or the loop's own
    // steps would cost more than the stores. The device keeps the smallest loop.
    for (; i + 8 <= length; i += 8) {
        bytes[i] = 0;
        bytes[i + 1] = 0;
        bytes[i + 2] = 0;
        bytes[i + 3] = 0;
        bytes[i + 4] = 0;
        bytes[i + 5] = 0;
        bytes[i + 6] = 0;
        bytes[i + 7] = 0;
    }
#endif
    for (; i < length; ++i)
        bytes[i] = 0;
}
