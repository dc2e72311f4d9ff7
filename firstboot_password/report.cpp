#include "report.hpp"

#include <syslog.h>

#include <cstdarg>
#include <cstring>

void report_error(const char *format, ...) {
    openlog(kLogIdent, LOG_PID, LOG_AUTH);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
    closelog();
}

void wipe(void *buffer, std::size_t length) {
    std::memset(buffer, 0, length);
    // The zeroes count as read, so the store above is never dropped as dead.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}
