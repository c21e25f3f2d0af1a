#include "acquire/secret_shell.h"

#include "common/result.h"
#include "common/runner.h"


#include <cstring>
#include <string>
#include <vector>


extern char** environ;

namespace {

// The child's environment: ours without name, plus name=value. The entry
// holding the secret is wiped when the call ends.
class SecretEnv {
public:
    SecretEnv(const char* name, const char* value) {
        size_t nameLen = strlen(name);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            // The '=' test spares longer names: replacing AB must not drop ABC=1.
            if (strncmp(*e, name, nameLen) == 0 && (*e)[nameLen] == '=') {
                continue;
            }
            ptrs_.push_back(*e);
        }
        secret_.assign(name);
        secret_.push_back('=');
        secret_.append(value);
        // Taken after the last append, since growth could move the text and leave this pointer
        // dangling.
        ptrs_.push_back(secret_.data());
        ptrs_.push_back(nullptr);
    }
    SecretEnv(const SecretEnv&) = delete;
    SecretEnv& operator=(const SecretEnv&) = delete;
    ~SecretEnv() { explicit_bzero(secret_.data(), secret_.size()); }
    char* const* get() { return ptrs_.data(); }

private:
    std::string secret_;
    std::vector<char*> ptrs_;
};

}  // namespace

int RunShellCommandWithSecret(const char* command, const char* name, const char* value) {
    if (command == nullptr || name == nullptr || value == nullptr) {
        return kFailed;
    }
    SecretEnv env(name, value);

    return RunShellCommandEnv(command, env.get());
}
