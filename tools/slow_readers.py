#!/usr/bin/env python3
"""Downloads one picture slowly over many connections, for the gallery benchmark.

    slow_readers.py --port PORT --path /pictures/NAME [--host 127.0.0.1]
                    [--sources 127.0.0.2,127.0.0.3,...] [--per-source 4] [--rate 16384]
                    [--chunk 4096] [--seconds 60] [--reopen-delay 0.5]

Like phones on poor Wi-Fi: PER_SOURCE readers from each address of SOURCES (bound before the
connect, so that the server sees them apart from the other clients on 127.0.0.1) each send
"GET PATH" over a keep-alive connection and read the answer at about RATE bytes/s, as an ordinary
slow client does: up to CHUNK bytes at a time, then a wait until the bytes read so far are due at
RATE.  A reader that has the whole answer asks again on the same connection; one whose connection
the server ends (or that cannot connect) opens a new one after REOPEN_DELAY seconds.

Prints "ready STARTED" on standard output once every reader's first attempt is over (STARTED of
them got the head of a 200 answer), and at the end one line "done KEY=VALUE ...": connections
opened, answers other than 200, downloads completed, connections the server ended before the
answer's end, failed attempts, connections open at the end, bytes read in all and by the reader
that read least, and the seconds the readers ran.  Ends by itself after SECONDS, or at SIGTERM or
SIGINT; it starts no process.
"""

import argparse
import asyncio
import signal
import socket
import sys
import time

CONNECT_TIMEOUT = 5.0
HEAD_LIMIT = 65536


class Counts:
    def __init__(self):
        self.opened = 0
        self.refused = 0  # answers other than 200
        self.completed = 0
        self.cut = 0  # connections the server ended before the end of an answer
        self.failed = 0
        self.open = 0
        self.started = 0  # readers whose first attempt got the head of a 200 answer


class Closed(Exception):
    """The server ended the connection."""


class Reader:
    """One phone: reads at about RATE bytes/s, whatever the server has sent."""

    def __init__(self, args, source, counts):
        self.args = args
        self.source = source
        self.counts = counts
        self.bytes = 0  # read over the reader's life
        self.began = None
        self.sock = None

    async def connect(self):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            sock.bind((self.source, 0))
            await asyncio.wait_for(loop.sock_connect(sock, (self.args.host, self.args.port)),
                                   CONNECT_TIMEOUT)
        except BaseException:
            sock.close()
            raise
        return sock

    async def recv(self, limit):
        """Up to LIMIT bytes, once the pace allows a read; raises Closed at the connection's end."""
        due = self.began + self.bytes / self.args.rate
        delay = due - time.monotonic()
        if delay < -1.0:  # a reader that fell behind catches up one second at most
            self.began -= delay + 1.0
        elif delay > 0:
            await asyncio.sleep(delay)
        data = await asyncio.get_running_loop().sock_recv(self.sock, min(limit, self.args.chunk))
        if not data:
            raise Closed()
        self.bytes += len(data)
        return data

    async def answer(self, on_head):
        """Reads one answer; returns whether the connection may carry the next request."""
        head = b""
        while b"\r\n\r\n" not in head:
            if len(head) > HEAD_LIMIT:
                raise Closed()
            head += await self.recv(HEAD_LIMIT)
        head, body = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ")
        fields = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            fields[key.strip().lower()] = value.strip()
        ok = len(status) >= 2 and status[1] == "200"
        if not ok:
            self.counts.refused += 1
        on_head(ok)
        length = fields.get("content-length")
        if length is None or not length.isdigit():
            while True:  # to the connection's end
                await self.recv(self.args.chunk)
        left = int(length) - len(body)
        while left > 0:
            left -= len(await self.recv(left))
        if ok:
            self.counts.completed += 1
        return fields.get("connection", "").lower() != "close"

    async def run(self, first_attempt):
        self.began = time.monotonic()
        first = True

        def on_head(ok):
            nonlocal first
            if first:
                first = False
                if ok:
                    self.counts.started += 1
                first_attempt.release()

        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nAccept: image/*\r\n\r\n"
                   % (self.args.path, self.args.host, self.args.port)).encode("latin-1")
        loop = asyncio.get_running_loop()
        while True:
            try:
                self.sock = await self.connect()
            except (OSError, asyncio.TimeoutError):
                self.counts.failed += 1
                if first:
                    first = False
                    first_attempt.release()
                await asyncio.sleep(self.args.reopen_delay)
                continue
            self.counts.opened += 1
            self.counts.open += 1
            try:
                while True:
                    await loop.sock_sendall(self.sock, request)
                    if not await self.answer(on_head):
                        break
            except (OSError, Closed):
                self.counts.cut += 1
            finally:
                self.counts.open -= 1
                self.sock.close()
                self.sock = None
            if first:
                first = False
                first_attempt.release()
            await asyncio.sleep(self.args.reopen_delay)


async def main_async(args):
    counts = Counts()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(args.seconds, stop.set)

    began = time.monotonic()
    first_attempt = asyncio.Semaphore(0)
    readers = [Reader(args, source, counts) for source in args.sources
               for _ in range(args.per_source)]
    tasks = [asyncio.ensure_future(r.run(first_attempt)) for r in readers]

    async def announce():
        for _ in readers:
            await first_attempt.acquire()
        print("ready %d" % counts.started, flush=True)

    announcing = asyncio.ensure_future(announce())
    await stop.wait()
    open_at_end = counts.open
    seconds = time.monotonic() - began
    for task in tasks + [announcing]:
        task.cancel()
    await asyncio.gather(*tasks, announcing, return_exceptions=True)
    for r in readers:
        if r.sock is not None:
            r.sock.close()
    print("done opened=%d refused=%d completed=%d cut=%d failed=%d open_at_end=%d bytes=%d "
          "least_bytes=%d seconds=%.1f"
          % (counts.opened, counts.refused, counts.completed, counts.cut, counts.failed,
             open_at_end, sum(r.bytes for r in readers), min(r.bytes for r in readers), seconds),
          flush=True)


def main():
    parser = argparse.ArgumentParser(
        description="Downloads one picture slowly over many connections.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True, help="e.g. /pictures/NAME")
    parser.add_argument("--sources", default=",".join("127.0.0.%d" % i for i in range(2, 8)),
                        help="local addresses to connect from, separated by commas")
    parser.add_argument("--per-source", type=int, default=4, help="readers for each address")
    parser.add_argument("--rate", type=float, default=16384.0, help="bytes/s of each reader")
    parser.add_argument("--chunk", type=int, default=4096, help="bytes read at most at a time")
    parser.add_argument("--seconds", type=float, default=60.0, help="ends by itself after this")
    parser.add_argument("--reopen-delay", type=float, default=0.5,
                        help="seconds before an ended connection is opened again")
    args = parser.parse_args()
    args.sources = [s for s in args.sources.split(",") if s]
    if (not args.sources or args.per_source < 1 or args.rate <= 0 or args.chunk < 1
            or args.seconds <= 0 or args.reopen_delay < 0):
        parser.error("SOURCES must name an address; PER_SOURCE, RATE, CHUNK and SECONDS must be "
                     "above 0, REOPEN_DELAY not below")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
