"""Runs Python snippets that use _robot in interpreters of their own.

A robot's init works once per process and freeing a robot object ends the
middleware for the rest of its process, so every scenario that starts the
middleware runs in a fresh interpreter. Each gets a random QUOR_DOMAIN_ID,
which keeps concurrent tests off each other's topics; processes that must
talk to each other are given the same one.
"""
import os
import random
import subprocess
import sys
import textwrap

# Generous: a child that hangs is what the bound is for, and a slow shared
# machine must not turn a working run into a failure.
DEFAULT_TIMEOUT = 90


def random_domain_id():
    return ":".join("%02x" % random.randrange(256) for _ in range(6))


def child_env(domain_id=None, extra=None):
    env = dict(os.environ)
    env["QUOR_DOMAIN_ID"] = domain_id or random_domain_id()
    env.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    # Unbuffered, so the output of a child that is killed on time-out still
    # shows what it did.
    env["PYTHONUNBUFFERED"] = "1"
    _fit_sanitizer(env)
    if extra:
        env.update(extra)
    return env


def _fit_sanitizer(env):
    """Under the sanitizer build the interpreter runs with libasan preloaded.
    The interpreter does not load the C++ runtime itself, so the sanitizer
    finds no __cxa_throw to wrap and aborts at the first C++ exception (Fast
    DDS throws and catches some while it opens sockets): the C++ runtime is
    preloaded with it. The uninstrumented Fast DDS library frees some objects
    with a size that differs from their allocation; that check reports the
    library, not this project, and is switched off."""
    preload = env.get("LD_PRELOAD", "")
    if "libasan" not in preload:
        return
    if "libstdc++" not in preload:
        env["LD_PRELOAD"] = preload + " libstdc++.so.6"
    options = env.get("ASAN_OPTIONS", "")
    if "new_delete_type_mismatch" not in options:
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "new_delete_type_mismatch=0"


def _argv(code):
    return [sys.executable, "-c", textwrap.dedent(code)]


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "exit %r\n--- stdout\n%s\n--- stderr\n%s" % (self.returncode, self.stdout, self.stderr)


def run(code, timeout=DEFAULT_TIMEOUT, domain_id=None, env=None):
    """Runs `code` in a new interpreter; returns its exit code and output.
    A child that outlives `timeout` is killed and reported with exit code None."""
    try:
        done = subprocess.run(_argv(code), env=env or child_env(domain_id), capture_output=True,
                              text=True, errors="replace", timeout=timeout)
        return Result(done.returncode, done.stdout, done.stderr)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return Result(None, out, err + "\n[killed after %s s]" % timeout)


class Background:
    """A child started now and collected later with finish()."""

    def __init__(self, code, domain_id=None, env=None):
        self._process = subprocess.Popen(_argv(code), env=env or child_env(domain_id),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, errors="replace")

    def finish(self, timeout=DEFAULT_TIMEOUT):
        try:
            out, err = self._process.communicate(timeout=timeout)
            return Result(self._process.returncode, out, err)
        except subprocess.TimeoutExpired:
            self._process.kill()
            out, err = self._process.communicate()
            return Result(None, out, err + "\n[killed after %s s]" % timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._process.poll() is None:
            self._process.kill()
            self._process.communicate()
