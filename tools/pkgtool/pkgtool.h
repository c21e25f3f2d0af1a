// The package tool: builds, signs, shows and checks firmware packages on a
// development host. Each command is one entry function of the tool table.
#pragma once

#include <cstdint>
#include <string>

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation or a check failed
inline constexpr int kExitUsage = 2;   // the command line is wrong

int KeygenMain(int argc, char** argv);
int PubkeyMain(int argc, char** argv);
int CreateMain(int argc, char** argv);
int InfoMain(int argc, char** argv);
int VerifyMain(int argc, char** argv);
int DigestMain(int argc, char** argv);
int SignMain(int argc, char** argv);

// Prints "pkgtool: <command>: <message>" to standard error.
void ToolError(const char* command, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Parses a decimal or 0x-prefixed hexadecimal number up to max.
[[nodiscard]] bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out);

// Splits "INDEX=VALUE"; the index is 0..13.
[[nodiscard]] bool ParseIndexed(const std::string& text, int* index, std::string* value);

// Message text of an Mbed TLS error code.
std::string MbedErrorText(int code);
