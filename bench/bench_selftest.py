#!/usr/bin/env python3
"""What the device self-test adds to a search: the demonstration's run of
kestrel-cl as whole processes pinned with taskset, with the self-test and
without it (the anchor: the test knob KESTREL_TEST_SKIP_SELFTEST), the two
alternated, medians. "warm": the driver's program cache already holds both
programs (the usual case); "cold": a fresh PoCL cache for every run, so
both programs are built.

  bench_selftest.py [--build build] [--cores 0-1] [--runs 5]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

ARGS = ["-p", "2e16", "-P", "20000000001000000", "-k", "1", "-K", "2e11",
        "-n", "64", "-N", "3000", "-q"]


def run_once(program, cores, cache, skip, workdir):
    env = dict(os.environ, POCL_CACHE_DIR=cache, POCL_MAX_PTHREAD_COUNT="2")
    if skip:
        env["KESTREL_TEST_SKIP_SELFTEST"] = "1"
    for name in os.listdir(workdir):
        os.remove(os.path.join(workdir, name))
    start = time.monotonic()
    subprocess.run(["taskset", "-c", cores, program] + ARGS, cwd=workdir, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--cores", default="0-1")
    parser.add_argument("--runs", type=int, default=5)
    a = parser.parse_args()
    program = os.path.abspath(os.path.join(a.build, "kestrel-cl"))
    with tempfile.TemporaryDirectory() as top:
        workdir = os.path.join(top, "run")
        warm = os.path.join(top, "warm")
        os.mkdir(workdir)
        run_once(program, a.cores, warm, False, workdir)  # fills the warm cache
        times = {(c, s): [] for c in ("warm", "cold") for s in (False, True)}
        for i in range(a.runs):
            for skip in ((False, True) if i % 2 == 0 else (True, False)):
                times[("warm", skip)].append(run_once(program, a.cores, warm, skip, workdir))
                cold = tempfile.mkdtemp(dir=top)
                times[("cold", skip)].append(run_once(program, a.cores, cold, skip, workdir))
    print(f"{'cache':6} {'with self-test':>15} {'without':>9} {'self-test':>10} {'ratio':>6}")
    for c in ("warm", "cold"):
        with_test = statistics.median(times[(c, False)])
        without = statistics.median(times[(c, True)])
        print(f"{c:6} {with_test:14.3f}s {without:8.3f}s {with_test - without:9.3f}s "
              f"{with_test / without:6.2f}")


if __name__ == "__main__":
    main()
