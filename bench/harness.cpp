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
    TzSSHLogger::sharedLogger().setEnabled(false);
    libssh2_init(0);
    Target t = targetFromArgs(argv);
    char** rest = argv + 4;
    if (job == "exec-true") {
        int reps = std::atoi(rest[0]);
        for (int i = 0; i < reps; ++i) {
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
            while (libssh2_channel_read(c, buffer, sizeof buffer) > 0) {
            }
            libssh2_channel_close(c);
            libssh2_channel_wait_closed(c);
            libssh2_channel_free(c);
            rawLogout(r);
            sample(now() - start);
        }
    } else if (job == "exec-cat") {
        auto s = login(t);
        s->channel()->setBufferSize(std::strtoull(rest[1], nullptr, 10));
        double start = now();
        auto out = s->channel()->execute(std::string("cat ") + rest[0]);
        sample(now() - start);
        std::printf("BYTES %zu\n", out ? out->size() : 0);
        s->disconnect();
    } else if (job == "raw-exec-cat") {
        Raw r = rawLogin(t);
        std::size_t size = std::strtoull(rest[1], nullptr, 10);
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
        sftp->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
        if (!sftp->downloadFileAtPath(rest[0], rest[1])) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "sftp-contents") {
        auto s = login(t);
        auto sftp = s->sftp();
        if (!sftp->connect()) return 4;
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
        std::vector<std::uint8_t> data(attributes.filesize);
        std::size_t got = 0;
        ssize_t n;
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
            int fd = ::open(rest[0], O_RDONLY);
            if (!h || !rawSftpUpload(h, fd, buffer)) return 4;
            ::close(fd);
            libssh2_sftp_close(h);
        }
        sample(now() - start);
        libssh2_sftp_shutdown(sftp);
        rawLogout(r);
    } else if (job == "scp-get" || job == "scp-put") {
        auto s = login(t);
        s->channel()->setBufferSize(std::strtoull(rest[2], nullptr, 10));
        double start = now();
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
            while (got < st.st_size) {
                ssize_t n = libssh2_channel_read(c, buffer.data(),
                                                 std::min<long long>(static_cast<long long>(buffer.size()), st.st_size - got));
                if (n <= 0) return 4;
                if (::write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) return 4;
                got += n;
            }
            ::close(fd);
            libssh2_channel_free(c);
        } else {
            struct stat st {};
            int fd = ::open(rest[0], O_RDONLY);
            fstat(fd, &st);
            LIBSSH2_CHANNEL* c = libssh2_scp_send64(r.session, rest[1], 0644, st.st_size, 0, 0);
            if (!c) return 4;
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
                const char* p = buffer.data();
                while (n > 0) {
                    ssize_t w = libssh2_channel_write(c, p, static_cast<std::size_t>(n));
                    if (w < 0) return 4;
                    p += w;
                    n -= w;
                }
            }
            ::close(fd);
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
        int count = std::atoi(rest[1]);
        std::vector<std::uint8_t> data(4096, 'x');
        double start = now();
        for (int i = 0; i < count; ++i)
            if (!sftp->writeContents(data, std::string(rest[0]) + "/f" + std::to_string(i))) return 4;
        sample(now() - start);
        s->disconnect();
    } else if (job == "par-get" || job == "par-put") {
        SessionFactory factory = [&t] { return login(t); };
        ParallelTransferOptions options;
        options.sessions = static_cast<unsigned>(std::atoi(rest[2]));
        double start = now();
        auto result = job == "par-get" ? TzSFTPParallel::download(factory, rest[0], rest[1], {}, options)
                                       : TzSFTPParallel::upload(factory, rest[0], rest[1], {}, options);
        if (!result.complete) return 4;
        sample(now() - start);
    } else if (job == "algorithms") {
        auto s = login(t);
        auto raw = s->rawSession();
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
Target target;

Run job(const std::string& name, std::vector<std::string> extra, int processes = 1) {
    return childJob(self, target, name, extra, processes);
}

std::vector<std::string> opensshOptions() { return bench::opensshOptions(target.key); }

// Runs one repetition of each job in turn, `reps` times over (a, b, c, a, b, c...), so a
// change in the machine's load falls on all of them alike.
std::vector<Run> interleaved(const std::vector<std::function<Run()>>& once, int reps) {
    std::vector<Run> runs(once.size());
    for (int r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < once.size(); ++i) {
            Run one = once[i]();
            auto& run = runs[i];
            run.samples.insert(run.samples.end(), one.samples.begin(), one.samples.end());
            run.peakKB.insert(run.peakKB.end(), one.peakKB.begin(), one.peakKB.end());
            run.output += one.output;
            run.ok = run.ok && one.ok;
        }
    return runs;
}

struct Row {
    std::string work, who;
    Run run;
    double bytes = 0;  // for MB/s, 0 for latency rows
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argv + 3);
    self = "/proc/self/exe";
    {
        char path[4096] = {0};
        if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    }
    int mb = 512, reps = 20, transferReps = 3;
    std::string only;  // one group of rows, printed and not written
    std::string outPath = "docs/performance.md";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[i + 1]);
        else if (a == "--reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--transfer-reps") transferReps = std::atoi(argv[i + 1]);
        else if (a == "--out") outPath = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
    }
    if (only == "latency") mb = 1;
    auto wanted = [&](const char* group) { return only.empty() || only == group; };
    SshdServer server;
    target = Target{server.host(), server.port(), server.user(), server.clientKey("ed25519")};
    const std::string dirBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, "%s/tzssh-bench-XXXXXX", dirBase.c_str());
    const std::string dir = mkdtemp(pattern);
    const std::string big = dir + "/big", text = dir + "/text", got = dir + "/got", remoteCopy = dir + "/remote", many = dir + "/many";
    const double bytes = static_cast<double>(mb) * 1024 * 1024;
    runCommand("head -c " + std::to_string(mb) + "M /dev/urandom > " + big + " && mkdir -p " + many);
    const std::string port = std::to_string(target.port), userHost = target.user + "@" + target.host;
    std::vector<Row> rows;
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
        rows.push_back({"connect+login+exec true+disconnect", "TzSSH", job("exec-true", {std::to_string(reps)})});
        rows.push_back({"connect+login+exec true+disconnect", "raw libssh2", job("raw-exec-true", {std::to_string(reps)})});
        rows.push_back({"connect+login+exec true+disconnect", "ssh (defaults)", command(ssh({}, "true"), reps)});
        rows.push_back({"connect+login+exec true+disconnect", "ssh -c aes128-ctr curve25519",
                        command(ssh({"-c", "aes128-ctr", "-o", "KexAlgorithms=curve25519-sha256"}, "true"), reps)});
    }
    // Rows of one work whose repetitions take turns: (work, client, one repetition).
    struct Entry {
        std::string work, who;
        std::function<Run()> once;
    };
    auto measure = [&](const std::vector<Entry>& entries, double rowBytes) {
        std::vector<std::function<Run()>> once;
        for (auto& e : entries) once.push_back(e.once);
        auto runs = interleaved(once, transferReps);
        for (std::size_t i = 0; i < entries.size(); ++i)
            rows.push_back({entries[i].work, entries[i].who, runs[i], rowBytes});
    };
    auto child = [&](const std::string& name, std::vector<std::string> extra) {
        return [&, name, extra] { return job(name, extra); };
    };
    auto openssh = [&](std::vector<std::string> args) { return [args] { return command(args, 1); }; };
    const std::vector<std::string> buffers{"16384", "1048576"};

    if (wanted("exec")) {
        std::cerr << "exec cat...\n";
        // Text, so the output is decoded and kept as execute's result.
        runCommand("base64 -w 76 " + big + " | head -c " + std::to_string(mb) + "M > " + text);
        std::string line;
        for (auto& word : ssh({}, "cat " + text)) line += shellQuote(word) + " ";
        std::vector<Entry> entries;
        for (auto& b : buffers) {
            entries.push_back({"exec cat (buffer " + b + ")", "TzSSH", child("exec-cat", {text, b})});
            entries.push_back({"exec cat (buffer " + b + ")", "raw libssh2", child("raw-exec-cat", {text, b})});
        }
        // The output must cross the connection: redirect it here, not on the server.
        entries.push_back({"exec cat", "ssh", openssh({"sh", "-c", line + "> /dev/null"})});
        measure(entries, bytes);
    }
    auto batch = [&](const std::string& name, const std::string& line) {
        writeFile(dir + "/" + name, line + "\n");
        std::vector<std::string> a{"sftp"};
        auto o = opensshOptions();
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-q", "-P", port, "-b", dir + "/" + name, userHost});
        return a;
    };
    if (wanted("sftp")) {
        std::cerr << "sftp...\n";
        std::vector<Entry> down, up;
        for (auto& b : buffers) {
            down.push_back({"SFTP download (buffer " + b + ")", "TzSSH", child("sftp-get", {big, got, b})});
            down.push_back({"SFTP download (buffer " + b + ")", "raw libssh2", child("raw-sftp-get", {big, got, b})});
            up.push_back({"SFTP upload (buffer " + b + ")", "TzSSH", child("sftp-put", {big, remoteCopy, b})});
            up.push_back({"SFTP upload (buffer " + b + ")", "raw libssh2", child("raw-sftp-put", {big, remoteCopy, b})});
        }
        down.push_back({"SFTP contentsAtPath, into memory (buffer 1048576)", "TzSSH",
                        child("sftp-contents", {big, got, "1048576"})});
        down.push_back({"SFTP contentsAtPath, into memory (buffer 1048576)", "raw libssh2",
                        child("raw-sftp-contents", {big, got, "1048576"})});
        down.push_back({"SFTP download", "sftp", openssh(batch("get.batch", "get " + big + " " + got))});
        up.push_back({"SFTP upload", "sftp", openssh(batch("put.batch", "put " + big + " " + remoteCopy))});
        measure(down, bytes);
        measure(up, bytes);
    }
    if (wanted("parallel")) {
        std::cerr << "parallel sftp...\n";
        std::vector<Entry> entries;
        for (const char* n : {"2", "4", "8"}) {
            const std::string b = n;
            entries.push_back({"SFTP download (" + b + " sessions)", "TzSSH parallel", child("par-get", {big, got, b})});
            entries.push_back({"SFTP upload (" + b + " sessions)", "TzSSH parallel", child("par-put", {big, remoteCopy, b})});
        }
        if (!only.empty()) {
            entries.push_back({"SFTP download", "sftp", openssh(batch("get.batch", "get " + big + " " + got))});
            entries.push_back({"SFTP upload", "sftp", openssh(batch("put.batch", "put " + big + " " + remoteCopy))});
        }
        measure(entries, bytes);
    }

    auto scp = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> a{"scp", "-O", "-q"};
        auto o = opensshOptions();
        a.insert(a.end(), o.begin(), o.end());
        a.insert(a.end(), {"-P", port, from, to});
        return a;
    };
    if (wanted("scp")) {
        std::cerr << "scp...\n";
        std::vector<Entry> down, up;
        for (auto& b : buffers) {
            down.push_back({"SCP download (buffer " + b + ")", "TzSSH", child("scp-get", {big, got, b})});
            down.push_back({"SCP download (buffer " + b + ")", "raw libssh2", child("raw-scp-get", {big, got, b})});
            up.push_back({"SCP upload (buffer " + b + ")", "TzSSH", child("scp-put", {big, remoteCopy, b})});
            up.push_back({"SCP upload (buffer " + b + ")", "raw libssh2", child("raw-scp-put", {big, remoteCopy, b})});
        }
        down.push_back({"SCP download", "scp -O", openssh(scp(userHost + ":" + big, got))});
        up.push_back({"SCP upload", "scp -O", openssh(scp(big, userHost + ":" + remoteCopy))});
        measure(down, bytes);
        measure(up, bytes);
    }

    if (wanted("many")) {
        std::cerr << "many small files...\n";
        rows.push_back({"1000 files of 4 KiB over one SFTP session", "TzSSH", job("sftp-many", {many, "1000"}, transferReps)});
        {
            std::string lines;
            runCommand("mkdir -p " + dir + "/small && for i in $(seq 1000); do head -c 4096 /dev/zero > " + dir + "/small/f$i; done");
            for (int i = 1; i <= 1000; ++i) lines += "put " + dir + "/small/f" + std::to_string(i) + " " + many + "/g" + std::to_string(i) + "\n";
            writeFile(dir + "/many.batch", lines);
            std::vector<std::string> a{"sftp"};
            auto o = opensshOptions();
            a.insert(a.end(), o.begin(), o.end());
            a.insert(a.end(), {"-q", "-P", port, "-b", dir + "/many.batch", userHost});
            rows.push_back({"1000 files of 4 KiB over one SFTP session", "sftp batch", command(a, transferReps)});
        }
    }
    if (!only.empty()) {
        runCommand("rm -rf " + dir);
        for (auto& row : rows)
            std::printf("%-44s %-28s median %.4f s\n", row.work.c_str(), row.who.c_str(), median(row.run.samples));
        return 0;
    }

    const std::string algorithms = job("algorithms", {}).output;
    std::string opensshAlgorithms = runCommand("ssh -v -F none -o BatchMode=yes -o StrictHostKeyChecking=no -o "
                                               "UserKnownHostsFile=/dev/null -i " + target.key + " -p " + port + " " +
                                               userHost + " true 2>&1 | grep -E 'kex: (algorithm|host key|server->client)'")
                                        .output;

    // Table: each row with median, min-max, MB/s, peak memory, and the ratio to the first row of its work.
    std::ostringstream md;
    md << "# Performance\n\n"
       << "Measured by `bench_harness` (see bench/README.md) on this machine: " << std::thread::hardware_concurrency()
       << " cores, loopback, OpenSSH sshd " << runCommand("ssh -V 2>&1").output.substr(0, 20) << ", files on "
       << dirBase << ", " << mb << " MiB transfers. Medians of " << reps << " (latency) or " << transferReps
       << " (transfers) runs. Ratio: time of the row's first entry (TzSSH) divided by this row's time, so a "
          "ratio above 1 in an OpenSSH row means TzSSH is faster than it.\n\n"
       << "TzSSH negotiated:\n\n```\n" << algorithms << "```\n\nOpenSSH's client negotiated:\n\n```\n"
       << opensshAlgorithms << "```\n\n"
       << "| work | client | median s | min-max s | MB/s | peak RSS MiB | TzSSH time / this time |\n"
       << "|---|---|---|---|---|---|---|\n";
    std::map<std::string, double> first;
    auto baseOf = [](const std::string& work) { return work.substr(0, work.find(" (")); };
    for (auto& row : rows) {
        if (row.who == "TzSSH" && !first.count(row.work)) first[row.work] = median(row.run.samples);
        if (row.who == "TzSSH" && !first.count(baseOf(row.work))) first[baseOf(row.work)] = median(row.run.samples);
    }
    for (auto& row : rows) {
        double m = median(row.run.samples);
        double lo = row.run.samples.empty() ? 0 : *std::min_element(row.run.samples.begin(), row.run.samples.end());
        double hi = row.run.samples.empty() ? 0 : *std::max_element(row.run.samples.begin(), row.run.samples.end());
        long peak = row.run.peakKB.empty() ? 0 : *std::max_element(row.run.peakKB.begin(), row.run.peakKB.end());
        double ref = first.count(row.work) ? first[row.work] : first[baseOf(row.work)];
        md << "| " << row.work << " | " << row.who << (row.run.ok ? "" : " (FAILED)") << " | " << fmt("%.4f", m) << " | "
           << fmt("%.4f", lo) << "-" << fmt("%.4f", hi) << " | "
           << (row.bytes > 0 && m > 0 ? fmt("%.0f", row.bytes / m / 1e6) : "") << " | " << fmt("%.1f", peak / 1024.0)
           << " | " << (m > 0 && ref > 0 ? fmt("%.2f", ref / m) : "") << " |\n";
    }
    // The targets, each as the ratio it is stated in.
    auto med = [&](const std::string& work, const std::string& who) {
        for (auto& row : rows)
            if (row.work == work && row.who == who) return median(row.run.samples);
        return 0.0;
    };
    auto ratio = [](double a, double b) { return b > 0 ? fmt("%.2f", a / b) : std::string("n/a"); };
    const std::string rt = "connect+login+exec true+disconnect";
    md << "\n## Targets\n\n| target | measured | goal |\n|---|---|---|\n"
       << "| exec round trip, TzSSH time / `ssh host true` time | "
       << ratio(med(rt, "TzSSH"), med(rt, "ssh (defaults)")) << " | at most 0.5 |\n";
    for (const char* kind : {"SFTP download", "SFTP contentsAtPath, into memory", "SFTP upload", "SCP download",
                             "SCP upload", "exec cat"}) {
        const std::string work = std::string(kind) + " (buffer 1048576)";
        md << "| " << kind << ", 1 MiB buffer, TzSSH speed / raw libssh2 speed | "
           << ratio(med(work, "raw libssh2"), med(work, "TzSSH")) << " | at least 0.95 |\n";
    }
    for (const char* kind : {"SFTP download", "SFTP upload"}) {
        const std::string work = std::string(kind) + " (buffer 1048576)";
        md << "| " << kind << ", 1 MiB buffer, TzSSH speed / OpenSSH `sftp` speed | "
           << ratio(med(kind, "sftp"), med(work, "TzSSH")) << " | (informative) |\n";
        for (const char* n : {"2", "4", "8"}) {
            const std::string par = std::string(kind) + " (" + n + " sessions)";
            md << "| " << kind << ", parallel over " << n << " sessions, speed / OpenSSH `sftp` speed | "
               << ratio(med(kind, "sftp"), med(par, "TzSSH parallel")) << " | at least 2 (8+ cores) |\n";
        }
    }
    std::cout << md.str();
    if (!outPath.empty() && outPath != "-") {
        // The hand-written reading of the figures below the tables is kept.
        std::string notes;
        {
            std::ifstream in(outPath);
            std::stringstream old;
            old << in.rdbuf();
            const std::string text = old.str();
            const auto at = text.find("\n" + std::string(kNotesHeading));
            if (at != std::string::npos) notes = "\n" + text.substr(at + 1);
        }
        std::ofstream out(outPath);
        out << md.str() << notes;
    }
    runCommand("rm -rf " + dir);
    return 0;
}
