"""picserverd's announcement and picclient's lookups (discover, --server NAME) against real Avahi
daemons on two hosts made of network namespaces (hosts.py).

    programs_test.py PICSERVERD PICCLIENT [TEST_NAME…]

Exits with 77 (skipped) and says why when the namespaces cannot be made here."""

import json
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts  # noqa: E402

PICSERVERD = None  # the paths of the programs, from the command line
PICCLIENT = None
TYPE = "_picserver._tcp"
PICTURES = {"a.jpg": b"\xff\xd8\xff\xe0first\xff\xd9", "b.jpg": b"\xff\xd8\xff\xe0second\xff\xd9"}


def announced(name, port):
    return f'picserverd: announced as "{name}" ({TYPE}, port {port})'


class ProgramsTest(hosts.HostsTestCase):
    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory(prefix="pictures-")
        self.addCleanup(folder.cleanup)
        self.images = folder.name
        for name, data in PICTURES.items():
            with open(os.path.join(self.images, name), "wb") as out:
                out.write(data)

    def serve(self, host, port, *args):
        """Starts picserverd on the host; at the end of the test it must end cleanly (exit code
        0, no sanitizer report) on SIGTERM."""
        server = host.spawn([PICSERVERD, "--images", self.images, "--port", str(port), *args],
                            f"picserverd-{port}")
        self.addCleanup(self.check_clean_end, server)
        return server

    def check_clean_end(self, server):
        code = server.stop(signal.SIGTERM)
        self.assertEqual(code, 0, server.errors())
        self.assertNotIn("Sanitizer", server.errors())

    def wait_for_report(self, server, line):
        hosts.wait_for(lambda: line in server.errors().splitlines(), f"the report '{line}'")

    def client(self, host, *args, timeout=hosts.WAIT + 5):
        return host.run([PICCLIENT, *args], timeout=timeout)

    def discover(self, host, *args, seconds=1.5):
        """The servers picclient discover lists, as lists of NAME, HOST, ADDRESS and PORT."""
        done = self.client(host, "discover", "--timeout", str(seconds), *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split("\t") for line in done.stdout.splitlines()]

    def test_announced_servers_are_discovered_used_by_name_and_withdrawn(self):
        a, b = self.net.a, self.net.b
        self.net.start_daemons()
        first = self.serve(a, 5050)
        self.wait_for_report(first, announced("Pictures on hosta", 5050))
        # A second server of the same default name takes the alternative and says so.
        second = self.serve(a, 5051)
        self.wait_for_report(second, announced("Pictures on hosta #2", 5051))
        self.assertEqual(second.errors().splitlines(), [
            'picserverd: the name "Pictures on hosta" is taken on the network; trying '
            '"Pictures on hosta #2"',
            announced("Pictures on hosta #2", 5051)])
        self.assertEqual(first.errors().splitlines(), [announced("Pictures on hosta", 5050)])

        self.assertEqual(self.discover(b), [
            ["Pictures on hosta", "hosta.local", a.address, "5050"],
            ["Pictures on hosta #2", "hosta.local", a.address, "5051"]])
        listed = self.client(b, "discover", "--json", "--timeout", "1.5")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(json.loads(listed.stdout), [
            {"name": "Pictures on hosta", "host": "hosta.local", "address": a.address,
             "port": 5050},
            {"name": "Pictures on hosta #2", "host": "hosta.local", "address": a.address,
             "port": 5051}])

        # The name in place of an address, from the other host and from the announcing one.
        for host in (b, a):
            listing = self.client(host, "--server", "Pictures on hosta", "list")
            self.assertEqual(listing.returncode, 0, listing.stderr)
            self.assertEqual(sorted(listing.stdout.splitlines()), sorted(PICTURES))
        folder = tempfile.mkdtemp(dir=self.net.folder)
        mirrored = self.client(b, "--server", "Pictures on hosta #2", "mirror", folder)
        self.assertEqual(mirrored.returncode, 0, mirrored.stderr)
        for name, data in PICTURES.items():
            with open(os.path.join(folder, name), "rb") as picture:
                self.assertEqual(picture.read(), data)

        missing = self.client(b, "--server", "No such name", "--timeout", "1", "list")
        self.assertEqual(missing.returncode, 5, missing.stderr)
        self.assertEqual(missing.stdout, "")
        self.assertEqual(missing.stderr,
                         'picclient: no picture server named "No such name" was found on the '
                         'network\n')

        # SIGTERM withdraws the first; the second stays.
        self.assertEqual(first.stop(signal.SIGTERM), 0, first.errors())
        hosts.wait_for(lambda: [found[0] for found in self.discover(b)] ==
                       ["Pictures on hosta #2"], "the withdrawn server to leave the discover of b")
        gone = self.client(b, "--server", "Pictures on hosta", "--timeout", "1", "list")
        self.assertEqual(gone.returncode, 5, gone.stderr)

    def test_server_without_avahi_serves_and_announces_once_the_daemon_starts(self):
        a, b = self.net.a, self.net.b
        for name in ("x" * 64, "tab\there"):  # refused as DNS-SD instance names
            done = a.run([PICSERVERD, "--images", self.images, "--name", name])
            self.assertEqual(done.returncode, 2, done.stderr)
            problem, usage = done.stderr.splitlines()
            self.assertTrue(problem.startswith(f"picserverd: --name: '{name}' "), problem)
            self.assertTrue(usage.startswith("usage: picserverd ["), usage)

        # Host a has its system D-Bus but no avahi-daemon at first.
        self.net.start_daemons(avahi=(False, True))
        server = self.serve(a, 5050, "--name", "Bilder auf hosta")
        not_running = ("picserverd: not announced: the Avahi daemon is not running (it is "
                       "announced as soon as the daemon starts)")
        self.wait_for_report(server, not_running)
        for host in (b, a):
            listing = self.client(host, "--host", a.address, "list")
            self.assertEqual(listing.returncode, 0, listing.stderr)
            self.assertEqual(sorted(listing.stdout.splitlines()), sorted(PICTURES))
        nothing = self.client(b, "discover", "--timeout", "1")
        self.assertEqual((nothing.returncode, nothing.stdout), (0, ""), nothing.stderr)
        self.assertEqual(nothing.stderr,
                         "picclient: no picture server was found on the network\n")
        no_daemon = self.client(a, "--server", "Bilder auf hosta", "--timeout", "1", "list")
        self.assertEqual(no_daemon.returncode, 5, no_daemon.stderr)
        self.assertIn("the Avahi daemon is not running", no_daemon.stderr)

        a.start_avahi()
        a.wait_for_avahi()
        self.wait_for_report(server, announced("Bilder auf hosta", 5050))
        self.assertEqual(server.errors().splitlines(),
                         [not_running, announced("Bilder auf hosta", 5050)])
        self.assertEqual(self.discover(b), [["Bilder auf hosta", "hosta.local", a.address, "5050"]])


def main():
    global PICSERVERD, PICCLIENT
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PICSERVERD = os.path.abspath(sys.argv[1])
    PICCLIENT = os.path.abspath(sys.argv[2])
    hosts.run_tests(sys.argv[3:], 140)


if __name__ == "__main__":
    main()
