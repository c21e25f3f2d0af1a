/*
 * Converts command-line text to checked numbers and Mbed TLS codes to messages; both parsers set
 * their outputs only on success.
 */
#include <mbedtls/error.h>

#include <cerrno>
#include <cstdlib>

#include "package/package.h"
#include "pkgtool.h"

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull would accept a sign and turn "-1" into a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // Base 10 is explicit, so "010" is ten, not octal eight.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, hex ? 16 : 10);
    // errno catches overflow, and *end catches trailing text such as "12k".
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseIndexed(const std::string& text, int* index, std::string* value) {
    // Splits at the first '=', so "3=a=b" gives 3 and "a=b".
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    uint64_t n = 0;
    if (!ParseNumber(text.substr(0, eq), kMaxSubImages - 1, &n)) {
        return false;
    }
    *index = static_cast<int>(n);
    *value = text.substr(eq + 1);
    return true;
}

std::string MbedErrorText(int code) {
    char buf[200];
    mbedtls_strerror(code, buf, sizeof buf);
    return buf;
}
