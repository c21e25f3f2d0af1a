// Running a shell command that needs a secret (the FTP password) without
// putting the secret into the command text, which runners and callers log.
#pragma once

// Runs "/bin/sh -c command" like RunShellCommand, with the variable name set
// to value in the shell's environment only; the command refers to it as
// "$name". Returns the same codes as RunShellCommand.
[[nodiscard]] int RunShellCommandWithSecret(const char* command, const char* name,
                                            const char* value);
