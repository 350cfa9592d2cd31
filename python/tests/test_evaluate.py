"""The host evaluation against independent arithmetic in numpy, zarnc run, and values files written
and read by numpy. Run by ctest with PYTHONPATH at the built module and ZARNC at the zarnc binary."""

import json
import math
import os
import struct
import subprocess

import numpy
import pytest

import zarn

ZARNC = os.environ.get("ZARNC", "zarnc")
RNG = numpy.random.default_rng(7)


def zarnc(*arguments):
    return subprocess.run([ZARNC, *arguments], capture_output=True, text=True, check=False)


def random(shape):
    return RNG.standard_normal(shape).astype(numpy.float32)


# Independent arithmetic: numpy in float64 where the evaluation sums in float32, so the comparison
# allows a few float32 roundings; exact where the kind moves values without arithmetic.
def np_layer_norm(x, epsilon):
    x = x.astype(numpy.float64)
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / numpy.sqrt(variance + epsilon)


def np_softmax(x, axis):
    x = x.astype(numpy.float64)
    e = numpy.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def np_gelu(x):
    x = x.astype(numpy.float64)
    return 0.5 * x * (1.0 + numpy.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def one_operation(build, shapes):
    g = zarn.Graph()
    operands = [g.input(f"x{index}", list(shape)) for index, shape in enumerate(shapes)]
    g.mark_output(build(g, *operands))
    values = {f"x{index}": random(shape) for index, shape in enumerate(shapes)}
    (result,) = zarn.evaluate(g, values).values()
    return result, [values[f"x{index}"] for index in range(len(shapes))]


MATMULS = [(1, 1, 1), (3, 5, 2), (7, 64, 9), (32, 17, 128), (2, 300, 3)]


@pytest.mark.parametrize("rows,inner,columns", MATMULS)
def test_matmul_of_non_square_operands(rows, inner, columns):
    result, (left, right) = one_operation(lambda g, a, b: g.matmul("y", a, b), [(rows, inner), (inner, columns)])
    assert result.shape == (rows, columns) and result.dtype == numpy.float32
    numpy.testing.assert_allclose(result, left.astype(numpy.float64) @ right, rtol=1e-5, atol=1e-5)


ROW_SHAPES = [(5,), (4, 7), (2, 3, 17), (2, 2, 2, 64)]


@pytest.mark.parametrize("shape", ROW_SHAPES)
def test_row_kinds(shape):
    result, (x,) = one_operation(lambda g, a: g.layer_norm("y", a, 1e-5), [shape])
    numpy.testing.assert_allclose(result, np_layer_norm(x, 1e-5), rtol=1e-4, atol=1e-5)
    result, (x,) = one_operation(lambda g, a: g.gelu("y", a), [shape])
    numpy.testing.assert_allclose(result, np_gelu(x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("shape,axis", [((4, 7), 1), ((4, 7), 0), ((2, 3, 5), 1), ((2, 3, 5), 0), ((2, 3, 4, 5), 2)])
def test_softmax_along_any_axis(shape, axis):
    result, (x,) = one_operation(lambda g, a: g.softmax("y", a, axis), [shape])
    numpy.testing.assert_allclose(result, np_softmax(x, axis), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("shape,permutation", [((3, 5), [1, 0]), ((2, 3, 4), [2, 0, 1]), ((2, 3, 4), [1, 2, 0]),
                                               ((2, 3, 4, 5), [3, 1, 0, 2]), ((1, 4, 1, 3), [2, 3, 1, 0])])
def test_transpose_is_numpy_transpose(shape, permutation):
    result, (x,) = one_operation(lambda g, a: g.transpose("y", a, permutation), [shape])
    numpy.testing.assert_array_equal(result, numpy.transpose(x, permutation))


@pytest.mark.parametrize("shape,target", [((4, 6), [24]), ((4, 6), [2, 3, 4]), ((2, 3, 4), [6, 4])])
def test_reshape_add_and_mul_are_exact(shape, target):
    result, (x,) = one_operation(lambda g, a: g.reshape("y", a, target), [shape])
    numpy.testing.assert_array_equal(result, x.reshape(target))
    result, (a, b) = one_operation(lambda g, p, q: g.add("y", p, q), [shape, shape])
    numpy.testing.assert_array_equal(result, a + b)
    result, (a, b) = one_operation(lambda g, p, q: g.mul("y", p, q), [shape, shape])
    numpy.testing.assert_array_equal(result, a * b)


def numpy_encoder(values):
    """The encoder graph, operation by operation: one full-width attention without scaling."""
    x = values["input"].astype(numpy.float64)
    norm1 = np_layer_norm(x, 1e-5)
    q, k, v = norm1 @ values["wq"], norm1 @ values["wk"], norm1 @ values["wv"]
    context = np_softmax(q @ k.T, 1) @ v
    residual = x + context @ values["wo"]
    up = np_gelu(np_layer_norm(residual, 1e-5) @ values["w1"])
    return residual + up @ values["w2"]


def test_zarnc_run_on_the_encoder_graph_with_numpy_values(tmp_path):
    s, h, f = 8, 16, 32
    values = {"input": random((s, h)), "wq": random((h, h)) / 4, "wk": random((h, h)) / 4, "wv": random((h, h)) / 4,
              "wo": random((h, h)) / 4, "w1": random((h, f)) / 4, "w2": random((f, h)) / 4}
    numpy.savez(tmp_path / "values.npz", **values)
    run = zarnc("run", "--encoder", "--sequence", str(s), "--hidden", str(h), "--heads", "2", "--feed-forward", str(f),
                "--values", str(tmp_path / "values.npz"), "-o", str(tmp_path / "out.npz"), "--format", "json")
    assert run.returncode == 0, run.stderr
    with numpy.load(tmp_path / "out.npz") as written:
        assert list(written.keys()) == ["ffn_residual"]
        result = written["ffn_residual"]
    assert result.dtype == numpy.float32 and result.shape == (s, h)
    numpy.testing.assert_allclose(result, numpy_encoder(values), rtol=1e-4, atol=1e-4)
    # What zarnc printed describes what it wrote, and Python's evaluate gives the same bits.
    (summary,) = json.loads(run.stdout)["outputs"]
    assert summary["shape"] == [s, h]
    # Numbers are written as the shortest text of their float32 value.
    assert numpy.float32(summary["min"]) == result.min() and numpy.float32(summary["max"]) == result.max()
    checksum = numpy.float32(-0.0)
    for element in result.ravel():
        checksum = numpy.float32(checksum + element)
    assert numpy.float32(summary["checksum"]) == checksum
    graph = zarn.encoder_graph(zarn.EncoderConfig(sequence=s, hidden=h, heads=2, feed_forward=f))
    numpy.testing.assert_array_equal(zarn.evaluate(graph, values)["ffn_residual"], result)


def test_stacked_layers_evaluate_as_zarnc_runs_them(tmp_path):
    graph = zarn.encoder_graph(zarn.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16), layers=3)
    assert len(graph.ops) == 45 and graph.tensors[graph.outputs[0]].name == "layer2.ffn_residual"
    assert zarnc("run", "--encoder", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16",
                 "--layers", "3", "-o", str(tmp_path / "out.npy")).returncode == 0
    numpy.testing.assert_array_equal(zarn.evaluate(graph)["layer2.ffn_residual"], numpy.load(tmp_path / "out.npy"))
    with pytest.raises(zarn.CompileError, match="invalid encoder layer count"):
        zarn.encoder_graph(zarn.EncoderConfig(), layers=0)


def test_default_values_differ_by_row_and_column_and_match_zarnc(tmp_path):
    # Without values, inputs and weights take the deterministic values zarnc run takes: no two rows
    # and no two columns alike, so a row or column mixed up shows in the outputs.
    g = zarn.Graph()
    x = g.input("x", [6, 5])
    w = g.weight("w", [5, 4])
    g.mark_output(x)
    g.mark_output(g.matmul("y", x, w))
    outputs = zarn.evaluate(g)
    for value in outputs.values():
        assert len({row.tobytes() for row in value}) == value.shape[0]
        assert len({column.tobytes() for column in value.T}) == value.shape[1]
    assert numpy.all(numpy.abs(outputs["x"]) <= 1)
    (tmp_path / "g.json").write_text(g.to_json())
    assert zarnc("run", str(tmp_path / "g.json"), "-o", str(tmp_path / "out.npz")).returncode == 0
    with numpy.load(tmp_path / "out.npz") as written:
        for name in ("x", "y"):
            numpy.testing.assert_array_equal(written[name], outputs[name])


def test_values_by_name_id_and_repeated_names():
    g = zarn.Graph()
    a = g.input("x", [2, 2])
    b = g.input("x", [2, 2])
    g.mark_output(g.add("sum", a, b))
    g.mark_output(a)
    left, right = random((2, 2)), random((2, 2))
    outputs = zarn.evaluate(g, {"x#0": left, 1: right})
    assert sorted(outputs) == ["sum", "x#0"]
    numpy.testing.assert_array_equal(outputs["sum"], left + right)
    with pytest.raises(ValueError, match="2 tensors have this name; key each as x#ID"):
        zarn.evaluate(g, {"x": left, 1: right})
    with pytest.raises(ValueError, match="no array for tensor x \\(key 'x#1'\\)"):
        zarn.evaluate(g, {0: left})
    with pytest.raises(TypeError, match="tensor name"):
        zarn.evaluate(g, {1.5: left})


def test_evaluation_errors_raise_compile_error():
    g = zarn.Graph()
    a = g.input("a", [4096, 4096])
    g.mark_output(g.matmul("square", a, a))
    with pytest.raises(zarn.CompileError, match="evaluation would take 68719476736 units of work"):
        zarn.evaluate(g)


def npy(header, data=b"", magic=b"\x93NUMPY\x01\x00"):
    text = header.encode()
    return magic + struct.pack("<H", len(text)) + text + data


GOOD_HEADER = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }\n"
MALFORMED = [
    ("truncated data", npy(GOOD_HEADER, b"\0" * 12), "shape [2, 2] needs 16 bytes of data; the array holds 12 (truncated)"),
    ("trailing data", npy(GOOD_HEADER, b"\0" * 20), "the array holds 20"),
    ("truncated header", npy(GOOD_HEADER)[:30], "truncated .npy header"),
    ("float16", npy(GOOD_HEADER.replace("<f4", "<f2"), b"\0" * 8), "dtype '<f2': values must be float32 or float64 little-endian"),
    ("truncated float64", npy(GOOD_HEADER.replace("<f4", "<f8"), b"\0" * 16), "shape [2, 2] needs 32 bytes of data; the array holds 16"),
    ("big-endian", npy(GOOD_HEADER.replace("<f4", ">f4"), b"\0" * 16), "dtype '>f4'"),
    ("Fortran order", npy(GOOD_HEADER.replace("False", "True"), b"\0" * 16), "Fortran order"),
    ("huge declared shape", npy(GOOD_HEADER.replace("(2, 2)", "(4294967296, 4294967296)")), "would be more than 4294967296 bytes"),
    ("negative dimension", npy(GOOD_HEADER.replace("(2, 2)", "(-2, 2)")), "not a non-negative integer"),
    ("unknown key", npy(GOOD_HEADER.replace("'shape'", "'shapes'")), "unexpected or repeated key 'shapes'"),
    ("version 9", npy(GOOD_HEADER, magic=b"\x93NUMPY\x09\x00"), "format version 9"),
    ("not a values file", b"hello world", "neither an .npz archive nor an .npy array"),
]


@pytest.mark.parametrize("name,content,message", MALFORMED, ids=[case[0] for case in MALFORMED])
def test_malformed_npy_files_are_refused(tmp_path, name, content, message):
    g = zarn.Graph()
    g.mark_output(g.gelu("y", g.input("x", [2, 2])))
    (tmp_path / "graph.json").write_text(g.to_json())
    (tmp_path / "x.npy").write_bytes(content)
    run = zarnc("run", str(tmp_path / "graph.json"), "--values", str(tmp_path / "x.npy"))
    assert run.returncode == 2
    assert message in run.stderr
    assert run.stdout == ""


def test_float64_values_are_rounded_as_numpy_float32_rounds(tmp_path):
    # NumPy's default dtype: zarnc and Python round each element to the nearest float32 (ties to even),
    # exactly as numpy.float32() does, and say so once.
    g = zarn.Graph()
    x = g.input("x", [2, 6])
    g.mark_output(g.add("y", x, g.input("z", [2, 6])))
    g.mark_output(x)
    # Ties to even, below the smallest subnormal, past the largest float (half its last place on: infinity).
    largest_tie = float.fromhex("0x1.ffffffp+127")
    x64 = numpy.array([[0.1, 1 + 2.0**-24, 1 + 3 * 2.0**-24, -1e-46, largest_tie, numpy.nextafter(largest_tie, 0)],
                       [1e39, numpy.nan, -0.0, 2.0 / 3, -largest_tie, -numpy.nextafter(largest_tie, 0)]])
    z32 = random((2, 6))
    with numpy.errstate(over="ignore"):
        expected = zarn.evaluate(g, {"x": numpy.float32(x64), "z": z32})
    with pytest.warns(UserWarning, match="float64 arrays were rounded to float32, as numpy.float32\\(\\) rounds: x"):
        from_python = zarn.evaluate(g, {"x": x64, "z": z32})
    (tmp_path / "g.json").write_text(g.to_json())
    numpy.savez(tmp_path / "values.npz", x=x64, z=z32)
    run = zarnc("run", str(tmp_path / "g.json"), "--values", str(tmp_path / "values.npz"), "-o", str(tmp_path / "out.npz"))
    assert run.returncode == 0, run.stderr
    assert run.stderr.count("zarnc: note: " + str(tmp_path / "values.npz") +
                            ": float64 arrays were rounded to float32, as numpy.float32() rounds: x\n") == 1
    with numpy.load(tmp_path / "out.npz") as written:
        for name in ("x", "y"):
            assert written[name].tobytes() == expected[name].tobytes()
            assert from_python[name].tobytes() == expected[name].tobytes()


def test_npz_archives_are_checked_against_the_graph(tmp_path):
    shape = (32, 64)
    good = {name: random(s) for name, s in [("input", shape), ("wq", (64, 64)), ("wk", (64, 64)), ("wv", (64, 64)),
                                            ("wo", (64, 64)), ("w1", (64, 256)), ("w2", (256, 64))]}
    cases = [
        ("missing tensor", {k: v for k, v in good.items() if k != "w2"}, "no array for tensor w2 (key 'w2')"),
        ("wrong shape", {**good, "input": random((64, 32))}, "tensor input has shape [32, 64]; the array has shape [64, 32]"),
        ("unknown key", {**good, "bias": random((64,))}, "key 'bias' names no tensor of the graph"),
        ("computed tensor", {**good, "q": random(shape)}, "tensor q is computed by the graph"),
    ]
    for name, values, message in cases:
        numpy.savez(tmp_path / "values.npz", **values)
        run = zarnc("run", "--encoder", "--values", str(tmp_path / "values.npz"))
        assert (name, run.returncode) == (name, 2)
        assert message in run.stderr, name
    archive = (tmp_path / "values.npz").read_bytes()
    (tmp_path / "cut.npz").write_bytes(archive[: len(archive) // 2])
    run = zarnc("run", "--encoder", "--values", str(tmp_path / "cut.npz"))
    assert run.returncode == 2 and "not a readable .npz archive" in run.stderr
    numpy.savez_compressed(tmp_path / "compressed.npz", **good)
    assert zarnc("run", "--encoder", "--values", str(tmp_path / "compressed.npz")).returncode == 0


def test_written_files_are_deterministic_and_npy_needs_one_output(tmp_path):
    for name in ("a.npz", "b.npz", "one.npy"):
        assert zarnc("run", "--encoder", "-o", str(tmp_path / name)).returncode == 0
    assert (tmp_path / "a.npz").read_bytes() == (tmp_path / "b.npz").read_bytes()
    with numpy.load(tmp_path / "a.npz") as archive:
        numpy.testing.assert_array_equal(archive["ffn_residual"], numpy.load(tmp_path / "one.npy"))
    # A file zarnc wrote reads back as values: the output of one graph is the input of the next.
    g = zarn.Graph()
    g.mark_output(g.gelu("act", g.input("ffn_residual", [32, 64])))
    (tmp_path / "next.json").write_text(g.to_json())
    run = zarnc("run", str(tmp_path / "next.json"), "--values", str(tmp_path / "a.npz"), "-o", str(tmp_path / "act.npy"))
    assert run.returncode == 0, run.stderr
    numpy.testing.assert_allclose(numpy.load(tmp_path / "act.npy"), np_gelu(numpy.load(tmp_path / "one.npy")),
                                  rtol=1e-5, atol=1e-6)
    g.mark_output(0)
    (tmp_path / "two.json").write_text(g.to_json())
    run = zarnc("run", str(tmp_path / "two.json"), "-o", str(tmp_path / "two.npy"))
    assert run.returncode == 2 and "the graph has 2 outputs: write an .npz" in run.stderr


# The later kinds against numpy: elementwise kinds exactly (one float32 rounding each), functions
# of the C library to a few units in the last place, reductions in float64 to rounding.
BINARY = {"add": numpy.add, "sub": numpy.subtract, "mul": numpy.multiply, "div": numpy.divide,
          "maximum": numpy.maximum}
BROADCASTS = [((3, 4), (3, 4)), ((3, 4), (4,)), ((4,), (3, 4)), ((2, 1, 4), (3, 1)), ((1,), (2, 3, 5)),
              ((5, 1), (1, 6)), ((2, 3, 4, 5), (3, 1, 5)), ((1, 1), (1,))]


@pytest.mark.parametrize("kind", sorted(BINARY))
@pytest.mark.parametrize("left,right", BROADCASTS)
def test_binary_kinds_broadcast_as_numpy(kind, left, right):
    result, (a, b) = one_operation(lambda g, p, q: getattr(g, kind)("y", p, q), [left, right])
    numpy.testing.assert_array_equal(result, BINARY[kind](a, b))


def test_binary_shapes_that_do_not_broadcast_are_refused():
    g = zarn.Graph()
    with pytest.raises(zarn.CompileError, match="y: binary shapes differ"):
        g.sub("y", g.input("a", [2, 3]), g.input("b", [4, 3]))
    assert len(g.ops) == 0


UNARY = {
    "neg": lambda x: -x, "exp": numpy.exp, "sqrt": lambda x: numpy.sqrt(numpy.abs(x)),
    "rsqrt": lambda x: 1 / numpy.sqrt(numpy.abs(x)), "tanh": numpy.tanh, "relu": lambda x: numpy.maximum(x, 0),
    "sigmoid": lambda x: 1 / (1 + numpy.exp(-x)),
    "erf": lambda x: numpy.vectorize(math.erf)(x),
    "gelu_erf": lambda x: 0.5 * x * (1 + numpy.vectorize(math.erf)(x / math.sqrt(2))),
}


@pytest.mark.parametrize("function", sorted(UNARY))
@pytest.mark.parametrize("shape", [(7,), (3, 5), (2, 3, 4)])
def test_unary_functions_against_numpy(function, shape):
    def build(g, a):
        # Square roots are taken of magnitudes, as numpy's reference does.
        if function in ("sqrt", "rsqrt"):
            a = g.maximum("magnitude", a, g.neg("negated", a))
        return getattr(g, function)("y", a)

    result, (x,) = one_operation(build, [shape])
    numpy.testing.assert_allclose(result, UNARY[function](x.astype(numpy.float64)), rtol=2e-6, atol=1e-7)


def test_scale_is_one_rounded_product():
    result, (x,) = one_operation(lambda g, a: g.scale("y", a, 0.125), [(4, 5)])
    numpy.testing.assert_array_equal(result, x * numpy.float32(0.125))


REDUCTIONS = [((4, 6), [1], True), ((4, 6), [0], False), ((2, 3, 5), [1], False), ((2, 3, 5), [0, 2], True),
              ((2, 3, 4, 5), [1, 3], False), ((2, 3, 4, 5), [-1], True), ((7,), [0], False)]


@pytest.mark.parametrize("function", ["sum", "mean", "max"])
@pytest.mark.parametrize("shape,axes,keep_dims", REDUCTIONS)
def test_reductions_against_numpy(function, shape, axes, keep_dims):
    result, (x,) = one_operation(lambda g, a: getattr(g, f"reduce_{function}")("y", a, axes, keep_dims), [shape])
    expected = getattr(numpy, function)(x.astype(numpy.float64), axis=tuple(axes), keepdims=keep_dims)
    expected = numpy.asarray(expected).reshape(result.shape)
    if function == "max":
        numpy.testing.assert_array_equal(result, expected.astype(numpy.float32))
    else:
        numpy.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape,target,dimensions", [((4,), (3, 4), [1]), ((3, 1), (3, 5), [0, 1]),
                                                     ((1,), (2, 3), [1]), ((2, 1, 4), (2, 3, 5, 4), [0, 2, 3]),
                                                     ((3,), (3, 2), [0])])
def test_broadcast_is_numpy_broadcast_to(shape, target, dimensions):
    result, (x,) = one_operation(lambda g, a: g.broadcast("y", a, list(target), dimensions), [shape])
    # numpy's broadcast_to aligns at the last axis; the dimensions say where each axis goes.
    expanded = x.reshape([shape[dimensions.index(axis)] if axis in dimensions else 1 for axis in range(len(target))])
    numpy.testing.assert_array_equal(result, numpy.broadcast_to(expanded, target))


@pytest.mark.parametrize("left,right", [((2, 3, 4), (2, 4, 5)), ((2, 2, 3, 4), (2, 2, 4, 1)), ((3, 1, 7), (3, 7, 2)),
                                        ((2, 3, 4), (4, 6))])
def test_batch_matmul_is_numpy_matmul(left, right):
    result, (a, b) = one_operation(lambda g, p, q: g.batch_matmul("y", p, q), [left, right])
    numpy.testing.assert_allclose(result, a.astype(numpy.float64) @ b, rtol=1e-5, atol=1e-5)


def test_affine_layer_norm_and_constants():
    g = zarn.Graph()
    x = g.input("x", [3, 8])
    gamma, beta = g.weight("gamma", [8]), g.weight("beta", [8])
    offset = g.constant("offset", [1, 8], [float(index) / 4 for index in range(8)])
    g.mark_output(g.add("y", g.layer_norm("n", x, 1e-12, gamma=gamma, beta=beta), offset))
    values = {"x": random((3, 8)), "gamma": random((8,)), "beta": random((8,))}
    expected = np_layer_norm(values["x"], 1e-12) * values["gamma"] + values["beta"] + numpy.arange(8) / 4
    numpy.testing.assert_allclose(zarn.evaluate(g, values)["y"], expected, rtol=1e-4, atol=1e-5)
    assert g.tensors[offset].kind == zarn.TensorKind.Constant and g.constants[offset][1] == 0.25
    assert [op.kind for op in g.ops] == [zarn.OpKind.LayerNorm, zarn.OpKind.Broadcast, zarn.OpKind.Add]
    assert g.ops[0].attributes == {"epsilon": pytest.approx(1e-12), "gamma": True, "beta": True}
    with pytest.raises(zarn.CompileError, match="c: a constant of shape \\[2\\] holds 2 values, not 3"):
        g.constant("c", [2], [1, 2, 3])
    # The graph file carries the constant's values.
    assert zarn.Graph.from_json(g.to_json()) == g
