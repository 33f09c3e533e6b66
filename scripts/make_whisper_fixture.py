#!/usr/bin/env python3
"""Writes a tiny random-weight Whisper model in the form sherpa-onnx runs it, for tests.

Run from the repository root; the files go to tests/fixtures/whisper-tiny/ (or the folder
given as the first argument):

  tiny.en-encoder.onnx, tiny.en-encoder.int8.onnx   mel [1, 80, T] -> cross K and V
  tiny.en-decoder.onnx, tiny.en-decoder.int8.onnx   tokens, self K/V caches, cross K/V,
                                                    offset -> logits, the caches
  tiny.en-tokens.txt                                base64 text of each token and its id

The encoder carries the metadata the recogniser reads (sizes, special token ids, the start
sequence). The weights are random from a fixed seed, so the files are the same on every run.
The graph is not a transformer: the encoder averages the normalised mel features and the
decoder adds that average, through a random projection, to random token logits. Loud audio
pushes the end-of-text token down and text comes out; silence pushes it up and the model
answers nothing. That is all the tests need: windows, times and engine ids, never words.

Needs Debian's python3-onnx (installed with apt-get when missing) and numpy.
"""
import base64
import os
import subprocess
import sys
from pathlib import Path


SYSTEM_PYTHON = "/usr/bin/python3"


def _import_onnx():
    try:
        import onnx
        return onnx
    except ImportError:
        pass
    # Debian's module is built for the system interpreter: run there when this is another one.
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    print("python3-onnx is missing: installing it with apt-get", file=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "python3-onnx"], check=True)
    import onnx
    return onnx


onnx = _import_onnx()
import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("tests/fixtures/whisper-tiny")
PREFIX = "tiny.en"

N_MELS = 80
N_TEXT_LAYER = 1
N_TEXT_CTX = 16
N_TEXT_STATE = 8
N_AUDIO_CTX = 4
N_AUDIO_STATE = N_TEXT_STATE

# Token ids: 48 text tokens, then the special ones, then a few timestamp tokens.
N_TEXT_TOKENS = 48
EOT = 48
SOT = 49
TRANSLATE = 50
TRANSCRIBE = 51
SOT_LM = 52
SOT_PREV = 53
NO_SPEECH = 54
NO_TIMESTAMPS = 55
N_VOCAB = 64  # 56..63 stand for timestamps

WORDS = [
    "a", "be", "cat", "do", "ear", "fog", "go", "hat", "ink", "jam", "kit", "log", "map", "net", "oak", "pen",
    "quay", "rug", "sun", "tea", "urn", "van", "wax", "yak", "zoo", "arc", "bay", "cup", "dew", "elm", "fig", "gem",
    "hen", "ice", "jet", "key", "lid", "mud", "nut", "owl", "pod", "ray", "sky", "toe", "use", "vow", "web", "yes",
]
assert len(WORDS) == N_TEXT_TOKENS

OPSET = 13
IR_VERSION = 7

rng = np.random.default_rng(20261218)


def f32(a):
    return np.asarray(a, dtype=np.float32)


def weight(name, array, int8):
    """The initialisers of one weight and the name to use it by: plain floats, or int8 with a
    scale and a DequantizeLinear node in front of the first use."""
    array = f32(array)
    if not int8:
        return [numpy_helper.from_array(array, name)], [], name
    scale = float(np.abs(array).max()) / 127.0 or 1.0
    q = np.clip(np.round(array / scale), -127, 127).astype(np.int8)
    inits = [
        numpy_helper.from_array(q, name + "_q"),
        numpy_helper.from_array(np.array(scale, dtype=np.float32), name + "_scale"),
        numpy_helper.from_array(np.array(0, dtype=np.int8), name + "_zero"),
    ]
    node = helper.make_node("DequantizeLinear", [name + "_q", name + "_scale", name + "_zero"], [name])
    return inits, [node], name


def const(name, array, dtype=np.int64):
    return numpy_helper.from_array(np.asarray(array, dtype=dtype), name)


def save(model, path):
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


# Shared random weights, so the full and int8 files are the same model.
W_ENC = rng.uniform(0.5, 1.5, size=(N_MELS, N_AUDIO_CTX * N_AUDIO_STATE)) / N_MELS
W_ENC_V = rng.uniform(0.5, 1.5, size=(N_MELS, N_AUDIO_CTX * N_AUDIO_STATE)) / N_MELS
EMBED = rng.normal(0.0, 1.0, size=(N_VOCAB, N_TEXT_STATE))
W_OUT = rng.normal(0.0, 0.3, size=(N_TEXT_STATE, N_VOCAB))
# How the audio's average moves each logit: text tokens not at all, the other special tokens
# down, end-of-text furthest down (so silence, whose average is negative, ends the text).
AUDIO_GAIN = np.zeros(N_VOCAB)
AUDIO_GAIN[N_TEXT_TOKENS:] = 10.0
AUDIO_GAIN[EOT] = 20.0
AUDIO_GAIN = -AUDIO_GAIN


def encoder(int8):
    inits, nodes = [], []
    for name, array in (("w_k", W_ENC), ("w_v", W_ENC_V)):
        i, n, _ = weight(name, array, int8)
        inits += i
        nodes += n
    inits += [const("cross_shape", [N_TEXT_LAYER, 1, N_AUDIO_CTX, N_AUDIO_STATE]), const("row", [1, N_MELS])]
    nodes += [
        # The average of each mel bin over time: [1, 80, T] -> [1, 80, 1] -> [1, 80].
        helper.make_node("ReduceMean", ["mel"], ["mel_mean"], axes=[2], keepdims=1),
        helper.make_node("Reshape", ["mel_mean", "row"], ["mel_row"]),
        helper.make_node("MatMul", ["mel_row", "w_k"], ["k_flat"]),
        helper.make_node("MatMul", ["mel_row", "w_v"], ["v_flat"]),
        helper.make_node("Reshape", ["k_flat", "cross_shape"], ["n_layer_cross_k"]),
        helper.make_node("Reshape", ["v_flat", "cross_shape"], ["n_layer_cross_v"]),
    ]
    cross = [N_TEXT_LAYER, 1, N_AUDIO_CTX, N_AUDIO_STATE]
    graph = helper.make_graph(
        nodes, "whisper_tiny_encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, N_MELS, "T"])],
        [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross)],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="corvelle")
    meta = {
        "model_type": "whisper-tiny.en",
        "version": "1",
        "n_mels": N_MELS,
        "n_audio_ctx": N_AUDIO_CTX,
        "n_audio_state": N_AUDIO_STATE,
        "n_audio_head": 1,
        "n_audio_layer": 1,
        "n_vocab": N_VOCAB,
        "n_text_ctx": N_TEXT_CTX,
        "n_text_state": N_TEXT_STATE,
        "n_text_head": 1,
        "n_text_layer": N_TEXT_LAYER,
        "sot_sequence": str(SOT),
        "all_language_tokens": "",
        "all_language_codes": "",
        "sot": SOT,
        "sot_index": 0,
        "eot": EOT,
        "blank_id": 0,
        "is_multilingual": 0,
        "no_speech": NO_SPEECH,
        "non_speech_tokens": "",
        "transcribe": TRANSCRIBE,
        "translate": TRANSLATE,
        "sot_prev": SOT_PREV,
        "sot_lm": SOT_LM,
        "no_timestamps": NO_TIMESTAMPS,
    }
    helper.set_model_props(model, {k: str(v) for k, v in meta.items()})
    return model


def decoder(int8):
    inits, nodes = [], []
    for name, array in (("embed", EMBED), ("w_out", W_OUT)):
        i, n, _ = weight(name, array, int8)
        inits += i
        nodes += n
    inits += [numpy_helper.from_array(f32(AUDIO_GAIN), "audio_gain"), const("scalar_shape", [1, 1, 1])]
    nodes += [
        helper.make_node("Gather", ["embed", "tokens"], ["x"], axis=0),  # [1, n, state]
        helper.make_node("MatMul", ["x", "w_out"], ["token_logits"]),  # [1, n, vocab]
        helper.make_node("ReduceMean", ["n_layer_cross_k"], ["audio_mean4"], keepdims=1),
        helper.make_node("Reshape", ["audio_mean4", "scalar_shape"], ["audio_mean"]),
        helper.make_node("Mul", ["audio_mean", "audio_gain"], ["audio_logits"]),  # [1, 1, vocab]
        helper.make_node("Add", ["token_logits", "audio_logits"], ["logits"]),
        # The caches pass through: this decoder keeps no state between steps.
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ]
    cache = [N_TEXT_LAYER, 1, N_TEXT_CTX, N_TEXT_STATE]
    cross = [N_TEXT_LAYER, 1, N_AUDIO_CTX, N_AUDIO_STATE]
    graph = helper.make_graph(
        nodes, "whisper_tiny_decoder",
        [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n_tokens"]),
         helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("offset", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n_tokens", N_VOCAB]),
         helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, cache)],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="corvelle")


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for int8 in (False, True):
        suffix = ".int8.onnx" if int8 else ".onnx"
        save(encoder(int8), OUT / f"{PREFIX}-encoder{suffix}")
        save(decoder(int8), OUT / f"{PREFIX}-decoder{suffix}")
    with open(OUT / f"{PREFIX}-tokens.txt", "w", encoding="ascii") as f:
        for i, word in enumerate(WORDS):
            f.write(f"{base64.b64encode((' ' + word).encode()).decode()} {i}\n")
    for p in sorted(OUT.iterdir()):
        print(f"{p} {p.stat().st_size} bytes")


if __name__ == "__main__":
    main()
