"""Native helper programs of the Python tests (the example peripheral server,
the robot stand-in behind an agent link, small senders built here), each in
a process of its own with its output lines collected on a thread, so that a
test can wait for a line and read everything the program printed
afterwards."""
import glob
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest


def built_program(relative):
    """The program at `relative` in the build folder that holds the module's
    folder (python/), found through the module search path."""
    for entry in sys.path + os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and os.path.exists(os.path.join(entry, "kestsdk")):
            candidate = os.path.normpath(os.path.join(entry, os.pardir, relative))
            if os.path.exists(candidate):
                return candidate
    pytest.fail("%s not found beside the module's build folder" % relative)


HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))


def _library_dir():
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and glob.glob(os.path.join(entry, "_robot*.so")):
            return os.path.dirname(os.path.abspath(entry))
    return None


def compiled_program(source, out_dir):
    """The program `source` (a file beside the tests) compiled into `out_dir`
    against the library of the build under test, like any native program,
    with that build's sanitizer. Skips the test without a compiler or the
    build's library."""
    compiler = shutil.which("g++")
    library_dir = _library_dir()
    if compiler is None or library_dir is None:
        pytest.skip("needs g++ and the build's library")
    out = os.path.join(str(out_dir), os.path.splitext(source)[0])
    command = [compiler, "-std=c++17", "-I" + REPO, os.path.join(HERE, source),
               "-L" + library_dir, "-lquor", "-Wl,-rpath," + library_dir, "-o", out]
    preload = os.environ.get("LD_PRELOAD", "")
    if "libasan" in preload:
        command.insert(1, "-fsanitize=address,undefined")
    elif "libtsan" in preload:
        command.insert(1, "-fsanitize=thread")
    subprocess.run(command, check=True, timeout=300)
    return out


def native_env(domain_id):
    """The environment of a program from compiled_program: one built with a
    sanitizer brings its runtime itself."""
    import robot_child
    env = robot_child.child_env(domain_id)
    env.pop("LD_PRELOAD", None)
    return env


class HelperProcess:
    """`argv` running with `env`; its standard input is a pipe, its standard
    output and error are one stream of lines."""

    def __init__(self, argv, env):
        self._process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, errors="replace")
        self._lines = queue.Queue()
        self._all = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            self._lines.put(line.rstrip("\n"))

    def wait_for_line(self, prefix, timeout=30):
        """True once a line starting with `prefix` came, false when the
        program ended or `timeout` passed first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._lines.get(timeout=0.5)
            except queue.Empty:
                if self._process.poll() is not None:
                    break
                continue
            self._all.append(line)
            if line.startswith(prefix):
                return True
        return False

    def stop(self, close_input=False):
        """Ends the program, by closing its input or else by SIGTERM, killing
        it if it overstays; returns every line it printed."""
        try:
            if close_input:
                self._process.stdin.close()
            elif self._process.poll() is None:
                self._process.terminate()
            self._process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join(timeout=15)
        while not self._lines.empty():
            self._all.append(self._lines.get())
        return self._all

    def output(self):
        return "\n".join(self._all)
