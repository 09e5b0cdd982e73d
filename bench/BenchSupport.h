// What the benchmark programs share: logging in (through the library, or raw libssh2), the
// minimal raw SFTP loops, and running each measurement as a child process of its own.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <tzssh/TzSSH.h>

namespace tzssh::bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------- child side: one measured job per process ----------

struct Target {
    std::string host;
    int port = 0;
    std::string user;
    std::string key;
};

/// A child's first four arguments: host, port, user, key file.
inline Target targetFromArgs(char** argv) { return Target{argv[0], std::atoi(argv[1]), argv[2], argv[3]}; }

/// A child reports each measured time on a line of its own.
inline void sample(double seconds) { std::printf("SAMPLE %.6f\n", seconds); }

inline std::shared_ptr<TzSSHSession> login(const Target& t) {
    auto session = TzSSHSession::create(t.host, t.port, t.user);
    if (!session->connect() || !session->authenticateByPublicKey(std::nullopt, t.key, std::nullopt)) {
        std::fprintf(stderr, "login failed\n");
        std::exit(3);
    }
    return session;
}

struct Raw {
    int fd = -1;
    LIBSSH2_SESSION* session = nullptr;
};

/// A blocking libssh2 session on a TCP_NODELAY socket, logged in with the key.
inline Raw rawLogin(const Target& t) {
    Raw r;
    r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(t.port));
    inet_pton(AF_INET, t.host.c_str(), &a.sin_addr);
    if (::connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(3);
    int one = 1;
    setsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r.session = libssh2_session_init();
    libssh2_session_set_blocking(r.session, 1);
    if (libssh2_session_handshake(r.session, r.fd) != 0 ||
        libssh2_userauth_publickey_fromfile(r.session, t.user.c_str(), nullptr, t.key.c_str(), "") != 0)
        std::exit(3);
    return r;
}

inline void rawLogout(Raw& r) {
    libssh2_session_disconnect(r.session, "bye");
    libssh2_session_free(r.session);
    ::close(r.fd);
}

/// The raw download loop: each read written to `fd` as it arrives.
inline bool rawSftpDownload(LIBSSH2_SFTP_HANDLE* h, int fd, std::vector<char>& buffer) {
    ssize_t n;
    while ((n = libssh2_sftp_read(h, buffer.data(), buffer.size())) > 0)
        if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) return false;
    return n == 0;
}

/// The raw upload loop: each chunk read from `fd` written completely before the next.
inline bool rawSftpUpload(LIBSSH2_SFTP_HANDLE* h, int fd, std::vector<char>& buffer) {
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        const char* p = buffer.data();
        while (n > 0) {
            const ssize_t w = libssh2_sftp_write(h, p, static_cast<std::size_t>(n));
            if (w <= 0) return false;
            p += w;
            n -= w;
        }
    }
    return n == 0;
}

// ---------- parent side ----------

struct Run {
    std::vector<double> samples;  // job-reported times, or wall times of the processes
    std::vector<double> walls;    // wall times of the processes, whatever the job reports
    std::vector<long> peakKB;
    std::string output;
    bool ok = true;

    /// Adds another run's repetitions to this one's.
    void add(const Run& other) {
        samples.insert(samples.end(), other.samples.begin(), other.samples.end());
        walls.insert(walls.end(), other.walls.begin(), other.walls.end());
        peakKB.insert(peakKB.end(), other.peakKB.begin(), other.peakKB.end());
        output += other.output;
        ok = ok && other.ok;
    }
};

/// Runs argv, returns its stdout, wall time and peak resident memory (wait4's ru_maxrss). The
/// argument vector is built before fork, so a parent with threads (a relay) is safe.
inline bool runProcess(const std::vector<std::string>& args, std::string& output, double& wall, long& peakKB,
                       const std::string& stdinFile = "") {
    int out[2];
    if (pipe(out) != 0) return false;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (!stdinFile.empty()) dup2(::open(stdinFile.c_str(), O_RDONLY), 0);
        ::close(out[0]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    ssize_t n;
    output.clear();
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    wall = now() - start;
    peakKB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Runs `self --child name target... extra...` `processes` times; the samples are what the
/// child reports.
inline Run childJob(const std::string& self, const Target& target, const std::string& name,
                    const std::vector<std::string>& extra, int processes = 1) {
    Run run;
    for (int i = 0; i < processes; ++i) {
        std::vector<std::string> args{self, "--child", name, target.host, std::to_string(target.port), target.user,
                                      target.key};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string output;
        double wall;
        long peak;
        if (!runProcess(args, output, wall, peak)) run.ok = false;
        std::istringstream in(output);
        std::string word;
        while (in >> word)
            if (word == "SAMPLE") {
                double v;
                in >> v;
                run.samples.push_back(v);
            }
        run.walls.push_back(wall);
        run.peakKB.push_back(peak);
        run.output += output;
    }
    return run;
}

/// An OpenSSH command: each repetition is one process; its wall time is the sample.
inline Run command(const std::vector<std::string>& args, int reps, const std::string& stdinFile = "") {
    Run run;
    for (int i = 0; i < reps; ++i) {
        std::string output;
        double wall;
        long peak;
        if (!runProcess(args, output, wall, peak, stdinFile)) run.ok = false;
        run.samples.push_back(wall);
        run.walls.push_back(wall);
        run.peakKB.push_back(peak);
    }
    return run;
}

/// Options that make OpenSSH's clients use only the given key and trust the local server.
inline std::vector<std::string> opensshOptions(const std::string& key) {
    return {"-F", "none", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-i", key};
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// Puts a Markdown `section` that starts with `heading` into the file at `path`: an earlier
/// section of the same heading is replaced, up to the next heading, else it is added at the
/// end. (The harness keeps what follows its notes heading, so sections added this way stay.)
inline void replaceSection(const std::string& path, const std::string& heading, const std::string& section) {
    std::string text;
    {
        std::ifstream in(path);
        std::stringstream old;
        old << in.rdbuf();
        text = old.str();
    }
    if (const auto at = text.find(heading); at != std::string::npos) {
        const auto next = text.find("\n## ", at + heading.size());
        text = text.substr(0, at) + section + (next == std::string::npos ? "" : text.substr(next));
    } else {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text += "\n" + section;
    }
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string fmt(const char* format, double a) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a);
    return buffer;
}

}  // namespace tzssh::bench
