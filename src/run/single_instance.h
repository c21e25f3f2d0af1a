// One update at a time: a record lock that the first stage takes before it
// copies itself, so that two updaters started together never share the
// working copy and exactly one of them runs. The first stage takes the lock
// alone and then holds it shared with its second stages, each of which holds
// it too for as long as it runs: a second stage whose first stage was killed
// still keeps every new run out.
#pragma once

inline constexpr char kInstanceLockPath[] = "/tmp/update.lock";

enum class InstanceLock {
    Held,         // this process holds the lock until it ends
    Busy,         // another process holds it
    Unavailable,  // the lock file cannot be used; the process count decides
};

enum class LockRole {
    FirstStage,   // only when no updater holds the lock
    SecondStage,  // beside its first stage, never beside another run's
};

// Takes the lock on kInstanceLockPath (where CurrentSystem().Path() puts it)
// without waiting. Record locks stay with a process through execv, so the
// working copy calls this again and finds the lock its own.
[[nodiscard]] InstanceLock AcquireInstanceLock(LockRole role);
