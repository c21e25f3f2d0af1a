// The name generator of every table of cases: a case is named by its name
// field, so a failure names the row of the table.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(kCases), testkit::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testkit {

struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace testkit
