/*
 * Serves a request body to libcurl from one memory block. Read copies as much as fits from the
 * current position and advances it, and Seek moves that position so a body can be sent again.
 * SetData and Clear replace the block, deleting it only when the reader made its own copy. The
 * position stays within 0..dataSize.
 */
#include "CurlStream/BufferReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace CurlStream {

BufferReader::~BufferReader() { Clear(); }

std::size_t BufferReader::Read(void* dest, std::size_t size, std::size_t nmemb) {
    // Example: 10 bytes at position 7 with room for 16384 copies 3 and reaches 10; the next call
    // returns 0, which ends the body.
    const std::uint32_t room = static_cast<std::uint32_t>(size * nmemb);
    const std::uint32_t remainder = static_cast<std::uint32_t>(dataSize - position);
    const std::uint32_t n = std::min(room, remainder);
    if (n > 0) {
        std::memcpy(dest, data + position, n);
        position += static_cast<std::int32_t>(n);
    }
    return n;
}

int BufferReader::Seek(curl_off_t offset, int origin) {
    curl_off_t base = 0;
    if (origin == SEEK_CUR) base = position;
    else if (origin == SEEK_END) base = dataSize;
    else if (origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
    // Targets outside 0..dataSize fail: on 10 bytes, SEEK_END with -4 gives 6, while +1 fails.
    if (offset < -base || offset > dataSize - base) return CURL_SEEKFUNC_FAIL;
    position = static_cast<std::int32_t>(base + offset);
    return CURL_SEEKFUNC_OK;
}

void BufferReader::SetData(const void* block, int size, bool copy) {
    Clear();
    ownsData = copy;
    dataSize = size;
    if (copy) {
        // At least one byte, so that a zero-length copy still owns a block.
        char* owned = new char[size > 0 ? size : 1];
        if (size > 0) std::memcpy(owned, block, static_cast<std::size_t>(size));
        data = owned;
    } else {
        data = static_cast<const char*>(block);
    }
}

void BufferReader::Clear() {
    // Resetting ownsData below keeps a second Clear, or the destructor, from deleting the block
    // again.
    if (ownsData) delete[] data;
    data = nullptr;
    dataSize = 0;
    position = 0;
    ownsData = false;
}

}  // namespace CurlStream
