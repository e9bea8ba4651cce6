#!/usr/bin/env python3
"""Prints the Google Benchmark JSON results of scripts/bench.sh as one table."""
import json
import sys

TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(run, key):
    return run[key] * TIME_SCALE[run.get("time_unit", "ns")]


def main(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        runs += [r for r in data["benchmarks"] if r.get("run_type", "iteration") == "iteration"]

    by_name = {r["name"].split("/iterations")[0].split("/real_time")[0]: r for r in runs}
    rows = []
    startup = by_name.get("BM_PieceStartup")
    render = by_name.get("BM_PieceRender")
    if startup or render:
        rows.append(("Whole piece", "", ""))
    if startup:
        rows.append(("  start-up (startPlayer)", "%.1f ms" % (seconds(startup, "real_time") * 1e3),
                     "wall, target < 250 ms (CPU of all threads %.1f ms), %s"
                     % (startup["cpu_all_threads_ms"], startup.get("label", ""))))
    if render:
        rows.append(("  full render, one core", "%.1f x real time" % render["x_realtime_cpu"],
                     "CPU time (%.1f x by wall clock), target >= 40, %s"
                     % (render["x_realtime_wall"], render.get("label", ""))))
        rows.append(("  slowest one-second window", "%.1f x real time" % render["slowest_1s_x_cpu"],
                     "CPU time, at %.1f s (%.1f x by wall clock), target >= 10"
                     % (render["slowest_1s_at_s"], render["slowest_1s_x_wall"])))
        rows.append(("  peak resident memory", "%.1f MB" % render["peak_rss_MB"], "target < 100 MB"))

    modules = [r for r in runs if "per_frame" in r or "per_node" in r]
    if modules:
        rows.append(("Modules", "ns per frame", "per node (VoiceManager: per voice)"))
        for r in modules:
            if "per_frame" in r:
                rows.append(("  " + r["name"], "%.2f" % (r["per_frame"] * 1e9), ""))
            else:
                rows.append(("  " + r["name"], "", "%.1f ns per node built and freed" % (r["per_node"] * 1e9)))

    others = [r for r in runs if r not in modules and r is not startup and r is not render]
    if others:
        rows.append(("Other", "time per call", ""))
        for r in others:
            extra = ""
            if "items_per_second" in r:
                extra = "%.2f M items/s" % (r["items_per_second"] / 1e6)
            if "ops_per_s" in r:
                extra = "%.1f G operations/s" % (r["ops_per_s"] / 1e9)
            wall = "/real_time" in r["name"]
            if wall:
                extra = ("wall clock, " + extra) if extra else "wall clock"
            rows.append(("  " + r["name"].replace("/real_time", ""),
                         "%.3g %s" % (r["real_time" if wall else "cpu_time"], r.get("time_unit", "ns")), extra))

    width = max(len(r[0]) for r in rows) + 2
    vwidth = max(len(r[1]) for r in rows) + 2
    for name, value, note in rows:
        print(name.ljust(width) + value.rjust(vwidth) + ("   " + note if note else ""))


if __name__ == "__main__":
    main(sys.argv[1:])
