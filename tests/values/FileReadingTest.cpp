/*
 * Tests readWholeFile. On success it returns every byte of the file with error 0. On failure it
 * returns the errno, the name of the system call that failed and no bytes.
 */
#include "platform/values/FileReading.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string_view>

namespace wendar {
namespace {

TEST(FileReadingTest, ReadsEveryByteOfAFileLargerThanOneChunk) {
    test::TemporaryDirectory folder;
    // 200000 bytes is more than one read chunk, so the result must join the chunks; a NUL first
    // and a 0xFF inside check that the bytes come back unchanged.
    std::string content(200000, 'x');
    content[0] = '\0';
    content[150000] = '\xFF';
    std::ofstream(folder.file("data"), std::ios::binary) << content;

    const FileReading reading = readWholeFile(folder.file("data"));
    EXPECT_EQ(reading.error, 0);
    EXPECT_EQ(reading.bytes, Bytes(content.begin(), content.end()));
}

TEST(FileReadingTest, NamesTheErrorAndTheCallThatFailed) {
    test::TemporaryDirectory folder;
    // A missing file, or a path below a missing one, fails at open with ENOENT; a directory opens
    // but fails at read with EISDIR.
    const std::pair<std::string, std::pair<int, std::string_view>> cases[] = {
        {folder.file("missing"), {ENOENT, "open"}},
        {folder.file("missing/below"), {ENOENT, "open"}},
        {folder.path(), {EISDIR, "read"}},
    };
    for (const auto& [path, expected] : cases) {
        const FileReading reading = readWholeFile(path);
        EXPECT_EQ(reading.error, expected.first) << path;
        EXPECT_EQ(reading.failedCall, expected.second) << path;
        EXPECT_TRUE(reading.bytes.empty()) << path;
    }
}

} // namespace
} // namespace wendar
