/*
 * Exercises byte streams over two sources, a memory buffer and a file path, and then an SFTP
 * client whose session never connected. The stream tests follow one life cycle: create, open, read
 * or seek, close. A read tells its outcome by sign: positive for bytes, 0 at the end, negative
 * when the stream cannot be read. The two sources differ in when they notice their end: a memory
 * stream knows it with the last byte, a file stream only after a read that returns 0. The file
 * tests also compare the count of open descriptors before and after, so a leak shows up as a
 * changed number.
 */
#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Reads everything with chunks of `chunk` bytes.
std::string drain(InputStream& stream, std::uint64_t chunk) {
    // An error ends the loop just as the end does, so the caller sees only the bytes that came
    // before it.
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    while (stream.hasBytesAvailable()) {
        auto n = stream.read(buffer.data(), chunk);
        // A file stream still reports bytes after its last one, so its loop ends here on a read of
        // 0. Leaving on a negative count also keeps the append below from getting an end that lies
        // before its beginning.
        if (n <= 0) break;
        out.append(buffer.begin(), buffer.begin() + n);
    }
    return out;
}

}  // namespace

TEST(DataInputStream, ReadsInChunksAndKnowsItsEndAfterTheLastByte) {
    auto stream = InputStream::inputStreamWithData(bytesOf("hello world"));
    EXPECT_EQ(stream->streamStatus(), InputStream::NotOpen);
    EXPECT_FALSE(stream->hasBytesAvailable());
    std::uint8_t byte = 0;
    EXPECT_LT(stream->read(&byte, 1), 0) << "a stream that is not open cannot be read";
    stream->open();
    EXPECT_NE(stream->streamStatus(), InputStream::NotOpen);
    EXPECT_EQ(drain(*stream, 4), "hello world");
    EXPECT_FALSE(stream->hasBytesAvailable());
    // At the end a read gives 0, while before open() and after close() it gives a negative value,
    // so callers can tell the two apart.
    EXPECT_EQ(stream->read(&byte, 1), 0);
    stream->close();
    stream->close();
    EXPECT_EQ(stream->streamStatus(), InputStream::Closed);
    EXPECT_LT(stream->read(&byte, 1), 0);
    // A closed stream refuses to seek, unlike one that has merely reached its end.
    EXPECT_FALSE(stream->setFileCurrentOffset(0));
}

TEST(DataInputStream, EmptyBufferHasNoBytesRightAfterOpen) {
    auto stream = InputStream::inputStreamWithData({});
    stream->open();
    EXPECT_FALSE(stream->hasBytesAvailable());
    EXPECT_NE(stream->streamStatus(), InputStream::NotOpen);
}

TEST(DataInputStream, SeeksInsideAndToOrPastTheEnd) {
    auto stream = InputStream::inputStreamWithData(bytesOf("0123456789"));
    stream->open();
    ASSERT_TRUE(stream->setFileCurrentOffset(7));
    // Offset 7 of 10 bytes leaves three, fewer than the chunk of 100, so this is also a short
    // read.
    EXPECT_EQ(drain(*stream, 100), "789");
    ASSERT_TRUE(stream->setFileCurrentOffset(2)) << "seeking back reopens a finished stream";
    EXPECT_EQ(drain(*stream, 3), "23456789");
    // Offset 50 is far past the 10 bytes: the seek succeeds, and the stream is at its end at once,
    // with no read needed to find out.
    ASSERT_TRUE(stream->setFileCurrentOffset(50));
    EXPECT_FALSE(stream->hasBytesAvailable());
    EXPECT_EQ(stream->streamStatus(), InputStream::AtEnd);
}

TEST(FileInputStream, ReadsTheFileAndLearnsItsEndFromAZeroRead) {
    TempDir dir;
    writeFile(dir.file("f"), "abcdef");
    auto stream = InputStream::inputStreamWithFileAtPath(dir.file("f"));
    EXPECT_FALSE(stream->hasBytesAvailable());
    stream->open();
    std::uint8_t buffer[6];
    EXPECT_EQ(stream->read(buffer, 6), 6);
    EXPECT_TRUE(stream->hasBytesAvailable()) << "the end is only known after a read returns 0";
    EXPECT_EQ(stream->read(buffer, 6), 0);
    EXPECT_FALSE(stream->hasBytesAvailable());
    ASSERT_TRUE(stream->setFileCurrentOffset(4));
    // With a chunk of 1, the two bytes left after offset 4 come one at a time, and a third read
    // returns 0 and ends the loop.
    EXPECT_EQ(drain(*stream, 1), "ef");
    ASSERT_TRUE(stream->setFileCurrentOffset(100)) << "moving past the end is allowed";
    EXPECT_EQ(stream->read(buffer, 6), 0);
}

TEST(FileInputStream, MissingFileOrDirectoryFailsWithoutBytes) {
    TempDir dir;
    // Taken before either stream exists. The inner block destroys both streams before the count is
    // compared, so it covers failed opens as well.
    int before = openFileDescriptorCount();
    {
        auto missing = InputStream::inputStreamWithFileAtPath(dir.file("missing"));
        missing->open();
        EXPECT_FALSE(missing->hasBytesAvailable());
        EXPECT_EQ(missing->streamStatus(), InputStream::Error);
        EXPECT_FALSE(missing->setFileCurrentOffset(0));

        auto directory = InputStream::inputStreamWithFileAtPath(dir.path());
        directory->open();
        std::uint8_t buffer[4];
        // Only the read is required to fail here: on POSIX systems a directory can often be opened
        // for reading, and the error appears with the first read.
        EXPECT_LT(directory->read(buffer, 4), 0);
        EXPECT_FALSE(directory->hasBytesAvailable());
    }
    EXPECT_EQ(openFileDescriptorCount(), before) << "descriptors leaked";
}

TEST(FileInputStream, CloseReleasesTheDescriptorOnceAndDestructorToo) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    int before = openFileDescriptorCount();
    auto closed = InputStream::inputStreamWithFileAtPath(dir.file("f"));
    closed->open();
    {
        auto dropped = InputStream::inputStreamWithFileAtPath(dir.file("f"));
        dropped->open();
        EXPECT_EQ(openFileDescriptorCount(), before + 2);
    }
    closed->close();
    // Closing twice must not release the descriptor number twice, as the system may have given
    // that number to something else in between.
    closed->close();
    // Two descriptors were open: one went with the destructor of the stream that was never closed,
    // the other with close().
    EXPECT_EQ(openFileDescriptorCount(), before);
    EXPECT_EQ(closed->streamStatus(), InputStream::Closed);
}

// A client whose session never connected has no handle: everything fails, nothing crashes.
TEST(SFTPClientUnconnected, EveryOperationFailsCleanly) {
    LogCapture logs;
    auto session = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("nobody"));
    auto sftp = TzSFTP::create(session);
    EXPECT_FALSE(sftp->connect());
    EXPECT_TRUE(logs.contains("Unable to init SFTP session"));
    EXPECT_FALSE(sftp->isConnected());
    EXPECT_EQ(sftp->bufferSize(), 0u);
    sftp->setBufferSize(16);

    EXPECT_EQ(sftp->openFileAtPath("/etc/hostname", LIBSSH2_FXF_READ, 0), nullptr);
    EXPECT_TRUE(logs.contains("Could not open file at path /etc/hostname (Error 0: Error retrieving last session "
                              "error due to absence of an active session.)"))
        << logs.dump();
    EXPECT_FALSE(sftp->contentsOfDirectoryAtPath("/"));
    EXPECT_FALSE(sftp->fileExistsAtPath("/etc/hostname"));
    EXPECT_FALSE(sftp->infoForFileAtPath("/etc/hostname"));
    EXPECT_FALSE(sftp->createDirectoryAtPath("/tmp/x"));
    EXPECT_FALSE(sftp->moveItemAtPath("/a", "/b"));
    EXPECT_FALSE(sftp->contentsAtPath("/etc/hostname"));
    // Holds real bytes, so a refused write cannot be explained by there being nothing to write.
    const std::vector<std::uint8_t> data{1, 2, 3};
    EXPECT_FALSE(sftp->writeContents(data, "/tmp/x"));
    EXPECT_FALSE(sftp->appendContents(data, "/tmp/x"));
    EXPECT_FALSE(sftp->copyContentsOfPath("/a", "/b"));
    auto stream = InputStream::inputStreamWithData(data);
    stream->open();
    // The stream is open and has bytes to give, so the failure comes from the client's side and
    // not from the source.
    EXPECT_FALSE(sftp->writeStream(*stream, static_cast<LIBSSH2_SFTP_HANDLE*>(nullptr)));
    sftp->disconnect();
    sftp->disconnect();
    EXPECT_FALSE(logs.containsFragment("SFTP error")) << "no SFTP status without an SFTP session";
}
