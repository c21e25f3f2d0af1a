// update(8) against the program: the words it documents are the words the
// usage text lists and the parser understands, each with a value exactly when
// the parser takes one; its exit table is the README's, status by status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/params.h"
#include "common/result.h"
#include "flash/layout.h"
#include "board_profile.h"
#include "testkit/capture.h"
#include "testkit/files.h"

namespace {

struct Item {
    std::string word;
    bool takesValue;
};

// Splits the arguments after a macro's name, honouring double quotes.
std::vector<std::string> MacroArgs(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false;
    bool any = false;
    const size_t afterName = std::min(line.find(' '), line.size());
    for (size_t i = afterName; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) args.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) args.push_back(cur);
    return args;
}

// Roff's "\-" as "-", trailing blanks dropped. Built anew rather than
// replaced in place: GCC 12 reports a false overlap for replace() at -O2.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
            out += '-';
            ++i;
        } else {
            out += s[i];
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The tagged items (.TP, then the tag line) of one section of the page: the
// bold words of the tag, and whether the tag names a value in italics.
std::vector<Item> SectionItems(const std::string& page, const std::string& section) {
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    bool tagNext = false;
    std::vector<Item> items;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + section;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            tagNext = true;
            continue;
        }
        if (!tagNext) continue;
        tagNext = false;
        const std::string macro = line.substr(0, line.find(' '));
        const std::vector<std::string> args = MacroArgs(line);
        // .B: every word bold; .BR and .BI alternate bold with roman
        // separators or an italic value, which belongs to every alias.
        const bool value = (macro == ".BI" && args.size() > 1) || line.find("\\fI") != std::string::npos;
        for (size_t i = 0; i < args.size(); i += (macro == ".B" ? 1 : 2)) {
            const std::string w = Unescape(args[i]);
            if (w.empty() || w.find("\\f") != std::string::npos) continue;
            items.push_back({.word = w, .takesValue = value});
        }
    }
    return items;
}

// The words of one heading of the usage text ("PROTOCOL:", "FILE:", "OPTION:").
std::set<std::string> UsageWords(const std::string& usage, const std::string& heading) {
    std::istringstream in(usage);
    std::string line;
    bool inside = false;
    std::set<std::string> words;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        if (inside && line.rfind("        ", 0) == 0) {
            std::istringstream w(line);
            std::string word;
            w >> word;
            words.insert(word);
        }
    }
    return words;
}

std::string Page() {
    const std::string page = testkit::ReadFile(UPDATE_MAN_PAGE);
    EXPECT_FALSE(page.empty()) << UPDATE_MAN_PAGE;
    return page;
}

// Every board of the table prints its own usage; the union covers the
// words of all of them.
std::string AllUsage() {
    std::string all;
    for (int32_t key : {3, 9}) {
        testsupport::ScopedBoardProfile board(key);
        testkit::CaptureStdout();
        PrintUsage();
        all += testkit::GetCapturedStdout();
    }
    return all;
}

struct SectionPair {
    const char* usageHeading;
    const char* pageSection;
};

TEST(UpdatePage, ListsEveryWordOfTheUsageText) {
    const std::string page = Page();
    const std::string usage = AllUsage();
    for (const SectionPair& s : {SectionPair{"PROTOCOL:", "PROTOCOL"}, SectionPair{"FILE:", "FILE"},
                                 SectionPair{"OPTION:", "OPTIONS"}, SectionPair{"TOOL:", "TOOLS"}}) {
        const std::set<std::string> listed = UsageWords(usage, s.usageHeading);
        ASSERT_FALSE(listed.empty()) << s.usageHeading;
        std::set<std::string> documented;
        for (const Item& it : SectionItems(page, s.pageSection)) documented.insert(it.word);
        for (const std::string& w : listed) {
            EXPECT_TRUE(documented.count(w)) << w << " of the usage's " << s.usageHeading
                                             << " is missing in section " << s.pageSection;
        }
    }
}

// A documented word must be one the parser knows (an unknown one would go to
// the delegated run), and it must take a value exactly when the page says so.
TEST(UpdatePage, EveryDocumentedWordIsParsedAsDocumented) {
    testsupport::ScopedBoardProfile board(3);
    const std::string page = Page();
    size_t seen = 0;
    for (const char* section : {"PROTOCOL", "FILE", "OPTIONS"}) {
        const std::vector<Item> items = SectionItems(page, section);
        EXPECT_FALSE(items.empty()) << section;
        for (const Item& it : items) {
            ++seen;
            std::vector<std::string> words = {"update", it.word, "x", "y", "z"};
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            UpdateParams p{};
            FreeWordsText free;
            testkit::CaptureStdout();
            (void)ParseUpdateArgs(static_cast<int>(argv.size()), argv.data(), &p, &free);
            (void)testkit::GetCapturedStdout();
            EXPECT_STREQ(free.c_str(), it.takesValue ? "y z " : "x y z ")
                << section << " " << it.word << (it.takesValue ? " (with a value)" : "");
        }
    }
    EXPECT_GT(seen, 0u);
}

struct ExitRow {
    int code;
    int status;
    std::string meaning;
    bool operator==(const ExitRow&) const = default;
};

std::string Squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n' || c == '\t') c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The rows of the page's table: "code<TAB>status<TAB>T{", the meaning, "T}".
std::vector<ExitRow> PageExitRows(const std::string& page) {
    const size_t from = page.find(".SH EXIT STATUS");
    const size_t ts = page.find(".TS", from);
    const size_t te = page.find(".TE", ts);
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(te, std::string::npos);
    const std::string table = Unescape(page.substr(ts, te - ts));
    const std::regex row(R"((^|\n)(-?[0-9]+)\t([0-9]+)\tT\{\n([\s\S]*?)\nT\})");
    std::vector<ExitRow> rows;
    for (auto m = std::sregex_iterator(table.begin(), table.end(), row); m != std::sregex_iterator(); ++m) {
        rows.push_back({std::stoi((*m)[2]), std::stoi((*m)[3]), Squeeze((*m)[4])});
    }
    return rows;
}

// The rows of the README's table: "| code | status | meaning |".
std::vector<ExitRow> ReadmeExitRows(const std::string& readme) {
    const std::regex row(R"(\n\| (-?[0-9]+) \| ([0-9]+) \| ([^|]*) \|)");
    std::vector<ExitRow> rows;
    for (auto m = std::sregex_iterator(readme.begin(), readme.end(), row); m != std::sregex_iterator(); ++m) {
        rows.push_back({std::stoi((*m)[1]), std::stoi((*m)[2]), Squeeze((*m)[3])});
    }
    return rows;
}

TEST(UpdatePage, ExitTableIsTheReadmesWithLowEightBits) {
    const std::vector<ExitRow> page = PageExitRows(Page());
    const std::vector<ExitRow> readme = ReadmeExitRows(testkit::ReadFile(UPDATE_README));
    ASSERT_FALSE(readme.empty()) << "no exit table in " << UPDATE_README;
    EXPECT_EQ(page.size(), readme.size());
    for (size_t i = 0; i < page.size() && i < readme.size(); ++i) {
        EXPECT_EQ(page[i].code, readme[i].code) << "row " << i;
        EXPECT_EQ(page[i].status, readme[i].status) << "row " << i;
        EXPECT_EQ(page[i].meaning, readme[i].meaning) << "row " << i;
    }
    for (const ExitRow& r : page) {
        EXPECT_EQ(r.status, static_cast<int>(static_cast<uint8_t>(r.code))) << r.code;
    }
}

// Every result code can end a run, so both exit tables list each one, and
// nothing else, with the low eight bits as its status.
TEST(UpdatePage, ExitTablesListEveryResultCode) {
    std::set<int> codes;
    for (const ResultInfo& r : kResultTable) {
        EXPECT_TRUE(codes.insert(r.Code).second) << r.Name << " listed twice";
    }
    const struct {
        const char* document;
        std::vector<ExitRow> rows;
    } tables[] = {
        {UPDATE_MAN_PAGE, PageExitRows(Page())},
        {UPDATE_README, ReadmeExitRows(testkit::ReadFile(UPDATE_README))},
    };
    for (const auto& t : tables) {
        std::set<int> documented;
        for (const ExitRow& r : t.rows) {
            EXPECT_TRUE(documented.insert(r.code).second) << t.document << ": " << r.code << " twice";
            EXPECT_EQ(r.status, ExitStatusOf(r.code)) << t.document << ": " << r.code;
        }
        for (const ResultInfo& r : kResultTable) {
            EXPECT_EQ(documented.count(r.Code), 1u) << t.document << " lacks " << r.Name;
        }
        for (int c : documented) {
            EXPECT_EQ(codes.count(c), 1u) << t.document << " lists " << c << ", no result code";
        }
    }
}

// The page's text as one line: macros dropped, roff's "\-" as "-".
std::string PageText(const std::string& page) {
    std::istringstream in(page);
    std::string line;
    std::string text;
    while (std::getline(in, line)) {
        if (line.rfind(".B ", 0) == 0) {
            line = line.substr(3);
        } else if (!line.empty() && line[0] == '.') {
            continue;
        }
        text += Unescape(line) + " ";
    }
    return text;
}

// The options named between "a successful one unless" and "is given".
std::set<std::string> SuccessKeepsUp(const std::string& text) {
    static const std::regex clause("a successful one unless (.*?) is given");
    static const std::regex option("-[a-z]+");
    std::smatch m;
    std::set<std::string> words;
    if (!std::regex_search(text, m, clause)) return words;
    const std::string inner = m[1].str();
    for (std::sregex_iterator it(inner.begin(), inner.end(), option), end; it != end; ++it) {
        words.insert(it->str());
    }
    return words;
}

// The program keeps the device up after a success with either option (the
// check-only end-to-end runs show it for -check): both documents say so.
TEST(UpdatePage, SuccessfulRunRebootsAsTheReadmeSays) {
    const std::set<std::string> expected = {"-check", "-wait"};
    EXPECT_EQ(SuccessKeepsUp(PageText(Page())), expected);
    std::string readme = testkit::ReadFile(UPDATE_README);
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    readme.erase(std::remove(readme.begin(), readme.end(), '`'), readme.end());
    EXPECT_EQ(SuccessKeepsUp(readme), expected);
}

}  // namespace
