// Resumed attempts: nginx answering the rest with a range, and a server that
// ignores the range and sends the whole file again (once, and twice).
#include "http_run.h"

namespace e2e {

std::vector<HttpCase> HttpCases() {
    const std::string own = "http://127.0.0.1";
    return {
    {.name = "NginxResumesWithRange", .server = Server::NginxPause,
     .url = "http://127.0.0.1/slower/Program.bin", .status = 0, .left = Left::Package,
     .console = {"Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 0/206", "sub image count 9"},
     .log = {"err is 28/200\n", "err is 0/206\n", "Read head crc: "}},
    {.name = "IgnoresRangeOnResume", .server = Server::Own,
     .url = own + "/noranges/20000/Program.bin", .status = 0, .left = Left::Package,
     .console = {"Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 33/200", "sub image count 9"},
     .log = {"err is 28/200\n", "err is 33/200\n", "Read head crc: "},
     .requests = {{"/noranges/20000/Program.bin -", "/noranges/20000/Program.bin bytes=20000-",
                   "/noranges/20000/Program.bin -"}}},
    // Starting over happens once: a server that ignores ranges and stalls
    // again would otherwise be asked for the file for ever.
    {.name = "IgnoresRangeAndStallsAgain", .server = Server::Own,
     .url = own + "/noranges/20000,30000/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 28/200",
                             "Http breakpoint transmission fails. err is 33/200",
                             "Http breakpoint transmission fails. err is 28/200",
                             "Http breakpoint transmission fails. err is 33/200"}, 4),
     .log = {"Fail to call curl_easy_perform, err:33"},
     .requests = {{"/noranges/20000,30000/Program.bin -",
                   "/noranges/20000,30000/Program.bin bytes=20000-",
                   "/noranges/20000,30000/Program.bin -",
                   "/noranges/20000,30000/Program.bin bytes=30000-"}}},
    };
}

}  // namespace e2e
