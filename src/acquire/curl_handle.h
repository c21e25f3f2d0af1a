// A libcurl easy handle that cleans itself up, in the shape of the other
// owners: empty when curl_easy_init refused. A handle exists only once the
// library is loaded.
#pragma once

#include <curl/curl.h>

#include "acquire/curl_library.h"

class UniqueCurl {
public:
    UniqueCurl() = default;
    explicit UniqueCurl(CURL* h) : h_(h) {}
    UniqueCurl(const UniqueCurl&) = delete;
    UniqueCurl& operator=(const UniqueCurl&) = delete;
    UniqueCurl(UniqueCurl&& other) noexcept : h_(other.Release()) {}
    UniqueCurl& operator=(UniqueCurl&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueCurl() { Reset(); }

    CURL* get() const { return h_; }
    bool ok() const { return h_ != nullptr; }
    explicit operator bool() const { return ok(); }
    CURL* Release() {
        CURL* h = h_;
        h_ = nullptr;
        return h;
    }
    // Cleans up the held handle now and takes h.
    void Reset(CURL* h = nullptr) {
        if (h_ != nullptr) {
            Curl()->EasyCleanup(h_);
        }
        h_ = h;
    }

private:
    CURL* h_ = nullptr;
};
