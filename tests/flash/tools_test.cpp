// The flashcp and flash_eraseall tools: progress lines, argument parsing,
// the paths a regular file takes, and whole runs against a simulated chip.
// Runs on real kernel flash are the VM tier's (vm_*_board_test.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "flash/mtd.h"
#include "flash/tools.h"
#include "flash_test_support.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

namespace {

using testkit::OutputCapture;
using testkit::ReadFile;
using flashtest::RunTool;
using flashtest::ScratchDir;
using flashtest::SimulatedChip;
using testkit::RandomBytes;
using testkit::WriteFile;

// ---- progress lines ---------------------------------------------------------

struct CopyProgressCase {
    const char* name;
    const char* label;
    // Counts in the unit the label names. The formatter prints them as given and needs just their
    // ratio, so blocks and kilobytes go through the same code.
    unsigned long done;
    unsigned long total;
    const char* expected;
};
// gtest finds this overload through the argument's namespace. Without it a failing case would be
// printed as raw bytes of the struct.
void PrintTo(const CopyProgressCase& c, std::ostream* os) { *os << c.name; }

// The percentage is done x 100 / total in whole numbers: 120 x 100 / 128 = 93.75 prints as 93, and
// one short of 4194304 still prints 99, not 100. A total of zero skips the division, so 3 gives
// 300.
const CopyProgressCase kCopyProgress[] = {
    {"last_chunk_of_128k", "Writing kb", 120, 128, "\rWriting kb: 120/128 (93%) "},
    {"first_chunk", "Verifying kb", 0, 128, "\rVerifying kb: 0/128 (0%) "},
    {"single_block", "Erasing block", 1, 1, "\rErasing block: 1/1 (100%) "},
    {"total_zero_uses_done_times_100", "Writing kb", 3, 0, "\rWriting kb: 3/0 (300%) "},
    {"rounds_down", "Writing kb", 4194303, 4194304, "\rWriting kb: 4194303/4194304 (99%) "},
};

class CopyProgress : public testing::TestWithParam<CopyProgressCase> {};

TEST_P(CopyProgress, Formats) {
    const CopyProgressCase& c = GetParam();
    EXPECT_EQ(FormatCopyProgress(c.label, c.done, c.total), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Flashcp, CopyProgress, testing::ValuesIn(kCopyProgress),
                         testkit::CaseName());

struct EraseProgressCase {
    const char* name;
    // Given in bytes but printed in Kibyte: 0x20000 / 1024 = 128. The offset is printed in hex
    // without a 0x prefix.
    uint32_t eraseSize;
    uint32_t offset;
    uint32_t deviceSize;
    const char* expected;
};
void PrintTo(const EraseProgressCase& c, std::ostream* os) { *os << c.name; }

// Fractions are cut off here too: 0xe0000 of 0x100000 is 87.5 and prints 87. The percentage is
// padded to two places, hence the extra blank before 0%. Just the line for offset == device size
// reaches 100.
const EraseProgressCase kEraseProgress[] = {
    {"last_block_of_1mib", 0x20000, 0xe0000, 0x100000,
     "\rErasing 128 Kibyte @ e0000 - 87% complete."},
    {"final_line", 0x20000, 0x100000, 0x100000, "\rErasing 128 Kibyte @ 100000 - 100% complete."},
    {"first_block_pads", 0x20000, 0, 0x100000, "\rErasing 128 Kibyte @ 0 -  0% complete."},
    // offset x 100 needs 64 bits here.
    {"near_4gib", 0x20000, 0xffe00000, 0xffffffff,
     "\rErasing 128 Kibyte @ ffe00000 - 99% complete."},
    {"small_blocks", 0x1000, 0x3000, 0x10000, "\rErasing 4 Kibyte @ 3000 - 18% complete."},
};

class EraseProgress : public testing::TestWithParam<EraseProgressCase> {};

TEST_P(EraseProgress, Formats) {
    const EraseProgressCase& c = GetParam();
    EXPECT_EQ(FormatEraseProgress(c.eraseSize, c.offset, c.deviceSize), c.expected);
}

INSTANTIATE_TEST_SUITE_P(FlashEraseall, EraseProgress, testing::ValuesIn(kEraseProgress),
                         testkit::CaseName());

// ---- flashcp arguments ------------------------------------------------------

struct ArgsCase {
    const char* name;
    // The full argv, program name first, since option parsing starts after it.
    std::vector<std::string> words;
    int result;
    uint32_t fileOffset;
    uint32_t length;
    uint32_t flashOffset;
    // Null in the refused cases. The test returns before comparing it there, which matters because
    // comparing a std::string with a null pointer is undefined.
    const char* source;
    const char* device;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

// Numbers follow the C prefixes, so 010 is 8 and 0x20000 is hex. 0xffffffff is the largest value
// accepted and 0x100000000, one more, is refused rather than cut to 0; -1 is refused rather than
// wrapped. Options may also follow the file names.
const ArgsCase kArgs[] = {
    {"all_options", {"flashcp", "-g", "4096", "-l", "0x20000", "-o", "0x40000", "pkg.bin",
                     "/dev/mtd0"}, 0, 4096, 0x20000, 0x40000, "pkg.bin", "/dev/mtd0"},
    {"octal", {"flashcp", "-g", "010", "a", "b"}, 0, 8, 0, 0, "a", "b"},
    {"defaults", {"flashcp", "a", "b"}, 0, 0, 0, 0, "a", "b"},
    {"largest_32bit", {"flashcp", "-l", "0xffffffff", "a", "b"}, 0, 0, 0xffffffff, 0, "a", "b"},
    {"extra_words_ignored", {"flashcp", "a", "b", "c"}, 0, 0, 0, 0, "a", "b"},
    {"option_after_files", {"flashcp", "a", "b", "-o", "16"}, 0, 0, 0, 16, "a", "b"},
    {"help", {"flashcp", "-h", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"unknown_option", {"flashcp", "-v", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"missing_number", {"flashcp", "a", "b", "-g"}, -1, 0, 0, 0, nullptr, nullptr},
    {"not_a_number", {"flashcp", "-l", "abc", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"trailing_garbage", {"flashcp", "-l", "12k", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"beyond_32bit", {"flashcp", "-o", "0x100000000", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"negative", {"flashcp", "-g", "-1", "a", "b"}, -1, 0, 0, 0, nullptr, nullptr},
    {"no_device", {"flashcp", "a"}, -1, 0, 0, 0, nullptr, nullptr},
};

class FlashcpArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(FlashcpArgs, Parses) {
    const ArgsCase& c = GetParam();
    // Declared outside the lambda so that the parsed numbers outlive the call and can be compared
    // afterwards.
    FlashcpOptions opt;
    // Source and Device point into argv, which lives only during the call.
    std::string source;
    std::string device;
    int r = RunTool(
        [&](int argc, char** argv) {
            int ret = ParseFlashcpArgs(argc, argv, &opt);
            // A refused command line may leave the pointer null, and building a std::string from
            // null is undefined.
            source = opt.Source != nullptr ? opt.Source : "";
            device = opt.Device != nullptr ? opt.Device : "";
            return ret;
        },
        c.words);
    // A wrong result ends the test here, so a refused parse is not followed by misleading
    // mismatches in the fields.
    ASSERT_EQ(r, c.result);
    if (r != 0) {
        return;
    }
    EXPECT_EQ(opt.FileOffset, c.fileOffset);
    EXPECT_EQ(opt.Length, c.length);
    EXPECT_EQ(opt.FlashOffset, c.flashOffset);
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(device, c.device);
}

INSTANTIATE_TEST_SUITE_P(Flashcp, FlashcpArgs, testing::ValuesIn(kArgs),
                         testkit::CaseName());

// ---- files that are no MTD device (kernel calls) -----------------------------

TEST(FlashcpFiles, RegularFileAsDeviceIsNotAnMtdDevice) {
    auto dir = ScratchDir();
    WriteFile(dir / "src", RandomBytes(5000, 1));
    // The known fill makes a stray write or erase show up in the comparison at the end of the
    // test.
    WriteFile(dir / "dev", std::string(0x20000, 'x'));
    OutputCapture cap;
    int r = RunTool(FlashcpMain, {"flashcp", (dir / "src").string(), (dir / "dev").string()});
    // Capturing ends before the checks, so that the message of a failed check reaches the real
    // output.
    cap.Stop();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cap.Err(), "update: " + (dir / "dev").string() + " is not a MTD flash device\n");
    EXPECT_EQ(cap.Out(), "");
    EXPECT_EQ(ReadFile(dir / "dev"), std::string(0x20000, 'x'));
}

TEST(FlashcpFiles, MissingSourceCannotBeOpened) {
    auto dir = ScratchDir();
    OutputCapture cap;
    // Neither path exists, and the error names the source: it is opened before the device.
    int r = RunTool(FlashcpMain, {"flashcp", (dir / "none").string(), (dir / "dev").string()});
    cap.Stop();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cap.Err(), "update: can't open '" + (dir / "none").string() +
                             "' (error No such file or directory)\n");
    // Opening the device must not create it, or a mistyped device name would leave a regular file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "dev"));
}

TEST(FlashcpFiles, HelpPrintsUsageWithOwnName) {
    auto dir = ScratchDir();
    OutputCapture cap;
    // Asking for help counts as a failed parse (-1 in the argument cases), so the run ends with 1
    // and the usage goes to standard error.
    int r = RunTool(FlashcpMain, {"flashcp", "-h"});
    cap.Stop();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cap.Err(), "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
    EXPECT_EQ(cap.Out(), "");
}

TEST(FlashEraseallFiles, RegularFileIsNotACharDevice) {
    auto dir = ScratchDir();
    WriteFile(dir / "dev", std::string(0x40000, 'x'));
    OutputCapture cap;
    int r = RunTool(FlashEraseallMain, {"flash_eraseall", (dir / "dev").string()});
    cap.Stop();
    EXPECT_EQ(r, 1);
    // The prefix is the fixed word update, not argv[0], which is flash_eraseall here. flashcp's
    // errors carry the same prefix.
    EXPECT_EQ(cap.Err(), "update: " + (dir / "dev").string() + ": not a char device\n");
    EXPECT_EQ(ReadFile(dir / "dev"), std::string(0x40000, 'x'));
}

TEST(FlashEraseallFiles, MissingDeviceCannotBeOpened) {
    auto dir = ScratchDir();
    OutputCapture cap;
    int r = RunTool(FlashEraseallMain, {"flash_eraseall", (dir / "mtd9").string()});
    cap.Stop();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cap.Err(), "update: can't open '" + (dir / "mtd9").string() +
                             "' (error No such file or directory)\n");
}

// ---- flashcp on a simulated chip ----------------------------------------------

class FlashcpChip : public testing::Test {
protected:
    // The directory has to exist first, because Dev() builds the chip's path from it. A new chip
    // reads 0x5a throughout, which differs from the 0xff of erased flash, so the tests can tell
    // untouched, erased and written bytes apart.
    void SetUp() override {
        dir_ = ScratchDir();
        chip_.type = MTD_NORFLASH;
        chip_.Create(Dev());
    }
    std::string Dev() const { return (dir_ / "mtd").string(); }
    std::string Src() const { return (dir_ / "pkg.bin").string(); }
    std::string Flash() const { return ReadFile(Dev()); }
    // Runs the tool and keeps both output streams in out_ and err_, replacing those of an earlier
    // run. They are stored before returning, so a failing check can print err_.
    int Run(std::vector<std::string> words) {
        OutputCapture cap;
        int r = RunTool(FlashcpMain, words);
        cap.Stop();
        out_ = cap.Out();
        err_ = cap.Err();
        return r;
    }
    // Builds the expected output of one write or verify pass. Each line is printed before its
    // chunk is handled, so the pass ends below 100%; for 0x20000 bytes the counts run 0, 8, ...
    // 120 of 128. A length of 0 leaves just the newline.
    static std::string Pass(const char* label, uint32_t length) {
        std::string s;
        for (uint32_t done = 0; done < length; done += kFlashcpChunk) {
            s += FormatCopyProgress(label, done / 1024, length / 1024);
        }
        return s + "\n";
    }

    std::filesystem::path dir_;
    SimulatedChip chip_;
    std::string out_;
    std::string err_;
};

TEST_F(FlashcpChip, RegionOfOneBlockAtItsOffset) {
    // Longer than the region on both sides: the copy covers 0x1000 to 0x21000 of 0x30000 bytes, so
    // a wrong start or length changes what lands in flash.
    const std::string src = RandomBytes(0x30000, 7);
    WriteFile(Src(), src);
    int r = Run({"flashcp", "-g", "4096", "-l", "0x20000", "-o", "0x40000", Src(), Dev()});
    ASSERT_EQ(r, 0) << err_;
    // Must hold before erases[0] is read; an EXPECT would go on and index an empty vector.
    ASSERT_EQ(chip_.erases.size(), 1u);
    EXPECT_EQ(chip_.erases[0].start, 0x40000u);
    EXPECT_EQ(chip_.erases[0].length, 0x20000u);
    const std::string flash = Flash();
    EXPECT_EQ(flash.substr(0x40000, 0x20000), src.substr(4096, 0x20000));
    // The two blocks before the region and the blocks after it still hold the initial fill, so
    // neither the erase nor the write spilled over.
    EXPECT_EQ(flash.substr(0, 0x40000), std::string(0x40000, '\x5a'));
    EXPECT_EQ(flash.substr(0x60000), std::string(chip_.size - 0x60000, '\x5a'));
    // 16 chunks per pass; the last line of a pass shows the count before
    // the last chunk.
    EXPECT_EQ(out_, "\rErasing block: 1/1 (100%) \n" + Pass("Writing kb", 0x20000) +
                        Pass("Verifying kb", 0x20000));
    // Pass uses the same formatter and chunk size as the tool. This literal line catches an error
    // that both would share.
    EXPECT_NE(out_.find("\rWriting kb: 120/128 (93%) \n"), std::string::npos);
    EXPECT_EQ(err_, "");
}

TEST_F(FlashcpChip, OneByteErasesAWholeBlock) {
    const std::string src = RandomBytes(100, 3);
    WriteFile(Src(), src);
    // The erase length is rounded up to whole blocks, so 1 byte costs 0x20000.
    ASSERT_EQ(Run({"flashcp", "-l", "1", Src(), Dev()}), 0) << err_;
    ASSERT_EQ(chip_.erases.size(), 1u);
    EXPECT_EQ(chip_.erases[0].start, 0u);
    const std::string flash = Flash();
    EXPECT_EQ(flash[0], src[0]);
    // The rest of the erased block stays 0xff: the tool writes the one byte asked for and does not
    // pad.
    EXPECT_EQ(flash.substr(1, 0x20000 - 1), std::string(0x20000 - 1, '\xff'));
    EXPECT_EQ(flash.substr(0x20000, 0x20000), std::string(0x20000, '\x5a'));
}

TEST_F(FlashcpChip, WithoutLengthCopiesTheWholeFile) {
    // Three full blocks and 100 bytes, which round up to four erases. With the offset of one block
    // these are blocks 1 to 4, so the last starts at 4 x 0x20000 = 0x80000.
    const uint32_t size = 3 * 0x20000 + 100;
    const std::string src = RandomBytes(size, 4);
    WriteFile(Src(), src);
    ASSERT_EQ(Run({"flashcp", "-o", "0x20000", Src(), Dev()}), 0) << err_;
    ASSERT_EQ(chip_.erases.size(), 4u);
    EXPECT_EQ(chip_.erases[3].start, 4 * 0x20000u);
    const std::string flash = Flash();
    EXPECT_EQ(flash.substr(0x20000, size), src);
    EXPECT_EQ(flash.substr(0x20000 + size, 0x20000 - 100), std::string(0x20000 - 100, '\xff'));
    EXPECT_NE(out_.find("\rErasing block: 4/4 (100%) \n"), std::string::npos);
}

TEST_F(FlashcpChip, EmptySourceTouchesNothing) {
    WriteFile(Src(), "");
    ASSERT_EQ(Run({"flashcp", Src(), Dev()}), 0) << err_;
    EXPECT_TRUE(chip_.erases.empty());
    EXPECT_EQ(Flash(), std::string(chip_.size, '\x5a'));
    // One newline each from the erase, write and verify passes, which still end their line when
    // there is nothing to do.
    EXPECT_EQ(out_, "\n\n\n");
}

TEST_F(FlashcpChip, ShortSourceFailsAfterTheErase) {
    WriteFile(Src(), RandomBytes(0x1000, 5));
    // From 0x800 the file has 0x800 bytes left, half of what is asked for. The length is not
    // compared with the file before erasing, so the shortage shows up in the write pass.
    EXPECT_EQ(Run({"flashcp", "-g", "0x800", "-l", "0x1000", Src(), Dev()}), 1);
    EXPECT_EQ(err_, "update: short read\n");
    EXPECT_EQ(chip_.erases.size(), 1u);
    // The block is already lost by then, and the half that could be read is not written either.
    EXPECT_EQ(Flash().substr(0, 0x20000), std::string(0x20000, '\xff'));
}

TEST_F(FlashcpChip, UnalignedOffsetFailsTheErase) {
    WriteFile(Src(), RandomBytes(0x100, 6));
    // 0x100 is no multiple of the 0x20000 block, so the chip refuses the erase with EINVAL. The
    // run stops there, before the write pass.
    EXPECT_EQ(Run({"flashcp", "-o", "0x100", Src(), Dev()}), 1);
    EXPECT_EQ(err_, "update: erase error at 0x100 on " + Dev() + " (error Invalid argument)\n");
    EXPECT_EQ(Flash(), std::string(chip_.size, '\x5a'));
}

TEST_F(FlashcpChip, RegionPastTheEndFailsAtTheFirstMissingBlock) {
    WriteFile(Src(), RandomBytes(0x40000, 8));
    // Two blocks from 0xe0000, the last block of the 1 MiB chip. The range is not checked
    // beforehand, so that block is erased before the one at 0x100000 is refused.
    EXPECT_EQ(Run({"flashcp", "-o", "0xe0000", Src(), Dev()}), 1);
    EXPECT_EQ(err_, "update: erase error at 0x100000 on " + Dev() + " (error Invalid argument)\n");
    // The chip records refused requests too: one erase that worked and one that failed.
    EXPECT_EQ(chip_.erases.size(), 2u);
}

// A source that reads differently each time stands for flash that does not
// keep what was written.
TEST_F(FlashcpChip, ReadBackDifferenceIsAVerificationMismatch) {
    // 0x3000 bytes make two chunks, at 0 and 8 kb. The first already differs on reading back, so
    // the line for 8/12 must not appear.
    EXPECT_EQ(Run({"flashcp", "-l", "0x3000", "/dev/urandom", Dev()}), 1);
    EXPECT_EQ(err_, "update: verification mismatch at 0x0\n");
    EXPECT_NE(out_.find("\rVerifying kb: 0/12 (0%) "), std::string::npos);
    EXPECT_EQ(out_.find("\rVerifying kb: 8/12"), std::string::npos);
}

TEST_F(FlashcpChip, UnseekableSourceFailsThePositioning) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, so that the tool's open does not wait.
    int keep = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep, 0);
    // A fifo can be opened but not positioned, so lseek gives ESPIPE. The length is passed because
    // a fifo has no file size to take it from.
    EXPECT_EQ(Run({"flashcp", "-g", "16", "-l", "0x100", fifo, Dev()}), 1);
    close(keep);
    EXPECT_EQ(err_, "update: lseek(16) (error Illegal seek)\n");
    // The source is positioned after the erase, so the block is gone although nothing could be
    // copied.
    EXPECT_EQ(chip_.erases.size(), 1u);
}

TEST_F(FlashcpChip, DeviceWithoutInfoIsNotAnMtdDevice) {
    // The device file exists and opens, so the failure comes from the info request alone. It gives
    // the same message as a regular file.
    chip_.infoFails = true;
    WriteFile(Src(), RandomBytes(0x100, 9));
    EXPECT_EQ(Run({"flashcp", Src(), Dev()}), 1);
    EXPECT_EQ(err_, "update: " + Dev() + " is not a MTD flash device\n");
}

// ---- flash_eraseall on a simulated chip -----------------------------------------

struct EraseCase {
    const char* name;
    uint8_t type;
    // Block numbers, not offsets. The chip refuses to erase these, whether or not it answers the
    // bad-block query.
    std::set<uint32_t> bad;
    // 0 lets the chip answer the query; another value makes the query fail with that errno.
    int badErrno;
    int result;
    std::vector<uint32_t> erasedBlocks;  // blocks erased successfully, in order
    // 8 is one query for each block. 1 means the tool stopped asking after the first failure,
    // whether it went on erasing or gave up.
    size_t queries;
    const char* err;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

// EOPNOTSUPP from the query is accepted on NOR and RAM, which are then erased without asking. On
// NAND it ends the run before an erase, as does another error such as EIO.
const EraseCase kErase[] = {
    {"nand_with_bad_block", MTD_NANDFLASH, {2}, 0, 0, {0, 1, 3, 4, 5, 6, 7}, 8, ""},
    {"nor_without_bad_block_query", MTD_NORFLASH, {}, EOPNOTSUPP, 0, {0, 1, 2, 3, 4, 5, 6, 7}, 1,
     ""},
    {"ram_without_bad_block_query", MTD_RAM, {}, EOPNOTSUPP, 0, {0, 1, 2, 3, 4, 5, 6, 7}, 1, ""},
    {"nand_without_bad_block_query", MTD_NANDFLASH, {}, EOPNOTSUPP, 1, {}, 1,
     "update: bad block check not available\n"},
    {"bad_block_query_error", MTD_NANDFLASH, {}, EIO, 1, {}, 1,
     "update: MEMGETBADBLOCK error (error Input/output error)\n"},
    // The simulated chip refuses to erase block 3; without a bad-block
    // query that is a failed erase request.
    {"erase_refused", MTD_NORFLASH, {3}, EOPNOTSUPP, 1, {0, 1, 2}, 1,
     "update: ioctl 0x40084d02 failed (error Invalid argument)\n"},
};

class FlashEraseallChip : public testing::TestWithParam<EraseCase> {};

TEST_P(FlashEraseallChip, ErasesGoodBlocks) {
    const EraseCase& c = GetParam();
    auto dir = ScratchDir();
    SimulatedChip chip;
    chip.type = c.type;
    chip.badBlocks = c.bad;
    chip.badBlockErrno = c.badErrno;
    const std::string dev = (dir / "mtd").string();
    chip.Create(dev);
    OutputCapture cap;
    int r = RunTool(FlashEraseallMain, {"flash_eraseall", dev});
    cap.Stop();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(cap.Err(), c.err);
    EXPECT_EQ(chip.badBlockQueries.size(), c.queries);
    const std::string flash = ReadFile(dev);
    const std::set<uint32_t> erased(c.erasedBlocks.begin(), c.erasedBlocks.end());
    for (uint32_t b = 0; b < chip.size / chip.erasesize; ++b) {
        // Skipped blocks and those after a failure must keep the initial fill. In erase_refused,
        // blocks 0 to 2 read 0xff and 3 to 7 still read 0x5a.
        const char fill = erased.count(b) != 0 ? '\xff' : '\x5a';
        EXPECT_EQ(flash.substr(b * chip.erasesize, chip.erasesize),
                  std::string(chip.erasesize, fill))
            << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(FlashEraseall, FlashEraseallChip, testing::ValuesIn(kErase),
                         testkit::CaseName());

TEST(FlashEraseallOutput, ProgressAndSkippedBlock) {
    auto dir = ScratchDir();
    SimulatedChip chip;
    chip.badBlocks = {2};
    const std::string dev = (dir / "mtd").string();
    chip.Create(dev);
    OutputCapture cap;
    // The word after the device is not used and does not make the run fail.
    int r = RunTool(FlashEraseallMain, {"flash_eraseall", dev, "ignored"});
    cap.Stop();
    ASSERT_EQ(r, 0);
    std::string expected;
    for (uint32_t off = 0; off < chip.size; off += chip.erasesize) {
        // Block 2 starts at 2 x 0x20000 = 0x40000. A bad block gets the skip message in place of
        // its progress line, on standard output like the rest.
        if (off == 0x40000) {
            expected += "update: \nSkipping bad block at 0x00040000\n";
            continue;
        }
        expected += FormatEraseProgress(chip.erasesize, off, chip.size);
    }
    // The closing line gives the device size as its offset and is the one progress line that ends
    // in a newline.
    expected += "\rErasing 128 Kibyte @ 100000 - 100% complete.\n";
    EXPECT_EQ(cap.Out(), expected);
    // Most of the expected text comes from the formatter under test, so one line is also checked
    // as a literal.
    EXPECT_NE(expected.find("\rErasing 128 Kibyte @ e0000 - 87% complete."), std::string::npos);
}

TEST(FlashEraseallOutput, DeviceWithoutInfoFailsTheRequest) {
    auto dir = ScratchDir();
    SimulatedChip chip;
    chip.infoFails = true;
    const std::string dev = (dir / "mtd").string();
    chip.Create(dev);
    OutputCapture cap;
    int r = RunTool(FlashEraseallMain, {"flash_eraseall", dev});
    cap.Stop();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cap.Err(), "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n");
    // The info request comes before the first erase, so its failure leaves the chip as it was.
    EXPECT_EQ(ReadFile(dev), std::string(chip.size, '\x5a'));
}

}  // namespace
