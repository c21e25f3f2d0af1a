// An argument vector as a program's main() gets it, over copies of words:
// argc() entries, then a null one. For an entry point called in-process and
// for a program started by the kit.
#pragma once

#include <string>
#include <vector>

namespace testkit {

class Argv {
public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) {
            pointers_.push_back(w.data());
        }
        pointers_.push_back(nullptr);
    }
    // The pointers lead into the words held here: neither copied nor moved.
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

}  // namespace testkit
