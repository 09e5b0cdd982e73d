// The window of requests every transfer keeps in flight, whatever bufferSize is: the caller
// still sees exact chunks in order, a stop leaves whole chunks and no gap, a byte limit holds
// against a file that never ends, and a long round trip changes none of it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "SftpFixture.h"
#include "support/DelayRelay.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string randomText(std::size_t size, std::uint32_t seed) {
    auto bytes = randomBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// Every call must move on by exactly one chunk; only the last may move by less, and it ends at
// the total.
::testing::AssertionResult wholeChunksInOrder(const std::vector<std::uint64_t>& counts, std::uint64_t chunk,
                                              std::uint64_t total) {
    if (counts.empty()) return ::testing::AssertionFailure() << "no progress call";
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const bool last = i + 1 == counts.size();
        const std::uint64_t step = counts[i] - previous;
        if (counts[i] <= previous || step > chunk || (!last && step != chunk))
            return ::testing::AssertionFailure() << "call " << i << " reported " << counts[i] << " after " << previous;
        previous = counts[i];
    }
    if (previous != total) return ::testing::AssertionFailure() << "last call " << previous << ", total " << total;
    return ::testing::AssertionSuccess();
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

TEST_F(SftpTest, EveryTransferReportsExactChunksInOrderWhateverIsInFlight) {
    // Not a multiple of any chunk, and larger than the window, so requests run ahead of the
    // chunks reported.
    const std::string data = randomText(5 * MiB + 123, 3);
    const std::string half = data.substr(0, 2 * MiB + 17);
    writeFile(remote("source"), data);
    writeFile(dir.file("local"), data);
    struct Transfer {
        const char* name;
        std::function<bool(std::vector<std::uint64_t>&)> run;
        std::string result;  // the path that must then hold `data`
        std::uint64_t total;  // what the last call reports
    };
    const std::vector<Transfer> transfers{
        {"contents",
         [&](std::vector<std::uint64_t>& counts) {
             auto contents = sftp->contentsAtPath(remote("source"), [&](std::uint64_t got, std::uint64_t total) {
                 counts.push_back(got);
                 return total == data.size();
             });
             if (contents) writeFile(dir.file("contents"), textOf(*contents));
             return contents.has_value();
         },
         dir.file("contents"), data.size()},
        {"download",
         [&](std::vector<std::uint64_t>& counts) {
             return sftp->downloadFileAtPath(remote("source"), dir.file("down"), [&](std::uint64_t got, std::uint64_t) {
                 counts.push_back(got);
                 return true;
             });
         },
         dir.file("down"), data.size()},
        {"write",
         [&](std::vector<std::uint64_t>& counts) {
             return sftp->writeContents(bytesOf(data), remote("written"), [&](std::uint64_t sent) {
                 counts.push_back(sent);
                 return true;
             });
         },
         remote("written"), data.size()},
        {"write a local file",
         [&](std::vector<std::uint64_t>& counts) {
             return sftp->writeFileAtPath(dir.file("local"), remote("file-written"), [&](std::uint64_t sent) {
                 counts.push_back(sent);
                 return true;
             });
         },
         remote("file-written"), data.size()},
        {"resume",
         [&](std::vector<std::uint64_t>& counts) {
             writeFile(remote("resumed"), half);
             return sftp->resumeFileAtPath(dir.file("local"), remote("resumed"),
                                           [&](std::uint64_t sent, std::uint64_t length) {
                                               counts.push_back(sent);
                                               return length == sent + half.size();
                                           });
         },
         remote("resumed"), data.size() - half.size()},
        {"copy",
         [&](std::vector<std::uint64_t>& counts) {
             return sftp->copyContentsOfPath(remote("source"), remote("copied"), [&](std::uint64_t done, std::uint64_t) {
                 counts.push_back(done);
                 return true;
             });
         },
         remote("copied"), data.size()},
    };
    for (const std::uint64_t chunk : {std::uint64_t{1000}, std::uint64_t{16384}, MiB + 7}) {
        sftp->setBufferSize(chunk);
        for (const auto& transfer : transfers) {
            SCOPED_TRACE(std::string(transfer.name) + ", bufferSize " + std::to_string(chunk));
            std::vector<std::uint64_t> counts;
            ASSERT_TRUE(transfer.run(counts));
            EXPECT_TRUE(wholeChunksInOrder(counts, chunk, transfer.total));
            EXPECT_EQ(sha256File(transfer.result), sha256File(remote("source")));
            EXPECT_EQ(sftp->bufferSize(), chunk) << "the caller's chunk is never changed";
        }
    }
}

TEST_F(SftpTest, StopLeavesWholeChunksAndNoGapAndSendsNoMore) {
    // Far more than any window, so a transfer that went on after the stop would show.
    const std::string data = randomText(48 * MiB, 5);
    const std::string head = data.substr(0, 100000);
    writeFile(remote("source"), data);
    writeFile(dir.file("local"), data);
    const std::uint64_t chunk = 64 * 1024;
    sftp->setBufferSize(chunk);
    const int stopAt = 3;  // progress calls before the stop
    struct Case {
        const char* name;
        std::function<bool(const std::function<bool(std::uint64_t)>&)> run;
        std::string result;
        std::string before;  // what the result held before, kept in front
        bool exact;          // cut back to what was reported; else whole chunks may follow it
    };
    const Case cases[] = {
        {"write", [&](auto& stop) { return sftp->writeContents(bytesOf(data), remote("w"), stop); }, remote("w"), "",
         true},
        {"resume",
         [&](auto& stop) {
             writeFile(remote("r"), head);
             return sftp->resumeFileAtPath(dir.file("local"), remote("r"),
                                           [&](std::uint64_t sent, std::uint64_t) { return stop(sent); });
         },
         remote("r"), head, true},
        {"write to an open handle",
         [&](auto& stop) {
             auto* handle = sftp->openFileAtPath(remote("h"), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                                 0644);
             auto stream = InputStream::inputStreamWithData(bytesOf(data));
             stream->open();
             const bool done = handle && sftp->writeStream(*stream, handle, stop);
             if (handle) libssh2_sftp_close_handle(handle);
             return done;
         },
         remote("h"), "", false},
        {"download",
         [&](auto& stop) {
             return sftp->downloadFileAtPath(remote("source"), dir.file("d"),
                                             [&](std::uint64_t got, std::uint64_t) { return stop(got); });
         },
         dir.file("d"), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        std::uint64_t reported = 0;
        const std::function<bool(std::uint64_t)> stop = [&](std::uint64_t count) {
            reported = count;
            return ++calls < stopAt;
        };
        EXPECT_FALSE(c.run(stop));
        EXPECT_EQ(calls, stopAt) << "no progress call after the stop";
        ASSERT_EQ(reported, stopAt * chunk);
        const std::string result = readFile(c.result);
        ASSERT_GE(result.size(), c.before.size() + reported);
        const std::uint64_t sent = result.size() - c.before.size();
        EXPECT_TRUE(result == c.before + data.substr(c.before.size(), sent)) << "a prefix of the source, no gap";
        if (c.exact) {
            EXPECT_EQ(sent, reported);
        } else {
            EXPECT_EQ(sent % chunk, 0u) << "whole chunks";
            // What was in flight landed; nothing was given to libssh2 after the stop.
            EXPECT_LE(sent, reported + 16 * MiB + chunk);
        }
    }
}

TEST_F(SftpTest, ByteLimitEndsAFileThatNeverEndsAndPassesOneWithin) {
    const std::string data = randomText(300000, 9);
    writeFile(remote("f"), data);
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t limit;
        bool fits;
    };
    const Case cases[] = {
        {"smaller than the limit", remote("f"), data.size() + 1, true},
        {"exactly the limit", remote("f"), data.size(), true},
        {"one byte over", remote("f"), data.size() - 1, false},
        // sftp-server announces size 0 and then gives zeros for ever.
        {"a file that never ends", "/dev/zero", 3 * MiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string overLimit =
            "File at path " + c.path + " is larger than the limit of " + std::to_string(c.limit) + " bytes";
        {
            LogCapture logs;
            ErrorInfo error;
            auto contents = sftp->contentsAtPathWithLimit(c.path, c.limit, &error);
            EXPECT_EQ(contents.has_value(), c.fits);
            if (c.fits) {
                EXPECT_TRUE(textOf(*contents) == data);
            } else {
                EXPECT_EQ(error.domain, kTzSSHErrorDomain);
                EXPECT_EQ(error.code, TzSSHSftpErrorTooLarge);
                EXPECT_TRUE(logs.contains(overLimit)) << logs.dump();
            }
        }
        {
            LogCapture logs;
            ErrorInfo error;
            const std::string local = dir.file("limited");
            EXPECT_EQ(sftp->downloadFileAtPathWithLimit(c.path, local, c.limit, &error), c.fits);
            if (c.fits) {
                EXPECT_EQ(readFile(local), data);
            } else {
                EXPECT_EQ(error.code, TzSSHSftpErrorTooLarge);
                EXPECT_TRUE(logs.contains(overLimit)) << logs.dump();
                EXPECT_LE(fileSize(local), c.limit) << "nothing beyond the limit is stored";
            }
        }
    }
    EXPECT_TRUE(sftp->contentsOfDirectoryAtPath(dir.path())) << "the client is still usable";
}

// A 20 ms round trip: the window grows, the reads ask far ahead, the writes are bound by the
// server's channel window; the caller's view is the same as on loopback.
TEST(SftpLongRoundTrip, TransfersWithTheDefaultBufferArriveIntactInExactChunks) {
    SshdServer& server = sharedSshd();
    DelayRelay relay(server.port(), std::chrono::milliseconds(10));
    auto session = TzSSHSession::create(relay.host(), relay.port(), server.user());
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    session->setTimeout(scaledSeconds(60));
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    ScratchDir dir;
    const std::string data = randomText(24 * MiB + 5, 11);
    writeFile(dir.file("source"), data);

    std::vector<std::uint64_t> down, up;
    ASSERT_TRUE(sftp->downloadFileAtPath(dir.file("source"), dir.file("down"), [&](std::uint64_t got, std::uint64_t) {
        down.push_back(got);
        return true;
    }));
    EXPECT_EQ(sha256File(dir.file("down")), sha256File(dir.file("source")));
    EXPECT_TRUE(wholeChunksInOrder(down, 16384, data.size()));
    ASSERT_TRUE(sftp->writeFileAtPath(dir.file("source"), dir.file("up"), [&](std::uint64_t sent) {
        up.push_back(sent);
        return true;
    }));
    EXPECT_EQ(sha256File(dir.file("up")), sha256File(dir.file("source")));
    EXPECT_TRUE(wholeChunksInOrder(up, 16384, data.size()));
    sftp->disconnect();
    session->disconnect();
}

// What the server sees of an upload with the default bufferSize: mostly libssh2's full
// requests (30000 bytes), not a short one for each few chunks acknowledged on a fast link,
// which cost a request, a packet and a pass over every request in flight each.
TEST(SftpUploadRequests, TheDefaultBufferSendsMostlyFullRequests) {
    ScratchDir dir;
    SshdOptions options;
    // sshd runs the subsystem through the shell: its log goes to a file of ours.
    options.sftpServer = "/usr/lib/openssh/sftp-server -e -l DEBUG1 2>>" + dir.file("sftp.log");
    SshdServer server(options);
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    const std::string data = randomText(8 * MiB, 13);
    writeFile(dir.file("source"), data);
    ASSERT_TRUE(sftp->writeFileAtPath(dir.file("source"), dir.file("up")));
    EXPECT_EQ(sha256File(dir.file("up")), sha256File(dir.file("source")));
    sftp->disconnect();
    session->disconnect();

    // sftp-server logs each write: ... write "<path>" (handle N) off X len Y
    std::size_t requests = 0;
    std::uint64_t bytes = 0;
    std::istringstream log(readFile(dir.file("sftp.log")));
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find(": write \"");
        const auto len = line.rfind(" len ");
        if (at == std::string::npos || len == std::string::npos) continue;
        ++requests;
        bytes += std::stoull(line.substr(len + 5));
    }
    ASSERT_EQ(bytes, data.size()) << "the server logged every write";
    // A call's bytes end in one short request: a few full ones before it keep the mean close.
    EXPECT_GE(bytes / requests, 24000u) << requests << " write requests";
}
