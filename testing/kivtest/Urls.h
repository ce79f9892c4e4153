// URLs that fail in a known way, for white-box and interface tests alike.
#ifndef KIVTEST_URLS_H
#define KIVTEST_URLS_H

namespace kivtest {

// A URL whose host no resolver can look up, refused before any query leaves
// the machine: a DNS label may not be longer than 63 characters.
inline const char* UnresolvableUrl() {
    return "http://a-label-of-sixty-four-characters-is-one-more-than-dns-ever-allows.invalid/";
}

}  // namespace kivtest

#endif
