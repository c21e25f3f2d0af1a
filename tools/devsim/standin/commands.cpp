/*
 * Turns a tool's command line into a typed request without touching a file or device. ParseCommand
 * chooses the parser by exact tool name, and the parser checks the arguments and fills a request
 * such as RegionWrite or VolumeUpdate. The ParseResult holds either that request and an empty
 * message, or no request and the reason; parsing stops at the first problem. Targets supplies the
 * device where the command line names none. Numbers only have to fit in 64 bits here, and are not
 * compared with file or device sizes.
 */
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace standin {

namespace {

// Failed parses are built here, so a message is not paired with a request.
ParseResult Fail(std::string message) { return ParseResult{std::nullopt, std::move(message)}; }

// Digits only, no sign, no blanks; base 10 or 16.
std::optional<uint64_t> ParseNumber(const std::string& text, int base) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        // strtoull alone would skip blanks and accept a sign, turning "-1" into the largest value,
        // so each character is checked first. The cast matters because isxdigit is undefined for
        // negative char values.
        bool ok = base == 16 ? isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c <= '9');
        if (!ok) {
            return std::nullopt;
        }
    }
    // strtoull sets errno on overflow but does not clear it on success, so it is reset first.
    // 18446744073709551616, one past the maximum, is refused this way.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// Removes a 0x prefix, whose x would fail the digit check; "10" and "0x10" both give 16. A bare
// "0x" is too short to be stripped and is then refused.
std::optional<uint64_t> ParseHex(const std::string& text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return ParseNumber(text.substr(2), 16);
    }
    return ParseNumber(text, 16);
}

// nandwrite -p|-o DEVICE -g SRC_OFFSET -l LENGTH -m SOURCE
// nandwrite_mboot -g SRC_OFFSET -l LENGTH -m SOURCE
ParseResult ParseNandwrite(const std::vector<std::string>& args, bool withDevice,
                           const Targets& targets) {
    RegionWrite w;
    bool haveDevice = false, haveOffset = false, haveLength = false, haveSource = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Every option takes a value, so arguments are consumed in pairs and a trailing single one
        // is an error.
        if (i + 1 >= args.size()) {
            return Fail("option " + opt + " needs a value");
        }
        const std::string& value = args[++i];
        // -p and -o lead to the same request. Without withDevice both fall through to the unknown
        // option error. Only the device is refused when repeated; for the others the last value
        // counts.
        if (withDevice && (opt == "-p" || opt == "-o")) {
            if (haveDevice) {
                return Fail("device given twice");
            }
            w.device = value;
            haveDevice = true;
        } else if (opt == "-g" || opt == "-l") {
            std::optional<uint64_t> n = ParseNumber(value, 10);
            if (!n) {
                return Fail("bad number for " + opt + ": " + value);
            }
            (opt == "-g" ? w.sourceOffset : w.length) = *n;
            (opt == "-g" ? haveOffset : haveLength) = true;
        } else if (opt == "-m") {
            w.source = value;
            haveSource = true;
        } else {
            return Fail("unknown option " + opt);
        }
    }
    if (withDevice && !haveDevice) {
        return Fail("missing -p or -o DEVICE");
    }
    if (!haveOffset || !haveLength || !haveSource) {
        return Fail("usage: -g OFFSET -l LENGTH -m FILE are required");
    }
    if (!withDevice) {
        w.device = targets.bootLoader;
    }
    return ParseResult{w, {}};
}

// ubiupdatevol VOLUME [SOURCE] [--skip N|--skip=N] [-s N|--size N|--size=N] [-t]
ParseResult ParseUbiupdatevol(const std::vector<std::string>& args) {
    VolumeUpdate u;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        // A copy, because the option may be cut at its equals sign while args[i] stays whole.
        std::string opt = args[i];
        std::string value;
        bool inlineValue = false;
        if (opt.rfind("--", 0) == 0) {
            size_t eq = opt.find('=');
            // "--skip=2048" splits into "--skip" and "2048". inlineValue records the split, so
            // "--skip=" is refused for its empty number and does not take the next argument.
            if (eq != std::string::npos) {
                value = opt.substr(eq + 1);
                opt = opt.substr(0, eq);
                inlineValue = true;
            }
        }
        if (opt == "-t" || opt == "--truncate") {
            u.truncate = true;
            continue;
        }
        if (opt == "--skip" || opt == "-s" || opt == "--size") {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    return Fail("option " + opt + " needs a value");
                }
                value = args[++i];
            }
            std::optional<uint64_t> n = ParseNumber(value, 10);
            if (!n) {
                return Fail("bad number for " + opt + ": " + value);
            }
            if (opt == "--skip") {
                u.skip = *n;
            } else {
                u.size = *n;
            }
            continue;
        }
        if (!opt.empty() && opt[0] == '-') {
            return Fail("unknown option " + opt);
        }
        // Positional arguments may stand before, between or after the options; only their order
        // among themselves counts.
        positional.push_back(args[i]);
    }
    if (positional.empty()) {
        return Fail("missing volume");
    }
    u.volume = positional[0];
    // Truncation needs the volume alone, so a second positional argument is an error here while
    // the normal form requires one.
    if (u.truncate) {
        if (positional.size() != 1) {
            return Fail("-t takes no image file");
        }
        return ParseResult{u, {}};
    }
    if (positional.size() != 2) {
        return Fail("usage: VOLUME IMAGE [--skip N] [-s N]");
    }
    u.source = positional[1];
    return ParseResult{u, {}};
}

// mmcwrite SOURCE SRC_OFFSET LENGTH FLASH_OFFSET PART_SIZE (numbers in hex)
ParseResult ParseMmcwrite(const std::vector<std::string>& args, const Targets& targets) {
    if (args.size() != 5) {
        return Fail("usage: SOURCE SRC_OFFSET LENGTH FLASH_OFFSET PART_SIZE");
    }
    RegionWrite w;
    w.source = args[0];
    // The order must match the arguments after SOURCE. "img 0x200 1000 0 80000" gives source
    // offset 512, length 4096, device offset 0 and limit 524288.
    uint64_t* fields[] = {&w.sourceOffset, &w.length, &w.deviceOffset, &w.limit};
    for (size_t i = 0; i < 4; ++i) {
        std::optional<uint64_t> n = ParseHex(args[i + 1]);
        if (!n) {
            return Fail("bad hexadecimal number: " + args[i + 1]);
        }
        *fields[i] = *n;
    }
    w.device = targets.emmc;
    return ParseResult{w, {}};
}

// flashcp -g SRC_OFFSET -l LENGTH -o FLASH_OFFSET SOURCE DEVICE (the busybox
// applet's form; a length of 0 means the rest of the source)
ParseResult ParseFlashcp(const std::vector<std::string>& args) {
    RegionWrite w;
    // Set for this tool alone; the other parsers that fill a RegionWrite leave the field at its
    // default.
    w.eraseFirst = true;
    bool seen[3] = {false, false, false};
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // The result indexes both seen and fields, so the three must keep the same order. -1 marks
        // anything that is not one of these options.
        int which = opt == "-g" ? 0 : opt == "-l" ? 1 : opt == "-o" ? 2 : -1;
        if (which < 0) {
            if (!opt.empty() && opt[0] == '-') {
                return Fail("unknown option " + opt);
            }
            positional.push_back(opt);
            continue;
        }
        if (i + 1 >= args.size()) {
            return Fail("option " + opt + " needs a value");
        }
        if (seen[which]) {
            return Fail("option " + opt + " given twice");
        }
        // Moves on to the value, so args[i] in the message below is the value while opt still
        // refers to the option.
        std::optional<uint64_t> n = ParseNumber(args[++i], 10);
        if (!n) {
            return Fail("bad number for " + opt + ": " + args[i]);
        }
        uint64_t* fields[] = {&w.sourceOffset, &w.length, &w.deviceOffset};
        *fields[which] = *n;
        seen[which] = true;
    }
    // seen tells an option given as 0 from one left out. A length of 0 is passed on unchanged.
    if (!seen[0] || !seen[1] || !seen[2] || positional.size() != 2) {
        return Fail("usage: -g OFFSET -l LENGTH -o FLASH_OFFSET FILE DEVICE");
    }
    w.source = positional[0];
    w.device = positional[1];
    return ParseResult{w, {}};
}

}  // namespace

// Each name here has its branch in ParseCommand; a name added without one would end in the unknown
// tool error.
const std::vector<std::string>& ToolNames() {
    static const std::vector<std::string> names = {
        "nandwrite", "nandwrite_mboot", "ubiupdatevol", "mmcwrite", "loadtools",
        "flash_tool", "mt", "pg_ctl", "reboot", "flashcp", "flash_eraseall"};
    return names;
}

// Both names also appear in ToolNames and are parsed by ParseCommand like the rest.
const std::vector<std::string>& BusyboxApplets() {
    static const std::vector<std::string> names = {"flashcp", "flash_eraseall"};
    return names;
}

// targets matters only to nandwrite_mboot and mmcwrite, whose command lines carry no device.
ParseResult ParseCommand(const std::string& tool, const std::vector<std::string>& args,
                         const Targets& targets) {
    if (tool == "nandwrite") {
        return ParseNandwrite(args, true, targets);
    }
    if (tool == "nandwrite_mboot") {
        return ParseNandwrite(args, false, targets);
    }
    if (tool == "ubiupdatevol") {
        return ParseUbiupdatevol(args);
    }
    if (tool == "mmcwrite") {
        return ParseMmcwrite(args, targets);
    }
    if (tool == "loadtools") {
        // loadtools FILE KIND
        if (args.size() != 2 || args[1].empty()) {
            return Fail("usage: FILE KIND");
        }
        return ParseResult{FileLoad{args[0], args[1]}, {}};
    }
    if (tool == "flash_tool") {
        // flash_tool w FILE
        if (args.size() != 2 || args[0] != "w") {
            return Fail("usage: w FILE");
        }
        // The file's last path component becomes the kind: "/tmp/fw.bin" gives "fw.bin", and a
        // path without a slash is used whole. A trailing slash leaves nothing and is refused.
        std::string base = args[1].substr(args[1].rfind('/') + 1);
        if (base.empty()) {
            return Fail("no file name in " + args[1]);
        }
        return ParseResult{FileLoad{args[1], base}, {}};
    }
    if (tool == "flashcp") {
        return ParseFlashcp(args);
    }
    if (tool == "flash_eraseall") {
        // flash_eraseall DEVICE
        if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
            return Fail("usage: DEVICE");
        }
        return ParseResult{DeviceErase{args[0]}, {}};
    }
    // Arguments are not looked at, so these tools accept any command line; the same goes for
    // reboot below.
    if (tool == "mt" || tool == "pg_ctl") {
        return ParseResult{NoOp{}, {}};
    }
    if (tool == "reboot") {
        return ParseResult{Reboot{}, {}};
    }
    return Fail("unknown tool " + tool);
}

}  // namespace standin
