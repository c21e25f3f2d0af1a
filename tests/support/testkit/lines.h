// The lines of a program's output or of a file, without their line ends.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testkit {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

}  // namespace testkit
