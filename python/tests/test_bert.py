"""zarn's BERT layer against one built from torch.nn modules with the same weights, in the host
evaluation and on the simulator. Run by ctest with PYTHONPATH at the built module."""

import math

import numpy
import pytest

import zarn

torch = pytest.importorskip("torch")

# Outputs are layer-normalised, of magnitude about 1. float32 sums in another order (torch's blocked
# products, its own exp and erf) differ by a few units of 2^-24 per term: at most 9.6e-7 on these
# cases, a tenth of the tolerance.
TOLERANCE = 1e-5


class TorchBert(torch.nn.Module):
    """A post-norm BERT layer from torch.nn modules, as transformers' BertLayer computes it."""

    def __init__(self, hidden, heads, feed_forward):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (torch.nn.Linear(hidden, hidden) for _ in range(4))
        self.ln1, self.ln2 = torch.nn.LayerNorm(hidden, eps=1e-12), torch.nn.LayerNorm(hidden, eps=1e-12)
        self.up, self.down = torch.nn.Linear(hidden, feed_forward), torch.nn.Linear(feed_forward, hidden)
        self.gelu = torch.nn.GELU()

    def forward(self, x, mask=None):
        batch, sequence, hidden = x.shape
        d = hidden // self.heads

        def split(t):
            return t.view(batch, sequence, self.heads, d).transpose(1, 2)

        scores = split(self.q(x)) @ split(self.k(x)).transpose(-1, -2) / math.sqrt(d)
        if mask is not None:
            scores = scores + (1.0 - mask)[:, None, None, :] * -10000.0
        context = (torch.softmax(scores, dim=-1) @ split(self.v(x))).transpose(1, 2).reshape(batch, sequence, hidden)
        h = self.ln1(x + self.o(context))
        return self.ln2(h + self.down(self.gelu(self.up(h))))

    def values(self):
        """zarn's names: weights as input x output (the transpose of nn.Linear's)."""
        named = {"wq": self.q, "wk": self.k, "wv": self.v, "wo": self.o, "w1": self.up, "w2": self.down}
        values = {}
        for name, linear in named.items():
            values[name] = linear.weight.detach().numpy().T.copy()
            values["b" + name[1:]] = linear.bias.detach().numpy().copy()
        for index, norm in ((1, self.ln1), (2, self.ln2)):
            values[f"ln{index}.gamma"] = norm.weight.detach().numpy().copy()
            values[f"ln{index}.beta"] = norm.bias.detach().numpy().copy()
        return values


def bert_case(heads, masked, batch=2, sequence=8, hidden=48, feed_forward=96, seed=0):
    torch.manual_seed(seed)
    layer = TorchBert(hidden, heads, feed_forward)
    with torch.no_grad():
        for norm in (layer.ln1, layer.ln2):
            norm.weight.uniform_(0.5, 1.5)
            norm.bias.uniform_(-0.5, 0.5)
    x = torch.randn(batch, sequence, hidden)
    mask = None
    values = layer.values()
    values["input"] = x.numpy()
    if masked:
        mask = torch.ones(batch, sequence)
        mask[0, -3:] = 0
        mask[1, 1] = 0
        values["mask"] = mask.numpy()
    with torch.no_grad():
        expected = layer(x, mask).numpy()
    graph = zarn.bert_graph(zarn.EncoderConfig(sequence=sequence, hidden=hidden, heads=heads, feed_forward=feed_forward),
                            batch=batch, mask=masked)
    return graph, values, expected


@pytest.mark.parametrize("heads", [1, 4, 12])
@pytest.mark.parametrize("masked", [False, True])
def test_the_evaluation_matches_torch(heads, masked):
    graph, values, expected = bert_case(heads, masked)
    result = zarn.evaluate(graph, values)["output"]
    assert result.shape == expected.shape
    numpy.testing.assert_allclose(result, expected, rtol=TOLERANCE, atol=TOLERANCE)


def test_the_mask_changes_exactly_the_masked_sequences_attention():
    graph, values, _ = bert_case(4, True)
    masked = zarn.evaluate(graph, values)["output"]
    values["mask"] = numpy.ones_like(values["mask"])
    unmasked = zarn.evaluate(graph, values)["output"]
    assert not numpy.array_equal(masked[0], unmasked[0]) and not numpy.array_equal(masked[1], unmasked[1])


@pytest.mark.parametrize("heads,masked,tiles", [(1, False, 7), (4, True, 64), (12, True, 1472)])
def test_the_simulation_is_the_evaluation_and_matches_torch(heads, masked, tiles):
    graph, values, expected = bert_case(heads, masked)
    result = zarn.simulate(graph, zarn.compile(graph, tile_count=tiles, layout="partitioned"), values)
    assert result["findings"] == []
    assert all(comparison["identical"] for comparison in result["comparisons"])
    numpy.testing.assert_allclose(result["outputs"]["output"], expected, rtol=TOLERANCE, atol=TOLERANCE)


def test_stacked_bert_layers_name_their_weights_by_layer():
    graph = zarn.bert_graph(zarn.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16), layers=2)
    weights = [t.name for t in graph.tensors if t.kind == zarn.TensorKind.Weight]
    names = "wq bq wk bk wv bv wo bo ln1.gamma ln1.beta w1 b1 w2 b2 ln2.gamma ln2.beta".split()
    assert weights == [f"layer{layer}.{name}" for layer in range(2) for name in names]
    assert graph.tensors[graph.outputs[0]].shape == [1, 4, 8]
    with pytest.raises(zarn.CompileError, match="invalid encoder dimensions"):
        zarn.bert_graph(zarn.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16), batch=0)
