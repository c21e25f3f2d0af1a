// Resumed attempts answered with a partial answer that does not continue the
// file: from byte 0, with no first byte, without a range at all. The file
// starts over once; a second such answer fails the transfer. And a partial
// answer that goes on past the length it announced.
#include "http_run.h"

namespace e2e {

std::vector<HttpCase> HttpCases() {
    const std::string own = "http://127.0.0.1";
    auto startsOver = [&](const char* name, const std::string& kind, int perform) {
        const std::string path = "/badrange/" + kind + "/20000/Program.bin";
        return HttpCase{
            .name = name, .server = Server::Own, .url = own + path, .status = 0,
            .left = Left::Package,
            .console = {"Http breakpoint transmission fails. err is 28/200",
                        "Http breakpoint transmission fails. err is " +
                            std::to_string(perform) + "/206",
                        "Resumed answer does not start at byte 20000.", "sub image count 9"},
            .log = {"err is 28/200\n", "Resumed answer does not start at byte 20000.\n",
                    "Read head crc: "},
            .requests = {{path + " -", path + " bytes=20000-", path + " -"}}};
    };
    return {
    // libcurl refuses these itself, before any byte is written.
    startsOver("RangeFromByteZero", "zero", 33),
    startsOver("NoContentRange", "none", 33),
    // libcurl lets this one through: only the header check keeps it from
    // being appended.
    startsOver("ContentRangeWithoutStart", "star", 23),
    // The range is right but the answer holds more than it announced.
    {.name = "LongerThanAnnounced", .server = Server::Own,
     .url = own + "/badrange/long/20000/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 28/200",
                             "Http breakpoint transmission fails. err is 23/206",
                             "Download failed err is[4]"}, 4),
     .log = {"Download stopped: more than the announced ", "download version failed.\n"},
     .requests = {{"/badrange/long/20000/Program.bin -",
                   "/badrange/long/20000/Program.bin bytes=20000-"}}},
    {.name = "WrongRangeTwice", .server = Server::Own,
     .url = own + "/badrange/zero/20000,30000/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 28/200",
                             "Http breakpoint transmission fails. err is 33/206",
                             "Resumed answer does not start at byte 20000.",
                             "Http breakpoint transmission fails. err is 28/200",
                             "Http breakpoint transmission fails. err is 33/206",
                             "Resumed answer does not start at byte 30000.",
                             "Download failed err is[4]"}, 4),
     .log = {"Resumed answer does not start at byte 30000.\n", "download version failed.\n"},
     .requests = {{"/badrange/zero/20000,30000/Program.bin -",
                   "/badrange/zero/20000,30000/Program.bin bytes=20000-",
                   "/badrange/zero/20000,30000/Program.bin -",
                   "/badrange/zero/20000,30000/Program.bin bytes=30000-"}}},
    };
}

}  // namespace e2e
