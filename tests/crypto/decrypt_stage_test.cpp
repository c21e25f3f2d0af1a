// The decryption stage on the device: its six tool processes are this test
// program, started as /tmp/busybox aes_decrypt (see main below).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/aes_decrypt.h"
#include "crypto/decrypt_stage.h"
#include "encrypt_peer.h"
#include "flash/layout.h"
#include "system_double.h"
#include "testkit/capture.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/random_bytes.h"

namespace {

namespace fs = std::filesystem;
using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::WriteFile;

// Command() and the console checks below spell this path out again, so a change here has to be
// made there too.
constexpr char kPackage[] = "/tmp/Program.bin";

// The device's runner, with every command and the key-factor file's size
// and mode at that moment recorded; a command with a chosen text fails
// without running.
class ObservedSystem : public testsupport::ScopedSystem {
public:
    // One command and the key-factor file as it stood just before that command ran. A size of -1
    // with mode 0 means that no file could be found at the path.
    struct Call {
        std::string command;
        off_t keyFileSize = -1;
        mode_t keyFileMode = 0;
        std::string keyFile;
    };

    std::string failing;  // commands containing this text fail with 3

    int RunShell(const char* command) override {
        {
            // Jobs run at the same time and may enter here together. The lock covers the recording
            // alone and is released before the command starts, so the jobs still overlap while
            // they work.
            std::lock_guard<std::mutex> lock(mutex_);
            Call c;
            c.command = command;
            struct stat st {};
            // The file is read here because it exists only while the stage runs: by the time
            // DecryptPackage returns it has been removed and a test could no longer look at it.
            if (stat(kKeyFactorPath, &st) == 0) {
                c.keyFileSize = st.st_size;
                // The mask drops the file type bits and keeps the permissions, so a test can
                // compare with plain 0600.
                c.keyFileMode = st.st_mode & 07777;
                c.keyFile = ReadFile(kKeyFactorPath);
            }
            calls_.push_back(c);
        }
        // The empty check is needed because strstr finds an empty text in every command, which
        // would fail them all. The field is read outside the lock, so a test has to set it before
        // it starts the stage.
        if (!failing.empty() && strstr(command, failing.c_str()) != nullptr) {
            return 3;
        }
        return System::RunShell(command);
    }

    // Returns a copy made under the lock, which the caller can walk without holding it.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// One sub-image of the test package. SetUp lays the entries out one after another and encrypts
// those with the flag set; the others must come through the stage unchanged.
struct Layout {
    const char* name;
    uint32_t length;
    bool encrypted;
};

// Table indexes 0..5 of the built-in profile: boot loader 0, configuration 2,
// kernel 3, program 4. The program's 23 groups do not split evenly (6, 6, 6,
// 5), and 100 bytes follow its last group.
const Layout kLayout[] = {
    {"uboot.bin", 3000, true},       {"tail.bin", 700, false},
    {"config.bin", 500, false},      {"uImage.bin", 5000, true},
    {"program.img", 23 * 272 + 100, true}, {"after.bin", 1000, false},
};

// SetUp encrypts with keys derived from this text and the tests hand the same text to
// DecryptPackage, so both sides reach the same keys. KeyWindows also searches for pieces of it in
// the output.
constexpr char kSeed[] = "KQLTV700R015B05B0131P05secret-Key-Text-01";

// Builds a package on disk with its plain and encrypted bytes kept in memory. Each test runs
// DecryptPackage on the file and compares the result with one or the other.
class StageTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SelectBoardProfile(), 0);
        fs::remove(kPackage);
        // Tests below put a symlink or a directory at this path, and an aborted run can leave
        // either behind. remove_all clears both, and takes away a symlink without touching its
        // target.
        fs::remove_all(kKeyFactorPath);
        fs::create_directories("/var/tmp");
        InstallSelfAsDecryptTool();

        // The leading 4096 bytes belong to no sub-image, so the first one does not start at 0 and
        // a job that ignored its offset would show. The offsets become 4096, 7096, 7796, 8296,
        // 13296 and 19652.
        plain_ = RandomBytes(4096, 1);
        BuildKeyBuffer(kSeed, keyBuffer_);
        for (size_t i = 0; i < std::size(kLayout); ++i) {
            const Layout& l = kLayout[i];
            // The zeroed buffer pads the name with NULs to the full record width, and all of it
            // goes into names_, padding included.
            char name[kRecordNameSize] = {};
            snprintf(name, sizeof name, "%s", l.name);
            names_.emplace_back(name, sizeof name);
            // The offset is the size of plain_ before this sub-image is appended, so the push must
            // come before the line that adds the bytes. The name pointer stays null until names_
            // is complete.
            table_.push_back({nullptr, l.length, static_cast<uint32_t>(plain_.size())});
            plain_ += RandomBytes(l.length, static_cast<uint32_t>(10 + i));
        }
        // The pointers are taken in a second pass because names_ may move its strings while it
        // grows, which would leave earlier pointers dangling.
        for (size_t i = 0; i < table_.size(); ++i) {
            table_[i].FileName = names_[i].data();
        }
        encrypted_ = plain_;
        for (size_t i = 0; i < std::size(kLayout); ++i) {
            if (kLayout[i].encrypted) {
                // Each sub-image starts again from the freshly folded key. Within one sub-image
                // the key runs on from group to group, so the program is encrypted as a single run
                // although the stage decrypts it in four parts.
                WorkingKey key;
                FoldKeyFactor(keyBuffer_, key);
                EncryptRegion(encrypted_, table_[i].FileOffset, table_[i].FileLength,
                              kSampleStride, key);
            }
        }
        // If encryption changed nothing, the tests that expect plain bytes would pass without any
        // decryption.
        ASSERT_NE(encrypted_, plain_);
        WriteFile(kPackage, encrypted_);
        log_ = std::make_unique<testkit::LogCapture>(kUpdateLogPath);
    }

    // Every stretch of 4 bytes of the key material: seed text, key buffer
    // and the working keys at the program part boundaries.
    std::vector<std::string> KeyWindows() const {
        std::vector<std::string> material = {kSeed, FactorBytes(keyBuffer_)};
        WorkingKey key;
        FoldKeyFactor(keyBuffer_, key);
        material.emplace_back(reinterpret_cast<const char*>(key), sizeof key);
        // The key is taken after 6, 12 and 18 steps (g = 5, 11, 17), which is where the second,
        // third and fourth program parts begin.
        for (int g = 0; g < 18; ++g) {
            AdvanceWorkingKey(key);
            if (g % 6 == 5) {
                material.emplace_back(reinterpret_cast<const char*>(key), sizeof key);
            }
        }
        std::vector<std::string> windows;
        for (const std::string& m : material) {
            // Written as i + 4 <= size so that nothing underflows for a short text. A piece of 64
            // bytes gives 61 overlapping windows.
            for (size_t i = 0; i + 4 <= m.size(); ++i) {
                windows.push_back(m.substr(i, 4));
            }
        }
        return windows;
    }

    // Stops at the first hit, so a leak gives one failure and not one for each window it contains.
    void ExpectNoKeyMaterial(const std::string& what, const std::string& text) const {
        for (const std::string& w : KeyWindows()) {
            if (text.find(w) != std::string::npos) {
                ADD_FAILURE() << what << " holds key material: " << testing::PrintToString(w);
                return;
            }
        }
    }

    // The exact command expected for a job. Each key record takes 192 bytes, a 128-byte name and
    // then the 64-byte factor, and -p points at the factor: 128 for job 0, 1088 for job 5.
    static std::string Command(uint32_t offset, uint32_t length, int job) {
        return "/tmp/busybox aes_decrypt -f '/tmp/Program.bin' -s " + std::to_string(offset) +
               " -L " + std::to_string(length) + " -S 17 -K '/var/tmp/update_keyfac' -p " +
               std::to_string(192 * job + 128);
    }

    std::string plain_;
    std::string encrypted_;
    KeyFactor keyBuffer_;
    // Owns the characters that table_ points to, so it must not change once SetUp has filled in
    // the pointers.
    std::vector<std::string> names_;
    std::vector<SubImageRegion> table_;
    std::unique_ptr<testkit::LogCapture> log_;
};

// Follows one successful run from end to end: the package bytes, the commands, the key-factor
// file, the console, the tools' own command lines, and the absence of key material in what was
// printed or logged.
TEST_F(StageTest, RestoresThePlainSubImages) {
    // Whatever was at the key-factor path is replaced, not written through.
    WriteFile("/tmp/victim", "v");
    fs::create_symlink("/tmp/victim", kKeyFactorPath);
    ObservedSystem sys;
    const std::string cmdlines = "/tmp/tool-cmdlines";
    // The tools append to the record, so lines from an earlier run would be counted along with the
    // new ones.
    fs::remove(cmdlines);
    setenv(kToolCmdlineRecord, cmdlines.c_str(), 1);

    testkit::OutputCapture capture;
    const int ret = DecryptPackage(kPackage, table_, kSeed);
    capture.Stop();
    const std::string console = capture.Out();

    EXPECT_EQ(ret, 0);
    const std::string got = ReadFile(kPackage);
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 20000 binary bytes.
    EXPECT_TRUE(got == plain_) << "the package differs from the plain bytes";
    // symlink_status looks at the path itself. Plain exists would follow a link left behind and
    // judge its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kKeyFactorPath)));
    EXPECT_EQ(ReadFile("/tmp/victim"), "v");

    // Program parts of 6, 6, 6 and 5 groups.
    const uint32_t prog = table_[4].FileOffset;
    // The program starts at 13296 and a full part is 6 * 272 = 1632 bytes, so the parts start at
    // 13296, 14928, 16560 and 18192. The last ends at 19552; the 100 bytes after it are in no job
    // because they were never encrypted.
    std::vector<std::string> expected = {
        Command(table_[0].FileOffset, 3000, 0),
        Command(table_[3].FileOffset, 5000, 1),
        Command(prog, 6 * 272, 2),
        Command(prog + 6 * 272, 6 * 272, 3),
        Command(prog + 12 * 272, 6 * 272, 4),
        Command(prog + 18 * 272, 5 * 272, 5),
    };
    std::vector<ObservedSystem::Call> calls = sys.Calls();
    std::vector<std::string> commands;
    for (const ObservedSystem::Call& c : calls) {
        commands.push_back(c.command);
        // Six records, for the owner alone, while every job runs.
        EXPECT_EQ(c.keyFileSize, 1152);
        EXPECT_EQ(c.keyFileMode, 0600u);
        // This one has to stop the test, since substr throws when it starts beyond the end of a
        // shorter file.
        ASSERT_EQ(c.keyFile.size(), 1152u);
        const char* names[] = {"uboot.bin", "uImage.bin", "program.img-part0",
                               "program.img-part1", "program.img-part2", "program.img-part3"};
        for (int r = 0; r < 6; ++r) {
            EXPECT_EQ(c.keyFile.substr(192 * r, 128), std::string(names[r]) +
                                                          std::string(128 - strlen(names[r]), '\0'));
        }
        // Only the first record is compared with the key buffer itself.
        EXPECT_EQ(c.keyFile.substr(128, 64), FactorBytes(keyBuffer_));
    }
    // Jobs reach the runner in no fixed order, so both lists are sorted before they are compared.
    std::sort(commands.begin(), commands.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(commands, expected);

    // The stage's own lines in job order, then the tools' in any order.
    const char* order[] = {"uboot.bin", "uImage.bin", "program.img", "program.img",
                           "program.img", "program.img"};
    // Each search starts behind the previous match. That checks the order, and makes the four
    // equal program lines count as four separate ones.
    size_t at = 0;
    for (const char* name : order) {
        const std::string line = std::string("To decrypt -f ") + name + " \n";
        at = console.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in " << console;
        at += line.size();
    }
    size_t done = 0;
    for (size_t p = console.find("File /tmp/Program.bin dec completed."); p != std::string::npos;
         p = console.find("File /tmp/Program.bin dec completed.", p + 1)) {
        ++done;
    }
    EXPECT_EQ(done, 6u) << console;

    // The six tool processes as /proc showed them while they ran: the
    // command's words, nothing else.
    unsetenv(kToolCmdlineRecord);
    std::vector<std::string> running = RecordedCmdlines(cmdlines);
    ASSERT_EQ(running.size(), 6u);
    std::vector<std::string> expectedArgv;
    for (const std::string& c : expected) {
        // Turns the shell command into what /proc shows: the quotes go, as the shell removes them,
        // and each space becomes the NUL that ends a word. The leading space is kept so that the
        // result starts with the NUL before the tool name.
        std::string argv = c.substr(c.find(" aes_decrypt"));
        argv.erase(std::remove(argv.begin(), argv.end(), '\''), argv.end());
        std::replace(argv.begin(), argv.end(), ' ', '\0');
        expectedArgv.push_back(argv + '\0');
    }
    // The whole line is searched for key material before it is cut. The search text is built with
    // an explicit length of 13 because it holds NULs at both ends, where a plain literal would
    // stop at once.
    for (std::string& r : running) {
        ExpectNoKeyMaterial("a tool's /proc command line", r);
        // From the tool name on: before it stands the program's own path.
        r = r.substr(r.find(std::string("\0aes_decrypt\0", 13)));
    }
    std::sort(running.begin(), running.end());
    std::sort(expectedArgv.begin(), expectedArgv.end());
    EXPECT_EQ(running, expectedArgv);

    ExpectNoKeyMaterial("console", console);
    ExpectNoKeyMaterial("log", log_->Text());
    for (const std::string& c : commands) {
        ExpectNoKeyMaterial("command line", c);
    }
}

// The four parts decrypted at once give what one tool run over the whole
// program gives.
TEST_F(StageTest, PartsEqualOneRunOverTheProgram) {
    const std::string whole = "/tmp/whole.bin";
    const std::string keyFile = "/tmp/whole.key";
    WriteFile(whole, encrypted_);
    // This file is the bare factor with no name in front, hence -p 0 below.
    WriteFile(keyFile, FactorBytes(keyBuffer_), 0600);
    const std::string offset = std::to_string(table_[4].FileOffset);
    const std::string length = std::to_string(table_[4].FileLength);
    std::vector<std::string> args = {"aes_decrypt", "-f", whole, "-s", offset, "-L", length,
                                     "-S", "17", "-K", keyFile, "-p", "0"};
    // The pointers lead into the strings of args, which must stay unchanged until the tool has
    // returned.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    testkit::OutputCapture capture;
    // Called directly in this process, over all 6356 bytes in one run.
    EXPECT_EQ(AesDecryptMain(static_cast<int>(argv.size()), argv.data()), 0);
    const int ret = DecryptPackage(kPackage, table_, kSeed);
    capture.Stop();
    EXPECT_EQ(ret, 0);

    const std::string oneRun = ReadFile(whole).substr(table_[4].FileOffset, table_[4].FileLength);
    const std::string parts = ReadFile(kPackage).substr(table_[4].FileOffset, table_[4].FileLength);
    EXPECT_TRUE(oneRun == parts);
    EXPECT_TRUE(parts == plain_.substr(table_[4].FileOffset, table_[4].FileLength));
}

// A failed job leaves encrypted bytes: the stage fails, once all have ended.
TEST_F(StageTest, FailedJobFailsTheStage) {
    ObservedSystem sys;
    // The space at the end keeps the number from matching a longer one that begins with the same
    // digits. Here the text is "-s 8296 ", which only the kernel's job contains.
    sys.failing = "-s " + std::to_string(table_[3].FileOffset) + " ";

    testkit::OutputCapture capture;
    const int ret = DecryptPackage(kPackage, table_, kSeed);
    capture.Stop();
    const std::string console = capture.Out();

    EXPECT_EQ(ret, -1);
    EXPECT_NE(console.find("update decrypt uImage.bin failed!\n"), std::string::npos) << console;
    // All six were started although one failed.
    EXPECT_EQ(sys.Calls().size(), 6u);
    // The other jobs ran to their end; the kernel is still encrypted.
    const std::string got = ReadFile(kPackage);
    // The package is checked in three pieces: plain before the kernel, still encrypted in it,
    // plain after it.
    const SubImageRegion& kernel = table_[3];
    EXPECT_TRUE(got.substr(0, kernel.FileOffset) == plain_.substr(0, kernel.FileOffset));
    EXPECT_TRUE(got.substr(kernel.FileOffset, kernel.FileLength) ==
                encrypted_.substr(kernel.FileOffset, kernel.FileLength));
    const size_t after = kernel.FileOffset + kernel.FileLength;
    EXPECT_TRUE(got.substr(after) == plain_.substr(after));
    EXPECT_FALSE(fs::exists(kKeyFactorPath));
    EXPECT_NE(log_->Text().find("update decrypt uImage.bin failed!\n"),
              std::string::npos);
}

// A directory at the path is not replaced the way a symlink is, so opening the file fails. The
// stage must then give up before the first command and leave the package as it was.
TEST_F(StageTest, KeyFactorFileThatCannotBeCreated) {
    fs::create_directories(kKeyFactorPath);
    ObservedSystem sys;
    testkit::OutputCapture capture;
    const int ret = DecryptPackage(kPackage, table_, kSeed);
    capture.Stop();
    EXPECT_EQ(capture.Out(), "open file /var/tmp/update_keyfac failed! \n");
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(sys.Calls().empty());
    EXPECT_TRUE(ReadFile(kPackage) == encrypted_);
    fs::remove(kKeyFactorPath);
}

// Tables the six jobs cannot be made of: refused before any key is written
// or any job started.
struct RefusalCase {
    const char* name;
    // How many entries are kept from the front of the table: 4 cuts off the program at index 4, 0
    // leaves none.
    size_t tableSize;
    int emptied;  // entry whose length becomes 0, or -1
    // A new length for the program, or 0 to keep the one it has.
    uint32_t programLength;
    const char* message;
};

class StageRefusals : public StageTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(StageRefusals, RefusedBeforeAnything) {
    const RefusalCase& c = GetParam();
    // A copy, so the fixture's table stays whole. Its entries still point to the names held by the
    // fixture.
    std::vector<SubImageRegion> table(table_.begin(), table_.begin() + c.tableSize);
    if (c.emptied >= 0) {
        table[static_cast<size_t>(c.emptied)].FileLength = 0;
    }
    // Index 4 exists only in a table of at least five entries, so a case that cuts the table
    // shorter must leave this at 0.
    if (c.programLength != 0) {
        table[4].FileLength = c.programLength;
    }
    ObservedSystem sys;
    testkit::OutputCapture capture;
    const int ret = DecryptPackage(kPackage, table, kSeed);
    capture.Stop();
    EXPECT_EQ(capture.Out(), c.message);
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(sys.Calls().empty());
    EXPECT_FALSE(fs::exists(kKeyFactorPath));
    EXPECT_TRUE(ReadFile(kPackage) == encrypted_);
    EXPECT_NE(log_->Text().find(c.message), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Stage, StageRefusals,
    testing::ValuesIn(std::vector<RefusalCase>{
        {"NoProgram", 4, -1, 0,
         "encrypted package has no program sub-image (index 4, 4 sub-images).\n"},
        {"NoSubImages", 0, -1, 0,
         "encrypted package has no boot loader sub-image (index 0, 0 sub-images).\n"},
        {"EmptyKernel", 6, 3, 0, "encrypted package: the kernel sub-image (index 3) is empty.\n"},
        {"EmptyBootLoader", 6, 0, 0,
         "encrypted package: the boot loader sub-image (index 0) is empty.\n"},
        {"ProgramUnderFourGroups", 6, -1, 4 * 272 - 1,
         "encrypted package: the program sub-image holds 1087 bytes, fewer than 4 groups of "
         "272.\n"},
    }),
    testkit::CaseName());

}  // namespace

// Started as "/tmp/busybox aes_decrypt ..." by the stage, this program is
// the tool, as the updater's copy is on the device.
int main(int argc, char** argv) { return DecryptToolOrTestsMain(argc, argv); }
