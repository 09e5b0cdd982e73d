// SFTP over a long round trip: the library, a raw libssh2 loop and OpenSSH's sftp, all through
// a delaying relay (DelayRelay.h) in front of one local sshd.
//
// usage: bench_delay [--delay-ms N] [--mb N] [--transfer-reps N] [--append FILE] [--only GROUP]
//   --delay-ms: the round trip the relay adds (half each way), default 20
//   --mb: transfer size in MiB, default 256
//   --append: also add the Markdown section to FILE (replacing one of the same heading)
//   --only: download, upload or exec (with SCP) alone, for a quick look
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
#include <functional>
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
    // The buffer is the whole window: what is waiting for an acknowledgement plus what has been
    // read behind it can never exceed it.
    std::vector<char> buffer(window);
    std::size_t begin = 0, end = 0;  // [begin, end): read from the file, not yet acknowledged
    bool atEof = false;
    // The end of the file is not enough to stop: bytes handed over earlier may still be
    // unacknowledged, and the loop goes on until begin has caught up with end.
    while (!atEof || begin < end) {
        // Space at the front is won back here alone. With a window of 4194304, begin at 2500000
        // and end at 4194304, the 1694304 waiting bytes move to the front and 2500000 become free
        // for reading. Waiting for half a window avoids a copy after every small acknowledgement.
        if (begin >= window / 2) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // read may return less than asked for, so it is repeated until the window is full or the
        // file ends. A fuller window gives libssh2 more to send before it has to wait for an
        // answer.
        while (!atEof && end < window) {
            const ssize_t n = ::read(fd, buffer.data() + end, window - end);
            if (n < 0) return false;
            if (n == 0) atEof = true;
            end += static_cast<std::size_t>(n);
        }
        // The call starts at the first unacknowledged byte, not at the first unsent one. libssh2
        // remembers how much of this data it has already sent, so passing just the new bytes would
        // put the wrong data at the wrong offset.
        const ssize_t w = libssh2_sftp_write(h, buffer.data() + begin, end - begin);
        if (w <= 0) return false;
        // Moves past what was acknowledged, which can be less than what was passed. The rest stays
        // in place for the next call.
        begin += static_cast<std::size_t>(w);
    }
    return true;
}

// In this unnamed namespace it hides the function of the same name in tzssh::bench, so the calls
// below reach this one. The format is the one childJob parses: the word SAMPLE, then a number.
void sample(double seconds) { std::printf("SAMPLE %.6f\n", seconds); }

// Runs one job and turns its outcome into an exit code: 0 for success, 2 for an unknown job, 3
// from a failed login, 4 from a failed transfer. The parent needs just zero or not zero.
int childMain(const std::string& job, char** argv) {
    TzSSHLogger::sharedLogger().setEnabled(false);
    // libssh2 documents this call as not thread safe, so it is made here, before a job opens its
    // first session.
    libssh2_init(0);
    const Target t = targetFromArgs(argv);
    // What follows the four target arguments: rest[0] is the source, rest[1] the destination, and
    // for the SFTP jobs on one session rest[2] is the buffer size or window in bytes.
    char** rest = argv + 4;
    if (job == "sftp-get" || job == "sftp-contents" || job == "sftp-put") {
        auto s = login(t);
        auto sftp = s->sftp();
        // The SFTP channel is opened before the clock starts, so the sample holds the transfer
        // without login or channel setup.
        if (!sftp->connect()) return 4;
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (job == "sftp-get") {
            if (!sftp->downloadFileAtPath(rest[0], rest[1])) return 4;
        } else if (job == "sftp-contents") {
            auto data = sftp->contentsAtPath(rest[0]);
            if (!data) return 4;
            // The parent checks a file, so the bytes from memory are written out. This happens
            // before the sample is taken and counts to it.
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
        // SFTP start-up is kept out of the sample, as for the library jobs above.
        LIBSSH2_SFTP* sftp = libssh2_sftp_init(r.session);
        if (!sftp) return 4;
        // One argument with two uses: the size of the chunks in the plain loops, the size of the
        // window in the pipelined upload.
        const std::size_t size = std::strtoull(rest[2], nullptr, 10);
        std::vector<char> buffer(size);
        double start = now();
        if (job == "raw-sftp-get") {
            // Here rest[0] is the remote path and rest[1] the local one; in the upload branch it
            // is the other way round. Opening and closing the files counts to the sample.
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
            // Closing waits for the server's reply and belongs to the transfer, so it comes before
            // the sample.
            libssh2_sftp_close(h);
        }
        sample(now() - start);
        // The SFTP part must be shut down while its session still exists; rawLogout frees the
        // session.
        libssh2_sftp_shutdown(sftp);
        rawLogout(r);
    } else if (job == "exec-cat") {
        auto s = login(t);
        double start = now();
        auto out = s->channel()->execute(std::string("cat ") + rest[0]);
        if (!out) return 4;
        // Taken before the result is written to disk, so the sample is the command alone. The
        // process's wall time does include the write.
        sample(now() - start);
        // The result's bytes, for the check against the source.
        int fd = ::open(rest[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::write(fd, out->data(), out->size()) != static_cast<ssize_t>(out->size())) return 4;
        ::close(fd);
        s->disconnect();
    } else if (job == "scp-get") {
        auto s = login(t);
        double start = now();
        if (!s->channel()->downloadFile(rest[0], rest[1])) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "par-get" || job == "par-put") {
        // Gives TzSFTPParallel a way to log in new sessions. t is captured by reference, which
        // holds because it lives until childMain returns, after the transfer. A failed login ends
        // the whole process with 3.
        SessionFactory factory = [&t] { return login(t); };
        // No session exists yet at this point, so the sample includes the logins made through the
        // factory.
        double start = now();
        auto result = job == "par-get" ? TzSFTPParallel::download(factory, rest[0], rest[1])
                                       : TzSFTPParallel::upload(factory, rest[0], rest[1]);
        // A transfer that is not complete counts as failed and reports no time.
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
// Address, user and key used by job(). It is filled in main once the relay is listening, so no job
// may be started before that.
Target target;

// Starts one process per call; the repetitions come from the loop in measure, which lets the
// clients take turns.
Run job(const std::string& name, std::vector<std::string> extra) { return childJob(self, target, name, extra, 1); }

// One row, timed as the harness times its rows: `whole` is the wall time of the client's
// process, `net` that less the same client's whole time for the same job on an empty file.
struct Row {
    std::string work, who;
    // run holds the repetitions on the real file, empty those of the same client on the empty
    // file.
    Run run, empty;
    double bytes = 0;
    double whole() const { return median(run.walls); }
    // The difference of two medians, not the median of differences. With walls of 2.10, 2.00 and
    // 2.30 s and empty runs of 0.30, 0.25 and 0.28 s it is 2.10 - 0.28 = 1.82 s. For very short
    // transfers noise can make it zero or negative.
    double net() const { return whole() - median(empty.walls); }
};

// A transfer whose result differs from the source means the relay (or a client) broke the
// data: every figure after it would be worthless. Thrown, so that sshd and the relay stop.
void requireSame(const std::string& path, const std::string& expected, const std::string& what) {
    if (sha256File(path) != expected)
        throw std::runtime_error("DATA CORRUPTED: " + what + " produced " + path + " with a different SHA-256");
}

}  // namespace

int main(int argc, char** argv) try {
    // Comes first because the children are this same binary: they must do their job without
    // starting a relay and a server themselves.
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argv + 3);
    self = "/proc/self/exe";
    {
        char path[4096] = {0};
        if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    }
    int delayMs = 20, mb = 256, reps = 3;
    std::string appendPath, only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
        else if (a == "--mb") mb = std::atoi(argv[i + 1]);
        else if (a == "--transfer-reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--append") appendPath = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_delay [--delay-ms N] [--mb N] [--transfer-reps N] [--append FILE] "
                                 "[--only download|upload|exec]\n");
            return 2;
        }
    }
    // replaceSection would put the partial section in the place of a full one, as both have the
    // same heading. The check comes before the long measurements start.
    if (!only.empty() && !appendPath.empty()) {
        std::fprintf(stderr, "bench_delay: --only gives a partial section, not one to append\n");
        return 2;
    }
    // Half the round trip for each direction, in microseconds so that odd values keep their half:
    // 20 ms gives 10000 us, 25 ms gives 12500 us.
    const auto oneWay = std::chrono::microseconds(delayMs * 1000 / 2);

    // The relay alone first: its added round trip and its own bulk speed.
    std::cerr << "relay check...\n";
    double relayRtt, relayUp, relayDown;
    const std::uint64_t checkBytes = 1ull << 30;
    {
        // The check has a peer and a relay of its own in this block, and both are gone before the
        // relay for the measurements starts.
        RelayCheckPeer peer;
        DelayRelay relay(peer.port(), oneWay);
        relayRtt = median(RelayCheck::echoRoundTrips(relay, 20));
        // Bytes over seconds, in units of a million bytes: 1 GiB is 1073741824 bytes, so 0.5 s
        // would give about 2147 MB/s.
        relayUp = static_cast<double>(checkBytes) / RelayCheck::upload(relay, checkBytes) / 1e6;
        relayDown = static_cast<double>(checkBytes) / RelayCheck::download(relay, checkBytes) / 1e6;
    }
    std::cerr << fmt("relay: round trip %.2f ms, ", relayRtt * 1e3) << fmt("%.0f MB/s up, ", relayUp)
              << fmt("%.0f MB/s down\n", relayDown);

    // Declared before the relay because the relay needs its port. Destruction runs in reverse
    // order, so the relay goes while the server is still there.
    SshdServer server;
    DelayRelay relay(server.port(), oneWay);
    // Host and port are the relay's, user and key the server's. The library, the raw loops and the
    // OpenSSH tools take their address from here, so they see the same delay.
    target = Target{relay.host(), relay.port(), server.user(), server.clientKey("ed25519")};

    // /dev/shm is kept in memory, which leaves disk speed out of the figures. /tmp is used where
    // it cannot be written, and the report names the one that was used.
    const std::string dirBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = dirBase + "/tzssh-delay-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
    // afterwards and dir must be copied after the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::string dir = pattern;
    // Removes the directory on return and also when a failed check throws. It is declared after
    // the server and the relay, so it runs before they stop.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { runCommand("rm -rf " + shellQuote(dir)); }
    } cleanup{dir};
    // The server runs on this machine, so the remote paths lie in the same directory, and the
    // parent can hash an uploaded file directly.
    const std::string big = dir + "/big", small = dir + "/small", text = dir + "/text", empty = dir + "/empty",
                      got = dir + "/got", remoteCopy = dir + "/remote";
    // A raw loop with a 16 KiB buffer waits a round trip per call: it moves a smaller file.
    const int smallMb = std::min(mb, 8);
    // small is the beginning of big. Base64 makes the data about a third longer, so there is
    // enough text to cut back to the same size as big. The status of that pipeline is that of
    // head, so base64 being cut off early does not count as a failure.
    if (runCommand("head -c " + std::to_string(mb) + "M /dev/urandom > " + shellQuote(big) + " && head -c " +
                   std::to_string(smallMb) + "M " + shellQuote(big) + " > " + shellQuote(small) + " && base64 -w 76 " +
                   shellQuote(big) + " | head -c " + std::to_string(mb) + "M > " + shellQuote(text) + " && : > " +
                   shellQuote(empty))
            .status != 0)
        throw std::runtime_error("cannot make the test files");
    // The sources do not change, so their hashes are computed once. measure looks them up with
    // at(), which throws for a source that is not listed here.
    const std::map<std::string, std::string> hashes{
        {big, sha256File(big)}, {small, sha256File(small)}, {text, sha256File(text)}, {empty, sha256File(empty)}};

    std::vector<Row> rows;
    const std::string userHost = target.user + "@" + target.host, port = std::to_string(target.port);
    // Writes the batch file at once and returns the command line that uses it, so the file is
    // there for the repetitions. Names must differ, or one batch would overwrite another.
    auto sftpBatch = [&](const std::string& name, const std::string& line) {
        writeFile(dir + "/" + name, line + "\n");
        std::vector<std::string> a{"sftp"};
        auto o = opensshOptions(target.key);
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-q", "-P", port, "-b", dir + "/" + name, userHost});
        return a;
    };
    auto scpGet = [&](const std::string& from, const std::string& to) {
        // -O selects the old SCP protocol; newer versions of scp use SFTP otherwise, and the row
        // would not compare like with like.
        std::vector<std::string> a{"scp", "-O", "-q"};
        auto o = opensshOptions(target.key);
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-P", port, userHost + ":" + from, to});
        return a;
    };
    auto sshCat = [&](const std::string& file, const std::string& to) {
        // The redirection needs a shell, hence one command line for sh -c with its words quoted.
        // ssh then writes straight to the file, and the parent does not have to collect the data
        // through its pipe.
        std::string line = "ssh";
        for (auto& word : opensshOptions(target.key)) {
            line += ' ';
            line += shellQuote(word);
        }
        line += " -p " + port + " " + shellQuote(userHost) + " " + shellQuote("cat " + file) + " > " + shellQuote(to);
        return std::vector<std::string>{"sh", "-c", line};
    };
    // A client doing one work: its runs and its runs on nothing take turns, then the result
    // is checked once.
    struct Entry {
        std::string work, who;
        // once does the work on the real file, none the same on the empty one. source is the key
        // into hashes; result is the path that is checked and then deleted.
        std::function<Run()> once, none;
        std::string source, result;
    };
    auto measure = [&](const std::vector<Entry>& entries) {
        std::vector<Row> measured(entries.size());
        for (int r = 0; r < reps; ++r)
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Adds one repetition per turn. The clients alternate, so a change in the
                // machine's load does not fall on a single row.
                measured[i].run.add(entries[i].once());
                // Must come before the file is removed and before the run on the empty file, which
                // writes to the same path. Hashing happens between the processes and is not part
                // of a wall time.
                if (r == 0 && measured[i].run.ok) requireSame(entries[i].result, hashes.at(entries[i].source),
                                                             entries[i].work + " by " + entries[i].who);
                // Without this the run on the empty file would have to truncate a large old
                // result, and that time would be subtracted from the net figure.
                runCommand("rm -f " + shellQuote(entries[i].result));
                measured[i].empty.add(entries[i].none());
            }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Row& row = measured[i];
            row.who = entries[i].who;
            const int size = entries[i].source == small ? smallMb : mb;
            // The size is named only where it differs from --mb, as in "SFTP download (buffer
            // 16384), 8 MiB". The name otherwise stays as given, which the exact lookups further
            // down depend on.
            row.work = entries[i].work + (size == mb ? "" : ", " + std::to_string(size) + " MiB");
            row.bytes = static_cast<double>(size) * 1024 * 1024;
            std::cerr << "  " << row.work << ", " << row.who << fmt(": whole %.3f s", row.whole())
                      << fmt(", net %.3f s\n", row.net());
            // row is moved from here, so it must not be used after this line; the progress output
            // above comes first for that reason.
            rows.push_back(std::move(row));
        }
    };
    auto child = [&](const std::string& name, std::vector<std::string> extra) {
        // name and extra are captured by value because the returned function is called long after
        // child() has returned.
        return [&, name, extra] { return job(name, extra); };
    };
    // Copies the arguments for the same reason. One process per call, as measure does the
    // repeating.
    auto openssh = [](std::vector<std::string> args) { return [args] { return command(args, 1); }; };
    // Also the key by which the goals table finds this row, so both places use this one string.
    const std::string parallelWho = "TzSFTPParallel (" + std::to_string(TzSFTPParallel::defaultSessionCount()) + " sessions)";
    // 4 << 20 is 4194304 bytes. pipelinedUpload refills after half of it is acknowledged, which
    // gives the 2 to 4 MiB in the row's name.
    const std::string window = std::to_string(4 << 20);

    // Without --only each group runs.
    auto wanted = [&](const std::string& group) { return only.empty() || only == group; };
    if (wanted("download")) {
        std::cerr << "downloads...\n";
        // The work texts are more than labels: byKind goes by how they begin, and the plain "SFTP
        // download" of sftp is the reference for the other download rows. The paired calls differ
        // in the source file alone, so their difference is the cost of the data.
        measure({
            {"SFTP download (buffer 16384)", "TzSSH", child("sftp-get", {big, got, "16384"}),
             child("sftp-get", {empty, got, "16384"}), big, got},
            {"SFTP download (buffer 1048576)", "TzSSH", child("sftp-get", {big, got, "1048576"}),
             child("sftp-get", {empty, got, "1048576"}), big, got},
            {"SFTP download (buffer 16384)", "raw libssh2", child("raw-sftp-get", {small, got, "16384"}),
             child("raw-sftp-get", {empty, got, "16384"}), small, got},
            {"SFTP download (buffer 1048576)", "raw libssh2", child("raw-sftp-get", {big, got, "1048576"}),
             child("raw-sftp-get", {empty, got, "1048576"}), big, got},
            // libssh2 reads ahead four times the buffer of each call, up to 8 MiB.
            {"SFTP download (buffer 2097152)", "raw libssh2", child("raw-sftp-get", {big, got, "2097152"}),
             child("raw-sftp-get", {empty, got, "2097152"}), big, got},
            {"SFTP contentsAtPath, into memory (buffer 16384)", "TzSSH", child("sftp-contents", {big, got, "16384"}),
             child("sftp-contents", {empty, got, "16384"}), big, got},
            {"SFTP download", parallelWho, child("par-get", {big, got}), child("par-get", {empty, got}), big, got},
            {"SFTP download", "sftp", openssh(sftpBatch("get.batch", "get " + big + " " + got)),
             openssh(sftpBatch("get-empty.batch", "get " + empty + " " + got)), big, got},
        });
    }
    if (wanted("upload")) {
        std::cerr << "uploads...\n";
        // Built like the downloads, with remoteCopy as the destination. The raw 16 KiB loop again
        // uses the small file, and the plain "SFTP upload" of sftp is the reference.
        measure({
            {"SFTP upload (buffer 16384)", "TzSSH", child("sftp-put", {big, remoteCopy, "16384"}),
             child("sftp-put", {empty, remoteCopy, "16384"}), big, remoteCopy},
            {"SFTP upload (buffer 1048576)", "TzSSH", child("sftp-put", {big, remoteCopy, "1048576"}),
             child("sftp-put", {empty, remoteCopy, "1048576"}), big, remoteCopy},
            {"SFTP upload (buffer 16384)", "raw libssh2", child("raw-sftp-put", {small, remoteCopy, "16384"}),
             child("raw-sftp-put", {empty, remoteCopy, "16384"}), small, remoteCopy},
            {"SFTP upload (buffer 1048576)", "raw libssh2", child("raw-sftp-put", {big, remoteCopy, "1048576"}),
             child("raw-sftp-put", {empty, remoteCopy, "1048576"}), big, remoteCopy},
            {"SFTP upload", "raw libssh2 pipelined write, 2-4 MiB in flight",
             child("raw-sftp-put-pipelined", {big, remoteCopy, window}),
             child("raw-sftp-put-pipelined", {empty, remoteCopy, window}), big, remoteCopy},
            {"SFTP upload", parallelWho, child("par-put", {big, remoteCopy}), child("par-put", {empty, remoteCopy}), big,
             remoteCopy},
            {"SFTP upload", "sftp", openssh(sftpBatch("put.batch", "put " + big + " " + remoteCopy)),
             openssh(sftpBatch("put-empty.batch", "put " + empty + " " + remoteCopy)), big, remoteCopy},
        });
    }
    if (wanted("exec")) {
        std::cerr << "exec and scp...\n";
        // The exec rows send the base64 text, the SCP rows the random file. Each has its own
        // OpenSSH counterpart, ssh or scp -O.
        measure({
            {"exec cat", "TzSSH", child("exec-cat", {text, got}), child("exec-cat", {empty, got}), text, got},
            {"exec cat", "ssh", openssh(sshCat(text, got)), openssh(sshCat(empty, got)), text, got},
            {"SCP download", "TzSSH", child("scp-get", {big, got}), child("scp-get", {empty, got}), big, got},
            {"SCP download", "scp -O", openssh(scpGet(big, got)), openssh(scpGet(empty, got)), big, got},
        });
    }

    auto byKind = [](const Row& r) {
        // Compares the beginning of the text, so "SFTP download (buffer 16384), 8 MiB" is still an
        // "SFTP download".
        for (const char* kind : {"SFTP download", "SFTP contentsAtPath", "SFTP upload", "exec cat", "SCP download"})
            if (r.work.rfind(kind, 0) == 0) return std::string(kind);
        return std::string();
    };
    // Each kind's OpenSSH reference: sftp for the SFTP rows, ssh and scp for theirs.
    auto reference = [&](const Row& r) -> const Row* {
        const std::string kind = byKind(r);
        // No OpenSSH row reads into memory, so contentsAtPath is compared with sftp's download.
        const std::string work = kind == "SFTP contentsAtPath" ? "SFTP download" : kind;
        const std::string who = kind == "exec cat" ? "ssh" : kind == "SCP download" ? "scp -O" : "sftp";
        // Work and client must both match, since the parallel row has the same work text as
        // sftp's. The pointer leads into rows, which must not grow while it is in use. A reference
        // row finds itself and shows 1.00.
        for (auto& row : rows)
            if (row.work == work && row.who == who) return &row;
        return nullptr;
    };
    // Bytes per second. Comparing speeds instead of times lets the 8 MiB rows stand beside the 256
    // MiB ones: 8 MiB in 10 s is 0.84 MB/s, 256 MiB in 5 s is 53.7 MB/s, a ratio of 0.02.
    auto speed = [](const Row& r, bool net) { return r.bytes / (net ? r.net() : r.whole()); };
    // A net time below zero gives a negative speed, for which a ratio would mean nothing, so n/a
    // is shown.
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? fmt("%.2f", a / b) : std::string("n/a"); };
    const std::string rtt = std::to_string(delayMs) + " ms";
    std::ostringstream md;
    // This heading must stay the same text as the one given to replaceSection at the end, or a
    // later run would add a second section instead of replacing the first.
    md << "\n## With " << rtt << " round-trip delay\n\n"
       << "Measured by `bench_delay` (see bench/README.md): the same local sshd behind a relay on loopback "
          "(tests/support/DelayRelay.h) that holds every chunk "
       << fmt("%.1f", delayMs / 2.0) << " ms each way, " << mb << " MiB of random bytes on " << dirBase << " ("
       << smallMb << " MiB for the raw 16 KiB loops, which wait a round trip per call; base64 text of the same size "
          "for exec), medians of " << reps << " runs. The relay alone: "
       << fmt("%.2f ms", relayRtt * 1e3) << " echo round trip (median of 20), 1 GiB through it at "
       << fmt("%.0f", relayUp) << " MB/s up and " << fmt("%.0f", relayDown)
       << " MB/s down. Every row is timed the same way: \"whole\" is the wall time of the client's process, \"net\" "
          "that less the same client's whole time for the same job on an empty file (its start and login); MB/s is "
          "of the net time, and the ratios are this row's speed over its OpenSSH client's (sftp, ssh or scp), net "
          "and whole. TzSFTPParallel's net still holds its segments' logins (they run side by side). Every result "
          "was checked against the source's SHA-256.\n\n"
       << "| work | client | whole s | net s | net MB/s | speed / OpenSSH's, net | speed / OpenSSH's, whole |\n"
       << "|---|---|---|---|---|---|---|\n";
    double fastest = 0;
    for (auto& row : rows) {
        const Row* ref = reference(row);
        // Collects the best net speed of the table for the sentence below it.
        fastest = std::max(fastest, speed(row, true));
        md << "| " << row.work << " | " << row.who << (row.run.ok ? "" : " (FAILED)") << " | " << fmt("%.3f", row.whole())
           << " | " << fmt("%.3f", row.net()) << " | " << fmt("%.1f", speed(row, true) / 1e6) << " | "
           << (ref ? ratio(speed(row, true), speed(*ref, true)) : "") << " | "
           << (ref ? ratio(speed(row, false), speed(*ref, false)) : "") << " |\n";
    }
    // Shows how near the relay's own limit the clients came: 500 MB/s through a relay whose slower
    // direction does 2000 MB/s is 25 %.
    md << "\nThe fastest row moved " << fmt("%.0f", fastest / 1e6) << " MB/s, "
       << fmt("%.0f", fastest / 1e6 / std::min(relayUp, relayDown) * 100) << " % of the relay's slower direction.\n";
    // Needs the exact work and client texts. It returns null for a row that was not measured, as
    // happens with --only, and against() then gives n/a.
    auto find = [&](const std::string& work, const std::string& who) -> const Row* {
        for (auto& row : rows)
            if (row.work == work && row.who == who) return &row;
        return nullptr;
    };
    auto against = [&](const std::string& work, const std::string& who) {
        const Row* row = find(work, who);
        const Row* ref = row ? reference(*row) : nullptr;
        return row && ref ? ratio(speed(*row, true), speed(*ref, true)) : std::string("n/a");
    };
    // The stated goals, each for the round trip it is stated for.
    struct Goal {
        int delay;
        std::string what, work, who, goal;
    };
    // work and who must repeat the texts of the measured rows. The goal column is text for the
    // reader: it is not compared with the measured value and does not affect the exit code.
    const std::vector<Goal> goals{
        {20, "SFTP download, default bufferSize, speed / `sftp` speed", "SFTP download (buffer 16384)", "TzSSH",
         "at least 2"},
        {20, "SFTP upload, default bufferSize, speed / `sftp` speed", "SFTP upload (buffer 16384)", "TzSSH",
         "at least 1"},
        {20, "exec `cat`, speed / `ssh cat` speed", "exec cat", "TzSSH", "at least 1.5"},
        {20, "SCP download, speed / `scp -O` speed", "SCP download", "TzSSH", "at least 1.5"},
        {50, "SFTP download, default bufferSize, speed / `sftp` speed", "SFTP download (buffer 16384)", "TzSSH",
         "at least 3"},
        {50, "SFTP upload, default bufferSize, speed / `sftp` speed", "SFTP upload (buffer 16384)", "TzSSH",
         "at least 1"},
        {50, "TzSFTPParallel download, speed / `sftp` speed", "SFTP download", parallelWho, "at least 4"},
    };
    // Another round trip shows every goal, each against the round trip it is stated for.
    const bool stated = std::any_of(goals.begin(), goals.end(), [&](const Goal& g) { return g.delay == delayMs; });
    md << "\n| target (net) | measured | goal |\n|---|---|---|\n";
    // At 20 ms the four goals for 20 are shown, at 50 ms the three for 50. At 30 ms none is
    // stated, so all seven appear, with entries such as "(at least 2 at 20 ms)".
    for (const auto& goal : goals)
        if (!stated || goal.delay == delayMs)
            md << "| " << goal.what << ", " << rtt << " | " << against(goal.work, goal.who) << " | "
               << (goal.delay == delayMs ? goal.goal : "(" + goal.goal + " at " + std::to_string(goal.delay) + " ms)")
               << " |\n";
    std::cout << md.str();
    // The delay is part of the heading, so sections for 20 ms and 50 ms stand side by side in one
    // file.
    if (!appendPath.empty()) replaceSection(appendPath, "\n## With " + rtt + " round-trip delay\n", md.str());
    // A failed row does not hold back the report, where it is marked FAILED, but the exit code
    // becomes 1.
    for (auto& row : rows)
        if (!row.run.ok) return 1;
    return 0;
} catch (const std::exception& e) {
    // Data that differs from its source ends here too. The locals of main are already destroyed by
    // then, so the relay and the server have been stopped and the test directory removed.
    std::fprintf(stderr, "bench_delay: %s\n", e.what());
    return 1;
}
