#!/usr/bin/env python3
"""Prompt and generation speed, and the time a file takes, on the CPU and on each Vulkan device.

Runs the real llama-server (scripts/build-llama-server's, with its Vulkan backend) once per device with the
command line the supervisor gives it, asks it the same questions a file costs (a summary of a page of text, then a
category), and prints tokens per second from the server's own timings and the seconds per file. On a machine
without a graphics card the Vulkan device is Mesa's lavapipe (forced, as ZENFOLD_GPU=force does), which is slow:
the point there is that the path works. Not part of the test run.

    /usr/bin/python3 bench/gpu_bench.py                       # tiny random-weight model, CPU and every device
    /usr/bin/python3 bench/gpu_bench.py --model ~/.local/share/com.zenfold.app/models/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf
    /usr/bin/python3 bench/gpu_bench.py --width 1024 --layers 16  # a random-weight model of a small real size
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
PORT = 9931
PAGE = ("Invoice 2024-117 from Acme Office Supplies. Amount due: 1,240.00 EUR for paper, toner and two desk "
        "chairs, payable within 30 days to the account below. ") * 12
CATEGORIES = ["Invoices", "Work", "Travel", "Health", "Other"]


def llama_folder() -> pathlib.Path:
    out = subprocess.run([str(ROOT / "scripts/build-llama-server"), "--where"], capture_output=True, text=True,
                         check=True)
    return pathlib.Path(out.stdout.strip())


def make_model(share: pathlib.Path, width: int, layers: int, folder: pathlib.Path) -> pathlib.Path:
    model = folder / f"bench-{width}x{layers}.gguf"
    subprocess.run(["/usr/bin/python3", str(ROOT / "tests/support/make_tiny_llama.py"), str(share), str(model),
                    "--width", str(width), "--layers", str(layers)], check=True, stdout=subprocess.DEVNULL)
    return model


def list_devices(server: pathlib.Path) -> list[str]:
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES=os.environ.get("GGML_VK_VISIBLE_DEVICES", "0"))
    out = subprocess.run([str(server), "--list-devices"], capture_output=True, text=True, env=env, timeout=60)
    return [line.strip() for line in out.stdout.splitlines() if line.strip().startswith("Vulkan")]


def request(path: str, body: dict | None = None, timeout: float = 1800) -> dict:
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return json.loads(answer.read())


def wait_ready(process: subprocess.Popen, limit: float = 600) -> None:
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if process.poll() is not None:
            raise RuntimeError("llama-server ended while loading")
        try:
            request("/health", timeout=2)
            return
        except (urllib.error.URLError, ConnectionError, TimeoutError):
            time.sleep(0.2)
    raise RuntimeError("llama-server did not load in time")


def ask(prompt: str, max_tokens: int) -> dict:
    return request("/v1/chat/completions", {
        "messages": [{"role": "user", "content": prompt}], "max_tokens": max_tokens, "temperature": 0,
        "cache_prompt": False})


def run(server: pathlib.Path, model: pathlib.Path, device: str | None, files: int) -> dict:
    args = [str(server), "--model", str(model), "--host", "127.0.0.1", "--port", str(PORT), "--ctx-size", "2048",
            "--parallel", "1", "--batch-size", "256", "--no-kv-unified"]
    env = dict(os.environ)
    if device is None:
        args += ["--device", "none", "--n-gpu-layers", "0"]
        env["GGML_VK_VISIBLE_DEVICES"] = ""
    else:
        args += ["--device", device, "--n-gpu-layers", "all"]
        env.setdefault("GGML_VK_VISIBLE_DEVICES", "0")
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ready(process)
        prompt_tps, gen_tps, per_file = [], [], []
        for _ in range(files):
            started = time.monotonic()
            summary = ask("Summarize this document in two sentences:\n\n" + PAGE, 96)
            category = ask("Which of these categories fits the document? " + ", ".join(CATEGORIES) +
                           "\n\nSummary: " + summary["choices"][0]["message"]["content"], 32)
            per_file.append(time.monotonic() - started)
            for answer in (summary, category):
                timings = answer.get("timings", {})
                prompt_tps.append(timings.get("prompt_per_second", 0.0))
                gen_tps.append(timings.get("predicted_per_second", 0.0))
        median = lambda values: sorted(values)[len(values) // 2]
        return {"prompt": median(prompt_tps), "generation": median(gen_tps), "file": median(per_file)}
    finally:
        process.kill()
        process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", type=pathlib.Path, help="a GGUF model (default: a random-weight one)")
    parser.add_argument("--width", type=int, default=256)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--files", type=int, default=3, help="files per device (the median is printed)")
    options = parser.parse_args()

    folder = llama_folder()
    server = folder / "bin/llama-server"
    if not server.exists():
        print("gpu_bench: no llama-server built; run scripts/bootstrap", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        model = options.model or make_model(folder / "share", options.width, options.layers, pathlib.Path(scratch))
        devices = list_devices(server)
        print(f"model: {model.name}; devices: {devices or 'none'}")
        print(f"{'device':<48} {'prompt tok/s':>12} {'gen tok/s':>10} {'s per file':>10}")
        for name, device in [("CPU", None)] + [(line, line.split(":")[0]) for line in devices]:
            result = run(server, model, device, options.files)
            print(f"{name[:48]:<48} {result['prompt']:>12.1f} {result['generation']:>10.1f} {result['file']:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
