// kivGetHttpHeader's reference page shows its rules case by case, in a table
// of header lines received, name asked and result. Every row of that table
// is run here through the header list the response keeps (Parse, then
// Find, as a response does), so that the page cannot say what the code
// does not do.
#include "Http/Base/Transfer/HeaderList.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef KIV_HEADER_PAGE
#error "KIV_HEADER_PAGE must name docs/reference/kivGetHttpHeader.md"
#endif

namespace {

using Http::Base::HeaderList;

// The table's heading row, which the reader looks for.
const char kHeading[] = "| Header lines received | Name asked | Result |";

struct PageCase {
    int line;                             // in the page, for the message
    std::string text;                     // the header lines received
    std::string name;                     // the name asked
    std::optional<std::string> expected;  // none: the result is NULL
};

std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "| a | b |" -> {"a", "b"}. The page's cells hold no "|".
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::size_t start = row.find('|') + 1;
    for (std::size_t bar = row.find('|', start); bar != std::string::npos;
         bar = row.find('|', start)) {
        cells.push_back(Trim(row.substr(start, bar - start)));
        start = bar + 1;
    }
    return cells;
}

// A cell of code: `NULL`, or a C string literal with the escapes \r, \n,
// \t, \\ and \" such as `"X: a\r\n"`. False when the cell is neither.
bool Decode(const std::string& cell, std::optional<std::string>* value) {
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return false;
    const std::string code = cell.substr(1, cell.size() - 2);
    if (code == "NULL") {
        value->reset();
        return true;
    }
    if (code.size() < 2 || code.front() != '"' || code.back() != '"') return false;
    std::string bytes;
    for (std::size_t i = 1; i + 1 < code.size(); ++i) {
        char c = code[i];
        if (c == '"') return false;
        if (c == '\\') {
            if (i + 2 >= code.size()) return false;
            switch (code[++i]) {
                case 'r': c = '\r'; break;
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case '\\': c = '\\'; break;
                case '"': c = '"'; break;
                default: return false;
            }
        }
        bytes.push_back(c);
    }
    *value = bytes;
    return true;
}

// The rows of the page's table; a row that cannot be read is reported in
// `error` rather than left out.
std::vector<PageCase> ReadCases(const char* path, std::string* error) {
    std::ifstream page(path);
    if (!page) {
        *error = std::string("cannot read ") + path;
        return {};
    }
    std::vector<PageCase> cases;
    std::string line;
    int number = 0;
    bool inTable = false;
    while (std::getline(page, line)) {
        ++number;
        if (!inTable) {
            inTable = line.rfind(kHeading, 0) == 0;
            if (inTable && (!std::getline(page, line) || line.rfind("|---", 0) != 0)) {
                *error = "line " + std::to_string(number + 1) + ": no |---| row under the heading";
                return {};
            }
            if (inTable) ++number;
            continue;
        }
        if (line.rfind("|", 0) != 0) break;  // the table's end
        const std::vector<std::string> cells = Cells(line);
        PageCase c{number, {}, {}, {}};
        std::optional<std::string> text, name;
        if (cells.size() < 3 || !Decode(cells[0], &text) || !text || !Decode(cells[1], &name) ||
            !name || !Decode(cells[2], &c.expected)) {
            *error = std::string(path) + ":" + std::to_string(number) +
                     ": a row needs a string, a string and a string or NULL, each in `...`: " + line;
            return {};
        }
        c.text = *text;
        c.name = *name;
        cases.push_back(c);
    }
    if (!inTable) *error = std::string(path) + ": no table headed \"" + kHeading + "\"";
    return cases;
}

TEST(HeaderListPage, EveryCaseOnKivGetHttpHeadersPageHolds) {
    std::string error;
    const std::vector<PageCase> cases = ReadCases(KIV_HEADER_PAGE, &error);
    ASSERT_EQ(error, "");
    // The rules take a dozen rows; far fewer means the table was cut.
    ASSERT_GE(cases.size(), 10u);
    for (const PageCase& c : cases) {
        SCOPED_TRACE(std::string(KIV_HEADER_PAGE) + ":" + std::to_string(c.line));
        HeaderList headers;
        headers.Parse(c.text.c_str());
        const char* value = headers.Find(c.name.c_str());
        if (!c.expected) {
            EXPECT_EQ(value, nullptr) << "got \"" << value << "\"";
        } else if (value == nullptr) {
            ADD_FAILURE() << "got NULL, the page says \"" << *c.expected << "\"";
        } else {
            EXPECT_EQ(std::string(value), *c.expected);
        }
    }
}

TEST(HeaderListPage, ReaderTakesOnlyWhatItUnderstands) {
    std::optional<std::string> value;
    ASSERT_TRUE(Decode("`\"A: 1\\r\\n\\t\\\\\\\"\"`", &value));
    EXPECT_EQ(value, std::optional<std::string>("A: 1\r\n\t\\\""));
    ASSERT_TRUE(Decode("`NULL`", &value));
    EXPECT_FALSE(value.has_value());
    EXPECT_FALSE(Decode("\"A\"", &value));       // not code
    EXPECT_FALSE(Decode("`A`", &value));         // not a literal
    EXPECT_FALSE(Decode("`\"A\\0\"`", &value));  // an escape it does not know
    EXPECT_FALSE(Decode("`\"A\"B\"`", &value));  // a quote inside
    EXPECT_FALSE(Decode("`\"A\\\"`", &value));   // an escaped closing quote
}

}  // namespace
