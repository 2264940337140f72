"""Installation, the Debian package, the systemd unit, the container and Kubernetes files, the
set-up script and the demo: each checked against the binary it ships or starts."""
import gzip
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest
import yaml

from conftest import BIN, ROOT, SANITIZED, free_port, run_binary

BUILD_DIR = os.path.dirname(os.path.abspath(BIN))
DEPLOY = os.path.join(ROOT, "deploy")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DRAIN_SECONDS = 30.3  # graceful stop: up to 30 s of draining, then 300 ms


def needs_build_dir():
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.skip(f"{BUILD_DIR} is not a CMake build directory")


def readme_variables():
    """The variable names in the first column of the README's Environment table."""
    text = open(os.path.join(ROOT, "README.md")).read()
    table = text.split("## Environment", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in table.splitlines():
        if line.startswith("| `"):
            names.update(re.findall(r"`([A-Z][A-Z0-9_]*)`", line.split("|")[1]))
    assert {"PORT", "TLS_PORT", "TLS_CRT", "TLS_KEY", "REST_URL", "USER_URL"} <= names
    return names


def unit_settings(path):
    """[Section] -> {key: [values in order]}; repeated keys (SystemCallFilter=) keep each."""
    sections, current = {}, None
    for raw in open(path):
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key, []).append(value)
    return sections


def check_unit(path, exec_path, environment_file):
    svc = unit_settings(path)["Service"]
    assert svc["ExecStart"] == [f"{exec_path} --systemd"]
    assert svc["EnvironmentFile"] == [f"-{environment_file}"]
    # Long enough for the drain. Every exit is restarted, a SIGHUP death too (systemd counts
    # it as clean, so on-failure would leave the gateway down); a start-up failure (status 1)
    # is not retried.
    assert int(svc["TimeoutStopSec"][0]) > DRAIN_SECONDS
    assert svc["Restart"] == ["always"] and svc["RestartPreventExitStatus"] == ["1"]
    for key in ("DynamicUser", "NoNewPrivileges", "PrivateTmp", "PrivateMounts"):
        assert svc[key] == ["yes"], key
    assert svc["ProtectSystem"] == ["strict"]
    assert (svc["ProtectProc"], svc["ProcSubset"]) == (["invisible"], ["pid"])
    denied = {name for value in svc["SystemCallFilter"] if value.startswith("~")
              for name in value[1:].split()}
    assert {"@privileged", "@resources"} <= denied, svc["SystemCallFilter"]
    # Low ports only through a drop-in that grants the one capability the set allows.
    assert svc["CapabilityBoundingSet"] == ["CAP_NET_BIND_SERVICE"]
    assert svc["AmbientCapabilities"] == [""]


def test_install_tree_and_unit_verify(tmp_path):
    """`cmake --install` lays out the binary, unit, environment file and man page; the unit
    points at this prefix and passes systemd's own checks offline."""
    needs_build_dir()
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    unit = prefix / "lib/systemd/system/tarvex-api.service"
    for rel in ("bin/tarvex-api", "etc/default/tarvex-api", "share/man/man8/tarvex-api.8.gz",
                "share/doc/tarvex-api/README.md"):
        assert (prefix / rel).is_file(), rel
    check_unit(unit, prefix / "bin/tarvex-api", prefix / "etc/default/tarvex-api")
    out = subprocess.run([str(prefix / "bin/tarvex-api"), "--version"], capture_output=True)
    assert out.returncode == 0 and out.stdout == b"tarvex-api 2.2.3\n"

    # verify also opens Documentation=man:tarvex-api(8), so the installed page must be found.
    env = dict(os.environ, MANPATH=str(prefix / "share/man"), SYSTEMD_LOG_LEVEL="notice")
    verify = subprocess.run(["systemd-analyze", "verify", str(unit)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify.stderr
    # The hardening as systemd scores it (0 = fully confined, 100 = not at all; 14 today:
    # what is left is the network the gateway serves and the low-port capability).
    security = subprocess.run(["systemd-analyze", "security", "--offline=true",
                               "--threshold=15", str(unit)], env=env, capture_output=True,
                              text=True, timeout=60)
    assert security.returncode == 0, security.stdout[-2000:]


def test_debian_package(tmp_path):
    """`make deb` builds a package that holds everything; unpacked, its binary runs."""
    needs_build_dir()
    if SANITIZED:
        pytest.skip("the package is made from the release build")
    out_dir = tmp_path / "deb"
    subprocess.run(["make", "-C", ROOT, "--no-print-directory", "deb", f"BUILD={BUILD_DIR}",
                    f"DEB_DIR={out_dir}"], check=True, capture_output=True, timeout=600)
    debs = list(out_dir.glob("tarvex-api_2.2.3_*.deb"))
    assert len(debs) == 1, os.listdir(out_dir)
    deb = str(debs[0])

    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                             text=True).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()
             if not line.startswith("d")}
    assert files == {"/usr/bin/tarvex-api", "/usr/lib/systemd/system/tarvex-api.service",
                     "/etc/default/tarvex-api", "/usr/share/man/man8/tarvex-api.8.gz",
                     "/usr/share/doc/tarvex-api/README.md", "/usr/share/doc/tarvex-api/copyright",
                     "/usr/share/doc/tarvex-api/changelog.gz"}
    # Debian's own checks: no error and no warning (informational tags are allowed).
    if shutil.which("lintian") is None:
        pytest.fail("lintian is not installed (scripts/deps.sh test installs it)")
    lint = subprocess.run(["lintian", "--no-cfg", deb], capture_output=True, text=True,
                          timeout=300)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert tags == [] and lint.returncode == 0, lint.stdout + lint.stderr
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: tarvex-api\n" in fields and "Version: 2.2.3\n" in fields
    for lib in ("libssl3", "libnghttp2-14", "libzstd1", "libbrotli1", "zlib1g"):
        assert lib in fields
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
    # An operator's edits to the environment file survive upgrades.
    assert (control / "conffiles").read_text() == "/etc/default/tarvex-api\n"
    for script in ("postinst", "prerm", "postrm"):
        subprocess.run(["sh", "-n", str(control / script)], check=True)

    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", deb, str(root)], check=True)
    binary = str(root / "usr/bin/tarvex-api")
    run = subprocess.run([binary, "--version"], capture_output=True)
    assert run.returncode == 0 and run.stdout == b"tarvex-api 2.2.3\n"
    # The changelog's latest entry is this version.
    with gzip.open(root / "usr/share/doc/tarvex-api/changelog.gz", "rt") as f:
        assert f.readline().startswith("tarvex-api (2.2.3) ")
    # Hardened as Debian builds its packages: position-independent, full RELRO (relocations
    # read-only after every symbol is bound at load), the stack protector and the checked
    # C library functions linked in.
    header = subprocess.run(["readelf", "-h", "-l", "-d", "--dyn-syms", "-W", binary],
                            check=True, capture_output=True, text=True).stdout
    assert re.search(r"Type:\s+DYN", header) and "GNU_RELRO" in header
    assert re.search(r"\(FLAGS\).*\bBIND_NOW\b", header) and re.search(r"\(FLAGS_1\).*\bPIE\b", header)
    assert "__stack_chk_fail" in header and re.search(r"\b__\w+_chk\b", header)
    check_unit(root / "usr/lib/systemd/system/tarvex-api.service", "/usr/bin/tarvex-api",
               "/etc/default/tarvex-api")
    # The man page renders without a formatter warning.
    man = subprocess.run(["man", "--warnings", "-l", str(root / "usr/share/man/man8/tarvex-api.8.gz")],
                         capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
    assert man.returncode == 0 and man.stderr == "", man.stderr
    for section in ("OPTIONS", "ENVIRONMENT", "ANSWERS", "EXIT STATUS", "SIGNALS"):
        assert f"\n{section}\n" in man.stdout


def test_documented_variables_in_environment_file_and_man_page():
    """The installed environment file shows every variable the README documents, all
    commented out (a set but empty upstream variable is not its default), and the man page
    names each one."""
    names = readme_variables()
    default = open(os.path.join(DEPLOY, "tarvex-api.default")).read()
    shown = set(re.findall(r"^#([A-Z][A-Z0-9_]*)=", default, re.M))
    assert names <= shown, names - shown
    assert not re.search(r"^[A-Z]", default, re.M), "a variable is set by default"
    man = open(os.path.join(DEPLOY, "tarvex-api.8")).read()
    for name in names:
        assert name in man, name


def test_environment_file_samples_are_the_defaults():
    """Each commented-out upstream line shows the family's real default, so uncommenting it
    changes nothing; the README's route table is the reference."""
    default = open(os.path.join(DEPLOY, "tarvex-api.default")).read()
    samples = dict(re.findall(r"^#([A-Z][A-Z0-9_]*)=(.*)$", default, re.M))
    readme = open(os.path.join(ROOT, "README.md")).read()
    routes = re.findall(r"^\| `/[^`]*` \| [A-Z, ]+ \| `([A-Z_]+)` \| `(http://[^`]+)` \|$", readme, re.M)
    assert len(routes) == 5
    for name, base in routes:
        assert samples[name] == base, name
    assert samples["PORT"] == "3000"


def manifests():
    docs = {}
    for name in sorted(os.listdir(os.path.join(DEPLOY, "kubernetes"))):
        with open(os.path.join(DEPLOY, "kubernetes", name)) as f:
            for doc in yaml.safe_load_all(f):
                docs[doc["kind"]] = doc
    return docs


def containerfile():
    text = open(os.path.join(DEPLOY, "Containerfile")).read().replace("\\\n", " ")
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def test_kubernetes_manifests_agree_with_the_binary():
    docs = manifests()
    assert set(docs) == {"Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget"}
    dep = docs["Deployment"]
    pod = dep["spec"]["template"]["spec"]
    (c,) = pod["containers"]
    env = {e["name"]: e["value"] for e in c["env"]}
    assert set(env) <= readme_variables(), set(env) - readme_variables()
    ports = {p["name"]: p["containerPort"] for p in c["ports"]}
    assert ports == {"http": int(env["PORT"]), "https": int(env["TLS_PORT"]),
                     "metrics": int(env["METRICS_PORT"])}

    # Probes: HTTP on the metrics listener (the gateway's own ports answer every unknown path
    # with 404), readiness and liveness each on its own path; a name must resolve to the port.
    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
        assert set(c[probe]) & {"tcpSocket", "exec", "grpc"} == set(), probe
        get = c[probe]["httpGet"]
        assert get["path"] == path and get.get("scheme", "HTTP") == "HTTP", probe
        assert ports.get(get["port"], get["port"]) == int(env["METRICS_PORT"]), probe
    # Scraped where the listener serves.
    notes = dep["spec"]["template"]["metadata"]["annotations"]
    assert notes["prometheus.io/scrape"] == "true" and notes["prometheus.io/path"] == "/metrics"
    assert int(notes["prometheus.io/port"]) == int(env["METRICS_PORT"])

    # The grace period covers the preStop pause and the whole drain.
    pause = 0
    if "lifecycle" in c:
        cmd = c["lifecycle"]["preStop"]["exec"]["command"]
        assert cmd[0] == "sleep"
        pause = int(cmd[1])
    assert pod["terminationGracePeriodSeconds"] >= max(35, pause + DRAIN_SECONDS)

    # Certificates come from a Secret mounted where TLS_CRT and TLS_KEY point, readable by
    # the pod's group (the files' group is fsGroup) and nobody else.
    secrets = {v["name"]: v["secret"] for v in pod["volumes"] if "secret" in v}
    mounts = [m["mountPath"] for m in c["volumeMounts"] if m["name"] in secrets]
    for name in ("TLS_CRT", "TLS_KEY"):
        assert any(env[name].startswith(m.rstrip("/") + "/") for m in mounts), name
    for secret in secrets.values():
        assert secret["defaultMode"] == 0o440, oct(secret["defaultMode"])
    assert pod["securityContext"]["fsGroup"] == pod["securityContext"]["runAsGroup"] == 10001

    # The autoscaler owns the replica count: a count in the Deployment would reset it on
    # every apply.
    assert "replicas" not in dep["spec"] and c["resources"]["requests"]["cpu"]
    labels = pod.get("labels") or dep["spec"]["template"]["metadata"]["labels"]
    assert dep["spec"]["selector"]["matchLabels"].items() <= labels.items()
    svc = docs["Service"]["spec"]
    assert svc["selector"].items() <= labels.items()
    for p in svc["ports"]:
        assert ports.get(p["targetPort"], p["targetPort"]) in ports.values()
    hpa = docs["HorizontalPodAutoscaler"]["spec"]
    assert hpa["scaleTargetRef"] == {"apiVersion": "apps/v1", "kind": "Deployment",
                                     "name": dep["metadata"]["name"]}
    assert 2 <= hpa["minReplicas"] <= hpa["maxReplicas"]
    pdb = docs["PodDisruptionBudget"]["spec"]
    assert pdb["selector"]["matchLabels"].items() <= labels.items()
    # One replica out at a time, whatever the count; minAvailable would allow more.
    assert pdb["maxUnavailable"] == 1 and "minAvailable" not in pdb
    # Replicas spread over nodes, counting this Deployment's own pods.
    (spread,) = [t for t in pod["topologySpreadConstraints"]
                 if t["topologyKey"] == "kubernetes.io/hostname"]
    assert spread["maxSkew"] == 1
    assert spread["labelSelector"]["matchLabels"].items() <= labels.items()

    # The container's command line (image entry point plus the Deployment's) is one the
    # binary accepts: with a bad PORT it gets as far as binding, not a command-line error.
    lines = containerfile()
    (entry,) = [line for line in lines if line.startswith("ENTRYPOINT")]
    argv = yaml.safe_load(entry.split(None, 1)[1])
    argv = c.get("command", argv) + c.get("args", [])
    assert argv[0] == "/usr/bin/tarvex-api"
    out = run_binary(args=argv[1:], env={"PORT": "x"})
    assert out.stderr == b"Error: invalid socket address syntax\n", out.stderr


def test_containerfile_shape():
    lines = containerfile()
    froms = [line.split()[1] for line in lines if line.startswith("FROM")]
    assert len(froms) == 2 and all(re.search(r"debian:12\b", f) for f in froms), froms
    assert "STOPSIGNAL SIGTERM" in lines
    users = [line.split()[1] for line in lines if line.startswith("USER")]
    assert users and users[-1] == "10001:10001"
    # The group is created with that number, not left to useradd's choice.
    assert re.search(r"\bgroupadd\b[^&]*--gid 10001\b", "\n".join(lines))
    assert re.search(r"\buseradd\b[^&]*--uid 10001 --gid 10001\b", "\n".join(lines))
    # The runtime stage installs no -dev package and no compiler.
    runtime = "\n".join(lines[[i for i, line in enumerate(lines) if line.startswith("FROM")][1]:])
    assert not re.search(r"-dev\b|build-essential|cmake", runtime)
    # The plain port the image sets, and the TLS and metrics ports the manifests use.
    (expose,) = [line.split()[1:] for line in lines if line.startswith("EXPOSE")]
    env = {e["name"]: e["value"] for e in manifests()["Deployment"]["spec"]["template"]["spec"]
           ["containers"][0]["env"]}
    assert f"ENV PORT={expose[0]}" in lines and expose[0] == env["PORT"]
    assert expose[1:] == [env["TLS_PORT"], env["METRICS_PORT"]]


def fake_bin(directory, installed):
    """A PATH holding only what deps.sh needs, with dpkg-query reporting every package as
    installed or as missing, and an apt-get that records being called."""
    os.makedirs(directory)
    for tool in ("bash", "id", "grep"):
        os.symlink(shutil.which(tool), os.path.join(directory, tool))
    status = "install ok installed" if installed else ""
    scripts = {
        "dpkg-query": f"#!/bin/sh\nprintf '%s' '{status}'\n",
        "apt-get": f"#!/bin/sh\ntouch {directory}/apt-get-called\n",
    }
    for name, body in scripts.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(body)
        os.chmod(os.path.join(directory, name), 0o755)


@pytest.mark.parametrize("groups, installed", [((), False), (("test",), False), ((), True)])
def test_deps_script_as_user_without_sudo(groups, installed):
    """Not root and no sudo: one line saying what to run as root, no install attempt."""
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        script = os.path.join(top, "deps.sh")
        shutil.copy(os.path.join(ROOT, "scripts", "deps.sh"), script)
        os.chmod(script, 0o755)
        fake_bin(os.path.join(top, "bin"), installed)
        as_user = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"] \
            if os.getuid() == 0 else []
        out = subprocess.run([*as_user, script, *groups], env={"PATH": os.path.join(top, "bin")},
                             capture_output=True, text=True, timeout=30)
        assert not os.path.exists(os.path.join(top, "bin", "apt-get-called"))
    finally:
        shutil.rmtree(top)
    if installed:
        assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
        return
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.count("\n") == 1, out.stderr
    command = out.stderr.split("run as root: ", 1)[1].split()
    assert command[:5] == ["apt-get", "update", "&&", "apt-get", "install"]
    assert "libboost1.81-dev" in command and "cmake" in command
    # Each kind of work asks only for its own tools.
    assert ("libgtest-dev" in command) == ("test" in groups)
    assert "wrk" not in command and "clang-14" not in command


def held_port(port):
    """A socket bound to 127.0.0.1:port without SO_REUSEADDR and not listening: nobody else
    can bind the port, and connections to it are still refused."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        pytest.skip(f"port {port} is in use on this machine")
    return s


@pytest.mark.parametrize("busy", ["gateway", "back-end"])
def test_demo_busy_port_is_one_line_and_the_gateways_status(busy):
    port = free_port()
    holder = socket.socket() if busy == "gateway" else held_port(3002)
    if busy == "gateway":
        holder.bind(("0.0.0.0", port))
        holder.listen(1)
    with holder:
        out = subprocess.run([PYTHON, os.path.join(DEPLOY, "demo.py"), BIN],
                             env=dict(os.environ, PORT=str(port)), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
        lines = out.stderr.splitlines()
        assert out.returncode == 1, out.stderr
        assert "Traceback" not in out.stderr
        if busy == "gateway":
            assert lines == ["Error: address in use: Address already in use (os error 98)"]
        else:
            assert lines[-1].startswith("demo: cannot listen on 127.0.0.1:3002 "), lines
            assert [line for line in lines if "Listening on" not in line] == lines[-1:]
            # The gateway it had started is gone with it.
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
