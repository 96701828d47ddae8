#!/usr/bin/python3
"""Writes a tiny Llama-architecture GGUF model with random weights and the real Llama 3 tokenizer.

    make_tiny_llama.py LLAMA_SHARE OUT.gguf [--width N --layers N --heads N --kv-heads N --ff N
                                             --matrices f32|f16 --separate-output --name NAME]

LLAMA_SHARE is the share folder of the llama-server build (scripts/build-llama-server): its gguf-py writes the
file, and its vocab-only ggml-vocab-llama-bpe.gguf gives the tokenizer. The answers of such a model are noise,
which is what the tests want: the client must cope with whatever a real model says. About 17 MB with the
defaults; made at test time, never committed. The same seed and options give the same file.

The options make larger models of the same kind, whose cost per token is that of a small real model: the slow
machine benchmark (bench/run_slow_machine_bench.sh) uses one 1,024 wide and 16 layers deep with half-precision
matrices and an output projection of its own (about 1 GB). Whoever changes the options writes to another file:
an existing OUT newer than this script is kept as it is.
"""

import argparse
import os
import sys

import numpy as np

parser = argparse.ArgumentParser()
parser.add_argument("share")
parser.add_argument("out")
parser.add_argument("--width", type=int, default=64, help="embedding length")
parser.add_argument("--layers", type=int, default=2)
parser.add_argument("--heads", type=int, default=4)
parser.add_argument("--kv-heads", type=int, default=2)
parser.add_argument("--ff", type=int, default=128, help="feed-forward length")
parser.add_argument("--matrices", choices=["f32", "f16"], default="f32", help="type of the layers' matrices")
parser.add_argument("--separate-output", action="store_true", help="an output projection apart from the embedding")
parser.add_argument("--name", default="zenfold-tiny-llama")
options = parser.parse_args()

share = options.share
out = options.out
# Made once: a model newer than this script is kept.
if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(__file__):
    sys.exit(0)
sys.path.insert(0, os.path.join(share, "gguf-py"))
import gguf  # noqa: E402

N_EMBD = options.width
N_HEAD = options.heads
N_HEAD_KV = options.kv_heads
N_FF = options.ff
N_LAYER = options.layers
N_CTX_TRAIN = 8192
MATRIX_TYPE = np.float16 if options.matrices == "f16" else np.float32
if N_EMBD % N_HEAD != 0 or N_HEAD % N_HEAD_KV != 0:
    sys.exit("make_tiny_llama: the width must divide into the heads, and the heads into the key/value heads")

# The Llama 3 chat layout: a header per message, <|eot_id|> after each, the assistant's header last.
CHAT_TEMPLATE = (
    "{{ bos_token }}{% for message in messages %}"
    "{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n' + message['content'] | trim + '<|eot_id|>' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}"
)

vocab = gguf.GGUFReader(os.path.join(share, "ggml-vocab-llama-bpe.gguf"))


def field(name):
    return vocab.fields[name]


def strings(name):
    f = field(name)
    return [bytes(f.parts[i]).decode("utf-8") for i in f.data]


tokens = strings("tokenizer.ggml.tokens")
merges = strings("tokenizer.ggml.merges")
token_types = [int(field("tokenizer.ggml.token_type").parts[i][0]) for i in field("tokenizer.ggml.token_type").data]
n_vocab = len(tokens)

writer = gguf.GGUFWriter(out + ".part", "llama")
writer.add_name(options.name)
writer.add_context_length(N_CTX_TRAIN)
writer.add_embedding_length(N_EMBD)
writer.add_block_count(N_LAYER)
writer.add_feed_forward_length(N_FF)
writer.add_head_count(N_HEAD)
writer.add_head_count_kv(N_HEAD_KV)
writer.add_rope_dimension_count(N_EMBD // N_HEAD)
writer.add_rope_freq_base(500000.0)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_vocab_size(n_vocab)
writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
writer.add_tokenizer_model("gpt2")
writer.add_tokenizer_pre("llama-bpe")
writer.add_token_list(tokens)
writer.add_token_types(token_types)
writer.add_token_merges(merges)
writer.add_bos_token_id(128000)
# <|eot_id|> ends an answer, as in the instruction-tuned Llama 3 models.
writer.add_eos_token_id(128009)
writer.add_chat_template(CHAT_TEMPLATE)

rng = np.random.default_rng(20261216)


def weights(*shape, dtype=np.float32):
    return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(dtype)


n_embd_kv = N_EMBD // N_HEAD * N_HEAD_KV
# The embedding is by far the largest tensor of a small model; half precision keeps the file small. The output
# projection shares it unless asked otherwise (the larger Llama 3 models have one of their own).
writer.add_tensor("token_embd.weight", weights(n_vocab, N_EMBD, dtype=np.float16))
writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
for layer in range(N_LAYER):
    prefix = f"blk.{layer}."
    writer.add_tensor(prefix + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    writer.add_tensor(prefix + "attn_q.weight", weights(N_EMBD, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "attn_k.weight", weights(n_embd_kv, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "attn_v.weight", weights(n_embd_kv, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "attn_output.weight", weights(N_EMBD, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    writer.add_tensor(prefix + "ffn_gate.weight", weights(N_FF, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "ffn_up.weight", weights(N_FF, N_EMBD, dtype=MATRIX_TYPE))
    writer.add_tensor(prefix + "ffn_down.weight", weights(N_EMBD, N_FF, dtype=MATRIX_TYPE))
if options.separate_output:
    writer.add_tensor("output.weight", weights(n_vocab, N_EMBD, dtype=np.float16))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
os.replace(out + ".part", out)
