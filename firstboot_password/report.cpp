/*
 * Sends each error to syslog's auth facility, opening and closing the log per message.
 */
#include "report.hpp"

#include <syslog.h>

#include <cstdarg>

void report_error(const char *format, ...) {
    openlog(kLogIdent, LOG_PID, LOG_AUTH);
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
    closelog();
}
