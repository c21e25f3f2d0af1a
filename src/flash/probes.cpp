/*
 * Passes each probe on to whatever CurrentSystem() returns at that call, with arguments and result
 * unchanged.
 */
#include "common/system.h"
#include "flash/layout.h"

int ReadBoardType(char (&buf)[kBoardTypeSize]) { return CurrentSystem().ReadBoardType(buf); }

int ProbeCmdline(const char* word) { return CurrentSystem().ProbeCmdline(word); }

int IsUbiRuntimeMounted() { return CurrentSystem().IsUbiRuntimeMounted(); }

int QueryMiscPart(MiscPartQuery* q) { return CurrentSystem().QueryMiscPart(q); }
