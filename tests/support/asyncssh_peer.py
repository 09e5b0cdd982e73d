#!/usr/bin/python3
"""AsyncSSH as a full server, the way an application would run it.

Run with Debian's interpreter: /usr/bin/python3 asyncssh_peer.py --host-key FILE ...
Real commands and a real /bin/sh for shells, AsyncSSH's own SFTP server over the file system
and its SCP server, local and remote forwarding, and logins by public key, password and
keyboard-interactive (one prompt). Listens on 127.0.0.1, prints "PORT <n>" once it does and
logs to standard error.
"""
import argparse
import asyncio
import json
import os
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

from peer_common import add_arguments, announce_port, bound_lifetime, log  # noqa: E402


class Server(asyncssh.SSHServer):
    def __init__(self, opts):
        self.opts = opts

    def connection_made(self, conn):
        log("connection from", conn.get_extra_info("peername"))

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == self.opts.user and password == self.opts.secrets["password"]

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        return ("", "", "", [("Answer: ", False)])

    def validate_kbdint_response(self, username, responses):
        return username == self.opts.user and list(responses) == [self.opts.secrets["answer"]]

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return True

    def server_requested(self, listen_host, listen_port):
        return True


async def pump(reader, writer):
    while True:
        data = await reader.read(65536)
        if not data:
            return
        writer.write(data)
        await writer.drain()


def make_process_handler(opts):
    env = dict(os.environ, HOME=opts.home, SHLVL="2")

    async def handle(process):
        command = process.command
        argv = ["/bin/sh"] if command is None else ["/bin/sh", "-c", command]
        log("running", argv)
        child = await asyncio.create_subprocess_exec(
            *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, cwd=opts.home, env=env)

        async def feed():
            try:
                while True:
                    data = await process.stdin.read(65536)
                    if not data:
                        break
                    child.stdin.write(data)
                    await child.stdin.drain()
            except (asyncssh.Error, BrokenPipeError, ConnectionResetError):
                pass
            finally:
                child.stdin.close()

        feeder = asyncio.ensure_future(feed())
        try:
            await asyncio.gather(pump(child.stdout, process.stdout), pump(child.stderr, process.stderr))
            # Like OpenSSH: end of file first, then the exit status and the close.
            process.stdout.write_eof()
        except (asyncssh.Error, BrokenPipeError, ConnectionResetError) as e:
            log("session ended early:", e)
        status = await child.wait()
        feeder.cancel()
        log("exit status", status)
        process.exit(status)

    return handle


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-key", action="append", required=True)
    parser.add_argument("--authorized-keys", required=True)
    parser.add_argument("--secrets", required=True, help="JSON file with the password and the answer")
    parser.add_argument("--user", required=True)
    parser.add_argument("--home", required=True)
    add_arguments(parser)
    opts = parser.parse_args()
    bound_lifetime(opts.lifetime)
    with open(opts.secrets) as f:
        opts.secrets = json.load(f)
    server = await asyncssh.listen(
        "127.0.0.1", 0, server_factory=lambda: Server(opts),
        server_host_keys=[asyncssh.read_private_key(path) for path in opts.host_key],
        authorized_client_keys=opts.authorized_keys, encoding=None,
        sftp_factory=True, allow_scp=True, process_factory=make_process_handler(opts))
    announce_port(server.sockets[0].getsockname()[1])
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
