// Running external programs: through the shell, or split into words and
// executed directly. Both wait for the program to end.
#pragma once

// Runs "/bin/sh -c command". Returns the exit code (0..255), the signal
// number when the shell was killed, or -1 (null command, no child, failed wait).
[[nodiscard]] int RunShellCommand(const char* command);
// The same with the shell's environment given (for a value that must not be
// part of the command text).
[[nodiscard]] int RunShellCommandEnv(const char* command, char* const envp[]);

// Splits command on blanks and tabs (no quoting) and executes the first word
// as a path. Limits: 511 characters, 30 words of at most 63 characters.
// Returns -1 beyond the limits, errno when the word buffer cannot be
// allocated, else the result of ExecArgv.
[[nodiscard]] int RunArgvCommand(const char* command);
// True when RunArgvCommand would run command rather than refuse it for its
// limits (length, word count, word length, no word at all). Nothing runs.
[[nodiscard]] bool ArgvCommandFits(const char* command);

// Executes argv[0] with argv (null-terminated) and waits. Returns the exit
// code, 1 when the program could not be executed, -1 when the child was
// killed or the wait failed, or the negative vfork result.
[[nodiscard]] int ExecArgv(char* const argv[]);

inline constexpr int kArgvMaxLen = 511;
inline constexpr int kArgvMaxWords = 30;
inline constexpr int kArgvMaxWordLen = 63;
