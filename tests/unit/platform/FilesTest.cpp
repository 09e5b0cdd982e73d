/*
 * Checks that createReplacing leaves a new regular file at a path whatever else was there, and
 * refuses directories and paths with a NUL. Its answer has three parts that the tests read
 * together: whether the descriptor is valid, the replaced flag and errno. Files beside the path
 * serve as witnesses, since writing through a link would change them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "support/TestUtil.h"

namespace tzssh::platform {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

enum class Kind { Missing, Regular, Link, Directory, Other };

// Uses lstat so that a link is reported as itself; stat would call a dangling link missing and a
// link to a folder a directory. A failing lstat counts as Missing.
Kind kindAt(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
}

// What is at the local path of a download decides what the creator does with it: anything but
// a directory (or a link to one) is replaced, never written through.
TEST(CreateReplacing, ReplacesWhatIsThereButNeverFollowsALinkOrRemovesADirectory) {
    TempDir dir;
    const std::string victim = dir.file("victim"), folder = dir.file("folder");
    writeFile(victim, "precious");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/inside", "kept");

    // The regular file is planted with 5000 bytes and mode 0600, so reusing it would show in the
    // mode, and without truncation also in the length.
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool created;
        bool replaced;
        Kind left;  // what is at the path afterwards
    } cases[] = {
        {"nothing", [](const std::string&) {}, true, false, Kind::Regular},
        {"regular file", [](const std::string& p) { writeFile(p, std::string(5000, 'o'), 0600); }, true, true,
         Kind::Regular},
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, true,
         true, Kind::Regular},
        {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), p.c_str()), 0); },
         true, true, Kind::Regular},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true, true, Kind::Regular},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, false, false,
         Kind::Directory},
        {"link to a directory", [&](const std::string& p) { ASSERT_EQ(::symlink(folder.c_str(), p.c_str()), 0); },
         false, false, Kind::Link},
    };
    // Fixed so that the 0644 expected below does not depend on the environment the tests run in.
    const mode_t mask = ::umask(022);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("local" + std::to_string(n++));
        c.plant(path);
        // Starts as the opposite of what is expected, so the check passes only if createReplacing
        // sets it. Clearing errno likewise keeps a stale EISDIR from counting.
        bool replaced = !c.replaced;
        errno = 0;
        core::FileDescriptor file = createReplacing(path, replaced);
        EXPECT_EQ(file.valid(), c.created);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(kindAt(path), c.left);
        if (file.valid()) {
            ASSERT_TRUE(writeAll(file.get(), "new", 3));
            EXPECT_TRUE(file.close());
            EXPECT_EQ(readFile(path), "new");
            struct stat st{};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u) << "a file of its own, not the one that was there";
        } else {
            EXPECT_EQ(errno, EISDIR);
        }
    }
    ::umask(mask);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(folder + "/inside"), "kept");
    // Creating through the dangling link would have made this file.
    EXPECT_EQ(kindAt(dir.file("nowhere")), Kind::Missing);
}

// Another user of the folder keeps planting a link to a file of ours at the local path: the
// creator must never open through it, whenever the link appears.
TEST(CreateReplacing, LinkPlantedWhileCreatingIsNeverWrittenThrough) {
    TempDir dir;
    const std::string victim = dir.file("victim"), path = dir.file("download");
    writeFile(victim, "precious");
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        // The link is made under another name and then renamed, so it appears at the path in one
        // step and also displaces a file the creator has just put there.
        const std::string staged = dir.file("staged");
        while (!stop.load()) {
            ::symlink(victim.c_str(), staged.c_str());
            ::rename(staged.c_str(), path.c_str());
        }
    });
    int created = 0;
    // Stops early once the victim has changed, since the check after the loop then fails anyway.
    for (int i = 0; i < 2000 && readFile(victim) == "precious"; ++i) {
        bool replaced = false;
        core::FileDescriptor file = createReplacing(path, replaced);
        // Losing the race is allowed; only writing into the victim is not.
        if (!file.valid()) continue;
        ++created;
        writeAll(file.get(), "attacker", 8);
    }
    stop = true;
    planter.join();
    EXPECT_EQ(readFile(victim), "precious");
    // If no file had ever been created, nothing would have been written and an intact victim would
    // prove nothing.
    EXPECT_GT(created, 0);
}

TEST(CreateReplacing, PathWithNulIsRefused) {
    bool replaced = true;
    errno = 0;
    // The length 3 keeps the NUL inside the string; read as a C string the path would be just "a".
    // The flag starts true, so the last check shows that a refusal resets it.
    EXPECT_FALSE(createReplacing(std::string("a\0b", 3), replaced).valid());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(replaced);
}

}  // namespace
}  // namespace tzssh::platform
