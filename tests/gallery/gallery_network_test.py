"""picgallery on a network with DNS-SD: two hosts made of network namespaces, each with its own
D-Bus and avahi-daemon (tests/discovery/hosts.py).  picserverd on host a announces itself as
"Pictures on hosta"; picgallery on host b shows it by that name, is announced itself as
"Picture gallery on hostb" (_http._tcp, path=/), and says so; a name that is not announced gets
a 502 page that says it was not found.  A private gallery (--private) is announced only with
--announce, and its records and name hold no key.

    gallery_network_test.py --gallery PICGALLERY --server PICSERVERD --probe DISCOVERY_PROBE

Exits with 77 (skipped) and says why when the namespaces cannot be made here.
"""

import argparse
import os
import re
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
import hosts  # noqa: E402

ARGS = None
PICTURE_PORT = 5050
GALLERY_PORT = 8080


class NetworkCase(hosts.HostsTestCase):
    """Two hosts, and a folder of two pictures for a picture server."""

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="gallery-network-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        for name in ("one.jpg", "two.jpg"):
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(b"\xff\xd8 not much of a picture " + name.encode())

    def serve_pictures(self, announced=False):
        """picserverd on host a, serving the folder on PICTURE_PORT; with announced, once it says
        it is announced."""
        server = self.net.a.spawn([ARGS.server, "--images", self.folder, "--port",
                                   str(PICTURE_PORT)], "picserverd")
        if announced:
            hosts.wait_for(lambda: 'announced as "Pictures on hosta"' in server.errors(),
                           "the picture server's announcement")

    def fetch(self, host, path):
        """Status line and body of a page of the gallery on the host, asked on the host."""
        done = host.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}",
                         f"http://127.0.0.1:{GALLERY_PORT}{path}"])
        body, _, status = done.stdout.rpartition("\n")
        return int(status or 0), body


class GalleryOnTheNetwork(NetworkCase):
    def test_the_gallery_shows_a_server_by_its_name_and_is_announced(self):
        self.net.start_daemons()
        a, b = self.net.a, self.net.b
        self.serve_pictures(announced=True)
        gallery = b.spawn([ARGS.gallery, "--listen", f"0.0.0.0:{GALLERY_PORT}",
                           "--server", "Pictures on hosta"], "picgallery")
        hosts.wait_for(lambda: "announced as" in gallery.errors(), "the gallery's announcement")
        log = gallery.errors()
        self.assertIn('picgallery: announced as "Picture gallery on hostb" (_http._tcp, port '
                      f'{GALLERY_PORT})', log)
        self.assertIn(f"from other machines: http://{b.address}:{GALLERY_PORT}/", log)
        self.assertIn(f"from other machines: http://hostb.local:{GALLERY_PORT}/", log)

        status, page = self.fetch(b, "/")
        self.assertEqual(status, 200, page)
        self.assertIn("2 pictures</span> on <span class=\"server\">Pictures on hosta", page)
        for name in ("one.jpg", "two.jpg"):
            self.assertIn(f'<span class="name">{name}</span>', page)
        picture = b.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                         f"http://127.0.0.1:{GALLERY_PORT}/pictures/two.jpg"])
        self.assertEqual(picture.stdout, "200 %d" % os.path.getsize(
            os.path.join(self.folder, "two.jpg")))

        found = a.run([ARGS.probe, "browse", "_http._tcp", "1.5"])
        self.assertEqual(found.stdout.splitlines(),
                         ["\t".join(["Picture gallery on hostb", "hostb.local", b.address,
                                     str(GALLERY_PORT), "path=/"])])

    def test_a_server_given_by_its_address_is_named_by_its_announced_name(self):
        self.net.start_daemons()
        a, b = self.net.a, self.net.b
        self.serve_pictures(announced=True)
        # Beside it, as its own address says it; on the other host, by its address on the network.
        a.spawn([ARGS.gallery, "--listen", f"0.0.0.0:{GALLERY_PORT}", "--no-announce"],
                "picgallery-beside")
        b.spawn([ARGS.gallery, "--listen", f"0.0.0.0:{GALLERY_PORT}", "--no-announce",
                 "--server", f"{a.address}:{PICTURE_PORT}"], "picgallery-elsewhere")
        for gallery in (a, b):
            with self.subTest(gallery=gallery.name):
                url = f"http://{gallery.address}:{GALLERY_PORT}/"
                hosts.wait_for(lambda: "<title>Pictures on hosta</title>" in b.run(
                    ["curl", "-s", url]).stdout, "the announced name in the page of " + url)
                page = b.run(["curl", "-s", url]).stdout
                self.assertIn('on <span class="server">Pictures on hosta</span>', page)
                self.assertNotIn("127.0.0.1", page)

    def test_a_server_on_loopback_is_named_by_the_host_to_other_machines(self):
        # No daemon on host a: the picture server beside the gallery is not announced.
        self.net.start_daemons(avahi=(False, True))
        a, b = self.net.a, self.net.b
        self.serve_pictures()
        gallery = a.spawn([ARGS.gallery, "--listen", f"0.0.0.0:{GALLERY_PORT}"], "picgallery")
        hosts.wait_for(lambda: "from other machines" in gallery.errors(), "the gallery to listen")
        status, beside = self.fetch(a, "/")
        self.assertEqual(status, 200, beside)
        self.assertIn(f"<title>Pictures on 127.0.0.1:{PICTURE_PORT}</title>", beside)
        elsewhere = b.run(["curl", "-s", f"http://{a.address}:{GALLERY_PORT}/"]).stdout
        self.assertIn(f"<title>Pictures on hosta:{PICTURE_PORT}</title>", elsewhere)
        self.assertNotIn("127.0.0.1", elsewhere)

    def test_a_name_that_is_not_announced_gets_a_page_that_says_so(self):
        self.net.start_daemons()
        gallery = self.net.b.spawn([ARGS.gallery, "--listen", f"127.0.0.1:{GALLERY_PORT}",
                                    "--server", "Pictures on nowhere", "--timeout", "2"],
                                   "picgallery")
        hosts.wait_for(lambda: "picgallery: the pictures of" in gallery.errors(),
                       "the gallery to listen")
        status, page = self.fetch(self.net.b, "/")
        self.assertEqual(status, 502, page)
        self.assertIn("Pictures on nowhere", page)
        self.assertTrue(re.search(r"no service named .*Pictures on nowhere.* was found", page),
                        page)


class PrivateGalleryOnTheNetwork(NetworkCase):
    def test_a_private_gallery_is_announced_with_announce_alone_and_without_its_key(self):
        self.net.start_daemons()
        a, b = self.net.a, self.net.b
        self.serve_pictures()
        state = tempfile.mkdtemp(dir=self.folder)
        private = ["env", "XDG_STATE_HOME=" + state, ARGS.gallery, "--private",
                   "--server", f"{a.address}:{PICTURE_PORT}"]
        quiet = b.spawn(private + ["--listen", f"0.0.0.0:{GALLERY_PORT}"], "picgallery-quiet")
        hosts.wait_for(lambda: "private: only visitors" in quiet.errors(),
                       "the first private gallery to serve")
        announced = b.spawn(private + ["--listen", f"0.0.0.0:{GALLERY_PORT + 1}", "--announce"],
                            "picgallery-announced")
        hosts.wait_for(lambda: "announced as" in announced.errors(),
                       "the announcement of the gallery with --announce")
        with open(os.path.join(state, "picgallery", "key")) as kept:
            key = kept.read().strip()

        # One instance: the one with --announce, under the usual name, its TXT as always.
        found = a.run([ARGS.probe, "browse", "_http._tcp", "1.5"])
        self.assertEqual(found.stdout.splitlines(),
                         ["\t".join(["Picture gallery on hostb", "hostb.local", b.address,
                                      str(GALLERY_PORT + 1), "path=/"])])
        resolved = a.run([ARGS.probe, "resolve", "Picture gallery on hostb", "_http._tcp", "1.5"])
        self.assertEqual(resolved.returncode, 0, resolved.stderr)
        for record in (found.stdout, resolved.stdout):
            self.assertNotIn(key, record)
        self.assertNotIn("announced", quiet.errors())
        self.assertIn('picgallery: announced as "Picture gallery on hostb" (_http._tcp, port '
                      f'{GALLERY_PORT + 1})', announced.errors())
        # Their standard error is no terminal: neither names the key.
        for gallery in (quiet, announced):
            self.assertNotIn(key, gallery.errors())
        self.assertIn(f"from other machines: http://hostb.local:{GALLERY_PORT + 1}/\n",
                      announced.errors())

        # From the other host: the private page without the key, the gallery with it.
        for port in (GALLERY_PORT, GALLERY_PORT + 1):
            url = f"http://{b.address}:{port}/"
            refused = a.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url])
            self.assertEqual(refused.stdout, "401")
            shown = a.run(["curl", "-s", "-L", "-b", "", "-w", "\n%{http_code}",
                           url + "?key=" + key])
            self.assertTrue(shown.stdout.endswith("\n200"), shown.stdout[-300:])
            self.assertIn("2 pictures", shown.stdout)


class GalleryWithoutAvahi(NetworkCase):
    def test_it_serves_says_so_once_and_is_announced_when_the_daemon_starts(self):
        # Host b has a system D-Bus but no avahi-daemon at first.
        self.net.start_daemons(avahi=(True, False))
        a, b = self.net.a, self.net.b
        self.serve_pictures()
        gallery = b.spawn([ARGS.gallery, "--listen", f"0.0.0.0:{GALLERY_PORT}", "--server",
                           f"{a.address}:{PICTURE_PORT}"], "picgallery")
        hosts.wait_for(lambda: "not announced" in gallery.errors(), "the gallery's report")
        status, page = self.fetch(b, "/")
        self.assertEqual(status, 200, page)
        self.assertEqual(gallery.errors().count("not announced"), 1)

        b.start_avahi()
        b.wait_for_avahi()
        hosts.wait_for(lambda: "announced as" in gallery.errors().replace("not announced", ""),
                       "the gallery's announcement once the daemon runs")
        self.assertEqual(gallery.errors().count("not announced"), 1)
        found = a.run([ARGS.probe, "browse", "_http._tcp", "1.5"])
        self.assertEqual([line.split("\t")[0] for line in found.stdout.splitlines()],
                         ["Picture gallery on hostb"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    ARGS, rest = parser.parse_known_args()
    hosts.run_tests(rest, 170)

if __name__ == "__main__":
    main()
