// The aes_decrypt command line: the parameter words, then the tool itself
// on a small file and key-factor file in memory. The words "F" and "K"
// stand for those two files.
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes_decrypt.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kFileSize = 4096;
constexpr size_t kKeyFileSize = 192;

std::string Pattern(size_t size, unsigned char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(seed + i * 7);
    }
    return s;
}

}  // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Words words("aes_decrypt", data, size, 16);
    const std::string plain = Pattern(kFileSize, 3);
    const std::string factors = Pattern(kKeyFileSize, 11);
    fuzz::MemoryFile file(plain);
    fuzz::MemoryFile keys(factors);
    std::vector<std::string> paths;
    std::vector<char*> argv(words.argv(), words.argv() + words.argc());
    for (char*& w : argv) {
        if (strcmp(w, "F") == 0) {
            w = const_cast<char*>(file.Path());
        } else if (strcmp(w, "K") == 0) {
            w = const_cast<char*>(keys.Path());
        }
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    AesCmdPara para;
    const int decoded = DecodePara(argc - 1, argv.data() + 1, &para);
    FUZZ_CHECK(decoded == (argc - 1 == 12 ? 0 : -1));
    FUZZ_CHECK(fuzz::Terminated(para.File.buf) && fuzz::Terminated(para.Start.buf));
    FUZZ_CHECK(fuzz::Terminated(para.Length.buf) && fuzz::Terminated(para.Stride.buf));
    FUZZ_CHECK(fuzz::Terminated(para.KeyOffset.buf));
    if (para.KeyFile != nullptr) {
        bool found = false;
        for (int i = 1; i < argc; ++i) {
            found = found || argv[static_cast<size_t>(i)] == para.KeyFile;
        }
        FUZZ_CHECK(found);
    }

    const int ret = AesDecryptMain(argc, argv.data());
    FUZZ_CHECK(ret == 0 || ret == -1);
    // Decryption in place: the file keeps its size, and so do the key
    // factors, which change only when they are the file named by -f.
    FUZZ_CHECK(file.Content().size() == kFileSize);
    FUZZ_CHECK(keys.Content().size() == kKeyFileSize);
    if (strcmp(para.File.c_str(), keys.Path()) != 0) {
        FUZZ_CHECK(keys.Content() == factors);
    }
    if (ret != 0 && decoded != 0) {
        FUZZ_CHECK(file.Content() == plain);
    }
    return 0;
}
