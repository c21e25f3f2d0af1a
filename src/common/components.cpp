#include "common/components.h"

#include "common/text.h"

const ComponentRow* FindComponentWord(const char* word) { return FindRowByWord(kComponents, word); }

const ComponentRow* FindComponentBits(uint32_t mask) {
    for (const ComponentRow& row : kComponents) {
        if (row.Bits == mask) {
            return &row;
        }
    }
    return nullptr;
}
