#!/usr/bin/env bash
# The engine folder's backends load as a user's machine loads them:
#   - with the Vulkan loader, llama-server lists Mesa's software device when it is named;
#   - the CPU backend that ggml picks here is one compiled on this machine, as the folder's .complete says;
#   - with the Vulkan loader hidden (its library covered in a mount namespace of this test), it lists no device
#     and still answers a completion on the CPU.
#
#   engine_backends.sh LLAMA_SERVER TINY_MODEL PORT
set -euo pipefail
server="$(readlink -f "$1")"
model="$2"
port="$3"
engine="$(dirname "$(dirname "$server")")"

fail() {
    echo "engine_backends: $*" >&2
    exit 1
}

listed="$(GGML_VK_VISIBLE_DEVICES=0 "$server" --list-devices 2>/dev/null)"
grep -q "Vulkan0: llvmpipe" <<<"$listed" || fail "with the loader, lavapipe is not listed when named: $listed"

# ggml opens every CPU variant to score it and then the best one again: the one opened most is the one in use.
opened="$(GGML_VK_VISIBLE_DEVICES= LD_DEBUG=files "$server" --list-devices 2>&1 >/dev/null |
    sed -n 's/.*file=[^ ]*\/libggml-cpu-\([a-z0-9_]*\)\.so \[0\];  dynamically loaded.*/\1/p')"
in_use="$(sort <<<"$opened" | uniq -c | sort -rn | awk 'NR == 1 {print $2}')"
compiled="$(sed -n 's/^compiled //p' "$engine/.complete" 2>/dev/null || true)"
if grep -qx "from prebuilt" "$engine/.complete" 2>/dev/null; then
    [[ " $compiled " == *" $in_use "* ]] || fail "ggml uses the CPU backend '$in_use', not one compiled here ($compiled)"
fi

[ "$(id -u)" -eq 0 ] || { echo "engine_backends: hiding the loader needs root; the rest passed"; exit 0; }
loader="$(ldconfig -p | sed -n 's/.*libvulkan.so.1 (libc6,x86-64) => //p' | head -1)"
[ -n "$loader" ] || fail "the Vulkan loader is not installed, so the check without it proves nothing"
unshare -m bash -s "$loader" "$server" "$model" "$port" <<'INNER' || fail "without the Vulkan loader: see above"
set -euo pipefail
loader="$1" server="$2" model="$3" port="$4"
mount --bind /dev/null "$loader"
listed="$("$server" --list-devices 2>/dev/null)"
grep -q "(none)" <<<"$listed" || { echo "it lists: $listed" >&2; exit 1; }
"$server" --model "$model" --host 127.0.0.1 --port "$port" --ctx-size 512 --threads 1 >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
# Loading is waited on while the server lives, however slow the machine.
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do
    kill -0 $pid 2>/dev/null || { echo "the server ended while loading" >&2; exit 1; }
    sleep 0.2
done
answer="$(curl -sf "http://127.0.0.1:$port/completion" -d '{"prompt": "Hello", "n_predict": 4}')"
grep -q '"content"' <<<"$answer" || { echo "no completion: $answer" >&2; exit 1; }
INNER
echo "engine_backends: lavapipe listed when named, CPU backend '$in_use' compiled here, answers without the loader"
