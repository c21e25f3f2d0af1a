#include <cstdio>

#include "cmdline/params.h"
#include "common/components.h"
#include "common/log.h"
#include "flash/layout.h"

void PrintUsage() {
    const uint32_t mask = ActiveProfile().ComponentMask;
    UPDATE_Print("Update %s\n", "v2.01");
    UPDATE_Print("update software of device.\n\n");
    UPDATE_Print("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    UPDATE_Print("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    UPDATE_Print("PROTOCOL:\n");
    UPDATE_Print("        -tftp           load remote file with tftp protocol\n");
    UPDATE_Print("        -ftp            load remote file with  ftp protocol\n");
    UPDATE_Print("        -local          load file from local path\n");
    UPDATE_Print("        -mycloud        load file from cloud\n");
    UPDATE_Print("FILE:\n");
    // The component lines in their own order, which is not the bits' order.
    for (int order = 1; order <= kUsageComponentLines; ++order) {
        for (const ComponentRow& row : kComponents) {
            if (row.UsageOrder != order) {
                continue;
            }
            if (row.Usage == UsageShown::Always ||
                (row.Usage == UsageShown::IfSupported && (mask & row.Bits) != 0)) {
                UPDATE_Print("%s", row.UsageLine);
            }
        }
    }
    UPDATE_Print("TOOL:\n");
    UPDATE_Print("        progress        follow a running update: update progress [--json]\n");
    UPDATE_Print("OPTION:\n");
    UPDATE_Print("        -username ftp username to be used\n");
    UPDATE_Print("        -password ftp password to be used\n");
    UPDATE_Print("        -reboot   reboot  device after update\n");
    UPDATE_Print("        -wait     not reboot device after update\n");
    UPDATE_Print("        -force    force update and ignore version\n");
    UPDATE_Print("        -path     path of files in tftp or ftp server\n");
    UPDATE_Print("        -help     print help\n");
}
