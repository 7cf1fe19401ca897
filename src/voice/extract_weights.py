#!/usr/bin/python3
"""Writes the voice model's weights as a C++ source the helper embeds.

    extract_weights.py MODEL.onnx SHA256 OUTPUT.cpp

Reads the network's 16 kHz branch from the ONNX file (checked against SHA256
first: a different file is a different model, and the forward pass is written
for this one), and writes the arrays that src/voice/voice_weights.h declares,
laid out the way the forward pass reads them. Needs Debian's python3-onnx and
python3-numpy.

The network, for one call of 64 samples of context and a 512-sample frame:
a magnitude STFT (256-sample periodic Hann window, hop 128, the input padded
by reflection by 64 samples on the right: 4 frames of 129 bins), four
convolutions with kernel 3 and padding 1 (strides 1, 2, 2, 1; ReLU after
each: 4, 2, 1 and 1 positions), an LSTM cell of 128 and a 1x1 convolution
with a sigmoid on the ReLU of its output.
"""

import hashlib
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

BLOCK = 32  # outputs per accumulator block of the forward pass


def branch_16k(model):
    """The subgraph the model runs when sr == 16000."""
    nodes = model.graph.node
    sr_constant = next(n for n in nodes if n.op_type == "Constant")
    if numpy_helper.to_array(sr_constant.attribute[0].t).item() != 16000:
        sys.exit("extract_weights: the model's branch condition is not sr == 16000")
    branch = next(n for n in nodes if n.op_type == "If")
    return next(a.g for a in branch.attribute if a.name == "then_branch")


def constants(graph):
    out = {}
    for node in graph.node:
        if node.op_type == "Constant":
            name = node.output[0].split("__Inline_0__", 1)[-1]
            out[name] = numpy_helper.to_array(node.attribute[0].t).astype(np.float32)
    return out


def check_stft_basis(basis):
    """The STFT is a convolution with a Hann-windowed DFT basis; the forward
    pass computes it with an FFT instead, from the window alone."""
    if basis.shape != (258, 1, 256):
        sys.exit(f"extract_weights: unexpected STFT basis shape {basis.shape}")
    basis = basis[:, 0, :].astype(np.float64)
    window = basis[0]
    n = np.arange(256)
    k = np.arange(129)[:, None]
    real_error = np.max(np.abs(basis[:129] - window * np.cos(2 * np.pi * k * n / 256)))
    imag_error = np.max(np.abs(basis[129:] + window * np.sin(2 * np.pi * k * n / 256)))
    if max(real_error, imag_error) > 1e-6:
        sys.exit("extract_weights: the STFT basis is not a windowed DFT")
    return window.astype(np.float32)


def blocked(weight, taps):
    """A convolution's weight [out][in][3], only the given taps, as
    [out block][tap][in][BLOCK]: one contiguous run per output block, in the
    order the input positions lie in memory."""
    out_channels = weight.shape[0]
    w = weight[:, :, taps]                      # [out][in][taps]
    w = w.transpose(2, 1, 0)                     # [taps][in][out]
    w = w.reshape(-1, out_channels // BLOCK, BLOCK)  # [taps*in][blocks][BLOCK]
    return np.ascontiguousarray(w.transpose(1, 0, 2))


def c_floats(values):
    """Exact hexadecimal float literals."""
    literals = []
    for v in np.asarray(values, dtype=np.float32).ravel():
        text = float(v).hex()
        mantissa, exponent = text.split("p")
        if "." in mantissa:
            mantissa = mantissa.rstrip("0").rstrip(".")
        literals.append(f"{mantissa}p{exponent}f")
    lines = []
    for start in range(0, len(literals), 6):
        lines.append("    " + ", ".join(literals[start:start + 6]) + ",")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    model_path, expected_sha256, output_path = sys.argv[1:]
    with open(model_path, "rb") as f:
        data = f.read()
    actual = hashlib.sha256(data).hexdigest()
    if actual != expected_sha256:
        sys.exit(f"extract_weights: {model_path} has sha256 {actual}, expected {expected_sha256}")

    c = constants(branch_16k(onnx.load_from_string(data)))
    rnn_w = np.concatenate([c["decoder.rnn.weight_ih"], c["decoder.rnn.weight_hh"]], axis=1)  # [512][256]
    arrays = [
        ("kStftWindow", check_stft_basis(c["stft.forward_basis_buffer"])),
        ("kEncoder0Weight", blocked(c["encoder.0.reparam_conv.weight"], [0, 1, 2])),
        ("kEncoder0Bias", c["encoder.0.reparam_conv.bias"]),
        ("kEncoder1Weight", blocked(c["encoder.1.reparam_conv.weight"], [0, 1, 2])),
        ("kEncoder1Bias", c["encoder.1.reparam_conv.bias"]),
        # One output position from two inputs: its left tap reads padding.
        ("kEncoder2Weight", blocked(c["encoder.2.reparam_conv.weight"], [1, 2])),
        ("kEncoder2Bias", c["encoder.2.reparam_conv.bias"]),
        # One position in, one out: only the centre tap reads data.
        ("kEncoder3Weight", blocked(c["encoder.3.reparam_conv.weight"], [1])),
        ("kEncoder3Bias", c["encoder.3.reparam_conv.bias"]),
        # The cell's input and hidden state as one vector [x; h]: gates i, f, g, o.
        ("kLstmWeight", np.ascontiguousarray(
            rnn_w.T.reshape(256, 512 // BLOCK, BLOCK).transpose(1, 0, 2))),
        ("kLstmBias", c["decoder.rnn.bias_ih"] + c["decoder.rnn.bias_hh"]),
        ("kDecoderWeight", c["decoder.decoder.2.weight"].ravel()),
        ("kDecoderBias", c["decoder.decoder.2.bias"]),
    ]

    parts = [
        "// Generated by src/voice/extract_weights.py from the Silero VAD model",
        f"// (MIT licence), sha256 {expected_sha256}. Do not edit.",
        '#include "voice/voice_weights.h"',
        "",
        "namespace plovern::voice_weights {",
    ]
    for name, values in arrays:
        parts.append(f"alignas(64) const float {name}[{values.size}] = {{")
        parts.append(c_floats(values))
        parts.append("};")
    parts.append("}  // namespace plovern::voice_weights")
    with open(output_path + ".tmp", "w") as f:
        f.write("\n".join(parts) + "\n")
    os.replace(output_path + ".tmp", output_path)


if __name__ == "__main__":
    main()
