// SFTP throughput: the library against OpenSSH's sftp client, on one local sshd, in one run.
//
//   bench_sftp [size in MiB, default 512]
//
// Uploads and downloads one file of random bytes with the library (default bufferSize and
// 1 MiB) and with `sftp -b`, using the cipher and MAC the library negotiated so that both
// sides pay the same crypto. The sftp figures have the time of an empty batch (login and
// subsystem start) taken off, since the library's figures exclude connecting.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string scratchBase() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

struct Row {
    std::string name;
    double upload = 0;    // seconds
    double download = 0;  // seconds
};

}  // namespace

int main(int argc, char** argv) try {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::uint64_t bytes = mib * 1024 * 1024;
    TzSSHLogger::sharedLogger().setEnabled(false);

    SshdServer server;
    const std::string templ = scratchBase() + "/tzssh-bench-XXXXXX";
    std::vector<char> pattern(templ.begin(), templ.end());
    pattern.push_back('\0');
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    const std::string dir = pattern.data();
    struct Cleanup {
        std::string dir;
        ~Cleanup() { runCommand("rm -rf " + shellQuote(dir)); }
    } cleanup{dir};

    const std::string source = dir + "/source";
    require(runCommand("head -c " + std::to_string(bytes) + " /dev/urandom > " + shellQuote(source)).status == 0,
            "cannot make the source file");
    const std::string sourceHash = sha256File(source);

    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    require(session->connect(), "connect failed");
    require(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt), "login failed");
    auto sftp = session->sftp();
    require(sftp->connect(), "SFTP connect failed");
    const std::string cipher = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_CRYPT_CS);
    const std::string mac = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_MAC_CS);

    std::vector<Row> rows;
    for (std::uint64_t size : {std::uint64_t{16384}, std::uint64_t{1} << 20}) {
        sftp->setBufferSize(size);
        Row row{"TzSSH, bufferSize " + std::to_string(size)};
        const std::string remote = dir + "/up-" + std::to_string(size);
        const std::string back = dir + "/down-" + std::to_string(size);
        row.upload = secondsOf([&] { require(sftp->writeFileAtPath(source, remote), "upload failed"); });
        row.download = secondsOf([&] {
            auto contents = sftp->contentsAtPath(remote);
            require(contents.has_value(), "download failed");
            std::ofstream out(back, std::ios::binary);
            out.write(reinterpret_cast<const char*>(contents->data()), static_cast<std::streamsize>(contents->size()));
        });
        require(sha256File(remote) == sourceHash && sha256File(back) == sourceHash, "transfer corrupted");
        runCommand("rm -f " + shellQuote(remote) + " " + shellQuote(back));
        rows.push_back(row);
    }
    session->disconnect();

    // OpenSSH's client on the same server, key, cipher and MAC.
    const std::string sftpCommand = "sftp -q -P " + std::to_string(server.port()) + " -i " +
                                    shellQuote(server.clientKey("ed25519")) + " -c " + shellQuote(cipher) +
                                    " -o MACs=" + shellQuote(mac) +
                                    " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                    " -o LogLevel=ERROR -b ";
    auto runBatch = [&](const std::string& commands) {
        const std::string batch = dir + "/batch";
        writeFile(batch, commands);
        auto result = runCommand(sftpCommand + shellQuote(batch) + " " + server.user() + "@" + server.host());
        require(result.status == 0, "sftp failed:\n" + result.output);
    };
    double setup = 1e9;
    for (int i = 0; i < 3; ++i) setup = std::min(setup, secondsOf([&] { runBatch("pwd\n"); }));
    Row openssh{"OpenSSH sftp"};
    const std::string remote = dir + "/up-openssh", back = dir + "/down-openssh";
    openssh.upload = secondsOf([&] { runBatch("put " + source + " " + remote + "\n"); }) - setup;
    openssh.download = secondsOf([&] { runBatch("get " + remote + " " + back + "\n"); }) - setup;
    require(sha256File(remote) == sourceHash && sha256File(back) == sourceHash, "sftp transfer corrupted");

    const double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("SFTP throughput, %llu MiB over loopback, cipher %s, MAC %s (sftp setup %.3f s taken off)\n",
                static_cast<unsigned long long>(mib), cipher.c_str(), mac.c_str(), setup);
    std::printf("%-28s %12s %12s %14s %14s\n", "client", "upload MB/s", "download MB/s", "upload ratio",
                "download ratio");
    rows.push_back(openssh);
    for (const auto& row : rows) {
        std::printf("%-28s %12.1f %12.1f %14.2f %14.2f\n", row.name.c_str(), megabytes / row.upload,
                    megabytes / row.download, openssh.upload / row.upload, openssh.download / row.download);
    }
    std::printf("(ratio = this client's speed / OpenSSH sftp's speed)\n");
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sftp: %s\n", e.what());
    return 1;
}
