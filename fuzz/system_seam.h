// The system seam of the harnesses whose code asks the device through a
// shell pipeline: the pipeline's line comes from the input, so no shell is
// started for every input; paths move and runners record as in the tests'
// RecordingSystem.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "system_double.h"

namespace fuzz {

class PipeAnswerSystem : public testsupport::RecordingSystem {
public:
    // What every pipeline prints as its first line; empty: nothing.
    std::string answer;
    // As fgets would give it: at most size-1 characters.
    bool ReadPipeLine(const char*, char* line, size_t size) override {
        if (answer.empty() || size == 0) {
            return false;
        }
        const size_t n = std::min(answer.size(), size - 1);
        memcpy(line, answer.data(), n);
        line[n] = '\0';
        return true;
    }
};

// An input of two parts: what stands before its first NUL, and what follows
// it (empty when there is none).
struct TwoParts {
    std::string first;
    std::string second;
};

inline TwoParts SplitAtNul(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    return {input.substr(0, nul), nul == std::string::npos ? "" : input.substr(nul + 1)};
}

}  // namespace fuzz
