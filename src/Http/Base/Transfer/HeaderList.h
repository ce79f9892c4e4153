#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Http {
namespace Base {

// The header lines of the last response block a transfer received, in
// arrival order, without the lines that set cookies. The kept lines live in
// one block, each followed by a NUL, so that a value found is a C string
// that stays valid as long as the list does.
class HeaderList {
public:
    // Splits `text` into lines at LF (a CR right before it belongs to the
    // line ending, any other CR to the line), skips empty lines, and adds
    // each; stops at the first NUL. A null `text` adds nothing. "Set-Cookie:"
    // lines are dropped; a status line ("HTTP/...") starts the list afresh,
    // so that only the last block of a redirect chain stays.
    void Parse(const char* text);
    // Forgets every line.
    void Clear() noexcept {
        block.clear();
        lines.clear();
    }

    // The value of the first line whose header name is `name` (any case),
    // from the first non-blank byte after the colon to the end of the line;
    // null when no line matches, or when the first match has no value.
    const char* Find(const char* name) const;

    // The position right after `prefix` when `text` (of which `length` bytes
    // may be read) starts with it, ignoring ASCII case, and has at least one
    // more byte; null otherwise.
    static const char* StartsWithNoCase(const char* prefix, const char* text, int length);

    // The first byte of `text` that is not in `set`; null at the end of text.
    static const char* SkipChars(const char* text, const char* set);

    // The kept lines, for inspection.
    std::vector<std::string_view> Lines() const;

private:
    void Add(const char* line, std::size_t length);

    std::string block;                                      // lines, NUL after each
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;  // offset, length
};

}  // namespace Base
}  // namespace Http
