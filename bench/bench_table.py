#!/usr/bin/env python3
"""Runs bench_search's presets and their anchors as whole processes, pinned
to the same cores, alternated, and prints medians and ratios.

  bench_table.py [--cores 0-3] [--runs 3] [--presets long,short,...]
                 [--real] NAME=BUILD_DIR [NAME=BUILD_DIR ...]

Each round runs, for every preset, the plain walk (bench_search PRESET
--walk, +1 presets only), the generator alone (tests/kestrel-null over the
same p range) and every build's run (bench_search[_twin] PRESET --run, the
program's own driver with a report of the workers' time at its exit); the
builds' order is reversed every other round. The anchors come from the first
build. --real times kestrel-cl / merlin-cl themselves instead (no shares).
Wall time is from start to exit of the process, start-up included; "busy"
is its user+sys time over wall; "sieve util" is the program's "Average
processor utilization" (sieve); "others" is the processor time that other
processes took on the same cores meanwhile (from /proc/stat); with
--max-others X a run during which they took more than X cores is repeated
(at most --retries times, the last one counts).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HZ = os.sysconf("SC_CLK_TCK")


def parse_cores(text):
    cores = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.extend(range(int(lo), int(hi or lo) + 1))
    return cores


def busy_ticks(cores):
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0][3:].isdigit() and int(fields[0][3:]) in cores:
                v = [int(x) for x in fields[1:]]
                busy += sum(v[:8]) - v[3] - v[4]  # all but idle and iowait
    return busy


def run(cmd, cores, cores_text, timeout=600):
    work = tempfile.mkdtemp(prefix="bench_table.")
    before = busy_ticks(cores)
    start = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cores_text] + cmd, cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    wall = time.monotonic() - start
    shutil.rmtree(work, ignore_errors=True)
    return wall, err, proc.returncode, before


class Clock:
    """Children's user+sys time, to charge each process its own."""

    def __init__(self):
        t = os.times()
        self.cpu = t.children_user + t.children_system

    def since(self):
        t = os.times()
        return t.children_user + t.children_system - self.cpu


def measure(cmd, cores, cores_text):
    clock = Clock()
    wall, err, rc, before = run(cmd, cores, cores_text)
    cpu = clock.since()
    others = (busy_ticks(cores) - before) / HZ - cpu
    r = {"wall": wall, "busy": cpu / wall, "others": max(0.0, others) / wall, "rc": rc}
    m = re.search(r"Average processor utilization: [\d.]+ \(init\), ([\d.]+) \(sieve\)", err)
    if m:
        r["sieve_util"] = float(m.group(1))
    m = re.search(r"bench: (.*)", err)
    if m:
        kv = dict(x.split("=") for x in m.group(1).split())
        inner = float(kv["wall_us"])
        r["batches"] = int(kv["batches"])
        for key in ("wait", "prepare", "launch", "decode", "chunks"):
            if key + "_us" in kv:
                r[key] = 100.0 * float(kv[key + "_us"]) / inner
    if rc != 0:
        sys.stderr.write("  exit status %s of %s\n%s\n" % (rc, " ".join(cmd), err[-2000:]))
    return r


def med(rs, key):
    vals = [r[key] for r in rs if key in r]
    return statistics.median(vals) if vals else None


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", default="0-3")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--presets", default="long,short,widek,widek_long,twin_one_n")
    ap.add_argument("--real", action="store_true")
    ap.add_argument("--no-anchors", action="store_true")
    ap.add_argument("--max-others", type=float, default=None,
                    help="run again when other processes took more of the cores than this")
    ap.add_argument("--retries", type=int, default=2)
    ap.add_argument("builds", nargs="+", help="NAME=BUILD_DIR")
    a = ap.parse_args()
    cores = parse_cores(a.cores)
    builds = [tuple(b.split("=", 1)) for b in a.builds]
    first = builds[0][1]
    listing = subprocess.run([first + "/bench/bench_search", "--list"], capture_output=True,
                             text=True, check=True).stdout
    table = {}
    for line in listing.strip().split("\n"):
        f = line.split()
        table[f[0]] = {"twin": f[1] == "twin", "pmin": f[2], "pmax": f[3], "kmin": f[4],
                       "kmax": f[5], "nmin": f[6], "nmax": f[7]}
    presets = a.presets.split(",")
    results = {}  # (preset, who) -> [runs]
    retried = [0]

    def job(preset, who):
        w = table[preset]
        if who == "walk":
            return [first + "/bench/bench_search", preset, "--walk"]
        if who == "null":
            return [first + "/tests/kestrel-null", "-p", w["pmin"], "-P", w["pmax"]]
        d = dict(builds)[who]
        if a.real:
            prog = d + ("/merlin-cl" if w["twin"] else "/kestrel-cl")
            return [prog, "-p", w["pmin"], "-P", w["pmax"], "-k", w["kmin"], "-K", w["kmax"],
                    "-n", w["nmin"], "-N", w["nmax"], "-q", "-f", "bench_factors.txt"]
        prog = d + ("/bench/bench_search_twin" if w["twin"] else "/bench/bench_search")
        return [prog, preset, "--run"]

    sys.stderr.write("host: %s, load %s" % (os.uname().nodename, open("/proc/loadavg").read()))
    for rnd in range(a.runs):
        order = [n for n, _ in builds]
        if rnd % 2:
            order.reverse()
        for preset in presets:
            anchors = [] if a.no_anchors else (["null"] if table[preset]["twin"] else ["walk", "null"])
            # Anchors between the builds' runs, so that each sits beside them.
            whos = order[:1] + anchors + order[1:]
            for who in whos:
                for attempt in range(a.retries + 1):
                    r = measure(job(preset, who), cores, a.cores)
                    if a.max_others is None or r["others"] <= a.max_others:
                        break
                    retried[0] += 1
                    sys.stderr.write("  %s %s again: others took %.2f cores\n" % (preset, who, r["others"]))
                results.setdefault((preset, who), []).append(r)
                sys.stderr.write("round %d %-10s %-8s %7.2f s busy %.2f others %.2f%s\n" % (
                    rnd + 1, preset, who, r["wall"], r["busy"], r["others"],
                    "" if "decode" not in r else " wait %.0f%% start %.0f%% launch %.0f%% decode %.0f%% chunks %s%%" % (
                        r["wait"], r["prepare"], r["launch"], r["decode"], fmt(r.get("chunks"), ".0f"))))
                sys.stderr.flush()

    print("cores %s (%d), %d runs each, medians; %s; %d runs repeated for others' load" % (
        a.cores, len(cores), a.runs, "real programs" if a.real else "bench_search --run",
        retried[0]))
    print("| preset | build | wall s | walk s | x walk | null s | x null | busy of %d | sieve util |"
          " wait %% | start %% | launch %% | decode %% | chunks %% | batches | ms/batch | others |" % len(cores))
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for preset in presets:
        walk = med(results.get((preset, "walk"), []), "wall")
        null = med(results.get((preset, "null"), []), "wall")
        for name, _ in builds:
            rs = results[(preset, name)]
            wall = med(rs, "wall")
            batches = med(rs, "batches")
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                preset, name, fmt(wall, ".2f"), fmt(walk, ".2f"),
                fmt(wall / walk if walk else None, ".2f"), fmt(null, ".2f"),
                fmt(wall / null if null else None, ".2f"), fmt(med(rs, "busy"), ".2f"),
                fmt(med(rs, "sieve_util"), ".2f"), fmt(med(rs, "wait"), ".0f"),
                fmt(med(rs, "prepare"), ".0f"), fmt(med(rs, "launch"), ".0f"),
                fmt(med(rs, "decode"), ".0f"), fmt(med(rs, "chunks"), ".0f"), fmt(batches, ".0f"),
                fmt(wall * 1e3 / batches if batches else None, ".2f"),
                fmt(med(rs, "others"), ".2f")))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
