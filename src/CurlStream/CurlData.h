#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace CurlStream {

enum class StreamMode : std::int32_t { None = 0, Header = 1, Read = 2, Write = 3 };

// Binds itself to one easy handle in one mode; libcurl's data callbacks land
// in the virtual Read/Write of the adapter given as their user data.
class CurlData {
public:
    CurlData() = default;
    CurlData(const CurlData&) = delete;
    CurlData& operator=(const CurlData&) = delete;
    virtual ~CurlData() = default;

    virtual void Attach(CURL* handle, StreamMode mode);
    virtual void Detach(CURL* handle);
    virtual void Close() {}
    // The bytes a reader has to send, announced to libcurl when it is bound
    // for Read; only readers need it.
    virtual std::int32_t Size() { return 0; }
    virtual std::size_t Read(void* dest, std::size_t size, std::size_t nmemb);
    virtual std::size_t Write(const void* src, std::size_t size, std::size_t nmemb);
    // Moves the read position, for libcurl to send a body again (a 307 or
    // 308 redirect, a retry on a dead reused connection); a CURL_SEEKFUNC_*
    // result. The default cannot.
    virtual int Seek(curl_off_t offset, int origin);

private:
    StreamMode mode = StreamMode::None;
};

std::size_t StreamWriteCallback(char* chunk, std::size_t size, std::size_t nmemb, void* userdata);
std::size_t StreamReadCallback(char* chunk, std::size_t size, std::size_t nmemb, void* userdata);
int StreamSeekCallback(void* userdata, curl_off_t offset, int origin);

}  // namespace CurlStream
