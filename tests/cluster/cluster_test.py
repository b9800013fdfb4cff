"""Several picture servers behind HAProxy, as the example configuration sets them up: machines
made of network namespaces on one bridge (lan.py), an haproxy on the proxy machine with the
example's frontends and backends, picserverd (and picgallery) on three hosts, each over its own
copy of the folder, and the clients on machines of their own (client; visitor, a second browser
of the gallery).

    cluster_test.py PICSERVERD PICCLIENT PICGALLERY HAPROXY_CFG [TEST_NAME…]

Exits with 77 (skipped) and says why when the namespaces cannot be made here."""

import csv
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan  # noqa: E402
from lan import hosts  # noqa: E402

PICSERVERD = PICCLIENT = PICGALLERY = EXAMPLE = None  # from the command line
HOSTS = ("host1", "host2", "host3")
HEALTH = "picserver-health.txt"
# The clients' patience: shorter than the proxy's server timeout, as the example asks.
CLIENT_TIMEOUT = "2"
PICTURES = 500
# How long a host may take to leave or rejoin the pool: the example checks every second and
# decides after two checks, each waiting at most a second.
POOL_CHANGE = 6.0


# Reads one picture through the proxy at most 64 KB every 5 ms into a file.
SLOW_READER = """
import socket, sys, time
with socket.create_connection((sys.argv[1], 5050), timeout=10) as c, open(sys.argv[2], "wb") as out:
    c.sendall(b"PIC big.jpg\\r\\n")
    while chunk := c.recv(65536):
        out.write(chunk)
        time.sleep(0.005)
"""

# The gallery's bound of connections for one client address (app/gallery/http/limits.h).
GALLERY_PER_ADDRESS = 1024

# Sends the bytes given in hex on one connection and prints, as JSON, the status of the answer (or
# null) and whether the peer ended the connection within 10 s.
RAW_EXCHANGE = """
import json, socket, sys
host, port, request = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
got, ended = b"", False
with socket.create_connection((host, port), timeout=10) as c:
    c.sendall(request)
    try:
        while chunk := c.recv(65536):
            got += chunk
        ended = True
    except ConnectionResetError:
        ended = True
    except socket.timeout:
        pass
status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/") else None
print(json.dumps({"status": status, "ended": ended}))
"""

# A picture server that lists one picture, slow.jpg, and never sends it: it holds a request for
# it for the time given, unanswered.  Prints "listening" once it listens.
STUCK_SERVER = """
import asyncio, sys
port, hold = int(sys.argv[1]), float(sys.argv[2])
async def answer(reader, writer):
    try:
        line = await asyncio.wait_for(reader.readline(), 10)
        if line == b"LST\\r\\n":
            writer.write(b"slow.jpg\\r\\n")
        elif line == b"PIC slow.jpg\\r\\n":
            await asyncio.sleep(hold)
        await writer.drain()
    except (asyncio.TimeoutError, ConnectionError):
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(answer, "127.0.0.1", port)
    print("listening", flush=True)
    async with server:
        await asyncio.sleep(hold + 10)
asyncio.run(main())
"""

# Opens COUNT connections to the proxy's gallery and sends a request for TARGET on each, then
# reads the answers that come until at least EXPECTED have come and 2 s pass without another (15 s
# at most), and prints, as JSON, how many came of each status and how many connections still
# wait; then holds those open for a minute (the test ends it before).
FLOOD = """
import json, resource, selectors, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
proxy, count, expected, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = f"GET {target} HTTP/1.1\\r\\nHost: gallery\\r\\n\\r\\n".encode()
selector = selectors.DefaultSelector()
for _ in range(count):
    c = socket.create_connection((proxy, 8080), timeout=10)
    c.sendall(request)
    c.setblocking(False)
    selector.register(c, selectors.EVENT_READ)
answered, total = {}, 0
last = time.monotonic()
end = last + 15
while time.monotonic() < end and not (total >= expected and time.monotonic() - last > 2):
    for key, _ in selector.select(timeout=0.1):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "ended"
        answered[status] = answered.get(status, 0) + 1
        total += 1
        selector.unregister(key.fileobj)
        last = time.monotonic()
print(json.dumps({"answered": answered, "pending": len(selector.get_map())}), flush=True)
time.sleep(60)
"""


def make_pictures(folder, count, seed):
    """count files of 1 to 40 KB of random bytes behind a JPEG start; returns name -> bytes."""
    rng = random.Random(seed)
    pictures = {}
    os.makedirs(folder)
    for i in range(count):
        data = b"\xff\xd8\xff\xe0" + rng.randbytes(rng.randrange(1024, 40 * 1024))
        name = f"p{i:03d}.jpg"
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
        pictures[name] = data
    return pictures


def read(path):
    with open(path, "rb") as data:
        return data.read()


def proxy_config(example, stats, backends):
    """The example with a global section for a test (log to standard error, a stats socket, no
    chroot, user or daemon) and the `server` lines of each backend given as {backend: [(name,
    address:port)]}, each with the options of the example's first `server` line there (its checks,
    the PROXY protocol); everything else as the example has it."""
    sections = re.split(r"^(?=\S)", example, flags=re.M)
    out = [f"global\n    maxconn 2000\n    log stderr format short local0 info\n"
           f"    stats socket {stats} mode 600 level admin\n\n"]
    for section in sections:
        header = section.split("\n", 1)[0].strip()
        if not header or header.startswith("#") or header == "global":
            if header.startswith("#"):
                out.append(section)
            continue
        lines = [line for line in section.split("\n") if not line.strip().startswith("server ")]
        example_servers = [line.split() for line in section.split("\n")
                           if line.strip().startswith("server ")]
        options = " ".join(example_servers[0][3:]) if example_servers else "check"
        kind, _, name = header.partition(" ")
        if kind == "backend":
            servers = [f"    server {n} {a} {options}" for n, a in backends[name]]
            while lines and not lines[-1].strip():
                lines.pop()
            lines += servers + [""]
        out.append("\n".join(lines) + "\n")
    return "".join(out)


class ClusterTest(hosts.NamespacesTestCase):
    def make_namespaces(self):
        return lan.Lan(("proxy", "client", "visitor") + HOSTS)

    def setUp(self):
        super().setUp()
        self.lan = self.net
        self.work = tempfile.mkdtemp(prefix="cluster-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.servers = {}
        self.folders = {}
        self.stats = os.path.join(self.work, "haproxy.sock")

    # --- the machines ---------------------------------------------------------------------

    def publish(self, pictures):
        """Gives every host its own copy of the pictures and of the check's file."""
        for host in HOSTS:
            folder = os.path.join(self.work, host, "Images")
            os.makedirs(folder)
            for name, data in pictures.items():
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(data)
            with open(os.path.join(folder, HEALTH), "w", encoding="ascii") as out:
                out.write("ok\n")
            self.folders[host] = folder

    def serve(self, host):
        self.servers[host] = self.lan[host].spawn(
            [PICSERVERD, "--images", self.folders[host], "--no-announce"], "picserverd")
        return self.servers[host]

    def start_gallery(self, host, server="127.0.0.1:5050", extra=()):
        """picgallery on the host, in front of `server`, trusting the proxy's PROXY headers."""
        return self.lan[host].spawn(
            [PICGALLERY, "--listen", "0.0.0.0:8080", "--server", server, "--no-announce",
             "--trusted-proxy", self.lan["proxy"].address, *extra], "picgallery")

    def start_proxy(self, galleries=()):
        backends = {
            "picserverd": [(h, f"{self.lan[h].address}:5050") for h in HOSTS],
            "picgallery": [(h, f"{self.lan[h].address}:8080") for h in galleries],
        }
        with open(EXAMPLE, encoding="utf-8") as example:
            config = proxy_config(example.read(), self.stats, backends)
        path = os.path.join(self.work, "haproxy.cfg")
        with open(path, "w", encoding="utf-8") as out:
            out.write(config)
        checked = subprocess.run(["haproxy", "-c", "-q", "-f", path], capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.proxy = self.lan["proxy"].spawn(["haproxy", "-db", "-f", path], "haproxy")
        self.wait_for_pool("picserverd", set(HOSTS))
        if galleries:
            self.wait_for_pool("picgallery", set(galleries))

    def pool(self, backend):
        """The servers of the backend that the proxy counts as up."""
        with socket.socket(socket.AF_UNIX) as stats:
            stats.settimeout(2)
            stats.connect(self.stats)
            stats.sendall(b"show stat\n")
            text = b""
            while chunk := stats.recv(65536):
                text += chunk
        rows = csv.DictReader(io.StringIO(text.decode().lstrip("# ")))
        return {row["svname"] for row in rows
                if row["pxname"] == backend and row["svname"] not in ("FRONTEND", "BACKEND")
                and row["status"].startswith("UP")}

    def wait_for_pool(self, backend, expected, timeout=POOL_CHANGE):
        def matches():
            try:
                return self.pool(backend) == expected
            except OSError:
                return False  # the proxy is not yet listening on its socket
        hosts.wait_for(matches, f"the pool of {backend} to be {sorted(expected)} "
                                f"(it is {sorted(self.pool_or_nothing(backend))})", timeout)

    def pool_or_nothing(self, backend):
        try:
            return self.pool(backend)
        except OSError:
            return set()

    # --- what the hosts did and what the client got ---------------------------------------

    def served(self, host):
        """The pictures the host's picserverd has sent, the checks' file aside."""
        return [line for line in self.servers[host].lines()
                if not line.upper().endswith(HEALTH.upper())]

    def served_count(self):
        return sum(len(self.served(h)) for h in self.servers)

    def mirror(self, into):
        """Starts picclient mirror on the client machine, through the proxy."""
        return self.lan["client"].spawn(
            [PICCLIENT, "--server", f"{self.lan['proxy'].address}:5050", "--retries", "3",
             "--timeout", CLIENT_TIMEOUT, "mirror", into], "mirror")

    def assert_mirrored(self, process, folder, pictures, timeout=90):
        try:
            code = process.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the mirror did not end within {timeout} s")
        self.assertEqual(code, 0, process.errors()[-3000:])
        got = sorted(os.listdir(folder))
        self.assertEqual(got, sorted(pictures))
        wrong = [n for n in got if read(os.path.join(folder, n)) != pictures[n]]
        self.assertEqual(wrong, [], "pictures whose bytes differ")

    def mirror_with(self, pictures, trouble, after=PICTURES // 3, clients=1):
        """Mirrors every picture through the proxy, `clients` mirrors at once; once `after`
        pictures were sent, calls trouble(); checks that every picture arrived whole."""
        start = self.served_count()
        mirrors = []
        for _ in range(clients):
            into = os.path.join(self.work, f"mirror-{random.randrange(1 << 30)}")
            mirrors.append((self.mirror(into), into))
        hosts.wait_for(lambda: self.served_count() - start >= after
                       or not all(p.running() for p, _ in mirrors),
                       f"{after} pictures sent", 30)
        self.assertTrue(all(p.running() for p, _ in mirrors),
                        "a mirror ended before the trouble began")
        trouble()
        for process, into in mirrors:
            self.assert_mirrored(process, into, pictures)

    def assert_serves_again(self, host, pictures):
        """A further mirror through the proxy gives the host a share of the requests."""
        before = len(self.served(host))
        self.mirror_with(pictures, lambda: None, after=0)
        self.assertGreater(len(self.served(host)) - before, PICTURES // 10,
                           f"{host} got (almost) nothing of the second mirror")

    def exchange(self, machine, host, port, request):
        """Sends the request from the machine on a connection of its own; returns what
        RAW_EXCHANGE prints: the answer's status and whether the connection ended."""
        done = self.lan[machine].run(["/usr/bin/python3", "-c", RAW_EXCHANGE, host, str(port),
                                      request.encode().hex()], timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def get(self, machine, target):
        """A GET of the gallery through the proxy from the machine, on a connection of its own."""
        return self.exchange(machine, self.lan["proxy"].address, 8080,
                             f"GET {target} HTTP/1.1\r\nHost: gallery\r\nConnection: close\r\n\r\n")

    def logged(self, gallery, text):
        """The gallery's access log line that holds text, once it is written."""
        return hosts.wait_for(
            lambda: next((line for line in gallery.errors().splitlines() if text in line), None),
            f"the gallery's log line of {text!r}", 10)

    # --- the cases ------------------------------------------------------------------------

    def test_requests_spread_over_the_hosts(self):
        pictures = make_pictures(os.path.join(self.work, "source"), PICTURES, 1)
        self.publish(pictures)
        for host in HOSTS:
            self.serve(host)
        self.start_proxy()
        self.mirror_with(pictures, lambda: None, after=0)
        counts = {h: len(self.served(h)) for h in HOSTS}
        self.assertEqual(sum(counts.values()), PICTURES, counts)
        for host, count in counts.items():
            self.assertGreater(count, PICTURES // 5, f"the share of {host}: {counts}")

    def test_switched_off_host_leaves_the_pool_and_returns_when_restarted(self):
        pictures = make_pictures(os.path.join(self.work, "source"), PICTURES, 2)
        self.publish(pictures)
        for host in HOSTS:
            self.serve(host)
        self.start_proxy()

        def switch_off():
            self.assertEqual(self.servers["host1"].stop(signal.SIGTERM, timeout=10), 0)

        # Several clients at once, so that the host is in the middle of requests when it stops.
        self.mirror_with(pictures, switch_off, clients=4)
        self.wait_for_pool("picserverd", {"host2", "host3"})
        self.serve("host1")
        self.wait_for_pool("picserverd", set(HOSTS))
        self.assert_serves_again("host1", pictures)

    def test_switched_off_host_finishes_the_picture_it_is_sending(self):
        # A slow client (at most 12 MB/s) of a 24 MB picture, more than the socket buffers on the
        # way hold: the host serving it is switched off in the middle of the transfer, and the
        # client still gets every byte.
        pictures = make_pictures(os.path.join(self.work, "source"), 3, 5)
        big = random.Random(5).randbytes(24 << 20)
        pictures["big.jpg"] = big
        self.publish(pictures)
        for host in HOSTS:
            self.serve(host)
        self.start_proxy()
        received = os.path.join(self.work, "received")
        reader = self.lan["client"].spawn(
            ["/usr/bin/python3", "-c", SLOW_READER, self.lan["proxy"].address, received],
            "slow-reader")
        sender = hosts.wait_for(
            lambda: next((h for h in HOSTS if any(line.upper().endswith("BIG.JPG")
                                                   for line in self.served(h))), None),
            "the host that sends the big picture", 10)
        time.sleep(0.3)
        self.assertTrue(reader.running(), "the transfer ended before the switch-off")
        self.assertEqual(self.servers[sender].stop(signal.SIGTERM, timeout=10), 0)
        self.assertEqual(reader.popen.wait(20), 0, reader.errors())
        self.assertEqual(len(read(received)), len(big))
        self.assertTrue(read(received) == big, "the bytes differ")

    def test_frozen_host_leaves_the_pool_and_returns_when_continued(self):
        pictures = make_pictures(os.path.join(self.work, "source"), PICTURES, 3)
        self.publish(pictures)
        for host in HOSTS:
            self.serve(host)
        self.start_proxy()
        frozen = self.servers["host2"]

        def freeze():
            frozen.popen.send_signal(signal.SIGSTOP)

        self.mirror_with(pictures, freeze, clients=4)
        self.wait_for_pool("picserverd", {"host1", "host3"})
        frozen.popen.send_signal(signal.SIGCONT)
        self.wait_for_pool("picserverd", set(HOSTS))
        self.assert_serves_again("host2", pictures)

    def test_host_whose_folder_vanished_leaves_the_pool(self):
        pictures = make_pictures(os.path.join(self.work, "source"), 50, 4)
        self.publish(pictures)
        for host in HOSTS:
            self.serve(host)
        self.start_proxy()
        folder = self.folders["host3"]
        os.rename(folder, folder + ".away")
        self.wait_for_pool("picserverd", {"host1", "host2"})
        into = os.path.join(self.work, "mirror")
        self.assert_mirrored(self.mirror(into), into, pictures)
        os.rename(folder + ".away", folder)
        self.wait_for_pool("picserverd", set(HOSTS))

    def test_gallery_loads_with_one_instance_killed(self):
        from PIL import Image  # python3-pil
        pictures = {}
        for i, colour in enumerate(["red", "green", "blue", "orange", "purple", "teal"]):
            data = io.BytesIO()
            Image.new("RGB", (400, 300), colour).save(data, "JPEG")
            pictures[f"{colour}.jpg"] = data.getvalue()
        self.publish(pictures)
        galleries = {}
        for host in ("host1", "host2"):
            self.serve(host)
            galleries[host] = self.start_gallery(host)
        self.serve("host3")
        self.start_proxy(galleries=("host1", "host2"))

        # Killed outright, and the page asked for at once: before the proxy's checks notice,
        # the requests it sends to the dead instance are refused and sent to the other one.
        galleries["host1"].stop(signal.SIGKILL)
        browsed = subprocess.run(
            self.lan["client"].command(
                ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "browse.py"),
                 f"http://{self.lan['proxy'].address}:8080/", self.work]),
            capture_output=True, text=True, timeout=60, env=hosts.HOST_ENV)
        self.assertEqual(browsed.returncode, 0, browsed.stdout + browsed.stderr)
        page = json.loads(browsed.stdout)
        self.assertEqual(sorted(page["names"]), sorted(pictures))
        self.assertEqual(len(page["thumbnails"]), len(pictures), page)
        for thumbnail in page["thumbnails"]:
            self.assertTrue(thumbnail["loaded"], thumbnail)
            self.assertEqual(thumbnail["type"], "image/jpeg", thumbnail)
        self.assertEqual(page["errors"], [])
        self.wait_for_pool("picgallery", {"host2"})

    def test_gallery_sees_each_visitor_through_the_proxy(self):
        self.publish(make_pictures(os.path.join(self.work, "source"), 3, 6))
        for host in HOSTS:
            self.serve(host)
        gallery = self.start_gallery("host1")
        # The proxy's checks reach the gallery with a LOCAL header: the pool fills.
        self.start_proxy(galleries=("host1",))
        for machine in ("client", "visitor"):
            got = self.get(machine, f"/api/pictures?from={machine}")
            self.assertEqual(got["status"], "200", got)
        for machine in ("client", "visitor"):
            line = self.logged(gallery, f"?from={machine} ")
            self.assertIn(f" {self.lan[machine].address} ", line)

        gallery_address = self.lan["host1"].address
        # A connection from the proxy's address that does not begin with a PROXY header: 400 and
        # the end, for a direct connection to the gallery.
        got = self.exchange("proxy", gallery_address, 8080,
                            "GET /api/pictures HTTP/1.1\r\nHost: gallery\r\n\r\n")
        self.assertEqual(got, {"status": "400", "ended": True})
        # A visitor that writes a PROXY header of its own straight to the gallery is not trusted:
        # a bad request, and the address it claims is nowhere.
        got = self.exchange("client", gallery_address, 8080,
                            "PROXY TCP4 203.0.113.9 10.0.0.1 40000 8080\r\n"
                            "GET /api/pictures HTTP/1.1\r\nHost: gallery\r\n\r\n")
        self.assertEqual(got, {"status": "400", "ended": True})
        self.assertNotIn("203.0.113.9", gallery.errors())

    def test_one_visitor_beyond_the_connection_bound_leaves_the_other_answered(self):
        # The gallery's picture server lists slow.jpg and never sends it: each of the first
        # visitor's requests for it holds one of the gallery's connections while it waits (up to
        # the gallery's --timeout, 25 s), as a visitor who asks for more than the server gives
        # does.  The visitor opens more such requests than the gallery's bound for one address.
        self.publish(make_pictures(os.path.join(self.work, "source"), 3, 7))
        for host in HOSTS:
            self.serve(host)
        stuck = self.lan["host1"].spawn(["/usr/bin/python3", "-c", STUCK_SERVER, "5051", "60"],
                                        "stuck-server")
        hosts.wait_for(lambda: "listening" in stuck.output(), "the stuck picture server")
        gallery = self.start_gallery("host1", server="127.0.0.1:5051", extra=("--timeout", "25"))
        self.start_proxy(galleries=("host1",))
        got = self.get("client", "/static/icon.svg?first")
        self.assertEqual(got["status"], "200", got)

        beyond = 76
        flood = self.lan["client"].spawn(
            ["/usr/bin/python3", "-c", FLOOD, self.lan["proxy"].address,
             str(GALLERY_PER_ADDRESS + beyond), str(beyond), "/pictures/slow.jpg"], "flood")
        report = hosts.wait_for(lambda: flood.output().strip() or not flood.running(),
                                "the flood's report", 60)
        self.assertTrue(flood.running(), flood.errors())
        result = json.loads(report)
        # Within the bound the requests wait; beyond it the gallery closed each connection at
        # once, and the proxy, having tried again (retry-on empty-response), answered 502.
        self.assertEqual(result, {"answered": {"502": beyond}, "pending": GALLERY_PER_ADDRESS})

        # Meanwhile the other visitor is answered, its picture list too; the first is not.
        for target in ("/static/icon.svg?other", "/api/pictures?other"):
            got = self.get("visitor", target)
            self.assertEqual(got["status"], "200", got)
        got = self.get("client", "/static/icon.svg?again")
        self.assertEqual(got["status"], "502", got)
        self.assertTrue(flood.running(), "the flood's connections ended early")
        self.assertIn(f" {self.lan['client'].address} ", self.logged(gallery, "?first "))
        self.assertIn(f" {self.lan['visitor'].address} ", self.logged(gallery, "?other "))


def main():
    global PICSERVERD, PICCLIENT, PICGALLERY, EXAMPLE
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    PICSERVERD, PICCLIENT, PICGALLERY, EXAMPLE = sys.argv[1:5]
    hosts.run_tests(sys.argv[5:], 240, tools=lan.TOOLS)


if __name__ == "__main__":
    main()
