// Copies one file to or from a server over SCP, with a progress bar on standard error.
//
// usage: scp [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new] [-v]
//            [USER@]HOST up LOCAL REMOTE
//        scp ... [USER@]HOST down REMOTE LOCAL
//
// A REMOTE path that ends in "/" is a directory: the local file's name is added (up). A LOCAL
// path that ends in "/" works the same way (down). An existing local file is replaced.
// Ctrl-C stops the transfer. The file is sent with its permission bits masked with 0644; a
// downloaded file gets 0644 (less the umask).
#include "common.h"

#include <tzssh/TzSSH.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string usage = std::string(example::kConnectionUsage) + " up LOCAL REMOTE | down REMOTE LOCAL";
    auto options = example::parseOptions(argc, argv, usage);
    if (!options) return 2;
    const auto& rest = options->rest;
    if (rest.size() != 3 || (rest[0] != "up" && rest[0] != "down")) {
        example::printUsage(argv[0], usage);
        return 2;
    }
    const bool upload = rest[0] == "up";
    std::optional<std::uint64_t> localSize;
    if (upload) {
        struct stat info{};
        if (stat(rest[1].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            std::fprintf(stderr, "scp: %s is not a readable file\n", rest[1].c_str());
            return 1;
        }
        localSize = static_cast<std::uint64_t>(info.st_size);
    }

    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto connection = example::connectAndLogIn(*options, "scp");
    if (!connection.session) return 1;
    example::catchInterrupt();

    // The transfer runs on the session's one channel and blocks until it is done; the progress
    // callback is called on this thread after every chunk, and returning false stops it.
    auto channel = connection.session->channel();
    bool copied;
    if (upload) {
        example::ProgressBar bar(example::lastComponent(rest[1]), localSize);
        copied = channel->uploadFile(rest[1], rest[2], [&](std::uint64_t sent) { return bar.update(sent); });
        bar.finish(copied);
    } else {
        example::ProgressBar bar(example::lastComponent(rest[1]), std::nullopt);
        copied = channel->downloadFile(rest[1], rest[2], [&](std::uint64_t received, std::uint64_t total) {
            return bar.update(received, total);
        });
        bar.finish(copied);
    }
    int status = 0;
    if (!copied) {
        // The SCP operations make no error record: the reason is in the library's log.
        if (example::interrupted())
            std::fprintf(stderr, "scp: interrupted%s\n", upload ? "" : "; the partly written file is kept");
        else
            std::fprintf(stderr, "scp: the copy failed%s\n", log.reason().c_str());
        status = 1;
    }
    connection.session->disconnect();
    log.flush();
    return status;
}
