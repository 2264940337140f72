"""Black-box checks of the command line: help, version, error texts and exit statuses."""

import errno
import os
import pty
import select
import subprocess
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("TARVEX_BIN", "/work/main/build/tarvex-api"))

HELP = (
    b"tarvex-api 2.2.3\n"
    b"\n"
    b"USAGE:\n"
    b"    tarvex-api [FLAGS]\n"
    b"\n"
    b"FLAGS:\n"
    b"    -d, --debug      \n"
    b"    -h, --help       Prints help information\n"
    b"    -s, --systemd    \n"
    b"    -t, --trace      \n"
    b"    -V, --version    Prints version information\n"
)

MISSPELT_DEBUG = (
    b"error: Found argument '--debgu' which wasn't expected, or isn't valid in this context\n"
    b"\tDid you mean --debug?\n"
    b"\n"
    b"USAGE:\n"
    b"    tarvex-api --debug\n"
    b"\n"
    b"For more information try --help\n"
)

REPEATED_DEBUG = (
    b"error: The argument '--debug' was provided more than once, but cannot be used multiple "
    b"times\n"
    b"\n"
    b"USAGE:\n"
    b"    tarvex-api --debug\n"
    b"\n"
    b"For more information try --help\n"
)

pytestmark = pytest.mark.skipif(not BIN.exists(), reason=f"no binary at {BIN}")


def run(*args, exe=BIN, env=None):
    # A bounded run: should the arguments be ignored, the server would otherwise keep running.
    # PORT 0 keeps such a stray server off any port that matters.
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": "0"}
    full_env.update(env or {})
    return subprocess.run(
        [str(exe), *args], capture_output=True, timeout=10, env=full_env, check=False
    )


@pytest.mark.parametrize(
    "args",
    [["-h"], ["--help"], ["--trace", "--help"], ["-d", "-d", "-h"], ["-h", "serve"]],
)
def test_help_goes_to_stdout_and_stops(args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, HELP, b"")


@pytest.mark.parametrize("args", [["-V"], ["--version"], ["-s", "--version", "--bogus"]])
def test_version(args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"tarvex-api 2.2.3\n", b"")


@pytest.mark.parametrize(
    "args, err",
    [
        (["--debgu"], MISSPELT_DEBUG),
        (["-d", "-d"], REPEATED_DEBUG),
        (["--debug", "-d"], REPEATED_DEBUG),
        (
            ["-dx"],
            b"error: Found argument '-x' which wasn't expected, or isn't valid in this context\n"
            b"\n"
            b"USAGE:\n"
            b"    tarvex-api --debug\n"
            b"\n"
            b"For more information try --help\n",
        ),
        (
            ["serve"],
            b"error: Found argument 'serve' which wasn't expected, or isn't valid in this "
            b"context\n"
            b"\n"
            b"USAGE:\n"
            b"    tarvex-api [FLAGS]\n"
            b"\n"
            b"For more information try --help\n",
        ),
    ],
)
def test_errors_exit_1_with_exact_text(args, err):
    # TERM is set but standard error is a pipe: no colour.
    r = run(*args, env={"TERM": "xterm-256color"})
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", err)


def test_usage_names_the_invoked_file(tmp_path):
    link = tmp_path / "gw"
    link.symlink_to(BIN)
    r = run("--help", exe=link)
    assert r.returncode == 0
    assert r.stdout == HELP.replace(b"    tarvex-api [FLAGS]\n", b"    gw [FLAGS]\n")

    r = run("-t", "--debgu", exe=link)
    assert r.returncode == 1
    assert b"\nUSAGE:\n    gw --debug --trace\n" in r.stderr


def run_with_terminal_stderr(args, env):
    """Runs the binary with standard error on a pseudo-terminal; returns (status, stderr)."""
    master, slave = pty.openpty()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": "0"}
    full_env.update(env)
    try:
        proc = subprocess.Popen(
            [str(BIN), *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=slave,
            env=full_env,
        )
    finally:
        os.close(slave)
    chunks = []
    deadline = time.monotonic() + 10
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                proc.kill()
                proc.wait()
                pytest.fail("no end of standard error within 10 s")
            try:
                data = os.read(master, 4096)
            except OSError as e:
                if e.errno == errno.EIO:  # the child closed the terminal
                    break
                raise
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(master)
    status = proc.wait(timeout=10)
    # The terminal turns each line feed into CR LF on output.
    return status, b"".join(chunks).replace(b"\r\n", b"\n")


@pytest.mark.parametrize(
    "env, coloured",
    [({"TERM": "xterm"}, True), ({"TERM": "dumb"}, False), ({}, False)],
)
def test_error_colour_only_on_a_capable_terminal(env, coloured):
    status, err = run_with_terminal_stderr(["--debgu"], env)
    assert status == 1
    if coloured:
        assert err == (
            b"\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--debgu\x1b[0m' which wasn't "
            b"expected, or isn't valid in this context\n"
            b"\tDid you mean \x1b[32m--debug\x1b[0m?\n"
            b"\n"
            b"USAGE:\n"
            b"    tarvex-api --debug\n"
            b"\n"
            b"For more information try \x1b[32m--help\x1b[0m\n"
        )
    else:
        assert err == MISSPELT_DEBUG
