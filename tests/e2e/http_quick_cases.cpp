// Downloads that end without a stall: nginx over HTTP and HTTPS, and the own
// server's error pages, early close and redirect chains.
#include <string>
#include <vector>

#include "http_run.h"
#include "testkit/case_name.h"

namespace e2e {
namespace {

// GCC 12 at -O3 takes the clean-up path of this table's initialiser for a use
// of uninitialised strings (a false positive); the table itself is plain.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<HttpCase> Cases() {
    const std::string own = "http://127.0.0.1";
    // Designated initialisers must keep the field order of HttpCase. In a failing row, status and
    // the code given to FailConsole must agree, as the last console line is built from it: 4 gives
    // "err:4!". In "err is 60/0" the first number is curl's result and the second the HTTP status,
    // 0 here because the certificate was refused before any answer came. The 2048 and 5120 byte
    // bodies end with 2, while the 20480 byte error page ends with 4. Three redirects make four
    // requests, hops 3 down to 0; a fourth redirect gives curl's error 47, so hops/0 is never
    // asked for.
    return {
    {.name = "NginxEndToEnd", .server = Server::Nginx,
     .url = "http://127.0.0.1/slow/Program.bin", .pubKey = true, .status = 0,
     .left = Left::Package,
     .console = {"Start update process: /usr/sbin/update -mycloud "
                 "http://127.0.0.1/slow/Program.bin all -check ",
                 "sub image count 9"},
     .log = {"open file:/tmp/Program.bin\n", "Read head crc: ", "Count sha256 over!\n"},
     .sample = true},
    {.name = "HttpsTrustedCa", .server = Server::Nginx,
     .url = "https://127.0.0.1/Program.bin", .status = 0, .left = Left::Package,
     .console = {"sub image count 9"}, .log = {"Read head crc: "}},
    {.name = "HttpsSelfSigned", .server = Server::Nginx,
     .url = "https://127.0.0.1:8443/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 60/0"}, 4),
     .log = {"Fail to call curl_easy_perform, err:60", "download version failed.\n"}},
    {.name = "HttpsNameMismatch", .server = Server::Nginx,
     .url = "https://127.0.0.1:9443/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 60/0"}, 4),
     .log = {"Fail to call curl_easy_perform, err:60", "download version failed.\n"}},
    {.name = "ShellCharactersInUrl", .server = Server::Nginx,
     .url = std::string("http://127.0.0.1/") + kShellPath + "/Program.bin", .status = 0,
     .left = Left::Package, .console = {"sub image count 9"}, .log = {"Read head crc: "}},
    {.name = "ClosesEarly", .server = Server::Own,
     .url = own + "/close/30000/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 18/200"}, 4),
     .log = {"Fail to call curl_easy_perform, err:18"},
     .requests = {{"/close/30000/Program.bin -"}}},
    {.name = "NotFoundSmallPage", .server = Server::Own,
     .url = own + "/status/404/2048", .status = 2, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 0/404",
                             "Download failed err is[2]",
                             "File too small, maybe no file on website.download version failed."},
                            2),
     .log = {"err is 0/404\n", "Download failed err is[2]\n",
             "File too small, maybe no file on website.", "download version failed.\n"},
     .requests = {{"/status/404/2048 -"}}},
    {.name = "NotFoundLargePage", .server = Server::Own,
     .url = own + "/status/404/20480", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 0/404",
                             "Download failed err is[4]"}, 4),
     .log = {"err is 0/404\n", "Fail to call curl_easy_perform, err:0"},
     .requests = {{"/status/404/20480 -"}}},
    {.name = "SmallFile", .server = Server::Own,
     .url = own + "/status/200/5120", .status = 2, .left = Left::Nothing,
     .console = FailConsole({"Download failed err is[2]"}, 2),
     .log = {"File too small, maybe no file on website."},
     .requests = {{"/status/200/5120 -"}}},
    {.name = "ThreeRedirects", .server = Server::Own,
     .url = own + "/hops/3/Program.bin", .status = 0, .left = Left::Package,
     .console = {"sub image count 9"}, .log = {"Read head crc: "},
     .requests = {{"/hops/3/Program.bin -", "/hops/2/Program.bin -", "/hops/1/Program.bin -",
                   "/hops/0/Program.bin -"}}},
    {.name = "FourRedirects", .server = Server::Own,
     .url = own + "/hops/4/Program.bin", .status = 4, .left = Left::Nothing,
     .console = FailConsole({"Http breakpoint transmission fails. err is 47/302"}, 4),
     .log = {"Fail to call curl_easy_perform, err:47"},
     .requests = {{"/hops/4/Program.bin -", "/hops/3/Program.bin -", "/hops/2/Program.bin -",
                   "/hops/1/Program.bin -"}}},
    {.name = "PackageAlreadyThere", .server = Server::Own,
     .url = own + "/file/Program.bin", .tmp = Tmp::PackageThere, .status = 0,
     .left = Left::OldPackageOnly, .console = {"sub image count 9"},
     .log = {"open file:/tmp/Program.bin\n", "Read head crc: "},
     .requests = std::vector<std::string>{}},
    };
}
#pragma GCC diagnostic pop

}  // namespace

// Runs the HttpRun test body once for each row, with a new DeviceRoot and server each time, so
// rows share no files and their order doesn't matter. ValuesIn copies the rows, so the temporary
// vector may go away. Row names become part of the test names: keep them unique, with letters,
// digits and underscores only. The requests field is compared whole and in order; leaving it out
// skips the check, whereas the explicit empty vector in PackageAlreadyThere demands that the
// server saw no request. A bare {} there would mean nullopt and check nothing.
INSTANTIATE_TEST_SUITE_P(Http, HttpRun, ::testing::ValuesIn(Cases()), testkit::CaseName());

}  // namespace e2e
