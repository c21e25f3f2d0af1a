#include "crypto/aes_decrypt.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "crypto/aes256.h"
#include "crypto/format.h"

namespace {

constexpr int kParaWords = 12;

// Regions are read and written in chunks of whole blocks or groups, never
// past the region: another process may be decrypting the next one.
constexpr size_t kChunkSize = 65536;
static_assert(kChunkSize % kAesBlockSize == 0);

// The sampled layout changes one byte in a stride: on a memory file system
// (where an update's package lies) a shared mapping of a window of whole
// groups lets it touch only those, where reading and writing chunks copies
// the whole region in and out. Windows keep the mapping small in a 32-bit
// address space.
constexpr int64_t kWindowSize = 16 << 20;

// Where a fault in a mapped window returns to. Process-wide, as signal
// dispositions are; set only while the tool's one thread stores into a
// window.
sigjmp_buf* g_windowFault = nullptr;

// Another process may cut the file short while a window of it is mapped:
// the access past the new end raises SIGBUS, which ends that window's work
// instead of the process.
void OnWindowFault(int /*sig*/) { siglongjmp(*g_windowFault, 1); }

// Decimal text as a signed 32-bit number; text that is no number gives 0.
int32_t ToNumber(const char* text) {
    return static_cast<int32_t>(strtoll(text, nullptr, 10));
}

// State of one run: the working key, the cipher context and the chunk.
// Key material is wiped when the run ends, whatever the path.
struct Decryptor {
    const char* path;
    int fd;
    WorkingKey key;
    AesContext ctx;
    uint8_t chunk[kChunkSize];

    ~Decryptor() {
        Aes256Clear(&ctx);
        explicit_bzero(key, sizeof key);
    }

    void DecryptBlock(uint8_t (&block)[kAesBlockSize]) {
        AdvanceWorkingKey(key);
        Aes256Init(&ctx, key);
        Aes256DecryptBlock(&ctx, block);
    }

    // The samples of one group in memory, gathered into a block, decrypted
    // and put back where they came from.
    void DecryptGroup(uint8_t* group, const uint64_t (&offsets)[kGroupSamples]) {
        uint8_t block[kAesBlockSize];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            block[j] = group[offsets[j]];
        }
        DecryptBlock(block);
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            group[offsets[j]] = block[j];
        }
    }

    int ReadFailed() {
        UPDATE_Print("read file %s failed! \n", path);
        return kFailed;
    }

    // Contiguous layout: the whole blocks of [start, end).
    int Contiguous(int64_t start, int64_t end) {
        for (int64_t pos = start; end - pos >= static_cast<int64_t>(kAesBlockSize);) {
            size_t want = static_cast<size_t>(end - pos) / kAesBlockSize * kAesBlockSize;
            want = want < kChunkSize ? want : kChunkSize;
            ssize_t got = ReadFullAt(fd, chunk, want, pos);
            if (got < 0) {
                return ReadFailed();
            }
            const size_t len = static_cast<size_t>(got) / kAesBlockSize * kAesBlockSize;
            if (len == 0) {
                break;
            }
            for (size_t b = 0; b < len; b += kAesBlockSize) {
                DecryptBlock(*reinterpret_cast<uint8_t(*)[kAesBlockSize]>(chunk + b));
            }
            ssize_t put = WriteFullAt(fd, chunk, len, pos);
            if (put != static_cast<ssize_t>(len)) {
                // The bytes of the first block that did not reach the file whole.
                long count = put < 0 ? -1L : static_cast<long>(put % kAesBlockSize);
                UPDATE_Print("write file %s failed! ulWriteLen = %ld \n", path, count);
                return kFailed;
            }
            pos += static_cast<int64_t>(len);
        }
        return 0;
    }

    // Sampled layout: the whole groups of 16 strides inside [start, end). A
    // group that does not lie whole inside the region is neither decrypted
    // nor read or written: its samples could lie in the next region.
    int Sampled(int64_t start, int64_t end, uint32_t stride) {
        uint64_t offsets[kGroupSamples];
        for (uint32_t j = 0; j < kGroupSamples; ++j) {
            offsets[j] = SamplePosition(j, stride);
        }
        const int64_t span = static_cast<int64_t>(stride) * kGroupSamples;
        if (span > static_cast<int64_t>(kChunkSize)) {
            return SampledBySample(start, end, span, offsets);
        }
        int64_t pos = start;
        if (OnMemoryFileSystem() && MayStoreUpTo(end)) {
            const int64_t windowGroups = kWindowSize / span;
            while (end - pos >= span) {
                int64_t groups = (end - pos) / span;
                groups = groups < windowGroups ? groups : windowGroups;
                const Mapped mapped = SampledMapped(pos, groups, span, offsets);
                if (mapped == Mapped::Faulted) {
                    return ReadFailed();
                }
                if (mapped == Mapped::NotUsed) {
                    break;
                }
                pos += groups * span;
            }
        }
        return SampledChunks(pos, end, span, offsets);
    }

    // Elsewhere the pages of a shared mapping fault again at their first
    // store, each through the file system, and chunks cost less.
    bool OnMemoryFileSystem() const {
        struct statfs fs {};
        if (fstatfs(fd, &fs) != 0) {
            return false;
        }
        const auto type = static_cast<unsigned long>(fs.f_type);
        return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
    }

    // Stores through a mapping cannot fail as a write past the process's
    // file size limit does: where the region reaches that far, the write
    // calls do the writing and report it.
    static bool MayStoreUpTo(int64_t end) {
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return false;
        }
        return limit.rlim_cur == RLIM_INFINITY ||
               static_cast<uint64_t>(end) <= static_cast<uint64_t>(limit.rlim_cur);
    }

    enum class Mapped { Done, NotUsed, Faulted };

    // The groups of [pos, pos + groups * span) through a shared mapping. Its
    // pages are all made present first, or it is not used (NotUsed: nothing
    // was changed); a memory file system maps them writable at once, and a
    // store into a present page of it fails no more than a write call into
    // it does. Faulted: the file was cut short meanwhile.
    Mapped SampledMapped(int64_t pos, int64_t groups, int64_t span,
                         const uint64_t (&offsets)[kGroupSamples]) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        if (page <= 0) {
            return Mapped::NotUsed;
        }
        const int64_t base = pos / page * page;
        const size_t len = static_cast<size_t>(pos + groups * span - base);
        void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
        if (map == MAP_FAILED) {
            return Mapped::NotUsed;
        }
        if (madvise(map, len, MADV_POPULATE_READ) != 0) {
            munmap(map, len);
            return Mapped::NotUsed;
        }
        const Mapped done =
            DecryptWindow(static_cast<uint8_t*>(map) + (pos - base), groups, span, offsets);
        munmap(map, len);
        return done;
    }

    // The groups of a mapped window; Faulted when a SIGBUS cut them short.
    Mapped DecryptWindow(uint8_t* first, int64_t groups, int64_t span,
                       const uint64_t (&offsets)[kGroupSamples]) {
        struct sigaction onFault {};
        onFault.sa_handler = OnWindowFault;
        sigemptyset(&onFault.sa_mask);
        struct sigaction previous {};
        if (sigaction(SIGBUS, &onFault, &previous) != 0) {
            return Mapped::NotUsed;
        }
        sigjmp_buf jump;
        g_windowFault = &jump;
        const bool whole = sigsetjmp(jump, 1) == 0;
        if (whole) {
            DecryptGroups(first, groups, span, offsets);
        }
        g_windowFault = nullptr;
        (void)sigaction(SIGBUS, &previous, nullptr);
        return whole ? Mapped::Done : Mapped::Faulted;
    }

    void DecryptGroups(uint8_t* first, int64_t groups, int64_t span,
                       const uint64_t (&offsets)[kGroupSamples]) {
        uint8_t* group = first;
        for (int64_t g = 0; g < groups; ++g, group += span) {
            DecryptGroup(group, offsets);
        }
    }

    // The groups of [start, end) read and written back in chunks.
    int SampledChunks(int64_t start, int64_t end, int64_t span,
                      const uint64_t (&offsets)[kGroupSamples]) {
        const size_t perChunk = kChunkSize / static_cast<size_t>(span);
        for (int64_t pos = start; end - pos >= span;) {
            size_t groups = static_cast<size_t>((end - pos) / span);
            groups = groups < perChunk ? groups : perChunk;
            ssize_t got = ReadFullAt(fd, chunk, groups * static_cast<size_t>(span), pos);
            if (got < 0) {
                return ReadFailed();
            }
            groups = static_cast<size_t>(got / span);
            if (groups == 0) {
                break;
            }
            for (size_t g = 0; g < groups; ++g) {
                DecryptGroup(chunk + g * static_cast<size_t>(span), offsets);
            }
            const size_t len = groups * static_cast<size_t>(span);
            ssize_t put = WriteFullAt(fd, chunk, len, pos);
            if (put != static_cast<ssize_t>(len)) {
                // The samples of the first group that did not reach the file whole.
                long count = -1;
                if (put >= 0) {
                    const uint64_t into = static_cast<uint64_t>(put % span);
                    count = 0;
                    while (count < static_cast<long>(kGroupSamples) && offsets[count] < into) {
                        ++count;
                    }
                }
                UPDATE_Print("write file %s failed! ulSampleWriteLen = %ld \n", path, count);
                return kFailed;
            }
            pos += static_cast<int64_t>(len);
        }
        return 0;
    }

    // Strides too wide for the chunk: one byte per sample.
    int SampledBySample(int64_t start, int64_t end, int64_t span,
                        const uint64_t (&offsets)[kGroupSamples]) {
        for (int64_t pos = start; end - pos >= span; pos += span) {
            uint8_t block[kAesBlockSize];
            for (uint32_t j = 0; j < kGroupSamples; ++j) {
                ssize_t got = ReadFullAt(fd, block + j, 1, pos + static_cast<int64_t>(offsets[j]));
                if (got < 0) {
                    return ReadFailed();
                }
                if (got == 0) {
                    return 0;
                }
            }
            DecryptBlock(block);
            for (uint32_t j = 0; j < kGroupSamples; ++j) {
                if (WriteFullAt(fd, block + j, 1, pos + static_cast<int64_t>(offsets[j])) != 1) {
                    UPDATE_Print("write file %s failed! ulSampleWriteLen = %ld \n", path,
                                 static_cast<long>(j));
                    return kFailed;
                }
            }
        }
        return 0;
    }
};

}  // namespace

int DecodePara(int count, char** words, AesCmdPara* para) {
    if (count != kParaWords) {
        return kFailed;
    }
    for (int i = 0; i + 1 < count; ++i) {
        const char* w = words[i];
        const char* value = words[i + 1];
        if (strcmp(w, "-f") == 0) {
            para->File.Assign(value);
        } else if (strcmp(w, "-s") == 0) {
            para->Start.Assign(value);
        } else if (strcmp(w, "-L") == 0) {
            para->Length.Assign(value);
        } else if (strcmp(w, "-S") == 0) {
            para->Stride.Assign(value);
        } else if (strcmp(w, "-K") == 0) {
            para->KeyFile = value;
        } else if (strcmp(w, "-p") == 0) {
            para->KeyOffset.Assign(value);
        } else {
            continue;
        }
        // The value is no option name of its own.
        ++i;
    }
    return 0;
}

int AesDecryptMain(int argc, char** argv) {
    HeapBuffer<AesCmdPara> para = HeapBuffer<AesCmdPara>::Zeroed(1);
    if (!para) {
        UPDATE_Print("malloc pstCmdPara failed.");
        return kFailed;
    }
    if (DecodePara(argc - 1, argv + 1, para.get()) != 0) {
        UPDATE_Print("DecodePara failed.");
        return kFailed;
    }
    if (para->KeyFile == nullptr) {
        return kFailed;
    }

    // On the stack: the chunk is 64 KiB, the tool runs on a process's own
    // main thread.
    Decryptor state{};
    Decryptor* run = &state;
    {
        UniqueFd keyFd(open(para->KeyFile, O_RDWR | O_CLOEXEC));
        if (!keyFd.ok()) {
            UPDATE_Print("open file %s failed! \n", para->KeyFile);
            return kFailed;
        }
        KeyFactor factor;
        const int32_t keyOffset = ToNumber(para->KeyOffset.c_str());
        // A short file must not leave part of the key zero.
        ssize_t got =
            keyOffset < 0 ? -1 : ReadFullAt(keyFd.get(), factor, sizeof factor, keyOffset);
        if (got != static_cast<ssize_t>(sizeof factor)) {
            explicit_bzero(factor, sizeof factor);
            UPDATE_Print("key factor file %s holds no %u bytes at offset %ld! \n", para->KeyFile,
                         static_cast<unsigned>(sizeof factor), static_cast<long>(keyOffset));
            return kFailed;
        }
        FoldKeyFactor(factor, run->key);
        explicit_bzero(factor, sizeof factor);
    }

    UniqueFd fd(open(para->File.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_Print("open file %s failed! \n", para->File.c_str());
        return kFailed;
    }
    run->path = para->File.c_str();
    run->fd = fd.get();

    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return run->ReadFailed();
    }
    const int64_t start = ToNumber(para->Start.c_str());
    int64_t length = ToNumber(para->Length.c_str());
    if (length == 0) {
        length = st.st_size - start;
    }
    // Past the end of the file there is nothing to decrypt.
    int64_t end = start + length;
    end = end < st.st_size ? end : st.st_size;
    if (start < 0) {
        return run->ReadFailed();
    }

    const uint32_t stride = static_cast<uint32_t>(ToNumber(para->Stride.c_str()));
    const int ret = stride == 0 ? run->Contiguous(start, end) : run->Sampled(start, end, stride);
    if (ret != 0) {
        return ret;
    }
    UPDATE_Print("File %s dec completed. Total of %ld bytes were processed! \n",
                 para->File.c_str(), static_cast<long>(length));
    return kOk;
}
