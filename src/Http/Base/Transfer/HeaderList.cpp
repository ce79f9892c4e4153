#include "Http/Base/Transfer/HeaderList.h"

#include <cstring>

namespace Http {
namespace Base {

namespace {

const char kBlanks[] = "\t\r\n ";

// ASCII only: header names are, and the C library's toupper would consult
// the locale for every byte.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const char* HeaderList::StartsWithNoCase(const char* prefix, const char* text, int length) {
    while (*prefix != '\0' && length > 0) {
        if (Upper(*prefix) != Upper(*text)) return nullptr;
        ++prefix;
        ++text;
        --length;
    }
    return length > 0 ? text : nullptr;
}

const char* HeaderList::SkipChars(const char* text, const char* set) {
    while (*text != '\0') {
        if (std::strchr(set, *text) == nullptr) return text;
        ++text;
    }
    return nullptr;
}

void HeaderList::Parse(const char* text) {
    if (text == nullptr) return;
    const std::size_t size = std::strlen(text);
    // One allocation for the whole block in the usual case.
    block.reserve(block.size() + size + 1);
    const char* p = text;
    const char* const end = text + size;
    while (p < end) {
        const char* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* last = feed != nullptr ? feed : end;
        if (last > p && last[-1] == '\r') --last;
        if (last > p) Add(p, static_cast<std::size_t>(last - p));
        if (feed == nullptr) break;
        p = feed + 1;
    }
}

void HeaderList::Add(const char* line, std::size_t length) {
    const int size = static_cast<int>(length);
    if (StartsWithNoCase("Set-Cookie:", line, size) != nullptr) return;
    if (StartsWithNoCase("HTTP/", line, size) != nullptr) {
        block.clear();
        lines.clear();
    }
    lines.emplace_back(static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(length));
    block.append(line, length);
    block.push_back('\0');
}

std::vector<std::string_view> HeaderList::Lines() const {
    std::vector<std::string_view> views;
    views.reserve(lines.size());
    for (const auto& [offset, length] : lines) views.emplace_back(block.data() + offset, length);
    return views;
}

const char* HeaderList::Find(const char* name) const {
    const int nameLength = static_cast<int>(std::strlen(name));
    for (const auto& [offset, length] : lines) {
        const char* line = block.data() + offset;
        const char* p = SkipChars(line, kBlanks);
        if (p == nullptr) continue;
        const int rest = static_cast<int>(length - (p - line));
        if (rest <= nameLength) continue;
        const char* q = StartsWithNoCase(name, p, rest);
        if (q == nullptr) continue;
        q = SkipChars(q, kBlanks);
        // A colon with nothing after it: this line has no value, try the
        // next. Blanks only after it: the value is empty, and that decides.
        if (q == nullptr || q[0] != ':' || q[1] == '\0') continue;
        return SkipChars(q + 1, kBlanks);
    }
    return nullptr;
}

}  // namespace Base
}  // namespace Http
