#!/usr/bin/python3
"""Every command answered through the loopback door under the day's whole mix.

Runs `quorin --serve` (AI_DEV_MOCK=1, scheduler off) against `quorin-fakes --trial` on
127.0.0.1 and, for the time given, keeps at once:
  - crawls back to back (this month and the one before, forced),
  - three pages reading the views at random, each on kept-alive connections it reuses
    after pauses both short and longer than the door's idle limit (as a browser does),
  - saves (a plan, a customer's contact) every two seconds,
  - a table question every ten seconds,
  - a market plugin's run and a weekly export every five seconds,
  - a phone asking the LAN port for the credentials every second.
A client reuses a kept-alive connection only when it does not see it closed (as urllib3
and browsers do), so a connection the door ends shows as ended, never as a reset; a request
that meets the door's idle close in flight is sent again, as browsers do, and counted.

    /usr/bin/python3 bench/shell_http/soak.py [--build build] [--minutes 30] [--port-base 18600]

Prints the counts each minute and at the end: commands answered (ok or with an error
reply), and failures (a reset, a connection closed without an answer, a status other
than 200), each with its time, command and what happened. Exits 1 when any command or
phone request went unanswered, 2 when the run could not be set up.
"""
import argparse
import collections
import datetime
import http.client
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from verdict import goal  # noqa: E402  (the one goal line of every benchmark)

TOKEN = "soak-token-0123456789abcdef0123"
READS = [
    ("db_get_all", {}),
    ("db_get_fetch_log", {"need": "months"}),
    ("db_get_invoice_sales", {}),
    ("plan_get_all", {}),
    ("region_get_all", {}),
    ("product_series_get_all", {}),
    ("product_series_get_unmatched", {}),
    ("task_group_list", {}),
    ("health_check", {}),
    ("app_get_schedule_status", {}),
    ("app_get_data_info", {}),
    ("plugin_list", {}),
    ("lan_sync_info", {}),
    ("report_get_config", {}),
]


def months_back(n):
    d = datetime.date.today().replace(day=1)
    for _ in range(n):
        d = (d - datetime.timedelta(days=1)).replace(day=1)
    return d


# The door's limit on an idle kept-alive connection (its head limit), in seconds.
DOOR_IDLE_SECONDS = 10.0


class Door:
    """One kept-alive connection to the door, opened again when the door has ended it.

    A request sent into a kept-alive connection at the moment the door ends it for having
    idled its limit finds the connection gone before any byte of an answer: the race every
    HTTP/1.1 client meets, which browsers settle by sending the request again on a new
    connection. So does this client, only then (the connection had idled to within half a
    second of the limit and nothing of an answer came), and counts it; a connection ended
    at any other moment is a failure."""

    def __init__(self, port, on_resend=None):
        self.port = port
        self.conn = None
        self.last_used = 0.0
        self.on_resend = on_resend

    def _ended(self):
        sock = self.conn.sock if self.conn else None
        if sock is None:
            return True
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable)  # an end of stream (or stray bytes): not to be reused

    def _send(self, body):
        self.conn.request("POST", "/__mv/invoke", body, {"Content-Type": "application/json", "X-MV-Token": TOKEN})
        return self.conn.getresponse()

    def call(self, cmd, args):
        if self.conn is not None and self._ended():
            self.conn.close()
            self.conn = None
        reused = self.conn is not None
        idled = time.monotonic() - self.last_used
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        body = json.dumps({"cmd": cmd, "args": args}).encode()
        try:
            try:
                resp = self._send(body)
            except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected) as e:
                if not (reused and idled >= DOOR_IDLE_SECONDS - 0.5):
                    raise
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
                if self.on_resend:
                    self.on_resend(cmd, idled, e)
                resp = self._send(body)
            data = resp.read()
        except BaseException:
            self.conn.close()
            self.conn = None
            raise
        self.last_used = time.monotonic()
        if (resp.getheader("Connection") or "").lower() == "close":
            self.conn.close()
            self.conn = None
        if resp.status != 200:
            raise RuntimeError(f"status {resp.status}: {data[:200]!r}")
        return json.loads(data)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = collections.Counter()
        self.error_replies = collections.Counter()
        self.failures = []
        self.resent = []
        self.phone_ok = 0

    def ok(self, cmd, reply):
        with self.lock:
            self.answered[cmd] += 1
            r = reply.get("r") if isinstance(reply, dict) else None
            bad = "e" in reply or (isinstance(r, dict) and r.get("ok") is False)
            if bad:
                text = reply.get("e") or r.get("error") or r.get("message") or ""
                self.error_replies[(cmd, str(text)[:60])] += 1

    def fail(self, what, err):
        with self.lock:
            self.failures.append((time.strftime("%H:%M:%S"), what, f"{type(err).__name__}: {err}"))

    def resend(self, cmd, idled, err):
        with self.lock:
            self.resent.append((time.strftime("%H:%M:%S"), cmd, f"{idled:.2f} s idle, {type(err).__name__}"))

    def total(self):
        with self.lock:
            return sum(self.answered.values())


def call(door, tally, cmd, args):
    try:
        reply = door.call(cmd, args)
    except Exception as e:  # noqa: BLE001 -- every way of going unanswered is counted
        tally.fail(cmd, e)
        return None
    tally.ok(cmd, reply)
    return reply


def run(args):
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="quorin-soak-")
    procs = []
    try:
        fakes_port, door_port, lan_port = args.port_base, args.port_base + 1, args.port_base + 2
        procs.append(subprocess.Popen([os.path.join(build, "tests/fakes/quorin-fakes"), "--trial", "--port", str(fakes_port)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        env = dict(os.environ, APPDATA=os.path.join(root, "appdata"), QUORIN_SERVER_URL=f"http://127.0.0.1:{fakes_port}",
                   QUORIN_PORTAL_URL=f"http://127.0.0.1:{fakes_port}", QUORIN_SCHEDULER="off",
                   QUORIN_LAN_PORT=str(lan_port), QUORIN_IPC_TOKEN=TOKEN, AI_DEV_MOCK="1",
                   XDG_DOWNLOAD_DIR=os.path.join(root, "downloads"))
        os.makedirs(env["APPDATA"], mode=0o700)
        log = open(os.path.join(root, "program.log"), "w")
        program = subprocess.Popen([os.path.join(build, "src/quorin"), "--serve", "--port", str(door_port)],
                                   env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(program)
        setup = Door(door_port)
        tally = Tally()
        deadline = time.time() + 120
        while True:
            try:
                setup.call("app_get_data_info", {})
                urllib.request.urlopen(f"http://127.0.0.1:{fakes_port}/__fake/portal/accounts", timeout=10).read()
                break
            except Exception:  # noqa: BLE001 -- still starting
                if time.time() > deadline or program.poll() is not None:
                    print("soak: the program or the fakes did not start", file=sys.stderr)
                    return 2
                time.sleep(0.2)
        accounts = json.load(urllib.request.urlopen(f"http://127.0.0.1:{fakes_port}/__fake/portal/accounts", timeout=10))
        for a in accounts:
            setup.call("db_add", {"payload": {"name": a["name"], "account": a["account"], "credential": a["password"],
                                              "district": a["region"]}})
        market = setup.call("plugin_list_market", {})["r"]
        plugin = market["list"][0]
        installed = setup.call("plugin_download_market", {"id": plugin["id"], "ver": plugin["version"]})["r"]
        if not installed.get("ok"):
            print(f"soak: the plugin did not install: {installed}", file=sys.stderr)
            return 2
        lan = setup.call("lan_sync_info", {})["r"]
        lan_token = lan.get("token") or (lan.get("data") or {}).get("token", "")
        now, before = months_back(0), months_back(1)
        period = f"{before.year}-{before.month:02d}"
        months = [{"y": str(d.year), "mo": f"{d.month:02d}"} for d in (before, now)]
        customers = setup.call("db_get_all", {})["r"]
        customers = customers.get("data", customers) if isinstance(customers, dict) else customers

        stop = threading.Event()
        end_at = time.time() + args.minutes * 60

        def crawler():
            door = Door(door_port, tally.resend)
            while not stop.is_set():
                call(door, tally, "crawler_run_period", {"payload": {"months": months, "force": True}})

        def page(seed):
            rnd = random.Random(seed)
            door = Door(door_port, tally.resend)
            while not stop.is_set():
                cmd, a = rnd.choice(READS)
                call(door, tally, cmd, a)
                # Mostly quick reads, now and then the user is away about as long as the door
                # keeps an idle connection.
                stop.wait(rnd.uniform(9.0, 11.0) if rnd.random() < 0.03 else rnd.uniform(0.0, 0.3))

        def saver():
            door = Door(door_port, tally.resend)
            n = 0
            while not stop.is_set():
                n += 1
                call(door, tally, "plan_save", {"payload": {"period": period, "dealers": [
                    {"customer": c["name"], "task": 10 + n % 7, "target": 12} for c in customers[:6]], "products": []}})
                if customers:
                    c = customers[n % len(customers)]
                    call(door, tally, "db_update", {"payload": {"id": c["id"], "data": {"contact_info": f"soak {n}"}}})
                stop.wait(2.0)

        def questioner():
            door = Door(door_port, tally.resend)
            while not stop.is_set():
                call(door, tally, "ai_ask", {"payload": {"type": "table", "question": "各区域本月销售额"}})
                stop.wait(10.0)

        def plugins():
            door = Door(door_port, tally.resend)
            out = os.path.join(root, "exports")
            os.makedirs(out, exist_ok=True)
            n = 0
            while not stop.is_set():
                n += 1
                call(door, tally, "plugin_run", {"id": plugin["id"], "period": period})
                call(door, tally, "report_export_weekly", {"period": period, "outPath": os.path.join(out, f"w{n % 3}.xlsx"),
                                                           "config": None, "pluginId": None})
                stop.wait(5.0)

        def phone():
            while not stop.is_set():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{lan_port}/api/credentials?token={lan_token}",
                                                timeout=900) as r:
                        r.read()
                    with tally.lock:
                        tally.phone_ok += 1
                except Exception as e:  # noqa: BLE001
                    tally.fail("phone", e)
                stop.wait(1.0)

        threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in
                   [(crawler, ()), (page, (1,)), (page, (2,)), (page, (3,)), (saver, ()), (questioner, ()),
                    (plugins, ()), (phone, ())]]
        for t in threads:
            t.start()
        started = time.time()
        while time.time() < end_at:
            time.sleep(min(60, max(0.1, end_at - time.time())))
            with tally.lock:
                fails = len(tally.failures)
                phone_ok = tally.phone_ok
            print(f"soak: {int((time.time() - started) / 60)} min, {tally.total()} commands answered, "
                  f"{phone_ok} phone requests, {fails} failures", flush=True)
            if program.poll() is not None:
                tally.fail("program", RuntimeError(f"exited with {program.returncode}"))
                break
        stop.set()
        for t in threads:
            t.join(timeout=900)
        with tally.lock:
            print(f"soak: {sum(tally.answered.values())} commands answered in {args.minutes} min, "
                  f"{tally.phone_ok} phone requests, {len(tally.failures)} failures, "
                  f"{len(tally.resent)} sent again after the door's idle close")
            for cmd, n in sorted(tally.answered.items()):
                print(f"  {cmd}: {n}")
            for (cmd, text), n in sorted(tally.error_replies.items()):
                print(f"  answered with an error: {cmd} x{n}: {text}")
            for when, what, err in tally.resent:
                print(f"  sent again {when} {what}: the door ended the idle connection as it arrived ({err})")
            for when, what, err in tally.failures:
                print(f"  FAILED {when} {what}: {err}")
            return 0 if goal(not tally.failures, "every command answered, no connection failed") else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if args.keep:
            print(f"soak: kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--port-base", type=int, default=18600, help="fakes, door and LAN port: this and the next two")
    ap.add_argument("--keep", action="store_true", help="keep the data folder and the program's log")
    sys.exit(run(ap.parse_args()))


if __name__ == "__main__":
    main()
