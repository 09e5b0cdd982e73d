#!/usr/bin/python3
"""A paramiko server with an SFTP interface, the way an application would build one.

Run with Debian's interpreter: /usr/bin/python3 paramiko_peer.py --host-key FILE ...
ServerInterface with logins by public key, password and keyboard-interactive (one prompt);
exec and shell run real commands through /bin/sh (so "scp -t/-f" runs OpenSSH's scp); an
SFTPServerInterface over the file system; direct-tcpip (local forwarding). Listens on
127.0.0.1, prints "PORT <n>" once it does and logs to standard error.
"""
import argparse
import base64
import json
import os
import socket
import subprocess
import threading
import warnings

warnings.filterwarnings("ignore")
import paramiko  # noqa: E402

from peer_common import add_arguments, announce_port, bound_lifetime, log  # noqa: E402


def load_host_key(path):
    with open(path + ".pub") as f:
        kind = f.read().split()[0]
    cls = {"ssh-ed25519": paramiko.Ed25519Key, "ssh-rsa": paramiko.RSAKey}.get(kind, paramiko.ECDSAKey)
    return cls.from_private_key_file(path)


def authorized_keys(path):
    keys = set()
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2:
                keys.add((words[0], base64.b64decode(words[1])))
    return keys


class Server(paramiko.ServerInterface):
    def __init__(self, opts):
        self.opts = opts
        self.forwards = {}

    def get_allowed_auths(self, username):
        return "publickey,password,keyboard-interactive"

    def check_auth_none(self, username):
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        ok = username == self.opts.user and password == self.opts.secrets["password"]
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        ok = username == self.opts.user and (key.get_name(), key.asbytes()) in self.opts.keys
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if username != self.opts.user:
            return paramiko.AUTH_FAILED
        query = paramiko.InteractiveQuery("", "")
        query.add_prompt("Answer: ", False)
        return query

    def check_auth_interactive_response(self, responses):
        ok = list(responses) == [self.opts.secrets["answer"]]
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        self.forwards[chanid] = destination
        return paramiko.OPEN_SUCCEEDED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        return True

    def check_channel_env_request(self, channel, name, value):
        return True

    def check_channel_window_change_request(self, channel, width, height, pixelwidth, pixelheight):
        return True

    def check_channel_exec_request(self, channel, command):
        run_in_thread(channel, ["/bin/sh", "-c", command.decode("utf-8", "surrogateescape")], self.opts)
        return True

    def check_channel_shell_request(self, channel):
        run_in_thread(channel, ["/bin/sh"], self.opts)
        return True


# paramiko answers an exec or shell request only once the check above has returned; the
# command starts after that answer, as OpenSSH's does, not racing with it.
_handle_request = paramiko.Channel._handle_request


def _handle_request_then_start(self, m):
    _handle_request(self, m)
    started = getattr(self, "tzssh_answered", None)
    if started is not None:
        started.set()


paramiko.Transport._channel_handler_table[paramiko.common.MSG_CHANNEL_REQUEST] = _handle_request_then_start


def run_in_thread(channel, argv, opts):
    channel.tzssh_answered = threading.Event()

    def run():
        channel.tzssh_answered.wait(30)
        log("running", argv)
        env = dict(os.environ, HOME=opts.home, SHLVL="2")
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 cwd=opts.home, env=env)

        def feed():
            try:
                while True:
                    data = channel.recv(65536)
                    if not data:
                        break
                    child.stdin.write(data)
                    child.stdin.flush()
            except (OSError, EOFError):
                pass
            finally:
                try:
                    child.stdin.close()
                except OSError:
                    pass

        def drain(source, send):
            try:
                while True:
                    data = os.read(source.fileno(), 65536)
                    if not data:
                        return
                    send(data)
            except (OSError, EOFError):
                pass

        threading.Thread(target=feed, daemon=True).start()
        errors = threading.Thread(target=drain, args=(child.stderr, channel.sendall_stderr), daemon=True)
        errors.start()
        drain(child.stdout, channel.sendall)
        errors.join()
        status = child.wait()
        log("exit status", status)
        # Like OpenSSH: end of file first, then the exit status and the close.
        try:
            channel.shutdown_write()
            channel.send_exit_status(status)
            channel.close()
        except (OSError, EOFError):
            pass

    threading.Thread(target=run, daemon=True).start()


class Handle(paramiko.SFTPHandle):
    def stat(self):
        try:
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def chattr(self, attr):
        try:
            apply_attributes(self.filename, attr)
            return paramiko.SFTP_OK
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


def apply_attributes(path, attr):
    if attr._flags & attr.FLAG_PERMISSIONS:
        os.chmod(path, attr.st_mode)
    if attr._flags & attr.FLAG_UIDGID:
        os.chown(path, attr.st_uid, attr.st_gid)
    if attr._flags & attr.FLAG_AMTIME:
        os.utime(path, (attr.st_atime, attr.st_mtime))
    if attr._flags & attr.FLAG_SIZE:
        with open(path, "r+b") as f:
            f.truncate(attr.st_size)


def errno_of(call):
    try:
        call()
        return paramiko.SFTP_OK
    except OSError as e:
        return paramiko.SFTPServer.convert_errno(e.errno)


class FileSystem(paramiko.SFTPServerInterface):
    """The real file system, paths taken as they come (absolute or relative to the home)."""

    def __init__(self, server, *args, **kwargs):
        super().__init__(server, *args, **kwargs)
        self.home = server.opts.home

    def _path(self, path):
        return os.path.join(self.home, path)

    def canonicalize(self, path):
        return os.path.normpath(self._path(path))

    def list_folder(self, path):
        path = self._path(path)
        try:
            entries = []
            for name in os.listdir(path):
                attr = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(path, name)))
                attr.filename = name
                entries.append(attr)
            return entries
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(self._path(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def lstat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.lstat(self._path(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def open(self, path, flags, attr):
        path = self._path(path)
        mode = attr.st_mode if attr is not None and attr._flags & attr.FLAG_PERMISSIONS else 0o644
        try:
            fd = os.open(path, flags | getattr(os, "O_BINARY", 0), mode & 0o7777)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        if flags & os.O_WRONLY:
            fmode = "ab" if flags & os.O_APPEND else "wb"
        elif flags & os.O_RDWR:
            fmode = "a+b" if flags & os.O_APPEND else "r+b"
        else:
            fmode = "rb"
        try:
            f = os.fdopen(fd, fmode)
        except OSError as e:
            os.close(fd)
            return paramiko.SFTPServer.convert_errno(e.errno)
        handle = Handle(flags)
        handle.filename = path
        handle.readfile = f
        handle.writefile = f
        return handle

    def remove(self, path):
        return errno_of(lambda: os.remove(self._path(path)))

    def rename(self, oldpath, newpath):
        new = self._path(newpath)
        if os.path.lexists(new):
            return paramiko.SFTP_FAILURE
        return errno_of(lambda: os.rename(self._path(oldpath), new))

    def posix_rename(self, oldpath, newpath):
        return errno_of(lambda: os.rename(self._path(oldpath), self._path(newpath)))

    def mkdir(self, path, attr):
        mode = attr.st_mode & 0o7777 if attr is not None and attr._flags & attr.FLAG_PERMISSIONS else 0o755
        return errno_of(lambda: os.mkdir(self._path(path), mode))

    def rmdir(self, path):
        return errno_of(lambda: os.rmdir(self._path(path)))

    def chattr(self, path, attr):
        return errno_of(lambda: apply_attributes(self._path(path), attr))

    def symlink(self, target_path, path):
        # paramiko hands the arguments over in the order they came on the wire.
        return errno_of(lambda: os.symlink(target_path, self._path(path)))

    def readlink(self, path):
        try:
            return os.readlink(self._path(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


def forward(channel, destination):
    try:
        sock = socket.create_connection(destination, timeout=10)
    except OSError as e:
        log("forward to", destination, "failed:", e)
        channel.close()
        return
    sock.settimeout(None)

    def up():
        try:
            while True:
                data = channel.recv(65536)
                if not data:
                    break
                sock.sendall(data)
        except (OSError, EOFError):
            pass
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=up, daemon=True).start()
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            channel.sendall(data)
    except (OSError, EOFError):
        pass
    try:
        channel.shutdown_write()
        channel.close()
    except (OSError, EOFError):
        pass
    sock.close()


def serve(client, opts):
    transport = paramiko.Transport(client)
    for key in opts.host_keys:
        transport.add_server_key(key)
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, FileSystem)
    server = Server(opts)
    try:
        transport.start_server(server=server)
    except (paramiko.SSHException, EOFError, OSError) as e:
        log("handshake failed:", e)
        return
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue
        destination = server.forwards.pop(channel.get_id(), None)
        if destination is not None:
            threading.Thread(target=forward, args=(channel, destination), daemon=True).start()


def main():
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
    opts.keys = authorized_keys(opts.authorized_keys)
    opts.host_keys = [load_host_key(path) for path in opts.host_key]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    announce_port(listener.getsockname()[1])
    while True:
        client, address = listener.accept()
        log("connection from", address)
        threading.Thread(target=serve, args=(client, opts), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
