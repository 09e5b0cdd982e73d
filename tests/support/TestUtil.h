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

}  // namespace tzssh::test
