// The device-tool stand-ins: exact call records, the bytes they write, their
// refusals, injected failures and corruptions, and the command lines they
// accept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "devroot.h"
#include "util.h"
#include "testkit/case_name.h"
#include "testkit/random_bytes.h"

namespace {

using devroot::DeviceRoot;
using devroot::RunResult;

// A source name with blanks and both kinds of quotes: the record must give
// it back exactly.
const char kSource[] = "/tmp/src q'uote d\"ouble.bin";

// Two calls with the same length must give the same bytes: the failure and target tests call this
// once to fill the source and again to check the device.
std::string Pattern(size_t n) { return testkit::RandomBytes(n, 7); }

// One device write and what it must leave behind. A deviceSize of 0 means that no device is made
// before the call and none may exist after it.
struct WriteCase {
    const char* name;
    std::vector<std::string> argv;
    const char* device;
    size_t deviceSize;
    char deviceFill;
    int status;
    // The expected bytes: the source region [srcOffset, +length) at devOffset,
    // then, for a volume, 0xFF to the end.
    bool written;
    // Read only when written is true, so refused rows leave them at 0. In NandwritePad, source
    // bytes 100 to 1099 land at device bytes 0 to 999.
    size_t srcOffset, length, devOffset;
    // The tail is taken to start at length, not at devOffset + length, so a row that sets this
    // needs a devOffset of 0.
    bool volumeTail;
    // An empty string demands an empty standard error. It must not be null, since the test reads
    // its first character.
    const char* errText;  // part of standard error when the call fails
};

// GoogleTest builds a new fixture for each case, so the call record starts empty and devices do
// not carry over.
class StandinWriteTest : public ::testing::TestWithParam<WriteCase> {
protected:
    DeviceRoot root;
};

TEST_P(StandinWriteTest, RecordsTheExactCallAndWritesTheRegion) {
    const WriteCase& c = GetParam();
    const std::string source = Pattern(4096);
    root.WriteFile(kSource, source);
    if (c.deviceSize > 0) {
        // Where char is signed, '\xff' is -1; the cast turns it into 255, the byte value meant.
        root.MakeFlash(c.device, c.deviceSize, static_cast<unsigned char>(c.deviceFill));
    }
    RunResult r = root.Run(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.errText[0] != '\0') {
        EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }

    std::vector<devroot::ToolCall> calls = root.Calls();
    // Refused calls must be recorded too: rows with status 1 or 2 also come through here. The
    // assertion stops the test before calls[0] could read an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, c.argv);
    // Keeps what follows the last slash, so "/usr/sbin/nandwrite" gives "nandwrite". A name
    // without a slash would be kept whole, because npos + 1 wraps to 0.
    std::string tool = c.argv[0].substr(c.argv[0].rfind('/') + 1);
    // The device's busybox records its applet's name.
    if (tool == "busybox") {
        tool = c.argv[1];
    }
    EXPECT_EQ(calls[0].tool, tool);

    // A call that fails to open its device must not create a file in its place.
    if (c.deviceSize == 0) {
        EXPECT_FALSE(root.Exists(c.device));
        return;
    }
    // Starting from the fill makes a refused write prove that it left the device as it was:
    // NandwritePastDeviceEnd still expects 512 bytes of 0xFF.
    std::string expected(c.deviceSize, c.deviceFill);
    if (c.written) {
        // Equal lengths on both sides keep the size, and bytes outside the region keep the fill.
        // MmcwriteAtFlashOffset puts source bytes 100 to 1099 at 2048 to 3047.
        expected.replace(c.devOffset, c.length, source.substr(c.srcOffset, c.length));
        if (c.volumeTail) {
            // In UbiupdatevolWholeVolume, 500 bytes go into a 1024-byte volume filled with zeros,
            // so the 524 bytes from 500 on must turn to 0xFF.
            expected.replace(c.length, c.deviceSize - c.length, c.deviceSize - c.length, '\xff');
        }
    }
    std::optional<std::string> device = root.ReadFile(c.device);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->size(), c.deviceSize);
    // Comparing inside EXPECT_TRUE keeps a failure from printing kilobytes of binary data.
    EXPECT_TRUE(*device == expected) << "device bytes differ";
}

// The nandwrite rows give offsets in decimal and the mmcwrite rows in hex: 0x64 and 0x3e8 are 100
// and 1000. The range errors name the computed end, as in 4000 + 200 = 4200 against a source of
// 4096, or 7680 + 1000 = 8680 against a device of 8192. MmcwriteLongerThanPartition would fit its
// 4096-byte device; it is refused because 0x800 is more than the 0x400 partition size it was
// given. A command line that lacks a required option ends with 2, the other refusals here with 1.
const WriteCase kWriteCases[] = {
    {"NandwritePad", {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "100", "-l", "1000", "-m", kSource},
     "/dev/mtd4", 8192, '\xff', 0, true, 100, 1000, 0, false, ""},
    {"NandwriteProgram", {"/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", "4096", "-m", kSource},
     "/dev/mtd5", 4096, '\xff', 0, true, 0, 4096, 0, false, ""},
    {"NandwriteMbootToBootLoader", {"/usr/sbin/nandwrite_mboot", "-g", "7", "-l", "300", "-m", kSource},
     "/dev/mtd1", 2048, '\xff', 0, true, 7, 300, 0, false, ""},
    {"UbiupdatevolWholeVolume", {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "10", "-s", "500", kSource},
     "/dev/ubi0_0", 1024, '\0', 0, true, 10, 500, 0, true, ""},
    {"MmcwriteAtFlashOffset", {"/usr/bin/mmcwrite", kSource, "0x64", "0x3e8", "0x800", "0x1000"},
     "/dev/mmcblk0", 8192, '\0', 0, true, 100, 1000, 0x800, false, ""},
    {"NandwritePastDeviceEnd", {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", "1000", "-m", kSource},
     "/dev/mtd4", 512, '\xff', 1, false, 0, 0, 0, false, "write ends at 1000, device holds 512"},
    {"NandwritePastSourceEnd", {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "4000", "-l", "200", "-m", kSource},
     "/dev/mtd4", 8192, '\xff', 1, false, 0, 0, 0, false, "holds 4096 bytes, region ends at 4200"},
    {"NandwriteNoDevice", {"/usr/sbin/nandwrite", "-p", "/dev/mtd9", "-g", "0", "-l", "10", "-m", kSource},
     "/dev/mtd9", 0, '\xff', 1, false, 0, 0, 0, false, "cannot open /dev/mtd9"},
    {"NandwriteWithoutSource", {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", "10"},
     "/dev/mtd4", 64, '\xff', 2, false, 0, 0, 0, false, "are required"},
    {"MmcwriteLongerThanPartition", {"/usr/bin/mmcwrite", kSource, "0x0", "0x800", "0x0", "0x400"},
     "/dev/mmcblk0", 4096, '\0', 1, false, 0, 0, 0, false, "exceeds the partition size"},
    {"BusyboxFlashcpAtFlashOffset",
     {"/bin/busybox", "flashcp", "-g", "100", "-l", "1000", "-o", "2048", kSource, "/dev/mtd0"},
     "/dev/mtd0", 8192, '\0', 0, true, 100, 1000, 2048, false, ""},
    {"BusyboxFlashcpPastDeviceEnd",
     {"/bin/busybox", "flashcp", "-g", "0", "-l", "1000", "-o", "7680", kSource, "/dev/mtd0"},
     "/dev/mtd0", 8192, '\0', 1, false, 0, 0, 0, false, "write ends at 8680, device holds 8192"},
    {"UbiupdatevolTooBigForVolume", {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "0", "-s", "2000", kSource},
     "/dev/ubi0_0", 1024, '\0', 1, false, 0, 0, 0, false, "do not fit in 1024"},
};

INSTANTIATE_TEST_SUITE_P(Devsim, StandinWriteTest, ::testing::ValuesIn(kWriteCases),
                         testkit::CaseName());

struct ServiceCase {
    const char* name;
    std::string script;  // a shell command line, as the updater's system() runs it
    // The words the shell must split the script into. The first is the bare tool name, which the
    // test also uses to look up the kept file.
    std::vector<std::string> argv;
    int status;
    const char* loadedKind;  // "" when nothing is kept
    const char* loadedFile;  // the file whose contents are kept
};

class StandinServiceTest : public ::testing::TestWithParam<ServiceCase> {
protected:
    DeviceRoot root;
};

TEST_P(StandinServiceTest, ShellFindsTheStandinWhichRecordsAndKeepsTheFile) {
    const ServiceCase& c = GetParam();
    root.WriteFile("/tmp/oem/cfginfo.txt", "LANG:en\n");
    // The blank ends the \x8b escape; a hex digit right after it would be read as part of the
    // escape. The 7 bytes are two escapes, the blank and four letters.
    root.WriteFile("/tmp/bootlogo_non.gz", std::string("\x1f\x8b logo", 7));
    RunResult r = root.Shell(c.script);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<devroot::ToolCall> calls = root.Calls();
    ASSERT_EQ(calls.size(), 1u) << r.err;
    EXPECT_EQ(calls[0].argv, c.argv);
    if (c.loadedKind[0] != '\0') {
        std::optional<std::string> kept = root.Loaded(c.argv[0], c.loadedKind);
        ASSERT_TRUE(kept.has_value());
        // kept holds a value by now, so an unreadable loadedFile makes this fail instead of
        // matching two empty optionals.
        EXPECT_EQ(kept, root.ReadFile(c.loadedFile));
    }
}

// The kind comes from different places: loadtools takes it from its second argument, while
// flash_tool uses the base name of the file. A missing file gives status 1, an unknown mode 2.
const ServiceCase kServiceCases[] = {
    // busybox has a tape applet of this name; the device's mt must win.
    {"MtBoardAgent", "mt boardagent set smart stop", {"mt", "boardagent", "set", "smart", "stop"}, 0, "", ""},
    {"PgCtlStop", "pg_ctl stop -D /var/fs_disk/database -m fast",
     {"pg_ctl", "stop", "-D", "/var/fs_disk/database", "-m", "fast"}, 0, "", ""},
    {"LoadtoolsCfgInfo", "loadtools /tmp/oem/cfginfo.txt CfgInfo",
     {"loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"}, 0, "CfgInfo", "/tmp/oem/cfginfo.txt"},
    {"FlashToolLogo", "flash_tool w /tmp/bootlogo_non.gz", {"flash_tool", "w", "/tmp/bootlogo_non.gz"}, 0,
     "bootlogo_non.gz", "/tmp/bootlogo_non.gz"},
    {"LoadtoolsMissingFile", "loadtools /tmp/oem/none.txt ManuInfo",
     {"loadtools", "/tmp/oem/none.txt", "ManuInfo"}, 1, "", ""},
    {"FlashToolUnknownMode", "flash_tool r /tmp/bootlogo_non.gz", {"flash_tool", "r", "/tmp/bootlogo_non.gz"}, 2,
     "", ""},
};

INSTANTIATE_TEST_SUITE_P(Devsim, StandinServiceTest, ::testing::ValuesIn(kServiceCases),
                         testkit::CaseName());

TEST(StandinFailureTest, InjectedFailuresHitTheNextCallsOnly) {
    DeviceRoot root;
    root.WriteFile("/tmp/img", Pattern(64));
    root.MakeFlash("/dev/mtd4", 64);
    // Without a status argument the injected failure exits with 1, as the first two lines of
    // output show.
    root.FailNext("nandwrite", 2);
    root.FailNext("loadtools", 1, 5);
    // The semicolons let the script go on after a failure, and each echo prints the status of the
    // call just before it. Three nandwrite calls give 1, 1, 0 and two loadtools calls give 5, 0,
    // so the two counters run down independently.
    RunResult r = root.Shell(
        "for i in 1 2 3; do /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 64 -m /tmp/img; echo $?; "
        "done; loadtools /tmp/img CfgInfo; echo $?; loadtools /tmp/img CfgInfo; echo $?");
    EXPECT_EQ(r.out, "1\n1\n0\n5\n0\n");
    // Calls that were made to fail are still recorded: two failures and one success make three.
    EXPECT_EQ(root.CallsOf("nandwrite").size(), 3u);
    EXPECT_EQ(root.CallsOf("loadtools").size(), 2u);
    EXPECT_EQ(root.ReadFile("/dev/mtd4"), Pattern(64));
    // The pending-failure file must be gone once both failures are used up, or later calls would
    // be at risk of failing too.
    EXPECT_FALSE(root.Exists("/.devsim/fail/nandwrite"));
}

// A corrupted write inverts one byte of the region it writes, succeeds, and
// leaves the following calls alone; a volume update is corrupted alike.
TEST(StandinCorruptionTest, NextWriteLandsWithOneByteInverted) {
    DeviceRoot root;
    const std::string source = Pattern(4096);
    root.WriteFile("/tmp/img", source);
    root.MakeFlash("/dev/mtd4", 2048, 0xFF);
    root.MakeFlash("/dev/ubi0_0", 1024, 0x00);
    root.CorruptNext("nandwrite", 5);
    root.CorruptNext("ubiupdatevol", 499);
    RunResult r = root.Shell(
        "/usr/sbin/nandwrite -p /dev/mtd4 -g 100 -l 1000 -m /tmp/img; echo $?; "
        "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 10 -s 500 /tmp/img; echo $?");
    EXPECT_EQ(r.out, "0\n0\n") << r.err;
    std::string nand = source.substr(100, 1000) + std::string(1048, '\xff');
    nand[5] = static_cast<char>(~nand[5]);
    EXPECT_TRUE(root.ReadFile("/dev/mtd4") == nand) << "nandwrite's bytes differ";
    std::string volume = source.substr(10, 500) + std::string(524, '\xff');
    volume[499] = static_cast<char>(~volume[499]);
    EXPECT_TRUE(root.ReadFile("/dev/ubi0_0") == volume) << "ubiupdatevol's bytes differ";
    EXPECT_FALSE(root.Exists("/.devsim/corrupt/nandwrite"));
    EXPECT_FALSE(root.Exists("/.devsim/corrupt/ubiupdatevol"));
    // The next write is whole again.
    r = root.Shell("/usr/sbin/nandwrite -p /dev/mtd4 -g 100 -l 1000 -m /tmp/img");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(root.ReadFile("/dev/mtd4") == source.substr(100, 1000) + std::string(1048, '\xff'));
}

TEST(StandinBusyboxTest, ServesTheFlashAppletsAndPassesTheRestOn) {
    DeviceRoot root;
    // A fill other than 0xFF, so that the erase has a visible effect.
    root.MakeFlash("/dev/mtd3", 4096, 0x5a);
    // The && runs echo only if the erase returned 0, so the output also proves that the applet
    // succeeded.
    RunResult r = root.Shell("/bin/busybox flash_eraseall /dev/mtd3 && /bin/busybox echo passed on");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "passed on\n");
    std::vector<devroot::ToolCall> calls = root.Calls();
    // Only the flash applet is recorded; the echo handed on to the real busybox leaves no record.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "flash_eraseall");
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/busybox", "flash_eraseall", "/dev/mtd3"}));
    EXPECT_EQ(root.ReadFile("/dev/mtd3"), std::string(4096, '\xff'));
}

TEST(StandinRebootTest, RebootProgramResetsTheDevice) {
    DeviceRoot root;
    root.InstallStandin("reboot", "/tmp/reboot");
    // The background sleep is still running when the reset comes, so the reset must end the run
    // with another process alive. Output from the echo would mean that the script carried on.
    RunResult r = root.Shell("sleep 3 & /tmp/reboot; echo not reached");
    EXPECT_TRUE(r.reset) << r.outcome << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root.ReadProc("rmc/test"), "r");
    ASSERT_EQ(root.CallsOf("reboot").size(), 1u);
}

TEST(StandinTargetTest, ToolWithoutDeviceArgumentWritesTheConfiguredTarget) {
    DeviceRoot root;
    root.WriteFile("/tmp/boot.bin", Pattern(16));
    root.MakeFlash("/dev/mtd1", 32);
    root.MakeFlash("/dev/mtd2", 32);
    // NandwriteMbootToBootLoader shows that this tool writes /dev/mtd1 by default. Both devices
    // exist here, so a write to the wrong one would be seen.
    root.SetToolTarget("nandwrite_mboot", "/dev/mtd2");
    RunResult r = root.Run({"/usr/sbin/nandwrite_mboot", "-g", "0", "-l", "16", "-m", "/tmp/boot.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(root.ReadFile("/dev/mtd1"), std::string(32, '\xff'));
    // The 16 source bytes come first; the other 16 keep the 0xFF that MakeFlash fills in by
    // default.
    EXPECT_EQ(root.ReadFile("/dev/mtd2"), Pattern(16) + std::string(16, '\xff'));
}

TEST(CallRecordTest, OneLinePerCallInShellQuoting) {
    // Blanks, both quotes, an empty word, a newline, and a dollar sign and backslash that must
    // stay literal.
    const std::vector<std::string> words = {"/usr/sbin/nandwrite", "a b", "it's", "\"q\"",
                                            "", "two\nlines", "$HOME\\n"};
    std::string line = "nandwrite";
    for (const std::string& w : words) {
        line += ' ';
        line += devsim::QuoteWord(w);
    }
    // A single quote closes the quoting, is escaped, and opens it again. A newline becomes $'\n',
    // which keeps the record on one line; a raw newline would split one call into two.
    EXPECT_EQ(line, "nandwrite '/usr/sbin/nandwrite' 'a b' 'it'\\''s' '\"q\"' '' "
                    "'two'$'\\n''lines' '$HOME\\n'");
    std::optional<std::vector<std::string>> back = devsim::SplitQuotedLine(line);
    ASSERT_TRUE(back.has_value());
    // The unquoted tool name comes back as the first item, so the seven words give eight items.
    std::vector<std::string> expected = {"nandwrite"};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(*back, expected);
}

struct ParseCase {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    bool ok;
    // For volume updates: skip, size (-1 unset), truncate.
    long long skip, size;
    bool truncate;
};

class StandinParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StandinParseTest, AcceptsTheToolsCommandLineForms) {
    const ParseCase& c = GetParam();
    // The arguments leave out the tool name, which is passed separately. Nothing is run, so no
    // device root is needed.
    standin::ParseResult r = standin::ParseCommand(c.tool, c.args, standin::Targets{});
    // Must be an assertion, because the accepted path goes on to dereference the request.
    ASSERT_EQ(r.request.has_value(), c.ok) << r.error;
    if (!c.ok) {
        EXPECT_FALSE(r.error.empty());
        return;
    }
    if (const auto* u = std::get_if<standin::VolumeUpdate>(&*r.request)) {
        EXPECT_EQ(u->skip, static_cast<uint64_t>(c.skip));
        // A size of -1 expects the option to be absent, which differs from a given size of 0.
        EXPECT_EQ(u->size.has_value(), c.size >= 0);
        if (u->size) {
            EXPECT_EQ(*u->size, static_cast<uint64_t>(c.size));
        }
        EXPECT_EQ(u->truncate, c.truncate);
    }
}

// Number forms differ by tool: nandwrite and flashcp refuse 0x10, while mmcwrite reads hex with or
// without the prefix and refuses 12g. For ubiupdatevol, -t makes the image unnecessary; without it
// a missing image is an error.
const ParseCase kParseCases[] = {
    {"UbiLongOptionsWithEquals", "ubiupdatevol", {"/dev/ubi0_0", "--skip=5", "--size=9", "/tmp/f"}, true, 5, 9, false},
    {"UbiSizeOptional", "ubiupdatevol", {"/dev/ubi0_0", "/tmp/f"}, true, 0, -1, false},
    {"UbiTruncate", "ubiupdatevol", {"/dev/ubi0_0", "-t"}, true, 0, -1, true},
    {"UbiMissingImage", "ubiupdatevol", {"/dev/ubi0_0", "--skip", "5"}, false, 0, 0, false},
    {"NandHexRefused", "nandwrite", {"-p", "/dev/mtd4", "-g", "0x10", "-l", "1", "-m", "/f"}, false, 0, 0, false},
    {"NandUnknownOption", "nandwrite", {"-p", "/dev/mtd4", "-x", "1", "-g", "0", "-l", "1", "-m", "/f"}, false, 0, 0, false},
    {"NandTwoDevices", "nandwrite", {"-p", "/dev/mtd4", "-o", "/dev/mtd5", "-g", "0", "-l", "1", "-m", "/f"}, false, 0, 0, false},
    {"MmcHexWithoutPrefix", "mmcwrite", {"/f", "10", "ff", "0x0", "0x1000"}, true, 0, 0, false},
    {"MmcFourArguments", "mmcwrite", {"/f", "0x0", "0x1", "0x0"}, false, 0, 0, false},
    {"MmcNotHex", "mmcwrite", {"/f", "0x0", "12g", "0x0", "0x1000"}, false, 0, 0, false},
    {"FlashcpWithoutFlashOffset", "flashcp", {"-g", "0", "-l", "1", "/f", "/dev/mtd0"}, false, 0, 0, false},
    {"FlashcpWithoutDevice", "flashcp", {"-g", "0", "-l", "1", "-o", "0", "/f"}, false, 0, 0, false},
    {"FlashcpHexRefused", "flashcp", {"-g", "0", "-l", "0x10", "-o", "0", "/f", "/dev/mtd0"}, false, 0, 0, false},
    {"FlashEraseallOneDevice", "flash_eraseall", {"/dev/mtd3", "/dev/mtd4"}, false, 0, 0, false},
    {"LoadtoolsNeedsKind", "loadtools", {"/f"}, false, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Devsim, StandinParseTest, ::testing::ValuesIn(kParseCases),
                         testkit::CaseName());

}  // namespace
