/*
 * Turns the argument list into an Options value in one pass from left to right. Each option that
 * takes a value pulls it through one helper that advances the shared index, and is checked on the
 * spot, so the first bad argument ends the parse with a message. What follows "--" becomes the
 * command untouched. Rules that involve several options are checked after the loop, when their
 * order no longer matters.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace devsim {

// Returns a string literal, so the caller frees nothing. The option list repeats by hand what
// ParseOptions accepts, so a new option has to be added in both places.
const char* UsageText() {
    return "usage: devsim (--dir S | --scratch BASE) [OPTION]... -- COMMAND [ARG]...\n"
           "Runs COMMAND chrooted in the device root S/root, in new mount and pid\n"
           "namespaces, with S/proc (fixture files plus the sandbox's own processes)\n"
           "served as /proc. Writes S/result when the run ends.\n"
           "\n"
           "  --dir S              sandbox directory (created with the base layout if missing)\n"
           "  --scratch BASE       use a new directory under BASE; removed after exit status 0\n"
           "  --bind P[:DST]       bind host path P read-only at DST (default P) in the root\n"
           "  --bind-rw P[:DST]    the same, writable\n"
           "  --tmpfs P            mount a fresh tmpfs at P in the root (gone after the run)\n"
           "  --net                own network namespace with only the loopback, up\n"
           "  --host CMD           run CMD with the host's /bin/sh in the namespaces, outside\n"
           "                       the root, before COMMAND (output in S/host.log); repeatable\n"
           "  --wait-port tcp:N|udp:N  wait until something listens there before COMMAND\n"
           "  --timeout SEC        end the run after SEC seconds\n"
           "  --env NAME=VALUE     add to COMMAND's environment; repeatable\n"
           "  --cwd DIR            working directory in the root (default /)\n"
           "  --keep-cwd           use devsim's working directory (it must exist in the root)\n"
           "  --flash-nodes        bind the host's flash device nodes (/dev/mtdN, mtdNro,\n"
           "                       ubiN, ubiN_M, mmcblkN, mmcblkNpM) writable at the same paths\n"
           "  --arm-binfmt         let armhf programs start armhf programs (a private\n"
           "                       binfmt_misc entry for qemu-arm, in a user namespace);\n"
           "                       implied when COMMAND is an armhf program\n"
           "  --setup-only         create the layout, run nothing\n"
           "\n"
           "S/result: first line \"exit N\", \"signal N\", \"reset\", \"timeout\" or \"aborted\",\n"
           "second line \"init-signals:\" and the signals process 1 received.\n"
           "Exit status: COMMAND's; 128+N when it was killed by signal N; 120 on reset;\n"
           "124 on timeout; 125 when the sandbox could not be set up or was aborted.\n";
}

// Accepts decimal digits only and leaves out unchanged on failure. The digit test comes first
// because strtoul would also take leading blanks and signs, and would turn "-1" into a huge value.
static bool ParseUnsigned(const std::string& text, unsigned& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    // errno catches numbers too large for unsigned long. The cap of 1000000 keeps the cast below
    // from losing bits.
    if (errno != 0 || v > 1000000) {
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

// Looks at the first character only; the path is neither normalised nor checked for existence.
static bool IsAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Repeatable options append, while for the others the last one given wins. On -1, out may already
// hold the options read before the error, so it should not be used.
int ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    size_t i = 0;
    // Takes the next argument whatever it looks like, even one that starts with "--", and moves i
    // onto it so that the loop does not read it again as an option.
    auto value = [&](const std::string& opt, std::string& v) {
        if (i + 1 >= args.size()) {
            error = "option " + opt + " needs a value";
            return false;
        }
        v = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        // The reference stays on the option's own element when value() moves i forward, so the
        // messages below still name the option.
        const std::string& opt = args[i];
        std::string v;
        if (opt == "--") {
            // Leaves i on the first word of the command. For "--dir /s -- ls -l" i becomes 3 and
            // the command is "ls -l"; without "--" i ends at args.size() and the command is empty.
            ++i;
            break;
        }
        if (opt == "--dir") {
            if (!value(opt, v)) return -1;
            out.dir = v;
        } else if (opt == "--scratch") {
            if (!value(opt, v)) return -1;
            out.scratchBase = v;
        } else if (opt == "--bind" || opt == "--bind-rw") {
            if (!value(opt, v)) return -1;
            BindSpec b;
            // Splits at the first colon: "/a:/b" gives source "/a" and target "/b", and "/a" alone
            // gives "/a" twice. A source containing a colon cannot be expressed, and "/a:" is
            // rejected because its target is empty.
            size_t colon = v.find(':');
            b.source = v.substr(0, colon);
            b.target = colon == std::string::npos ? b.source : v.substr(colon + 1);
            b.writable = opt == "--bind-rw";
            if (!IsAbsolute(b.source) || !IsAbsolute(b.target)) {
                error = opt + " needs absolute paths: " + v;
                return -1;
            }
            out.binds.push_back(b);
        } else if (opt == "--tmpfs") {
            if (!value(opt, v)) return -1;
            if (!IsAbsolute(v)) {
                error = "--tmpfs needs an absolute path: " + v;
                return -1;
            }
            out.tmpfs.push_back(v);
        } else if (opt == "--net") {
            out.net = true;
        } else if (opt == "--host") {
            if (!value(opt, v)) return -1;
            out.hostCommands.push_back(v);
        } else if (opt == "--wait-port") {
            if (!value(opt, v)) return -1;
            PortWait w;
            size_t colon = v.find(':');
            std::string proto = v.substr(0, colon);
            // The missing colon is tested first because npos + 1 wraps to 0 and would hand the
            // whole text to the number parser. Ports 1 to 65535 pass; "tcp:0" and "tcp:65536" do
            // not.
            if (colon == std::string::npos || (proto != "tcp" && proto != "udp") ||
                !ParseUnsigned(v.substr(colon + 1), w.port) || w.port == 0 || w.port > 65535) {
                error = "--wait-port needs tcp:PORT or udp:PORT: " + v;
                return -1;
            }
            w.udp = proto == "udp";
            out.waits.push_back(w);
        } else if (opt == "--timeout") {
            if (!value(opt, v)) return -1;
            // 0 is accepted and means the same as leaving the option out: no limit.
            if (!ParseUnsigned(v, out.timeoutSec)) {
                error = "--timeout needs a number of seconds: " + v;
                return -1;
            }
        } else if (opt == "--env") {
            if (!value(opt, v)) return -1;
            // The name must not be empty but the value may be, so "A=" passes and "=x" fails. v[0]
            // is read only once a '=' was found, so v is not empty there.
            if (v.find('=') == std::string::npos || v[0] == '=') {
                error = "--env needs NAME=VALUE: " + v;
                return -1;
            }
            out.env.push_back(v);
        } else if (opt == "--cwd") {
            if (!value(opt, v)) return -1;
            if (!IsAbsolute(v)) {
                error = "--cwd needs an absolute path: " + v;
                return -1;
            }
            out.cwd = v;
        } else if (opt == "--keep-cwd") {
            out.keepCwd = true;
        } else if (opt == "--flash-nodes") {
            out.flashNodes = true;
        } else if (opt == "--arm-binfmt") {
            out.armBinfmt = true;
        } else if (opt == "--setup-only") {
            out.setupOnly = true;
        } else if (opt == "--help" || opt == "-h") {
            // A request for help also returns -1; the empty message is what sets it apart from a
            // real error.
            error = "";
            return -1;
        } else {
            // A plain word before "--" ends up here too, so the command cannot be given without
            // the separator.
            error = "unknown option " + opt;
            return -1;
        }
    }
    out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // The two tests are equal when both options are missing and when both are given, so one
    // comparison rejects both cases. An empty value counts as missing.
    if (out.dir.empty() == out.scratchBase.empty()) {
        error = "give exactly one of --dir and --scratch";
        return -1;
    }
    if (out.command.empty() && !out.setupOnly) {
        error = "no COMMAND after --";
        return -1;
    }
    return 0;
}

}  // namespace devsim
