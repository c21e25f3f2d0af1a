#include "common/text.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"

static constexpr const char* kLogModule = kModUpdate;

std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

int FormatCommand(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // Show the start of the refused line so the operator can tell which.
        UPDATE_LogPrint("command too long (%d characters), not run: %.64s...\n", n, buf);
        buf[0] = '\0';
        return -1;
    }
    return 0;
}
