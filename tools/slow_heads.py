#!/usr/bin/env python3
"""Holds many HTTP connections whose request head never ends, for the gallery benchmark.

    slow_heads.py --port PORT [--host 127.0.0.1] [--source 127.0.0.2] [--connections 500]
                  [--interval 3] [--seconds 60] [--path /static/icon.svg] [--reopen-delay 0.5]

Opens CONNECTIONS connections to HOST:PORT, each from the address SOURCE (bound before the
connect, so that the server sees them apart from the other clients on 127.0.0.1), sends
"GET PATH HT" on each, then one more byte of the head every INTERVAL seconds: the rest of the
request line, a Host line, then header lines without end.  Whatever the server answers is read and
dropped; a connection the server closes (or resets) is opened again after REOPEN_DELAY seconds.

Prints "ready OPEN" on standard output once every connection's first attempt is over (OPEN of them
are open), and at the end one line "done KEY=VALUE ...": connections opened, closed by the server,
failed attempts, open at the end.  Ends by itself after SECONDS, or at SIGTERM or SIGINT.
"""

import argparse
import asyncio
import itertools
import signal
import socket
import sys

CONNECT_TIMEOUT = 5.0


class Counts:
    def __init__(self):
        self.opened = 0
        self.closed_by_server = 0
        self.failed = 0
        self.open = 0
        self.answered = 0  # connections on which the server sent something


def head_bytes(host, path):
    """The head to send after the first bytes: it goes on with header lines for ever."""
    first = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, host)
    for c in first[len("GET %s HT" % path):]:
        yield c.encode("latin-1")
    for n in itertools.count():
        for c in "X-Slow-%d: x\r\n" % n:
            yield c.encode("latin-1")


async def connect(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        sock.bind((args.source, 0))
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (args.host, args.port)),
                               CONNECT_TIMEOUT)
        return await asyncio.open_connection(sock=sock)
    except BaseException:
        sock.close()
        raise


async def drain_replies(reader, counts):
    """Reads what the server sends until it ends the connection."""
    answered = False
    while True:
        data = await reader.read(65536)
        if not data:
            return
        if not answered:
            answered = True
            counts.answered += 1


async def hold(args, counts, first_attempt):
    """One connection slot: open, send the head slowly, open again when the server closes."""
    first = True
    while True:
        try:
            reader, writer = await connect(args)
        except (OSError, asyncio.TimeoutError):
            counts.failed += 1
            if first:
                first = False
                first_attempt.release()
            await asyncio.sleep(args.reopen_delay)
            continue
        counts.opened += 1
        counts.open += 1
        if first:
            first = False
            first_attempt.release()
        draining = asyncio.ensure_future(drain_replies(reader, counts))
        try:
            writer.write(("GET %s HT" % args.path).encode("latin-1"))
            await writer.drain()
            for byte in head_bytes(args.host, args.path):
                done, _ = await asyncio.wait({draining}, timeout=args.interval)
                if done:
                    break
                writer.write(byte)
                await writer.drain()
            await draining
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            draining.cancel()
            counts.open -= 1
            writer.transport.abort()
        counts.closed_by_server += 1
        await asyncio.sleep(args.reopen_delay)


async def main_async(args):
    counts = Counts()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(args.seconds, stop.set)

    first_attempt = asyncio.Semaphore(0)
    holders = [asyncio.ensure_future(hold(args, counts, first_attempt))
               for _ in range(args.connections)]

    async def announce():
        for _ in range(args.connections):
            await first_attempt.acquire()
        print("ready %d" % counts.open, flush=True)

    announcing = asyncio.ensure_future(announce())
    await stop.wait()
    open_at_end = counts.open
    for task in holders + [announcing]:
        task.cancel()
    await asyncio.gather(*holders, announcing, return_exceptions=True)
    print("done opened=%d closed_by_server=%d answered=%d failed=%d open_at_end=%d"
          % (counts.opened, counts.closed_by_server, counts.answered, counts.failed, open_at_end),
          flush=True)


def main():
    parser = argparse.ArgumentParser(description="Holds connections whose request head never ends.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--source", default="127.0.0.2", help="local address to connect from")
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--interval", type=float, default=3.0, help="seconds between two bytes")
    parser.add_argument("--seconds", type=float, default=60.0, help="ends by itself after this")
    parser.add_argument("--path", default="/static/icon.svg")
    parser.add_argument("--reopen-delay", type=float, default=0.5,
                        help="seconds before a closed connection is opened again")
    args = parser.parse_args()
    if args.connections < 1 or args.interval <= 0 or args.seconds <= 0 or args.reopen_delay < 0:
        parser.error("CONNECTIONS, INTERVAL and SECONDS must be above 0, REOPEN_DELAY not below")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
