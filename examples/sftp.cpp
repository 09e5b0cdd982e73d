// Works with a remote file system over SFTP: lists, shows and changes entries, gets and puts
// files and whole folders with a progress bar on standard error, resumes downloads, tells the
// free space.
//
// usage: sftp [-r] [-a] [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS]
//             [--accept-new] [-v] [USER@]HOST COMMAND ...
//   ls [REMOTE_DIR]           the entries of a folder
//   get [-r] [-a] REMOTE [LOCAL]   a file (with -r: a folder and all it holds)
//   put [-r] [-a] LOCAL [REMOTE]   a file (with -r: a folder and all it holds)
//   resume REMOTE [LOCAL]     go on with a download that stopped (the local file's length on)
//   stat REMOTE               the entry's attributes, and those of what a link points to
//   readlink REMOTE           where a symbolic link points
//   chmod MODE REMOTE         set the permission bits (octal, as chmod 0644)
//   df [REMOTE]               the free space of the file system holding REMOTE
//
//   -r  copy folders recursively (links are copied as links, never followed)
//   -a  keep the permission bits and times of what is copied (as sftp -p)
//
// Relative remote paths start in the login directory. Without LOCAL or REMOTE, or when it ends
// in "/", the file keeps its name. Ctrl-C stops a transfer.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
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

// The reason of the client's last failure, for the program's message.
std::string whyNot(tzssh::TzSFTP& sftp) {
    const auto error = sftp.lastError();
    std::string why = error ? ": " + error->description : "";
    if (error && error->failureReason) why += " (" + *error->failureReason + ")";
    return why;
}

// What a tree transfer left out, one line each, and the summary.
int treeOutcome(const char* what, bool complete, const tzssh::TzSFTPTreeResult& result, tzssh::TzSFTP& sftp) {
    for (const auto& skip : result.skipped)
        std::fprintf(stderr, "sftp: left out %s: %s\n", skip.path.c_str(), skip.error.description.c_str());
    std::fprintf(stderr, "%s %" PRIu64 " files (%" PRIu64 " bytes), %" PRIu64 " folders, %" PRIu64 " links\n", what,
                 result.files, result.bytes, result.directories, result.links);
    if (complete) return 0;
    if (example::interrupted()) std::fprintf(stderr, "sftp: interrupted; what arrived stays\n");
    else if (result.skipped.empty()) std::fprintf(stderr, "sftp: stopped%s\n", whyNot(sftp).c_str());
    return 1;
}

int getTree(tzssh::TzSFTP& sftp, const std::string& remote, std::string local, const tzssh::TzSFTPTreeOptions& options) {
    if (local.empty() || local.back() == '/') local += example::lastComponent(remote);
    example::ProgressBar bar(example::lastComponent(remote) + "/", std::nullopt);
    tzssh::TzSFTPTreeResult result;
    const bool complete = sftp.downloadDirectoryAtPath(
        remote, local, options, &result, nullptr, [&](std::uint64_t done, std::uint64_t total) { return bar.update(done, total); });
    bar.finish(complete);
    return treeOutcome("got", complete, result, sftp);
}

int putTree(tzssh::TzSFTP& sftp, const std::string& local, std::string remote, const tzssh::TzSFTPTreeOptions& options) {
    if (remote.empty() || remote.back() == '/') remote += example::lastComponent(local);
    example::ProgressBar bar(example::lastComponent(local) + "/", std::nullopt);
    tzssh::TzSFTPTreeResult result;
    const bool complete = sftp.uploadDirectoryAtPath(
        local, remote, options, &result, nullptr, [&](std::uint64_t done, std::uint64_t total) { return bar.update(done, total); });
    bar.finish(complete);
    return treeOutcome("put", complete, result, sftp);
}

int resume(tzssh::TzSFTP& sftp, const std::string& remote, std::string local) {
    if (local.empty() || local.back() == '/') local += example::lastComponent(remote);
    example::ProgressBar bar(example::lastComponent(remote), std::nullopt);
    tzssh::ErrorInfo error;
    // The last block both files hold is compared first: a different local file is not extended.
    const bool done = sftp.resumeDownloadFileAtPath(remote, local, true, &error, [&](std::uint64_t got, std::uint64_t size) {
        return bar.update(got, size);
    });
    bar.finish(done);
    if (done) return 0;
    if (example::interrupted()) std::fprintf(stderr, "sftp: interrupted; %s holds what arrived so far\n", local.c_str());
    else std::fprintf(stderr, "sftp: cannot resume %s: %s\n", remote.c_str(), error.description.c_str());
    return 1;
}

void printAttributes(const char* what, const tzssh::TzSFTPFile& file) {
    const auto has = [&](unsigned long flag) { return (file.flags() & flag) != 0; };
    std::printf("%s\n", what);
    if (has(LIBSSH2_SFTP_ATTR_PERMISSIONS)) std::printf("  mode      %s\n", file.permissions().value_or("").c_str());
    if (has(LIBSSH2_SFTP_ATTR_SIZE)) std::printf("  size      %" PRIu64 "\n", file.fileSize().value_or(0));
    if (has(LIBSSH2_SFTP_ATTR_UIDGID)) std::printf("  owner     %" PRIu64 ":%" PRIu64 "\n", file.ownerUserID(), file.ownerGroupID());
    if (has(LIBSSH2_SFTP_ATTR_ACMODTIME)) {
        std::printf("  modified  %s\n", shortDate(file.modificationDate()).c_str());
        std::printf("  accessed  %s\n", shortDate(file.lastAccess()).c_str());
    }
}

int stat(tzssh::TzSFTP& sftp, const std::string& path) {
    tzssh::ErrorInfo error;
    const auto itself = sftp.lstat(path, &error);
    if (!itself) {
        std::fprintf(stderr, "sftp: cannot stat %s: %s\n", path.c_str(), error.description.c_str());
        return 1;
    }
    printAttributes(path.c_str(), *itself);
    if (itself->permissions() && itself->permissions()->front() == 'l') {
        if (const auto target = sftp.readlink(path)) std::printf("  -> %s\n", target->c_str());
        if (const auto followed = sftp.stat(path)) printAttributes("what it points to", *followed);
        else std::printf("  (points to nothing)\n");
    }
    return 0;
}

int readlink(tzssh::TzSFTP& sftp, const std::string& path) {
    tzssh::ErrorInfo error;
    const auto target = sftp.readlink(path, &error);
    if (!target) {
        std::fprintf(stderr, "sftp: cannot read link %s: %s\n", path.c_str(), error.description.c_str());
        return 1;
    }
    std::printf("%s\n", target->c_str());
    return 0;
}

int chmod(tzssh::TzSFTP& sftp, const std::string& modeText, const std::string& path) {
    char* end = nullptr;
    const unsigned long mode = std::strtoul(modeText.c_str(), &end, 8);
    if (modeText.empty() || *end || mode > 07777) {
        std::fprintf(stderr, "sftp: %s is not an octal mode (0 to 7777)\n", modeText.c_str());
        return 2;
    }
    tzssh::ErrorInfo error;
    if (sftp.setPermissions(path, static_cast<std::uint32_t>(mode), &error)) return 0;
    std::fprintf(stderr, "sftp: cannot chmod %s: %s\n", path.c_str(), error.description.c_str());
    return 1;
}

int df(tzssh::TzSFTP& sftp, const std::string& path) {
    tzssh::ErrorInfo error;
    const auto space = sftp.fileSystemInfoAtPath(path, &error);
    if (!space) {
        if (error.domain == tzssh::kSFTPErrorDomain && error.code == LIBSSH2_FX_OP_UNSUPPORTED)
            std::fprintf(stderr, "sftp: this server does not tell its free space\n");
        else std::fprintf(stderr, "sftp: cannot get the space of %s: %s\n", path.c_str(), error.description.c_str());
        return 1;
    }
    const auto kib = [](std::uint64_t bytes) { return bytes / 1024; };
    std::printf("%12s %12s %12s %5s  %s\n", "1K-blocks", "Used", "Available", "Use%", "Path");
    const std::uint64_t used = space->totalBytes() - std::min(space->totalBytes(), space->freeBytes());
    const std::uint64_t usable = used + space->availableBytes();
    std::printf("%12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %4" PRIu64 "%%  %s%s\n", kib(space->totalBytes()), kib(used),
                kib(space->availableBytes()), usable ? (used * 100 + usable - 1) / usable : 0, path.c_str(),
                space->readOnly ? " (read-only)" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("[-r] [-a] ") + example::kConnectionUsage +
                              " ls [REMOTE_DIR] | get REMOTE [LOCAL] | put LOCAL [REMOTE] | resume REMOTE [LOCAL] |"
                              " stat REMOTE | readlink REMOTE | chmod MODE REMOTE | df [REMOTE]";
    const std::string help =
        "  -r               get and put copy folders with all they hold (links as links)\n"
        "  -a               keep permission bits and times of what is copied\n";
    auto options = example::parseOptions(argc, argv, usage, "ra", help);
    if (!options) return 2;
    auto rest = options->rest;
    const std::string command = rest.empty() ? "" : rest[0];
    // "get -r ..." as sftp takes it: the letters after the command count as well.
    while (rest.size() > 1 && rest[1].size() > 1 && rest[1][0] == '-' &&
           rest[1].find_first_not_of("ra", 1) == std::string::npos) {
        for (char letter : rest[1].substr(1)) options->extra[letter] = "";
        rest.erase(rest.begin() + 1);
    }
    const auto arguments = rest.size() - (rest.empty() ? 0 : 1);
    const bool valid = ((command == "ls" || command == "df") && arguments <= 1) ||
                       ((command == "get" || command == "put" || command == "resume") && arguments >= 1 && arguments <= 2) ||
                       ((command == "stat" || command == "readlink") && arguments == 1) ||
                       (command == "chmod" && arguments == 2);
    if (!valid) {
        example::printUsage(argv[0], usage, help);
        return 2;
    }
    const std::string first = rest.size() > 1 ? rest[1] : ".";
    const std::string second = rest.size() > 2 ? rest[2] : "";
    const bool recursive = options->extra.count('r') != 0;
    tzssh::TzSFTPTreeOptions tree;
    tree.keepPermissions = tree.keepTimes = options->extra.count('a') != 0;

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
    // Bigger chunks mean fewer progress calls; the requests in flight do not depend on it.
    sftp->setBufferSize(256 * 1024);
    example::catchInterrupt();

    int status;
    if (command == "ls") status = list(*sftp, first);
    else if (command == "get") status = recursive ? getTree(*sftp, first, second, tree) : get(*sftp, first, second);
    else if (command == "put") status = recursive ? putTree(*sftp, first, second, tree) : put(*sftp, first, second);
    else if (command == "resume") status = resume(*sftp, first, second);
    else if (command == "stat") status = stat(*sftp, first);
    else if (command == "readlink") status = readlink(*sftp, first);
    else if (command == "chmod") status = chmod(*sftp, rest[1], rest[2]);
    else status = df(*sftp, first);

    // Also disconnects the SFTP client.
    session.disconnect();
    log.flush();
    return status;
}
