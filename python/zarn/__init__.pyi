"""Type stubs of zarn: the ahead-of-time compiler for the tile processor."""

import enum
from typing import Optional, Sequence, Union

import numpy
import numpy.typing

class CompileError(Exception):
    kind: str
    message: str
    exchange_case: Optional[str]
    exchange_payload: Optional[Union[int, str]]
    notes: list[str]
    def __init__(self, kind: str, message: str, exchange_case: Optional[str] = ..., exchange_payload: Optional[Union[int, str]] = ..., notes: Sequence[str] = ...) -> None: ...

class TensorKind(enum.Enum):
    Input = ...
    Weight = ...
    Intermediate = ...
    Output = ...

class OpKind(enum.Enum):
    MatMul = ...
    Add = ...
    Mul = ...
    Reshape = ...
    Transpose = ...
    LayerNorm = ...
    Softmax = ...
    Gelu = ...

class PhaseKind(enum.Enum):
    Exchange = ...
    Compute = ...

class AllocationKind(enum.Enum):
    Home = ...
    ExchangeStaging = ...

class Sharding(enum.Enum):
    Replicated = ...
    Rows = ...
    Columns = ...
    Heads = ...
    Blocks = ...

class LayoutMode(enum.Enum):
    Size = ...
    Partitioned = ...

class Tensor:
    id: int
    name: str
    shape: list[int]
    kind: TensorKind
    producer: Optional[int]

class Op:
    id: int
    name: str
    kind: OpKind
    attributes: dict[str, object]
    inputs: list[int]
    output: int

class Graph:
    tensors: list[Tensor]
    ops: list[Op]
    outputs: list[int]
    def __init__(self) -> None: ...
    def input(self, name: str, shape: Sequence[int]) -> int: ...
    def weight(self, name: str, shape: Sequence[int]) -> int: ...
    def matmul(self, name: str, left: int | str, right: int | str) -> int: ...
    def add(self, name: str, left: int | str, right: int | str) -> int: ...
    def mul(self, name: str, left: int | str, right: int | str) -> int: ...
    def reshape(self, name: str, input: int | str, shape: Sequence[int]) -> int: ...
    def transpose(self, name: str, input: int | str, permutation: Sequence[int]) -> int: ...
    def layer_norm(self, name: str, input: int | str, epsilon: float = ...) -> int: ...
    def softmax(self, name: str, input: int | str, axis: int) -> int: ...
    def gelu(self, name: str, input: int | str) -> int: ...
    def mark_output(self, tensor: int | str) -> None: ...
    def validate(self) -> None: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(text: str) -> Graph: ...

class EncoderConfig:
    sequence: int
    hidden: int
    heads: int
    feed_forward: int
    def __init__(self, sequence: int = ..., hidden: int = ..., heads: int = ..., feed_forward: int = ...) -> None: ...

def encoder_graph(config: EncoderConfig = ..., layers: int = ...) -> Graph: ...

class CompilerOptions:
    tile_count: int
    exchange_base: int
    exchange_limit: int
    data_base: int
    data_limit: int
    layout: LayoutMode
    def __init__(self, tile_count: int = ..., exchange_base: int = ..., exchange_limit: int = ..., data_base: int = ..., data_limit: int = ..., layout: str | LayoutMode = ...) -> None: ...

class Layout:
    tensor: int
    tiles: list[int]
    sharding: Sharding
    alignment: int

class Transfer:
    source_tile: int
    destination_tile: int
    tensor: int
    bytes: int

class SpecializationKey:
    operation: str
    shape: list[int]
    worker_count: int
    role: str
    alignment: int

class KernelCommand:
    tile: int
    output: int
    inputs: list[int]
    specialization: SpecializationKey

class Phase:
    kind: PhaseKind
    transfers: Optional[list[Transfer]]
    op: Optional[int]
    commands: Optional[list[KernelCommand]]

class Allocation:
    tensor: int
    tile: int
    address: int
    size: int
    live_from: int
    live_until: int
    kind: AllocationKind
    staging_phase: Optional[int]

class EncodedTileCommand:
    words: list[int]
    def to_le_bytes(self) -> bytes: ...

class ExchangeCost:
    launches: int
    estimated_cycles: int
    payload_words: int

class LoweredExchangeGroup:
    source_tile: int
    destination_tiles: list[int]
    tensor: int
    bytes: int
    sender: list[int]
    receivers: list[list[int]]

class LoweredExchangeEpoch:
    groups: list[LoweredExchangeGroup]
    tile_rows: dict[int, list[int]]
    cost: ExchangeCost
    def row_for(self, tile: int) -> list[int]: ...

class LoweredExchangePhase:
    phase: int
    epochs: list[LoweredExchangeEpoch]
    cost: ExchangeCost

class LoweredTileProgram:
    tile: int
    step_count: int

class Finding:
    phase: int
    tile: Optional[int]
    physical_tile: Optional[int]
    word: Optional[int]
    cycle: Optional[int]
    check: str
    message: str

class Verification:
    launches: int
    transfers: int
    words_moved: int
    unchecked_transfers: int
    findings: list[Finding]

class Topology:
    tile_count: int
    logical_to_physical: list[int]
    @staticmethod
    def k1472() -> Topology: ...

class Schedule:
    layouts: list[Layout]
    phases: list[Phase]
    allocations: list[Allocation]
    tile_count: int
    peak_sram: dict[int, int]
    def lower_exchanges(self, topology: Topology = ...) -> list[LoweredExchangePhase]: ...
    def lower_tile_programs(self, topology: Topology = ...) -> list[LoweredTileProgram]: ...
    def tile_commands(self, tile: int) -> list[EncodedTileCommand]: ...
    def verify_launches(self, lowered: Sequence[LoweredExchangePhase], topology: Topology = ...) -> Verification: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(text: str) -> Schedule: ...

def compile(graph: Graph, options: Optional[CompilerOptions] = ..., **option_values: int | str) -> Schedule: ...
def disassemble(words: Sequence[int], tile: int) -> str: ...

class EncoderWeights:
    wq: numpy.ndarray
    wk: numpy.ndarray
    wv: numpy.ndarray
    wo: numpy.ndarray
    w1: numpy.ndarray
    w2: numpy.ndarray
    @staticmethod
    def deterministic(config: EncoderConfig) -> EncoderWeights: ...

def encoder_reference(config: EncoderConfig, input: numpy.typing.ArrayLike, weights: EncoderWeights) -> numpy.ndarray: ...
def evaluate(graph: Graph, values: dict[str | int, numpy.typing.ArrayLike] | None = None) -> dict[str, numpy.ndarray]: ...
def simulate(graph: Graph, schedule: Schedule, values: dict[str | int, numpy.typing.ArrayLike] | None = None, options: CompilerOptions = ...) -> dict[str, object]: ...
def tile_images(graph: Graph, schedule: Schedule, options: CompilerOptions = ...) -> bytes: ...
def default_cost_model() -> dict[str, float]: ...
def summary(schedule: Schedule, lowered: Optional[list[LoweredExchangePhase]] = ..., options: Optional[CompilerOptions] = ..., title: str = ..., graph: Optional[Graph] = ..., cost_model: Optional[dict[str, float]] = ...) -> dict[str, object]: ...
def text_report(schedule: Schedule, graph: Optional[Graph] = ..., lowered: Optional[list[LoweredExchangePhase]] = ..., programs: Optional[list[LoweredTileProgram]] = ..., options: Optional[CompilerOptions] = ..., title: str = ..., cost_model: Optional[dict[str, float]] = ...) -> str: ...
def html_report(schedule: Schedule, graph: Optional[Graph] = ..., lowered: Optional[list[LoweredExchangePhase]] = ..., options: Optional[CompilerOptions] = ..., title: str = ..., cost_model: Optional[dict[str, float]] = ...) -> str: ...
def chrome_trace(schedule: Schedule, graph: Optional[Graph] = ..., lowered: Optional[list[LoweredExchangePhase]] = ..., options: Optional[CompilerOptions] = ..., title: str = ..., cost_model: Optional[dict[str, float]] = ...) -> str: ...
def enable_logging() -> None: ...
def disable_logging() -> None: ...
