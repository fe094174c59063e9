#!/usr/bin/python3
"""The web process's CPU while the window shows the crawl overlay.

Runs the program in its window on a virtual display of its own (Xvfb, which renders in
software only) with a session bus of its own, against quorin-fakes --trial on 127.0.0.1:
a data folder is prepared through `quorin --serve` (a remembered sign-in and the trial's
dealers, no sales yet), then the window starts, signs in by itself and opens 客户数据,
which crawls by itself under the overlay "正在抓取销售数据". The crawl lasts from the
portal's first request to its last; the WebKitWebProcess's CPU time over that span,
divided by its length, is the number of cores it kept busy. Goal: under one core.

    /usr/bin/python3 bench/window/crawl_cpu.py [--build build] [--shots DIR]

Prints the figures, saves a picture of the screen during the crawl when --shots is given,
and exits 1 when the goal is missed or the run could not be measured.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdict import goal  # noqa: E402  (the one goal line of every benchmark)

GOAL_CORES = 1.0
QUIET_S = 20.0  # no portal request for this long: the crawl is over
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read().decode())


def wait_for(what, ok, limit_s=300):
    until = time.monotonic() + limit_s
    while time.monotonic() < until:
        v = ok()
        if v:
            return v
        time.sleep(0.2)
    raise SystemExit(f"timed out waiting for {what}")


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        line = f.read()
    comm = line[line.index("(") + 1 : line.rindex(")")]
    rest = line[line.rindex(")") + 2 :].split()
    # rest[0] is the state: ppid is field 4, utime 14, stime 15 of the whole line.
    return comm, int(rest[1]), int(rest[11]) + int(rest[12])


def children(ppid, comm):
    out = []
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            c, parent, _ = proc_stat(int(e))
        except (OSError, ValueError):
            continue
        if parent == ppid and c == comm:
            out.append(int(e))
    return out


def prepare(args, env, fakes_url):
    """A data folder with a remembered sign-in and the trial's dealers, through --serve."""
    token = base64.b16encode(os.urandom(16)).decode().lower()
    port_file = os.path.join(env["APPDATA"], "port.txt")
    serve = subprocess.Popen([args.quorin, "--serve", "--port", "0"], env={**env, "QUORIN_IPC_TOKEN": token,
                             "QUORIN_PORT_FILE": port_file}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = wait_for("the serve port", lambda: os.path.exists(port_file) and open(port_file).read().strip())
        door = f"http://127.0.0.1:{port}/__mv/invoke"

        def invoke(cmd, a):
            answer = http_json(door, {"cmd": cmd, "args": a}, {"X-MV-Token": token})
            assert "r" in answer, answer
            return answer["r"]

        user = {"account": "13700000050", "password": "secret-50"}
        http_json(f"{fakes_url}/__fake/server/accounts", user)
        signed = invoke("auth_login", {"payload": {**user, "remember": True}})
        assert signed.get("ok") is True, signed
        for a in http_json(f"{fakes_url}/__fake/portal/accounts"):
            r = invoke("db_add", {"payload": {"name": a["name"], "account": a["account"],
                                             "credential": a["password"], "district": a["region"]}})
            assert r.get("ok") is True, r
    finally:
        serve.terminate()
        serve.wait()


def display_opens(display):
    code = "import gi; gi.require_version('Gdk','3.0'); from gi.repository import Gdk; assert Gdk.Display.open(" \
           f"'{display}')"
    return subprocess.run(["/usr/bin/python3", "-c", code], stderr=subprocess.DEVNULL).returncode == 0


def start_display():
    """An Xvfb of this run's own. A number another server already answers (possibly one
    this run cannot see the lock file of) is skipped: the display must open, and be ours."""
    for n in random.sample(range(200, 900), 40):
        display = f":{n}"
        if display_opens(display):
            continue
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL, start_new_session=True)
        if wait_for("the display", lambda: xvfb.poll() is not None or display_opens(display), 30) and xvfb.poll() is None:
            return xvfb, display
    raise SystemExit("no free display")


def screenshot(display, path):
    code = ("import sys; import gi; gi.require_version('Gdk','3.0'); from gi.repository import Gdk; "
            "w=Gdk.get_default_root_window(); "
            "Gdk.pixbuf_get_from_window(w,0,0,w.get_width(),w.get_height()).savev(sys.argv[1],'png',[],[])")
    subprocess.run(["/usr/bin/python3", "-c", code, path], env={**os.environ, "DISPLAY": display}, check=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--shots", default="")
    args = p.parse_args()
    args.quorin = os.path.abspath(os.path.join(args.build, "src", "quorin"))
    fakes_bin = os.path.abspath(os.path.join(args.build, "tests", "fakes", "quorin-fakes"))

    started = []  # process groups this run started, ended at the end
    root = tempfile.mkdtemp(prefix="quorin-crawl-cpu-")
    try:
        fakes = subprocess.Popen([fakes_bin, "--port", "0", "--trial"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        started.append(fakes.pid)
        line = fakes.stdout.readline().strip()
        assert line.startswith("listening on http://127.0.0.1:"), line
        fakes_url = line.split(" ")[-1]

        appdata = os.path.join(root, "appdata")
        os.makedirs(appdata, mode=0o700)
        env = {**os.environ, "APPDATA": appdata, "LOCALAPPDATA": appdata, "QUORIN_SERVER_URL": fakes_url,
               "QUORIN_PORTAL_URL": fakes_url, "QUORIN_SCHEDULER": "off", "QUORIN_LAN_PORT": str(free_port()),
               "XDG_DOWNLOAD_DIR": os.path.join(root, "Downloads")}
        prepare(args, env, fakes_url)
        http_json(f"{fakes_url}/__fake/portal/reset", {})

        xvfb, display = start_display()
        started.append(xvfb.pid)
        log = open(os.path.join(root, "quorin.log"), "w")
        session = subprocess.Popen(["dbus-run-session", "--", args.quorin], env={**env, "DISPLAY": display},
                                   stdout=log, stderr=log, start_new_session=True)
        started.append(session.pid)
        program = wait_for("the program", lambda: (children(session.pid, "quorin") or [None])[0])
        web = wait_for("the web process", lambda: (children(program, "WebKitWebProces") or [None])[0])

        # Sampled from the first portal request to the last.
        def requests():
            return len(http_json(f"{fakes_url}/__fake/portal/requests"))

        wait_for("the first portal request", lambda: requests() > 0, 600)
        t0, cpu0 = time.monotonic(), proc_stat(web)[2]
        last_t, last_cpu, count = t0, cpu0, requests()
        shot_taken = False
        while time.monotonic() - last_t < QUIET_S:
            time.sleep(0.5)
            n = requests()
            now, cpu = time.monotonic(), proc_stat(web)[2]
            if n != count:
                count, last_t, last_cpu = n, now, cpu
            if args.shots and not shot_taken and now - t0 > 5:
                os.makedirs(args.shots, exist_ok=True)
                screenshot(display, os.path.join(args.shots, "crawl-overlay-window.png"))
                shot_taken = True
        span = last_t - t0
        cores = (last_cpu - cpu0) / TICKS / span if span > 0 else float("nan")
        print(f"crawl: {span:.1f} s, {count} portal requests; WebKitWebProcess CPU {(last_cpu - cpu0) / TICKS:.1f} s "
              f"= {cores:.2f} cores on average (goal: under {GOAL_CORES:.1f})")
        if span < 5:
            print("FAILED: the crawl was too short to measure; the figures above do not count", file=sys.stderr)
            return 1
        return 0 if goal(cores < GOAL_CORES, f"WebKitWebProcess under {GOAL_CORES:.1f} core during the crawl") else 1
    finally:
        for pgid in reversed(started):
            try:
                os.killpg(pgid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        time.sleep(1)
        for pgid in reversed(started):
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if args.shots and os.path.exists(os.path.join(root, "quorin.log")):
            shutil.copy(os.path.join(root, "quorin.log"), os.path.join(args.shots, "quorin.log"))
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
