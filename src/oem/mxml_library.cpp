#include "oem/mxml_library.h"

#include "common/late_library.h"
#include "common/log.h"

static constexpr const char* kLogModule = kModUpdateComm;

namespace {

bool BindMxml(LateLibrary& lib, MxmlLibrary& api) {
    return lib.Bind("mxmlSetErrorCallback", &api.SetErrorCallback) &&
           lib.Bind("mxmlNewElement", &api.NewElement) && lib.Bind("mxmlLoadFile", &api.LoadFile) &&
           lib.Bind("mxmlGetFirstChild", &api.GetFirstChild) &&
           lib.Bind("mxmlFindElement", &api.FindElement) &&
           lib.Bind("mxmlElementGetAttr", &api.ElementGetAttr) &&
           lib.Bind("mxmlGetText", &api.GetText) && lib.Bind("mxmlDelete", &api.Delete);
}

}  // namespace

const MxmlLibrary* Mxml() {
    // Process-wide: opened once. Mini-XML's ABI name in its 3.x series.
    static const MxmlLibrary* const api = OpenLateLibrary("libmxml.so.1", kLogModule, BindMxml);
    return api;
}
