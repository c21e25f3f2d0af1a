// Servers that stall: twice after some data (two resumes), close to the
// end, and before any byte (the transfer fails).
#include "http_run.h"

namespace e2e {

std::vector<HttpCase> HttpCases() {
    const std::string own = "http://127.0.0.1";
    return {
    {.name = "StallsTwice", .server = Server::Own,
     .url = own + "/stall/20000,40000/Program.bin", .status = 0, .left = Left::Package,
     .console = {"Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 28/206",
                 "Http breakpoint transmission fails. err is 0/206", "sub image count 9"},
     .log = {"err is 28/200\n", "err is 28/206\n", "err is 0/206\n", "Read head crc: "},
     .requests = {{"/stall/20000,40000/Program.bin -",
                   "/stall/20000,40000/Program.bin bytes=20000-",
                   "/stall/20000,40000/Program.bin bytes=40000-"}}},
    // The last attempt brings only the last 5000 bytes: the whole file
    // decides whether it is big enough.
    {.name = "StallsInLastTenKiB", .server = Server::Own,
     .url = own + "/stall/-5000/Program.bin", .status = 0, .left = Left::Package,
     .console = {"Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 0/206", "sub image count 9"},
     .log = {"err is 28/200\n", "err is 0/206\n", "Read head crc: "}},
    {.name = "StallBeforeAnyByte", .server = Server::Own,
     .url = own + "/stall/0/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 28/200",
                             "Download failed err is[4]"}, 4),
     .log = {"err is 28/200\n", "Download failed err is[4]\n",
             "Fail to call curl_easy_perform, err:28", "download version failed.\n",
             "Get remote bin file failed.\n"},
     .requests = {{"/stall/0/Program.bin -"}}},
    };
}

}  // namespace e2e
