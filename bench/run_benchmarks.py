#!/usr/bin/env python3
"""Runs every benchmark executable in a folder and prints each benchmark beside its
baseline: our time, the baseline's time and the ratio (baseline time over ours: 1.0 is
as fast, 0.5 is half as fast).

Pairing, within one executable, by name:
  BM_<Stem>_Baseline or BM_<Stem>_Baseline_<Label> is a baseline. It stands beside every
  other benchmark named BM_<Stem> or BM_<Stem>_<anything>. A run is matched to the
  baseline's run with the same arguments, else to the baseline's only run.
  A benchmark that measures its baseline itself reports a counter vs_<name> (our rate
  over the baseline's); a run without a named baseline shows that counter instead.
  A baseline whose label starts with Floor (BM_<Stem>_Baseline_Floor<Label>) does less
  work than ours: a bound no implementation can pass. Its pairs are marked "floor".
Benchmarks without a baseline are listed after the pairs. Runs of one benchmark that
differ only in their last argument, a number (BM_X/10, BM_X/100), also show how each
scales against the first: time ratio over argument ratio (1.0 is linear).
Every other counter a run reports (memory per session, dispatches, allocations) is
printed under its first row.

With ZOLT_BENCH_QUICK set, each benchmark runs for a short minimum time.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

BASELINE = re.compile(r"^(BM_.+?)_Baseline(?:_(\w+))?$")
# Name parts that Google Benchmark appends for options, not arguments.
OPTION = re.compile(r"^(iterations|min_time|min_warmup_time|repeats|threads):|^(real_time|manual_time|process_time)$")
NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
QUICK_MIN_TIME = "0.05"
RUN_TIMEOUT_S = 900
# Keys of a JSON run that are not counters of the benchmark's own.
STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                 "repetitions", "repetition_index", "threads", "iterations", "real_time",
                 "cpu_time", "time_unit", "bytes_per_second", "items_per_second", "label",
                 "error_occurred", "error_message", "aggregate_name", "aggregate_unit"}


class Run:
    """One benchmark run of an executable's JSON output."""

    def __init__(self, entry):
        parts = entry.get("run_name", entry["name"]).split("/")
        self.function = parts[0]
        self.args = "/".join(p for p in parts[1:] if not OPTION.match(p))
        self.name = entry["name"]
        self.label = "/".join([self.function] + ([self.args] if self.args else []))
        self.error = entry.get("error_message") if entry.get("error_occurred") else None
        self.ns = entry.get("real_time", 0.0) * NS_PER_UNIT.get(entry.get("time_unit", "ns"), 1.0)
        self.counters = {k: v for k, v in entry.items() if k.startswith("vs_")}
        self.others = {k: v for k, v in entry.items()
                       if k not in STANDARD_KEYS and not k.startswith("vs_")
                       and isinstance(v, (int, float))}


def run_executable(path, quick):
    """The runs of one executable, or an error text."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [path, "--benchmark_out=" + out.name, "--benchmark_out_format=json"]
        if quick:
            command.append("--benchmark_min_time=" + QUICK_MIN_TIME)
        try:
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=RUN_TIMEOUT_S, check=False)
        except subprocess.TimeoutExpired:
            return None, "timed out after %d s" % RUN_TIMEOUT_S
        try:
            with open(out.name, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            tail = done.stderr.decode(errors="replace").strip().splitlines()[-1:]
            return None, "exit %d, no results %s" % (done.returncode, " ".join(tail))
    runs = [Run(e) for e in data.get("benchmarks", []) if e.get("run_type", "iteration") == "iteration"]
    return runs, None


def pair_runs(runs):
    """(pairs, unpaired): pairs are (ours, baseline run or None, label, ratio)."""
    baselines = {}
    for run in runs:
        match = BASELINE.match(run.function)
        if match:
            baselines.setdefault(run.function, (match.group(1), match.group(2) or "", []))[2].append(run)
    pairs, paired = [], set()
    for run in runs:
        if run.function in baselines:
            continue
        for stem, label, family in baselines.values():
            if run.function != stem and not run.function.startswith(stem + "_"):
                continue
            same = [b for b in family if b.args == run.args]
            chosen = same[0] if same else (family[0] if len(family) == 1 else None)
            if chosen:
                pairs.append((run, chosen, label or "baseline", ratio(chosen, run)))
                paired.update((run.name, chosen.name))
        if run.name in paired:
            continue
        for counter, value in sorted(run.counters.items()):
            pairs.append((run, None, counter, value))
            paired.add(run.name)
    unpaired = [r for r in runs if r.name not in paired]
    return pairs, unpaired


def is_baseline(run):
    return BASELINE.match(run.function) is not None


def is_floor(label):
    return label.startswith("Floor")


def scaling(runs):
    """{run name: (argument ratio, time ratio)} against the first run of its family: the
    runs of one function that differ only in their last argument, a number (BM_X/10 and
    BM_X/100, or BM_X/kind:1/length:8192 and BM_X/kind:1/length:65536)."""
    families = {}
    for run in runs:
        parts = run.args.split("/") if run.args else []
        last = re.fullmatch(r"(\w+:)?(\d+)", parts[-1]) if parts else None
        if is_baseline(run) or run.error or not last:
            continue
        key = (run.function, "/".join(parts[:-1]), last.group(1))
        families.setdefault(key, []).append((int(last.group(2)), run))
    out = {}
    for family in families.values():
        n0, first = family[0]
        for n, run in family[1:]:
            if n0 > 0 and n != n0 and first.ns > 0:
                out[run.name] = (n / n0, run.ns / first.ns)
    return out


def show_scaling(run, grown):
    if run.name in grown:
        size, time = grown[run.name]
        print("     scaling of %s: x%.3g time for x%.3g argument, %.3g of linear" % (
            run.label, time, size, time / size))


def show_counters(run, shown):
    if run is None or run.name in shown or not run.others:
        return
    shown.add(run.name)
    print("     counters of %s: %s" % (run.label, ", ".join(
        "%s=%.4g" % (k, v) for k, v in sorted(run.others.items()))))


def ratio(baseline, ours):
    if baseline.error or ours.error or ours.ns <= 0:
        return None
    return baseline.ns / ours.ns


def figure(run):
    if run is None:
        return "(in run)"
    if run.error:
        return "error: " + run.error
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if run.ns >= scale:
            return "%.3g %s" % (run.ns / scale, unit)
    return "%.3g ns" % run.ns


def show_ratio(value):
    return "-" if value is None else "%.3g" % value


def print_text(executable, runs, pairs, unpaired, error):
    print("== " + executable)
    if error:
        print("   failed: " + error)
        return
    shown, scaled = set(), set()
    grown = scaling(runs)
    for ours, base, label, value in pairs:
        base_name = base.label if base else label
        mark = " floor" if is_floor(label) else ""
        print("   %-44s %10s | %-50s %10s | %6s%s" % (ours.label, figure(ours), base_name, figure(base),
                                                     show_ratio(value), mark))
        if ours.name not in scaled:
            scaled.add(ours.name)
            show_scaling(ours, grown)
        show_counters(ours, shown)
        show_counters(base, shown)
    for run in unpaired:
        note = "(matches none of ours)" if is_baseline(run) else "(no baseline)"
        print("   %-44s %10s | %s" % (run.label, figure(run), note))
        show_scaling(run, grown)
        show_counters(run, shown)


def print_markdown(executable, pairs, error):
    if error:
        print("| %s | failed: %s | | |" % (executable, error))
        return
    for ours, base, label, value in pairs:
        base_name = "`%s`" % base.label if base else "`%s` counter" % label
        if is_floor(label):
            base_name += " (floor)"
        print("| %s | `%s` | %s | %s |" % (executable, ours.label, base_name, show_ratio(value)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="folder holding the bench_* executables")
    parser.add_argument("--filter", default="", help="run only executables whose name matches")
    parser.add_argument("--markdown", action="store_true", help="print the pairs as a table for bench/README.md")
    options = parser.parse_args()
    quick = bool(os.environ.get("ZOLT_BENCH_QUICK"))
    names = sorted(n for n in os.listdir(options.folder)
                   if n.startswith("bench_") and re.search(options.filter, n)
                   and os.access(os.path.join(options.folder, n), os.X_OK)
                   and os.path.isfile(os.path.join(options.folder, n)))
    if not names:
        print("no benchmark executables in " + options.folder, file=sys.stderr)
        return 1
    if options.markdown:
        print("| Executable | Ours | Baseline | Ratio |")
        print("|---|---|---|---|")
    failed = 0
    for name in names:
        print("running " + name, file=sys.stderr, flush=True)
        runs, error = run_executable(os.path.join(options.folder, name), quick)
        failed += error is not None
        pairs, unpaired = pair_runs(runs or [])
        if options.markdown:
            print_markdown(name, pairs, error)
        else:
            print_text(name, runs or [], pairs, unpaired, error)
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
