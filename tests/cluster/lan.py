"""A small network of machines for tests: one network namespace per machine, each joined by a
veth pair to a bridge that lives in a namespace of its own (the switch), on a private subnet
10.233.X.0/24.  Nothing of it touches the machine's own network.  Processes are started in a
machine with `ip netns exec`, which runs the program itself (so its PID is the program's), and
are stopped by their PID at the end (hosts.Namespaces)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
import hosts  # noqa: E402  (Namespaces, Process, wait_for, run_tests)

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


class Lan(hosts.Namespaces):
    """The machines named, on one bridge."""

    STOP_WAIT = 10.0  # picserverd may take 5 s to answer the requests under way

    def __init__(self, names):
        super().__init__("pc")
        self.switch = f"{self.prefix}sw"
        self.machines = {name: Machine(self, name, i) for i, name in enumerate(names)}

    def __getitem__(self, name):
        return self.machines[name]

    def _make(self):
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
