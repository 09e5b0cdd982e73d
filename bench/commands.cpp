// Many short commands: 100 commands over one connection (TzSSH's execute, runCommand, and
// runCommand from 16 threads at once) against 100 `ssh host cmd` runs and against `ssh` with a
// ControlMaster connection that every run reuses, on the same local sshd.
//
// usage: bench_commands [--commands N] [--reps N] [--append FILE]
//   --append: also add the Markdown section to FILE (replacing one of the same heading), as
//   bench_delay does; the harness keeps what follows its notes heading.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "BenchSupport.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::bench;
using namespace tzssh::test;

namespace {

// Path of this binary, set at the start of main and handed to childJob, which starts it again with
// --child for the TzSSH rows.
std::string self;

// A child: logs in, runs the commands its job names and reports their time alone (the parent
// times the whole process).
int childMain(const std::string& job, char** argv) {
    // Turns the shared logger off before the login, so log output is not part of what is measured.
    TzSSHLogger::sharedLogger().setEnabled(false);
    // main passes its own argv + 3, so argv[0] to argv[3] are host, port, user and key, and
    // argv[4] is the first extra argument of childJob, here the command count.
    const Target t = targetFromArgs(argv);
    const int count = std::atoi(argv[4]);
    auto session = login(t);
    // The clock starts after the login. Process start and login therefore show up in the parent's
    // whole time but not in the sample.
    const double loggedIn = now();
    bool ok = true;
    if (job == "execute") {
        auto channel = session->channel();
        // The && stops at the first wrong answer: later rounds of the loop send nothing. The child
        // then exits with 4, so a time shortened this way is reported in a row marked FAILED.
        for (int i = 0; i < count; ++i) ok = ok && channel->execute("echo " + std::to_string(i)) == std::to_string(i) + "\n";
    } else if (job == "run") {
        auto channel = session->channel();
        for (int i = 0; i < count; ++i) {
            auto result = channel->runCommand("echo " + std::to_string(i));
            // Here the command runs before ok is looked at, so a failure does not shorten the
            // loop. This job checks the exit status, while the execute job compares the text.
            ok = ok && result && result->exitStatus == 0;
        }
    } else if (job == "run16") {
        // next hands out command numbers and good counts the successes. Both are atomic because 16
        // threads change them without a lock.
        std::atomic<int> next{0}, good{0};
        std::vector<std::thread> threads;
        for (int t16 = 0; t16 < 16; ++t16)
            threads.emplace_back([&] {
                // Each thread makes a channel object of its own on the one shared session, so the
                // threads share the connection but not the object.
                auto channel = TzSSHChannel::create(session);
                // next++ returns the old value, so no two threads get the same number. With count
                // 100 the numbers 0 to 99 are run; a thread that draws 100 or more stops, and next
                // ends at 116, one extra draw per thread.
                for (int i; (i = next++) < count;) {
                    auto result = channel->runCommand("echo " + std::to_string(i));
                    if (result && result->exitStatus == 0) ++good;
                }
            });
        // The join has to come before good is read and before the clock is stopped, because until
        // then commands may still be running. It also keeps the captured locals alive for as long
        // as the threads use them.
        for (auto& thread : threads) thread.join();
        ok = good == count;
    } else {
        // An unknown job leaves without a SAMPLE line, so the parent gets both a failed run and no
        // time to record.
        return 2;
    }
    // Read before disconnect, so closing the connection counts to the whole time alone.
    const double commands = now() - loggedIn;
    session->disconnect();
    sample(commands);
    // The sample is printed even after a wrong answer; the exit code 4 is what makes runProcess
    // return false and the parent mark the row.
    return ok ? 0 : 4;
}

// One line of the result table. commands and whole grow by one value per repetition and are
// reduced to medians when the table is written; ok stays false once any repetition has failed.
struct Row {
    std::string client;
    std::vector<double> commands, whole;  // seconds per repetition
    bool ok = true;
};

}  // namespace

// The try covers the whole function body, so when an exception reaches the handler the locals of
// main, among them the server and the temporary directory, have already been destroyed.
int main(int argc, char** argv) try {
    // Must come before the option parsing and the server start: a child is this same program and
    // has to do its one job without setting up a server of its own.
    if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argv[2], argv + 3);
    // Fallback if the link cannot be read. It still works for a child, since after fork
    // /proc/self/exe names the same binary until exec replaces it.
    self = "/proc/self/exe";
    {
        char path[4096] = {0};
        // readlink does not end the string with a zero byte. The zeroed buffer and the size less
        // one guarantee that one is left.
        if (readlink("/proc/self/exe", path, sizeof path - 1) > 0) self = path;
    }
    int count = 100, reps = 5;
    std::string appendPath;
    // Options are read in pairs of name and value, so a last argument without a partner is not
    // looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--commands") count = std::atoi(argv[i + 1]);
        else if (a == "--reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--append") appendPath = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_commands [--commands N] [--reps N] [--append FILE]\n");
            return 2;
        }
    }
    // A nested shell skips the server user's start-up files, which would otherwise dominate
    // every command (as in the reliability tests).
    SshdServer server({.extraConfig = "SetEnv SHLVL=2"});
    // The library and the ssh runs get the same address, user and key from here.
    const Target target{server.host(), server.port(), server.user(), server.clientKey("ed25519")};
    // The common start of the ssh command lines: program, options, port, destination. Users of it
    // copy it, insert further options right after the program name and append the remote command
    // at the end.
    const std::vector<std::string> ssh = [&] {
        std::vector<std::string> args{"ssh"};
        for (auto& o : opensshOptions(target.key)) args.push_back(o);
        args.insert(args.end(), {"-p", std::to_string(target.port), target.user + "@" + target.host});
        return args;
    }();
    TempDir dir("tzssh-bench-commands");
    // Path of the master's control socket. The master creates it, and the later runs find the
    // master through it with -S.
    const std::string control = dir.file("control");

    // The order matters: rows 0 to 2 belong to the entries of jobs below, rows 3 and 4 are filled
    // by index in the loop, and the ratios table at the end names rows by these numbers too.
    std::vector<Row> rows{{"TzSSH execute, one connection", {}, {}},
                          {"TzSSH runCommand, one connection", {}, {}},
                          {"TzSSH runCommand, one connection, 16 threads on 16 channel objects", {}, {}},
                          {"ssh, one process and connection per command", {}, {}},
                          {"ssh with ControlMaster (one connection, one `ssh -S` process per command)", {}, {}}};
    // jobs[j] fills rows[j], and the names must match those childMain compares with.
    const char* jobs[] = {"execute", "run", "run16"};
    for (int rep = 0; rep < reps; ++rep) {
        std::cerr << "repetition " << rep + 1 << " of " << reps << "\n";
        // The rows take turns, so a change in the machine's load falls on all of them.
        for (int j = 0; j < 3; ++j) {
            const double start = now();
            const Run run = childJob(self, target, jobs[j], {std::to_string(count)});
            const double whole = now() - start;
            // A run counts as good only if the child exited with 0 and reported exactly one time.
            // Without that one sample neither list grows, so commands and whole keep the same
            // length.
            rows[j].ok = rows[j].ok && run.ok && run.samples.size() == 1;
            if (run.samples.size() == 1) {
                rows[j].commands.push_back(run.samples[0]);
                rows[j].whole.push_back(whole);
            }
        }
        {
            const double start = now();
            for (int i = 0; i < count; ++i) {
                auto args = ssh;
                args.push_back("echo " + std::to_string(i));
                std::string output;
                double wall;
                long peak;
                // runProcess stands first in the condition so that the command runs even when the
                // row has already failed; with rows[3].ok in front, the remaining commands would
                // be skipped and the time would be too short.
                rows[3].ok = runProcess(args, output, wall, peak) && output == std::to_string(i) + "\n" && rows[3].ok;
            }
            // Plain ssh has no login phase shared by its commands, so the two columns hold the
            // same span.
            rows[3].commands.push_back(now() - start);
            rows[3].whole.push_back(now() - start);
        }
        {
            // The master's own start and stop count to the whole, not to the commands.
            const double start = now();
            // Gives ssh -o ControlMaster=yes -o ControlPath=... -N -f ... with no remote command.
            // -N runs nothing on the server and -f sends the master to the background after its
            // login, so runProcess can return while the connection stays open.
            auto master = ssh;
            master.insert(master.begin() + 1, {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control, "-o",
                                               "ControlPersist=60", "-N", "-f"});
            std::string output;
            double wall;
            long peak;
            rows[4].ok = runProcess(master, output, wall, peak) && rows[4].ok;
            // Without a master the runs would quietly make connections of their own.
            auto check = ssh;
            check.insert(check.begin() + 1, {"-S", control, "-O", "check"});
            rows[4].ok = runProcess(check, output, wall, peak) && rows[4].ok;
            // Taken after the check, so starting the master and asking for it are both left out of
            // the commands column.
            const double ready = now();
            for (int i = 0; i < count; ++i) {
                auto args = ssh;
                // -S points the run at the master's socket, so it sends its command over the open
                // connection instead of logging in.
                args.insert(args.begin() + 1, {"-S", control});
                args.push_back("echo " + std::to_string(i));
                rows[4].ok = runProcess(args, output, wall, peak) && output == std::to_string(i) + "\n" && rows[4].ok;
            }
            // Read before the master is told to exit: done - ready is the commands alone, and the
            // span from start to after the exit is the whole.
            const double done = now();
            auto exit = ssh;
            exit.insert(exit.begin() + 1, {"-S", control, "-O", "exit"});
            runProcess(exit, output, wall, peak);
            rows[4].commands.push_back(done - ready);
            rows[4].whole.push_back(now() - start);
        }
    }

    // replaceSection looks for exactly this text, so the section has to begin with it. The leading
    // newline keeps it from matching in the middle of a line. The count is part of it, so runs
    // with 100 and with 500 commands keep separate sections.
    const std::string heading = "\n## " + std::to_string(count) + " commands over one connection\n";
    std::ostringstream md;
    md << heading << "\n"
       << "Measured by `bench_commands` (see bench/README.md): " << count << " short commands (`echo N`, each "
       << "output checked) against the same local sshd, medians of " << reps << " runs in which the rows take "
       << "turns. \"commands\" is the time of the commands alone: for TzSSH after its login, for ControlMaster "
       << "after the master is up (then one `ssh -S` process per command); plain `ssh` makes a connection and a "
       << "login per command, which is the point of that row. \"whole\" is the wall time of everything: the "
       << "TzSSH process (start, login, commands, disconnect), and the master's start and `-O exit`. The 16 "
       << "threads run on 16 channel objects of one session (`TzSSHChannel::create`), each taking the next "
       << "command when it is done; this sshd allows 200 sessions per connection (OpenSSH's default "
       << "`MaxSessions` is 10). OpenSSH's client negotiates its own defaults (see the top of this page).\n\n"
       << "| client | commands s | whole s | ms per command |\n"
       << "|---|---|---|---|\n";
    for (const auto& row : rows) {
        // Seconds for the whole batch; the last column divides by the count. A median of 0.250 s
        // for 100 commands shows as 2.50 ms.
        const double c = median(row.commands);
        md << "| " << row.client << (row.ok ? "" : " (FAILED)") << " | " << fmt("%.3f", c) << " | "
           << fmt("%.3f", median(row.whole)) << " | " << fmt("%.2f", c * 1000.0 / count) << " |\n";
    }
    // OpenSSH's time over TzSSH's, as the other sections: above 1, TzSSH is faster.
    const auto ratio = [&](const std::vector<double> Row::*times, std::size_t openssh, std::size_t tz) {
        // median gives 0 for a row without times, and the test on t then prints 0.0 instead of
        // dividing by zero. With 2.0 s against 0.5 s the result is 4.0.
        const double t = median(rows[tz].*times);
        return fmt("%.1f", t > 0 ? median(rows[openssh].*times) / t : 0);
    };
    const std::string n = std::to_string(count);
    md << "\n| ratio | commands | whole |\n|---|---|---|\n";
    // The two numbers are indexes into rows: the time of the first is divided by that of the
    // second. The last entry uses the same fields to compare two TzSSH rows.
    const struct {
        std::string text;
        std::size_t openssh, tz;
    } ratios[] = {
        {n + " `ssh` runs / TzSSH runCommand, sequential", 3, 1},
        {"`ssh` with ControlMaster / TzSSH runCommand, sequential", 4, 1},
        {n + " `ssh` runs / TzSSH runCommand, 16 channel objects at once", 3, 2},
        {"`ssh` with ControlMaster / TzSSH runCommand, 16 channel objects at once", 4, 2},
        {"TzSSH execute / TzSSH runCommand, both sequential", 0, 1},
    };
    for (const auto& r : ratios)
        md << "| " << r.text << " | " << ratio(&Row::commands, r.openssh, r.tz) << " | "
           << ratio(&Row::whole, r.openssh, r.tz) << " |\n";
    // The section goes to stdout and the progress lines to stderr, so the output can be redirected
    // into a file on its own.
    std::cout << md.str();
    if (!appendPath.empty())
        replaceSection(appendPath, heading, md.str());
    // Comes after the output, so a failed row is still printed and appended, marked FAILED, and
    // the exit code reports it to a calling script.
    for (const auto& row : rows)
        if (!row.ok) return 1;
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_commands: %s\n", e.what());
    return 1;
}
