#include "package/plain_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/file_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "package/crc.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// Record is stored as raw memory, so a changed layout of equal size would still read in full.
// Changing these bytes makes older records fail the comparison.
constexpr char kMagic[8] = {'P', 'L', 'A', 'I', 'N', 'P', 'K', '1'};

// The file state the record vouches for, and what was checked before.
struct Record {
    char Magic[sizeof kMagic];
    uint64_t Device;
    uint64_t Inode;
    int64_t Size;
    int64_t MtimeSec;
    int64_t MtimeNsec;
    uint32_t HeadCrc;
    uint32_t PlainCrc;
    uint8_t HeadDigSig[kDigSigBufSize];
    uint8_t PlainDigSig[kDigSigBufSize];
};

void Identify(const struct stat& st, Record& r) {
    r.Device = static_cast<uint64_t>(st.st_dev);
    r.Inode = static_cast<uint64_t>(st.st_ino);
    r.Size = static_cast<int64_t>(st.st_size);
    r.MtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    r.MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The nanoseconds tell apart two writes within the same second.
bool SameFile(const Record& a, const Record& b) {
    return a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size &&
           a.MtimeSec == b.MtimeSec && a.MtimeNsec == b.MtimeNsec;
}

std::string RecordPath() { return CurrentSystem().Path(kPlainRecordPath); }

}  // namespace

int RecordPlainPackage(const char* package, uint32_t headCrc, const uint8_t* digSig) {
    ForgetPlainPackage();
    Record r{};
    memcpy(r.Magic, kMagic, sizeof kMagic);
    r.HeadCrc = headCrc;
    if (digSig != nullptr) {
        memcpy(r.HeadDigSig, digSig, kDigestSize);
    }
    {
        UniqueFd fd(open(package, O_RDONLY | O_CLOEXEC));
        struct stat st {};
        PackageDigest digest{};
        if (!fd.ok() || fstat(fd.get(), &st) != 0 || UPDATE_CountCrc(fd.get(), &r.PlainCrc) != 0 ||
            UPDATE_CountSha256(fd.get(), digest, SigBlock::Blank) != 0) {
            UPDATE_LogPrint("record of the decrypted package failed.\n");
            return kFailed;
        }
        memcpy(r.PlainDigSig, digest, kDigestSize);
        Identify(st, r);
    }
    // Written under a temporary name and renamed: a reader sees a whole
    // record or none.
    const std::string path = RecordPath();
    const std::string temp = path + ".new";
    UniqueFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok() || fchmod(out.get(), 0600) != 0 || WriteFull(out.get(), &r, sizeof r) != 0 ||
        fsync(out.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        UPDATE_LogPrint("record of the decrypted package failed.\n");
        (void)unlink(temp.c_str());
        return kFailed;
    }
    UPDATE_LogOnly("decrypted package recorded, plain crc: %u.\n", r.PlainCrc);
    return 0;
}

// ref holds the caller's values from the start, so each early return means a comparison with the
// head.
CheckReference ReferenceForCheck(const char* package, uint32_t headCrc, const uint8_t* digSig) {
    CheckReference ref;
    ref.Crc = headCrc;
    if (digSig != nullptr) {
        memcpy(ref.DigSig, digSig, kDigSigBufSize);
    }
    Record r{};
    struct stat st {};
    {
        UniqueFd in(open(RecordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.ok() || ReadFull(in.get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r) ||
            stat(package, &st) != 0) {
            return ref;
        }
    }
    Record now{};
    Identify(st, now);
    // Without a digSig both sides are zeros here, as RecordPlainPackage leaves HeadDigSig zero for
    // null, so such a record can still match.
    if (memcmp(r.Magic, kMagic, sizeof kMagic) != 0 || !SameFile(r, now) || r.HeadCrc != headCrc ||
        memcmp(r.HeadDigSig, ref.DigSig, kDigestSize) != 0) {
        return ref;
    }
    UPDATE_LogOnly("package decrypted in place by an earlier step: checking its plain bytes.\n");
    ref.Crc = r.PlainCrc;
    memcpy(ref.DigSig, r.PlainDigSig, kDigSigBufSize);
    ref.Plain = true;
    return ref;
}

void ForgetPlainPackage() { (void)unlink(RecordPath().c_str()); }
