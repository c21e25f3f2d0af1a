/*
 * Carries out requests with positioned reads and writes on the paths given, so a regular file or a
 * block device can play the flash. Writes and updates check the source range and the target's
 * known size before the first byte moves, so a request refused there leaves the target as it was.
 * CopyBytes then moves the data, and Fill lays down 0xFF where a volume or device has to look
 * erased. Failures come back as -1 with the reason in error.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "../util.h"
#include "backend.h"

namespace standin {

namespace {

using devsim::UniqueFd;

// Reads errno when called, so it has to follow the failed call before anything else can change the
// value.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// Size of a device stand-in; nullopt for a device whose size is unknown
// (a character device: no limit is enforced).
std::optional<uint64_t> DeviceSize(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    // A regular file's present length is its capacity, so a write that would make it grow is
    // refused by the callers.
    if (S_ISREG(st.st_mode)) {
        return static_cast<uint64_t>(st.st_size);
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        // st_size says nothing about a block device's capacity, so the driver is asked for it in
        // bytes. If that fails, the size counts as unknown.
        if (ioctl(fd, BLKGETSIZE64, &size) == 0) {
            return size;
        }
    }
    return std::nullopt;
}

// Moves the data in pieces of up to 64 KiB: 150000 bytes go as 65536, 65536 and 18928 when reads
// come back full. A failure part way leaves the earlier pieces written.
int CopyBytes(int in, uint64_t inOffset, int out, uint64_t outOffset, uint64_t length,
              std::string& error) {
    char buf[65536];
    while (length > 0) {
        size_t chunk = length < sizeof buf ? static_cast<size_t>(length) : sizeof buf;
        ssize_t n = pread(in, buf, chunk, static_cast<off_t>(inOffset));
        if (n < 0) {
            error = Errno("read");
            return -1;
        }
        // At the end of the source pread returns 0 and length would stop shrinking, so without
        // this exit the loop would not end.
        if (n == 0) {
            error = "source ended early";
            return -1;
        }
        // Writes n bytes, not chunk: a short read is passed on as it is and the next turn
        // continues after it. A short write counts as a failure.
        if (pwrite(out, buf, static_cast<size_t>(n), static_cast<off_t>(outOffset)) != n) {
            error = Errno("write");
            return -1;
        }
        inOffset += static_cast<uint64_t>(n);
        outOffset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return 0;
}

// A length of 0 writes nothing and succeeds, which Update relies on when the source fills the
// volume exactly.
int Fill(int out, uint64_t offset, uint64_t length, unsigned char byte, std::string& error) {
    char buf[65536];
    memset(buf, byte, sizeof buf);
    while (length > 0) {
        size_t chunk = length < sizeof buf ? static_cast<size_t>(length) : sizeof buf;
        if (pwrite(out, buf, chunk, static_cast<off_t>(offset)) != static_cast<ssize_t>(chunk)) {
            error = Errno("write");
            return -1;
        }
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

// Holds no state between calls; each request opens its own descriptors, and UniqueFd closes them
// on every return path.
class FileBackend : public Backend {
public:
    int Write(const RegionWrite& w, std::string& error) override {
        if (w.limit != 0 && w.length > w.limit) {
            error = "length exceeds the partition size";
            return -1;
        }
        UniqueFd src = OpenSourceRegion(w.source, w.sourceOffset, w.length, error);
        if (!src.ok()) {
            return -1;
        }
        UniqueFd dev(open(w.device.c_str(), O_WRONLY | O_CLOEXEC));
        if (!dev.ok()) {
            error = Errno("cannot open " + w.device);
            return -1;
        }
        std::optional<uint64_t> size = DeviceSize(dev.get());
        // Compares by subtraction because offset plus length could wrap; testing the offset first
        // keeps the subtraction from wrapping too. With a size of 1000 and an offset of 900, a
        // length of 100 passes and 101 is refused.
        if (size && (w.deviceOffset > *size || w.length > *size - w.deviceOffset)) {
            char msg[160];
            snprintf(msg, sizeof msg, ": write ends at %" PRIu64 ", device holds %" PRIu64,
                     w.deviceOffset + w.length, *size);
            error = w.device + msg;
            return -1;
        }
        return CopyBytes(src.get(), w.sourceOffset, dev.get(), w.deviceOffset, w.length,
                         error);
    }

    int Update(const VolumeUpdate& u, std::string& error) override {
        UniqueFd vol(open(u.volume.c_str(), O_WRONLY | O_CLOEXEC));
        if (!vol.ok()) {
            error = Errno("cannot open " + u.volume);
            return -1;
        }
        std::optional<uint64_t> capacity = DeviceSize(vol.get());
        if (!capacity) {
            error = u.volume + ": unknown volume size";
            return -1;
        }
        // An erased or unwritten part of a volume reads as 0xFF.
        if (u.truncate) {
            return Fill(vol.get(), 0, *capacity, 0xFF, error);
        }
        uint64_t length = 0;
        if (u.size) {
            length = *u.size;
        } else {
            struct stat st {};
            if (stat(u.source.c_str(), &st) != 0) {
                error = Errno("cannot stat " + u.source);
                return -1;
            }
            uint64_t total = static_cast<uint64_t>(st.st_size);
            // A 4096-byte source with skip 1024 gives 3072. A skip beyond the end gives 0 here and
            // is then refused by OpenSourceRegion, while a skip equal to the size passes and
            // leaves the volume all 0xFF.
            length = total > u.skip ? total - u.skip : 0;
        }
        UniqueFd src = OpenSourceRegion(u.source, u.skip, length, error);
        if (!src.ok()) {
            return -1;
        }
        // Has to come before the copy: it also guarantees that the subtraction for the final Fill
        // cannot wrap.
        if (length > *capacity) {
            char msg[160];
            snprintf(msg, sizeof msg, ": %" PRIu64 " bytes do not fit in %" PRIu64, length,
                     *capacity);
            error = u.volume + msg;
            return -1;
        }
        if (CopyBytes(src.get(), u.skip, vol.get(), 0, length, error) != 0) {
            return -1;
        }
        // Clears what the old contents left behind the new data, so a shorter update does not keep
        // the tail of a longer one.
        return Fill(vol.get(), length, *capacity - length, 0xFF, error);
    }

    int Erase(const DeviceErase& e, std::string& error) override {
        UniqueFd dev(open(e.device.c_str(), O_WRONLY | O_CLOEXEC));
        if (!dev.ok()) {
            error = Errno("cannot open " + e.device);
            return -1;
        }
        std::optional<uint64_t> size = DeviceSize(dev.get());
        // Unlike Write, which goes ahead without a known size, an erase needs it to know where to
        // stop.
        if (!size) {
            error = e.device + ": unknown device size";
            return -1;
        }
        return Fill(dev.get(), 0, *size, 0xFF, error);
    }

    int Load(const FileLoad& l, const std::string& keepDir, std::string& error) override {
        std::optional<std::string> data = devsim::ReadWholeFile(l.file);
        if (!data) {
            error = Errno("cannot read " + l.file);
            return -1;
        }
        // Keeping the copy is for inspection only; a device without the
        // directory still loads.
        if (devsim::MakeDirs(keepDir) == 0) {
            (void)devsim::WriteWholeFile(keepDir + "/" + l.kind, *data);
        }
        return 0;
    }
};

}  // namespace

// Shared with the device backend. The caller owns the returned descriptor and must test ok(); on
// failure error is already filled. The region is only checked here, so the caller still has to
// pass offset and length to its own reads.
UniqueFd OpenSourceRegion(const std::string& path, uint64_t offset, uint64_t length,
                          std::string& error) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        error = Errno("cannot open " + path);
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        error = Errno("cannot stat " + path);
        return UniqueFd();
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // With a size of 100 and an offset of 40, a length of 60 passes and 61 is refused. An empty
    // region right at the end is valid.
    if (offset > size || length > size - offset) {
        char msg[160];
        snprintf(msg, sizeof msg, " holds %" PRIu64 " bytes, region ends at %" PRIu64, size,
                 offset + length);
        error = path + msg;
        return UniqueFd();
    }
    return fd;
}

std::unique_ptr<Backend> MakeFileBackend() { return std::make_unique<FileBackend>(); }

}  // namespace standin
