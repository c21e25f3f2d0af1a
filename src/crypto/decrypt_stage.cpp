#include "crypto/decrypt_stage.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "flash/layout.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Writes one 192-byte record. Returns 0, or -1 after the short-write message.
int WriteKeyRecord(int fd, const char* keyFile, const char (&name)[kRecordNameSize],
                   const uint8_t (&factor)[kKeyFactorSize]) {
    uint8_t record[kKeyRecordSize];
    memcpy(record, name, kRecordNameSize);
    memcpy(record + kRecordNameSize, factor, kKeyFactorSize);
    ssize_t n = write(fd, record, sizeof record);
    explicit_bzero(record, sizeof record);
    if (n != static_cast<ssize_t>(sizeof record)) {
        UPDATE_Print("write file %s failed! ulWriteLen = %ld \n", keyFile, static_cast<long>(n));
        return kFailed;
    }
    return 0;
}

void* RunDecryptJob(void* arg) {
    DecryptJob* job = static_cast<DecryptJob*>(arg);
    // Nothing may leave a thread's start routine: out of memory (quoting
    // the path) fails the job with the code of a failed allocation.
    try {
        CommandBuf cmd;
        job->Result =
            FormatDecryptCommand(*job, cmd) != 0 ? kFailed : CurrentSystem().RunShell(cmd);
    } catch (const std::bad_alloc&) {
        job->Result = kNoMemory;
    }
    if (job->Result != 0) {
        UPDATE_LogPrint("update decrypt %s failed!\n", job->FileName);
    }
    return nullptr;
}

// The key material of one stage, wiped however the stage ends.
struct KeyBuffer {
    KeyFactor bytes;
    // A compiler may drop a memset of an object about to die, but not explicit_bzero.
    ~KeyBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// The key-factor file, removed however the stage ends once it was created.
class KeyFactorFile {
public:
    explicit KeyFactorFile(std::string path) : path_(std::move(path)) {}
    ~KeyFactorFile() {
        fd_.Reset();
        if (created_) {
            unlink(path_.c_str());
        }
    }
    // Created afresh for the owner alone: a file or link left at the path is
    // removed first, so the keys reach no other file.
    bool Create() {
        fd_.Reset(OpenFreshFile(path_.c_str(), 0600));
        created_ = fd_.ok();
        return created_;
    }
    int fd() const { return fd_.get(); }
    void Close() { fd_.Reset(); }

private:
    std::string path_;
    UniqueFd fd_;
    bool created_ = false;
};

struct StageIndexes {
    int Uboot;
    int Kernel;
    int Program;
};

// The layout the six jobs need. Returns 0, or -1 after its message.
int CheckLayout(std::span<const SubImageRegion> table, const StageIndexes& ix) {
    const struct {
        const char* what;
        int index;
    } needed[] = {{"boot loader", ix.Uboot}, {"kernel", ix.Kernel}, {"program", ix.Program}};
    for (const auto& n : needed) {
        if (n.index < 0 || static_cast<size_t>(n.index) >= table.size()) {
            UPDATE_LogPrint("encrypted package has no %s sub-image (index %d, %u sub-images).\n",
                            n.what, n.index, static_cast<unsigned>(table.size()));
            return kFailed;
        }
        // To the tool a length of 0 means "to the end of the file".
        if (table[static_cast<size_t>(n.index)].FileLength == 0) {
            UPDATE_LogPrint("encrypted package: the %s sub-image (index %d) is empty.\n", n.what,
                            n.index);
            return kFailed;
        }
    }
    if (!(ix.Uboot < ix.Kernel && ix.Kernel < ix.Program)) {
        UPDATE_LogPrint(
            "encrypted package: boot loader, kernel and program sub-images are not in that "
            "order (%d, %d, %d).\n",
            ix.Uboot, ix.Kernel, ix.Program);
        return kFailed;
    }
    const uint32_t programLength = table[static_cast<size_t>(ix.Program)].FileLength;
    if (programLength / kGroupSpan < static_cast<uint32_t>(kProgramParts)) {
        UPDATE_LogPrint(
            "encrypted package: the program sub-image holds %u bytes, fewer than %d groups of "
            "%u.\n",
            programLength, kProgramParts, kGroupSpan);
        return kFailed;
    }
    return 0;
}

void FillJob(DecryptJob* job, const char* package, const SubImageRegion& region,
             const std::string& keyFile, int k) {
    job->Package = package;
    // Copies the whole field, so region.FileName must point to 128 readable bytes. A name filling
    // all 128 loses its last character to the NUL.
    memcpy(job->FileName, region.FileName, kRecordNameSize);
    job->FileName[kRecordNameSize - 1] = '\0';
    job->FileLength = region.FileLength;
    job->FileOffset = region.FileOffset;
    job->KeyFile.Assign(keyFile);
    // Skips the earlier records and this record's own name: job 2 finds its factor at 2 * 192 +
    // 128 = 512.
    job->KeyOffset = static_cast<uint32_t>(k * kKeyRecordSize + kRecordNameSize);
}

}  // namespace

void SplitDecryptParts(const SubImageRegion& entry, SubImageRegion (&parts)[kProgramParts]) {
    const uint32_t groups = entry.FileLength / kGroupSpan;
    uint32_t offset = entry.FileOffset;
    for (int i = 0; i < kProgramParts; ++i) {
        // 2800 bytes hold 10 groups, shared as 3, 3, 2 and 2, so the parts start 0, 816, 1632 and
        // 2176 bytes into the entry and the last 80 bytes fall in no part.
        const uint32_t share = groups / kProgramParts +
                               (static_cast<uint32_t>(i) < groups % kProgramParts ? 1 : 0);
        parts[i] = SubImageRegion{entry.FileName, share * kGroupSpan, offset};
        offset += share * kGroupSpan;
    }
}

int WriteProgramKeyFactors(int fd, const KeyFactor& keyBuffer,
                           const DecryptJob* const (&parts)[kProgramParts]) {
    KeyBuffer record;
    memcpy(record.bytes, keyBuffer, kKeyFactorSize);
    WorkingKey key;
    FoldKeyFactor(keyBuffer, key);
    int ret = 0;
    // Zeroed because all 128 bytes go to the file. The cut at 121 characters leaves room for the
    // six of the suffix and the NUL.
    char name[kRecordNameSize] = {};
    for (int p = 0; p < kProgramParts && ret == 0; ++p) {
        // A long name gives way to the part suffix, which tells the parts apart.
        snprintf(name, sizeof name, "%.*s-part%d", static_cast<int>(sizeof name - 7),
                 parts[p]->FileName, p);
        ret = WriteKeyRecord(fd, kKeyFactorPath, name, record.bytes);
        // Moves the key past this part's blocks, so the next part starts where this one ends. With
        // shares of 3, 3, 2 and 2 groups, parts 1 to 3 get the key after 3, 6 and 8 advances.
        AdvanceWorkingKeyBy(key, parts[p]->FileLength / kGroupSpan);
        // Folds back to the key itself: byte i XOR zero.
        memset(record.bytes, 0, kKeyFactorSize);
        memcpy(record.bytes, key, sizeof key);
    }
    explicit_bzero(key, sizeof key);
    return ret;
}

int FormatDecryptCommand(const DecryptJob& job, CommandBuf& cmd) {
    // Through the shell, as every external program; the paths are quoted.
    return FormatCommand(cmd, sizeof cmd, "%s aes_decrypt -f %s -s %lu -L %lu -S %u -K %s -p %lu",
                         kDecryptToolProgram, ShellQuote(job.Package).c_str(),
                         static_cast<unsigned long>(job.FileOffset),
                         static_cast<unsigned long>(job.FileLength), kSampleStride,
                         ShellQuote(job.KeyFile.c_str()).c_str(),
                         static_cast<unsigned long>(job.KeyOffset));
}

int RemoveKeyFactorFile() {
    const std::string path = CurrentSystem().Path(kKeyFactorPath);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        UPDATE_LogPrint("remove %s failed: %s\n", kKeyFactorPath, strerror(errno));
        return kFailed;
    }
    return 0;
}

int DecryptPackage(const char* package, std::span<const SubImageRegion> table,
                   const char* keySeed) {
    const BoardProfile& profile = ActiveProfile();
    const StageIndexes ix{profile.Slots[kSlotUboot].ItemIndex,
                          profile.Slots[kSlotKernel].ItemIndex,
                          profile.Slots[kSlotProgram].ItemIndex};
    if (CheckLayout(table, ix) != 0) {
        return kFailed;
    }

    KeyBuffer keyBuffer;
    BuildKeyBuffer(keySeed, keyBuffer.bytes);

    const std::string keyPath = CurrentSystem().Path(kKeyFactorPath);
    KeyFactorFile keyFile(keyPath);
    if (!keyFile.Create()) {
        UPDATE_Print("open file %s failed! \n", kKeyFactorPath);
        return kFailed;
    }

    DecryptJob jobs[kDecryptJobs];
    int k = 0;
    for (size_t j = 0; j < table.size(); ++j) {
        const int index = static_cast<int>(j);
        if (index == ix.Uboot || index == ix.Kernel) {
            FillJob(&jobs[k], package, table[j], keyPath, k);
            if (WriteKeyRecord(keyFile.fd(), kKeyFactorPath, jobs[k].FileName, keyBuffer.bytes) !=
                0) {
                return kFailed;
            }
            ++k;
        } else if (index == ix.Program) {
            SubImageRegion parts[kProgramParts];
            SplitDecryptParts(table[j], parts);
            const DecryptJob* partJobs[kProgramParts];
            for (int p = 0; p < kProgramParts; ++p) {
                FillJob(&jobs[k + p], package, parts[p], keyPath, k + p);
                partJobs[p] = &jobs[k + p];
            }
            if (WriteProgramKeyFactors(keyFile.fd(), keyBuffer.bytes, partJobs) != 0) {
                return kFailed;
            }
            k += kProgramParts;
        }
    }
    keyFile.Close();

    pthread_t threads[kDecryptJobs];
    int started = 0;
    int startError = 0;
    for (; started < kDecryptJobs; ++started) {
        UPDATE_LogPrint("To decrypt -f %s \n", jobs[started].FileName);
        startError = pthread_create(&threads[started], nullptr, RunDecryptJob, &jobs[started]);
        if (startError != 0) {
            break;
        }
    }
    for (int t = 0; t < started; ++t) {
        pthread_join(threads[t], nullptr);
    }
    if (startError != 0) {
        // pthread_create's error number, no result code: the caller is told
        // why the jobs could not all start.
        return startError;
    }
    // A failed job leaves encrypted bytes in the package: they must not
    // reach the flash.
    for (const DecryptJob& job : jobs) {
        if (job.Result != 0) {
            return kFailed;
        }
    }
    return 0;
}
