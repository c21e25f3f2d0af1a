// Direct load mode with the device sandbox's /tmp: which image is chosen,
// the transfer and write commands (recorded, not run) and the progress the
// update rate file shows at each of them and at the service stop's pauses.
// Runs only inside the device sandbox.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/params.h"
#include "common/run_progress.h"
#include "common/components.h"
#include "common/log.h"
#include "flash/layout.h"
#include "run/direct_load.h"
#include "run/prepare.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;

// Every command and pause, with what the update rate file held then.
class ProgressRecorder : public testsupport::ScopedSystem {
public:
    // One list takes all three kinds of event, so comparing it checks the order of pauses,
    // transfers and writes as well as their text.
    std::vector<std::string> events;
    // Scripted results, taken from the front in call order. With {1, 1, 0} two transfers fail and
    // the third succeeds.
    std::deque<int> shellResults;
    std::deque<int> argvResults;

    // The rate is read while the command is being handed over, so the suffix shows what had been
    // reported before the command started.
    int RunShell(const char* command) override {
        events.push_back("sh: " + std::string(command) + " @" + Rate());
        return Next(shellResults);
    }
    // Its results come from a queue of their own, so a case can fail the erase without counting
    // the transfers before it.
    int RunArgv(const char* command) override {
        events.push_back("argv: " + std::string(command) + " @" + Rate());
        return Next(argvResults);
    }
    // Returns at once: the pause is recorded, not waited for.
    void Sleep(unsigned seconds) override {
        events.push_back("sleep " + std::to_string(seconds) + " @" + Rate());
    }

private:
    // Reads the file anew at each event; "none" stands for a file that could not be read.
    static std::string Rate() {
        return testkit::TryReadFile(kUpdateRatePath).value_or("none");
    }
    // Takes the queue by reference and uses it up. An empty queue means success, so a case lists
    // results only up to its last failure.
    static int Next(std::deque<int>& q) {
        if (q.empty()) {
            return 0;
        }
        int r = q.front();
        q.pop_front();
        return r;
    }
};

struct DirectCase {
    const char* name;
    uint16_t updateType;
    uint16_t transType;
    const char* localPath;  // nullptr: no -path / -local directory
    bool servicesStopped;
    std::deque<int> shellResults;
    std::deque<int> argvResults;
    int result;
    std::vector<std::string> events;
    // In this order among the log's messages.
    std::vector<std::string> log;
    // Bytes of /mnt/usb/uImage; 0: a short image.
    size_t usbImageSize = 0;
    // The update rate file at the end when the run ends without a command
    // after its last report; nullopt: what it held at the last command.
    std::optional<std::string> rateAtEnd = std::nullopt;
};
// Makes gtest print the case name in place of the bytes of the struct.
void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

// The pauses of the service stop, both at rate 5. Rows with servicesStopped set leave them out,
// and so does the row whose component is refused, because that happens before the stop.
const std::vector<std::string> kStop = {"sleep 3 @5", "sleep 1 @5"};
const char* const kTftp = "sh: tftp -g -r 'uImage' -l '/tmp/uImage' '10.0.0.2' -b 8192 @10";
// The 6 after -l is the size of the "kernel" text that SetUp puts in /tmp/uImage; changing that
// text changes this command.
const std::vector<std::string> kKernelWrite = {
    "argv: /bin/busybox flash_eraseall /dev/mtd4 @40",
    "argv: /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 6 -m /tmp/uImage @40"};

// Flattens the parts in order, so a row can mix the shared lists with single commands in braces.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<DirectCase> Cases() {
    return {
        {"TftpKernel", kCompUImage, TRANS_TFTP, nullptr, false, {}, {}, 0,
         Join({kStop, {kTftp}, kKernelWrite}),
         {"loadinging....\n",
          "loading cmd: tftp -g -r 'uImage' -l '/tmp/uImage' '10.0.0.2' -b 8192\n",
          "loading done!\n", "Begin write flash, mtd:/dev/mtd4\n", "Write flash over.\n"}},
        // The kernel comes first in the table; the other bits are ignored.
        {"FirstOfTheTable", kCompUboot | kCompProgram | kCompUImage, TRANS_TFTP, nullptr, true, {},
         {}, 0, Join({{kTftp}, kKernelWrite}), {"loading done!\n"}},
        {"PathDirectoryStaysRemote", kCompUImage, TRANS_TFTP, "/srv/it's here", true, {}, {}, 0,
         Join({{"sh: tftp -g -r '/srv/it'\\''s here/uImage' -l '/tmp/uImage' '10.0.0.2' -b 8192 "
                "@10"},
               kKernelWrite}),
         {"loading cmd: tftp -g -r '/srv/it'\\''s here/uImage' -l '/tmp/uImage' '10.0.0.2' -b "
          "8192\n"}},
        {"AnswerOnTheThirdAttempt", kCompUImage, TRANS_TFTP, nullptr, true, {1, 1, 0}, {}, 0,
         Join({{kTftp, "sleep 1 @10", kTftp, "sleep 1 @10", kTftp}, kKernelWrite}),
         {"loading done!\n"}},
        {"ThreeFailedTransfers", kCompUImage, TRANS_TFTP, nullptr, false, {1, 1, 1}, {}, -1,
         Join({kStop, {kTftp, "sleep 1 @10", kTftp, "sleep 1 @10", kTftp, "sleep 1 @10"}}),
         {"load image file failed! please try again!\n"}},
        // The configuration bit: nothing is fetched, /tmp's image is written.
        {"ProgramWithConfigFetchesNothing", kCompProgram | kCompConfig, TRANS_TFTP, nullptr, true,
         {}, {}, 0,
         {"argv: /bin/busybox flash_eraseall /dev/mtd5 @40",
          "argv: /usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 7 -m /tmp/program.img @40"},
         {"Begin write flash, mtd:/dev/mtd5\n", "Write flash over.\n"}},
        // No configuration image: the partition is erased all the same.
        {"ConfigWithoutImage", kCompConfig, TRANS_TFTP, nullptr, true, {}, {}, 0,
         {"argv: /bin/busybox flash_eraseall /dev/mtd3 @40"},
         {"Begin write flash, mtd:/dev/mtd3\n", "Write flash over.\n"}},
        {"LocalInPlace", kCompUImage, TRANS_LOCAL, "/mnt/usb", false, {}, {}, 0,
         Join({kStop,
               {"argv: /bin/busybox flash_eraseall /dev/mtd4 @40",
                "argv: /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 8 -m /mnt/usb/uImage @40"}}),
         {"Begin write flash, mtd:/dev/mtd4\n"}},
        {"EraseFailureIsTheResult", kCompUImage, TRANS_LOCAL, "/mnt/usb", true, {}, {6}, 6,
         {"argv: /bin/busybox flash_eraseall /dev/mtd4 @40"},
         {"Erase flash failed.\n", "update uImage failed.\n"}},
        // An image that cannot be written whole stops the run before the
        // erase.
        {"LocalImageMissing", kCompUImage, TRANS_LOCAL, "/mnt/none", false, {}, {}, -1, kStop,
         {"image file /mnt/none/uImage not found, nothing written!\n"}, 0, "10"},
        {"ProgramWithConfigWithoutImage", kCompProgram | kCompConfig, TRANS_LOCAL, "/mnt/none",
         true, {}, {}, -1, {}, {"image file /mnt/none/program.img not found, nothing written!\n"},
         0, "10"},
        {"LargerThanThePartition", kCompUImage, TRANS_LOCAL, "/mnt/usb", true, {}, {}, -1, {},
         {"image file /mnt/usb/uImage (10485761 bytes) is larger than its partition (10485760 "
          "bytes), nothing written!\n"},
         0xA00001, "10"},
        // Exactly the partition's size is written.
        {"AsLargeAsThePartition", kCompUImage, TRANS_LOCAL, "/mnt/usb", true, {}, {}, 0,
         {"argv: /bin/busybox flash_eraseall /dev/mtd4 @40",
          "argv: /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 10485760 -m /mnt/usb/uImage @40"},
         {"Write flash over.\n"}, 0xA00000},
        // The boot logo cannot be loaded directly; nothing happens.
        {"NoComponentOfTheTable", kCompBootlogo, TRANS_TFTP, nullptr, false, {}, {}, -1, {},
         {"not support this type, please check you param!\n"}},
    };
}

// Starts each case with the same three images and an otherwise emptied /tmp. A failed ASSERT in
// SetUp keeps the test body from running.
class DirectLoadRun : public testing::TestWithParam<DirectCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(SelectBoardProfile(), 0);
        std::error_code ec;
        // With the error code overload a directory that cannot be opened gives an empty loop, not
        // an exception.
        for (const auto& e : fs::directory_iterator("/tmp", ec)) {
            fs::remove_all(e.path(), ec);
        }
        // The three images are 6, 7 and 8 bytes long, so the -l value of a recorded write tells
        // which of them was measured.
        ASSERT_TRUE(testkit::WriteFile("/tmp/uImage", "kernel"));
        ASSERT_TRUE(testkit::WriteFile("/tmp/program.img", "program"));
        ASSERT_TRUE(testkit::WriteFile("/mnt/usb/uImage", "usbimage"));
    }
};

TEST_P(DirectLoadRun, WritesTheChosenImage) {
    const DirectCase& c = GetParam();
    UpdateParams p{};
    p.UpdateType = c.updateType;
    p.TransType = c.transType;
    p.RemoteAddr.Assign("10.0.0.2");
    if (c.localPath != nullptr) {
        p.PathFlag = 1;
        p.LocalPath.Assign(c.localPath);
    }
    if (c.usbImageSize != 0) {
        ASSERT_TRUE(testkit::WriteFile("/mnt/usb/uImage", std::string(c.usbImageSize, 'k')));
    }
    UpdateRun run;
    run.ServicesStopped = c.servicesStopped ? 1 : 0;
    ProgressRecorder sys;
    sys.shellResults = c.shellResults;
    sys.argvResults = c.argvResults;
    int result;
    std::vector<std::string> log;
    {
        testkit::LogCapture capture("/var/log/update.log");
        testkit::OutputCapture out;
        result = DirectLoad(run, &p);
        log = capture.Messages();
        CloseUpdateLog();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sys.events, c.events);
    size_t at = 0;
    for (const std::string& m : c.log) {
        while (at < log.size() && log[at] != m) {
            ++at;
        }
        ASSERT_LT(at, log.size()) << "missing or out of order: " << m;
        ++at;
    }
    // Nothing is reported after the last command: the file still holds
    // what it held then (and there is none without any command).
    std::optional<std::string> lastRate = c.rateAtEnd;
    if (!lastRate && !c.events.empty()) {
        lastRate = c.events.back().substr(c.events.back().rfind('@') + 1);
    }
    EXPECT_EQ(testkit::TryReadFile(kUpdateRatePath), lastRate);
}

INSTANTIATE_TEST_SUITE_P(Images, DirectLoadRun, testing::ValuesIn(Cases()), testkit::CaseName());

// A missing file gives -1, which stays distinct from the 0 of an empty one. This test has no
// fixture, so /tmp is not cleared for it.
TEST(FileSizeOf, SizeOrMinusOne) {
    ASSERT_TRUE(testkit::WriteFile("/tmp/sized", std::string(12345, 'x')));
    EXPECT_EQ(FileSizeOf("/tmp/sized"), 12345);
    EXPECT_EQ(FileSizeOf("/tmp/none"), -1);
}

}  // namespace
