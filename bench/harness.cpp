// Side-by-side benchmarks: the library, a raw libssh2 baseline and OpenSSH's clients, on the
// same local sshd in one run. Prints a table and writes it to docs/performance.md.
//
// usage: bench_harness [--mb N] [--reps N] [--transfer-reps N] [--out FILE] [--only GROUP]
// Each measurement runs in a child process (this binary again, or ssh/sftp/scp), so wall time
// and peak memory (wait4's ru_maxrss) are measured the same way for all of them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <tzssh/TzSSH.h>

#include "BenchSupport.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;
using namespace tzssh::bench;

namespace {

// docs/performance.md: what follows this heading is written by hand and kept by every run.
constexpr const char* kNotesHeading = "## Reading the figures";

// ---------- child side: one measured job per process ----------

int childMain(const std::string& job, char** argv) {
    // Each branch below is one job. The exit code is 0 on success, 2 for an unknown job name and 4
    // when a checked step fails; logging is off, so that it adds nothing to the measured work.
    TzSSHLogger::sharedLogger().setEnabled(false);
    libssh2_init(0);
    Target t = targetFromArgs(argv);
    // The first four arguments describe the target, the others belong to the job. Since main
    // passes argv + 3, rest[0] is the eighth word of the child's command line.
    char** rest = argv + 4;
    if (job == "exec-true") {
        int reps = std::atoi(rest[0]);
        for (int i = 0; i < reps; ++i) {
            // The clock starts before the login, because connecting is part of this job; the
            // transfer jobs on a single session start it after the login.
            double start = now();
            auto s = login(t);
            auto out = s->channel()->execute("true");
            if (!out) return 4;
            s->disconnect();
            sample(now() - start);
        }
    } else if (job == "raw-exec-true") {
        int reps = std::atoi(rest[0]);
        for (int i = 0; i < reps; ++i) {
            double start = now();
            Raw r = rawLogin(t);
            LIBSSH2_CHANNEL* c = libssh2_channel_open_session(r.session);
            libssh2_channel_exec(c, "true");
            char buffer[256];
            // Reading until the end of file waits for the remote command to finish, even though
            // `true` prints nothing.
            while (libssh2_channel_read(c, buffer, sizeof buffer) > 0) {
            }
            libssh2_channel_close(c);
            // Waits for the server's side of the close, so the sample covers a complete channel
            // shutdown.
            libssh2_channel_wait_closed(c);
            libssh2_channel_free(c);
            rawLogout(r);
            sample(now() - start);
        }
    } else if (job == "exec-cat") {
        auto s = login(t);
        // rest[0] is the remote file and rest[1] the buffer size, which arrives as text.
        s->channel()->setBufferSize(std::strtoull(rest[1], nullptr, 10));
        double start = now();
        auto out = s->channel()->execute(std::string("cat ") + rest[0]);
        sample(now() - start);
        std::printf("BYTES %zu\n", out ? out->size() : 0);
        s->disconnect();
    } else if (job == "raw-exec-cat") {
        Raw r = rawLogin(t);
        std::size_t size = std::strtoull(rest[1], nullptr, 10);
        // Allocated before the clock starts, so filling a large buffer with zeros is not counted
        // as transfer time.
        std::vector<char> buffer(size);
        double start = now();
        LIBSSH2_CHANNEL* c = libssh2_channel_open_session(r.session);
        libssh2_channel_exec(c, (std::string("cat ") + rest[0]).c_str());
        // The same job as execute: the whole output as one string.
        std::string output;
        ssize_t n;
        while ((n = libssh2_channel_read(c, buffer.data(), buffer.size())) > 0)
            output.append(buffer.data(), static_cast<std::size_t>(n));
        libssh2_channel_close(c);
        libssh2_channel_free(c);
        sample(now() - start);
        std::printf("BYTES %zu\n", output.size());
        rawLogout(r);
    } else if (job == "sftp-get") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        // rest holds the remote path, the local path and the buffer size, in that order.
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (!sftp->downloadFileAtPath(rest[0], rest[1])) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "sftp-contents") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        // rest[1] is a local path that this job ignores; the size stays at rest[2] as in sftp-get,
        // so both take the same argument list.
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        auto data = sftp->contentsAtPath(rest[0]);
        if (!data) return 4;
        sample(now() - start);
        std::printf("BYTES %zu\n", data->size());
        s->disconnect();
    } else if (job == "sftp-put") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        // For uploads the order of the paths turns round: rest[0] is the local source and rest[1]
        // the remote destination.
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (!sftp->writeFileAtPath(rest[0], rest[1])) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "raw-sftp-contents") {
        // The same job as contentsAtPath: the file's size first, then the bytes into memory.
        Raw r = rawLogin(t);
        LIBSSH2_SFTP* sftp = libssh2_sftp_init(r.session);
        const std::size_t size = std::strtoull(rest[2], nullptr, 10);
        double start = now();
        LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, rest[0], LIBSSH2_FXF_READ, 0);
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        libssh2_sftp_stat(sftp, rest[0], &attributes);
        // An empty file gives an empty vector, and the loop below then ends without a read.
        std::vector<std::uint8_t> data(attributes.filesize);
        std::size_t got = 0;
        ssize_t n;
        // A read may return less than asked, so the next one continues at got. With a size of
        // 1048576 and a file of 1500000 bytes, a first read answered in full leaves 451424 for the
        // second request.
        while (got < data.size() &&
               (n = libssh2_sftp_read(h, reinterpret_cast<char*>(data.data() + got), std::min(size, data.size() - got))) > 0)
            got += static_cast<std::size_t>(n);
        libssh2_sftp_close(h);
        sample(now() - start);
        std::printf("BYTES %zu\n", got);
        libssh2_sftp_shutdown(sftp);
        rawLogout(r);
    } else if (job == "raw-sftp-get" || job == "raw-sftp-put") {
        Raw r = rawLogin(t);
        LIBSSH2_SFTP* sftp = libssh2_sftp_init(r.session);
        std::vector<char> buffer(std::strtoull(rest[2], nullptr, 10));
        // The clock starts after login and SFTP start, but before the files are opened, so opening
        // and closing them is part of the sample.
        double start = now();
        if (job == "raw-sftp-get") {
            LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, rest[0], LIBSSH2_FXF_READ, 0);
            // The same path is written in every repetition; truncating it removes the content of
            // the previous one.
            int fd = ::open(rest[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (!h || !rawSftpDownload(h, fd, buffer)) return 4;
            ::close(fd);
            libssh2_sftp_close(h);
        } else {
            LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(
                sftp, rest[1], LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
            int fd = ::open(rest[0], O_RDONLY);
            if (!h || !rawSftpUpload(h, fd, buffer)) return 4;
            ::close(fd);
            libssh2_sftp_close(h);
        }
        // Taken after the remote handle is closed, so the server's answer to the close is
        // included.
        sample(now() - start);
        libssh2_sftp_shutdown(sftp);
        rawLogout(r);
    } else if (job == "scp-get" || job == "scp-put") {
        auto s = login(t);
        s->channel()->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        // Both calls take source first: the remote path for a download, the local one for an
        // upload.
        bool ok = job == "scp-get" ? s->channel()->downloadFile(rest[0], rest[1])
                                   : s->channel()->uploadFile(rest[0], rest[1]);
        if (!ok) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "raw-scp-get" || job == "raw-scp-put") {
        Raw r = rawLogin(t);
        std::vector<char> buffer(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (job == "raw-scp-get") {
            libssh2_struct_stat st{};
            LIBSSH2_CHANNEL* c = libssh2_scp_recv2(r.session, rest[0], &st);
            if (!c) return 4;
            int fd = ::open(rest[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            long long got = 0;
            // The loop stops at the announced size and not at the end of file. SCP sends a status
            // byte after the content, and limiting each read to what is left keeps that byte out
            // of the local file.
            while (got < st.st_size) {
                ssize_t n = libssh2_channel_read(c, buffer.data(),
                                                 std::min<long long>(static_cast<long long>(buffer.size()), st.st_size - got));
                if (n <= 0) return 4;
                // A short write counts as a failure; there is no attempt to write the rest.
                if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) return 4;
                got += n;
            }
            ::close(fd);
            libssh2_channel_free(c);
        } else {
            struct stat st {};
            int fd = ::open(rest[0], O_RDONLY);
            // SCP announces the file's size before its content, so the size must be known before
            // the channel is opened.
            fstat(fd, &st);
            LIBSSH2_CHANNEL* c = libssh2_scp_send64(r.session, rest[1], 0644, st.st_size, 0, 0);
            if (!c) return 4;
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
                const char* p = buffer.data();
                // A channel write may accept only part of the block. If 16384 bytes are offered
                // and 10000 taken, p moves on by 10000 and the remaining 6384 are offered again
                // before the next read from the file.
                while (n > 0) {
                    ssize_t w = libssh2_channel_write(c, p, static_cast<std::size_t>(n));
                    if (w < 0) return 4;
                    p += w;
                    n -= w;
                }
            }
            ::close(fd);
            // Sending the end of file and waiting for the server's own makes the sample last until
            // the remote side is done, not just until the last byte was handed over.
            libssh2_channel_send_eof(c);
            libssh2_channel_wait_eof(c);
            libssh2_channel_free(c);
        }
        sample(now() - start);
        rawLogout(r);
    } else if (job == "sftp-many") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        // rest[0] is the remote folder and rest[1] the number of files. A count of 0 does the
        // login and SFTP start only, which is what the baseline needs.
        int count = std::atoi(rest[1]);
        std::vector<std::uint8_t> data(4096, 'x');
        double start = now();
        for (int i = 0; i < count; ++i)
            if (!sftp->writeContents(data, std::string(rest[0]) + "/f" + std::to_string(i))) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "sftp-batch-put" || job == "sftp-batch-get") {
        // rest: local folder, remote folder, file count
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
        const int count = std::atoi(rest[2]);
        std::vector<TzSFTPBatchItem> files;
        // The names run from /f0 to /f(count-1), the same names the parent's shell loop creates.
        // Each item holds the local path first, for uploads and downloads alike.
        for (int i = 0; i < count; ++i) {
            const std::string name = "/f" + std::to_string(i);
            files.push_back({std::string(rest[0]) + name, std::string(rest[1]) + name});
        }
        double start = now();
        const auto result = job == "sftp-batch-put" ? sftp->uploadFiles(files) : sftp->downloadFiles(files);
        // A batch that moved only some of its files is a failure, so it does not yield a sample.
        if (!result.complete) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "par-get" || job == "par-put") {
        // The factory holds t by reference, so t has to outlive the transfer; each call logs in
        // again and gives a session of its own.
        SessionFactory factory = [&t] { return login(t); };
        ParallelTransferOptions options;
        options.sessions = static_cast<unsigned>(std::atoi(rest[2]));
        // Here the clock covers the logins too, because the sessions are made by the factory
        // inside the transfer.
        double start = now();
        auto result = job == "par-get" ? TzSFTPParallel::download(factory, rest[0], rest[1], {}, options)
                                       : TzSFTPParallel::upload(factory, rest[0], rest[1], {}, options);
        if (!result.complete) return 4;
        sample(now() - start);
    } else if (job == "algorithms") {
        auto s = login(t);
        auto raw = s->rawSession();
        // The parent copies these lines into the report unchanged, so their format is also the
        // report's.
        std::printf("KEX %s\nHOSTKEY %s\nCIPHER %s\nMAC %s\n", libssh2_session_methods(raw, LIBSSH2_METHOD_KEX),
                    libssh2_session_methods(raw, LIBSSH2_METHOD_HOSTKEY),
                    libssh2_session_methods(raw, LIBSSH2_METHOD_CRYPT_CS),
                    libssh2_session_methods(raw, LIBSSH2_METHOD_MAC_CS));
        s->disconnect();
    } else {
        std::fprintf(stderr, "unknown job %s\n", job.c_str());
        return 2;
    }
    return 0;
}

// ---------- parent side ----------

std::string self;
// Together with self this is shared by the helpers below. main must set both before the first job
// runs, or the child is started with an empty path and target.
Target target;

// Runs this same binary again in its child role, `processes` times over. The transfer rows leave
// that at 1 and get their repetitions from interleaved.
Run job(const std::string& name, std::vector<std::string> extra, int processes = 1) {
    return childJob(self, target, name, extra, processes);
}

std::vector<std::string> opensshOptions() { return bench::opensshOptions(target.key); }

// Runs one repetition of each job in turn, `reps` times over (a, b, c, a, b, c...), so a
// change in the machine's load falls on all of them alike.
std::vector<Run> interleaved(const std::vector<std::function<Run()>>& once, int reps) {
    // Slot i collects every repetition of once[i], so results keep the order of the jobs; measure
    // depends on that to find its pairs.
    std::vector<Run> runs(once.size());
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < once.size(); ++i) runs[i].add(once[i]());
    return runs;
}

// One row: a client doing one work. Every row is timed the same way: `whole` is the wall time
// of the client's process (start, connect, login, the work, disconnect), `net` that less the
// same client's whole time for the same job on nothing (an empty file, no files), i.e. less
// its start and login.
struct Row {
    // The two texts are also lookup keys: the ratios and the targets find rows by their exact
    // wording, so a changed label turns its targets into n/a.
    std::string work, who;
    Run run;
    Run empty;  // no repetitions for rows without a baseline (the latency rows)
    double bytes = 0;  // for MB/s, 0 for latency rows
    double whole() const { return median(run.walls); }
    // Without a baseline this is 0 and net() equals whole(); hasNet() tells the two cases apart.
    // With medians of 5.0 s for the work and 0.4 s for the empty run, net() is 4.6 s.
    double login() const { return empty.walls.empty() ? 0 : median(empty.walls); }
    double net() const { return whole() - login(); }
    bool hasNet() const { return !empty.walls.empty(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: a child that went on would start an sshd and a benchmark run of its own.
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argv + 3);
    self = "/proc/self/exe";
    {
        // readlink does not terminate the string; the zeroed array and the one byte held back do.
        // If it fails, self keeps the /proc link.
        char path[4096] = {0};
        if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    }
    int mb = 512, reps = 20, transferReps = 3;
    std::string only;  // one group of rows, printed and not written
    std::string outPath = "docs/performance.md";
    // Arguments are taken in pairs, so a last option without its value is ignored and an unknown
    // one is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[i + 1]);
        else if (a == "--reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--transfer-reps") transferReps = std::atoi(argv[i + 1]);
        else if (a == "--out") outPath = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
    }
    // The latency rows transfer no file, so a small input saves the time to create a large one.
    if (only == "latency") mb = 1;
    auto wanted = [&](const char* group) { return only.empty() || only == group; };
    // Lives until main returns, because each job below connects to it.
    SshdServer server;
    target = Target{server.host(), server.port(), server.user(), server.clientKey("ed25519")};
    // /dev/shm is held in memory, which keeps disk speed out of the figures; /tmp is the fallback
    // when it is not writable.
    const std::string dirBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char pattern[256];
    // mkdtemp needs the six X at the end and replaces them in place, hence a writable array and
    // not a literal.
    std::snprintf(pattern, sizeof pattern, "%s/tzssh-bench-XXXXXX", dirBase.c_str());
    const std::string dir = mkdtemp(pattern);
    // Client and server are on the same machine, so the \"remote\" paths lie in the same folder as
    // the local ones and one removal clears them all.
    const std::string big = dir + "/big", text = dir + "/text", got = dir + "/got", remoteCopy = dir + "/remote",
                      many = dir + "/many", empty = dir + "/empty", emptyText = dir + "/empty.txt";
    // Matches the file made by head, whose M suffix also means 1048576 bytes: 512 gives 536870912.
    const double bytes = static_cast<double>(mb) * 1024 * 1024;
    runCommand("head -c " + std::to_string(mb) + "M /dev/urandom > " + big + " && mkdir -p " + many + " && : > " +
               empty + " && : > " + emptyText);
    const std::string port = std::to_string(target.port), userHost = target.user + "@" + target.host;
    std::vector<Row> rows;
    // The extra options come after the common ones. ssh keeps the first value it gets for an -o
    // setting, so extra can add a setting but not override one that opensshOptions already gives.
    auto ssh = [&](std::vector<std::string> extra, const std::string& cmd) {
        std::vector<std::string> a{"ssh"};
        auto o = opensshOptions();
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), extra.begin(), extra.end());
        a.insert(a.end(), {"-p", port, userHost, cmd});
        return a;
    };
    if (wanted("latency")) {
        std::cerr << "exec round trips...\n";
        // One connect, login, exec and disconnect per process, for every client.
        rows.push_back({"connect+login+exec true+disconnect", "TzSSH", job("exec-true", {"1"}, reps), {}, 0});
        rows.push_back({"connect+login+exec true+disconnect", "raw libssh2", job("raw-exec-true", {"1"}, reps), {}, 0});
        rows.push_back({"connect+login+exec true+disconnect", "ssh (defaults)", command(ssh({}, "true"), reps), {}, 0});
        rows.push_back({"connect+login+exec true+disconnect", "ssh -c aes128-ctr curve25519",
                        command(ssh({"-c", "aes128-ctr", "-o", "KexAlgorithms=curve25519-sha256"}, "true"), reps),
                        {},
                        0});
    }
    // Rows of one work whose repetitions take turns: (work, client, one repetition, the same
    // on nothing).
    struct Entry {
        std::string work, who;
        std::function<Run()> once;
        std::function<Run()> empty;
    };
    // Puts each entry's work and its baseline next to each other, so that both see the same
    // machine load. Entries A and B become the list A, A on nothing, B, B on nothing; for B, i is
    // 1 and its results are runs[2] and runs[3].
    auto measure = [&](const std::vector<Entry>& entries, double rowBytes) {
        std::vector<std::function<Run()>> once;
        for (auto& e : entries) {
            once.push_back(e.once);
            once.push_back(e.empty);
        }
        auto runs = interleaved(once, transferReps);
        for (std::size_t i = 0; i < entries.size(); ++i)
            rows.push_back({entries[i].work, entries[i].who, runs[2 * i], runs[2 * i + 1], rowBytes});
    };
    // The closure runs later, inside measure, so name and arguments are captured by value;
    // references to the parameters would be dangling by then.
    auto child = [&](const std::string& name, std::vector<std::string> extra) {
        return [&, name, extra] { return job(name, extra); };
    };
    // One process per call, as interleaved does the repeating; args are copied for the same reason
    // as in child.
    auto openssh = [&](std::vector<std::string> args) { return [args] { return command(args, 1); }; };
    // Kept as text because they are passed on as arguments and also form part of the row labels,
    // which the targets below look up literally.
    const std::vector<std::string> buffers{"16384", "1048576"};

    // Base64 output is about a third longer than its input, so cutting it at mb MiB leaves a text
    // file exactly as large as the binary one.
    if (wanted("exec")) {
        std::cerr << "exec cat...\n";
        // Text, so the output is decoded and kept as execute's result.
        runCommand("base64 -w 76 " + big + " | head -c " + std::to_string(mb) + "M > " + text);
        // The command goes through a local sh for the sake of the redirection, so each word is
        // quoted to survive that shell as a single argument.
        auto sshCat = [&](const std::string& file) {
            std::string line;
            for (auto& word : ssh({}, "cat " + file)) line += shellQuote(word) + " ";
            // The output must cross the connection: redirect it here, not on the server.
            return openssh({"sh", "-c", line + "> /dev/null"});
        };
        std::vector<Entry> entries;
        for (auto& b : buffers) {
            entries.push_back({"exec cat (buffer " + b + ")", "TzSSH", child("exec-cat", {text, b}),
                               child("exec-cat", {emptyText, b})});
            entries.push_back({"exec cat (buffer " + b + ")", "raw libssh2", child("raw-exec-cat", {text, b}),
                               child("raw-exec-cat", {emptyText, b})});
        }
        // ssh has no buffer to set, so its label lacks the buffer part; the report compares it
        // with the first TzSSH row of the same base name.
        entries.push_back({"exec cat", "ssh", sshCat(text), sshCat(emptyText)});
        measure(entries, bytes);
    }
    // The batch file is written at once, while the entry is being built, but sftp reads it only
    // later in measure. Two batches with different content therefore need different names;
    // get.batch and none.batch are written more than once, each time with the same lines.
    auto batch = [&](const std::string& name, const std::string& lines) {
        writeFile(dir + "/" + name, lines + "\n");
        std::vector<std::string> a{"sftp"};
        auto o = opensshOptions();
        a.insert(a.end(), o.begin(), o.end());
        // sftp takes the port with a capital -P, unlike ssh; with -b it reads its commands from
        // the file and asks nothing.
        a.insert(a.end(), {"-q", "-P", port, "-b", dir + "/" + name, userHost});
        return a;
    };
    if (wanted("sftp")) {
        std::cerr << "sftp...\n";
        // Kept in two lists, so that downloads take turns only with downloads and uploads only
        // with uploads.
        std::vector<Entry> down, up;
        for (auto& b : buffers) {
            down.push_back({"SFTP download (buffer " + b + ")", "TzSSH", child("sftp-get", {big, got, b}),
                            child("sftp-get", {empty, got, b})});
            down.push_back({"SFTP download (buffer " + b + ")", "raw libssh2", child("raw-sftp-get", {big, got, b}),
                            child("raw-sftp-get", {empty, got, b})});
            up.push_back({"SFTP upload (buffer " + b + ")", "TzSSH", child("sftp-put", {big, remoteCopy, b}),
                          child("sftp-put", {empty, remoteCopy, b})});
            up.push_back({"SFTP upload (buffer " + b + ")", "raw libssh2", child("raw-sftp-put", {big, remoteCopy, b}),
                          child("raw-sftp-put", {empty, remoteCopy, b})});
        }
        down.push_back({"SFTP contentsAtPath, into memory (buffer 1048576)", "TzSSH",
                        child("sftp-contents", {big, got, "1048576"}), child("sftp-contents", {empty, got, "1048576"})});
        down.push_back({"SFTP contentsAtPath, into memory (buffer 1048576)", "raw libssh2",
                        child("raw-sftp-contents", {big, got, "1048576"}),
                        child("raw-sftp-contents", {empty, got, "1048576"})});
        down.push_back({"SFTP download", "sftp", openssh(batch("get.batch", "get " + big + " " + got)),
                        openssh(batch("get-empty.batch", "get " + empty + " " + got))});
        up.push_back({"SFTP upload", "sftp", openssh(batch("put.batch", "put " + big + " " + remoteCopy)),
                      openssh(batch("put-empty.batch", "put " + empty + " " + remoteCopy))});
        measure(down, bytes);
        measure(up, bytes);
    }
    if (wanted("parallel")) {
        std::cerr << "parallel sftp...\n";
        std::vector<Entry> entries;
        for (const char* n : {"2", "4", "8"}) {
            const std::string b = n;
            // The baseline moves an empty file: one login (the size query) instead of 1 + n.
            entries.push_back({"SFTP download (" + b + " sessions)", "TzSSH parallel", child("par-get", {big, got, b}),
                               child("par-get", {empty, got, b})});
            entries.push_back({"SFTP upload (" + b + " sessions)", "TzSSH parallel",
                               child("par-put", {big, remoteCopy, b}), child("par-put", {empty, remoteCopy, b})});
        }
        // When this group runs alone, the sftp group has not supplied its plain sftp rows, so they
        // are added here for comparison; in a full run they would appear twice.
        if (!only.empty()) {
            entries.push_back({"SFTP download", "sftp", openssh(batch("get.batch", "get " + big + " " + got)),
                               openssh(batch("get-empty.batch", "get " + empty + " " + got))});
            entries.push_back({"SFTP upload", "sftp", openssh(batch("put.batch", "put " + big + " " + remoteCopy)),
                               openssh(batch("put-empty.batch", "put " + empty + " " + remoteCopy))});
        }
        measure(entries, bytes);
    }

    // Which side is remote follows from the host prefix on from or to; flags are placed before the
    // common options.
    auto scp = [&](std::vector<std::string> flags, const std::string& from, const std::string& to) {
        std::vector<std::string> a{"scp"};
        a.insert(a.end(), flags.begin(), flags.end());
        auto o = opensshOptions();
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-P", port, from, to});
        return a;
    };
    if (wanted("scp")) {
        std::cerr << "scp...\n";
        std::vector<Entry> down, up;
        for (auto& b : buffers) {
            down.push_back({"SCP download (buffer " + b + ")", "TzSSH", child("scp-get", {big, got, b}),
                            child("scp-get", {empty, got, b})});
            down.push_back({"SCP download (buffer " + b + ")", "raw libssh2", child("raw-scp-get", {big, got, b}),
                            child("raw-scp-get", {empty, got, b})});
            up.push_back({"SCP upload (buffer " + b + ")", "TzSSH", child("scp-put", {big, remoteCopy, b}),
                          child("scp-put", {empty, remoteCopy, b})});
            up.push_back({"SCP upload (buffer " + b + ")", "raw libssh2", child("raw-scp-put", {big, remoteCopy, b}),
                          child("raw-scp-put", {empty, remoteCopy, b})});
        }
        // -O selects the SCP protocol; newer scp clients otherwise use SFTP underneath, which
        // would not be the same work as the rows above.
        down.push_back({"SCP download", "scp -O", openssh(scp({"-O", "-q"}, userHost + ":" + big, got)),
                        openssh(scp({"-O", "-q"}, userHost + ":" + empty, got))});
        up.push_back({"SCP upload", "scp -O", openssh(scp({"-O", "-q"}, big, userHost + ":" + remoteCopy)),
                      openssh(scp({"-O", "-q"}, empty, userHost + ":" + remoteCopy))});
        measure(down, bytes);
        measure(up, bytes);
    }

    if (wanted("many")) {
        std::cerr << "many small files...\n";
        for (const int count : {1000, 10000}) {
            const std::string n = std::to_string(count);
            // small holds the local files, up the server's copies and down the downloads; none
            // stays empty and serves as the baseline of scp -r.
            const std::string local = dir + "/small" + n, remoteUp = dir + "/up" + n, localDown = dir + "/down" + n,
                              none = dir + "/none";
            // The generated files are copied to the up folder as well. That gives the downloads
            // their source, and the first SFTP upload overwrites existing files just as the later
            // repetitions do.
            runCommand("mkdir -p " + local + " " + remoteUp + " " + localDown + " " + none + " " + dir + "/scp-up" + n +
                       " " + dir + "/scp-down" + n + " && for i in $(seq 0 " + std::to_string(count - 1) +
                       "); do head -c 4096 /dev/urandom > " + local + "/f$i; done && cp " + local + "/* " + remoteUp);
            // One line per file in a single batch, so sftp handles all of them over one
            // connection, like the TzSSH rows.
            std::string puts, gets;
            for (int i = 0; i < count; ++i) {
                const std::string name = "/f" + std::to_string(i);
                puts += "put " + local + name + " " + remoteUp + name + "\n";
                gets += "get " + remoteUp + name + " " + localDown + name + "\n";
            }
            const std::string upWork = n + " files of 4 KiB up, one connection";
            const std::string downWork = n + " files of 4 KiB down, one connection";
            // Baselines do the same start and login without a file: a count of 0 for the library's
            // jobs, `pwd` for sftp and the empty folder for scp. The plain TzSSH entry gives the
            // ratios their reference for this work.
            std::vector<Entry> upEntries{
                {upWork, "TzSSH", child("sftp-batch-put", {local, remoteUp, n}),
                 child("sftp-batch-put", {local, remoteUp, "0"})},
                {upWork, "TzSSH one file after another", child("sftp-many", {remoteUp, n}),
                 child("sftp-many", {remoteUp, "0"})},
                {upWork, "sftp batch", openssh(batch("puts" + n + ".batch", puts)),
                 openssh(batch("none.batch", "pwd"))},
                {upWork, "scp -r", openssh(scp({"-q", "-r"}, local, userHost + ":" + dir + "/scp-up" + n)),
                 openssh(scp({"-q", "-r"}, none, userHost + ":" + dir + "/scp-up" + n))},
            };
            std::vector<Entry> downEntries{
                {downWork, "TzSSH", child("sftp-batch-get", {localDown, remoteUp, n}),
                 child("sftp-batch-get", {localDown, remoteUp, "0"})},
                {downWork, "sftp batch", openssh(batch("gets" + n + ".batch", gets)),
                 openssh(batch("none.batch", "pwd"))},
                {downWork, "scp -r", openssh(scp({"-q", "-r"}, userHost + ":" + remoteUp, dir + "/scp-down" + n)),
                 openssh(scp({"-q", "-r"}, userHost + ":" + none, dir + "/scp-down" + n))},
            };
            // A size of 0 leaves the MB/s column blank; these rows are compared by time alone.
            measure(upEntries, 0);
            measure(downEntries, 0);
        }
    }
    // Gives n/a unless both values are above 0. That covers a missing row, which netOf reports as
    // 0, and a net time that a slow baseline has pushed below zero. For 2.0 and 4.0 the text is
    // 0.50.
    auto ratioText = [](double a, double b) { return a > 0 && b > 0 ? fmt("%.2f", a / b) : std::string("n/a"); };
    // A run of one group prints its rows and leaves before the report is built, so the file at
    // outPath stays as it was. Latency rows have no baseline and show the same value for whole and
    // net.
    if (!only.empty()) {
        runCommand("rm -rf " + dir);
        for (auto& row : rows)
            std::printf("%-44s %-28s whole %.4f s  net %.4f s  peak %.1f MiB\n", row.work.c_str(), row.who.c_str(),
                        row.whole(), row.net(),
                        row.run.peakKB.empty() ? 0.0
                                               : *std::max_element(row.run.peakKB.begin(), row.run.peakKB.end()) / 1024.0);
        return 0;
    }

    const std::string algorithms = job("algorithms", {}).output;
    // ssh -v writes its key exchange lines to standard error, so the streams are joined before
    // grep picks them out. -F none keeps the user's own ssh configuration from changing the
    // result.
    std::string opensshAlgorithms = runCommand("ssh -v -F none -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                                               "UserKnownHostsFile=/dev/null -i " + target.key + " -p " + port + " " +
                                               userHost + " true 2>&1 | grep -E 'kex: (algorithm|host key|server->client)'")
                                        .output;

    // Table: each row with its whole and net times, MB/s (net), peak memory, and the ratios to
    // the first row of its work.
    std::ostringstream md;
    md << "# Performance\n\n"
       << "Measured by `bench_harness` (see bench/README.md) on this machine: " << std::thread::hardware_concurrency()
       << " cores, loopback, OpenSSH sshd " << runCommand("ssh -V 2>&1").output.substr(0, 20) << ", files on "
       << dirBase << ", " << mb << " MiB transfers. Medians of " << reps << " (latency) or " << transferReps
       << " (transfers) runs. Every row is timed the same way: \"whole\" is the wall time of the client's process "
          "(start, connect, login, the work, disconnect); \"net\" is that less the same client's whole time for the "
          "same job on nothing (an empty file, no files), i.e. less its start and login (latency rows have no net). "
          "MB/s is of the net time. Ratios: time of the row's first entry (TzSSH) divided by this row's time, net "
          "and whole, so a ratio above 1 means TzSSH took longer than this row's client (was slower) and below 1 "
          "that it was faster. Between TzSSH and raw libssh2, which make the same libssh2 calls, a ratio below 1 "
          "(TzSSH faster) is noise of this shared machine.\n\n"
       << "TzSSH negotiated:\n\n```\n" << algorithms << "```\n\nOpenSSH's client negotiated:\n\n```\n"
       << opensshAlgorithms << "```\n\n"
       << "| work | client | whole s | net s | net min-max s | MB/s | peak RSS MiB | TzSSH / this, net | TzSSH / this, "
          "whole |\n"
       << "|---|---|---|---|---|---|---|---|---|\n";
    // The pointers lead into rows, so nothing may be added to rows from here on: a reallocation
    // would leave them dangling.
    std::map<std::string, const Row*> first;
    // Cuts the label at the first \" (\": \"SFTP download (buffer 16384)\" becomes \"SFTP
    // download\". A label without one comes back whole, as find then returns npos.
    auto baseOf = [](const std::string& work) { return work.substr(0, work.find(" (")); };
    for (auto& row : rows) {
        // The first TzSSH row of a work is stored under its full label and, if still free, under
        // its base name. As the 16384 buffer is measured first, \"SFTP download\" leads to that
        // row and not to the 1 MiB one.
        if (row.who == "TzSSH" && !first.count(row.work)) first[row.work] = &row;
        if (row.who == "TzSSH" && !first.count(baseOf(row.work))) first[baseOf(row.work)] = &row;
    }
    auto peakOf = [](const Row& row) {
        return row.run.peakKB.empty() ? 0.0 : *std::max_element(row.run.peakKB.begin(), row.run.peakKB.end()) / 1024.0;
    };
    for (auto& row : rows) {
        // The exact label is tried first, then the base name. \"SFTP download (4 sessions)\" has
        // no plain TzSSH row of its own and so falls back to the one stored under \"SFTP
        // download\".
        const Row* ref = first.count(row.work) ? first[row.work] : first.count(baseOf(row.work)) ? first[baseOf(row.work)] : nullptr;
        std::vector<double> nets;
        // Every single wall time is reduced by the same median baseline. Walls of 4.9, 5.0 and 5.2
        // s with a login of 0.4 s give the range 4.5-4.8.
        for (double w : row.run.walls) nets.push_back(w - row.login());
        const double lo = nets.empty() ? 0 : *std::min_element(nets.begin(), nets.end());
        const double hi = nets.empty() ? 0 : *std::max_element(nets.begin(), nets.end());
        // A failed run keeps its row but is marked. MB/s counts in units of 1000000 bytes:
        // 536870912 bytes in a net 2 s print as 268. Cells that need a baseline stay blank without
        // one.
        md << "| " << row.work << " | " << row.who << (row.run.ok ? "" : " (FAILED)") << " | " << fmt("%.4f", row.whole())
           << " | " << (row.hasNet() ? fmt("%.4f", row.net()) : "") << " | "
           << (row.hasNet() ? fmt("%.4f", lo) + "-" + fmt("%.4f", hi) : "") << " | "
           << (row.bytes > 0 && row.net() > 0 ? fmt("%.0f", row.bytes / row.net() / 1e6) : "") << " | "
           << fmt("%.1f", peakOf(row)) << " | "
           << (ref && row.hasNet() && ref->hasNet() ? ratioText(ref->net(), row.net()) : "") << " | "
           << (ref ? ratioText(ref->whole(), row.whole()) : "") << " |\n";
    }
    // The targets, each as the ratio it is stated in.
    auto find = [&](const std::string& work, const std::string& who) -> const Row* {
        for (auto& row : rows)
            if (row.work == work && row.who == who) return &row;
        return nullptr;
    };
    // A row that was not measured gives 0, which ratioText then turns into n/a.
    auto netOf = [&](const std::string& work, const std::string& who) {
        const Row* row = find(work, who);
        return row ? row->net() : 0.0;
    };
    // The goal is only text for the reader; nothing here compares it with the measured value or
    // changes the exit code.
    auto goalRow = [&](const std::string& what, const std::string& measured, const std::string& goal) {
        md << "| " << what << " | " << measured << " | " << goal << " |\n";
    };
    // Must stay identical to the label of the latency rows pushed at the start, or both lookups
    // below find nothing.
    const std::string rt = "connect+login+exec true+disconnect";
    md << "\n## Targets\n\n| target | measured | goal |\n|---|---|---|\n";
    {
        const Row* a = find(rt, "TzSSH");
        const Row* b = find(rt, "ssh (defaults)");
        goalRow("exec round trip, TzSSH time / `ssh host true` time (whole)",
               a && b ? ratioText(a->whole(), b->whole()) : "n/a", "at most 0.5");
    }
    for (const char* kind : {"SFTP download", "SFTP upload"}) {
        // A ratio of speeds is the inverse ratio of times, so the 1 MiB time is passed first. With
        // 2.0 s for 1 MiB and 2.5 s for the default, the result is 0.80: the default runs at 80 %
        // of the speed.
        const std::string def = std::string(kind) + " (buffer 16384)", mib = std::string(kind) + " (buffer 1048576)";
        goalRow(std::string(kind) + ", default bufferSize speed / the same with 1 MiB (net)",
               ratioText(netOf(mib, "TzSSH"), netOf(def, "TzSSH")), "at least 0.95");
        const Row* mine = find(def, "TzSSH");
        const Row* theirs = find(kind, "sftp");
        goalRow(std::string(kind) + ", default bufferSize, TzSSH peak RSS / `sftp` peak RSS",
               mine && theirs ? ratioText(peakOf(*mine), peakOf(*theirs)) : "n/a", "at most 2");
    }
    // The raw libssh2 time is divided by the TzSSH time, so here a value above 1 means TzSSH was
    // faster, the reverse of the ratio columns in the main table.
    for (const char* kind : {"SFTP download", "SFTP contentsAtPath, into memory", "SFTP upload", "SCP download",
                             "SCP upload", "exec cat"}) {
        const std::string work = std::string(kind) + " (buffer 1048576)";
        goalRow(std::string(kind) + ", 1 MiB buffer, TzSSH speed / raw libssh2 speed (net)",
               ratioText(netOf(work, "raw libssh2"), netOf(work, "TzSSH")), "at least 0.95 (above 1: noise)");
    }
    for (const char* kind : {"SFTP download", "SFTP upload"}) {
        const std::string work = std::string(kind) + " (buffer 16384)";
        goalRow(std::string(kind) + ", default bufferSize, TzSSH speed / OpenSSH `sftp` speed (net)",
               ratioText(netOf(kind, "sftp"), netOf(work, "TzSSH")), "(informative)");
        // These counts repeat those of the parallel group; a count listed here but not measured
        // there would show as n/a.
        for (const char* n : {"2", "4", "8"}) {
            const std::string par = std::string(kind) + " (" + n + " sessions)";
            goalRow(std::string(kind) + ", parallel over " + n + " sessions, speed / OpenSSH `sftp` speed (net)",
                   ratioText(netOf(kind, "sftp"), netOf(par, "TzSSH parallel")), "at least 2 (8+ cores)");
        }
    }
    for (const char* count : {"1000", "10000"}) {
        for (const char* way : {"up", "down"}) {
            // Rebuilds the labels of the many-files rows from count and direction, so the wording
            // has to match them exactly.
            const std::string work = std::string(count) + " files of 4 KiB " + way + ", one connection";
            const bool stated = std::string(count) == "10000";
            // Shows how many times longer the other client took: 30 s for sftp and 6 s for TzSSH
            // give 5.00.
            goalRow(work + ": `sftp -b` time / TzSSH time (net)", ratioText(netOf(work, "sftp batch"), netOf(work, "TzSSH")),
                   stated ? "at least 3" : "(informative)");
            goalRow(work + ": `scp -r` time / TzSSH time (net)", ratioText(netOf(work, "scp -r"), netOf(work, "TzSSH")),
                   "(informative)");
        }
    }
    std::cout << md.str();
    // An empty path or \"-\" prints the report without writing a file.
    if (!outPath.empty() && outPath != "-") {
        // The hand-written reading of the figures below the tables is kept.
        std::string notes;
        {
            // Read before the output stream is opened, because opening that truncates the file and
            // the notes would be lost. A file that does not exist yet simply yields no notes.
            std::ifstream in(outPath);
            std::stringstream old;
            old << in.rdbuf();
            const std::string text = old.str();
            // The leading newline makes the heading match only at the start of a line. at + 1
            // skips it again and a single one is put in front, so the blank line between table and
            // notes does not grow from run to run.
            const auto at = text.find("\n" + std::string(kNotesHeading));
            if (at != std::string::npos) notes = "\n" + text.substr(at + 1);
        }
        std::ofstream out(outPath);
        out << md.str() << notes;
    }
    runCommand("rm -rf " + dir);
    return 0;
}
