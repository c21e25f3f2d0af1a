#include "common/text.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"
#include "common/result.h"

static constexpr const char* kLogModule = kModUpdate;

std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would otherwise be negative and count as
        // controls.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out.append("\\\\");
        } else if (b < 0x20 || b == 0x7f) {
            out.append("\\x");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string ShellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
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
        return kFailed;
    }
    return 0;
}
