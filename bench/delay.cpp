// SFTP over a long round trip: the library, a raw libssh2 loop and OpenSSH's sftp, all through
// a delaying relay (DelayRelay.h) in front of one local sshd.
//
// usage: bench_delay [--delay-ms N] [--mb N] [--transfer-reps N] [--append FILE]
//   --delay-ms: the round trip the relay adds (half each way), default 20
//   --mb: transfer size in MiB, default 256
//   --append: also add the Markdown section to FILE (replacing one of the same heading)
// Each measurement runs in a child process (this binary again, or sftp), like bench_harness.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <tzssh/TzSSH.h>

#include "support/DelayRelay.h"
#include "BenchSupport.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;
using namespace tzssh::bench;

namespace {

// ---------- child side: one measured job per process ----------

// Keeps between window/2 and `window` bytes written but not yet acknowledged: each call passes
// the un-acked rest again plus what was read behind it, which libssh2 1.10 skips and extends
// (its write-ahead), and answers with what the server acknowledged. The un-acked bytes keep
// their contents; only their place in the buffer moves, half a window at a time.
bool pipelinedUpload(LIBSSH2_SFTP_HANDLE* h, int fd, std::size_t window) {
    std::vector<char> buffer(window);
    std::size_t begin = 0, end = 0;  // [begin, end): read from the file, not yet acknowledged
    bool atEof = false;
    while (!atEof || begin < end) {
        if (begin >= window / 2) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (!atEof && end < window) {
            const ssize_t n = ::read(fd, buffer.data() + end, window - end);
            if (n < 0) return false;
            if (n == 0) atEof = true;
            end += static_cast<std::size_t>(n);
        }
        const ssize_t w = libssh2_sftp_write(h, buffer.data() + begin, end - begin);
        if (w <= 0) return false;
        begin += static_cast<std::size_t>(w);
    }
    return true;
}

void sample(double seconds) { std::printf("SAMPLE %.6f\n", seconds); }

int childMain(const std::string& job, char** argv) {
    TzSSHLogger::sharedLogger().setEnabled(false);
    libssh2_init(0);
    const Target t = targetFromArgs(argv);
    char** rest = argv + 4;
    if (job == "sftp-get" || job == "sftp-contents" || job == "sftp-put") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (job == "sftp-get") {
            if (!sftp->downloadFileAtPath(rest[0], rest[1])) return 4;
        } else if (job == "sftp-contents") {
            auto data = sftp->contentsAtPath(rest[0]);
            if (!data) return 4;
            int fd = ::open(rest[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::write(fd, data->data(), data->size()) != static_cast<ssize_t>(data->size())) return 4;
            ::close(fd);
        } else if (!sftp->writeFileAtPath(rest[0], rest[1])) {
            return 4;
        }
        sample(now() - start);
        s->disconnect();
    } else if (job == "raw-sftp-get" || job == "raw-sftp-put" || job == "raw-sftp-put-pipelined") {
        Raw r = rawLogin(t);
        LIBSSH2_SFTP* sftp = libssh2_sftp_init(r.session);
        if (!sftp) return 4;
        const std::size_t size = std::strtoull(rest[2], nullptr, 10);
        std::vector<char> buffer(size);
        double start = now();
        if (job == "raw-sftp-get") {
            LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, rest[0], LIBSSH2_FXF_READ, 0);
            int fd = ::open(rest[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (!h || !rawSftpDownload(h, fd, buffer)) return 4;
            ::close(fd);
            libssh2_sftp_close(h);
        } else {
            LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(
                sftp, rest[1], LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
            if (!h) return 4;
            int fd = ::open(rest[0], O_RDONLY);
            const bool sent = job == "raw-sftp-put-pipelined" ? pipelinedUpload(h, fd, size) : rawSftpUpload(h, fd, buffer);
            if (!sent) return 4;
            ::close(fd);
            libssh2_sftp_close(h);
        }
        sample(now() - start);
        libssh2_sftp_shutdown(sftp);
        rawLogout(r);
    } else if (job == "par-get" || job == "par-put") {
        SessionFactory factory = [&t] { return login(t); };
        double start = now();
        auto result = job == "par-get" ? TzSFTPParallel::download(factory, rest[0], rest[1])
                                       : TzSFTPParallel::upload(factory, rest[0], rest[1]);
        if (!result.complete) return 4;
        sample(now() - start);
    } else {
        std::fprintf(stderr, "unknown job %s\n", job.c_str());
        return 2;
    }
    return 0;
}

// ---------- parent side ----------

std::string self;
Target target;

Run job(const std::string& name, std::vector<std::string> extra, int processes) {
    return childJob(self, target, name, extra, processes);
}

struct Row {
    std::string work, who;
    Run run;
    double bytes = 0;
    double offset = 0;  // taken off every sample (the sftp rows without their login)
    std::vector<double> samples() const {
        std::vector<double> v;
        for (double s : run.samples) v.push_back(s - offset);
        return v;
    }
};

// A transfer whose result differs from the source means the relay (or a client) broke the
// data: every figure after it would be worthless. Thrown, so that sshd and the relay stop.
void requireSame(const std::string& path, const std::string& expected, const std::string& what) {
    if (sha256File(path) != expected)
        throw std::runtime_error("DATA CORRUPTED: " + what + " produced " + path + " with a different SHA-256");
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argv + 3);
    self = "/proc/self/exe";
    {
        char path[4096] = {0};
        if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    }
    int delayMs = 20, mb = 256, reps = 3;
    std::string appendPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
        else if (a == "--mb") mb = std::atoi(argv[i + 1]);
        else if (a == "--transfer-reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--append") appendPath = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_delay [--delay-ms N] [--mb N] [--transfer-reps N] [--append FILE]\n");
            return 2;
        }
    }
    const auto oneWay = std::chrono::microseconds(delayMs * 1000 / 2);

    // The relay alone first: its added round trip and its own bulk speed.
    std::cerr << "relay check...\n";
    double relayRtt, relayUp, relayDown;
    const std::uint64_t checkBytes = 1ull << 30;
    {
        RelayCheckPeer peer;
        DelayRelay relay(peer.port(), oneWay);
        relayRtt = median(RelayCheck::echoRoundTrips(relay, 20));
        relayUp = static_cast<double>(checkBytes) / RelayCheck::upload(relay, checkBytes) / 1e6;
        relayDown = static_cast<double>(checkBytes) / RelayCheck::download(relay, checkBytes) / 1e6;
    }
    std::cerr << fmt("relay: round trip %.2f ms, ", relayRtt * 1e3) << fmt("%.0f MB/s up, ", relayUp)
              << fmt("%.0f MB/s down\n", relayDown);

    SshdServer server;
    DelayRelay relay(server.port(), oneWay);
    target = Target{relay.host(), relay.port(), server.user(), server.clientKey("ed25519")};

    const std::string dirBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = dirBase + "/tzssh-delay-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::string dir = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { runCommand("rm -rf " + shellQuote(dir)); }
    } cleanup{dir};
    const std::string big = dir + "/big", small = dir + "/small", got = dir + "/got", remoteCopy = dir + "/remote";
    // One round trip per 16 KiB call: the default buffer moves a smaller file, or it would take hours.
    const int smallMb = std::min(mb, 8);
    if (runCommand("head -c " + std::to_string(mb) + "M /dev/urandom > " + shellQuote(big) + " && head -c " +
                   std::to_string(smallMb) + "M " + shellQuote(big) + " > " + shellQuote(small))
            .status != 0)
        throw std::runtime_error("cannot make the test files");
    const std::map<std::string, std::string> hashes{{big, sha256File(big)}, {small, sha256File(small)}};

    std::vector<Row> rows;
    // Each row's result is checked once, after its runs.
    auto add = [&](const std::string& work, const std::string& who, Run run, const std::string& source,
                   const std::string& result) {
        std::cerr << "  " << work << ", " << who << fmt(": median %.3f s\n", median(run.samples));
        if (run.ok) requireSame(result, hashes.at(source), work + " by " + who);
        runCommand("rm -f " + shellQuote(result));
        const int size = source == big ? mb : smallMb;
        rows.push_back({work + (size == mb ? "" : ", " + std::to_string(size) + " MiB"), who, std::move(run),
                        static_cast<double>(size) * 1024 * 1024});
    };
    const std::string userHost = target.user + "@" + target.host, port = std::to_string(target.port);
    auto sftpBatch = [&](const std::string& name, const std::string& line) {
        writeFile(dir + "/" + name, line + "\n");
        std::vector<std::string> a{"sftp"};
        auto o = opensshOptions(target.key);
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-q", "-P", port, "-b", dir + "/" + name, userHost});
        return a;
    };
    const std::string parallelWho = "TzSFTPParallel (" + std::to_string(TzSFTPParallel::defaultSessionCount()) + " sessions)";
    const std::string window = std::to_string(4 << 20);

    std::cerr << "downloads...\n";
    for (const char* buffer : {"16384", "1048576"}) {
        const std::string work = std::string("SFTP download (buffer ") + buffer + ")";
        const std::string& source = std::string(buffer) == "16384" ? small : big;
        add(work, "TzSSH", job("sftp-get", {source, got, buffer}, reps), source, got);
        add(work, "raw libssh2", job("raw-sftp-get", {source, got, buffer}, reps), source, got);
    }
    add("SFTP contentsAtPath, into memory (buffer 1048576)", "TzSSH", job("sftp-contents", {big, got, "1048576"}, reps),
        big, got);
    // libssh2 reads ahead four times the buffer of each call, up to 8 MiB.
    add("SFTP download (buffer 2097152)", "raw libssh2", job("raw-sftp-get", {big, got, "2097152"}, reps), big, got);
    add("SFTP download", parallelWho, job("par-get", {big, got}, reps), big, got);
    add("SFTP download", "sftp", command(sftpBatch("get.batch", "get " + big + " " + got), reps), big, got);

    std::cerr << "uploads...\n";
    for (const char* buffer : {"16384", "1048576"}) {
        const std::string work = std::string("SFTP upload (buffer ") + buffer + ")";
        const std::string& source = std::string(buffer) == "16384" ? small : big;
        add(work, "TzSSH", job("sftp-put", {source, remoteCopy, buffer}, reps), source, remoteCopy);
        add(work, "raw libssh2", job("raw-sftp-put", {source, remoteCopy, buffer}, reps), source, remoteCopy);
    }
    add("SFTP upload", "raw libssh2 pipelined write, 2-4 MiB in flight",
        job("raw-sftp-put-pipelined", {big, remoteCopy, window}, reps), big, remoteCopy);
    add("SFTP upload", parallelWho, job("par-put", {big, remoteCopy}, reps), big, remoteCopy);
    add("SFTP upload", "sftp", command(sftpBatch("put.batch", "put " + big + " " + remoteCopy), reps), big,
        remoteCopy);

    // What sftp spends on connecting, logging in and starting the subsystem over the relay; the
    // library's rows start their clocks after login.
    const double login = median(command(sftpBatch("empty.batch", "pwd"), std::max(reps, 3)).samples);
    for (auto& row : std::vector<Row>(rows))
        if (row.who == "sftp") {
            row.who = "sftp, less its login";
            row.offset = login;
            rows.push_back(row);
        }
    std::stable_partition(rows.begin(), rows.end(), [](const Row& r) {
        return r.work.rfind("SFTP download", 0) == 0 || r.work.rfind("SFTP contentsAtPath", 0) == 0;
    });

    const double bytes = static_cast<double>(mb) * 1024 * 1024;
    auto sftpTime = [&](const std::string& work) {
        const bool contents = work.rfind("SFTP contentsAtPath", 0) == 0;
        const std::string kind = contents ? "SFTP download" : work.substr(0, work.find(" ("));
        for (auto& row : rows)
            if (row.work == kind && row.who == "sftp, less its login") return median(row.samples());
        return 0.0;
    };
    auto medianOf = [&](const std::string& work, const std::string& who) {
        for (auto& row : rows)
            if (row.work == work && row.who == who) return median(row.samples());
        return 0.0;
    };
    const std::string rtt = std::to_string(delayMs) + " ms";
    std::ostringstream md;
    md << "\n## With " << rtt << " round-trip delay\n\n"
       << "Measured by `bench_delay` (see bench/README.md): the same local sshd behind a relay on loopback "
          "(tests/support/DelayRelay.h) that holds every chunk "
       << fmt("%.1f", delayMs / 2.0) << " ms each way, " << mb << " MiB of random bytes on " << dirBase
       << " (" << smallMb << " MiB for the 16 KiB buffer, which waits a round trip per call), medians of " << reps
       << " runs. The relay alone: "
       << fmt("%.2f ms", relayRtt * 1e3) << " echo round trip (median of 20), 1 GiB through it at "
       << fmt("%.0f", relayUp) << " MB/s up and " << fmt("%.0f", relayDown)
       << " MB/s down, so it does not limit the transfers. TzSSH and raw libssh2 rows time the transfer after "
          "login (open, stat, data, close); `sftp` rows are the process's wall time, and again less the median "
          "of an empty batch ("
       << fmt("%.3f s", login)
       << ": connect, login, subsystem start); the ratio is this row's speed over that net `sftp` speed. "
          "TzSFTPParallel rows include their logins. Every result was checked against the source's SHA-256.\n\n"
       << "| work | client | median s | min-max s | MB/s | speed / `sftp` speed |\n|---|---|---|---|---|---|\n";
    for (auto& row : rows) {
        auto s = row.samples();
        double m = median(s);
        double lo = s.empty() ? 0 : *std::min_element(s.begin(), s.end());
        double hi = s.empty() ? 0 : *std::max_element(s.begin(), s.end());
        double ref = sftpTime(row.work);
        md << "| " << row.work << " | " << row.who << (row.run.ok ? "" : " (FAILED)") << " | " << fmt("%.3f", m)
           << " | " << fmt("%.3f", lo) << "-" << fmt("%.3f", hi) << " | "
           << (m > 0 ? fmt("%.1f", row.bytes / m / 1e6) : "") << " | "
           << (m > 0 && ref > 0 ? fmt("%.2f", (row.bytes / m) / (bytes / ref)) : "") << " |\n";
    }
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? fmt("%.2f", a / b) : std::string("n/a"); };
    md << "\n| target | measured | goal |\n|---|---|---|\n";
    for (const char* kind : {"SFTP download", "SFTP contentsAtPath, into memory", "SFTP upload"}) {
        const std::string work = std::string(kind) + " (buffer 1048576)";
        md << "| " << kind << ", 1 MiB buffer, " << rtt << " RTT, TzSSH speed / OpenSSH `sftp` speed | "
           << ratio(sftpTime(work), medianOf(work, "TzSSH")) << " | at least 1 (stretch) |\n";
    }
    std::cout << md.str();
    if (!appendPath.empty()) {
        // The harness keeps what follows its notes heading, this section included: an earlier
        // section of the same heading is replaced, up to the next heading, not repeated.
        std::string text;
        {
            std::ifstream in(appendPath);
            std::stringstream old;
            old << in.rdbuf();
            text = old.str();
        }
        const std::string heading = "\n## With " + rtt + " round-trip delay\n";
        const std::string section = md.str();
        if (const auto at = text.find(heading); at != std::string::npos) {
            const auto next = text.find("\n## ", at + heading.size());
            const std::string rest = next == std::string::npos ? "" : text.substr(next);
            text = text.substr(0, at) + section + rest;
        } else {
            while (!text.empty() && text.back() == '\n') text.pop_back();
            text += "\n" + section;
        }
        std::ofstream out(appendPath);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + appendPath);
    }
    for (auto& row : rows)
        if (!row.run.ok) return 1;
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_delay: %s\n", e.what());
    return 1;
}
