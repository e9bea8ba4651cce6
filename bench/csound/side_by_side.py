#!/usr/bin/env python3
"""velmora against Csound on one workload, each engine timed as a whole process.

The workload (workload.cpp for velmora, workload.csd for Csound): sixteen saw
voices through swept two-stage resonant low-passes, envelopes and pans, summed
through a stereo reverb; 60 s at 44,100 Hz in 16-frame control blocks, one
thread, written as a 16-bit stereo WAV. The engines run in turn (velmora,
Csound, velmora, ...) after one warm-up run each; every run's CPU time (user +
system, the kernel's accounting of the finished child) and wall time are
printed, then the medians and the ratio velmora / Csound.

usage: side_by_side.py [--build DIR] [--runs N] [--csound PATH]
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_timed(argv):
    """Runs argv with its output discarded; returns (cpu seconds, wall seconds)."""
    wall0 = time.monotonic()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - wall0
    stderr = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {child.returncode}:\n{stderr}")
    return usage.ru_utime + usage.ru_stime, wall


def wav_format(path):
    """(channels, rate, bits, frames) of a PCM WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"fmt ":
            _, channels, rate, _, align, bits = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
            fmt = (channels, rate, bits, align)
        elif tag == b"data" and fmt:
            frames = min(size, len(data) - pos - 8) // fmt[3]
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None:
        sys.exit(f"{path}: no fmt or data chunk")
    return fmt[0], fmt[1], fmt[2], frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the Release build folder")
    parser.add_argument("--runs", type=int, default=5, help="counted runs of each engine (default 5)")
    parser.add_argument("--csound", default="csound")
    args = parser.parse_args()

    tool = os.path.join(args.build, "velmora-tool")
    workload = os.path.join(args.build, "bench", "velmora_csound_workload")
    for path in (tool, workload):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the targets velmora-tool and velmora_csound_workload")

    with tempfile.TemporaryDirectory(prefix="velmora-csound-") as work:
        subprocess.run([workload, work], check=True)
        velmora_wav = os.path.join(work, "velmora.wav")
        csound_wav = os.path.join(work, "csound.wav")
        engines = [
            ("velmora", [tool, "render", "--patch", os.path.join(work, "patch.bin"), "--song",
                         os.path.join(work, "song.bin"), "--seconds", "60", "-o", velmora_wav]),
            ("csound", [args.csound, "-d", "-m0", "-W", "-s", "-o", csound_wav,
                        os.path.join(HERE, "workload.csd")]),
        ]
        for _, argv in engines:
            run_timed(argv)  # warm-up, not counted
        for name, path in (("velmora", velmora_wav), ("csound", csound_wav)):
            channels, rate, bits, frames = wav_format(path)
            print(f"{name:8s} writes {channels} channels, {rate} Hz, {bits} bit, {frames / rate:.3f} s")
            if (channels, rate, bits) != (2, 44100, 16):
                sys.exit(f"{name} did not write a 16-bit stereo WAV at 44,100 Hz")

        times = {name: [] for name, _ in engines}
        print(f"load average before: {load_average()}")
        for run in range(args.runs):
            for name, argv in engines:
                cpu, wall = run_timed(argv)
                times[name].append((cpu, wall))
                print(f"run {run + 1} {name:8s} cpu {cpu:7.3f} s  wall {wall:7.3f} s  load {load_average()}")

    median = {name: (statistics.median(c for c, _ in t), statistics.median(w for _, w in t))
              for name, t in times.items()}
    for name, (cpu, wall) in median.items():
        print(f"median {name:8s} cpu {cpu:7.3f} s  wall {wall:7.3f} s  ({60.0 / cpu:.1f}x real time by CPU)")
    print(f"ratio velmora / csound: cpu {median['velmora'][0] / median['csound'][0]:.3f}  "
          f"wall {median['velmora'][1] / median['csound'][1]:.3f}  (load {load_average()})")


if __name__ == "__main__":
    main()
