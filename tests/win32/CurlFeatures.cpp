// What the libcurl DLL that goes out with kivHttp.dll can do, asked the
// way any program asks it (curl_version_info), under Wine: HTTP/2 through
// nghttp2, internationalised host names and the public-suffix list must be
// there, as they are in Debian's libcurl. The host name conversion is then
// tried for real: a Unicode name becomes its punycode form through
// Windows' own IdnToAscii.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

int main() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    const bool http2 = (v->features & CURL_VERSION_HTTP2) != 0;
    const bool idn = (v->features & CURL_VERSION_IDN) != 0;
    const bool psl = (v->features & CURL_VERSION_PSL) != 0;
    std::printf("libcurl %s ssl=%s http2=%d idn=%d psl=%d ipv6=%d asyncdns=%d nghttp2=%s\n",
                v->version, v->ssl_version ? v->ssl_version : "none", http2, idn, psl,
                (v->features & CURL_VERSION_IPV6) != 0,
                (v->features & CURL_VERSION_ASYNCHDNS) != 0,
                v->nghttp2_version ? v->nghttp2_version : "none");
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
        if (!ok) ++failures;
    };
    check(http2 && v->nghttp2_version != nullptr, "HTTP2 (nghttp2)");
    check(idn, "IDN");
    check(psl, "PSL");

    // "räksmörgås.se", in UTF-8, to punycode.
    CURLU* url = curl_url();
    char* host = nullptr;
    const CURLUcode set = curl_url_set(url, CURLUPART_URL,
                                       "https://r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s.se/", 0);
    const CURLUcode got = set == CURLUE_OK ? curl_url_get(url, CURLUPART_HOST, &host, CURLU_PUNYCODE)
                                           : set;
    std::printf("IDN host: %s\n", got == CURLUE_OK && host ? host : curl_url_strerror(got));
    check(got == CURLUE_OK && host != nullptr && std::strcmp(host, "xn--rksmrgs-5wao1o.se") == 0,
          "a Unicode host name becomes xn--rksmrgs-5wao1o.se");
    curl_free(host);
    curl_url_cleanup(url);

    std::printf("libcurl features: %s\n", failures == 0 ? "all checks passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
