// Fixed-capacity texts and shell-safe command formatting.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// A NUL-terminated text in an array of N bytes (at most N-1 characters).
template <size_t N>
struct FixedText {
    static constexpr size_t kCapacity = N - 1;
    char buf[N] = {};

    // Copies at most kCapacity characters: longer values are cut.
    void Assign(std::string_view v) {
        size_t n = v.size() < kCapacity ? v.size() : kCapacity;
        memcpy(buf, v.data(), n);
        buf[n] = '\0';
    }
    // Copies the whole value or nothing; returns false when it does not fit.
    [[nodiscard]] bool TryAssign(std::string_view v) {
        if (v.size() > kCapacity) {
            return false;
        }
        Assign(v);
        return true;
    }
    // Appends the whole value or nothing; returns false when it does not fit.
    [[nodiscard]] bool TryAppend(std::string_view v) {
        size_t len = strlen(buf);
        if (len + v.size() > kCapacity) {
            return false;
        }
        memcpy(buf + len, v.data(), v.size());
        buf[len + v.size()] = '\0';
        return true;
    }
    void Clear() { buf[0] = '\0'; }
    bool Empty() const { return buf[0] == '\0'; }
    const char* c_str() const { return buf; }
    size_t Length() const { return strlen(buf); }
    bool operator==(std::string_view v) const { return v == buf; }
};

// The first of rows whose Words (unused entries null) hold word, or null:
// the lookup of the tables of command-line words.
template <typename Row, size_t N>
const Row* FindRowByWord(const Row (&rows)[N], const char* word) {
    for (const Row& row : rows) {
        for (const char* w : row.Words) {
            if (w != nullptr && strcmp(word, w) == 0) {
                return &row;
            }
        }
    }
    return nullptr;
}

// Outside text (a package head, a version, a command-line word) made fit
// for one log or console line: control characters become \xNN and a
// backslash \\, so such text can neither end the line, forge another one
// nor reach the terminal as a command.
std::string EscapeControls(std::string_view text);

// Quotes a value for the shell: single quotes, an embedded quote as '\''.
std::string ShellQuote(std::string_view value);

// A command line for an external program: at most 511 characters.
inline constexpr size_t kCmdBufSize = 512;
using CommandBuf = char[kCmdBufSize];

// Formats a command line into buf. A line that does not fit is never cut and
// run: the call logs and prints "command too long: ..." and returns kFailed.
[[nodiscard]] int FormatCommand(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
