// Runs one command on a server and prints its output, like `ssh HOST COMMAND`.
//
// usage: exec [-t SECONDS] [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS]
//             [--accept-new] [-v] [USER@]HOST COMMAND...
//
// Exits with the remote command's exit status, 255 when it could not be run (or was killed by
// a signal, or timed out), 2 on wrong arguments.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kFailed = 255;

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("[-t SECONDS] ") + example::kConnectionUsage + " COMMAND...";
    const std::string help = "  -t SECONDS       give up on the command after this many seconds (below 1: never)\n";
    auto options = example::parseOptions(argc, argv, usage, "t:", help);
    if (!options) return 2;
    std::optional<double> timeout;
    if (options->extra.count('t')) {
        char* end = nullptr;
        const std::string& text = options->extra['t'];
        timeout = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || *timeout < 0) options->rest.clear();
    }
    if (options->rest.empty()) {
        example::printUsage(argv[0], usage, help);
        return 2;
    }
    // Like ssh, the words are joined with blanks and the remote shell splits them again.
    std::string command;
    for (const auto& word : options->rest) command += (command.empty() ? "" : " ") + word;

    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto connection = example::connectAndLogIn(*options, "exec");
    if (!connection.session) return kFailed;
    auto& session = *connection.session;

    // The session's one channel; execute opens a channel, runs the command and closes it.
    auto channel = session.channel();
    tzssh::ErrorInfo error;
    const std::optional<std::string> output = channel->execute(command, &error, timeout.value_or(0.0));
    int status = kFailed;
    if (!output) {
        // The channel, the exec request or a read failed: nothing ran to its end.
        std::fprintf(stderr, "exec: could not run the command: %s\n", error.toString().c_str());
    } else {
        std::fwrite(output->data(), 1, output->size(), stdout);
        std::fflush(stdout);
        if (error.domain == "TzSSH" && error.code == tzssh::TzSSHChannelErrorTimeout) {
            std::fprintf(stderr, "exec: gave up after %g seconds\n", *timeout);
        } else if (auto signal = channel->lastExitSignal()) {
            std::fprintf(stderr, "exec: the command was killed by signal %s\n", signal->c_str());
        } else if (auto exitStatus = channel->lastExitStatus()) {
            status = *exitStatus;
            if (status != 0) {
                // A non-zero status comes with the start of the command's standard error.
                if (!error.description.empty())
                    std::fprintf(stderr, "%s%s", error.description.c_str(),
                                 error.description.back() == '\n' ? "" : "\n");
                std::fprintf(stderr, "exec: exit status %d\n", status);
            }
        } else {
            std::fprintf(stderr, "exec: the server did not report an exit status\n");
        }
    }
    session.disconnect();
    log.flush();
    return status;
}
