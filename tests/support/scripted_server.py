#!/usr/bin/python3
"""A small scripted SSH server for behaviours OpenSSH cannot show on demand.

Run with Debian's interpreter: /usr/bin/python3 scripted_server.py --scenario NAME [--set k=v ...]
It listens on 127.0.0.1 on a free port, prints "PORT <n>" on standard output once it
listens, and logs to standard error. A scenario is a class registered with @scenario; most
override one or two hooks of Base.
"""
import argparse
import asyncio
import io
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402
import asyncssh.constants  # noqa: E402
from asyncssh.packet import UInt32  # noqa: E402

from peer_common import add_arguments, announce_port, bound_lifetime, log  # noqa: E402

SCENARIOS = {}


def scenario(name):
    def register(cls):
        SCENARIOS[name] = cls
        return cls
    return register


class Base(asyncssh.SSHServer):
    """Lets anybody in with any password; sessions run `session_requested`'s handler."""

    def __init__(self, opts):
        self.opts = opts
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn
        log("connection from", conn.get_extra_info("peername"))

    def begin_auth(self, username):
        record = self.opts.get("record")
        if record:
            with open(record, "ab") as f:
                f.write(username.encode("utf-8", "surrogateescape").hex().encode() + b"\n")
        return True

    def password_auth_supported(self):
        return "password" in self.opts

    def validate_password(self, username, password):
        return password == self.opts.get("password")

    # Sessions: each exec or shell request runs this coroutine (override it in a scenario).
    @staticmethod
    async def handle_process(process):
        process.exit(0)


@scenario("disconnect")
class Disconnect(Base):
    """Sends a disconnect message with a chosen reason and text when the client starts to log in."""

    def begin_auth(self, username):
        super().begin_auth(username)
        self.conn.disconnect(int(self.opts.get("reason", "11")), self.opts.get("text", "bye"))
        return True


@scenario("password")
class Password(Base):
    """Password login that accepts only the password given with --set password=..."""


@scenario("noauth")
class NoAuth(Base):
    """Lets the user in without any method."""

    def begin_auth(self, username):
        super().begin_auth(username)
        return False


@scenario("anymethod")
class AnyMethod(Base):
    """Offers publickey, password and keyboard-interactive (one prompt) and accepts every key,
    password and answer: for checks of what reaches the server, with --set record=FILE."""

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return True

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        return ("", "", "", [("Answer: ", False)])

    def validate_kbdint_response(self, username, responses):
        return True


@scenario("kbdint")
class KeyboardInteractive(Base):
    """Keyboard-interactive with --set prompts=a|b|c (empty for none) and --set answers=x|y|z
    (one answer per prompt, so with one prompt an empty answers= expects ""). --set
    hexprompts=6869|ff sends prompts as raw bytes given in hex (for bytes that are no UTF-8)."""

    def kbdint_auth_supported(self):
        return True

    def _prompts(self):
        raw = self.opts.get("hexprompts")
        if raw is not None:
            return [bytes.fromhex(p) for p in raw.split("|")] if raw else []
        prompts = self.opts.get("prompts", "")
        return prompts.split("|") if prompts else []

    def get_kbdint_challenge(self, username, lang, submethods):
        return ("title", "instructions", "", [(p, False) for p in self._prompts()])

    def validate_kbdint_response(self, username, responses):
        expected = self.opts.get("answers", "")
        wanted = expected.split("|") if self._prompts() else []
        log("kbdint responses", len(responses))
        return list(responses) == wanted


@scenario("scp-early-end")
class ScpEarlyEnd(Base):
    """Answers "scp -f PATH" with a header announcing --set size=N bytes, sends --set sent=M of
    them, then ends by --set end=exit (exit status, EOF, close), close (close without EOF) or
    drop (the connection is cut). --set stderr=TEXT is written to standard error before the
    data. Log in with --set password=...."""

    options = {}

    def __init__(self, opts):
        super().__init__(opts)
        ScpEarlyEnd.options = opts

    @staticmethod
    async def handle_process(process):
        opts = ScpEarlyEnd.options
        log("scp command", process.command)
        size = int(opts.get("size", "100000"))
        sent = int(opts.get("sent", "1000"))
        # The client asks with -p, so the times line comes before the file line.
        for line in ("T1700000000 0 1700000000 0\n", "C0644 %d early.bin\n" % size):
            await process.stdin.readexactly(1)
            process.stdout.write(line)
        await process.stdin.readexactly(1)
        if opts.get("stderr"):
            process.stderr.write(opts["stderr"])
        process.stdout.write("x" * sent)
        await process.stdout.drain()
        end = opts.get("end", "exit")
        log("scp stream ends by", end, "after", sent, "of", size)
        if end == "close":
            process.channel.close()
        elif end == "drop":
            process.channel.get_connection().abort()
        else:
            process.exit(0)


# ---- channel scenarios: no login method needed (ask for the method list to get in) ----

class ChannelSession(asyncssh.SSHServerSession):
    """A session channel that answers each request as its scenario says."""

    def __init__(self, server):
        self.server = server
        self.chan = None

    def connection_made(self, chan):
        self.chan = chan
        chan.set_encoding(None)

    def pty_requested(self, term_type, term_size, term_modes):
        log("pty requested", term_type, term_size)
        return self.server.opts.get("refuse") != "pty"

    def exec_requested(self, command):
        log("exec requested", command)
        return self.server.opts.get("refuse") != "exec"

    def shell_requested(self):
        log("shell requested")
        return self.server.opts.get("refuse") != "shell"

    def session_started(self):
        self.server.started(self)


class ChannelBase(Base):
    def connection_made(self, conn):
        super().connection_made(conn)
        # Sessions come from session_requested below, not from the shared process factory.
        conn._process_factory = None

    def begin_auth(self, username):
        super().begin_auth(username)
        return False

    def session_requested(self):
        return ChannelSession(self)

    def started(self, session):
        session.chan.exit(0)


@scenario("channel-refuse")
class ChannelRefuse(ChannelBase):
    """Refuses the request named by --set refuse=exec|pty|shell; grants the others."""


@scenario("channel-close-without-eof")
class ChannelCloseWithoutEof(ChannelBase):
    """Once the shell (or command) starts: writes "bye\\n" and closes the channel without EOF
    or exit status."""

    def started(self, session):
        session.chan.write(b"bye\n")
        session.chan.close()


class SinkSession(ChannelSession):
    """Takes no input until the terminal is resized (the client's window fills), then writes
    every input byte to --set input=FILE when the client sends EOF."""

    def __init__(self, server):
        super().__init__(server)
        self.data = bytearray()

    def session_started(self):
        # asyncssh resumes reading right after this returns: pause once it has.
        asyncio.get_event_loop().call_soon(self.chan.pause_reading)

    def terminal_size_changed(self, width, height, pixwidth, pixheight):
        log("resized", width, height, "- reading input now")
        self.chan.resume_reading()

    def data_received(self, data, datatype):
        self.data += data

    def eof_received(self):
        with open(self.server.opts["input"], "wb") as f:
            f.write(self.data)
        log("recorded", len(self.data), "input bytes")
        self.chan.exit(0)
        return False


@scenario("channel-sink")
class ChannelSink(ChannelBase):
    """A shell that reads nothing until a resize (see SinkSession)."""

    def session_requested(self):
        return SinkSession(self)

    def started(self, session):
        pass


# ---- SFTP scenarios: no login method needed; the SFTP subsystem runs the scenario's server ----

class ListingServer(asyncssh.SFTPServer):
    """Lists every directory as --set names=a|b*600|c says (x*N: x repeated N times), each
    entry a 1-byte regular file, with "." and ".." first; any path opens as a file holding "x",
    except those whose last name --set refused=a|b lists (permission denied)."""

    names = []
    refused = set()

    def open(self, path, pflags, attrs):
        if path.rsplit(b"/", 1)[-1] in ListingServer.refused:
            raise asyncssh.SFTPError(asyncssh.FX_PERMISSION_DENIED, "refused by the scenario")
        return io.BytesIO(b"x")

    async def listdir(self, path):
        entries = [asyncssh.SFTPName(n, attrs=asyncssh.SFTPAttrs(permissions=0o40755))
                   for n in (b".", b"..")]
        for name in ListingServer.names:
            entries.append(asyncssh.SFTPName(name, attrs=asyncssh.SFTPAttrs(permissions=0o100644, size=1)))
        log("listing", len(entries), "entries")
        return entries


@scenario("sftp-listing")
class SftpListing(Base):
    """SFTP with a made-up listing (see ListingServer)."""

    def __init__(self, opts):
        super().__init__(opts)
        names = []
        for item in opts.get("names", "").split("|"):
            text, _, count = item.partition("*")
            names.append(text.encode() * (int(count) if count else 1))
        ListingServer.names = names
        ListingServer.refused = {n.encode() for n in opts.get("refused", "").split("|") if n}

    def begin_auth(self, username):
        super().begin_auth(username)
        return False

    sftp_factory = ListingServer


class HostileSession(ChannelSession):
    """A session channel that breaks the channel rules as --set says:
    deaf=1: the client's EOF and CLOSE are ignored (never answered);
    end=exit (exit status --set status=N, EOF, close), eof (exit status, EOF, never a close),
        never (nothing after the output), signal-overrun (an exit-signal whose name length says
        --set declared=N bytes but carries only "TERM", then EOF and close);
    out=TEXT is written first."""

    def connection_made(self, chan):
        super().connection_made(chan)
        if self.server.opts.get("deaf") == "1":
            def ignore(what):
                def handler(_chan, _pkttype, _pktid, packet):
                    log("ignored the client's", what)
                return handler
            chan = getattr(chan, "_orig_chan", chan)  # under asyncssh's line editor
            chan._packet_handlers = {**type(chan)._packet_handlers,
                                     asyncssh.constants.MSG_CHANNEL_EOF: ignore("EOF"),
                                     asyncssh.constants.MSG_CHANNEL_CLOSE: ignore("CLOSE")}

    def session_started(self):
        opts = self.server.opts
        chan = self.chan
        chan.write(opts.get("out", "hello\n").encode())
        end = opts.get("end", "exit")
        log("hostile channel ends by", end)
        if end == "exit":
            chan.exit(int(opts.get("status", "0")))
        elif end == "eof":
            chan._send_request(b"exit-status", UInt32(int(opts.get("status", "0"))))
            chan.write_eof()
        elif end == "signal-overrun":
            declared = int(opts.get("declared", "1000"))
            chan._send_request(b"exit-signal", UInt32(declared) + b"TERM")
            chan.write_eof()
            chan.close()


@scenario("channel-hostile")
class ChannelHostile(ChannelBase):
    """Commands and shells on a HostileSession."""

    def session_requested(self):
        return HostileSession(self)

    def started(self, session):
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--set", action="append", default=[], help="k=v option of the scenario")
    add_arguments(parser)
    args = parser.parse_args()
    bound_lifetime(args.lifetime)
    opts = dict(item.split("=", 1) for item in args.set)
    cls = SCENARIOS[args.scenario]
    key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
    server = await asyncssh.create_server(
        lambda: cls(opts), "127.0.0.1", 0, server_host_keys=[key],
        window=int(opts.get("window", 2 * 1024 * 1024)),
        process_factory=cls.handle_process, sftp_factory=getattr(cls, "sftp_factory", None))
    port = server.sockets[0].getsockname()[1]
    announce_port(port)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
