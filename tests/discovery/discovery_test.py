"""The discovery library against real Avahi daemons on two hosts made of network namespaces
(hosts.py), through discovery_probe run inside them.

    discovery_test.py PROBE [TEST_NAME…]

Exits with 77 (skipped) and says why when the namespaces cannot be made here."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosts  # noqa: E402

PROBE = None  # the path of discovery_probe, from the command line
TYPE = "_picserver._tcp"
NOT_RUNNING = "not announced: the Avahi daemon is not running"


def announced(name, port, type_=TYPE):
    return f'announced as "{name}" ({type_}, port {port})'


class DiscoveryTest(hosts.HostsTestCase):
    def setUp(self):
        super().setUp()

    def announce(self, host, name, port, *txt, type_=TYPE):
        """Starts an announcer; at the end of the test it must still run, and end cleanly (exit
        code 0, no sanitizer report) on SIGTERM."""
        announcer = host.spawn([PROBE, "announce", type_, name, str(port), *txt], "announce")
        self.addCleanup(self.check_clean_end, announcer)
        return announcer

    def check_clean_end(self, announcer):
        if not announcer.running():
            self.assertEqual(announcer.popen.returncode, 0, announcer.errors())
            return
        self.assertEqual(announcer.stop(signal.SIGTERM), 0, announcer.errors())
        self.assertEqual(announcer.lines()[-1], "withdrawn")

    def wait_for_report(self, announcer, text):
        hosts.wait_for(lambda: text in announcer.lines(), f"the report '{text}'")

    def browse(self, host, seconds=1.5, type_=TYPE):
        """The instances found, as lists of NAME, HOST, ADDRESS, PORT and TXT records."""
        done = host.run([PROBE, "browse", type_, str(seconds)])
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split("\t") for line in done.stdout.splitlines()]

    def resolve(self, host, name, seconds=3, type_=TYPE):
        return host.run([PROBE, "resolve", name, type_, str(seconds)])

    def test_announcement_on_a_is_browsed_and_resolved_from_b(self):
        self.net.start_daemons()
        name = self.net.a.run([PROBE, "default-name", "Pictures"]).stdout.strip()
        self.assertEqual(name, "Pictures on hosta")
        announcer = self.announce(self.net.a, name, 5050, "path=/", "version=1")
        self.wait_for_report(announcer, announced("Pictures on hosta", 5050))
        other = self.announce(self.net.a, "Galerie na hostě", 8080, "path=/", type_="_http._tcp")
        self.wait_for_report(other, announced("Galerie na hostě", 8080, "_http._tcp"))

        expected = ["Pictures on hosta", "hosta.local", self.net.a.address, "5050", "path=/",
                    "version=1"]
        self.assertEqual(self.browse(self.net.b), [expected])
        self.assertEqual(self.browse(self.net.b, type_="_http._tcp"),
                         [["Galerie na hostě", "hosta.local", self.net.a.address, "8080",
                           "path=/"]])
        resolved = self.resolve(self.net.b, "Pictures on hosta")
        self.assertEqual(resolved.returncode, 0, resolved.stderr)
        self.assertEqual(resolved.stdout.splitlines(), ["\t".join(expected)])
        # The announcing host finds its own service too.
        resolved = self.resolve(self.net.a, "Pictures on hosta")
        self.assertEqual(resolved.stdout.splitlines(), ["\t".join(expected)])

        missing = self.resolve(self.net.b, "Nobody", seconds=1.5)
        self.assertEqual(missing.returncode, 1)
        self.assertIn('no service named "Nobody" was found on the network', missing.stderr)
        self.assertEqual(announcer.lines(), [announced("Pictures on hosta", 5050)])

    def test_sigterm_withdraws_the_announcement(self):
        self.net.start_daemons()
        announcer = self.announce(self.net.a, "Pictures", 5050)
        self.wait_for_report(announcer, announced("Pictures", 5050))
        self.assertEqual([found[0] for found in self.browse(self.net.b)], ["Pictures"])

        self.assertEqual(announcer.stop(signal.SIGTERM), 0)
        self.assertEqual(announcer.lines()[-2:], ['withdrawing "Pictures"', "withdrawn"])
        hosts.wait_for(lambda: self.browse(self.net.b, seconds=1.5) == [],
                       "the withdrawn service to leave the browse of b")
        missing = self.resolve(self.net.b, "Pictures", seconds=1.5)
        self.assertEqual(missing.returncode, 1, missing.stdout)

    def test_second_announcer_of_a_name_takes_an_alternative(self):
        self.net.start_daemons()
        first = self.announce(self.net.a, "Pictures", 5050)
        self.wait_for_report(first, announced("Pictures", 5050))
        second = self.announce(self.net.a, "Pictures", 5051)
        self.wait_for_report(second, announced("Pictures #2", 5051))
        self.assertEqual(second.lines(), [
            'the name "Pictures" is taken on the network; trying "Pictures #2"',
            announced("Pictures #2", 5051)])

        found = self.browse(self.net.b)
        self.assertEqual([(f[0], f[3]) for f in found], [("Pictures", "5050"),
                                                         ("Pictures #2", "5051")])
        self.assertEqual(second.stop(), 0)
        self.assertIn('withdrawing "Pictures #2"', second.lines())
        self.assertEqual(first.lines(), [announced("Pictures", 5050)])

    def test_announcer_without_daemon_waits_and_announces_when_it_starts(self):
        # Host a has neither a system D-Bus nor an avahi-daemon at first.
        self.net.start_daemons(avahi=(False, True), dbus=(False, True))
        announcer = self.announce(self.net.a, "Pictures", 5050)
        hosts.wait_for(lambda: announcer.lines(), "the announcer's first report")
        lines = announcer.lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(NOT_RUNNING + " ("), lines)
        for lookup in ([PROBE, "resolve", "Pictures", TYPE, "1"], [PROBE, "browse", TYPE, "1"]):
            missing = self.net.a.run(lookup)
            self.assertEqual(missing.returncode, 2, missing.stderr)
            self.assertIn("the Avahi daemon is not running", missing.stderr)

        # With the D-Bus but still no avahi-daemon: the announcer's next try (it tries every 2 s)
        # waits for the daemon, and tells nothing new.
        self.net.a.start_dbus()
        missing = self.resolve(self.net.a, "Pictures", seconds=1)
        self.assertEqual(missing.returncode, 2, missing.stderr)
        self.assertIn("the Avahi daemon is not running", missing.stderr)
        time.sleep(2.5)
        self.assertTrue(announcer.running())
        self.assertEqual(announcer.lines(), lines)  # told once

        self.net.a.start_avahi()
        self.net.a.wait_for_avahi()
        self.wait_for_report(announcer, announced("Pictures", 5050))
        self.assertEqual(self.browse(self.net.b),
                         [["Pictures", "hosta.local", self.net.a.address, "5050"]])

        # A daemon that goes away and comes back gets the service again.
        self.net.a.stop_avahi()
        hosts.wait_for(lambda: len(announcer.lines()) == 3, "the report of the daemon's end")
        self.assertTrue(announcer.lines()[2].startswith("not announced: "), announcer.lines())
        self.net.a.start_avahi()
        self.net.a.wait_for_avahi()
        hosts.wait_for(lambda: announcer.lines()[-1] == announced("Pictures", 5050),
                       "the announcement after the daemon's restart")
        self.assertTrue(announcer.running())


def main():
    global PROBE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROBE = os.path.abspath(sys.argv[1])
    hosts.run_tests(sys.argv[2:], 110)


if __name__ == "__main__":
    main()
