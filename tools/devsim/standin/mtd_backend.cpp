// The stand-ins' requests on real kernel devices, as the VM tier has them:
// nandsim and mtdram behind MTD character devices, UBI volumes. A request
// whose device is not one of those goes to the file backend unchanged.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"

namespace standin {

namespace {

using devsim::UniqueFd;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// The longest result is "0x" plus 16 digits and the terminator, 19 bytes, so the buffer does not
// cut a value short.
std::string Hex(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Asked before the MTD and UBI queries, so that their ioctls are not sent to regular files or
// block devices.
bool IsCharDevice(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// True when fd is an MTD device; info filled.
bool GetMtdInfo(int fd, mtd_info_user* info) {
    // A zero erase size is refused because the callers divide by it and advance their loops by it.
    // The contents of info count only when this returns true.
    return IsCharDevice(fd) && ioctl(fd, MEMGETINFO, info) == 0 && info->erasesize != 0;
}

// True when fd is a UBI volume: only volumes answer the mapping query.
bool IsUbiVolume(int fd) {
    // Asks about logical block 0. The answer is 1 for mapped and 0 for unmapped, and both prove
    // that this is a volume, hence the test for >= 0.
    int32_t lnum = 0;
    return IsCharDevice(fd) && ioctl(fd, UBI_IOCEBISMAP, &lnum) >= 0;
}

// Decides whether WriteSpan applies the page rules and bad block checks; other MTD types are
// written at byte granularity.
bool IsNand(const mtd_info_user& info) {
    return info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
}

// 1 bad, 0 good, -1 error (EOPNOTSUPP counts as good: the driver has no
// bad blocks).
int BlockIsBad(int fd, uint64_t offset, std::string& error) {
    loff_t pos = static_cast<loff_t>(offset);
    int r = ioctl(fd, MEMGETBADBLOCK, &pos);
    if (r < 0) {
        if (errno == EOPNOTSUPP) {
            return 0;
        }
        error = Errno("bad block query at " + Hex(offset));
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// MEMERASE takes a 32-bit start. The callers stay below info.size, itself a 32-bit field, so the
// cast loses nothing; they also pass offsets that are multiples of the erase size.
int EraseBlock(int fd, uint64_t offset, uint32_t size, std::string& error) {
    erase_info_user e{static_cast<uint32_t>(offset), size};
    if (ioctl(fd, MEMERASE, &e) != 0) {
        error = Errno("erase at " + Hex(offset));
        return -1;
    }
    return 0;
}

// Collects short reads until count bytes are there: if 4096 are wanted and 1000 arrive, the next
// read asks for 3096 at offset + 1000. An interrupted read is repeated, but an early end is an
// error, since the callers use the whole buffer.
int ReadFull(int fd, char* buf, size_t count, uint64_t offset, std::string& error) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, buf + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? Errno("read") : std::string("source ended early");
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes [pos, pos + len) of the device from source, block by block. On NAND
// the last page is padded with 0xFF (the chip takes whole pages only) and,
// with skipBad, a bad block is passed over and the data goes on in the next
// one, as the device's nandwrite does.
int WriteSpan(int dev, const mtd_info_user& info, uint64_t pos, int src, uint64_t srcOffset,
              uint64_t len, bool skipBad, const std::string& path, std::string& error) {
    const bool nand = IsNand(info);
    // Only the start needs this test: later turns begin at an erase block boundary, which is also
    // a page boundary.
    if (nand && pos % info.writesize != 0) {
        error = path + ": offset " + Hex(pos) + " is not on a page";
        return -1;
    }
    std::vector<char> buf(info.erasesize);
    // No block starts at this value, so the first block is queried too. Afterwards it spares a
    // second query for the same block.
    uint64_t checked = UINT64_MAX;
    while (len > 0) {
        const uint64_t block = pos - pos % info.erasesize;
        // Tested on each turn because skipped bad blocks can push pos to the end although the
        // length alone would have fitted. Data written before that point stays on the device.
        if (pos >= info.size) {
            error = path + ": the data does not fit, the device ends at " + Hex(info.size);
            return -1;
        }
        if (skipBad && nand && block != checked) {
            checked = block;
            int bad = BlockIsBad(dev, block, error);
            if (bad < 0) {
                return -1;
            }
            if (bad > 0) {
                // Only pos moves; srcOffset and len stay, so no source data is lost. With
                // 0x20000-byte blocks and pos at 0x21000, a bad block at 0x20000 moves pos to
                // 0x40000, the start of the next block.
                pos = block + info.erasesize;
                continue;
            }
        }
        // Stops each piece at the block's end so that the next block gets its own bad block check.
        // From 0x21000 in a 0x20000-byte block, 0x1F000 bytes remain.
        const uint64_t room = block + info.erasesize - pos;
        const size_t n = static_cast<size_t>(len < room ? len : room);
        if (ReadFull(src, buf.data(), n, srcOffset, error) != 0) {
            return -1;
        }
        size_t out = n;
        // Only the last piece can end inside a page. With 2048-byte pages, n = 5000 is padded by
        // 1144 bytes to 6144. The buffer has room because an erase block consists of whole pages.
        if (nand && n % info.writesize != 0) {
            out = n + (info.writesize - n % info.writesize);
            memset(buf.data() + n, 0xFF, out - n);
        }
        if (pwrite(dev, buf.data(), out, static_cast<off_t>(pos)) != static_cast<ssize_t>(out)) {
            error = Errno(path + ": write at " + Hex(pos));
            return -1;
        }
        pos += n;
        srcOffset += n;
        len -= n;
    }
    return 0;
}

// Expects the data at the same distance from pos as in the source, so it fits only a WriteSpan
// that skipped no blocks. Page padding is not compared, and the offset in the message is the start
// of the 64 KiB piece that differs.
int Verify(int dev, uint64_t pos, int src, uint64_t srcOffset, uint64_t len,
           const std::string& path, std::string& error) {
    std::vector<char> want(65536), got(65536);
    while (len > 0) {
        const size_t n = static_cast<size_t>(len < want.size() ? len : want.size());
        if (ReadFull(src, want.data(), n, srcOffset, error) != 0 ||
            ReadFull(dev, got.data(), n, pos, error) != 0) {
            return -1;
        }
        if (memcmp(want.data(), got.data(), n) != 0) {
            error = path + ": verification failed near " + Hex(pos);
            return -1;
        }
        pos += n;
        srcOffset += n;
        len -= n;
    }
    return 0;
}

// Probes the opened device on each request: MTD devices and UBI volumes are handled here, anything
// else goes to files_. A failed open goes there too, so the file backend makes its own attempt and
// reports the reason.
class DeviceBackend : public Backend {
public:
    DeviceBackend() : files_(MakeFileBackend()) {}

    int Write(const RegionWrite& request, std::string& error) override {
        RegionWrite w = request;
        if (w.eraseFirst && w.length == 0) {
            // flashcp without a length copies the rest of the source.
            struct stat st {};
            if (stat(w.source.c_str(), &st) != 0) {
                error = Errno("cannot stat " + w.source);
                return -1;
            }
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            // Settled before the device is probed, so the file backend also receives the real
            // length. An offset beyond the source's end gives 0 and is refused by
            // OpenSourceRegion.
            w.length = size > w.sourceOffset ? size - w.sourceOffset : 0;
        }
        // Opened for both directions because the flashcp path erases, writes and reads back
        // through this one descriptor.
        UniqueFd dev(open(w.device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
        mtd_info_user info{};
        if (!dev.ok() || !GetMtdInfo(dev.get(), &info)) {
            return files_->Write(w, error);
        }
        if (w.limit != 0 && w.length > w.limit) {
            error = "length exceeds the partition size";
            return -1;
        }
        UniqueFd src = OpenSourceRegion(w.source, w.sourceOffset, w.length, error);
        if (!src.ok()) {
            return -1;
        }
        // There is no fit check up front on this path: the room needed depends on how many bad
        // blocks turn up, so WriteSpan finds out as it goes.
        if (!w.eraseFirst) {
            return WriteSpan(dev.get(), info, w.deviceOffset, src.get(), w.sourceOffset, w.length,
                             true, w.device, error);
        }
        // flashcp: erase what the region covers (a bad block fails the
        // erase), write, read back.
        if (w.deviceOffset % info.erasesize != 0) {
            error = w.device + ": offset " + Hex(w.deviceOffset) + " is not on an erase block";
            return -1;
        }
        // Comes before the first erase, so a region that does not fit costs no data.
        if (w.deviceOffset > info.size || w.length > info.size - w.deviceOffset) {
            error = w.device + ": the region ends past the device end " + Hex(info.size);
            return -1;
        }
        // Erases whole blocks: with 0x20000-byte blocks, a length of 0x30000 from offset 0 clears
        // 0x40000 bytes, including what lay behind the region in the last block.
        for (uint64_t at = w.deviceOffset; at < w.deviceOffset + w.length; at += info.erasesize) {
            if (EraseBlock(dev.get(), at, info.erasesize, error) != 0) {
                return -1;
            }
        }
        // Bad blocks are not skipped here, since shifted data would run past the erased blocks and
        // no longer line up for Verify.
        if (WriteSpan(dev.get(), info, w.deviceOffset, src.get(), w.sourceOffset, w.length, false,
                      w.device, error) != 0) {
            return -1;
        }
        return Verify(dev.get(), w.deviceOffset, src.get(), w.sourceOffset, w.length, w.device,
                      error);
    }

    int Update(const VolumeUpdate& u, std::string& error) override {
        UniqueFd vol(open(u.volume.c_str(), O_RDWR | O_CLOEXEC));
        if (!vol.ok() || !IsUbiVolume(vol.get())) {
            return files_->Update(u, error);
        }
        uint64_t length = 0;
        UniqueFd src;
        // For a wipe, src stays unopened and length 0, so the copy loop below does not run.
        if (!u.truncate) {
            struct stat st {};
            if (stat(u.source.c_str(), &st) != 0) {
                error = Errno("cannot stat " + u.source);
                return -1;
            }
            const uint64_t total = static_cast<uint64_t>(st.st_size);
            length = u.size ? *u.size : (total > u.skip ? total - u.skip : 0);
            src = OpenSourceRegion(u.source, u.skip, length, error);
            if (!src.ok()) {
                return -1;
            }
        }
        // The kernel takes the new size first, then exactly that many bytes;
        // size 0 wipes the volume.
        int64_t bytes = static_cast<int64_t>(length);
        // From here on the old contents are given up, which is why the source is opened and
        // checked first. If the copy then stops early, the volume stays unusable until a complete
        // update succeeds.
        if (ioctl(vol.get(), UBI_IOCVOLUP, &bytes) != 0) {
            error = Errno(u.volume + ": update of " + std::to_string(length) + " bytes");
            return -1;
        }
        std::vector<char> buf(65536);
        uint64_t offset = u.skip;
        while (length > 0) {
            const size_t n = static_cast<size_t>(length < buf.size() ? length : buf.size());
            if (ReadFull(src.get(), buf.data(), n, offset, error) != 0) {
                return -1;
            }
            // Written at the descriptor's own position, since an update takes its data strictly in
            // sequence; only the source is read by offset.
            if (devsim::WriteAll(vol.get(), std::string_view(buf.data(), n)) != 0) {
                error = Errno(u.volume + ": write");
                return -1;
            }
            offset += n;
            length -= n;
        }
        return 0;
    }

    int Erase(const DeviceErase& e, std::string& error) override {
        UniqueFd dev(open(e.device.c_str(), O_RDWR | O_CLOEXEC));
        mtd_info_user info{};
        if (!dev.ok() || !GetMtdInfo(dev.get(), &info)) {
            return files_->Erase(e, error);
        }
        for (uint64_t at = 0; at < info.size; at += info.erasesize) {
            int bad = BlockIsBad(dev.get(), at, error);
            if (bad < 0) {
                return -1;
            }
            // A bad block is passed over without an error, but a good block that fails to erase
            // ends the run, with the blocks before it already erased.
            if (bad == 0 && EraseBlock(dev.get(), at, info.erasesize, error) != 0) {
                return -1;
            }
        }
        return 0;
    }

    int Load(const FileLoad& l, const std::string& keepDir, std::string& error) override {
        return files_->Load(l, keepDir, error);
    }

private:
    // Created in the constructor and kept for the object's lifetime, so the methods use it without
    // a null test.
    std::unique_ptr<Backend> files_;
};

}  // namespace

std::unique_ptr<Backend> MakeDeviceBackend() { return std::make_unique<DeviceBackend>(); }

}  // namespace standin
