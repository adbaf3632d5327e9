"""The figures of one file system's power-cut runs (scripts/powercut.sh).

Reads the runs' directories: <slot>/ep<N>/cuts (one line per cut: boot,
delay), out/checks (the guest's checks after each cut), out/seen (the
progress a reader saw committed, per boot) and out/end (what each boot that
finished reported). Prints the summary line, then the details of every
fault; exits 1 on a mismatch, an unreadable store or a partly written file
(a split certificate pair, each half whole, is counted but not a failure).
"""
import collections
import json
import pathlib
import sys


def lines(path):
    return path.read_text().splitlines() if path.exists() else []


def main(fs, runs):
    tally = collections.Counter()
    phases = collections.Counter()
    details = []
    for ep in sorted(pathlib.Path(runs).glob("*/ep*")):
        out = ep / "out"
        tally["cuts"] += len(lines(ep / "cuts"))
        tally["episodes"] += 1
        checks = [json.loads(line) for line in lines(out / "checks")]
        seen = collections.defaultdict(int)  # by boot, the highest progress seen
        for line in lines(out / "seen"):
            boot, progress = map(int, line.split())
            seen[boot] = max(seen[boot], progress)
        for check in checks:
            where = f"{ep} boot {check['boot']}"
            if check["integrity"] != "ok":
                tally["unreadable"] += 1
                details.append(f"{where}: unreadable store: {check['integrity']}")
                continue
            phases.update(check["phases"] or ["the full synchronisation before its first commit"])
            if check["partial"]:
                tally["partial"] += 1
                details.append(f"{where}: partly written: {'; '.join(check['partial'])}")
            # Commits of the boot that was cut: those of earlier boots were
            # checked after their own cut.
            committed = seen[check["boot"] - 1]
            if check.get("split_pairs"):
                tally["split"] += 1
                details.append(f"{where}: split pair: {'; '.join(check['split_pairs'])}")
            if check["progress"] < committed:
                tally["undone"] += 1
                details.append(f"{where}: undone commits: the store is at {check['progress']}, "
                               f"a reader had seen {committed} committed before the cut")
        unreadable = any(c["integrity"] != "ok" for c in checks)
        ends = [json.loads(line) for line in lines(out / "end")]
        if not unreadable and not ends:
            tally["mismatches"] += 1
            details.append(f"{ep}: the last boot never ended (see {out}/guest.*)")
        for end in ends:
            for failure in end["failures"]:
                tally["mismatches"] += 1
                details.append(f"{ep} boot {end['boot']}: {failure}")
    print(f"powercut {fs}: {tally['cuts']} cuts in {tally['episodes']} runs, "
          f"{tally['mismatches']} mismatches, {tally['unreadable']} unreadable stores, "
          f"{tally['partial']} partly written, {tally['undone']} undone commits, "
          f"{tally['split']} split pairs")
    print("  cuts that left: " + ", ".join(f"{n} {p}" for p, n in phases.most_common()))
    for line in details:
        print("  " + line[:2000])
    return 1 if tally["mismatches"] or tally["unreadable"] or tally["partial"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
