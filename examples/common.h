// Shared by the example programs: command-line options, the library's log, the host-key
// check, logging in, secret prompts, a progress bar and Ctrl-C handling.
//
// Each example is one .cpp file plus this header; copy both to start a program of your own.
#pragma once

#include <tzssh/TzSSH.h>

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace example {

// ---------------------------------------------------------------------------------------------
// Command-line options shared by every example:
//   [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new] [-v] [USER@]HOST
// Without -i or --password the program logs in through the ssh-agent ($SSH_AUTH_SOCK).

inline constexpr const char* kConnectionUsage =
    "[-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new] [-v] [USER@]HOST";

inline constexpr const char* kConnectionHelp =
    "  -p PORT          server port (default 22)\n"
    "  -l USER          user name (default: the local user, or USER@ before the host)\n"
    "  -i KEYFILE       log in with this private key (asks for its passphrase if needed)\n"
    "  --password       log in with a password, asked for on the terminal\n"
    "                   (without -i and --password: the keys of the ssh-agent)\n"
    "  -k KNOWN_HOSTS   known-hosts file to check the server against (default ~/.ssh/known_hosts)\n"
    "  --accept-new     trust a server that is not in the file yet, and add it\n"
    "  -v               print the library's log on standard error\n";

struct Options {
    std::string host;
    long port = 22;
    std::string user;
    std::optional<std::string> keyFile;
    bool password = false;
    std::string knownHosts;
    bool acceptNew = false;
    bool verbose = false;
    /// What follows the host on the command line.
    std::vector<std::string> rest;
    /// The program's own options (letters given to parseOptions) with their arguments.
    std::map<char, std::string> extra;
};

inline std::string localUserName() {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name) return entry->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return "";
}

inline std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return ".";
}

inline std::string expandTilde(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
    return path;
}

inline void printUsage(const char* program, const std::string& usage, const std::string& extraHelp = "") {
    std::fprintf(stderr, "usage: %s %s\n%s%s", program, usage.c_str(), extraHelp.c_str(), kConnectionHelp);
}

/// Reads the shared options, the program's own ones (`extraOptions` in getopt's form, such as
/// "t:", with `extraHelp` for the usage text) and the host; everything after the host ends up
/// in `rest`. Returns nullopt after printing the usage (the caller exits with 2).
inline std::optional<Options> parseOptions(int argc, char** argv, const std::string& usage,
                                           const std::string& extraOptions = "", const std::string& extraHelp = "") {
    Options options;
    options.knownHosts = homeDirectory() + "/.ssh/known_hosts";
    enum { kPassword = 1000, kAcceptNew };
    static const option longOptions[] = {
        {"password", no_argument, nullptr, kPassword},
        {"accept-new", no_argument, nullptr, kAcceptNew},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool bad = false;
    std::optional<std::string> user;
    opterr = 0;
    // "+": stop at the first operand, so that a remote command keeps its own options.
    const std::string shortOptions = "+p:l:i:k:vh" + extraOptions;
    for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'p': {
                char* end = nullptr;
                const long port = std::strtol(optarg, &end, 10);
                if (!*optarg || *end || port < 1 || port > 65535) bad = true;
                options.port = port;
                break;
            }
            case 'l': user = optarg; break;
            case 'i': options.keyFile = expandTilde(optarg); break;
            case 'k': options.knownHosts = expandTilde(optarg); break;
            case 'v': options.verbose = true; break;
            case kPassword: options.password = true; break;
            case kAcceptNew: options.acceptNew = true; break;
            default:
                if (c != '?' && c != ':' && extraOptions.find(static_cast<char>(c)) != std::string::npos)
                    options.extra[static_cast<char>(c)] = optarg ? optarg : "";
                else
                    bad = true;
                break;
        }
    }
    if (options.keyFile && options.password) bad = true;
    if (bad || optind >= argc) {
        printUsage(argv[0], usage, extraHelp);
        return std::nullopt;
    }
    std::string target = argv[optind++];
    if (const auto at = target.rfind('@'); at != std::string::npos) {
        if (!user) user = target.substr(0, at);
        target = target.substr(at + 1);
    }
    // "[::1]" is accepted for an IPv6 address as well as "::1".
    if (target.size() > 2 && target.front() == '[' && target.back() == ']') target = target.substr(1, target.size() - 2);
    options.host = target;
    options.user = user ? *user : localUserName();
    for (int i = optind; i < argc; ++i) options.rest.emplace_back(argv[i]);
    return options;
}

// ---------------------------------------------------------------------------------------------
// The library's log. It tells why an operation failed (a failed connect, say, only returns
// false), so the examples collect the warning and error lines and print them with their own
// message. With -v every line goes to standard error as it comes.

class LibraryLog {
public:
    static LibraryLog& shared() {
        static LibraryLog log;
        return log;
    }

    /// Replaces the default sink (syslog) with our own. The sink runs on the logger's own
    /// thread, one message at a time.
    void install(bool verbose) {
        auto& logger = tzssh::TzSSHLogger::sharedLogger();
        logger.setLogLevel(verbose ? tzssh::LogLevelVerbose : tzssh::LogLevelWarn);
        logger.setLogBlock([this, verbose](std::uint64_t level, const std::string& message) {
            if (verbose) std::fprintf(stderr, "%s%s", message.c_str(), rawTerminal_ ? "\r\n" : "\n");
            if (level == tzssh::LogLevelError || level == tzssh::LogLevelWarn) {
                std::lock_guard lock(mutex_);
                problems_.push_back(explain(message.rfind("TzSSH: ", 0) == 0 ? message.substr(7) : message));
            }
        });
    }

    /// The warnings and errors logged since the last call ("" when none), joined by "; ".
    std::string takeProblems() {
        tzssh::TzSSHLogger::sharedLogger().flush();
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& problem : problems_) text += (text.empty() ? "" : "; ") + problem;
        problems_.clear();
        return text;
    }

    /// " (what the library reported)" for the end of an error message, or "".
    std::string reason() {
        const std::string problems = takeProblems();
        return problems.empty() ? "" : " (" + problems + ")";
    }

    /// In raw terminal mode a line feed does not return the carriage.
    void setRawTerminal(bool raw) { rawTerminal_ = raw; }

    /// Delivers what is still queued; call before the program exits.
    void flush() { tzssh::TzSSHLogger::sharedLogger().flush(); }

private:
    // The SFTP status codes a server answers with most often.
    static std::string explain(const std::string& message) {
        static const std::map<std::string, std::string> statuses = {
            {"SFTP error 2", "no such file"}, {"SFTP error 3", "permission denied"},
            {"SFTP error 4", "failure"}, {"SFTP error 8", "operation unsupported"},
        };
        auto found = statuses.find(message);
        return found == statuses.end() ? message : message + ": " + found->second;
    }

    std::mutex mutex_;
    std::vector<std::string> problems_;
    std::atomic<bool> rawTerminal_{false};
};

/// Writes all bytes to a descriptor, retrying after interruptions; false on failure.
inline bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Secrets typed on the terminal, never echoed and wiped after use.

class Secret {
public:
    Secret() { text_.reserve(256); }
    ~Secret() {
        if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::string& text() const { return text_; }
    std::string& buffer() { return text_; }

private:
    std::string text_;
};

/// Asks on the controlling terminal with echo off; null without a terminal or on Ctrl-D.
inline std::unique_ptr<Secret> askSecret(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return nullptr;
    termios saved{};
    const bool isTerminal = tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    writeAll(tty, prompt.data(), prompt.size());
    auto secret = std::make_unique<Secret>();
    bool gotLine = false;
    for (char c; ::read(tty, &c, 1) == 1;) {
        if (c == '\n' || c == '\r') {
            gotLine = true;
            break;
        }
        secret->buffer().push_back(c);
    }
    if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
    writeAll(tty, "\n", 1);
    ::close(tty);
    if (!gotLine) return nullptr;
    return secret;
}

// ---------------------------------------------------------------------------------------------
// The host-key check: the library's host-key policy refuses every server whose key the
// known-hosts file does not list for this host and port (strict). With --accept-new an unknown
// server is recorded in the file and accepted (OpenSSH's StrictHostKeyChecking=accept-new); a
// changed or revoked key is always refused. knownhosts.cpp shows the same check step by step.

inline tzssh::TzSSHHostKeyPolicy hostKeyPolicy(const std::string& file, bool acceptNew) {
    return acceptNew ? tzssh::TzSSHHostKeyPolicy::acceptNew(std::vector<std::string>{file})
                     : tzssh::TzSSHHostKeyPolicy::strict(std::vector<std::string>{file});
}

/// Says why a connect failed: a refused host key with the file and line that disagreed, or the
/// reason the library recorded and logged.
inline void explainConnectFailure(const tzssh::TzSSHSession& session, const std::string& program,
                                  const std::string& target) {
    const tzssh::ErrorInfo why = session.lastConnectError().value_or(session.lastError());
    auto entry = [&](const char* key) {
        auto found = why.userInfo.find(key);
        return found == why.userInfo.end() ? std::string("?") : found->second;
    };
    // The record says what the log said; the lines are not repeated.
    LibraryLog::shared().takeProblems();
    if (why.domain == tzssh::kTzSSHErrorDomain && why.code == tzssh::TzSSHConnectErrorHostKeyRefused) {
        const std::string status = entry("status"), file = entry("file"), line = entry("line");
        if (status == "Not found") {
            std::fprintf(stderr,
                         "%s: the host key of %s is not known.\n"
                         "  Its fingerprint is %s. If that is right, run again with --accept-new.\n",
                         program.c_str(), target.c_str(), entry("fingerprint").c_str());
        } else if (status == "Mismatch") {
            std::fprintf(stderr,
                         "%s: WARNING: the host key of %s has CHANGED (now %s).\n"
                         "  Someone may be intercepting the connection. Line %s of %s lists another key; refusing.\n",
                         program.c_str(), target.c_str(), entry("fingerprint").c_str(), line.c_str(), file.c_str());
        } else if (status == "Revoked") {
            std::fprintf(stderr, "%s: the host key of %s is REVOKED (line %s of %s); refusing.\n", program.c_str(),
                         target.c_str(), line.c_str(), file.c_str());
        } else {
            std::fprintf(stderr, "%s: could not check the host key of %s (%s); refusing.\n", program.c_str(),
                         target.c_str(), why.failureReason.value_or(why.description).c_str());
        }
        return;
    }
    const std::string reason = why.failureReason ? ": " + *why.failureReason : "";
    std::fprintf(stderr, "%s: cannot connect to %s: %s%s\n", program.c_str(), target.c_str(), why.description.c_str(),
                 reason.c_str());
}

// ---------------------------------------------------------------------------------------------
// Connecting and logging in.

/// What connectAndLogIn returns.
struct Connection {
    std::shared_ptr<tzssh::TzSSHSession> session;
};

/// Key file login; when the key needs a passphrase (libssh2 cannot read it without one), asks
/// for it on the terminal and tries again.
inline bool logInWithKeyFile(tzssh::TzSSHSession& session, const std::string& keyFile, const std::string& program) {
    if (session.authenticateByPublicKey(std::nullopt, keyFile, std::nullopt)) return true;
    // LIBSSH2_ERROR_FILE: the key file could not be read as it is, typically a passphrase.
    if (session.lastError().code != LIBSSH2_ERROR_FILE) return false;
    struct stat info{};
    if (::stat(keyFile.c_str(), &info) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", program.c_str(), keyFile.c_str(), std::strerror(errno));
        return false;
    }
    LibraryLog::shared().takeProblems();
    auto passphrase = askSecret("Passphrase for " + keyFile + ": ");
    if (!passphrase) return false;
    return session.authenticateByPublicKey(std::nullopt, keyFile, passphrase->text());
}

inline bool logIn(tzssh::TzSSHSession& session, const Options& options, const std::string& program) {
    if (options.keyFile) return logInWithKeyFile(session, *options.keyFile, program);
    if (options.password) {
        auto password = askSecret(options.user + "@" + options.host + "'s password: ");
        return password && session.authenticateByPassword(password->text());
    }
    if (!std::getenv("SSH_AUTH_SOCK")) {
        std::fprintf(stderr, "%s: no ssh-agent ($SSH_AUTH_SOCK is not set): use -i KEYFILE or --password\n",
                     program.c_str());
        return false;
    }
    return session.connectToAgent();
}

/// Connects with the host-key check and logs in; prints what went wrong and returns an empty
/// session on failure.
inline Connection connectAndLogIn(const Options& options, const std::string& program) {
    Connection connection;
    connection.session = tzssh::TzSSHSession::create(options.host, options.port, options.user);
    auto& session = *connection.session;
    // SHA-256 fingerprints read as ssh-keygen -l prints them.
    session.setFingerprintHash(tzssh::HostKeyHashSHA256);
    // Checked before any login; the key types the file lists for the host are negotiated first.
    session.setHostKeyPolicy(hostKeyPolicy(options.knownHosts, options.acceptNew));

    if (!session.connect()) {
        explainConnectFailure(session, program, options.host + " port " + std::to_string(options.port));
        connection.session->disconnect();
        return {};
    }
    if (!logIn(session, options, program)) {
        std::fprintf(stderr, "%s: login as %s refused%s\n", program.c_str(), options.user.c_str(),
                     LibraryLog::shared().reason().c_str());
        connection.session->disconnect();
        return {};
    }
    LibraryLog::shared().takeProblems();
    return connection;
}

// ---------------------------------------------------------------------------------------------
// Ctrl-C during a transfer: the progress callback sees the flag and stops the transfer, which
// then returns false after cleaning up.

inline std::atomic<bool>& interrupted() {
    static std::atomic<bool> flag{false};
    return flag;
}

inline void catchInterrupt() {
    struct sigaction action{};
    action.sa_handler = [](int) { interrupted() = true; };
    sigemptyset(&action.sa_mask);
    // Restart system calls: libssh2 should not see EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// A one-line progress bar on standard error, redrawn at most ten times a second. When standard
// error is no terminal only the final line is printed.

class ProgressBar {
public:
    ProgressBar(std::string label, std::optional<std::uint64_t> total)
        : label_(std::move(label)), total_(total), start_(Clock::now()), live_(isatty(STDERR_FILENO) == 1) {}

    /// Called from the progress callback with the bytes moved so far (and the total when the
    /// callback knows it). Returns false once Ctrl-C was pressed, which stops the transfer.
    bool update(std::uint64_t done, std::optional<std::uint64_t> total = std::nullopt) {
        done_ = done;
        updated_ = true;
        if (total) total_ = total;
        const auto now = Clock::now();
        if (live_ && now - lastDraw_ >= std::chrono::milliseconds(100)) {
            lastDraw_ = now;
            draw(false);
        }
        return !interrupted();
    }

    /// Draws the final state and ends the line; after a failure only when something moved.
    void finish(bool succeeded) {
        if (succeeded || updated_) draw(true);
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string size(double bytes) {
        const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        int unit = 0;
        while (bytes >= 1024 && unit < 4) {
            bytes /= 1024;
            ++unit;
        }
        char text[32];
        std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
        return text;
    }

    void draw(bool final) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const std::string rate = seconds > 0 ? size(static_cast<double>(done_) / seconds) + "/s" : "";
        std::string line = label_ + " ";
        if (total_ && *total_ > 0) {
            constexpr int kWidth = 30;
            const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(*total_));
            const int filled = static_cast<int>(fraction * kWidth);
            line += "[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] ";
            char percent[8];
            std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
            line += percent + size(static_cast<double>(done_)) + " / " + size(static_cast<double>(*total_));
        } else {
            line += size(static_cast<double>(done_));
        }
        line += "  " + rate;
        if (live_) std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
        else if (final) std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    std::string label_;
    std::optional<std::uint64_t> total_;
    std::uint64_t done_ = 0;
    bool updated_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
    bool live_;
};

/// The last "/"-separated component of a path ("a/b/" gives "b").
inline std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace example
