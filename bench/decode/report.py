#!/usr/bin/env python3
"""Runs bench_decode with repetitions and prints the figures the goals are
stated in, from the fastest repetition of each benchmark (the least disturbed
by other work on the machine).

    bench/decode/report.py build/release/bench/decode/bench_decode [extra args]

Extra arguments go to bench_decode, for example --payload=FILE [--api_key=KEY]
to add a payload as a daemon uploads it, or --benchmark_filter=REGEX.
"""
import json
import subprocess
import sys


def main():
    binary = sys.argv[1]
    args = [binary, "--benchmark_format=json", "--benchmark_repetitions=10",
            "--benchmark_min_time=0.2",
            "--benchmark_enable_random_interleaving=true"] + sys.argv[2:]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    best = {}
    best_cpu = {}
    extra = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        scale = 1 if b["time_unit"] == "ms" else 1e-6
        t = b["real_time"] * scale
        if name not in best or t < best[name]:
            best[name] = t
            extra[name] = b
        # CPU time leaves out the time the process waited for a core: the
        # steadier figure while other work shares the machine.
        c = b["cpu_time"] * scale
        if name not in best_cpu or c < best_cpu[name]:
            best_cpu[name] = c
    for name, t in best.items():
        line = f"{name:<40} {t:8.3f} ms {best_cpu[name]:8.3f} ms CPU"
        b = extra[name]
        if "bytes_per_second" in b:
            line += f"  {b['bytes_per_second'] / 1e6:8.1f} MB/s"
        for k in ("heap_per_json", "exported_heap_per_json"):
            if k in b:
                line += f"  {k}={b[k]:.2f}"
        print(line)
    # One ratio per payload (generator, varied, file).
    for name in best:
        if not name.startswith("BM_DecodeLimit/"):
            continue
        payload = name.split("/", 1)[1]
        merge = best.get("BM_DecodeAndMerge/" + payload)
        if merge is not None:
            cpu = best_cpu["BM_DecodeAndMerge/" + payload] / best_cpu[name]
            print(f"DecodeAndMerge / DecodeLimit ({payload}) = {merge / best[name]:.2f}x real time,"
                  f" {cpu:.2f}x CPU time (goal <= 1.4x)")


if __name__ == "__main__":
    main()
