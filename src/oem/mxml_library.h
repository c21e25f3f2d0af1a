// Mini-XML, opened when the capability file is first read instead of at
// program start: of the tools this executable holds, only an installation's
// language step parses XML, and every tool process (six decryption processes
// at once, the flash tools) would otherwise load and relocate it for nothing.
#pragma once

#include <mxml.h>

// The entry points the capability file's reader uses.
struct MxmlLibrary {
    decltype(&mxmlSetErrorCallback) SetErrorCallback;
    decltype(&mxmlNewElement) NewElement;
    decltype(&mxmlLoadFile) LoadFile;
    decltype(&mxmlGetFirstChild) GetFirstChild;
    decltype(&mxmlFindElement) FindElement;
    decltype(&mxmlElementGetAttr) ElementGetAttr;
    decltype(&mxmlGetText) GetText;
    decltype(&mxmlDelete) Delete;
};

// The library, loaded on the first call (thread-safe) and kept for the life
// of the process; nullptr when it cannot be loaded, which is logged once.
const MxmlLibrary* Mxml();
