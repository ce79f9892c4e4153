/*
 * Collects a stream in one realloc'd block, always keeping a NUL after the data. Write checks the
 * cap, then Grow picks a size: PlannedCapacity, from the Content-Length of the bound handle, or
 * else doubling from at least 256 bytes. Reserve then allocates. Attach records the handle only in
 * Write mode and Detach forgets it. A refused write sets capReached or outOfMemory, which only
 * Release clears.
 */
#include "CurlStream/BufferWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace CurlStream {

BufferWriter::~BufferWriter() { std::free(block); }

void BufferWriter::Release() {
    std::free(block);
    block = nullptr;
    used = 0;
    capacity = 0;
    capReached = false;
    outOfMemory = false;
}

void BufferWriter::Attach(CURL* handle, StreamMode mode) {
    CurlData::Attach(handle, mode);
    // A header sink keeps source null, so Announced gives -1 and header growth ignores
    // Content-Length.
    source = mode == StreamMode::Write ? handle : nullptr;
}

void BufferWriter::Detach(CURL* handle) {
    // Cleared first, so later writes never query a handle that may already be cleaned up.
    source = nullptr;
    CurlData::Detach(handle);
}

std::size_t BufferWriter::PlannedCapacity(std::size_t needed, std::int64_t announced) {
    // Example: 5 bytes needed, 2000000000 announced: trusted is max(1 MiB, 80), so 1 MiB. At 16
    // MiB + 1 needed, 200 MiB announced: trusted exceeds 256 MiB, so all 200 MiB.
    if (announced < 0 || static_cast<std::uint64_t>(announced) < needed) return 0;
    // Above `most`, needed * kTrustFactor would overflow.
    const std::size_t most = std::numeric_limits<std::size_t>::max() / kTrustFactor;
    const std::size_t trusted = needed > most ? std::numeric_limits<std::size_t>::max()
                                              : std::max(kFirstBlockLimit, needed * kTrustFactor);
    return static_cast<std::size_t>(std::min<std::uint64_t>(announced, trusted));
}

std::int64_t BufferWriter::Announced() const {
    if (source == nullptr) return -1;
    curl_off_t length = -1;
    // libcurl reports -1 while the length is unknown; a failed query is treated alike.
    if (curl_easy_getinfo(source, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return static_cast<std::int64_t>(length);
}

bool BufferWriter::Reserve(std::size_t bytes) {
    if (bytes <= capacity) return true;
    // bytes + 1 would wrap to 0.
    if (bytes == std::numeric_limits<std::size_t>::max()) return false;
    // realloc keeps the data; a large block is usually remapped, not copied.
    char* grown = static_cast<char*>(std::realloc(block, bytes + 1));
    if (grown == nullptr) return false;
    block = grown;
    capacity = bytes;
    // Keeps Data terminated even when nothing has been written yet.
    block[used] = '\0';
    return true;
}

bool BufferWriter::Grow(std::size_t needed) {
    std::size_t target = PlannedCapacity(needed, Announced());
    // Example: capacity 300 and 400 needed give max(400, 600, 256) = 600.
    if (target < needed) {
        const std::size_t doubled =
            capacity > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity * 2;
        target = std::max<std::size_t>({needed, doubled, 256});
    }
    target = std::min(target, kMaxLength);
    // If the planned block cannot be had, the exact need may still fit.
    return Reserve(target) || Reserve(needed);
}

std::size_t BufferWriter::Write(const void* src, std::size_t size, std::size_t nmemb) {
    const std::size_t bytes = size * nmemb;
    // A body announced past the cap could never be held: refused at its
    // first bytes rather than after the cap's worth has arrived.
    if (bytes > kMaxLength - used ||
        (used == 0 && Announced() > static_cast<std::int64_t>(kMaxLength))) {
        capReached = true;
        return 0;
    }
    const std::size_t needed = used + bytes;
    // Out of memory: a short count makes libcurl end the transfer with what
    // has arrived so far.
    if (needed > capacity && !Grow(needed)) {
        outOfMemory = true;
        return 0;
    }
    if (bytes != 0) std::memcpy(block + used, src, bytes);
    used = needed;
    // block is still null when only empty writes have arrived.
    if (block != nullptr) block[used] = '\0';
    return bytes;
}

}  // namespace CurlStream
