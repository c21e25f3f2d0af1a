// One update at a time: a record lock that the first stage takes before it
// copies itself, so that two updaters started together never share the
// working copy and exactly one of them runs.
#pragma once

inline constexpr char kInstanceLockPath[] = "/tmp/update.lock";

enum class InstanceLock {
    Held,         // this process holds the lock until it ends
    Busy,         // another process holds it
    Unavailable,  // the lock file cannot be used; the process count decides
};

// Takes the lock on kInstanceLockPath (where CurrentSystem().Path() puts it)
// without waiting. Record locks stay with a process through execv, so the
// working copy calls this again and finds the lock its own.
[[nodiscard]] InstanceLock AcquireInstanceLock();
