/*
 * Routes libcurl's data callbacks into CurlData objects: each free function casts the user data
 * back to the adapter and calls its virtual Read, Write or Seek. Attach installs the callbacks and
 * `this` for one mode and records that mode. Detach clears the options of the recorded mode and
 * then calls Close. The adapter must outlive its binding, and Detach must be given the handle it
 * was attached to.
 */
#include "CurlStream/CurlData.h"

namespace CurlStream {

// Serves both header and body data; a count other than size * nmemb makes libcurl abort the
// transfer.
std::size_t StreamWriteCallback(char* chunk, std::size_t size, std::size_t nmemb, void* userdata) {
    return static_cast<CurlData*>(userdata)->Write(chunk, size, nmemb);
}

// A return of 0 tells libcurl the body has ended.
std::size_t StreamReadCallback(char* chunk, std::size_t size, std::size_t nmemb, void* userdata) {
    return static_cast<CurlData*>(userdata)->Read(chunk, size, nmemb);
}

int StreamSeekCallback(void* userdata, curl_off_t offset, int origin) {
    return static_cast<CurlData*>(userdata)->Seek(offset, origin);
}

void CurlData::Attach(CURL* handle, StreamMode newMode) {
    switch (newMode) {
    case StreamMode::Header:
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &StreamWriteCallback);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        break;
    case StreamMode::Read:
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &StreamReadCallback);
        curl_easy_setopt(handle, CURLOPT_READDATA, this);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &StreamSeekCallback);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
        // The size comes from the adapter, so it must be loaded before it is attached.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(Size()));
        break;
    case StreamMode::Write:
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &StreamWriteCallback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        break;
    default:
        break;
    }
    // Detach relies on this to know which options to clear; None installs nothing.
    mode = newMode;
}

void CurlData::Detach(CURL* handle) {
    switch (mode) {
    case StreamMode::Header:
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
        break;
    case StreamMode::Read:
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, nullptr);
        break;
    case StreamMode::Write:
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
        break;
    default:
        break;
    }
    // A second Detach clears no options, though it calls Close again.
    mode = StreamMode::None;
    Close();
}

// An adapter bound in a mode it does not serve: as a source it is empty (a
// count of bytes it never wrote would send garbage); as a sink it swallows
// data, so that it never stalls or aborts a transfer.
std::size_t CurlData::Read(void*, std::size_t, std::size_t) { return 0; }

// Without a seek, libcurl cannot rewind this source to send the body again.
int CurlData::Seek(curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

std::size_t CurlData::Write(const void*, std::size_t size, std::size_t nmemb) {
    // Reporting every byte as taken lets the transfer go on.
    return size * nmemb;
}

}  // namespace CurlStream
