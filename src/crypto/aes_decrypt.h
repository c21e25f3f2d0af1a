// The aes_decrypt tool: decrypts a region of a file in place, each whole
// 16-byte block under its own working key derived from a 64-byte key factor
// read from a key-factor file. Contiguous layout (stride 0): every byte of
// the region is encrypted. Sampled layout (stride S): one byte per stride,
// 16 strides forming one block.
#pragma once

#include "common/result.h"
#include "common/text.h"

// The tool's parameters, as decimal texts where the command line gives
// numbers. The lengths kept are those of the tool's interface.
struct AesCmdPara {
    FixedText<255> File;        // -f
    FixedText<127> Start;       // -s
    FixedText<127> Length;      // -L, 0: to the end of the file
    FixedText<127> Stride;      // -S, 0: contiguous
    const char* KeyFile = nullptr;  // -K, the argument itself
    FixedText<127> KeyOffset;   // -p
};

// Reads the option/value pairs of words[0..count). Returns 0, or kFailed
// when count is not 12. A word that is no option name is passed over; a later
// option replaces an earlier one.
[[nodiscard]] int DecodePara(int count, char** words, AesCmdPara* para);

// Tool entry; argv[0] is the tool's name. Returns kOk or kFailed, the
// tool's exit status through the tool table.
int AesDecryptMain(int argc, char** argv);
