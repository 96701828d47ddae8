#!/usr/bin/env python3
"""Start-up and memory of the desktop app against a bare WebKitGTK window, measured in the same run.

Usage: shell_bench.py BUILD_DIR [RUNS]. Needs DISPLAY (run_shell_bench.sh starts Xvfb). Start-up is process start
to the main page loaded ("loaded" on standard output); memory is the peak proportional set size (PSS, so libraries
shared between the processes count once) of the whole process tree (the app and WebKit's helper processes), sampled
every 10 ms from start until 6 s after the page has loaded (both keep growing for a few seconds after the
load, so a shorter window favours whichever loads later). Each run gets fresh HOME and XDG folders.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SETTLE_S = 6
TIMEOUT_S = 60


def tree(pid):
    found = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return found
    for child in children:
        found += tree(child)
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def measure(cmd):
    home = tempfile.mkdtemp(prefix="zenfold-bench-")
    env = {
        "PATH": os.environ["PATH"],
        "DISPLAY": os.environ["DISPLAY"],
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_CONFIG_HOME": f"{home}/.config",
        "XDG_DATA_HOME": f"{home}/.local/share",
        "XDG_CACHE_HOME": f"{home}/.cache",
        "NO_AT_BRIDGE": "1",
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "MESA_SHADER_CACHE_DISABLE": "true",
    }
    loaded = threading.Event()
    stamp = {}
    start = time.monotonic()
    process = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def read():
        for line in process.stdout:
            if line.strip() == "loaded" and not loaded.is_set():
                stamp["loaded"] = time.monotonic()
                loaded.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    peak = 0
    pids = [process.pid]
    while True:
        pids = tree(process.pid)
        peak = max(peak, pss_kib(pids))
        now = time.monotonic()
        if loaded.is_set() and now - stamp["loaded"] >= SETTLE_S:
            break
        if process.poll() is not None or now - start > TIMEOUT_S:
            raise RuntimeError(f"{cmd[0]} did not load its page")
        time.sleep(0.01)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for _ in range(200):
        if all(not os.path.exists(f"/proc/{pid}") for pid in pids[1:]):
            break
        time.sleep(0.05)
    shutil.rmtree(home, ignore_errors=True)
    return (stamp["loaded"] - start) * 1000, peak / 1024


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    app = [os.path.join(build, "bench", "shell_start_bench")]
    bare = [os.path.join(build, "bench", "bare_webview")]
    measure(app)  # warm the file cache for both
    measure(bare)
    results = {"app": [], "bare": []}
    for _ in range(runs):
        results["app"].append(measure(app))
        results["bare"].append(measure(bare))
    app_ms = statistics.median(r[0] for r in results["app"])
    bare_ms = statistics.median(r[0] for r in results["bare"])
    app_mib = statistics.median(r[1] for r in results["app"])
    bare_mib = statistics.median(r[1] for r in results["bare"])
    print(f"runs: {runs} of each, alternating, after one warm-up")
    print(f"start-up to page loaded: zenfold {app_ms:.0f} ms, bare WebKitGTK window {bare_ms:.0f} ms, "
          f"ratio {app_ms / bare_ms:.2f} (target <= 1.3)")
    print(f"peak memory (PSS) of the process tree: zenfold {app_mib:.1f} MiB, bare {bare_mib:.1f} MiB, "
          f"ratio {app_mib / bare_mib:.2f} (target <= 1.2)")


if __name__ == "__main__":
    main()
