// Writes one byte past the end of a heap block. Under AddressSanitizer the
// write is reported and, with the test set-up's options, the program aborts.
#include <cstdlib>

int main(int argc, char**) {
    char* block = static_cast<char*>(malloc(16));
    if (block == nullptr) {
        return 2;
    }
    // One past the end, computed at run time so the compiler cannot see it.
    volatile size_t at = 15 + static_cast<size_t>(argc);
    block[at] = 'x';
    free(block);
    // Reached only when nothing stopped the program: the status a tool's
    // ordinary failure has, which a test cannot tell from a report.
    return 1;
}
