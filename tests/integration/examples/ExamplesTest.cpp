// The example programs as a user runs them: each command line against a throwaway sshd, checked
// by what it printed, its exit status and what it left on disk.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh::test;

namespace {

// Every test gets its own sshd and two directories. Both directories are on this machine, so what
// a program did on the server can be checked directly on disk, without another SSH session.
class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<SshdServer>();
        remote_ = std::make_unique<TempDir>("tzssh-example");
        local_ = std::make_unique<TempDir>("tzssh-example");
        // Only a path: the file is not created here, so the first program run starts without any
        // known host.
        knownHosts_ = local_->file("known_hosts");
    }

    // The connection options every example takes; the first run records the host key.
    std::string connection() const {
        return "-p " + std::to_string(server_->port()) + " -l " + shellQuote(server_->user()) + " -i " +
               shellQuote(server_->clientKey("ed25519")) + " -k " + shellQuote(knownHosts_) + " --accept-new " +
               shellQuote(server_->host());
    }

    // The arguments reach the shell as they are, so callers must quote paths and anything that has
    // to stay one word. Error output is merged into the result, which lets tests check failure
    // messages too, and input comes from /dev/null, so a program that prompts gets end of file
    // instead of hanging the test.
    CommandResult run(const char* program, const std::string& arguments) const {
        const std::string line = std::string(program) + " " + connection() + " " + arguments + " 2>&1 </dev/null";
        return runCommand(line);
    }

    std::string remote(const std::string& name) const { return remote_->file(name); }
    std::string local(const std::string& name) const { return local_->file(name); }

    std::unique_ptr<SshdServer> server_;
    std::unique_ptr<TempDir> remote_, local_;
    std::string knownHosts_;
};

TEST_F(Examples, ExecPrintsTheOutputAndExitsWithTheRemoteStatus) {
    auto ok = run(TZSSH_EXAMPLE_EXEC, "echo hello from the example");
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(ok.output.find("hello from the example"), std::string::npos) << ok.output;
    // The inner quotes keep the command one argument for the local shell. The remote shell then
    // exits with 7, and the program has to pass that on as its own status.
    auto failing = run(TZSSH_EXAMPLE_EXEC, "'exit 7'");
    EXPECT_EQ(failing.status, 7) << failing.output;
    EXPECT_NE(readFile(knownHosts_).find(server_->host()), std::string::npos) << "accept-new recorded the key";
}

TEST_F(Examples, SftpCommandsDoWhatTheySayOnTheServer) {
    writeFile(local("file.txt"), "example bytes\n");
    ASSERT_EQ(::mkdir(local("tree").c_str(), 0755), 0);
    // A mode other than the 0755 of its parent, so the later check can tell a preserved mode from
    // a common default.
    ASSERT_EQ(::mkdir(local("tree/inner").c_str(), 0700), 0);
    writeFile(local("tree/inner/deep.txt"), "deep\n");
    // The link is relative, so it stays valid wherever the tree is copied and its text can be
    // compared unchanged.
    ASSERT_EQ(::symlink("inner/deep.txt", local("tree/link").c_str()), 0);

    // The order matters, since later steps use what earlier ones made: up.txt is uploaded before
    // it is listed, changed and fetched, and the tree before its link is read. The 14 expected
    // from stat is the size of "example bytes" plus its newline.
    struct Step {
        const char* name;
        std::string arguments;
        std::string printed;  // a fragment of the output; empty: anything
    } steps[] = {
        {"put", "put " + shellQuote(local("file.txt")) + " " + shellQuote(remote("up.txt")), ""},
        {"ls", "ls " + shellQuote(remote_->path()), "up.txt"},
        {"chmod", "chmod 0600 " + shellQuote(remote("up.txt")), ""},
        {"stat", "stat " + shellQuote(remote("up.txt")), "14"},
        {"get", "get " + shellQuote(remote("up.txt")) + " " + shellQuote(local("down.txt")), ""},
        {"put -r -a", "put -r -a " + shellQuote(local("tree")) + " " + shellQuote(remote("tree")), ""},
        {"readlink", "readlink " + shellQuote(remote("tree/link")), "inner/deep.txt"},
        {"get -r", "get -r " + shellQuote(remote("tree")) + " " + shellQuote(local("back")), ""},
        {"df", "df " + shellQuote(remote_->path()), ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto result = run(TZSSH_EXAMPLE_SFTP, step.arguments);
        EXPECT_EQ(result.status, 0) << result.output;
        if (!step.printed.empty()) {
            EXPECT_NE(result.output.find(step.printed), std::string::npos) << result.output;
        }
    }
    EXPECT_EQ(readFile(remote("up.txt")), "example bytes\n");
    struct stat st{};
    ASSERT_EQ(::stat(remote("up.txt").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "chmod";
    EXPECT_EQ(readFile(local("down.txt")), "example bytes\n");
    ASSERT_EQ(::stat(remote("tree/inner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "put -a keeps modes";
    // The tree's contents land directly in back, which did not exist before, and not in back/tree.
    EXPECT_EQ(readFile(local("back/inner/deep.txt")), "deep\n");
    // readlink() does not terminate its result. The zeroed buffer and the size reduced by one
    // guarantee a terminator for the string comparison.
    char target[64] = {};
    ASSERT_GT(::readlink(local("back/link").c_str(), target, sizeof target - 1), 0) << "the link came back as a link";
    EXPECT_STREQ(target, "inner/deep.txt");

    // A download cut short goes on from the local file's length.
    writeFile(local("partial.txt"), "example");
    // The local file already holds the 7 bytes of "example", so the remaining 7, a space, "bytes"
    // and the newline, have to be added after them. Starting again at the end of the wrong length
    // would repeat or lose text.
    auto resumed = run(TZSSH_EXAMPLE_SFTP, "resume " + shellQuote(remote("up.txt")) + " " + shellQuote(local("partial.txt")));
    EXPECT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_EQ(readFile(local("partial.txt")), "example bytes\n");

    // Failures exit non-zero with a reason, and leave nothing behind.
    auto missing = run(TZSSH_EXAMPLE_SFTP, "get " + shellQuote(remote("absent")) + " " + shellQuote(local("absent")));
    EXPECT_NE(missing.status, 0) << missing.output;
    EXPECT_FALSE(missing.output.empty());
    // access() must fail here: a download of an absent file may not leave even an empty local
    // file.
    EXPECT_NE(::access(local("absent").c_str(), F_OK), 0);
}

}  // namespace
