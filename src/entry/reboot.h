// Restarting the device at the end of a run.
#pragma once

// The reboot sequence: three rounds of wait, sync and SIGTERM to process 1,
// then "r" to the reset control file. Returns the close result, or the
// negative descriptor when the file cannot be opened.
int RebootDevice();
