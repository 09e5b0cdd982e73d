// Lists a remote directory, downloads or uploads a file over SFTP, with a progress bar on
// standard error for the transfers.
//
// usage: sftp [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new] [-v]
//             [USER@]HOST ls [REMOTE_DIR]
//        sftp ... [USER@]HOST get REMOTE [LOCAL]
//        sftp ... [USER@]HOST put LOCAL [REMOTE]
//
// Relative remote paths start in the login directory. Without LOCAL or REMOTE, or when it ends
// in "/", the file keeps its name. Ctrl-C stops a transfer.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// "Dec 30 04:27" for this year, "Dec 30  2025" otherwise, as ls -l prints it.
std::string shortDate(const std::optional<tzssh::TzSFTPFile::Timestamp>& when) {
    if (!when) return "";
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*when);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const bool recent = seconds <= now && now - seconds < 180 * 24 * 3600;
    std::strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
    return text;
}

int list(tzssh::TzSFTP& sftp, const std::string& path) {
    // One request per entry; the result comes sorted by name, directories ending in "/".
    const auto entries = sftp.contentsOfDirectoryAtPath(path);
    if (!entries) {
        std::fprintf(stderr, "sftp: cannot list %s%s\n", path.c_str(), example::LibraryLog::shared().reason().c_str());
        return 1;
    }
    for (const tzssh::TzSFTPFile& entry : *entries) {
        // The values the server did not send read as zero: flags() tells which are real.
        const bool hasSize = (entry.flags() & LIBSSH2_SFTP_ATTR_SIZE) != 0;
        std::printf("%s %5" PRIu64 " %5" PRIu64 " %12s %s %s\n", entry.permissions().value_or("?---------").c_str(),
                    entry.ownerUserID(), entry.ownerGroupID(),
                    hasSize ? std::to_string(entry.fileSize().value_or(0)).c_str() : "-",
                    shortDate(entry.modificationDate()).c_str(), entry.filename().c_str());
    }
    return 0;
}

int get(tzssh::TzSFTP& sftp, const std::string& remote, std::string local) {
    if (local.empty() || local.back() == '/') local += example::lastComponent(remote);
    // Streamed into the local file chunk by chunk: memory stays flat whatever the size.
    example::ProgressBar bar(example::lastComponent(remote), std::nullopt);
    const bool received = sftp.downloadFileAtPath(remote, local, [&](std::uint64_t got, std::uint64_t size) {
        return bar.update(got, size);
    });
    bar.finish(received);
    if (!received) {
        if (example::interrupted())
            std::fprintf(stderr, "sftp: interrupted; %s holds what arrived so far\n", local.c_str());
        else
            std::fprintf(stderr, "sftp: cannot get %s%s\n", remote.c_str(),
                         example::LibraryLog::shared().reason().c_str());
        return 1;
    }
    return 0;
}

int put(tzssh::TzSFTP& sftp, const std::string& local, std::string remote) {
    struct stat info{};
    if (::stat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(local.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "sftp: %s is not a readable file\n", local.c_str());
        return 1;
    }
    if (remote.empty() || remote.back() == '/') remote += example::lastComponent(local);
    // The remote file is created or truncated (mode 0644) and written chunk by chunk.
    example::ProgressBar bar(example::lastComponent(local), static_cast<std::uint64_t>(info.st_size));
    const bool written = sftp.writeFileAtPath(local, remote, [&](std::uint64_t sent) { return bar.update(sent); });
    bar.finish(written);
    if (!written) {
        if (example::interrupted())
            std::fprintf(stderr, "sftp: interrupted; %s holds what was sent so far\n", remote.c_str());
        else
            std::fprintf(stderr, "sftp: cannot write %s%s\n", remote.c_str(),
                         example::LibraryLog::shared().reason().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        std::string(example::kConnectionUsage) + " ls [REMOTE_DIR] | get REMOTE [LOCAL] | put LOCAL [REMOTE]";
    auto options = example::parseOptions(argc, argv, usage);
    if (!options) return 2;
    const auto& rest = options->rest;
    const std::string command = rest.empty() ? "" : rest[0];
    const bool valid = (command == "ls" && rest.size() <= 2) ||
                       ((command == "get" || command == "put") && rest.size() >= 2 && rest.size() <= 3);
    if (!valid) {
        example::printUsage(argv[0], usage);
        return 2;
    }
    const std::string first = rest.size() > 1 ? rest[1] : ".";
    const std::string second = rest.size() > 2 ? rest[2] : "";

    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto connection = example::connectAndLogIn(*options, "sftp");
    if (!connection.session) return 1;
    auto& session = *connection.session;

    // The session's SFTP client; connect starts the SFTP subsystem on the logged-in session.
    auto sftp = session.sftp();
    if (!sftp->connect()) {
        std::fprintf(stderr, "sftp: the server did not start SFTP%s\n", log.reason().c_str());
        session.disconnect();
        return 1;
    }
    // Bigger chunks keep more requests in flight: much faster over links with latency.
    sftp->setBufferSize(256 * 1024);
    example::catchInterrupt();

    int status;
    if (command == "ls") status = list(*sftp, first);
    else if (command == "get") status = get(*sftp, first, second);
    else status = put(*sftp, first, second);

    // Also disconnects the SFTP client.
    session.disconnect();
    log.flush();
    return status;
}
