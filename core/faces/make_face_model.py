#!/usr/bin/python3
"""Builds the face model the detector loads: the trained short-range face detector (NHWC,
256x256, RGB in [-1, 1], 896 anchors of raw logits and offsets) wrapped into a graph with the
detector's interface:

  input 0  "input"  float [1, 3, 240, 320]  (byte - 127) * 0.0078125, channels first
  output 0 "scores" float [1, N, 2]         (1 - p, p) per anchor
  output 1 "boxes"  float [1, N, 4]         corners x1, y1, x2, y2 in fractions of the frame

Inside the graph the frame is renormalised, resized to 256x192 (4:3 kept), letterboxed to
256x256, run through the detector, and the anchors are decoded. Usage:

  make_face_model.py SOURCE.onnx OUTPUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAME_W, FRAME_H = 320, 240
SIDE = 256  # the detector's square input
INNER_H = SIDE * FRAME_H // FRAME_W  # 192: the frame's height once resized to 256 wide
PAD = (SIDE - INNER_H) // 2  # 32 rows above and below
# Anchor grids of the detector: (cells per side, anchors per cell), in output order.
GRIDS = [(16, 2), (8, 6)]
# Offsets are in pixels of the 256x256 input.
OFFSET_SCALE = 1.0 / SIDE


def anchors():
    out = []
    for cells, per_cell in GRIDS:
        for j in range(cells):
            for i in range(cells):
                for _ in range(per_cell):
                    out.append(((i + 0.5) / cells, (j + 0.5) / cells))
    return np.array(out, dtype=np.float64)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def build(source_path, output_path):
    inner = onnx.load(source_path)
    graph = inner.graph
    inner_input = graph.input[0].name
    outputs = [o.name for o in graph.output]
    if len(outputs) != 4:
        raise SystemExit(f"unexpected detector outputs: {outputs}")
    score_a, score_b, reg_a, reg_b = outputs

    prefix = "wrap/"
    nodes = []
    inits = []

    # Our input holds (byte - 127) / 128; the detector wants byte / 127.5 - 1.
    inits.append(
        const(prefix + "renorm_scale", np.array(128.0 / 127.5, dtype=np.float32))
    )
    inits.append(
        const(prefix + "renorm_shift", np.array(-0.5 / 127.5, dtype=np.float32))
    )
    nodes.append(
        helper.make_node("Mul", ["input", prefix + "renorm_scale"], [prefix + "scaled"])
    )
    nodes.append(
        helper.make_node(
            "Add", [prefix + "scaled", prefix + "renorm_shift"], [prefix + "renorm"]
        )
    )

    # Resize to 256x192 keeping 4:3.
    inits.append(const(prefix + "roi", np.zeros(0, dtype=np.float32)))
    inits.append(const(prefix + "scales", np.zeros(0, dtype=np.float32)))
    inits.append(
        const(prefix + "sizes", np.array([1, 3, INNER_H, SIDE], dtype=np.int64))
    )
    nodes.append(
        helper.make_node(
            "Resize",
            [prefix + "renorm", prefix + "roi", prefix + "scales", prefix + "sizes"],
            [prefix + "resized"],
            mode="linear",
            coordinate_transformation_mode="half_pixel",
        )
    )

    # Letterbox: neutral grey (0 in [-1, 1]) above and below.
    # (Two bands: the engine cannot take one constant twice in one Concat.)
    inits.append(
        const(prefix + "band_top", np.zeros((1, 3, PAD, SIDE), dtype=np.float32))
    )
    inits.append(
        const(prefix + "band_bottom", np.zeros((1, 3, PAD, SIDE), dtype=np.float32))
    )
    nodes.append(
        helper.make_node(
            "Concat",
            [prefix + "band_top", prefix + "resized", prefix + "band_bottom"],
            [prefix + "boxed"],
            axis=2,
        )
    )
    nodes.append(
        helper.make_node(
            "Transpose", [prefix + "boxed"], [inner_input], perm=[0, 2, 3, 1]
        )
    )

    # The detector itself, unchanged.
    nodes.extend(graph.node)
    inits.extend(graph.initializer)

    # Scores: (sigmoid(-l), sigmoid(l)) = (1 - p, p).
    nodes.append(
        helper.make_node("Concat", [score_a, score_b], [prefix + "logits"], axis=1)
    )
    inits.append(const(prefix + "minus_one", np.array(-1.0, dtype=np.float32)))
    nodes.append(
        helper.make_node(
            "Mul", [prefix + "logits", prefix + "minus_one"], [prefix + "neg_logits"]
        )
    )
    nodes.append(
        helper.make_node(
            "Concat",
            [prefix + "neg_logits", prefix + "logits"],
            [prefix + "both"],
            axis=2,
        )
    )
    nodes.append(helper.make_node("Sigmoid", [prefix + "both"], ["scores"]))

    # Boxes: the corners are linear in (dx, dy, w, h) plus a per-anchor constant, so one matrix
    # product and one addition decode them (the keypoint columns get zero weights).
    nodes.append(helper.make_node("Concat", [reg_a, reg_b], [prefix + "reg"], axis=1))
    k = OFFSET_SCALE
    sy = SIDE / INNER_H  # letterboxed fraction -> frame fraction
    m = np.zeros((16, 4), dtype=np.float64)
    # x1 = ax + dx*k - w*k/2 ; x2 = ax + dx*k + w*k/2
    m[0, 0], m[2, 0] = k, -k / 2
    m[0, 2], m[2, 2] = k, k / 2
    # y (frame) = (ay + dy*k -/+ h*k/2) * sy - PAD/INNER_H
    m[1, 1], m[3, 1] = k * sy, -k * sy / 2
    m[1, 3], m[3, 3] = k * sy, k * sy / 2
    a = anchors()
    bias = np.zeros((1, len(a), 4), dtype=np.float64)
    bias[0, :, 0] = a[:, 0]
    bias[0, :, 2] = a[:, 0]
    bias[0, :, 1] = a[:, 1] * sy - PAD / INNER_H
    bias[0, :, 3] = a[:, 1] * sy - PAD / INNER_H
    inits.append(const(prefix + "decode", m.astype(np.float32)))
    inits.append(const(prefix + "anchors", bias.astype(np.float32)))
    nodes.append(
        helper.make_node(
            "MatMul", [prefix + "reg", prefix + "decode"], [prefix + "offsets"]
        )
    )
    nodes.append(
        helper.make_node("Add", [prefix + "offsets", prefix + "anchors"], ["boxes"])
    )

    n = len(a)
    wrapped = helper.make_graph(
        nodes,
        "face-detector",
        [
            helper.make_tensor_value_info(
                "input", TensorProto.FLOAT, [1, 3, FRAME_H, FRAME_W]
            )
        ],
        [
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, n, 2]),
            helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, n, 4]),
        ],
        inits,
    )
    model = helper.make_model(
        wrapped, producer_name="kettlebrim", opset_imports=[helper.make_opsetid("", 12)]
    )
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, output_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    build(sys.argv[1], sys.argv[2])
