// The tools of the executable, chosen by the first argument.
#pragma once

struct ToolEntry {
    const char* Name;
    int (*Entry)(int argc, char** argv);
};

// The table, searched in order; ends with a row whose Name is null.
const ToolEntry* ToolTable();

// Program entry: selects the board profile and dispatches (the update
// command makes its run's state afresh). Returns the exit value; out of
// memory gives -2.
int ProgramEntry(int argc, char** argv);

// The update command. Returns its exit value (see the README).
int UpdateCommand(int argc, char** argv);
