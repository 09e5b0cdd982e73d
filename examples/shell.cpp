// An interactive remote shell, like `ssh HOST` without a command.
//
// usage: shell [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new]
//              [-v] [USER@]HOST
//
// With a terminal on standard input the local terminal is put in raw mode (every key goes to
// the server, Ctrl-C included) and restored on every way out; the remote pseudo-terminal
// follows the size of the local window. Without a terminal (input from a pipe or a file) no
// pseudo-terminal is requested and the end of the input is passed on as end of file.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace {

// Written by the SIGWINCH handler, read by the main loop (a signal handler may only write).
int winchPipe[2] = {-1, -1};

// The local terminal in raw mode. The saved state is global so that a handler for a signal sent
// from elsewhere (SIGTERM, SIGHUP, ...) can put it back too (tcsetattr is async-signal-safe).
termios savedTerminal{};
volatile sig_atomic_t terminalIsRaw = 0;

void restoreTerminal() {
    if (terminalIsRaw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        terminalIsRaw = 0;
    }
}

void restoreAndDie(int signal) {
    restoreTerminal();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

class RawTerminal {
public:
    RawTerminal() {
        if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        termios raw = savedTerminal;
        cfmakeraw(&raw);
        struct sigaction action{};
        action.sa_handler = restoreAndDie;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) sigaction(signal, &action, nullptr);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
            terminalIsRaw = 1;
            example::LibraryLog::shared().setRawTerminal(true);
        }
    }
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    /// Back to the saved mode; safe to call more than once.
    void restore() {
        restoreTerminal();
        example::LibraryLog::shared().setRawTerminal(false);
    }
};

// The channel's listener. Its methods run on the library's shell reader thread, so they only
// write to descriptors; the main thread learns of the end through a pipe.
class ShellOutput : public tzssh::TzSSHChannelDelegate {
public:
    explicit ShellOutput(int closedFd) : closedFd_(closedFd) {}

    // The raw forms get every byte, also chunks that end in the middle of a UTF-8 character.
    void channelDidReadRawData(tzssh::TzSSHChannel&, std::span<const std::uint8_t> data) override {
        example::writeAll(STDOUT_FILENO, data.data(), data.size());
    }
    void channelDidReadRawError(tzssh::TzSSHChannel&, std::span<const std::uint8_t> data) override {
        example::writeAll(STDERR_FILENO, data.data(), data.size());
    }
    // Once, when the shell has ended (the remote side exited, or closeShell was called).
    void channelShellDidClose(tzssh::TzSSHChannel&) override { example::writeAll(closedFd_, "x", 1); }

private:
    int closedFd_;
};

tzssh::TzSSHChannelPtyTerminal terminalType() {
    const char* term = std::getenv("TERM");
    const std::string name = term ? term : "";
    // Only these six names can be requested; everything else gets the most common one.
    static const std::map<std::string, tzssh::TzSSHChannelPtyTerminal> known = {
        {"vt100", tzssh::TzSSHChannelPtyTerminalVT100}, {"vt102", tzssh::TzSSHChannelPtyTerminalVT102},
        {"vt220", tzssh::TzSSHChannelPtyTerminalVT220}, {"ansi", tzssh::TzSSHChannelPtyTerminalAnsi},
    };
    auto found = known.find(name);
    return found != known.end() ? found->second : tzssh::TzSSHChannelPtyTerminalXterm;
}

void sendWindowSize(tzssh::TzSSHChannel& channel) {
    winsize size{};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        channel.requestSizeWidth(size.ws_col, size.ws_row);
}

// Waits until the listener reports the end of the shell, at most `milliseconds`.
bool waitForClose(int closedFd, int milliseconds) {
    pollfd fd{closedFd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&fd, 1, milliseconds);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

int runShell(tzssh::TzSSHSession& session) {
    const bool interactive = isatty(STDIN_FILENO) == 1;
    int closedPipe[2];
    if (pipe(closedPipe) != 0 || pipe(winchPipe) != 0) {
        std::perror("shell: pipe");
        return 1;
    }
    auto output = std::make_shared<ShellOutput>(closedPipe[1]);
    auto channel = session.channel();
    channel->setDelegate(output);  // held weakly: `output` lives until the end of this function
    channel->setRequestPty(interactive);
    channel->setPtyTerminalType(terminalType());
    // The server takes only the variables its AcceptEnv lists (OpenSSH: LANG and LC_*).
    if (const char* lang = std::getenv("LANG")) channel->setEnvironmentVariables({{{"LANG", lang}}});

    std::unique_ptr<RawTerminal> raw;
    if (interactive) raw = std::make_unique<RawTerminal>();
    tzssh::ErrorInfo error;
    if (!channel->startShell(&error)) {
        if (raw) raw->restore();
        std::fprintf(stderr, "shell: the server refused the shell: %s\n", error.toString().c_str());
        return 1;
    }
    if (interactive) sendWindowSize(*channel);

    struct sigaction action{};
    action.sa_handler = [](int) { example::writeAll(winchPipe[1], "w", 1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);

    int status = 0;
    bool closed = false;
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {winchPipe[0], POLLIN, 0}, {closedPipe[0], POLLIN, 0}};
    char buffer[4096];
    while (!closed) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) closed = true;
        if (fds[1].revents & POLLIN) {
            if (read(winchPipe[0], buffer, sizeof buffer) > 0) sendWindowSize(*channel);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
                if (!channel->writeData(std::span(bytes, static_cast<std::size_t>(n)), &error)) {
                    if (raw) raw->restore();
                    std::fprintf(stderr, "shell: could not send input: %s\n", error.toString().c_str());
                    status = 1;
                    break;
                }
            } else if (n == 0 || errno != EINTR) {
                // End of the input: the remote shell sees end of file and exits in its own time.
                channel->sendEOF();
                fds[0].fd = -1;
            }
        }
    }
    if (!closed) {
        channel->closeShell();
        // The listener still gets channelShellDidClose: let it arrive before it is destroyed.
        waitForClose(closedPipe[0], 2000);
    } else {
        // As ssh does: the remote shell's exit status, 255 when a signal ended it or none came.
        status = channel->lastExitStatus().value_or(255);
        if (auto signal = channel->lastExitSignal()) std::fprintf(stderr, "shell: ended by signal %s\n", signal->c_str());
    }
    signal(SIGWINCH, SIG_DFL);
    if (raw) raw->restore();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = example::parseOptions(argc, argv, example::kConnectionUsage);
    if (!options) return 2;
    if (!options->rest.empty()) {
        example::printUsage(argv[0], example::kConnectionUsage);
        return 2;
    }
    // A closed terminal must give an error from write(), not end the program in raw mode.
    signal(SIGPIPE, SIG_IGN);
    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto connection = example::connectAndLogIn(*options, "shell");
    if (!connection.session) return 1;

    int status = 1;
    try {
        status = runShell(*connection.session);
    } catch (const std::exception& e) {
        restoreTerminal();
        std::fprintf(stderr, "shell: %s\n", e.what());
    }
    connection.session->disconnect();
    log.flush();
    return status;
}
