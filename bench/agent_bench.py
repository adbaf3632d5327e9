#!/usr/bin/env python3
"""The benchmarks of the running agent, in one agent run, each beside its bound.

A fresh sandbox installation under the build directory; master-sim plays over
TLS on 127.0.0.1; torvel-stub stands in for the web server; firewall and clock
programs are recording stubs. One scenario, in phases:

1. idle after the login with an empty store: VmRSS and VmHWM, beside the
   resident set of idle-floor (the same libraries, nothing else), each split
   into anonymous memory and mapped files;
2. a full synchronisation (op 100, the site commands, op 102). The rate runs
   from the master's send of op 100 (the agent is idle and reads it at once)
   to the first poll that finds the synchronisation committed; the bound
   writes the same rows straight into a fresh database (full-sync-bench
   bound). A "hello" call answered after op 102 marks the end of the
   rebuild that follows; VmRSS is then sampled again;
3. incremental commands one at a time at a realistic pace (item changes and
   deletions, domain adds on existing sites). Latency runs from the master's
   send (microseconds in its transcript) to the commit, seen as the deletion
   of the store's rollback journal (inotify): with the store's journal the
   commit is exactly that deletion. Commits of delayed site rebuilds are told
   apart by the site files they rename into cdn_home before committing; a
   command whose window does not hold exactly one other commit is left out
   and counted. The bound: one minimal transaction (one setting written and
   committed) with the same durability settings, in the same directory;
4. churn: cycles of adding a site with domains and items, changing and
   deleting its items and deleting it, with a "hello" call per cycle and a
   loopback request every second, for a bounded time; VmRSS sampled every
   second, reported as start, end, growth and slope.

With --scale only phase 2 runs, once at 10,000 and once at 50,000 sites, each
in a sandbox of its own: the agent's CPU time and the wall time from the send
of op 100 to the end of the rebuild, per site, and the peak memory (VmHWM).

Every wait is bounded and every process started here is stopped on the way out.
"""

import argparse
import ctypes
import json
import os
import random
import select
import shutil
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

FULL_SEQ = 40  # op 100's number
END_SEQ = 1000  # op 102's number: the next incremental one
POLL_S = 0.02
PORT_WAIT_S = 120  # the master parses the whole scenario before it listens
STOP_WAIT_S = 10
SETTLE_S = 2.5  # idle time before a memory sample
ADMIN_PASSWORD = "bench-admin-password"
NODE_KEY = "bench-node-key"
ITEM_NAMES = ["advanced", "redirect", "cache", "vhost-config", "gzip", "cors", "anti-referer",
              "flow-limit", "webp", "default-cache"]  # the workload's, ids 1 to 10
HELLO_SYNCED, HELLO_PACED, HELLO_CHURNED = 1, 2, 3  # rpc numbers that end the phases
CHURN_GAP_MS = 20
CHURN_CYCLE = 1 + 2 + 3 * len(ITEM_NAMES) + 2  # commands of one churn cycle
SCALE_SITES = (10000, 50000)
# ext4 without a journal skips, at every file it creates, each inode freed in
# the last minute (five more while its block is unwritten), reading each one:
# a run started right after the last one's sandbox was removed pays for those
# removals (bench/README.md).
FREED_INODES_S = 60
CLEANED_STAMP = ".agent-bench-cleaned"
SCALE_GOAL = 1.3  # per-site cost at the larger size, at most this times that at the smaller


class BenchError(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build directory holding the binaries")
    p.add_argument("--sites", type=int, default=10000)
    p.add_argument("--timeout", type=float, default=900, help="seconds allowed for the sync")
    p.add_argument("--paced", type=int, default=300, help="incremental commands, one at a time")
    p.add_argument("--pace-ms", type=int, default=100, help="mean gap between them")
    p.add_argument("--churn-s", type=int, default=150, help="seconds of churn (at the pace alone)")
    p.add_argument("--profile", choices=["perf", "callgrind"],
                   help="profile the agent during the run (its figures are then not comparable)")
    p.add_argument("--profile-out", help="profile output file (with --profile; callgrind "
                                         "keeps the start-up and the login apart, in FILE.1)")
    p.add_argument("--keep", action="store_true", help="keep the sandbox for inspection")
    p.add_argument("--smaps", type=Path,
                   help="directory for the agent's smaps and thread names at each memory sample")
    p.add_argument("--scale", action="store_true",
                   help=f"only the full synchronisation and its rebuild, at {SCALE_SITES[0]} "
                        f"and {SCALE_SITES[1]} sites: cost per site and peak memory")
    args = p.parse_args()
    if bool(args.profile) != bool(args.profile_out):
        p.error("--profile and --profile-out go together")
    return args


class Processes:
    """The processes started by the benchmark, stopped in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, argv, log, **kwargs):
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                                    stdout=out, stderr=subprocess.STDOUT, **kwargs)
        self.started.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(STOP_WAIT_S)

    def stop_all(self):
        for proc in reversed(self.started):
            self.stop(proc)


def proc_status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])  # kB
    raise BenchError(f"no {key} in /proc/{pid}/status")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def wait_for(what, timeout, ready, alive):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ready():
            return
        for name, proc in alive.items():
            if proc.poll() is not None:
                raise BenchError(f"{name} ended (status {proc.returncode}) while waiting for {what}")
        time.sleep(POLL_S)
    raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}")


class CommitWatch:
    """Times of the store's commits and of file renames into cdn_home, from inotify."""

    IN_MOVED_TO, IN_DELETE = 0x80, 0x200
    EVENT = struct.Struct("iIII")

    def __init__(self, etc_dir, site_dir):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise BenchError("inotify_init1 failed")
        self.etc = libc.inotify_add_watch(self.fd, str(etc_dir).encode(), self.IN_DELETE)
        self.sites = libc.inotify_add_watch(self.fd, str(site_dir).encode(), self.IN_MOVED_TO)
        if self.etc < 0 or self.sites < 0:
            raise BenchError("inotify_add_watch failed")
        self.events = []  # (Unix time, "commit" | "file")
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            data, now = os.read(self.fd, 65536), time.time()
            at = 0
            while at < len(data):
                wd, _, _, size = self.EVENT.unpack_from(data, at)
                name = data[at + self.EVENT.size:at + self.EVENT.size + size].rstrip(b"\0")
                at += self.EVENT.size + size
                if wd == self.etc and name == b"vhs.db-journal":
                    self.events.append((now, "commit"))
                elif wd == self.sites:
                    self.events.append((now, "file"))

    def close(self):
        self.done.set()
        self.thread.join(STOP_WAIT_S)
        os.close(self.fd)

    def commits(self):
        return [when for when, kind in self.events if kind == "commit"]

    def command_commits(self):
        """Commit times that are not the commits of delayed site rebuilds."""
        out, renamed = [], False
        for when, kind in self.events:
            if kind == "file":
                renamed = True
            else:
                if not renamed:
                    out.append(when)
                renamed = False
        return out


def send(op, seq, body):
    return {"send": {"op": op, "seq": seq, "body": body}}


def paced_steps(args, seq):
    """Incremental commands on existing sites, one at a time."""
    rnd = random.Random(14)
    steps = []
    for i in range(args.paced):
        site = f"s{1 + (i * 7919) % args.sites}.bench.example"
        item = (i // 3) % len(ITEM_NAMES)
        kind = i % 3
        if kind == 0:
            body = {"vhost": site, "name": ITEM_NAMES[item], "id": item + 1,
                    "value": json.dumps({"second": str(60 + i)})}
            cmd = send(12, seq, body)
        elif kind == 1:
            cmd = send(9, seq, {"vhost": site, "id": 100 + i, "domain": f"p{i}.{site}",
                                "host": "1.2.3.4:80"})
        else:
            cmd = send(13, seq, {"vhost": site, "name": ITEM_NAMES[item], "id": item + 1})
        steps += [{"sleep_ms": rnd.randint(args.pace_ms // 2, args.pace_ms * 3 // 2)}, cmd]
        seq += 1
    return steps, seq


def churn_cycle(cycle, seq):
    site = f"c{cycle}.churn.example"
    cmds = [(6, {"name": site, "status": 1, "access_log": 1})]
    cmds += [(9, {"vhost": site, "id": j, "domain": f"d{j}.{site}", "host": "1.2.3.4:80"})
             for j in (1, 2)]
    for version in (0, 1):
        cmds += [(12, {"vhost": site, "name": name, "id": k + 1,
                       "value": json.dumps({"second": str(60 + version + cycle)})})
                 for k, name in enumerate(ITEM_NAMES)]
    cmds += [(13, {"vhost": site, "name": name, "id": k + 1}) for k, name in enumerate(ITEM_NAMES)]
    cmds += [(10, {"vhost": site, "id": 2}), (7, {"name": site})]
    steps = []
    for op, body in cmds:
        steps += [{"sleep_ms": CHURN_GAP_MS}, send(op, seq, body)]
        seq += 1
    return steps, seq


def hello(rpc_seq, timeout_ms):
    return [{"rpc": {"seq": rpc_seq, "call": "hello"}},
            {"wait_rpc_result": rpc_seq, "timeout_ms": timeout_ms}]


def phase_steps(args):
    """The steps after op 102: settle, paced commands, churn, hold."""
    steps = hello(HELLO_SYNCED, int(args.timeout * 1000)) + [{"sleep_ms": int(2 * SETTLE_S * 1000)}]
    if args.scale:
        return steps + [{"wait_close": True, "timeout_ms": 3600000}], END_SEQ, 0
    paced, seq = paced_steps(args, END_SEQ)
    steps += paced + hello(HELLO_PACED, 60000)
    cycles = max(1, args.churn_s * 1000 // (CHURN_CYCLE * CHURN_GAP_MS))
    for cycle in range(cycles):
        churn, seq = churn_cycle(cycle, seq)
        steps += churn + hello(HELLO_PACED + 1 + cycle, 60000)
    steps += hello(HELLO_CHURNED + cycles, 60000)
    steps.append({"wait_close": True, "timeout_ms": 3600000})
    return steps, seq, cycles


def make_sandbox(root, build, work, args):
    for sub in ("bin", "etc", "ext", "var", "cdn_home", "stubs", "master"):
        (work / sub).mkdir()
    (work / "bin/qvslave").symlink_to(build / "qvslave")
    for name in ("install.sql", "update.sql"):
        shutil.copy(root / "etc" / name, work / "etc")
    (work / "etc/uid").write_text("12\n")
    for tool in ("iptables", "ipset", "date"):
        stub = work / "stubs" / tool
        stub.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{work}/stubs/calls.log"\n')
        stub.chmod(0o755)
    db = sqlite3.connect(work / "etc/vhs.db")
    db.executescript((root / "etc/install.sql").read_text())
    db.executemany("replace into setting (name,value) values (?,?)",
                   [("master_sid", "3"), ("master_nid", "7"), ("skey", NODE_KEY)])
    db.commit()
    db.close()
    bench = build / "bench/full-sync-bench"
    sim = build / "tools/master-sim/master-sim"
    subprocess.run([sim, "gen-certs", "--dir", work / "master"], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    scenario = work / "master/scenario"
    subprocess.run([bench, "scenario", "--sites", str(args.sites), "--full-seq", str(FULL_SEQ),
                    "--end-seq", str(END_SEQ), "--out", scenario], check=True, timeout=300)
    steps, last_seq, cycles = phase_steps(args)
    # Room for the idle sample after the login, before the synchronisation.
    text = json.dumps({"sleep_ms": int(2 * SETTLE_S * 1000)}) + "\n" + scenario.read_text()
    scenario.write_text(text + "".join(json.dumps(s) + "\n" for s in steps))
    return last_seq, cycles


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_agent_config(work, port, loopback):
    config = {
        "master_host": f"127.0.0.1:{port}",
        "master_ca_file": str(work / "master/ca.pem"),
        "default_admin_password": ADMIN_PASSWORD,
        "iptables_path": str(work / "stubs/iptables"),
        "ipset_path": str(work / "stubs/ipset"),
        "date_path": str(work / "stubs/date"),
        "loopback_listen": f"127.0.0.1:{loopback}",
        "timings": {"cycle_pause": 1, "cycle_retry": 1},
    }
    (work / "etc/qvslave.json").write_text(json.dumps(config, indent=1))


def settings(db_path, names):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        marks = ",".join("?" * len(names))
        return dict(db.execute(f"select name,value from setting where name in ({marks})", names))
    finally:
        db.close()


def sync_committed(db_path):
    rows = settings(db_path, ["sync_seq", "full_sync_seq"])
    return rows.get("sync_seq") == str(END_SEQ) and rows.get("full_sync_seq") == "0"


def read_transcript(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


class Transcript:
    """The master's transcript, read as it grows: only the new lines are parsed."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.login = False
        self.answered = set()

    def _read(self):
        if not self.path.exists():
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        complete = data[:data.rfind(b"\n") + 1]
        self.offset += len(complete)
        for line in complete.splitlines():
            if b'"login"' in line:
                self.login = True
            elif b'"recv"' in line and b'"op":29002' in line:
                self.answered.add(json.loads(line)["seq"])

    def rpc_answered(self, rpc_seq):
        self._read()
        return rpc_seq in self.answered

    def logged_in(self):
        self._read()
        return self.login


def full_sync_figures(events):
    """Send times (ms) of op 100 and op 102, and the commands in between."""
    start = end = None
    commands = 0
    for e in events:
        if e["event"] != "sent":
            continue
        if e["op"] == 100:
            start = e["ms"]
        elif e["op"] == 102:
            end = e["ms"]
        elif start is not None and end is None:
            commands += 1
    if start is None or end is None:
        raise BenchError("the master's transcript lacks op 100 or op 102")
    return start, end, commands


def paced_sends(events, count):
    """Send times (s) of the incremental commands, in order, and of the command after them."""
    sent, after_sync = [], False
    for e in events:
        if e["event"] != "sent":
            continue
        if e["op"] == 102:
            after_sync = True  # the full synchronisation's commands come before it
        elif after_sync and e["op"] != 29000:
            sent.append(e["us"] / 1e6)
    return sent[:count + 1]


def latencies(sends, commits):
    """Send-to-commit times; a window without exactly one commit is left out."""
    out, skipped = [], 0
    for sent, until in zip(sends, sends[1:]):
        inside = [c for c in commits if sent <= c < until]
        if len(inside) == 1:
            out.append(inside[0] - sent)
        else:
            skipped += 1
    return out, skipped


def stored_rows(db_path):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        return {t: db.execute(f"select count(*) from {t}").fetchone()[0]
                for t in ("vhost", "domain", "vhost_config")}
    finally:
        db.close()


def agent_argv(args):
    if args.profile == "callgrind":
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={args.profile_out}",
                "./qvslave"]
    return ["./qvslave"]


def save_smaps(pid, out, name):
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(f"/proc/{pid}/smaps", out / f"smaps-{name}")
    tasks = sorted(Path(f"/proc/{pid}/task").iterdir(), key=lambda t: int(t.name))
    (out / f"threads-{name}").write_text(
        "".join(f"{t.name} {(t / 'comm').read_text()}" for t in tasks))


def memory(pid, args, name):
    if args.smaps:
        save_smaps(pid, args.smaps, name)
    return {"rss_kb": proc_status(pid, "VmRSS"), "hwm_kb": proc_status(pid, "VmHWM"),
            "anon_kb": proc_status(pid, "RssAnon"), "file_kb": proc_status(pid, "RssFile")}


def ask_loopback(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=2) as r:
            r.read()
        return True
    except OSError:
        return False


def sample_churn(agent, transcript, last_rpc, loopback, alive, timeout):
    """VmRSS every second until the last churn call is answered."""
    samples, asked, answered = [], 0, 0
    start = time.monotonic()
    while not transcript.rpc_answered(last_rpc):
        now = time.monotonic() - start
        if now > timeout:
            raise BenchError(f"timed out after {timeout:.0f} s in the churn")
        for name, proc in alive.items():
            if proc.poll() is not None:
                raise BenchError(f"{name} ended (status {proc.returncode}) during the churn")
        samples.append((now, proc_status(agent.pid, "VmRSS")))
        asked += 1
        answered += ask_loopback(loopback)
        time.sleep(max(0.0, 1 - (time.monotonic() - start - now)))
    return {"samples": samples, "asked": asked, "answered": answered,
            "seconds": time.monotonic() - start}


def run_agent(args, build, work, procs, last_rpc):
    sim = procs.start([build / "tools/master-sim/master-sim", "serve",
                       "--listen", "127.0.0.1:0", "--port-file", work / "master/port",
                       "--cert", work / "master/server.pem", "--key", work / "master/server.key",
                       "--skey", NODE_KEY, "--scenario", work / "master/scenario",
                       "--transcript", work / "master/transcript", "--accept", "1",
                       "--linger-ms", "0", "--login-timeout-ms", "60000",
                       "--record-steps", "0", "--time-us", "1", "--coalesce-bytes", "65536"],
                      work / "master/log")
    stub = procs.start([build / "tools/torvel-stub/torvel-stub", "--root", work,
                        "--password", ADMIN_PASSWORD, "--record", work / "torvel-calls",
                        "--exit-after", str(int(2 * args.timeout + 4 * args.churn_s + 600))],
                       work / "torvel-stub.log")
    port_file = work / "master/port"
    alive = {"master-sim": sim, "torvel-stub": stub}
    wait_for("the master's port", PORT_WAIT_S, lambda: port_file.exists() and port_file.read_text(),
             alive)
    sim_cpu_before = cpu_seconds(sim.pid)
    loopback = free_port()
    write_agent_config(work, int(port_file.read_text()), loopback)
    watch = CommitWatch(work / "etc", work / "cdn_home")
    transcript = Transcript(work / "master/transcript")
    try:
        agent = procs.start(agent_argv(args), work / "agent.log", cwd=work / "bin")
        alive["qvslave"] = agent
        perf = None
        if args.profile == "perf":
            # DWARF stacks: the optimised build keeps no frame pointers.
            perf = procs.start(["perf", "record", "-F", "500", "--call-graph", "dwarf,16384",
                                "-o", args.profile_out, "-p", str(agent.pid)], work / "perf.log")
        figures = {}
        wait_for("the login", 60, transcript.logged_in, alive)
        time.sleep(SETTLE_S)
        figures["idle"] = memory(agent.pid, args, "idle")
        if args.profile == "callgrind":
            # The start-up and the login in a file of their own (PROFILE_OUT.1).
            subprocess.run(["callgrind_control", "--dump=idle", str(agent.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

        db_path = work / "etc/vhs.db"
        wait_for("the committed full synchronisation", args.timeout,
                 lambda: sync_committed(db_path), alive)
        figures["done_ms"] = time.time() * 1000
        figures["sync_hwm_kb"] = proc_status(agent.pid, "VmHWM")
        figures["agent_cpu"] = cpu_seconds(agent.pid)
        figures["master_cpu"] = cpu_seconds(sim.pid) - sim_cpu_before
        wait_for("the rebuild after the synchronisation", args.timeout,
                 lambda: transcript.rpc_answered(HELLO_SYNCED), alive)
        figures["rebuilt_ms"] = time.time() * 1000
        figures["rebuilt_cpu"] = cpu_seconds(agent.pid)
        time.sleep(SETTLE_S)
        figures["synced"] = memory(agent.pid, args, "synced")
        figures["rows"] = stored_rows(db_path)
        if args.scale:
            procs.stop(agent, signal.SIGINT)
            return figures

        wait_for("the incremental commands", args.paced * args.pace_ms * 3 / 1000 + 120,
                 lambda: transcript.rpc_answered(HELLO_PACED), alive)
        figures["churn"] = sample_churn(agent, transcript, last_rpc, loopback, alive,
                                        4 * args.churn_s + 300)
        figures["churned"] = memory(agent.pid, args, "churned")
        figures["final_seq"] = settings(db_path, ["sync_seq"]).get("sync_seq")
        if perf:
            procs.stop(perf, signal.SIGINT)
        procs.stop(agent, signal.SIGINT)
        try:
            sim.wait(STOP_WAIT_S)  # it ends once the agent has closed the connection
        except subprocess.TimeoutExpired:
            raise BenchError("master-sim did not end after the agent closed the connection")
    finally:
        watch.close()
    figures["commits"] = watch.command_commits()
    figures["all_commits"] = watch.commits()
    return figures


def run_bound(root, build, work, sites, name, extra=()):
    out = subprocess.run([build / "bench/full-sync-bench", "bound", "--sites", str(sites),
                          "--full-seq", str(FULL_SEQ), "--schema", root / "etc/install.sql",
                          "--db", work / f"etc/{name}.db", *extra],
                         check=True, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout)


def same_work_bound(root, build, work, args, agent, sent):
    """The same rows committed as often as the agent committed them during the
    synchronisation, with the sites' log files made as it makes them."""
    start_ms, _, commands = sent
    commits = [t for t in agent["all_commits"] if start_ms / 1000 <= t <= agent["done_ms"] / 1000]
    every = max(1, round(commands / max(len(commits), 1)))
    log_dir = work / "bound-var"
    log_dir.mkdir()
    return run_bound(root, build, work, args.sites, "same-work",
                     ["--commit-every", str(every), "--log-dir", str(log_dir)])


def transaction_bound(root, work, count, pace_ms):
    """One setting written and committed per transaction, at the same pace, with the
    store's durability (rollback journal, synchronous=EXTRA: the journal's deletion synced)."""
    path = work / "etc/txn.db"
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("pragma synchronous=extra")
        db.executescript((root / "etc/install.sql").read_text())
        rnd, times = random.Random(15), []
        for i in range(count):
            time.sleep(rnd.randint(pace_ms // 2, pace_ms * 3 // 2) / 1000)
            start = time.perf_counter()
            db.execute("begin")
            db.execute("replace into setting (name,value) values (?,?)", ("sync_seq", str(i)))
            db.execute("commit")
            times.append(time.perf_counter() - start)
        return times
    finally:
        db.close()


def idle_floor(build, procs, work, *extra):
    floor = procs.start([build / "bench/idle-floor", *extra], work / "idle-floor.log",
                        stdin=subprocess.PIPE)
    wait_for("idle-floor", 30, lambda: (work / "idle-floor.log").read_text().startswith("ready"),
             {"idle-floor": floor})
    rss = {"rss_kb": proc_status(floor.pid, "VmRSS"), "anon_kb": proc_status(floor.pid, "RssAnon"),
           "file_kb": proc_status(floor.pid, "RssFile")}
    floor.stdin.close()
    floor.wait(STOP_WAIT_S)
    return rss


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def slope_mb_per_min(samples):
    if len(samples) < 2:
        return 0.0
    xs = [t / 60 for t, _ in samples]
    ys = [kb / 1024 for _, kb in samples]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def report_sync(args, agent, bound, same, sent):
    start_ms, end_ms, commands = sent
    seconds = (agent["done_ms"] - start_ms) / 1000
    rate = commands / seconds
    bound_rate = bound["commands"] / bound["seconds"]
    send_s = max((end_ms - start_ms) / 1000, 1e-3)
    expected = {"vhost": args.sites, "domain": 3 * args.sites, "vhost_config": 10 * args.sites}
    print(f"full synchronisation: {args.sites} sites x 3 domains x 10 items = {commands} commands")
    if args.profile:
        print(f"  (profiled with {args.profile}: the figures below are not comparable)")
    print(f"  agent   {rate:10.0f} commands/s  ({seconds:.2f} s from op 100 sent to the commit seen)")
    print(f"  bound   {bound_rate:10.0f} commands/s  ({bound['rows'] / bound['seconds']:.0f} rows/s, "
          f"{bound['rows']} rows in {bound['seconds']:.2f} s, one transaction)")
    print(f"  ratio   {100 * rate / bound_rate:10.1f} %          (goal: at least 50 %)")
    same_rate = same["commands"] / same["seconds"]
    print(f"  same work bare {same_rate:.0f} commands/s ({same['seconds']:.2f} s: the same rows in "
          f"{same['commits']} commits, as many as the agent's, and the {args.sites} sites' log "
          f"files): the agent at {100 * rate / same_rate:.1f} %")
    print(f"  memory  {mb(agent['sync_hwm_kb']):>13} peak (VmHWM)   (goal: under 100 MB)")
    print(f"  agent CPU {agent['agent_cpu']:.2f} s over the whole run "
          f"({commands / max(agent['agent_cpu'], 1e-3):.0f} commands per CPU second)")
    print(f"  master  sent at {commands / send_s:.0f} commands/s ({send_s:.2f} s) using "
          f"{agent['master_cpu']:.2f} s of CPU: it could send "
          f"{commands / max(agent['master_cpu'], 1e-3):.0f} commands/s")
    print("  rows the agent stored after the synchronisation: " + ", ".join(
        f"{t} {n}/{expected[t]}" for t, n in agent["rows"].items()))


def report_latency(args, lat, skipped, bound):
    ms = [1000 * x for x in lat]
    bms = [1000 * x for x in bound]
    print(f"incremental commands: {args.paced} one at a time, about one per {args.pace_ms} ms "
          "(item changes and deletions, domain adds, on existing sites)")
    if not ms:
        raise BenchError("no incremental command could be timed")
    print(f"  agent   median {statistics.median(ms):7.2f} ms  99th percentile "
          f"{percentile(ms, 99):7.2f} ms  (send to commit; {len(ms)} timed, {skipped} left out)")
    print(f"  bound   median {statistics.median(bms):7.2f} ms  99th percentile "
          f"{percentile(bms, 99):7.2f} ms  (one setting written and committed, same durability)")
    print(f"  ratio   median {statistics.median(ms) / statistics.median(bms):7.2f}     99th percentile "
          f"{percentile(ms, 99) / percentile(bms, 99):7.2f}     (goals: at most 1.2 and 1.5)")


def split(sample):
    return f"anonymous {mb(sample['anon_kb'])}, mapped files {mb(sample['file_kb'])}"


def report_memory(agent, floor, tls_floor, cycles, last_seq):
    churn = agent["churn"]
    samples = churn["samples"]
    print("memory of the agent (VmRSS; VmHWM the peak so far)")
    print(f"  idle after the login, empty store  {mb(agent['idle']['rss_kb']):>9}   "
          f"(VmHWM {mb(agent['idle']['hwm_kb'])}; bound: idle-floor, the same libraries "
          f"alone, {mb(floor['rss_kb'])})")
    print(f"    {split(agent['idle'])} (idle-floor: {split(floor)}; the files' pages are mostly "
          f"code, shared with every process that maps them)")
    above = (agent['idle']['rss_kb'] - floor['rss_kb']) / 1024
    print(f"    {above:.1f} MB above idle-floor (goal: at most 5 MB); idle-floor with a TLS client "
          f"context and a connection object, as any TLS client holds: {mb(tls_floor['rss_kb'])}, "
          f"{(agent['idle']['rss_kb'] - tls_floor['rss_kb']) / 1024:.1f} MB above it")
    print(f"  idle after the full synchronisation {mb(agent['synced']['rss_kb']):>8}   "
          f"(VmHWM {mb(agent['synced']['hwm_kb'])}; goal: peak under 100 MB)")
    print(f"    {split(agent['synced'])}")
    if not samples:
        raise BenchError("no memory sample in the churn")
    half = [s for s in samples if s[0] >= samples[-1][0] / 2]
    start, end = samples[0][1], samples[-1][1]
    print(f"  churn: {cycles} cycles of {CHURN_CYCLE} commands (a site added with 2 domains and "
          f"{len(ITEM_NAMES)} items, the items changed and deleted, a domain and the site "
          f"deleted) and a hello call each, {churn['answered']}/{churn['asked']} loopback "
          f"requests, {churn['seconds']:.0f} s, last sync_seq {agent['final_seq']} "
          f"(expected {last_seq})")
    print(f"    VmRSS start {mb(start)}, end {mb(end)}, growth {mb(end - start)}; slope "
          f"{slope_mb_per_min(samples):.3f} MB/min over the run, "
          f"{slope_mb_per_min(half):.3f} MB/min over its second half; "
          f"VmHWM {mb(agent['churned']['hwm_kb'])}")


def remove_sandbox(build, work):
    shutil.rmtree(work, ignore_errors=True)
    (build / CLEANED_STAMP).touch()


def wait_for_freed_inodes(build):
    stamp = build / CLEANED_STAMP
    wait = stamp.stat().st_mtime + FREED_INODES_S - time.time() if stamp.exists() else 0
    if wait > 0:
        print(f"(waiting {wait:.0f} s: the last run's files were removed less than "
              f"{FREED_INODES_S} s ago)", file=sys.stderr)
        time.sleep(wait)


def scale_run(args, build, root, procs, sites):
    """One synchronisation and rebuild at `sites`: seconds and CPU seconds per site, peak KB."""
    args = argparse.Namespace(**{**vars(args), "sites": sites, "paced": 0})
    wait_for_freed_inodes(build)
    work = Path(tempfile.mkdtemp(prefix=f"agent-scale-{sites}-", dir=build))
    try:
        make_sandbox(root, build, work, args)
        agent = run_agent(args, build, work, procs, HELLO_SYNCED)
        start_ms, _, commands = full_sync_figures(read_transcript(work / "master/transcript"))
        wall = (agent["rebuilt_ms"] - start_ms) / 1000
        print(f"  {sites:6d} sites ({commands} commands): {1e6 * agent['rebuilt_cpu'] / sites:7.0f} "
              f"µs agent CPU per site ({agent['rebuilt_cpu']:.1f} s), {1e6 * wall / sites:7.0f} µs "
              f"per site from op 100 sent to the rebuild's end ({wall:.1f} s), peak "
              f"{mb(agent['synced']['hwm_kb'])}")
        return agent["rebuilt_cpu"] / sites, agent["synced"]["hwm_kb"]
    finally:
        procs.stop_all()
        if not args.keep:
            remove_sandbox(build, work)


def report_scale(args, build, root, procs):
    print(f"scale: the full synchronisation and the rebuild of every site (3 domains and "
          f"{len(ITEM_NAMES)} items a site)")
    small, large = (scale_run(args, build, root, procs, n) for n in SCALE_SITES)
    ratio = large[0] / small[0]
    peak = max(small[1], large[1]) / 1024
    print(f"  CPU per site at {SCALE_SITES[1]} / at {SCALE_SITES[0]}: {ratio:.2f} "
          f"(goal: at most {SCALE_GOAL}: {'met' if ratio <= SCALE_GOAL else 'not met'}); "
          f"peak memory {peak:.1f} MB (goal: under 100 MB: {'met' if peak < 100 else 'not met'})")
    return 0


def print_tail(path, lines=15):
    if path.exists():
        print(f"--- last lines of {path.name}", file=sys.stderr)
        tail = path.read_text(errors="replace").splitlines()[-lines:]
        print("\n".join(tail), file=sys.stderr)


def main():
    args = parse_args()
    root = Path(__file__).resolve().parent.parent
    build = Path(args.build).resolve()
    if args.profile_out:
        args.profile_out = str(Path(args.profile_out).resolve())
    procs = Processes()
    if args.scale:
        try:
            return report_scale(args, build, root, procs)
        except (BenchError, subprocess.SubprocessError, OSError) as e:
            print(f"scale benchmark failed: {e}", file=sys.stderr)
            return 1
    wait_for_freed_inodes(build)
    work = Path(tempfile.mkdtemp(prefix="agent-bench-", dir=build))
    try:
        last_seq, cycles = make_sandbox(root, build, work, args)
        last_rpc = HELLO_CHURNED + cycles
        agent = run_agent(args, build, work, procs, last_rpc)
        events = read_transcript(work / "master/transcript")
        sends = paced_sends(events, args.paced)
        lat, skipped = latencies(sends, agent["commits"])
        sync = full_sync_figures(events)
        bound = run_bound(root, build, work, args.sites, "bound")
        same = same_work_bound(root, build, work, args, agent, sync)
        txn = transaction_bound(root, work, args.paced, args.pace_ms)
        floor = idle_floor(build, procs, work)
        tls_floor = idle_floor(build, procs, work, "--tls", work / "master/ca.pem")
        report_sync(args, agent, bound, same, sync)
        report_latency(args, lat, skipped, txn)
        report_memory(agent, floor, tls_floor, cycles, last_seq)
        return 0
    except (BenchError, subprocess.SubprocessError, OSError) as e:
        print(f"agent benchmark failed: {e}", file=sys.stderr)
        for log in ("agent.log", "master/log", "torvel-stub.log"):
            print_tail(work / log)
        return 1
    finally:
        procs.stop_all()
        if args.keep:
            print(f"sandbox kept: {work}", file=sys.stderr)
        else:
            remove_sandbox(build, work)


if __name__ == "__main__":
    sys.exit(main())
