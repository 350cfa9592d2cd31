"""Tests of the Python module zarn, run by ctest with PYTHONPATH at the built module and ZARNC at the
zarnc binary."""

import json
import logging
import os
import struct
import subprocess
import threading

import numpy
import pytest

import zarn

ZARNC = os.environ.get("ZARNC", "zarnc")


def zarnc(*arguments, check=True):
    return subprocess.run([ZARNC, *arguments], capture_output=True, text=True, check=check)


def small_graph():
    g = zarn.Graph()
    x = g.input("x", [32, 64])
    w = g.weight("w", [64, 64])
    y = g.matmul("y", x, w)
    h = g.gelu("h", y)
    g.mark_output(h)
    return g


def test_graphs_and_schedules_equal_what_zarnc_writes(tmp_path):
    g = small_graph()
    steps = {"steps": [
        {"input": {"name": "x", "shape": [32, 64]}},
        {"weight": {"name": "w", "shape": [64, 64]}},
        {"matmul": {"name": "y", "left": "x", "right": "w"}},
        {"gelu": {"name": "h", "input": "y"}},
        {"mark_output": {"tensor": "h"}},
    ]}
    source = tmp_path / "graph.json"
    source.write_text(json.dumps(steps))
    zarnc("compile", str(source), "--tile-count", "16", "-o", str(tmp_path / "out"))
    assert g.to_json() == (tmp_path / "out" / "graph.json").read_text()
    assert zarn.Graph.from_json(source.read_text()) == g
    schedule = zarn.compile(g, tile_count=16)
    assert schedule.to_json() == (tmp_path / "out" / "schedule.json").read_text()

    encoder = zarn.encoder_graph(zarn.EncoderConfig(sequence=32, hidden=64, heads=4, feed_forward=256))
    zarnc("encoder", "-o", str(tmp_path / "encoder"))
    assert zarn.compile(encoder).to_json() == (tmp_path / "encoder" / "schedule.json").read_text()


def test_schedule_records_round_trip_through_json():
    schedule = zarn.compile(zarn.encoder_graph())
    again = zarn.Schedule.from_json(schedule.to_json())
    assert again == schedule
    assert again.peak_sram == schedule.peak_sram and isinstance(schedule.peak_sram, dict)
    assert [p.kind for p in schedule.phases].count(zarn.PhaseKind.Exchange) == 2
    first = schedule.allocations[0]
    assert first.kind == zarn.AllocationKind.Home and first.size > 0
    assert "Allocation(tensor=" in repr(first)
    with pytest.raises(ValueError, match=r"schedule.json: \$: missing member"):
        zarn.Schedule.from_json("{}")


def test_lowering_commands_verifier_and_disassembly():
    schedule = zarn.compile(zarn.encoder_graph())
    lowered = schedule.lower_exchanges()
    assert [p.cost.launches for p in lowered] == [1, 1]
    verification = schedule.verify_launches(lowered)
    assert verification.findings == [] and verification.launches == 2
    programs = schedule.lower_tile_programs()
    assert len(programs) == schedule.tile_count
    commands = schedule.tile_commands(0)
    assert commands[-1].words[0] == 0xFF
    assert commands[0].to_le_bytes() == struct.pack("<8I", *commands[0].words)
    tile, words = next(iter(lowered[0].epochs[0].tile_rows.items()))
    text = zarn.disassemble(words, tile)
    assert text.startswith(" word   start     end  hex") and "entry" in text


def test_reference_is_bit_identical_to_zarnc():
    config = zarn.EncoderConfig(sequence=8, hidden=16, heads=2, feed_forward=32)
    ramp = ((numpy.arange(8 * 16, dtype=numpy.float32) - numpy.float32(9)) / numpy.float32(16)).reshape(8, 16)
    result = zarn.encoder_reference(config, ramp, zarn.EncoderWeights.deterministic(config))
    assert result.dtype == numpy.float32 and result.shape == (8, 16)
    printed = json.loads(zarnc("reference", "--sequence", "8", "--hidden", "16", "--heads", "2",
                               "--feed-forward", "32", "--format", "json").stdout)
    expected = numpy.array(printed["outputs"], dtype=numpy.float32).reshape(8, 16)
    assert result.tobytes() == expected.tobytes()
    checksum = numpy.float32(-0.0)
    for value in result.reshape(-1):
        checksum = numpy.float32(checksum + value)
    assert checksum.tobytes() == numpy.float32(printed["checksum"]).tobytes()


@pytest.mark.parametrize("options, kind, text, exchange_case, payload", [
    ({"tile_count": 0}, "Graph", "invalid compiler options", None, None),
    ({"data_limit": 0x59000}, "Memory", "tile 0 exceeds data limit allocating", None, None),
])
def test_compile_errors(options, kind, text, exchange_case, payload):
    with pytest.raises(zarn.CompileError) as caught:
        zarn.compile(zarn.encoder_graph(), **options)
    assert caught.value.kind == kind and caught.value.message.startswith(text)
    assert caught.value.exchange_case == exchange_case and caught.value.exchange_payload == payload


def test_errors_carry_the_notes_zarnc_prints_with_python_spellings():
    with pytest.raises(zarn.CompileError) as caught:
        zarn.compile(zarn.encoder_graph(), data_limit=0x59000)
    assert "help: this graph compiles with data_limit=0x" in "\n".join(caught.value.notes)
    assert any(note.startswith("note: each tile's data window is 0x58000..0x59000") for note in caught.value.notes)
    with pytest.warns(UserWarning, match="tile_count 2000 is more than the K1472 board's 1472 tiles"):
        schedule = zarn.compile(zarn.encoder_graph(), tile_count=2000)
    with pytest.raises(zarn.CompileError) as caught:
        schedule.lower_exchanges()
    assert caught.value.message == "exchange topology has too few tiles"
    assert caught.value.notes == ["note: the K1472 board has 1472 tiles and the schedule uses 2000; compile with "
                                  "tile_count=1472 or fewer to lower it"]
    with pytest.raises(zarn.CompileError) as caught:
        zarn.compile(zarn.encoder_graph(), tile_count=0)
    assert caught.value.notes == ["note: the tile count is 0; use tile_count=1 or more"]


def test_exchange_errors_carry_their_case_and_payload():
    schedule = zarn.compile(zarn.encoder_graph(), data_base=0x100000, data_limit=0x180000)
    with pytest.raises(zarn.CompileError) as caught:
        schedule.lower_exchanges()
    assert caught.value.kind == "Exchange"
    assert caught.value.exchange_case == "Address" and isinstance(caught.value.exchange_payload, int)


def test_mul_and_reshape_follow_their_shape_rules():
    g = zarn.Graph()
    x = g.input("x", [4, 8])
    y = g.reshape("flat", g.mul("sq", x, x), [32])
    g.mark_output(y)
    assert zarn.compile(g).tile_count == 64
    with pytest.raises(zarn.CompileError) as caught:
        g.reshape("bad", x, [5, 5])
    assert caught.value.message == "bad: reshape changes the element count from 32 to 25"


def test_graph_errors_and_wrong_types():
    g = zarn.Graph()
    x = g.input("x", [4, 4])
    with pytest.raises(zarn.CompileError) as caught:
        g.matmul("bad", x, g.input("v", [3, 3]))
    assert caught.value.kind == "Graph"
    with pytest.raises(TypeError, match="graph must be a zarn.Graph"):
        zarn.compile("not a graph")
    with pytest.raises(TypeError):
        g.input(3, [4])
    with pytest.raises(TypeError):
        zarn.compile(g, tile_count="many")
    with pytest.raises(TypeError):
        zarn.encoder_reference(zarn.EncoderConfig(), "no array", None)


def test_operands_by_name_and_clear_argument_errors():
    g = zarn.Graph()
    g.input("x", [4, 8])
    g.weight("w", [8, 8])
    y = g.matmul("y", "x", "w")
    g.mark_output(g.softmax("s", y, 1))
    g.mark_output("x")
    assert g.ops[0].inputs == [0, 1] and g.outputs == [3, 0]
    assert [op.kind for op in g.ops] == [zarn.OpKind.MatMul, zarn.OpKind.Softmax]
    assert g.tensors[0].kind == zarn.TensorKind.Output
    assert repr(g) == "Graph(4 tensors, 2 operations, 2 outputs)"
    g.input("x", [4, 8])
    cases = [
        (ValueError, "softmax\\(\\): axis -1 is negative", lambda: g.softmax("s2", y, -1)),
        (ValueError, "no tensor is named 'q'", lambda: g.gelu("a", "q")),
        (ValueError, "2 tensors are named 'x'; give the id", lambda: g.gelu("a", "x")),
        (ValueError, "tensor id -2 is negative", lambda: g.gelu("a", -2)),
        (ValueError, "shape holds -4, which is negative", lambda: g.input("z", [-4, 2])),
        (TypeError, "permutation is a list of ints", lambda: g.transpose("t", y, "10")),
        (TypeError, "an operand is a tensor id \\(int\\) or name \\(str\\), not float", lambda: g.gelu("a", 1.5)),
    ]
    for error, text, call in cases:
        with pytest.raises(error, match=text) as caught:
            call()
        assert "Tensor(" not in str(caught.value)  # the graph is not printed


def test_weights_are_arrays_and_reports_are_written_from_python(tmp_path):
    config = zarn.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16)
    weights = zarn.EncoderWeights.deterministic(config)
    assert weights.wq.shape == (8, 8) and weights.w1.shape == (8, 16) and weights.w2.shape == (16, 8)
    assert weights.wq.dtype == numpy.float32 and weights.wq[0, 0] == numpy.float32(-0.95)
    graph = zarn.encoder_graph()
    schedule = zarn.compile(graph)
    lowered = schedule.lower_exchanges()
    zarnc("encoder", "--html", str(tmp_path / "r.html"), "--trace", str(tmp_path / "t.json"))
    title = "encoder layer (sequence 32, hidden 64, heads 4, feed_forward 256)"
    assert zarn.html_report(schedule, graph, lowered, zarn.CompilerOptions(), title) == (tmp_path / "r.html").read_text()
    assert zarn.chrome_trace(schedule, graph, lowered, zarn.CompilerOptions(), title) == (tmp_path / "t.json").read_text()
    assert json.loads(zarn.chrome_trace(schedule))["traceEvents"]
    # The text report: zarnc's without the encoded commands' total line, which Python does not count.
    printed = zarnc("encoder").stdout
    text = zarn.text_report(schedule, graph, lowered, schedule.lower_tile_programs(), zarn.CompilerOptions(), title)
    assert text == "".join(line for line in printed.splitlines(keepends=True) if "encoded tile commands" not in line)


def tile_code_bytes(container):
    """Each tile's code bytes, read from an images.bin container (docs/file-formats.md)."""
    import struct
    assert container[:8] == b"ZARNIMG\0"
    version, tiles, _, _, _, _, orders = struct.unpack_from("<7I", container, 8)
    assert version == 1
    at = 36
    for _ in range(orders):
        bounds = struct.unpack_from("<3I", container, at)[2]
        at += 12 + 4 * bounds
    sizes = []
    for index in range(tiles):
        tile, _, words, loads, reads = struct.unpack_from("<5I", container, at)
        assert tile == index
        sizes.append(4 * words)
        at += 20 + 4 * words + 24 * (loads + reads)
    assert at == len(container)
    return sizes


@pytest.mark.parametrize("layout", ["size", "partitioned"])
def test_the_summary_agrees_with_the_full_documents(tmp_path, layout):
    printed = json.loads(zarnc("encoder", "--layout", layout, "--emit", "summary", "--format", "json").stdout)
    graph = zarn.encoder_graph()
    options = zarn.CompilerOptions(layout=layout)
    schedule = zarn.compile(graph, options)
    lowered = schedule.lower_exchanges()
    title = "encoder layer (sequence 32, hidden 64, heads 4, feed_forward 256)"
    assert zarn.summary(schedule, lowered, options, title, graph=graph) == printed
    assert printed["layout"] == layout
    assert printed["exchange_cycles"] == sum(phase.cost.estimated_cycles for phase in lowered)
    assert printed["payload_words"] == sum(phase.cost.payload_words for phase in lowered)
    assert printed["launches"] == sum(phase.cost.launches for phase in lowered)
    if layout == "size":
        assert printed["peak"]["bytes"] == max(schedule.peak_sram.values())
        assert printed["code"] is None
    else:
        # A partitioned tile's code lies at the top of its data window and counts in its peak.
        code = tile_code_bytes(zarn.tile_images(graph, schedule, options))
        assert printed["code"]["total"] == sum(code)
        assert printed["code"]["bytes"] == max(code)
        assert printed["peak"]["bytes"] == max(schedule.peak_sram.get(tile, 0) + size for tile, size in enumerate(code))
    assert printed["cost_model"] == zarn.default_cost_model()
    by_phase = {phase.phase: phase for phase in lowered}
    for entry in printed["per_phase"]:
        if entry["kind"] == "exchange":
            assert entry["cycles"] == by_phase[entry["phase"]].cost.estimated_cycles
            assert entry["payload_words"] == by_phase[entry["phase"]].cost.payload_words
        else:
            assert entry["op"] == schedule.phases[entry["phase"]].op
            assert (entry["cycles"] is None) == (layout == "size")
    compute = [entry["cycles"] for entry in printed["per_phase"] if entry["kind"] == "compute"]
    received = sum(t.bytes // 4 for phase in schedule.phases if phase.kind == zarn.PhaseKind.Exchange for t in phase.transfers)
    bounds = printed["bounds"]
    assert bounds["received_words"] == received and bounds["exchange"] == -(-received // 64)
    assert bounds["multiply_adds"] == 4 * 32 * 64 * 64 + 2 * 32 * 32 * 64 + 2 * 32 * 256 * 64
    if layout == "size":
        assert printed["compute_cycles"] is None and printed["estimated_cycles"] is None and printed["ratio"] is None
    else:
        assert printed["compute_cycles"] == sum(compute)
        assert printed["estimated_cycles"] == printed["compute_cycles"] + printed["exchange_cycles"]
        larger = max(bounds["compute"], bounds["exchange"])
        assert printed["ratio"] == pytest.approx(printed["estimated_cycles"] / larger, abs=0.005)
    data = printed["windows"]["data"]
    homes = [a for a in schedule.allocations if a.kind == zarn.AllocationKind.Home]
    if layout == "size":
        assert data["used"] == max(a.address + a.size for a in homes) - 0x58000
    else:
        # Each tile's data and its code, which lies at the top of the window.
        reach = {}
        for a in homes:
            reach[a.tile] = max(reach.get(a.tile, 0x58000), a.address + a.size)
        assert data["used"] == max(reach.get(tile, 0x58000) - 0x58000 + size for tile, size in enumerate(code))
    assert data["percent"] == int(data["used"] * 1000 / (0xE0000 - 0x58000)) / 10
    # With -o the same document is summary.json.
    zarnc("encoder", "--layout", layout, "--emit", "summary,schedule", "-o", str(tmp_path / "out"))
    assert json.loads((tmp_path / "out" / "summary.json").read_text()) == printed


def test_a_cost_model_changes_the_estimate_and_bad_ones_are_refused(tmp_path):
    graph = zarn.encoder_graph()
    options = zarn.CompilerOptions(layout="partitioned")
    schedule = zarn.compile(graph, options)
    lowered = schedule.lower_exchanges()
    base = zarn.summary(schedule, lowered, options, graph=graph)
    faster = zarn.summary(schedule, lowered, options, graph=graph, cost_model={"matmul_multiply_adds_per_cycle": 4})
    assert faster["cost_model"]["matmul_multiply_adds_per_cycle"] == 4
    assert faster["compute_cycles"] < base["compute_cycles"] and faster["exchange_cycles"] == base["exchange_cycles"]
    assert faster["bounds"]["compute"] < base["bounds"]["compute"]
    # The same file through zarnc gives the same document.
    path = tmp_path / "model.json"
    path.write_text('{"matmul_multiply_adds_per_cycle": 4}')
    title = "encoder layer (sequence 32, hidden 64, heads 4, feed_forward 256)"
    printed = json.loads(zarnc("encoder", "--layout", "partitioned", "--cost-model", str(path), "--emit", "summary",
                               "--format", "json").stdout)
    assert printed == zarn.summary(schedule, lowered, options, title, graph=graph,
                                   cost_model={"matmul_multiply_adds_per_cycle": 4})
    for model, error, text in [({"matmul": 1}, ValueError, "unknown parameter 'matmul'"),
                               ({"command_cycles": -1}, ValueError, "command_cycles must be a finite number from 0"),
                               ({"matmul_multiply_adds_per_cycle": 0}, ValueError, "above 0"),
                               ({"command_cycles": 10 ** 400}, ValueError, "not a number that large"),
                               ({"gelu_cycles_per_element": "12"}, TypeError, "must be a number"),
                               ({"gelu_cycles_per_element": True}, TypeError, "must be a number"),
                               ([1], TypeError, "cost_model must be a dict")]:
        with pytest.raises(error, match=text):
            zarn.summary(schedule, lowered, options, cost_model=model)
    with pytest.raises(ValueError, match="unknown parameter"):
        zarn.text_report(schedule, cost_model={"nope": 1})


def test_compiling_from_several_threads_gives_equal_schedules():
    configs = [zarn.EncoderConfig(sequence=32 * (1 + i % 2), hidden=64, heads=4, feed_forward=256) for i in range(8)]
    results = [None] * len(configs)

    def work(index):
        schedule = zarn.compile(zarn.encoder_graph(configs[index]), tile_count=128)
        schedule.lower_tile_programs()
        results[index] = schedule

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(configs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, schedule in enumerate(results):
        assert schedule == zarn.compile(zarn.encoder_graph(configs[index]), tile_count=128)


def test_log_events_reach_python_logging(caplog):
    zarn.enable_logging()
    try:
        with caplog.at_level(logging.DEBUG):
            zarn.compile(zarn.encoder_graph())
    finally:
        zarn.disable_logging()
    records = [r for r in caplog.records if r.name == "zarn_compiler" and r.getMessage() == "compiling graph"]
    assert len(records) == 1 and records[0].zarn_fields["tiles"] == 64


def test_help_explains():
    assert "tile_count" in zarn.compile.__doc__
    assert "Graph" in zarn.Graph.matmul.__doc__ or "CompileError" in zarn.Graph.matmul.__doc__
