// The working files of a run that every stage may have to remove: the worker
// after a failed fetch, the update command when a run ends.
#pragma once

// Removes the temporary package and the pidof result.
void RemoveTempPackage();
// RemoveTempPackage, then the update rate file.
void RemoveTempFiles();
