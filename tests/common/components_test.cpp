// The component table is read by the parser, the sequence, the relaunch and
// the usage text; what one of them writes another must read back.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/components.h"

namespace {

// A word that two rows claimed would request only the first row's
// component.
TEST(ComponentTable, EveryCommandWordRequestsItsOwnRow) {
    std::set<std::string> seen;
    for (const ComponentRow& row : kComponents) {
        for (const char* w : row.Words) {
            if (w == nullptr) {
                continue;
            }
            EXPECT_TRUE(seen.insert(w).second) << w;
            EXPECT_EQ(FindComponentWord(w), &row) << w;
        }
    }
    EXPECT_EQ(FindComponentWord("bootlogo"), nullptr);
    EXPECT_EQ(FindComponentWord("Uboot.bin"), nullptr);
}

// The relaunched updater parses the relaunch word: it must request the same
// component there.
TEST(ComponentTable, RelaunchWordsParseBackToTheirComponent) {
    for (const ComponentRow& row : kComponents) {
        if (row.RelaunchWord == nullptr) {
            continue;
        }
        std::string word(row.RelaunchWord);
        ASSERT_EQ(word.back(), ' ') << word;
        word.pop_back();
        const ComponentRow* parsed = FindComponentWord(word.c_str());
        ASSERT_NE(parsed, nullptr) << word;
        EXPECT_EQ(parsed->Bits, row.Bits) << word;
        EXPECT_EQ(FindComponentBits(row.Bits), &row) << word;
    }
}

// Each listed component has one place in the usage text, and its line names
// the word that requests it.
TEST(ComponentTable, UsageLinesHaveOnePlaceEachAndNameTheirWord) {
    std::set<int> orders;
    for (const ComponentRow& row : kComponents) {
        if (row.Usage == UsageShown::Never) {
            EXPECT_EQ(row.UsageOrder, 0) << row.StepName;
            continue;
        }
        EXPECT_TRUE(orders.insert(row.UsageOrder).second) << row.StepName;
        ASSERT_NE(row.UsageLine, nullptr) << row.StepName;
        ASSERT_NE(row.Words[0], nullptr) << row.StepName;
        EXPECT_EQ(std::string(row.UsageLine).substr(8, strlen(row.Words[0]) + 1),
                  std::string(row.Words[0]) + " ")
            << row.StepName;
    }
    EXPECT_EQ(orders.size(), static_cast<size_t>(kUsageComponentLines));
    EXPECT_EQ(*orders.begin(), 1);
    EXPECT_EQ(*orders.rbegin(), kUsageComponentLines);
}

}  // namespace
