// The stand-ins' state in the device root: the call record, injected
// failures and the targets of tools that take no device argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Directory of the state: $DEVSIM_STATE, or /.devsim.
std::string StateDir();

// Appends "TOOL 'argv0' 'arg1' ..." to StateDir()/calls.log as one write.
void RecordCall(const std::string& tool, const std::vector<std::string>& argv);

// When StateDir()/fail/TOOL holds "N [STATUS]" with N > 0, takes one off N
// (removing the file at 0) and returns STATUS (default 1); otherwise 0.
int TakeInjectedFailure(const std::string& tool);

// When StateDir()/corrupt/TOOL holds a byte offset N, removes the file and
// returns N: that call of TOOL writes its data with the byte at N of the
// written region inverted and still succeeds. nullopt otherwise.
std::optional<uint64_t> TakeInjectedCorruption(const std::string& tool);

// First line of StateDir()/target/TOOL, or fallback.
std::string TargetFor(const std::string& tool, const std::string& fallback);

}  // namespace standin
