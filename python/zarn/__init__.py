"""zarn: the ahead-of-time compiler for the tile processor, from Python.

Build graphs (``Graph``, ``encoder_graph``, ``bert_graph``), compile them (``compile``), lower the schedule
(``Schedule.lower_exchanges``, ``Schedule.lower_tile_programs``, ``Schedule.tile_commands``), check
the exchange code (``Schedule.verify_launches``, ``disassemble``), read and write zarnc's files
(``to_json``/``from_json``), evaluate any graph on the host (``evaluate``) and the encoder's reference
(``encoder_reference``).
Failures raise ``CompileError``.
"""

import logging as _logging
import warnings as _warnings

from ._zarn import (  # noqa: F401
    Allocation,
    AllocationKind,
    CompilerOptions,
    EncodedTileCommand,
    EncoderConfig,
    EncoderWeights,
    ExchangeCost,
    Finding,
    Graph,
    KernelCommand,
    Layout,
    LayoutMode,
    LoweredExchangeEpoch,
    LoweredExchangeGroup,
    LoweredExchangePhase,
    LoweredTileProgram,
    Op,
    OpKind,
    Phase,
    PhaseKind,
    Schedule,
    Sharding,
    SpecializationKey,
    Tensor,
    TensorKind,
    Topology,
    Transfer,
    Verification,
    disassemble,
    bert_graph,
    encoder_graph,
    encoder_reference,
    graph_file_strategies,
    evaluate,
    simulate,
    tile_images,
    html_report,
    chrome_trace,
    default_cost_model,
    text_report,
)
from . import _zarn


_BOARD_TILES = 1472


class CompileError(Exception):
    """A failure of the compiler library.

    ``kind`` is "Graph", "Memory" or "Exchange"; ``message`` is the library's exact text. For the
    "Exchange" kind, ``exchange_case`` names the exchange error's case ("Address", "Count", ...) and
    ``exchange_payload`` holds its value (a number, a text, or None). ``notes`` are what zarnc prints
    after the same error ("note: ..." what is wrong, "help: ..." what to do), with settings spelled as
    this module's keywords; they also show in the traceback.
    """

    def __init__(self, kind, message, exchange_case=None, exchange_payload=None, notes=()):
        super().__init__(f"{kind}: {message}")
        self.kind = kind
        self.message = message
        self.exchange_case = exchange_case
        self.exchange_payload = exchange_payload
        self.notes = list(notes)
        if hasattr(self, "add_note"):
            for note in self.notes:
                self.add_note(note)


def compile(graph, options=None, **option_values):  # noqa: A001 (the library's name)
    """Compiles ``graph`` into a ``Schedule``.

    Options are a ``CompilerOptions`` or keywords with the library's defaults: ``tile_count`` (64),
    ``exchange_base`` (0x50000), ``exchange_limit`` (0x58000), ``data_base`` (0x58000),
    ``data_limit`` (0xE0000), ``layout`` ("size"; "partitioned" gives programs that compute the graph,
    which ``simulate`` runs), ``strategies`` (partitioned only: {operation name: "gather:COUNT" or
    "split:COUNT"}, pinned; the others are the cost model's choice). Raises ``CompileError`` when compiling fails and ``TypeError`` for
    arguments of the wrong type. Runs without holding the GIL.
    """
    if not isinstance(graph, Graph):
        raise TypeError(f"compile(): graph must be a zarn.Graph, not {type(graph).__name__}")
    if options is None:
        options = CompilerOptions(**option_values)
    elif option_values:
        raise TypeError("compile(): give either options or keyword options, not both")
    elif not isinstance(options, CompilerOptions):
        raise TypeError(f"compile(): options must be a zarn.CompilerOptions, not {type(options).__name__}")
    if options.tile_count > _BOARD_TILES:
        _warnings.warn(f"tile_count {options.tile_count} is more than the K1472 board's {_BOARD_TILES} tiles: the "
                       "schedule compiles, but lowering its exchanges and programs will fail", stacklevel=2)
    return _zarn._compile(graph, options)


def summary(schedule, lowered=None, options=None, title="", graph=None, cost_model=None):
    """The summary zarnc prints with ``--emit summary --format json``, as a dict: tile count, layout,
    phase counts, the step's estimated cycles with its compute and exchange parts (compute None: not
    modelled for layouts placed by size), the compute and exchange bounds (the compute bound needs
    the graph) and the ratio, launches, payload words, the SRAM peak, each window's fill, the cost
    model's rates, and one entry per phase. ``cost_model``: a dict of rates (``default_cost_model()``
    gives the keys); docs/cost-model.md."""
    import json as _json
    return _json.loads(_zarn._summary_json(schedule, lowered, options, title, graph, cost_model))


_LEVELS = {"ERROR": _logging.ERROR, "WARN": _logging.WARNING, "INFO": _logging.INFO,
           "DEBUG": _logging.DEBUG, "TRACE": 5}


def _forward(level, target, message, fields):
    _logging.getLogger(target).log(_LEVELS.get(level, _logging.INFO), message, extra={"zarn_fields": fields})


def enable_logging():
    """Sends the library's log events to Python's ``logging``: loggers named by their targets
    ("zarn_compiler", "zarn_exchange"), the event's fields in the record's ``zarn_fields``."""
    _zarn._install_log_sink(_forward)


def disable_logging():
    """Stops sending log events to ``logging``."""
    _zarn._remove_log_sink()


import atexit as _atexit  # noqa: E402

_atexit.register(_zarn._remove_log_sink)
