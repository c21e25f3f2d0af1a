// The two small operations around flash writes: removing the NOR write
// protection at the end of a run, and the operator's confirmation of a risky
// update on the console.
#pragma once

#include <cstddef>

// On a NOR board unlocks the whole of /dev/mtd0; elsewhere does nothing.
// Reports every outcome on the log and the console and never fails the caller.
void UnlockNorFlash();
// Unlocks the whole of the MTD device at path; reports as above.
void UnlockFlashDevice(const char* path);

inline constexpr size_t kAnswerBufSize = 512;
using AnswerText = char[kAnswerBufSize];

// Asks the operator on standard input/output to confirm with y or n, reading
// the answer into answer in raw terminal mode. Returns 0 for exactly "yes"
// or "y", else -1.
[[nodiscard]] int ConfirmUpdate(AnswerText& answer);

// Reads one answer line from standard input (ended by carriage return or by
// the end of input), echoing what it keeps to standard output. Returns 0.
int ReadAnswerLine(AnswerText& answer);
