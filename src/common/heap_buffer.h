// An array from the C heap that frees itself. Allocation failure gives an
// empty buffer instead of an exception, so the caller can report it with its
// own message and code; errno survives the free.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

template <typename T>
class HeapBuffer {
    // Made and ended without a way to report a failure.
    static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>);
    // calloc's alignment.
    static_assert(alignof(T) <= alignof(std::max_align_t));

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

    // count value-initialised elements (zero bytes for plain data); empty
    // (ok() false) when the heap refuses.
    static HeapBuffer Zeroed(size_t count) {
        HeapBuffer b;
        b.p_ = static_cast<T*>(calloc(count, sizeof(T)));
        if (b.p_ == nullptr) {
            return b;
        }
        b.count_ = count;
        if constexpr (!std::is_trivially_default_constructible_v<T>) {
            for (size_t i = 0; i < count; ++i) {
                std::construct_at(b.p_ + i);
            }
        }
        return b;
    }

    T* get() const { return p_; }
    size_t size() const { return count_; }
    bool ok() const { return p_ != nullptr; }
    explicit operator bool() const { return ok(); }
    T& operator[](size_t i) const { return p_[i]; }
    T* operator->() const { return p_; }

    // Ends the elements and frees the array now.
    void Reset() {
        if (p_ != nullptr) {
            int saved = errno;
            std::destroy_n(p_, count_);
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
