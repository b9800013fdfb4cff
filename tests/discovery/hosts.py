"""Two "hosts" for the discovery tests: network namespaces joined by a veth pair, each with a
private /run and host name (a holder process in its own mount and UTS namespaces) where a system
D-Bus and an avahi-daemon of its own can run.  Every process is started through nsenter into the
holder's namespaces, remembered, and stopped by its PID at the end; the namespaces are deleted
then, also after a failure."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import sys
import time
import unittest

# Seconds: the bound of every wait for a daemon or a report.  Generous: a wait ends as soon as
# what it waits for happens, and a sanitizer build on a busy machine starts many times slower.
WAIT = 30.0

# The environment of every process of a host: its programs and daemons find the host's own system
# D-Bus at its usual place, whatever address the tests' environment gives the machine's.
HOST_ENV = {key: value for key, value in os.environ.items() if key != "DBUS_SYSTEM_BUS_ADDRESS"}


class Unavailable(Exception):
    """Namespaces or daemons cannot be made here (not root, a tool missing)."""


DAEMON_TOOLS = ("ip", "nsenter", "unshare", "dbus-daemon", "dbus-send", "avahi-daemon")


def check_available(tools=DAEMON_TOOLS):
    """Raises Unavailable with the reason when the hosts cannot be made on this machine."""
    if os.geteuid() != 0:
        raise Unavailable("network namespaces need root")
    for tool in tools:
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is not installed")
    name = f"pdprobe{random.randrange(1 << 30):x}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        raise Unavailable(f"ip netns add fails: {made.stderr.strip()}")
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


def wait_for(predicate, what, timeout=WAIT):
    """Calls predicate until it returns a true value, which is returned; AssertionError after
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"waited {timeout:g} s in vain for {what}")
        time.sleep(0.05)


class Process:
    """A process started in a host; its standard output and error go to files."""

    def __init__(self, popen, out_path, err_path, label):
        self.popen = popen
        self.out_path = out_path
        self.err_path = err_path
        self.label = label

    @property
    def pid(self):
        return self.popen.pid

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as out:
            return out.read()

    def lines(self):
        return self.output().splitlines()

    def errors(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as err:
            return err.read()

    def running(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=3.0):
        """Sends sig and waits for the end (SIGKILL after timeout); returns the exit code.  A
        stopped process is continued first, so that it can act on sig."""
        if self.running():
            self.popen.send_signal(signal.SIGCONT)
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode


class Host:
    def __init__(self, network, name, interface, address):
        self.network = network
        self.name = name  # also the host name, and so avahi's: NAME.local
        self.interface = interface
        self.address = address
        self.namespace = f"{network.prefix}{name}"
        self.holder = None
        self.avahi = None

    def _enter(self):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "-u"]

    def start_holder(self):
        script = ("hostname " + self.name + " && mount -t tmpfs tmpfs /run && "
                  "mkdir -p /run/dbus /run/avahi-daemon && touch /run/holder-ready && "
                  "exec sleep 1000")
        self.holder = self.network.spawn(
            ["ip", "netns", "exec", self.namespace, "unshare", "--mount", "--uts",
             "--propagation", "private", "sh", "-c", script], f"{self.name}-holder")
        wait_for(lambda: os.path.exists(self._private("/run/holder-ready")),
                 f"the private /run of {self.name}")

    def _private(self, path):
        """The path of a file of the host's private mounts, as seen from outside."""
        return f"/proc/{self.holder.pid}/root{path}"

    def spawn(self, args, label):
        return self.network.spawn(self._enter() + list(args), f"{self.name}-{label}")

    def run(self, args, timeout=WAIT + 5):
        return subprocess.run(self._enter() + list(args), capture_output=True, text=True,
                              env=HOST_ENV, timeout=timeout)

    def start_dbus(self):
        self.network.spawn(self._enter() + ["dbus-daemon", "--system", "--nofork"],
                           f"{self.name}-dbus")
        wait_for(lambda: os.path.exists(self._private("/run/dbus/system_bus_socket")),
                 f"the system D-Bus of {self.name}")

    def start_avahi(self):
        config = os.path.join(self.network.folder, f"avahi-{self.name}.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\n"
                      f"allow-interfaces={self.interface}\nenable-dbus=yes\n"
                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        self.avahi = self.spawn(["avahi-daemon", "--no-chroot", "--no-drop-root",
                                 "--no-rlimits", "-f", config], "avahi")

    def wait_for_avahi(self):
        wait_for(self._avahi_running, f"the avahi-daemon of {self.name}")

    def _avahi_running(self):
        if not self.avahi.running():
            raise AssertionError(f"avahi-daemon of {self.name} ended: {self.avahi.errors()}")
        state = self.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi",
                          "/", "org.freedesktop.Avahi.Server.GetState"])
        return "int32 2" in state.stdout  # AVAHI_SERVER_RUNNING

    def stop_avahi(self):
        self.avahi.stop()
        self.avahi = None


class Namespaces:
    """Network namespaces that a subclass's _make() adds (to self.namespaces) and the processes
    started in them (spawn), as a context manager: leaving it stops every process started, by its
    PID, and deletes the namespaces, also after a failure."""

    STOP_WAIT = 3.0  # seconds a process has to end on SIGTERM before it is killed

    def __init__(self, prefix):
        self.prefix = f"{prefix}{random.randrange(1 << 24):06x}"
        self.subnet = random.randrange(1, 255)
        self.processes = []
        self.namespaces = []
        self.folder = None

    def __enter__(self):
        try:
            self.folder = tempfile.mkdtemp(prefix="namespaces-")
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _make(self):
        raise NotImplementedError

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, text=True)

    def spawn(self, args, label):
        out_path = os.path.join(self.folder, f"{label}-{len(self.processes)}.out")
        err_path = os.path.join(self.folder, f"{label}-{len(self.processes)}.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     env=HOST_ENV)
        process = Process(popen, out_path, err_path, label)
        self.processes.append(process)
        return process

    def logs(self):
        """Every process's output (the last 8 KB of each), for the message of a failed test."""
        parts = []
        for process in self.processes:
            text = process.output() + process.errors()
            parts.append(f"--- {process.label} (pid {process.pid}, "
                         f"exit {process.popen.returncode}):\n{text[-8192:]}")
        return "\n".join(parts)

    def close(self):
        for process in reversed(self.processes):
            process.stop(timeout=self.STOP_WAIT)
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        self.namespaces = []
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class Network(Namespaces):
    """Two hosts, a and b, on 10.231.X.0/24."""

    def __init__(self):
        super().__init__("pd")
        self.a = Host(self, "hosta", f"{self.prefix}a", f"10.231.{self.subnet}.1")
        self.b = Host(self, "hostb", f"{self.prefix}b", f"10.231.{self.subnet}.2")

    def _make(self):
        for host in (self.a, self.b):
            self._ip("netns", "add", host.namespace)
            self.namespaces.append(host.namespace)
        self._ip("link", "add", self.a.interface, "type", "veth", "peer", "name",
                 self.b.interface)
        for host in (self.a, self.b):
            self._ip("link", "set", host.interface, "netns", host.namespace)
            self._ip("-n", host.namespace, "addr", "add", f"{host.address}/24", "dev",
                     host.interface)
            self._ip("-n", host.namespace, "link", "set", "lo", "up")
            self._ip("-n", host.namespace, "link", "set", host.interface, "up")
            host.start_holder()

    def start_daemons(self, avahi=(True, True), dbus=(True, True)):
        """Starts a system D-Bus and an avahi-daemon on a and b as dbus and avahi say (avahi
        needs dbus); returns once they serve."""
        for host, wanted in zip((self.a, self.b), dbus):
            if wanted:
                host.start_dbus()
        started = [host for host, wanted in zip((self.a, self.b), avahi) if wanted]
        for host in started:
            host.start_avahi()
        for host in started:
            host.wait_for_avahi()


class NamespacesTestCase(unittest.TestCase):
    """A test on fresh namespaces, self.net, made by make_namespaces(); a failure's message has
    the output of every process the test started."""

    def make_namespaces(self):
        raise NotImplementedError

    def setUp(self):
        self.net = self.make_namespaces().__enter__()
        self.addCleanup(self.net.close)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            print(f"\n{self.net_logs}", file=sys.stderr)
        return outcome

    def tearDown(self):
        self.net_logs = self.net.logs()


class HostsTestCase(NamespacesTestCase):
    """A test on two fresh hosts, self.net."""

    def make_namespaces(self):
        return Network()


def run_tests(test_names, seconds, tools=DAEMON_TOOLS):
    """Runs the tests of the calling script (all, or those named), and exits: 77 (skipped) with the
    reason when the hosts cannot be made here.  A test still running after `seconds` (or told to
    stop with SIGTERM) ends with an exception, so that its hosts are still taken down before
    ctest's own TIMEOUT would kill the process outright."""
    try:
        check_available(tools)
    except Unavailable as why:
        print(f"SKIPPED: the tests cannot make their hosts: {why}")
        sys.exit(77)

    def overrun(signum, _frame):
        raise TimeoutError(f"signal {signum}: the test ran out of time or was stopped")

    signal.signal(signal.SIGALRM, overrun)
    signal.signal(signal.SIGTERM, overrun)
    signal.alarm(seconds)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *test_names])
