#include "acquire/transfer.h"

#include "common/text.h"

namespace {

constexpr char kDownloadDir[] = "/tmp";

}  // namespace

int FormatTftpCommand(char* buf, size_t size, const char* server, const char* remotePath) {
    // Through the shell: the directory is made first and the applet's
    // errors are appended to the update log.
    return FormatCommand(buf, size, "mkdir -p %s;tftp -g -r %s -l %s %s -b %d 2>>/var/log/update.log",
                         ShellQuote(kDownloadDir).c_str(), ShellQuote(remotePath).c_str(),
                         ShellQuote(kDownloadPackage).c_str(), ShellQuote(server).c_str(),
                         kTftpBlockSize);
}

int FormatFtpCommand(char* buf, size_t size, const char* server, const char* userName,
                     const char* passwordWord, const char* remotePath) {
    // Through the shell, as for TFTP; the password word is already in the
    // form the shell must see.
    return FormatCommand(buf, size,
                         "mkdir -p %s;ftpget -u %s -p %s %s %s %s 2>>/var/log/update.log",
                         ShellQuote(kDownloadDir).c_str(), ShellQuote(userName).c_str(),
                         passwordWord, ShellQuote(server).c_str(),
                         ShellQuote(kDownloadPackage).c_str(), ShellQuote(remotePath).c_str());
}

