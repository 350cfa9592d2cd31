"""Partitioned compiles run on the functional simulator from Python, against numpy and the host
evaluation."""

import json

import numpy as np
import pytest

import zarn


def small_graph():
    g = zarn.Graph()
    x = g.input("x", [6, 20])
    w = g.weight("w", [20, 9])
    y = g.matmul("y", x, w)
    t = g.transpose("t", g.gelu("a", y), [1, 0])
    g.mark_output(g.softmax("s", t, 0))
    return g


def test_a_partitioned_compile_computes_what_numpy_computes():
    g = small_graph()
    rng = np.random.default_rng(7)
    values = {"x": rng.standard_normal((6, 20)).astype(np.float32), "w": rng.standard_normal((20, 9)).astype(np.float32)}
    for tiles in (1, 3, 64):
        result = zarn.simulate(g, zarn.compile(g, tile_count=tiles, layout="partitioned"), values)
        assert result["findings"] == []
        assert result["comparisons"][0]["identical"], tiles
        y = values["x"] @ values["w"]
        a = zarn.evaluate(g, values)["s"]
        np.testing.assert_array_equal(result["outputs"]["s"], a)
        # numpy's own arithmetic (another summation order) agrees to rounding.
        gelu = 0.5 * y * (1 + np.tanh(0.7978846 * (y + 0.044715 * y**3)))
        e = np.exp(gelu.T - gelu.T.max(axis=0))
        np.testing.assert_allclose(result["outputs"]["s"], e / e.sum(axis=0), rtol=1e-4, atol=1e-6)


def test_the_encoder_layer_is_bit_identical_and_the_size_layout_is_refused():
    g = zarn.encoder_graph()
    schedule = zarn.compile(g, zarn.CompilerOptions(tile_count=64, layout=zarn.LayoutMode.Partitioned))
    result = zarn.simulate(g, schedule)
    assert result["comparisons"][0] == {"key": "ffn_residual", "identical": True, "differing": 0,
                                        "largest_absolute": 0.0, "largest_relative": 0.0}
    assert result["launches"] > 0 and result["words_moved"] > 0
    with pytest.raises(ValueError, match="not partitioned"):
        zarn.simulate(g, zarn.compile(g))
    with pytest.raises(ValueError, match='layout must be "size" or "partitioned"'):
        zarn.CompilerOptions(layout="diagonal")


def test_a_pinned_strategy_is_kept_and_simulates_or_is_refused():
    g = small_graph()
    options = zarn.CompilerOptions(tile_count=8, layout="partitioned", strategies={"y": "split:4"})
    assert options.strategies == {"y": "split:4"}
    assert "strategies={'y': 'split:4'}" in repr(options)
    schedule = zarn.compile(g, options)
    summary = zarn.summary(schedule, graph=g)
    assert [op["strategy"] for op in summary["per_operation"] if op["kind"] == "matmul"] == ["split:4"]
    result = zarn.simulate(g, schedule)
    assert result["findings"] == [] and result["comparisons"][0]["identical"]
    # Three K-ranges are added in order, four pairwise: both as the host evaluation sums them.
    options.strategies = {"y": "split:3"}
    result = zarn.simulate(g, zarn.compile(g, options))
    assert result["findings"] == [] and result["comparisons"][0]["identical"]
    with pytest.raises(zarn.CompileError, match="a gelu takes no strategy"):
        zarn.compile(g, tile_count=8, layout="partitioned", strategies={"a": "gather:4"})
    with pytest.raises(ValueError, match='strategy "split:1" is neither'):
        zarn.CompilerOptions(strategies={"y": "split:1"})
    with pytest.raises(TypeError, match="dict of operation name to strategy text"):
        zarn.CompilerOptions(strategies=[("y", "split:2")])
    # A graph file's pins, as the options take them.
    text = json.dumps(dict(json.loads(g.to_json()), strategies={"y": "split:4"}))
    assert zarn.graph_file_strategies(text) == {"y": "split:4"}
    assert zarn.Graph.from_json(text) == g
    with pytest.raises(ValueError, match=r"\$\.strategies\.y: strategy \"split:1\" is neither"):
        zarn.graph_file_strategies(text.replace("split:4", "split:1"))


def test_the_later_kinds_simulate_bit_identical_to_their_evaluation():
    # Attention over two heads with biases, a scale, a mask offset and an affine norm, built as a
    # PyTorch user writes it: broadcasting binaries, batched products, reductions.
    g = zarn.Graph()
    x = g.input("x", [6, 8])
    w, b = g.weight("w", [8, 8]), g.weight("b", [8])
    offset = g.constant("offset", [1, 6], [0, 0, 0, -1e4, 0, 0])
    q = g.add("q", g.matmul("xw", x, w), b)
    heads = g.transpose("heads", g.reshape("split", q, [6, 2, 4]), [1, 0, 2])
    scores = g.scale("scores", g.batch_matmul("qk", heads, g.transpose("keys", heads, [0, 2, 1])), 0.5)
    probabilities = g.softmax("p", g.add("masked", scores, offset), 2)
    context = g.reshape("merge", g.transpose("back", g.batch_matmul("ctx", probabilities, heads), [1, 0, 2]), [6, 8])
    centred = g.sub("centred", context, g.reduce_mean("mean", context, [-1], keep_dims=True))
    g.mark_output(g.layer_norm("y", g.gelu_erf("act", centred), 1e-12, gamma=b, beta=b))
    g.mark_output(g.reduce_max("largest", probabilities, [0, 1]))
    for tiles in (1, 5, 64, 1472):
        result = zarn.simulate(g, zarn.compile(g, tile_count=tiles, layout="partitioned"))
        assert result["findings"] == [], tiles
        assert all(comparison["identical"] for comparison in result["comparisons"]), tiles
