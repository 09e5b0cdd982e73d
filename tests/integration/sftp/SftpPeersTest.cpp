// The SFTP operations whose answers differ between servers, against every peer that has SFTP.
#include <functional>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

struct PeerCase {
    const char* name;
    std::function<std::shared_ptr<TzSSHSession>()> logIn;
};

const std::vector<PeerCase>& peers() {
    static const std::vector<PeerCase> cases{
        {"openssh", [] { return loggedInSession(sharedSshd()); }},
        {"dropbear", [] { return loggedInPeerSession(sharedDropbear()); }},
        {"asyncssh", [] { return loggedInPeerSession(sharedAsyncsshServer()); }},
        {"paramiko", [] { return loggedInPeerSession(sharedParamikoServer()); }},
    };
    return cases;
}

}  // namespace

// Servers read the two paths of a symlink request in either order. Whichever this one takes,
// the link must point where asked, also to a destination that does not exist, and nothing may
// be left at the destination's path.
TEST(SftpPeers, SymbolicLinksPointToTheirDestinationOnEveryServer) {
    for (const auto& peer : peers()) {
        SCOPED_TRACE(peer.name);
        auto session = peer.logIn();
        ASSERT_TRUE(session);
        auto sftp = TzSFTP::connectWithSession(session);
        ASSERT_TRUE(sftp->isConnected());
        ScratchDir dir;
        writeFile(dir.file("target"), "t");
        const struct {
            std::string link;
            std::string destination;
        } links[] = {
            {dir.file("to-file"), dir.file("target")},
            {dir.file("dangling"), dir.file("nowhere")},  // free: a reversed request would make a link there
            {dir.file("second"), dir.file("target")},     // the order learnt first
        };
        for (const auto& link : links) {
            SCOPED_TRACE(link.link);
            LogCapture logs;
            EXPECT_TRUE(sftp->createSymbolicLinkAtPath(link.link, link.destination)) << logs.dump();
            EXPECT_EQ(localLinkTarget(link.link), link.destination);
            EXPECT_FALSE(sftp->lastError());
        }
        EXPECT_FALSE(pathExists(dir.file("nowhere"))) << "a link was left at the destination's path";
        EXPECT_EQ(readFile(dir.file("target")), "t");
        EXPECT_FALSE(sftp->createSymbolicLinkAtPath(dir.file("to-file"), dir.file("other"))) << "the link path is taken";
        EXPECT_EQ(localLinkTarget(dir.file("to-file")), dir.file("target"));
        session->disconnect();
    }
}

// A directory and a file are found as what they are on every server, also where a directory
// cannot be opened as a file.
TEST(SftpPeers, ExistenceQueriesFindDirectoriesAndFilesOnEveryServer) {
    for (const auto& peer : peers()) {
        SCOPED_TRACE(peer.name);
        auto session = peer.logIn();
        ASSERT_TRUE(session);
        auto sftp = TzSFTP::connectWithSession(session);
        ASSERT_TRUE(sftp->isConnected());
        ScratchDir dir;
        writeFile(dir.file("file"), "12345");
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0750), 0);
        EXPECT_TRUE(sftp->directoryExistsAtPath(dir.file("sub")));
        EXPECT_FALSE(sftp->fileExistsAtPath(dir.file("sub")));
        auto info = sftp->infoForFileAtPath(dir.file("sub"));
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->isDirectory());
        EXPECT_EQ(info->filename(), "sub");
        EXPECT_FALSE(sftp->lastError()) << "a step that the query got past is no failure of the query";
        EXPECT_TRUE(sftp->fileExistsAtPath(dir.file("file")));
        EXPECT_FALSE(sftp->directoryExistsAtPath(dir.file("file")));
        EXPECT_FALSE(sftp->fileExistsAtPath(dir.file("missing")));
        ASSERT_TRUE(sftp->lastError());
        EXPECT_EQ(sftp->lastError()->domain, kSFTPErrorDomain);
        EXPECT_EQ(sftp->lastError()->code, LIBSSH2_FX_NO_SUCH_FILE);
        session->disconnect();
    }
}

// The transfer pipelines against every server's flow control (dropbear's 24 KiB channel
// window, AsyncSSH's and paramiko's own): a window of requests in flight with the default
// bufferSize, both ways, in exact chunks, and a batch of files on several channels.
TEST(SftpPeers, PipelinedTransfersAndBatchesArriveWholeOnEveryServer) {
    for (const auto& peer : peers()) {
        SCOPED_TRACE(peer.name);
        auto session = peer.logIn();
        ASSERT_TRUE(session);
        session->setTimeout(scaledSeconds(60));
        auto sftp = TzSFTP::connectWithSession(session);
        ASSERT_TRUE(sftp->isConnected());
        ScratchDir dir;
        const auto bytes = randomBytes(5 * 1024 * 1024 + 77, 31);
        const std::string data(bytes.begin(), bytes.end());
        writeFile(dir.file("source"), data);

        std::vector<std::uint64_t> counts;
        ASSERT_TRUE(sftp->writeFileAtPath(dir.file("source"), dir.file("up"), [&](std::uint64_t sent) {
            counts.push_back(sent);
            return true;
        }));
        EXPECT_EQ(sha256File(dir.file("up")), sha256File(dir.file("source")));
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts.back(), data.size());
        EXPECT_EQ(counts.size(), (data.size() + 16383) / 16384) << "one call per chunk";
        auto back = sftp->contentsAtPath(dir.file("up"));
        ASSERT_TRUE(back);
        EXPECT_EQ(sha256(back->data(), back->size()), sha256File(dir.file("source")));

        std::vector<TzSFTPBatchItem> up, down;
        for (int i = 0; i < 40; ++i) {
            const std::string name = std::to_string(i);
            writeFile(dir.file("local" + name), data.substr(static_cast<std::size_t>(i) * 1000, 40000 * (i % 3)));
            up.push_back({dir.file("local" + name), dir.file("remote" + name)});
            down.push_back({dir.file("again" + name), dir.file("remote" + name)});
        }
        const auto sent = sftp->uploadFiles(up);
        EXPECT_TRUE(sent.complete) << (sent.error ? sent.error->toString() : "");
        const auto got = sftp->downloadFiles(down);
        EXPECT_TRUE(got.complete) << (got.error ? got.error->toString() : "");
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(sha256File(down[i].localPath), sha256File(up[i].localPath)) << i;
        EXPECT_TRUE(sftp->contentsOfDirectoryAtPath(dir.path())) << "the client's own channel is still usable";
        session->disconnect();
    }
}
