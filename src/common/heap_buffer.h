// A zero-filled array from the C heap that frees itself. Allocation failure
// gives an empty buffer instead of an exception, so the caller can report it
// with its own message and code; errno survives the free.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <type_traits>

template <typename T>
class HeapBuffer {
    // calloc's zero bytes are the value of such a type, with no constructor
    // to run and none to skip.
    static_assert(std::is_trivially_default_constructible_v<T> &&
                  std::is_trivially_destructible_v<T>);

public:
    HeapBuffer() = default;
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    HeapBuffer(HeapBuffer&& other) noexcept : p_(other.p_), count_(other.count_) {
        other.p_ = nullptr;
        other.count_ = 0;
    }
    HeapBuffer& operator=(HeapBuffer&& other) noexcept {
        if (this != &other) {
            Reset();
            p_ = other.p_;
            count_ = other.count_;
            other.p_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    ~HeapBuffer() { Reset(); }

    // count zeroed elements; empty (ok() false) when the heap refuses.
    static HeapBuffer Zeroed(size_t count) {
        HeapBuffer b;
        b.p_ = static_cast<T*>(calloc(count, sizeof(T)));
        b.count_ = b.p_ != nullptr ? count : 0;
        return b;
    }

    T* get() const { return p_; }
    size_t size() const { return count_; }
    bool ok() const { return p_ != nullptr; }
    explicit operator bool() const { return ok(); }
    T& operator[](size_t i) const { return p_[i]; }
    T* operator->() const { return p_; }

    // Frees the array now.
    void Reset() {
        if (p_ != nullptr) {
            int saved = errno;
            free(p_);
            errno = saved;
        }
        p_ = nullptr;
        count_ = 0;
    }

private:
    T* p_ = nullptr;
    size_t count_ = 0;
};
