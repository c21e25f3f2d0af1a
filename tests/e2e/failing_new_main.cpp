// The update program with an operator new that throws std::bad_alloc on
// demand, for the tests of what running out of memory does (out_of_memory_test.cpp).
// FAILING_NEW in the environment says where allocations fail:
//   worker    every allocation of a thread other than the main thread
//   main-log  every allocation of the main thread once the update log is open
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"
#include "entry/tools.h"

namespace {

enum class Where { Nowhere, Worker, MainWithLog };

Where g_where = Where::Nowhere;
pthread_t g_main;

bool ShouldFail() {
    switch (g_where) {
    case Where::Nowhere:
        return false;
    case Where::Worker:
        return pthread_equal(pthread_self(), g_main) == 0;
    case Where::MainWithLog:
        return pthread_equal(pthread_self(), g_main) != 0 && UpdateLogIsOpen();
    }
    return false;
}

}  // namespace

void* operator new(std::size_t n) {
    if (ShouldFail()) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    g_main = pthread_self();
    if (const char* where = getenv("FAILING_NEW"); where != nullptr) {
        if (strcmp(where, "worker") == 0) {
            g_where = Where::Worker;
        } else if (strcmp(where, "main-log") == 0) {
            g_where = Where::MainWithLog;
        }
    }
    return ProgramEntry(argc, argv);
}
