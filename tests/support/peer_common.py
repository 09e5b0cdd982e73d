"""What every Python test peer shares: its lifetime bound and how it says where it listens."""
import os
import sys
import threading
import time


def add_arguments(parser):
    parser.add_argument("--lifetime", type=float, default=1800.0,
                        help="seconds after which the server ends by itself")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def bound_lifetime(seconds):
    """Ends the process after `seconds`, or as soon as the test that started it is gone, so a
    crashed test leaves no server behind."""
    parent = os.getppid()
    deadline = time.monotonic() + seconds

    def watch():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.5)
        log("ending: lifetime over or parent gone")
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def announce_port(port):
    print("PORT", port, flush=True)
