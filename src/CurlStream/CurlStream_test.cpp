/*
 * Tests for the CurlStream sinks. They read a block from a BufferReader in pieces and collect
 * written bytes in a BufferWriter. They check that a FileWriter opens its file only on the first
 * write and closes it on Detach or destruction. The last test runs a real transfer through a curl
 * handle to show that detached sinks stop receiving data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CurlStream/BufferReader.h"
#include "CurlStream/BufferWriter.h"
#include "CurlStream/FileWriter.h"
#include "kivtest/kivtest.h"

namespace {

using CurlStream::StreamMode;

// Drains the reader `room` bytes at a time until Read returns 0. `room` must not exceed 64, the
// size of `chunk`.
std::string ReadAll(CurlStream::BufferReader& reader, std::size_t room) {
    std::string out;
    char chunk[64];
    for (std::size_t n; (n = reader.Read(chunk, 1, room)) != 0;) out.append(chunk, n);
    return out;
}

TEST(BufferReader, HandsOutTheBlockInPiecesThenZero) {
    CurlStream::BufferReader reader;
    reader.SetData("0123456789", 10, false);
    char chunk[4];
    EXPECT_EQ(reader.Read(chunk, 1, 4), 4u);
    EXPECT_EQ(std::string(chunk, 4), "0123");
    // Read returns bytes, not items. Here 2×2 gives "4567", and the next call asks for 4 bytes but
    // only "89" is left, so it returns 2.
    EXPECT_EQ(reader.Read(chunk, 2, 2), 4u);
    EXPECT_EQ(reader.Read(chunk, 4, 1), 2u);
    EXPECT_EQ(std::string(chunk, 2), "89");
    EXPECT_EQ(reader.Read(chunk, 1, 4), 0u);
    // Size stays at the full 10 after reading; it does not count what is left.
    EXPECT_EQ(reader.Size(), 10);
}

TEST(BufferReader, CopyIsIndependentOfTheCallerAndReloadStartsOver) {
    char source[] = "first";
    CurlStream::BufferReader reader;
    reader.SetData(source, 5, true);
    std::memset(source, 'X', 5);
    // A room of 3 takes "fir" and then "st". The overwritten source shows that the reader made its
    // own copy.
    EXPECT_EQ(ReadAll(reader, 3), "first");
    reader.SetData("second", 6, true);  // frees the first copy
    EXPECT_EQ(ReadAll(reader, 64), "second");
    // An empty block gives a size of 0 and an immediate 0 from Read.
    reader.SetData(nullptr, 0, true);
    EXPECT_EQ(reader.Size(), 0);
    EXPECT_EQ(ReadAll(reader, 64), "");
}

TEST(BufferWriter, KeepsNulBytesAndTerminatesTheData) {
    CurlStream::BufferWriter writer;
    EXPECT_STREQ(writer.Data(), "");
    const char bytes[] = {'a', '\0', 'b', '\0'};
    // Write returns bytes, so size 2 with nmemb 1 counts as 2. The embedded NULs are kept.
    EXPECT_EQ(writer.Write(bytes, 1, 4), 4u);
    EXPECT_EQ(writer.Write(bytes, 2, 1), 2u);
    ASSERT_EQ(writer.Length(), 6u);
    EXPECT_EQ(std::memcmp(writer.Data(), "a\0b\0a\0", 6), 0);
    EXPECT_EQ(writer.Data()[6], '\0');
}

// Each test gets a fresh temporary directory and a curl handle that TearDown releases.
class FileWriterTest : public testing::Test {
protected:
    kivtest::TempDir dir;
    CURL* handle = curl_easy_init();
    void TearDown() override { curl_easy_cleanup(handle); }
};

TEST_F(FileWriterTest, OpensOnlyOnTheFirstWrite) {
    const std::string path = dir.Path("existing");
    ASSERT_TRUE(kivtest::WriteFile(path, "untouched"));
    {
        CurlStream::FileWriter writer;
        writer.SetPath(path.c_str());
        writer.Attach(handle, StreamMode::Write);
        writer.Detach(handle);
    }
    // Attach and Detach with no write in between leave the existing file as it was.
    EXPECT_EQ(kivtest::ReadFile(path), "untouched");

    CurlStream::FileWriter writer;
    writer.SetPath(path.c_str());
    writer.Attach(handle, StreamMode::Write);
    EXPECT_EQ(writer.Write("new", 1, 3), 3u);
    writer.Detach(handle);  // closes the file
    // The file is reopened for writing, so "untouched" is replaced rather than appended to.
    EXPECT_EQ(kivtest::ReadFile(path), "new");
}

TEST_F(FileWriterTest, RefusesEveryWriteWithoutAPath) {
    CurlStream::FileWriter writer;
    EXPECT_EQ(writer.Write("x", 1, 1), 0u);
    writer.SetPath(nullptr);
    EXPECT_EQ(writer.Write("x", 1, 1), 0u);
    writer.SetPath(dir.Path("missing/dir/file").c_str());
    // A path inside directories that do not exist cannot be opened either.
    EXPECT_EQ(writer.Write("x", 1, 1), 0u);
}

TEST_F(FileWriterTest, DestructorClosesAFileLeftOpen) {
    const std::string path = dir.Path("open");
    {
        CurlStream::FileWriter writer;
        writer.SetPath(path.c_str());
        writer.Write("kept", 1, 4);
    }
    EXPECT_EQ(kivtest::ReadFile(path), "kept");
}

TEST_F(FileWriterTest, UnknownModeStillTakesWritesAndDetachCloses) {
    const std::string path = dir.Path("odd");
    CurlStream::FileWriter writer;
    writer.SetPath(path.c_str());
    // Mode 9 matches no StreamMode.
    writer.Attach(handle, static_cast<StreamMode>(9));
    writer.Write("ab", 1, 2);
    writer.Detach(handle);
    EXPECT_EQ(kivtest::ReadFile(path), "ab");
}

TEST(CurlData, DetachedSinksReceiveNothingFromATransfer) {
    kivtest::TestServer server;
    CURL* handle = curl_easy_init();
    CurlStream::BufferWriter headers, body;
    headers.Attach(handle, StreamMode::Header);
    body.Attach(handle, StreamMode::Write);
    curl_easy_setopt(handle, CURLOPT_URL, server.Url("/text").c_str());
    ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
    EXPECT_EQ(std::string(body.Data()), "hello, kivHttp");
    EXPECT_NE(std::string(headers.Data()).find("HTTP/1.1 200"), std::string::npos);

    headers.Detach(handle);
    body.Detach(handle);
    // Taken before the second transfer, so the test can show that nothing more reaches the
    // detached header sink.
    const std::uint32_t headerBytes = headers.Length();
    // With the sinks gone libcurl writes the body to stdout; keep the log clean.
    FILE* devnull = std::fopen("/dev/null", "wb");
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, devnull);
    ASSERT_EQ(curl_easy_perform(handle), CURLE_OK);
    EXPECT_EQ(headers.Length(), headerBytes);
    // 14 is the length of "hello, kivHttp", which is unchanged since the first transfer.
    EXPECT_EQ(body.Length(), 14u);
    std::fclose(devnull);
    curl_easy_cleanup(handle);
}

}  // namespace
