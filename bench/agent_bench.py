#!/usr/bin/env python3
"""Full-synchronisation benchmark of the agent, with its physical bound.

A fresh sandbox installation under the build directory; master-sim plays a
full synchronisation (op 100, the site commands, op 102) over TLS on
127.0.0.1; torvel-stub stands in for the web server; firewall and clock
programs are recording stubs. The agent's rate runs from the master's send of
op 100 (the agent is idle and reads it at once) to the first poll that finds
the synchronisation committed. The bound writes the same rows straight into a
fresh database (full-sync-bench bound) in the same run.

Every wait is bounded and every process started here is stopped on the way out.
"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FULL_SEQ = 40  # op 100's number
END_SEQ = 1000  # op 102's number: the next incremental one
POLL_S = 0.02
PORT_WAIT_S = 120  # the master parses the whole scenario before it listens
STOP_WAIT_S = 10
ADMIN_PASSWORD = "bench-admin-password"
NODE_KEY = "bench-node-key"


class BenchError(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build directory holding the binaries")
    p.add_argument("--sites", type=int, default=10000)
    p.add_argument("--timeout", type=float, default=900, help="seconds allowed for the sync")
    p.add_argument("--profile", choices=["perf", "callgrind"],
                   help="profile the agent during the run (its figures are then not comparable)")
    p.add_argument("--profile-out", help="profile output file (with --profile)")
    p.add_argument("--keep", action="store_true", help="keep the sandbox for inspection")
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
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, **kwargs)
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


def make_sandbox(root, build, work, sites):
    for sub in ("bin", "etc", "ext", "var", "stubs", "master"):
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
    subprocess.run([bench, "scenario", "--sites", str(sites), "--full-seq", str(FULL_SEQ),
                    "--end-seq", str(END_SEQ), "--hold-ms", "3600000",
                    "--out", work / "master/scenario"], check=True, timeout=300)


def write_agent_config(work, port):
    config = {
        "master_host": f"127.0.0.1:{port}",
        "master_ca_file": str(work / "master/ca.pem"),
        "default_admin_password": ADMIN_PASSWORD,
        "iptables_path": str(work / "stubs/iptables"),
        "ipset_path": str(work / "stubs/ipset"),
        "date_path": str(work / "stubs/date"),
        "timings": {"cycle_pause": 1, "cycle_retry": 1},
    }
    (work / "etc/qvslave.json").write_text(json.dumps(config, indent=1))


def sync_committed(db_path):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
    try:
        rows = dict(db.execute(
            "select name,value from setting where name in ('sync_seq','full_sync_seq')"))
    finally:
        db.close()
    return rows.get("sync_seq") == str(END_SEQ) and rows.get("full_sync_seq") == "0"


def transcript_figures(path):
    """Send times (ms) of op 100 and op 102, and the commands in between."""
    start = end = None
    commands = 0
    with open(path) as f:
        for line in f:
            if '"event":"sent"' not in line:
                continue
            e = json.loads(line)
            if e["op"] == 100:
                start = e["ms"]
            elif e["op"] == 102:
                end = e["ms"]
            elif start is not None and end is None:
                commands += 1
    if start is None or end is None:
        raise BenchError("the master's transcript lacks op 100 or op 102")
    return start, end, commands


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


def run_agent(args, build, work, procs):
    sim = procs.start([build / "tools/master-sim/master-sim", "serve",
                       "--listen", "127.0.0.1:0", "--port-file", work / "master/port",
                       "--cert", work / "master/server.pem", "--key", work / "master/server.key",
                       "--skey", NODE_KEY, "--scenario", work / "master/scenario",
                       "--transcript", work / "master/transcript", "--accept", "1",
                       "--linger-ms", "0", "--login-timeout-ms", "60000",
                       "--record-steps", "0"],
                      work / "master/log")
    stub = procs.start([build / "tools/torvel-stub/torvel-stub", "--root", work,
                        "--password", ADMIN_PASSWORD, "--record", work / "torvel-calls",
                        "--exit-after", str(int(args.timeout + PORT_WAIT_S + 120))],
                       work / "torvel-stub.log")
    port_file = work / "master/port"
    wait_for("the master's port", PORT_WAIT_S, lambda: port_file.exists() and port_file.read_text(),
             {"master-sim": sim})
    sim_cpu_before = cpu_seconds(sim.pid)
    write_agent_config(work, int(port_file.read_text()))

    agent = procs.start(agent_argv(args), work / "agent.log", cwd=work / "bin")
    perf = None
    if args.profile == "perf":
        # DWARF stacks: the optimised build keeps no frame pointers.
        perf = procs.start(["perf", "record", "-F", "500", "--call-graph", "dwarf,16384",
                            "-o", args.profile_out, "-p", str(agent.pid)], work / "perf.log")
    db_path = work / "etc/vhs.db"
    wait_for("the committed full synchronisation", args.timeout,
             lambda: sync_committed(db_path), {"qvslave": agent, "master-sim": sim, "torvel-stub": stub})
    done = time.time()
    figures = {
        "done_ms": done * 1000,
        "peak_kb": proc_status(agent.pid, "VmHWM"),
        "agent_cpu": cpu_seconds(agent.pid),
        "master_cpu": cpu_seconds(sim.pid) - sim_cpu_before,
    }
    if perf:
        procs.stop(perf, signal.SIGINT)
    procs.stop(agent, signal.SIGINT)
    try:
        sim.wait(STOP_WAIT_S)  # it ends once the agent has closed the connection
    except subprocess.TimeoutExpired:
        raise BenchError("master-sim did not end after the agent closed the connection")
    figures["rows"] = stored_rows(db_path)
    return figures


def run_bound(root, build, work, sites):
    out = subprocess.run([build / "bench/full-sync-bench", "bound", "--sites", str(sites),
                          "--full-seq", str(FULL_SEQ), "--schema", root / "etc/install.sql",
                          "--db", work / "etc/bound.db"],
                         check=True, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout)


def report(args, agent, bound, sent):
    start_ms, end_ms, commands = sent
    seconds = (agent["done_ms"] - start_ms) / 1000
    rate = commands / seconds
    bound_rate = bound["commands"] / bound["seconds"]
    send_s = max((end_ms - start_ms) / 1000, 1e-3)
    mb = agent["peak_kb"] / 1024
    expected = {"vhost": args.sites, "domain": 3 * args.sites, "vhost_config": 10 * args.sites}
    print(f"full synchronisation: {args.sites} sites x 3 domains x 10 items = {commands} commands")
    if args.profile:
        print(f"  (profiled with {args.profile}: the figures below are not comparable)")
    print(f"  agent   {rate:10.0f} commands/s  ({seconds:.2f} s from op 100 sent to the commit seen)")
    print(f"  bound   {bound_rate:10.0f} commands/s  ({bound['rows'] / bound['seconds']:.0f} rows/s, "
          f"{bound['rows']} rows in {bound['seconds']:.2f} s, one transaction)")
    print(f"  ratio   {100 * rate / bound_rate:10.1f} %          (goal: at least 25 %)")
    print(f"  memory  {mb:10.1f} MB peak (VmHWM)   (goal: under 100 MB)")
    print(f"  agent CPU {agent['agent_cpu']:.2f} s over the whole run "
          f"({commands / max(agent['agent_cpu'], 1e-3):.0f} commands per CPU second)")
    print(f"  master  sent at {commands / send_s:.0f} commands/s ({send_s:.2f} s) using "
          f"{agent['master_cpu']:.2f} s of CPU: it could send "
          f"{commands / max(agent['master_cpu'], 1e-3):.0f} commands/s")
    print("  rows the agent stored: " + ", ".join(
        f"{t} {n}/{expected[t]}" for t, n in agent["rows"].items()))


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
    work = Path(tempfile.mkdtemp(prefix="full-sync-", dir=build))
    procs = Processes()
    try:
        make_sandbox(root, build, work, args.sites)
        agent = run_agent(args, build, work, procs)
        sent = transcript_figures(work / "master/transcript")
        bound = run_bound(root, build, work, args.sites)
        report(args, agent, bound, sent)
        return 0
    except (BenchError, subprocess.SubprocessError) as e:
        print(f"full-sync benchmark failed: {e}", file=sys.stderr)
        for log in ("agent.log", "master/log", "torvel-stub.log"):
            print_tail(work / log)
        return 1
    finally:
        procs.stop_all()
        if args.keep:
            print(f"sandbox kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
