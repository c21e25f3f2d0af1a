// A package from outside: the head and compatibility list as the run reads
// them, the sub-image table, each sub-image copied out, the split for the
// decryption stage and the removal of the encryption marker.
#include <algorithm>
#include <cstring>
#include <string>

#include "acquire/transfer.h"
#include "cmdline/params.h"
#include "common/run_status.h"
#include "fuzz_support.h"
#include "package/package.h"
#include "package/signature.h"
#include "system_double.h"

namespace {

uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t p = at + i;
        v |= static_cast<uint32_t>(p < bytes.size() ? static_cast<uint8_t>(bytes[p]) : 0) << (8 * i);
    }
    return v;
}

void CheckHeadRead(const fuzz::MemoryFile& pkg, const std::string& input) {
    char head[kHeadSize];
    char compat[kCompatSize];
    uint8_t digSig[kDigSigBufSize] = {};
    memset(head, 'Z', sizeof head);
    memset(compat, 'Z', sizeof compat);
    UpdateParams params{};
    params.TransType = TRANS_LOCAL;
    params.UpdateType = 0x083;
    UpdateRun run;
    const int ret = GetImageHead(run, params, pkg.Path(), head, compat, digSig);
    FUZZ_CHECK(ret == 0);
    // The blocks hold the file's bytes where it has them, the caller's
    // elsewhere; no signature is read without a key.
    for (size_t i = 0; i < kHeadSize; ++i) {
        FUZZ_CHECK(head[i] == (i < input.size() ? input[i] : 'Z'));
    }
    for (size_t i = 0; i < kCompatSize; ++i) {
        const size_t at = kCompatOffset + i;
        FUZZ_CHECK(compat[i] == (at < input.size() ? input[at] : 'Z'));
    }
    for (uint8_t b : digSig) {
        FUZZ_CHECK(b == 0);
    }
}

void CheckCopy(const fuzz::MemoryFile& pkg, const std::string& input,
               const UPDATE_FILE_INFO_S& entry) {
    fuzz::DiskFile out("");
    const int ret = UPDATE_GetBinFile(pkg.Path(), entry.FileOffset, entry.FileLength, out.Path());
    if (entry.FileOffset > static_cast<uint32_t>(INT32_MAX)) {
        FUZZ_CHECK(ret == -4);
        return;
    }
    FUZZ_CHECK(ret == 0);
    // Exactly the sub-image's bytes inside the file, never more.
    const std::string got = out.Content();
    const std::string want =
        entry.FileOffset < input.size() ? input.substr(entry.FileOffset, entry.FileLength) : "";
    FUZZ_CHECK(got == want);
}

void CheckSplit(const UPDATE_FILE_INFO_S& entry) {
    UPDATE_FILE_INFO_S pieces[kDecryptPieces];
    UPDATE_SplitDecryptParts(entry, pieces);
    const uint32_t units = entry.FileLength / kDecryptUnit;
    uint64_t at = entry.FileOffset;
    uint64_t total = 0;
    for (int i = 0; i < kDecryptPieces; ++i) {
        const UPDATE_FILE_INFO_S& p = pieces[i];
        FUZZ_CHECK(p.FileOffset == static_cast<uint32_t>(at));
        FUZZ_CHECK(p.FileLength % kDecryptUnit == 0);
        const uint32_t share = units / 4 + (static_cast<uint32_t>(i) < units % 4 ? 1 : 0);
        FUZZ_CHECK(p.FileLength == share * kDecryptUnit);
        FUZZ_CHECK(fuzz::Terminated(p.FileName));
        FUZZ_CHECK(strcmp(p.FileName, entry.FileName) == 0);
        at += p.FileLength;
        total += p.FileLength;
    }
    // Inside the sub-image, whole units only.
    FUZZ_CHECK(total <= entry.FileLength);
    FUZZ_CHECK(entry.FileLength - total < kDecryptUnit);
}

void CheckTable(const fuzz::MemoryFile& pkg, const std::string& input) {
    FileTable table = UPDATE_GetFileStruct(pkg.Path());
    const uint32_t rawCount = Le32(input, kCountOffset);
    if (!table) {
        // Refused only for a count that is missing, zero or above 14.
        FUZZ_CHECK(input.size() < kCountOffset + 4 || rawCount == 0 || rawCount > kMaxSubImages);
        FUZZ_CHECK(table.Count() == 0);
        return;
    }
    // At most 14 entries, each as the file gives it; the rest stay zero.
    const uint32_t count = table.Count();
    FUZZ_CHECK(input.size() >= kCountOffset + 4);
    FUZZ_CHECK(count == rawCount && count >= 1 && count <= kMaxSubImages);
    for (uint32_t i = 0; i < kMaxSubImages; ++i) {
        const UPDATE_FILE_INFO_S& e = table[i];
        FUZZ_CHECK(fuzz::Terminated(e.FileName));
        const size_t at = kTableOffset + i * kFileInfoSize;
        if (i >= count || at >= input.size()) {
            FUZZ_CHECK(e.FileLength == 0 && e.FileOffset == 0 && e.FlashOffset == 0 &&
                       e.FileName[0] == '\0');
            continue;
        }
        FUZZ_CHECK(e.FileLength == Le32(input, at + 128));
        FUZZ_CHECK(e.FileOffset == Le32(input, at + 132));
        FUZZ_CHECK(e.FlashOffset == Le32(input, at + 136));
        CheckCopy(pkg, input, e);
        CheckSplit(e);
    }
    // An index from a board profile outside the table reads as empty.
    FUZZ_CHECK(SubImageAt(table, static_cast<int>(kMaxSubImages)).FileLength == 0);
    FUZZ_CHECK(SubImageAt(table, -1).FileLength == 0);
}

void CheckMarkerRemoval(const std::string& input) {
    fuzz::MemoryFile pkg(input);
    const int ret = UPDATE_DelEncryptFlag(pkg.Path());
    const std::string after = pkg.Content();
    if (ret != 0) {
        FUZZ_CHECK(after == input);
        return;
    }
    // Only bytes of the head change, and only to zeros.
    FUZZ_CHECK(after.size() >= input.size() && after.size() <= std::max(input.size(), kHeadSize));
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        const bool same = i < input.size() && after[i] == input[i];
        if (!same) {
            FUZZ_CHECK(i < kHeadSize && after[i] == '\0');
            ++changed;
        }
    }
    FUZZ_CHECK(changed <= 16);
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No key on this system: the public-key operation has a harness of its own.
    testsupport::MovedPaths paths({{kPubKeyPath, "/nonexistent/.pub_key"}});
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::MemoryFile pkg(input);
    CheckHeadRead(pkg, input);
    CheckTable(pkg, input);
    CheckMarkerRemoval(input);
    // The same table with a count around the limit (from the input's last
    // byte): the boundaries of the count come up with every input, not only
    // when a mutation happens to hit the count field.
    if (input.size() >= kCountOffset + 4) {
        std::string near = input;
        near[kCountOffset] = static_cast<char>(data[size - 1] % (kMaxSubImages + 3));
        near[kCountOffset + 1] = near[kCountOffset + 2] = near[kCountOffset + 3] = '\0';
        fuzz::MemoryFile nearPkg(near);
        CheckTable(nearPkg, near);
    }
    return 0;
}
