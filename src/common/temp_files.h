// The working files of a run that every stage may have to remove: the worker
// after a failed fetch, the update command when a run ends.
#pragma once

// Whose file /tmp/Program.bin is: a run removes only a package it fetched
// itself, never one the operator (or a first stage) put there.
enum class PackageOwner { ThisRun, Other };

// Removes the pidof result, and the temporary package when this run owns it.
void RemoveTempPackage(PackageOwner owner);
// RemoveTempPackage, then the update rate file.
void RemoveTempFiles(PackageOwner owner);
