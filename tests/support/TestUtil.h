#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tzssh::test {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tzssh-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    int status = -1;  ///< exit status, or -1 when it did not exit normally
    std::string output;  ///< standard output and standard error together
};

/// Runs a shell command line and collects its output.
CommandResult runCommand(const std::string& commandLine);
/// Single-quotes a word for the shell.
std::string shellQuote(const std::string& word);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents, int mode = 0644);
std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed = 1);
/// SHA-256 of a file or a buffer, as lower-case hex.
std::string sha256File(const std::string& path);
std::string sha256(const void* data, std::size_t size);
/// Number of open file descriptors of this process.
int openFileDescriptorCount();
/// Name of the user this process runs as.
std::string currentUserName();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// How much slower than a quiet machine this run may be: every margin on wall time is
/// stretched by it. TZSSH_TEST_TIME_SCALE (a number, at least 1) sets it; otherwise 3 in a
/// sanitizer build, doubled when this process may use 2 CPUs or fewer (ctest runs binaries
/// side by side, each with its servers and commands, so a small machine starves them).
double timeScale();
/// A margin of `seconds` on a quiet machine, stretched by timeScale().
double scaledSeconds(double seconds);

/// A TCP listener on 127.0.0.1 and a free port that accepts nothing itself: the kernel takes
/// connections into its queue and nobody speaks on them. `full`: a queue of one that a
/// connection of its own fills, so the kernel drops every further SYN and a connect waits.
class LoopbackListener {
public:
    explicit LoopbackListener(bool full = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

}  // namespace tzssh::test
