// Installing runs with a process beside the updater that rewrites the
// package the moment the update log shows a check has ended: on the stick,
// in /tmp as a user who put the package there or made its name before the
// run, and by replacing the whole file between two steps. Each kind runs
// twenty times; every run installs the checked bytes or fails with a
// message, and no foreign byte reaches the flash, no foreign updater runs.
// A delegated run (a word this updater does not know) races the same way:
// the updater it starts is the one whose bytes were checked.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devroot.h"
#include "e2e_support.h"
#include "install_run.h"
#include "testkit/case_name.h"
#include "testkit/files.h"
#include "testkit/lines.h"
#include "testkit/process.h"

namespace {

// The words that start a program of this build on the test's side: none for
// a native build, the emulator and its options for a cross build.
std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    std::string word;
    for (const char ch : std::string(E2E_RACE_EMULATOR) + " ") {
        if (ch != ' ') {
            word += ch;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

using devroot::DeviceRoot;
using devroot::RunResult;
using namespace e2e;
using namespace e2einstall;

constexpr uid_t kUser = 1000;
constexpr int kRaces = 20;
// Runs at once: each waits mostly on the updater's own pauses.
constexpr int kAtOnce = 10;

// The updater a foreign package would bring: it marks that it ran and
// writes the kernel partition.
constexpr char kForeignUpdater[] =
    "#!/bin/sh\necho \"$0 $*\" > /tmp/foreign\n"
    "printf 'FOREIGN!FOREIGN!' | dd of=/dev/mtd4 conv=notrunc 2>/dev/null\necho done!\nexit 0\n";

std::string ForeignKernel() {
    std::string s;
    while (s.size() < 8192) {
        s += "FOREIGN!";
    }
    return s;
}

// A package's own updater as a script, padded to 16 MiB so that copying it
// out takes a while; the rewrite replaces its last command.
constexpr char kGenuineTail[] = "touch /tmp/genuine\nexit 0\n";
constexpr char kForeignTail[] = "touch /tmp/foreign\nexit 0\n";

std::string PaddedScript() {
    std::string s = "#!/bin/sh\n";
    const std::string line = "# " + std::string(61, 'x') + "\n";
    while (s.size() < 16 * 1024 * 1024) {
        s += line;
    }
    return s + kGenuineTail;
}

enum class Region {
    Updater,
    Kernel,
    ScriptTail,  // the package carries PaddedScript(); nothing writes the flash
};

struct RaceCase {
    const char* name;
    std::vector<std::string> words;  // the command line after /usr/sbin/update
    const char* package;             // where the package lies before the run
    uid_t packageOwner;              // its owner there
    bool userMadeTmpName;            // a user made /tmp/Program.bin (0666) first
    // What starts the rewrite: the count of "Count sha256 over!" lines, or
    // "closed:N", the Nth close of the target by a reader.
    const char* trigger;
    uid_t rewriter;
    const char* action;              // of race_rewriter
    const char* target;
    Region region;                   // what the rewrite replaces
    std::vector<std::string> success;  // console lines of an installing run
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

const RaceCase kRaceCases[] = {
    // The updater sub-image on the stick, right after the first stage's check.
    {"UpdaterOnStickAfterFirstCheck", {"-local", "/mnt/usb", "all", "-wait"},
     "/mnt/usb/Program.bin", 0, false, "1", 0, "patch", "mnt/usb/Program.bin", Region::Updater,
     {"update all success!"}},
    // A package a user put into /tmp: its kernel, after the second stage's check.
    {"UserPackageInTmpAfterSecondCheck", {"-local", "/tmp", "all", "-wait"}, "/tmp/Program.bin",
     kUser, false, "2", kUser, "replace", "tmp/Program.bin", Region::Kernel,
     {"update all success!"}},
    // The name /tmp/Program.bin made by a user before the run, kept open.
    {"UserMadeTmpNameAfterSecondCheck", {"-local", "/mnt/usb", "all", "-wait"},
     "/mnt/usb/Program.bin", 0, true, "2", kUser, "patch", "tmp/Program.bin", Region::Kernel,
     {"update all success!"}},
    // The package on the stick replaced during the All.bin step of "all config".
    {"StickReplacedBetweenSteps", {"-local", "/mnt/usb", "all", "config", "-wait"},
     "/mnt/usb/Program.bin", 0, false, "2", 0, "replace", "mnt/usb/Program.bin", Region::Updater,
     // The configuration step empties the runtime file system, by the
     // package's own updater.
     {"update all success!", "rm -rf /var/runtime/*.", "update config success!"}},
    // The delegated run keeps no log: the rewrite follows the fourth close of
    // the package (table, head, CRC, signature).
    {"DelegatedUpdaterOnStickAfterCheck", {"-local", "/mnt/usb", "program", "-newopt"},
     "/mnt/usb/Program.bin", 0, false, "closed:4", 0, "patch", "mnt/usb/Program.bin",
     Region::ScriptTail,
     {"Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/mnt/usb/' "
      "'program' '-newopt' -loop)"}},
};

struct Outcome {
    RunResult run;
    std::string rewriter;  // what the rewriter did
    bool foreignRan = false;
    bool genuineRan = false;
    std::string kernel, program, config;
};

// A partition after the run: untouched, erased, or the image and the rest erased.
bool Acceptable(const std::string& flash, const std::string& image) {
    return flash == std::string(kPartition, '\0') || flash == Erased(kPartition) ||
           flash == image + Erased(kPartition - image.size());
}

Outcome RaceOnce(const RaceCase& c, const std::string& package, size_t offset,
                 const std::string& rewrite, int n) {
    DeviceRoot root(std::string(c.name) + "-" + std::to_string(n));
    PrepareNandDevice(root);
    root.MakeFlash("/dev/mtd3", kPartition, 0x00);
    root.WriteFile(c.package, package);
    if (chown(root.HostPath(c.package).c_str(), c.packageOwner, c.packageOwner) != 0) {
        ADD_FAILURE() << "chown " << c.package;
    }
    if (c.userMadeTmpName) {
        root.WriteFile("/tmp/Program.bin", "", 0666);
        EXPECT_EQ(chown(root.HostPath("/tmp/Program.bin").c_str(), kUser, kUser), 0);
        EXPECT_EQ(chmod(root.HostPath("/tmp/Program.bin").c_str(), 0666), 0);
    }
    const std::string data = root.Dir() + "/rewrite.bin";
    testkit::WriteFile(data, rewrite);
    std::vector<std::string> argv = {"/usr/sbin/update"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());

    const bool byCloses = std::string(c.trigger).rfind("closed:", 0) == 0;
    Outcome o;
    {
        std::vector<std::string> words = EmulatorWords();
        for (const std::string& w :
             {std::string(E2E_RACE_REWRITER), root.HostPath("/"), std::string(c.trigger),
              std::to_string(c.rewriter), std::string(c.action), std::string(c.target),
              std::to_string(offset), data}) {
            words.push_back(w);
        }
        testkit::BackgroundProcess rewriter(words);
        if (byCloses) {
            // Every close counts: the run starts once the rewriter watches.
            for (int waited = 0; access((root.Dir() + "/rewriter.ready").c_str(), F_OK) != 0 && waited < 10000;
                 ++waited) {
                usleep(1000);
            }
        }
        o.run = root.Run(argv, WithShim());
        // A close during the run wakes it: it acts, if a moment later.
        for (int waited = 0; byCloses && rewriter.Alive() && waited < 5000; ++waited) {
            usleep(1000);
        }
        // The rewriter has acted by the end of the run, or never will.
    }
    o.rewriter = testkit::ReadFile(root.Dir() + "/rewriter.log");
    o.foreignRan = root.Exists("/tmp/foreign");
    o.genuineRan = root.Exists("/tmp/genuine");
    o.kernel = Flash(root, "/dev/mtd4");
    o.program = Flash(root, "/dev/mtd5");
    o.config = Flash(root, "/dev/mtd3");
    return o;
}

class InstallRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(InstallRace, InstallsTheCheckedBytesOrFails) {
    DEVROOT_SKIP_UNLESS_COPIES_START();
    const RaceCase& c = GetParam();
    DeviceRoot builder(std::string(c.name) + "-package");
    Images im;
    if (c.region == Region::ScriptTail) {
        im.updater = PaddedScript();
    }
    const std::string package = testkit::ReadFile(BuildPackage(builder, im, "race"));
    size_t offset = 0;
    std::string rewrite;
    if (c.region == Region::Kernel) {
        offset = package.find(im.kernel);
        rewrite = ForeignKernel();
    } else if (c.region == Region::ScriptTail) {
        offset = package.find(kGenuineTail);
        rewrite = kForeignTail;
    } else {
        offset = package.find(testkit::ReadFile(devroot::UpdateExecutable()));
        rewrite = kForeignUpdater;
    }
    ASSERT_NE(offset, std::string::npos);

    int installed = 0;
    for (int first = 0; first < kRaces; first += kAtOnce) {
        std::vector<std::future<Outcome>> runs;
        for (int n = first; n < first + kAtOnce && n < kRaces; ++n) {
            runs.push_back(std::async(std::launch::async, RaceOnce, std::cref(c),
                                      std::cref(package), offset,
                                      std::cref(rewrite), n));
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            const Outcome o = runs[i].get();
            SCOPED_TRACE("race " + std::to_string(first + static_cast<int>(i)));
            // The rewriter raced this run.
            EXPECT_FALSE(o.rewriter.empty()) << o.run.out;
            EXPECT_FALSE(o.foreignRan) << o.rewriter << o.run.out;
            for (const std::string* flash : {&o.kernel, &o.program, &o.config}) {
                EXPECT_EQ(flash->find("FOREIGN!"), std::string::npos) << o.rewriter << o.run.out;
            }
            EXPECT_TRUE(Acceptable(o.kernel, im.kernel)) << "kernel\n" << o.rewriter << o.run.out;
            EXPECT_TRUE(Acceptable(o.program, im.program)) << "program\n" << o.run.out;
            if (o.run.status == 0 && !o.run.reset && c.region == Region::ScriptTail) {
                ++installed;
                EXPECT_TRUE(o.genuineRan) << o.run.out;
                ExpectConsoleLines(o.run.out, c.success);
            } else if (o.run.status == 0 && !o.run.reset) {
                ++installed;
                EXPECT_TRUE(o.kernel == im.kernel + Erased(kPartition - im.kernel.size()));
                EXPECT_TRUE(o.program == im.program + Erased(kPartition - im.program.size()));
                ExpectConsoleLines(o.run.out, c.success);
            } else {
                ExpectConsoleLines(o.run.out, {"Update failed. System reboot soon..."});
            }
        }
    }
    // Refusing every run would be safe and useless: the checked bytes install.
    EXPECT_EQ(installed, kRaces);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InstallRace, ::testing::ValuesIn(kRaceCases),
                         testkit::CaseName());

}  // namespace
