"""A small network of machines for tests: one network namespace per machine, each joined by a
veth pair to a bridge that lives in a namespace of its own (the switch), on a private subnet
10.233.X.0/24.  Nothing of it touches the machine's own network.  Processes are started in a
machine with `ip netns exec`, which runs the program itself (so its PID is the program's),
remembered, and stopped by their PID at the end; the namespaces are deleted then, also after a
failure."""

import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
import hosts  # noqa: E402  (Process, wait_for, run_tests)

TOOLS = ("ip", "haproxy")


class Machine:
    def __init__(self, lan, name, index):
        self.lan = lan
        self.name = name
        self.namespace = f"{lan.prefix}{name}"
        self.interface = f"{lan.prefix}{index}"
        self.address = f"10.233.{lan.subnet}.{10 + index}"

    def command(self, args):
        return ["ip", "netns", "exec", self.namespace, *args]

    def spawn(self, args, label):
        return self.lan.spawn(self.command(args), f"{self.name}-{label}")

    def run(self, args, timeout):
        return subprocess.run(self.command(args), capture_output=True, env=hosts.HOST_ENV,
                              timeout=timeout)


class Lan:
    """The machines named, as a context manager: leaving it stops every process started and
    deletes the namespaces."""

    def __init__(self, names):
        self.prefix = f"pc{random.randrange(1 << 24):06x}"
        self.subnet = random.randrange(1, 255)
        self.switch = f"{self.prefix}sw"
        self.machines = {name: Machine(self, name, i) for i, name in enumerate(names)}
        self.processes = []
        self.namespaces = []
        self.folder = None

    def __getitem__(self, name):
        return self.machines[name]

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, text=True)

    def _make(self):
        self.folder = tempfile.mkdtemp(prefix="lan-")
        self._ip("netns", "add", self.switch)
        self.namespaces.append(self.switch)
        self._ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        self._ip("-n", self.switch, "link", "set", "br0", "up")
        for machine in self.machines.values():
            self._ip("netns", "add", machine.namespace)
            self.namespaces.append(machine.namespace)
            port = machine.interface + "s"
            self._ip("link", "add", machine.interface, "type", "veth", "peer", "name", port)
            self._ip("link", "set", machine.interface, "netns", machine.namespace)
            self._ip("link", "set", port, "netns", self.switch)
            self._ip("-n", self.switch, "link", "set", port, "master", "br0", "up")
            self._ip("-n", machine.namespace, "addr", "add", f"{machine.address}/24", "dev",
                     machine.interface)
            self._ip("-n", machine.namespace, "link", "set", "lo", "up")
            self._ip("-n", machine.namespace, "link", "set", machine.interface, "up")

    def spawn(self, args, label):
        out_path = os.path.join(self.folder, f"{label}-{len(self.processes)}.out")
        err_path = os.path.join(self.folder, f"{label}-{len(self.processes)}.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     env=hosts.HOST_ENV)
        process = hosts.Process(popen, out_path, err_path, label)
        self.processes.append(process)
        return process

    def logs(self):
        """Every process's output (the last 4 KB of each), for the message of a failed test."""
        parts = []
        for process in self.processes:
            text = process.output() + process.errors()
            parts.append(f"--- {process.label} (pid {process.pid}, "
                         f"exit {process.popen.returncode}):\n{text[-4096:]}")
        return "\n".join(parts)

    def close(self):
        for process in reversed(self.processes):
            process.stop(timeout=10.0)
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        self.namespaces = []
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
