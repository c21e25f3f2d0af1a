// What reading a component write back costs: an image of N MiB written to a
// device and read back with the updater's own comparison (ReadBackWrite),
// both timed in every round. On an MTD device the write erases the good
// blocks and writes the image into them, passing over bad ones, as the NAND
// writers do, and the read-back passes over the same ones; on a block device
// or a plain file the image goes to its start. With --drop-caches the page
// cache is dropped before each read-back (a guest of its own only: never on
// a shared machine), so that a block device is read from the device.
//
//   readback_bench --device PATH [--dir DIR] [--mib N] [--rounds N] [--drop-caches]
#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/readback.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Figures {
    std::vector<double> s;
    double Median() const {
        std::vector<double> v = s;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double Min() const { return s.empty() ? 0 : *std::min_element(s.begin(), s.end()); }
};

bool IsMtd(int fd, mtd_info_user* info) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ioctl(fd, MEMGETINFO, info) == 0 &&
           info->erasesize != 0;
}

// Writes the image as the device's writer would. Returns false on failure.
bool WriteImage(const std::string& device, const std::vector<char>& image) {
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(device.c_str());
        return false;
    }
    mtd_info_user info{};
    bool ok = true;
    if (IsMtd(fd, &info)) {
        size_t done = 0;
        for (uint64_t block = 0; ok && done < image.size(); block += info.erasesize) {
            if (block >= info.size) {
                fprintf(stderr, "%s: image larger than its good blocks\n", device.c_str());
                ok = false;
                break;
            }
            loff_t pos = static_cast<loff_t>(block);
            if (ioctl(fd, MEMGETBADBLOCK, &pos) > 0) {
                continue;
            }
            erase_info_user e{static_cast<uint32_t>(block), info.erasesize};
            size_t n = std::min<size_t>(info.erasesize, image.size() - done);
            // Whole pages on NAND: the last one padded as erased flash.
            std::vector<char> page(image.begin() + static_cast<long>(done),
                                   image.begin() + static_cast<long>(done + n));
            page.resize((n + info.writesize - 1) / info.writesize * info.writesize, '\xff');
            ok = ioctl(fd, MEMERASE, &e) == 0 &&
                 pwrite(fd, page.data(), page.size(), static_cast<off_t>(block)) ==
                     static_cast<ssize_t>(page.size());
            done += n;
        }
    } else {
        ok = pwrite(fd, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()) &&
             fsync(fd) == 0;
    }
    if (!ok) {
        perror(device.c_str());
    }
    close(fd);
    return ok;
}

void DropCaches() {
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        sync();
        (void)!write(fd, "1\n", 2);
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string device;
    std::string dir = ".";
    unsigned mib = 16;
    unsigned rounds = 5;
    bool drop = false;
    const option longOpts[] = {{"device", required_argument, nullptr, 'd'},
                               {"dir", required_argument, nullptr, 'D'},
                               {"mib", required_argument, nullptr, 'm'},
                               {"rounds", required_argument, nullptr, 'r'},
                               {"drop-caches", no_argument, nullptr, 'c'},
                               {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
        switch (o) {
            case 'd': device = optarg; break;
            case 'D': dir = optarg; break;
            case 'm': mib = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
            case 'r': rounds = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
            case 'c': drop = true; break;
            default:
                fprintf(stderr, "usage: %s --device PATH [--dir DIR] [--mib N] [--rounds N] "
                                "[--drop-caches]\n", argv[0]);
                return 2;
        }
    }
    if (device.empty() || mib == 0 || rounds == 0) {
        fprintf(stderr, "%s: --device PATH needed\n", argv[0]);
        return 2;
    }
    // A package whose sub-image starts off any block boundary.
    constexpr uint32_t kSrcOffset = 4096 + 123;
    const size_t length = static_cast<size_t>(mib) << 20;
    std::vector<char> package(kSrcOffset + length);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : package) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    const std::string source = dir + "/readback-bench.bin";
    {
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, package.data(), package.size()) !=
                          static_cast<ssize_t>(package.size())) {
            perror(source.c_str());
            return 1;
        }
        close(fd);
    }
    const std::vector<char> image(package.begin() + kSrcOffset, package.end());
    int probe = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    mtd_info_user info{};
    const bool mtd = probe >= 0 && IsMtd(probe, &info);
    if (probe >= 0) {
        close(probe);
    }

    Figures write, readBack;
    for (unsigned round = 0; round < rounds; ++round) {
        Clock::time_point t = Clock::now();
        if (!WriteImage(device, image)) {
            return 1;
        }
        write.s.push_back(Seconds(t));
        if (drop) {
            DropCaches();
        }
        t = Clock::now();
        const int r = ReadBackWrite({.Device = device.c_str(), .Source = source.c_str(),
                                     .SrcOffset = kSrcOffset,
                                     .Length = static_cast<uint32_t>(length),
                                     .Layout = mtd ? WrittenLayout::GoodBlocks
                                                   : WrittenLayout::Contiguous});
        readBack.s.push_back(Seconds(t));
        if (r != 0) {
            fprintf(stderr, "read-back failed\n");
            return 1;
        }
    }
    unlink(source.c_str());
    printf("read-back of %u MiB on %s (%s), %u rounds, median (min):\n", mib, device.c_str(),
           mtd ? "MTD, good blocks" : "contiguous", rounds);
    printf("  write      %.3f s (%.3f)  %.2f ms/MiB\n", write.Median(), write.Min(),
           1000 * write.Median() / mib);
    printf("  read-back  %.3f s (%.3f)  %.2f ms/MiB, %.0f %% of the write\n", readBack.Median(),
           readBack.Min(), 1000 * readBack.Median() / mib,
           100 * readBack.Median() / write.Median());
    return 0;
}
