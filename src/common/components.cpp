#include "common/components.h"

#include <cstring>

const ComponentRow* FindComponentWord(const char* word) {
    for (const ComponentRow& row : kComponents) {
        for (const char* w : row.Words) {
            if (w != nullptr && strcmp(word, w) == 0) {
                return &row;
            }
        }
    }
    return nullptr;
}

const ComponentRow* FindComponentBits(uint32_t mask) {
    for (const ComponentRow& row : kComponents) {
        if (row.Bits == mask) {
            return &row;
        }
    }
    return nullptr;
}
