#!/usr/bin/env python3
"""Prompt and generation speed on the CPU of two or more llama-server folders, side by side in one run.

Each folder holds a llama-server and the ggml backends it loads (for example the engine folder that
scripts/build-llama-server prints, and a copy of it with other CPU variants). The runs alternate between the
folders, so a machine that grows busier slows each of them alike, and the medians are printed with each folder's
ratio to the first one. Not part of the test run.

    /usr/bin/python3 bench/engine_cpu_bench.py --model M.gguf built=FOLDER prebuilt=OTHER_FOLDER
    /usr/bin/python3 bench/engine_cpu_bench.py built=FOLDER other=OTHER   # makes the 1 GB F16 random-weight model

The default model is the slow-machine benchmark's (1,024 wide, 16 layers, F16 matrices), whose cost per token
is that of a small real model. The prompt is about 480 tokens and 48 tokens are generated, with 2 threads.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import gpu_bench  # noqa: E402  (the same server start and requests)

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE = ("Invoice 2024-117 from Acme Office Supplies. Amount due: 1,240.00 EUR for paper, toner and two desk "
        "chairs, payable within 30 days to the account below. ") * 15


def cpu_variant(folder: pathlib.Path) -> str:
    """The CPU backend the folder's server loads on this machine: ggml opens every variant to score it, then
    opens the best one again, so the variant opened most often (the last one when none was opened twice)."""
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="", LD_DEBUG="files")
    out = subprocess.run([str(folder / "llama-server"), "--list-devices"], capture_output=True, text=True, env=env,
                         timeout=60)
    opened = re.findall(r"file=(\S*libggml-cpu\S*) \[0\];  dynamically loaded", out.stderr)
    if not opened:
        return "?"
    best = max(reversed(opened), key=opened.count)
    return pathlib.Path(best).name


def run_once(folder: pathlib.Path, model: pathlib.Path, threads: int) -> tuple[float, float]:
    args = [str(folder / "llama-server"), "--model", str(model), "--host", "127.0.0.1", "--port",
            str(gpu_bench.PORT), "--ctx-size", "2048", "--parallel", "1", "--threads", str(threads),
            "--device", "none", "--n-gpu-layers", "0"]
    env = dict(os.environ, GGML_VK_VISIBLE_DEVICES="")
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        gpu_bench.wait_ready(process)
        answer = gpu_bench.request("/v1/chat/completions", {
            "messages": [{"role": "user", "content": "Summarize this document:\n\n" + PAGE}], "max_tokens": 48,
            "temperature": 0, "cache_prompt": False, "ignore_eos": True})
        timings = answer["timings"]
        return timings["prompt_per_second"], timings["predicted_per_second"]
    finally:
        process.kill()
        process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engines", nargs="+", help="NAME=FOLDER; the first is the baseline")
    parser.add_argument("--model", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    options = parser.parse_args()
    engines = [(name, pathlib.Path(path)) for name, path in (entry.split("=", 1) for entry in options.engines)]

    with tempfile.TemporaryDirectory() as scratch:
        model = options.model
        if model is None:
            share = gpu_bench.llama_folder() / "share"
            model = gpu_bench.make_model(share, 1024, 16, pathlib.Path(scratch))
        results = {name: ([], []) for name, _ in engines}
        for _ in range(options.runs):
            for name, folder in engines:
                prompt, generation = run_once(folder, model, options.threads)
                results[name][0].append(prompt)
                results[name][1].append(generation)
        median = lambda values: sorted(values)[len(values) // 2]
        base_prompt, base_generation = (median(values) for values in results[engines[0][0]])
        print(f"model: {model.name}; {options.runs} runs each, {options.threads} threads, medians")
        print(f"| engine | CPU backend | prompt tok/s | ratio | generation tok/s | ratio |")
        print(f"|---|---|---|---|---|---|")
        for name, folder in engines:
            prompt, generation = (median(values) for values in results[name])
            print(f"| {name} | {cpu_variant(folder)} | {prompt:.1f} | {prompt / base_prompt:.2f} | "
                  f"{generation:.1f} | {generation / base_generation:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
