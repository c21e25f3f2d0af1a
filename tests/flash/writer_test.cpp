// The image writers: the command lines each board and running system gets,
// the retry rule, the erase and eMMC failures and the values refused. The
// runners and probes are those of a recording system: nothing runs.
#include <deque>

#include "board_profile.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "flash_test_support.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"

namespace {

using testkit::LogCapture;
using testkit::OutputCapture;
using flashtest::ScratchDir;

using Call = testsupport::RunCall;
using testsupport::RecordingSystem;

// Names the entry point a case drives: FlashImage goes to WriteFlashImage and Component to
// WriteComponent. Both take the same request, which is what lets the retry and refusal tests
// further down run unchanged against either one.
enum class Writer { FlashImage, Component };

// The result becomes part of a generated test name, and googletest accepts just letters, digits
// and underscores there, so keep new names to those characters.
const char* WriterName(Writer w) { return w == Writer::FlashImage ? "image" : "component"; }

using testsupport::UseBoardProfile;
void UseProfile(int key) { UseBoardProfile(key); }

// Base fixture. A test picks a profile, scripts the answers in sys_, calls Write or WriteTo, then
// checks the returned code, sys_ and out_. Googletest builds a new fixture object for each test,
// so scripted results and recorded calls do not carry over, while the active profile is reached
// through a free function and does outlive the object.
class WriterTest : public testing::Test {
protected:
    void SetUp() override { dir_ = ScratchDir(); }
    // Selects a profile again once a test is done, because UseProfile changes state that outlives
    // the fixture. This runs before the members are destroyed, so sys_ still exists during the
    // call, and a nonzero result fails the test that just ran.
    void TearDown() override { ASSERT_EQ(SelectBoardProfile(), 0); }

    // Writes with the target of the given slot of the active profile.
    int Write(Writer w, int slot, const char* source, int32_t partSize, uint32_t srcOffset,
              uint32_t length, uint32_t flashOffset) {
        // The device comes from whichever profile is active at this moment, so UseProfile must be
        // called first. The slot is used as a plain index without a range check.
        return WriteTo(w, ActiveProfile().Slots[slot].Device, source, partSize, srcOffset, length,
                       flashOffset);
    }
    int WriteTo(Writer w, const char* target, const char* source, int32_t partSize,
                uint32_t srcOffset, uint32_t length, uint32_t flashOffset) {
        // Capturing starts before the request is built and covers nothing but the write, so out_
        // can be compared as a whole.
        OutputCapture cap;
        // The medium also follows the active profile. Profile 9 leads to the NAND commands, 4 to
        // the NOR ones and 11 to the eMMC ones, with no separate argument for it.
        const FlashMedium medium = ActiveProfile().Medium;
        const FlashWriteRequest request = {.Target = target,
                                           .Source = source,
                                           .PartSize = partSize,
                                           .Medium = medium,
                                           .SrcOffset = srcOffset,
                                           .Length = length,
                                           .FlashOffset = flashOffset};
        int r = w == Writer::FlashImage ? WriteFlashImage(request) : WriteComponent(request);
        // Stops the capture before its text is read and before any expectation is evaluated, so
        // failure messages from the test itself reach the real console.
        cap.Stop();
        // Replaces the text of the previous write. A test that writes more than once sees just the
        // last output, whereas the calls in sys_ go on accumulating.
        out_ = cap.Out();
        return r;
    }

    std::filesystem::path dir_;
    RecordingSystem sys_;
    std::string out_;
};

// Ends every entry with a newline, the last one included: {"a", "b"} gives "a\nb\n". An expected
// output built with it therefore also checks that the final line is terminated.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string s;
    for (const char* l : lines) {
        s += l;
        s += "\n";
    }
    return s;
}

// ---- command lines per board and running system ---------------------------------

struct LineCase {
    const char* name;
    Writer writer;
    int profile;
    // Simulated kernel command line, from which the component writer tells the root file system.
    // On profile 9 the program slot is written with "nandwrite -o" for rootfstype=yaffs2, but with
    // "nandwrite -p" when no rootfstype is given.
    const char* cmdline;
    // Simulated answer to the UBI probe. With rootfstype=jffs2 the NAND config slot is erased when
    // this is false, but its directory is emptied with rm when it is true.
    bool ubiRuntime;
    // Index into the profile's slots, normally a kSlot constant. Two eMMC rows use a bare 9 to
    // reach a partition outside the specially treated ones.
    int slot;
    const char* source;
    // Partition size in bytes. For dd it sets the count in whole MiB, rounded down: 0xA00000 gives
    // count=10, and 0x80000, half a MiB, gives count=0.
    int32_t partSize;
    // Start of the data inside the source file, in bytes. It is given in hex here but appears in
    // decimal in the commands: 0x1000 becomes "-g 4096" for nandwrite and "skip=4096" for dd.
    uint32_t srcOffset;
    // Number of bytes to write. The nandwrite, flashcp and ubiupdatevol lines carry it, while the
    // dd lines do not: a kernel of 3000000 bytes still gets count=10 from the partition size.
    uint32_t length;
    // Position on the chip. The component NOR write uses it, 0x16C0000 becoming "-o 23855104", and
    // so does mmcwrite. The NAND and dd rows expect no trace of it, and the image NOR row expects
    // "-o 0" despite a nonzero value.
    uint32_t flashOffset;
    // Every expected call in order, each as the runner ("argv" or "sh") and the full command text.
    // The list is compared whole, so an extra, missing or reordered call fails the case.
    std::vector<Call> calls;
    std::string out;  // the whole console output
};
// Googletest finds this overload by argument-dependent lookup and prints the case name on failure.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The calls expected after a successful eMMC command: two syncs, then the cache drop, in that
// order. It has to stay defined above kLines, whose initializer copies it: objects in one source
// file are initialized in order of definition, so a later definition would be read before it was
// built.
const std::vector<Call> kEmmcAfter = {
    {"sh", "sync"}, {"sh", "sync"}, {"sh", "echo 1 > /proc/sys/vm/drop_caches"}};

// Takes the first list by value and appends to that copy, so the shared kEmmcAfter stays unchanged
// however many rows use it.
std::vector<Call> Then(std::vector<Call> a, const std::vector<Call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const LineCase kLines[] = {
    // Direct load mode (/bin/busybox).
    {.name = "image_nand_kernel",
     .writer = Writer::FlashImage,
     .profile = 9,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/uImage",
     .partSize = 0xA00000,
     .srcOffset = 0,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = {{"argv", "/bin/busybox flash_eraseall /dev/mtd4"},
               {"argv", "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 3000000 -m /tmp/uImage"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd4", "/bin/busybox flash_eraseall /dev/mtd4",
                   "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 3000000 -m /tmp/uImage",
                   "Write flash over."})},
    {.name = "image_nand_program",
     .writer = Writer::FlashImage,
     .profile = 9,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotProgram,
     .source = "/tmp/app.img",
     .partSize = 0x9B80000,
     .srcOffset = 0,
     .length = 40000000,
     .flashOffset = 0x2380000,
     .calls = {{"argv", "/bin/busybox flash_eraseall /dev/mtd5"},
               {"argv", "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 40000000 -m /tmp/app.img"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd5", "/bin/busybox flash_eraseall /dev/mtd5",
                   "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 40000000 -m /tmp/app.img",
                   "Write flash over."})},
    {.name = "image_nand_config_only_erased",
     .writer = Writer::FlashImage,
     .profile = 9,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/config.img",
     .partSize = 0x1000000,
     .srcOffset = 0,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"argv", "/bin/busybox flash_eraseall /dev/mtd3"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "/bin/busybox flash_eraseall /dev/mtd3",
                   "Write flash over."})},
    // The partition's own node: the image goes to its start, not to the
    // partition's offset on the chip.
    {.name = "image_nor_kernel",
     .writer = Writer::FlashImage,
     .profile = 4,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/uImage",
     .partSize = 0xA00000,
     .srcOffset = 0,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = {{"argv", "/bin/busybox flashcp -g 0 -l 3000000 -o 0 /tmp/uImage /dev/mtd4"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd4",
                   "/bin/busybox flashcp -g 0 -l 3000000 -o 0 /tmp/uImage /dev/mtd4",
                   "Write flash over."})},
    // The erase tool is named with its directory, so that it can start.
    {.name = "image_nor_config_erased",
     .writer = Writer::FlashImage,
     .profile = 4,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/config.img",
     .partSize = 0x1000000,
     .srcOffset = 0,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"argv", "/bin/busybox flash_eraseall /dev/mtd3"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "/bin/busybox flash_eraseall /dev/mtd3",
                   "Write flash over."})},
    {.name = "image_emmc_kernel_dd",
     .writer = Writer::FlashImage,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/uImage",
     .partSize = 0xA00000,
     .srcOffset = 0,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = Then({{"sh",
                     "dd if='/tmp/uImage' of='/dev/mmcblk0p7'  bs=1M count=10 skip=0 "
                     "iflag=skip_bytes "}},
                   kEmmcAfter),
     .out = Lines({"Begin write flash, mtd:/dev/mmcblk0p7",
                   "update CMD is dd if='/tmp/uImage' of='/dev/mmcblk0p7'  bs=1M count=10 skip=0 "
                   "iflag=skip_bytes ",
                   "Write flash over."})},
    {.name = "image_emmc_small_partition_count_0",
     .writer = Writer::FlashImage,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotUboot,
     .source = "/tmp/u-boot.bin",
     .partSize = 0x80000,
     .srcOffset = 0,
     .length = 300000,
     .flashOffset = 0x140000,
     .calls = Then({{"sh",
                     "dd if='/tmp/u-boot.bin' of='/dev/mmcblk0p1'  bs=1M count=0 skip=0 "
                     "iflag=skip_bytes "}},
                   kEmmcAfter),
     .out =
         Lines({"Begin write flash, mtd:/dev/mmcblk0p1",
                "update CMD is dd if='/tmp/u-boot.bin' of='/dev/mmcblk0p1'  bs=1M count=0 skip=0 "
                "iflag=skip_bytes ",
                "Write flash over."})},
    {.name = "image_emmc_config_emptied",
     .writer = Writer::FlashImage,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/config.img",
     .partSize = 0x1000000,
     .srcOffset = 0,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = Then({{"sh", "rm -rf /var/runtime/*"}}, kEmmcAfter),
     .out = Lines({"Begin write flash, mtd:/dev/mmcblk0p6", "update CMD is rm -rf /var/runtime/*",
                   "Write flash over."})},
    {.name = "image_emmc_other_mmcwrite",
     .writer = Writer::FlashImage,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = 9,
     .source = "/tmp/logo.gz",
     .partSize = 0x80000,
     .srcOffset = 0,
     .length = 3000000,
     .flashOffset = 0x640000,
     .calls = Then({{"sh", "/var/cmdtmp/mmcwrite '/tmp/logo.gz' 0x0 0x2dc6c0 0x640000 0x80000"}},
                   kEmmcAfter),
     .out =
         Lines({"Begin write flash, mtd:/dev/mmcblk0p12",
                "update CMD is /var/cmdtmp/mmcwrite '/tmp/logo.gz' 0x0 0x2dc6c0 0x640000 0x80000",
                "Write flash over."})},

    // Package components (/tmp/busybox, probes of the running system).
    {.name = "nand_kernel_squashfs",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "root=/dev/mtdblock5 rootfstype=squashfs",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/Program.bin",
     .partSize = 0xA00000,
     .srcOffset = 0x1000,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd4"},
               {"argv", "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 3000000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
                   "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 3000000 -m /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_program_yaffs2",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=yaffs2",
     .ubiRuntime = false,
     .slot = kSlotProgram,
     .source = "/tmp/Program.bin",
     .partSize = 0x9B80000,
     .srcOffset = 0x300000,
     .length = 40000000,
     .flashOffset = 0x2380000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd5"},
               {"argv",
                "/usr/sbin/nandwrite -o /dev/mtd5 -g 3145728 -l 40000000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5",
                   "MTD_PROGRAM",
                   "/usr/sbin/nandwrite -o /dev/mtd5 -g 3145728 -l 40000000 -m /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_kernel_yaffs2",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=yaffs2",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/Program.bin",
     .partSize = 0xA00000,
     .srcOffset = 0x1000,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd4"},
               {"argv", "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 3000000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
                   "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 3000000 -m /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_uboot_no_fs_mboot",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "console=ttyS0,115200",
     .ubiRuntime = false,
     .slot = kSlotUboot,
     .source = "/tmp/Program.bin",
     .partSize = 0x180000,
     .srcOffset = 0x200,
     .length = 400000,
     .flashOffset = 0x140000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd1"},
               {"argv", "/usr/sbin/nandwrite_mboot -g 512 -l 400000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd1", "/tmp/busybox flash_eraseall /dev/mtd1",
                   "MTD_BOOTLOAD", "/usr/sbin/nandwrite_mboot -g 512 -l 400000 -m /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_uboot_ext4_plain",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=ext4",
     .ubiRuntime = false,
     .slot = kSlotUboot,
     .source = "/tmp/Program.bin",
     .partSize = 0x180000,
     .srcOffset = 0x200,
     .length = 400000,
     .flashOffset = 0x140000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd1"},
               {"argv", "/usr/sbin/nandwrite -p /dev/mtd1 -g 512 -l 400000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd1", "/tmp/busybox flash_eraseall /dev/mtd1",
                   "/usr/sbin/nandwrite -p /dev/mtd1 -g 512 -l 400000 -m /tmp/Program.bin",
                   "Write flash over."})},
    // Slot 15 of this profile has no device: nothing matches it.
    {.name = "nand_program_no_fs_plain",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "console=ttyS0",
     .ubiRuntime = false,
     .slot = kSlotProgram,
     .source = "/tmp/Program.bin",
     .partSize = 0x9B80000,
     .srcOffset = 0x300000,
     .length = 40000000,
     .flashOffset = 0x2380000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd5"},
               {"argv",
                "/usr/sbin/nandwrite -p /dev/mtd5 -g 3145728 -l 40000000 -m /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5",
                   "/usr/sbin/nandwrite -p /dev/mtd5 -g 3145728 -l 40000000 -m /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_slot15_no_fs_ubi_volume",
     .writer = Writer::Component,
     .profile = 6,
     .cmdline = "console=ttyS0",
     .ubiRuntime = false,
     .slot = kSlotTvconfig,
     .source = "/tmp/Program.bin",
     .partSize = 0,
     .srcOffset = 0x5000000,
     .length = 123456,
     .flashOffset = 0,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd9"},
               {"argv",
                "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 83886080 -s 123456 /tmp/Program.bin"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd9", "/tmp/busybox flash_eraseall /dev/mtd9",
                   "MTD_BOOTLOAD",
                   "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 83886080 -s 123456 /tmp/Program.bin",
                   "Write flash over."})},
    {.name = "nand_config_ubi_runtime_emptied",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=jffs2",
     .ubiRuntime = true,
     .slot = kSlotConfig,
     .source = "/tmp/Program.bin",
     .partSize = 0x1000000,
     .srcOffset = 0x100,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"sh", "rm -rf /var/runtime/*"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "rm -rf /var/runtime/*."})},
    {.name = "nand_config_no_flash_fs_emptied",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=ext4",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/Program.bin",
     .partSize = 0x1000000,
     .srcOffset = 0x100,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"sh", "rm -rf /var/runtime/*"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "rm -rf /var/runtime/*."})},
    {.name = "nand_config_jffs2_erased",
     .writer = Writer::Component,
     .profile = 9,
     .cmdline = "rootfstype=jffs2",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/Program.bin",
     .partSize = 0x1000000,
     .srcOffset = 0x100,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd3"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "/tmp/busybox flash_eraseall /dev/mtd3",
                   "Write flash over."})},
    // NOR writes go to the whole chip at the package's flash offset.
    {.name = "nor_kernel_whole_chip",
     .writer = Writer::Component,
     .profile = 4,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/Program.bin",
     .partSize = 0xA00000,
     .srcOffset = 0x1000,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = {{"argv",
                "/tmp/busybox flashcp -g 4096 -l 3000000 -o 23855104 /tmp/Program.bin /dev/mtd0"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd4",
                   "/tmp/busybox flashcp -g 4096 -l 3000000 -o 23855104 /tmp/Program.bin /dev/mtd0",
                   "Write flash over."})},
    {.name = "nor_config_erased",
     .writer = Writer::Component,
     .profile = 4,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/Program.bin",
     .partSize = 0x1000000,
     .srcOffset = 0x100,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = {{"argv", "/tmp/busybox flash_eraseall /dev/mtd3"}},
     .out = Lines({"Begin write flash, mtd:/dev/mtd3", "/tmp/busybox flash_eraseall /dev/mtd3",
                   "Write flash over."})},
    {.name = "emmc_kernel_dd",
     .writer = Writer::Component,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotKernel,
     .source = "/tmp/Program.bin",
     .partSize = 0xA00000,
     .srcOffset = 0x1000,
     .length = 3000000,
     .flashOffset = 0x16C0000,
     .calls = Then({{"sh",
                     "dd if='/tmp/Program.bin' of='/dev/mmcblk0p7'  bs=1M count=10 skip=4096 "
                     "iflag=skip_bytes "}},
                   kEmmcAfter),
     .out = Lines(
         {"Begin write flash, mtd:/dev/mmcblk0p7",
          "update CMD :dd if='/tmp/Program.bin' of='/dev/mmcblk0p7'  bs=1M count=10 skip=4096 "
          "iflag=skip_bytes ",
          "Write flash over."})},
    // Every other eMMC partition uses dd too (no mmcwrite here).
    {.name = "emmc_other_dd",
     .writer = Writer::Component,
     .profile = 11,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = 9,
     .source = "/tmp/Program.bin",
     .partSize = 0x80000,
     .srcOffset = 0x10,
     .length = 3000,
     .flashOffset = 0,
     .calls = Then({{"sh",
                     "dd if='/tmp/Program.bin' of='/dev/mmcblk0p12'  bs=1M count=0 skip=16 "
                     "iflag=skip_bytes "}},
                   kEmmcAfter),
     .out =
         Lines({"Begin write flash, mtd:/dev/mmcblk0p12",
                "update CMD :dd if='/tmp/Program.bin' of='/dev/mmcblk0p12'  bs=1M count=0 skip=16 "
                "iflag=skip_bytes ",
                "Write flash over."})},
    {.name = "emmc_config_emptied",
     .writer = Writer::Component,
     .profile = 15,
     .cmdline = "",
     .ubiRuntime = false,
     .slot = kSlotConfig,
     .source = "/tmp/Program.bin",
     .partSize = 0x1000000,
     .srcOffset = 0x100,
     .length = 5000,
     .flashOffset = 0x6C0000,
     .calls = Then({{"sh", "rm -rf /var/runtime/*"}}, kEmmcAfter),
     .out = Lines({"Begin write flash, mtd:/dev/mmcblk0p3", "update CMD :rm -rf /var/runtime/*",
                   "Write flash over."})},
};

// Joins the fixture with the table, so each row runs as a test of its own with a new recorder and
// a new output string.
class WriterLines : public WriterTest, public testing::WithParamInterface<LineCase> {};

TEST_P(WriterLines, RunsTheBoardsCommands) {
    const LineCase& c = GetParam();
    UseProfile(c.profile);
    // The simulated system has to be complete before the write, because the writer probes it
    // during that call.
    sys_.cmdline = c.cmdline;
    sys_.ubiRuntime = c.ubiRuntime;
    int r = Write(c.writer, c.slot, c.source, c.partSize, c.srcOffset, c.length, c.flashOffset);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sys_.calls, c.calls);
    EXPECT_EQ(out_, c.out);
    // No row scripts a failure, so a sleep here would mean that a successful command was taken for
    // a failed one and retried.
    EXPECT_EQ(sys_.sleeps, 0);
    // None of the rows uses the mdc slot, so the driver must not be asked for a device. The mdc
    // tests below cover the query itself.
    EXPECT_EQ(sys_.miscQueries, 0);
}

INSTANTIATE_TEST_SUITE_P(Flash, WriterLines, testing::ValuesIn(kLines),
                         testkit::CaseName());

// Checks that the component writer runs the same five probes in the same order on NAND, NOR and
// eMMC, even where the medium alone decides the command. A probe made conditional on the medium
// would fail here.
TEST_F(WriterTest, ComponentGathersAllFiveFactsOnEveryMedium) {
    for (int profile : {9, 4, 11}) {
        UseProfile(profile);
        // The three writes share one recorder, so the probes of the previous profile have to be
        // dropped. Otherwise the second round would see ten entries instead of five.
        sys_.probes.clear();
        ASSERT_EQ(Write(Writer::Component, kSlotKernel, "/tmp/Program.bin", 0xA00000, 0, 10, 0),
                  0);
        EXPECT_EQ(sys_.probes,
                  (std::vector<std::string>{"yaffs2", "jffs2", "squashfs", "ubi", "ext4"}))
            << "profile " << profile;
    }
}

// ---- the mdc.bin partition of eMMC boards -----------------------------------------

TEST_F(WriterTest, MdcPartitionIsRedirectedToTheDriversDevice) {
    LogCapture log(dir_ / "update.log");
    UseProfile(16);
    // Scripts a successful query, so that the path set next replaces the device of the slot.
    sys_.miscResult = 0;
    sys_.miscPath = "/dev/mmcblk0p11";
    // The offset 0x40 appears below as skip=64 and the size 0x200000 as count=2. Redirection
    // changes the target alone, not these two values.
    ASSERT_EQ(Write(Writer::Component, kSlotMdc, "/tmp/Program.bin", 0x200000, 0x40, 1000, 0), 0);
    EXPECT_EQ(sys_.miscQueries, 1);
    // The request sent to the driver is checked too: a wrong selector or name would go unnoticed
    // otherwise, since the recorder gives its scripted answer.
    EXPECT_EQ(sys_.lastQuery.Selector, 3);
    EXPECT_STREQ(sys_.lastQuery.Name, "mdc.bin");
    EXPECT_EQ(sys_.calls,
              Then({{"sh", "dd if='/tmp/Program.bin' of='/dev/mmcblk0p11'  bs=1M count=2 skip=64 "
                           "iflag=skip_bytes "}},
                   kEmmcAfter));
    EXPECT_NE(out_.find("update part info! begin write to /dev/mmcblk0p11\n"), std::string::npos);
    EXPECT_TRUE(log.Has("update part info! begin write to /dev/mmcblk0p11\n"));
}

TEST_F(WriterTest, MdcQueryFailureWritesTheSlotsOwnDevice) {
    LogCapture log(dir_ / "update.log");
    UseProfile(16);
    // Scripts a failed query. The write must still happen and return 0, this time to
    // /dev/mmcblk0p15, the device the profile gives the slot.
    sys_.miscResult = -1;
    ASSERT_EQ(Write(Writer::Component, kSlotMdc, "/tmp/Program.bin", 0x200000, 0x40, 1000, 0), 0);
    EXPECT_EQ(sys_.miscQueries, 1);
    EXPECT_EQ(sys_.calls,
              Then({{"sh", "dd if='/tmp/Program.bin' of='/dev/mmcblk0p15'  bs=1M count=2 skip=64 "
                           "iflag=skip_bytes "}},
                   kEmmcAfter));
    // Logged only.
    EXPECT_TRUE(log.Has("get mdc.bin part info failed ! iRet = -1\n"));
    // The fragment "part info" occurs in both the failure message and the redirect message, so
    // this one search shows that neither reached the console.
    EXPECT_EQ(out_.find("part info"), std::string::npos);
}

// ---- retry rule and failures -------------------------------------------------------

class WriterRetry : public WriterTest, public testing::WithParamInterface<Writer> {};

TEST_P(WriterRetry, NandWriteFailingTwiceThenSucceeding) {
    UseProfile(9);
    // Results are used up one per argv call. The first belongs to the erase, the next two make the
    // write fail, and the last lets the third attempt succeed.
    sys_.argvResults = {0, 1, 1, 0};
    ASSERT_EQ(Write(GetParam(), kSlotKernel, "/tmp/uImage", 0xA00000, 0, 3000, 0), 0);
    ASSERT_EQ(sys_.calls.size(), 4u);
    // Calls 1 and 3 are the first and third write attempts. Their equality, together with the
    // total of four, shows that a retry repeats the same write command without erasing again.
    EXPECT_EQ(sys_.calls[1], sys_.calls[3]);
    // One pause follows each failed attempt that has a successor, so two failures give two sleeps.
    EXPECT_EQ(sys_.sleeps, 2);
    EXPECT_NE(out_.find("NAND flash write failed[0].\nNAND flash write failed[1].\n"),
              std::string::npos);
    EXPECT_EQ(out_.find("failed[2]"), std::string::npos);
    EXPECT_NE(out_.find("Write flash over.\n"), std::string::npos);
}

TEST_P(WriterRetry, NandWriteFailingTenTimes) {
    LogCapture log(dir_ / "update.log");
    UseProfile(9);
    // One success for the erase, then ten failures. The final 0 would let an eleventh write
    // succeed, so a result of -1 also proves that the writer stops at ten attempts.
    sys_.argvResults = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    ASSERT_EQ(Write(GetParam(), kSlotKernel, "/tmp/uImage", 0xA00000, 0, 3000, 0), -1);
    EXPECT_EQ(sys_.calls.size(), 11u);
    // Ten attempts have nine gaps between them. The last failure is reported at once, without
    // another pause.
    EXPECT_EQ(sys_.sleeps, 9);
    std::string expected;
    for (int k = 0; k < 10; ++k) {
        expected += "NAND flash write failed[" + std::to_string(k) + "].\n";
    }
    expected += "NAND flash write final failed.\n";
    // Guards the subtraction below. With a shorter output it would wrap around to a huge unsigned
    // position and substr would throw instead of giving a readable failure.
    ASSERT_GE(out_.size(), expected.size());
    // Compares just the end of the output, because the lines before it differ between the two
    // writers. It also shows that nothing is printed between the failure lines, so the command is
    // not echoed again for each retry.
    EXPECT_EQ(out_.substr(out_.size() - expected.size()), expected);
    EXPECT_TRUE(log.Has("NAND flash write final failed.\n"));
}

TEST_P(WriterRetry, NorWriteFailingTenTimes) {
    UseProfile(4);
    // The parentheses matter: they make ten elements of 255, while braces would make a deque
    // holding the two values 10 and 255. No leading 0 is needed, since this NOR write has no
    // separate erase call.
    sys_.argvResults = std::deque<int>(10, 255);
    ASSERT_EQ(Write(GetParam(), kSlotKernel, "/tmp/uImage", 0xA00000, 0, 3000, 0x16C0000), -1);
    EXPECT_EQ(sys_.calls.size(), 10u);
    EXPECT_EQ(sys_.sleeps, 9);
    std::string expected;
    for (int k = 0; k < 10; ++k) {
        // The NOR message carries the exit code of the command, unlike the NAND one, so the two
        // expected texts cannot be shared.
        expected += "NOR flash write failed[" + std::to_string(k) + "] error [255]\n";
    }
    expected += "NOR flash write final failed.\n";
    ASSERT_GE(out_.size(), expected.size());
    EXPECT_EQ(out_.substr(out_.size() - expected.size()), expected);
}

TEST_P(WriterRetry, NandEraseFailureIsPassedUpWithoutWriting) {
    LogCapture log(dir_ / "update.log");
    UseProfile(9);
    // The single result goes to the erase. A code other than 1 or -1 shows that the writer returns
    // it as it is, whereas an exhausted write retry returns -1.
    sys_.argvResults = {3};
    EXPECT_EQ(Write(GetParam(), kSlotProgram, "/tmp/app", 0x9B80000, 0, 3000, 0), 3);
    // One call and no sleep: a failed erase is neither repeated nor followed by a write.
    EXPECT_EQ(sys_.calls.size(), 1u);
    EXPECT_EQ(sys_.sleeps, 0);
    // The code is logged only; the console gets the plain line.
    EXPECT_TRUE(log.Has("Erase flash failed, err=3\n"));
    EXPECT_TRUE(log.Has("Erase flash failed.\n"));
    EXPECT_EQ(out_.find("err=3"), std::string::npos);
    EXPECT_NE(out_.find("Erase flash failed.\n"), std::string::npos);
    EXPECT_EQ(out_.find("Write flash over."), std::string::npos);
}

TEST_P(WriterRetry, EmmcFailureIsNotRetriedNorSynced) {
    UseProfile(11);
    // Commands for eMMC go through the shell runner, so they take their results from this queue
    // and not from argvResults.
    sys_.shellResults = {1};
    EXPECT_EQ(Write(GetParam(), kSlotKernel, "/tmp/uImage", 0xA00000, 0, 3000, 0), -1);
    // A single call means that dd was not tried again and that the syncs and the cache drop were
    // skipped after the failure.
    ASSERT_EQ(sys_.calls.size(), 1u);
    EXPECT_EQ(sys_.calls[0].runner, "sh");
    EXPECT_NE(out_.find("update /dev/mmcblk0p7 failed!\n"), std::string::npos);
    EXPECT_EQ(out_.find("Write flash over."), std::string::npos);
}

TEST_P(WriterRetry, EmmcSyncFailuresAreIgnored) {
    UseProfile(11);
    // The first result is for dd and the other three for the sync, sync and drop_caches calls. All
    // three still run after a failure among them, and the write counts as done.
    sys_.shellResults = {0, 1, 1, 1};
    EXPECT_EQ(Write(GetParam(), kSlotKernel, "/tmp/uImage", 0xA00000, 0, 3000, 0), 0);
    EXPECT_EQ(sys_.calls.size(), 4u);
}

// ---- values that cannot be passed safely -----------------------------------------------

TEST_P(WriterRetry, BlankInSourceIsRefusedBeforeTheErase) {
    UseProfile(9);
    EXPECT_EQ(Write(GetParam(), kSlotKernel, "/tmp/my image", 0xA00000, 0, 3000, 0), -1);
    // An empty call list is the point of the test: the source is checked before the erase, so a
    // refused path leaves the partition contents alone.
    EXPECT_TRUE(sys_.calls.empty());
    EXPECT_NE(out_.find("Invalid argument: \"/tmp/my image\" is empty or holds a blank or tab, "
                        "not run\n"),
              std::string::npos);
}

// Covers the NOR path, where there is no erase to protect but where a refusal could be mistaken
// for a failed attempt. The absence of sleeps shows that it does not enter the retry loop.
TEST_P(WriterRetry, TabInNorSourceIsRefused) {
    UseProfile(4);
    EXPECT_EQ(Write(GetParam(), kSlotKernel, "/tmp/a\tb", 0xA00000, 0, 3000, 0), -1);
    EXPECT_TRUE(sys_.calls.empty());
    EXPECT_EQ(sys_.sleeps, 0);
}

TEST_P(WriterRetry, EmptySourceIsRefused) {
    UseProfile(9);
    EXPECT_EQ(Write(GetParam(), kSlotKernel, "", 0xA00000, 0, 3000, 0), -1);
    EXPECT_TRUE(sys_.calls.empty());
}

TEST_P(WriterRetry, OverlongLineIsRefusedBeforeTheErase) {
    UseProfile(9);
    // The line cannot fit 511 characters: refused once, not run ten times.
    std::string source;
    // Nine components of 61 characters, slash included, make a path of 549. That passes the limit
    // of 511 on its own, whatever the rest of the command adds.
    for (int i = 0; i < 9; ++i) {
        source += "/" + std::string(60, 'd');
    }
    EXPECT_EQ(Write(GetParam(), kSlotKernel, source.c_str(), 0xA00000, 0, 3000, 0), -1);
    EXPECT_TRUE(sys_.calls.empty());
    // Each component stays short, but the path as one word is also over the 63-character word
    // limit. The text expected here is the one about the whole line, not the one of the next test.
    EXPECT_NE(out_.find("command too long"), std::string::npos);
}

TEST_P(WriterRetry, OverlongWordIsRefusedBeforeTheErase) {
    UseProfile(9);
    // The argv runner refuses words over 63 characters: a 76-character
    // package path must not get as far as the erase.
    const std::string source = "/mnt/usb/" + std::string(55, 'p') + "/Program.bin";
    // 9 + 55 + 12 characters give 76. The check keeps the path over the word limit while the whole
    // command stays far below 511, so that an edit to the literal cannot quietly turn this into a
    // different case.
    ASSERT_EQ(source.size(), 76u);
    EXPECT_EQ(Write(GetParam(), kSlotKernel, source.c_str(), 0xA00000, 0, 3000, 0), -1);
    EXPECT_TRUE(sys_.calls.empty());
    EXPECT_EQ(sys_.sleeps, 0);
    EXPECT_NE(out_.find("exceeds the command limits, not run\n"), std::string::npos) << out_;
}

TEST_P(WriterRetry, ShellCommandQuotesThePaths) {
    UseProfile(11);
    // The same kind of blank that the NAND path refuses is accepted here, because the shell
    // command puts the path in single quotes.
    ASSERT_EQ(Write(GetParam(), kSlotKernel, "/tmp/it's here;reboot", 0xA00000, 0, 3000, 0), 0);
    ASSERT_FALSE(sys_.calls.empty());
    // The quote inside the path is written as '\'' in the command: close the string, add an
    // escaped quote, open it again. The backslash is doubled just for the C++ literal. The
    // semicolon stays inside the quotes, so the shell sees one file name and not a second command.
    EXPECT_EQ(sys_.calls[0].text,
              "dd if='/tmp/it'\\''s here;reboot' of='/dev/mmcblk0p7'  bs=1M count=10 skip=0 "
              "iflag=skip_bytes ");
}

TEST_P(WriterRetry, SlotWithoutDeviceIsRefused) {
    UseProfile(9);
    // Profile 9 has no activex partition.
    EXPECT_EQ(Write(GetParam(), kSlotActivex, "/tmp/ax", 0, 0, 3000, 0), -1);
    // The refusal comes before any command, so no erase is started with a missing device name.
    EXPECT_TRUE(sys_.calls.empty());
}

// Runs every WriterRetry test twice, once per writer. The generator gives names ending in "image"
// or "component" in place of the default index, and it builds a std::string because googletest
// requires that type for the name.
INSTANTIATE_TEST_SUITE_P(Flash, WriterRetry,
                         testing::Values(Writer::FlashImage, Writer::Component),
                         [](const auto& p) { return std::string(WriterName(p.param)); });

}  // namespace
