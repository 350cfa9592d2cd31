"use strict";
// The report's views. Every name from the compiled graph reaches the page as text only: through
// textContent and createElement, never as markup.
(function () {
  const data = JSON.parse(document.getElementById("zarn-data").textContent);
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }
  function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const key of Object.keys(attributes || {})) node.setAttribute(key, String(attributes[key]));
    return node;
  }
  function hex(value) { return "0x" + value.toString(16); }
  function bytes(value) {
    if (value < 1024) return value + " B";
    if (value < 1024 * 1024) return (value / 1024).toFixed(1) + " KiB";
    return (value / (1024 * 1024)).toFixed(1) + " MiB";
  }
  function plural(count, one, many) { return count + " " + (count === 1 ? one : many); }
  function canvasFor(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(width * ratio));
    canvas.height = Math.max(1, Math.round(height * ratio));
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    return context;
  }
  // A perceptually ordered ramp from pale to dark blue-violet, for values in 0..1.
  const RAMP = [[208, 225, 242], [198, 219, 239], [140, 190, 222], [80, 150, 205], [33, 113, 181], [12, 62, 140]];
  function ramp(t) {
    const x = Math.min(1, Math.max(0, t)) * (RAMP.length - 1);
    const i = Math.min(RAMP.length - 2, Math.floor(x));
    const f = x - i;
    const c = RAMP[i].map((v, k) => Math.round(v + (RAMP[i + 1][k] - v) * f));
    return "rgb(" + c[0] + "," + c[1] + "," + c[2] + ")";
  }
  function tensorColor(id) {
    const hue = (id * 137.508) % 360;
    return "hsl(" + hue.toFixed(1) + ",62%,62%)";
  }

  // ---- The data, indexed ----
  const tileCount = data.tile_count || 0;
  const phases = data.phases || [];
  const tensors = data.tensors;
  const ops = data.ops;
  // Control characters and line or direction breaks in names are shown in an escaped form, as the
  // terminal output shows them, so that every name reads as one line of what it really holds.
  const UNSEEN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;
  function shown(name) {
    return String(name).replace(UNSEEN, (c) => {
      const code = c.charCodeAt(0);
      if (code < 0x20 || code === 0x7f) return "\\x" + code.toString(16).padStart(2, "0");
      return "\\u{" + code.toString(16).padStart(4, "0") + "}";
    });
  }
  const tensorName = (id) => (tensors && id >= 0 && id < tensors.length ? shown(tensors[id][0]) : (id >= 0 ? "tensor " + id : "unknown tensor"));
  const opName = (id) => (ops && id < ops.length ? shown(ops[id][0]) : "op " + id);
  const peaks = new Map();
  for (let i = 0; i + 1 < (data.peaks || []).length; i += 2) peaks.set(data.peaks[i], data.peaks[i + 1]);
  const lowerBase = data.windows ? Math.min(data.windows.exchange[0], data.windows.data[0]) : null;
  // A partitioned compilation's code per tile, at the top of its data window.
  const code = new Map();
  for (let i = 0; i + 1 < (data.code || []).length; i += 2) code.set(data.code[i], data.code[i + 1]);
  // Allocations come as runs over tiles a fixed step apart (see the data's allocation_runs); expanded
  // in order. Staging copies from exchange phase staging_from on are not embedded (-1: all are).
  const alloc = { tile: [], tensor: [], address: [], size: [], from: [], until: [], staging: [] };
  const runs = data.allocation_runs || [];
  const stagingFrom = data.staging_from === undefined ? -1 : data.staging_from;
  for (let r = 0; r + 8 < runs.length; r += 9) {
    for (let k = 0; k < runs[r + 7]; k++) {
      alloc.tile.push(runs[r] + k * runs[r + 8]); alloc.tensor.push(runs[r + 1]); alloc.address.push(runs[r + 2]);
      alloc.size.push(runs[r + 3]); alloc.from.push(runs[r + 4]); alloc.until.push(runs[r + 5]); alloc.staging.push(runs[r + 6]);
    }
  }
  const disassemblyLines = data.disassembly_lines || [];
  const disassemblyText = (tile) => [data.disassembly_header || ""].concat(tile.disassembly.map((i) => disassemblyLines[i])).join("\n") + "\n";
  const allocationsOf = new Map();
  for (let i = 0; i < alloc.tile.length; i++) {
    const t = alloc.tile[i];
    if (!allocationsOf.has(t)) allocationsOf.set(t, []);
    allocationsOf.get(t).push(i);
  }
  const exchanges = data.exchanges || [];
  const exchangeOfPhase = new Map();
  for (const x of exchanges) {
    x.byTile = new Map();
    for (const tile of x.tiles) {
      tile.sent = 4 * tile.sends.reduce((sum, s) => sum + s[1], 0);
      tile.received = 4 * tile.receives.reduce((sum, r) => sum + r[1], 0);
      x.byTile.set(tile.tile, tile);
    }
    exchangeOfPhase.set(x.phase, x);
  }
  // The step's estimate (null without a schedule): per phase its cycles and slowest tile, -1 where
  // not known (compute phases of layouts placed by size are not modelled).
  const estimate = data.estimate || null;
  const known = (v) => (v === undefined || v === null || v < 0 ? null : v);
  const phaseCycles = (i) => (estimate ? known(estimate.cycles[i]) : (exchangeOfPhase.has(i) ? exchangeOfPhase.get(i).cycles : null));
  const slowestTile = (i) => (estimate ? known(estimate.slowest[i]) : null);
  const ratioText = (h) => Math.floor(h / 100) + "." + String(h % 100).padStart(2, "0");
  const physical = data.physical;
  function tileName(t) {
    const p = t < physical.length ? physical[t] : null;
    return p === null ? "tile " + t : "tile " + t + " (physical " + p + ")";
  }

  // At first: the tile with the largest SRAM peak, the first exchange phase (also as the phase).
  const state = { tile: 0, phase: exchanges.length ? exchanges[0].phase : null, xphase: exchanges.length ? exchanges[0].phase : null };
  if (tileCount > 0 && peaks.size) {
    let best = 0, bestPeak = -1;
    for (const [t, p] of peaks) if (p > bestPeak) { best = t; bestPeak = p; }
    state.tile = best;
  }

  // ---- Tooltip ----
  const tooltip = $("tooltip");
  function showTooltip(event, lines) {
    tooltip.replaceChildren(...lines.map((line) => el("div", "", line)));
    tooltip.hidden = false;
    const x = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
    const y = Math.min(event.clientY + 14, window.innerHeight - tooltip.offsetHeight - 8);
    tooltip.style.left = Math.max(4, x) + "px";
    tooltip.style.top = Math.max(4, y) + "px";
  }
  function hideTooltip() { tooltip.hidden = true; }

  // ---- Header ----
  $("title").textContent = shown(data.title);
  if (data.failure) {
    $("failure").textContent = data.failure;
    $("failure").hidden = false;
  }
  function drawSelection() {
    const parts = [];
    parts.push(["tile ", state.tile < tileCount ? tileName(state.tile) : "none"]);
    if (state.phase !== null) {
      const p = phases[state.phase];
      parts.push(["phase ", state.phase + " (" + (p[0] === "compute" ? "compute " + opName(p[1]) : "exchange") + ")"]);
    }
    const box = $("selection");
    box.replaceChildren();
    parts.forEach(([label, value], i) => {
      if (i) box.append("  ·  ");
      box.append(label);
      box.append(el("b", "", value));
    });
  }

  // ---- Summary ----
  function drawTotals() {
    const cards = [];
    const compute = phases.filter((p) => p[0] === "compute").length;
    if (ops) cards.push([plural(ops.length, "operation", "operations"), plural(tensors.length, "tensor", "tensors")]);
    if (tensors) cards.push([bytes(tensors.reduce((s, t) => s + t[3], 0)), "tensor data"]);
    if (data.phases) {
      cards.push([String(tileCount), "of the board's " + data.board_tiles + " tiles"]);
      cards.push([String(phases.length), compute + " compute, " + (phases.length - compute) + " exchange phases"]);
      const [homeCount, stagingCount] = data.allocation_counts;
      cards.push([String(homeCount + stagingCount), "allocations (" + homeCount + " home, " + stagingCount + " staging" +
        (stagingFrom >= 0 ? "; staging copies from phase " + stagingFrom + " on not embedded" : "") + ")"]);
      let max = 0, maxTile = null;
      for (const [t, p] of peaks) if (p > max) { max = p; maxTile = t; }
      if (maxTile !== null) cards.push([bytes(max), "largest SRAM peak, tile " + maxTile]);
      // Each window's fill: the highest region end above its base on any tile, in percent of its size.
      if (data.windows && data.window_use) {
        const fills = ["data", "exchange"].map((name, k) => {
          const [base, limit] = data.windows[name];
          const used = data.window_use[2 * k], tile = data.window_use[2 * k + 1];
          return [name, (100 * used / Math.max(1, limit - base)).toFixed(1) + "%", tile < 0 ? null : tile];
        });
        const [d, x] = fills;
        const card = [d[1] + " / " + x[1], "of the data / exchange window used at most" +
          (d[2] === null ? "" : " (tiles " + d[2] + " / " + (x[2] === null ? "-" : x[2]) + ")")];
        cards.push(card);
      }
    }
    if (data.exchanges) {
      const cycles = exchanges.reduce((s, x) => s + x.cycles, 0);
      const words = exchanges.reduce((s, x) => s + x.words, 0);
      cards.push([String(cycles), plural(exchanges.length, "launch", "launches") + ", exchange cycles"]);
      cards.push([bytes(words * 4), "sent (" + words + " words)"]);
    }
    let split = null;
    let cardWithSplit = -1;
    if (estimate) {
      const total = known(estimate.total), compute = known(estimate.compute), exchange = known(estimate.exchange);
      if (total !== null && total > 0) {
        const share = (part) => (100 * part / total).toFixed(1) + "%";
        cards.push([String(total), "estimated cycles per step: compute " + share(compute) + ", exchange " + share(exchange)]);
        split = el("div", "split");
        split.id = "estimate-split";
        const c = el("div", "split-compute"), x = el("div", "split-exchange");
        c.style.width = share(compute); x.style.width = share(exchange);
        c.title = "compute " + compute + " cycles (estimated)"; x.title = "exchange " + exchange + " cycles (lowered)";
        split.append(c, x);
      } else {
        cards.push(["not modelled", "compute time (layouts placed by size define no work per tile); exchange " +
          (exchange === null ? "not lowered" : exchange + " cycles")]);
      }
      const estimateCard = cards.length - 1;
      const computeBound = known(estimate.compute_bound);
      const weights = known(estimate.weight_words_received);
      cards.push([(computeBound === null ? "?" : String(computeBound)) + " / " + estimate.exchange_bound,
        "compute bound / this compilation's traffic in cycles (" + (known(estimate.multiply_adds) === null ? "no graph" : estimate.multiply_adds + " multiply-adds") +
        ", " + estimate.received_words + " words received" + (weights === null ? "" : ", " + weights + " of them weights") + ")"]);
      const ratio = known(estimate.ratio_hundredths);
      cards.push([ratio === null ? "no ratio" : ratioText(ratio) + "\u00d7", ratio === null ? (known(estimate.total) === null ? "without a complete estimate" : "without the compute bound (no graph)") : "the estimate over the larger of the two"]);
      const stepRatio = known(estimate.step_ratio_hundredths), computeRatio = known(estimate.compute_ratio_hundredths);
      if (stepRatio !== null && computeRatio !== null) {
        cards.push([ratioText(stepRatio) + "\u00d7 / " + ratioText(computeRatio) + "\u00d7",
          "the estimate over the step bound (" + estimate.step_bound + " cycles: compute plus " + estimate.communication_bound +
          " of communication, whatever the plan) / over the compute bound"]);
      }
      cardWithSplit = estimateCard;
    }
    $("totals").replaceChildren(...cards.map(([value, label], index) => {
      const card = el("div", "card");
      card.append(el("div", "value", value), el("div", "label", label));
      if (index === cardWithSplit && split) card.append(split);
      return card;
    }));
  }
  function drawPhaseStrip() {
    const strip = $("phase-strip");
    let maxCycles = 1;
    for (let i = 0; i < phases.length; i++) maxCycles = Math.max(maxCycles, phaseCycles(i) || 0);
    strip.replaceChildren(...phases.map((p, index) => {
      const node = el("div", "phase " + p[0] + (state.phase === index ? " selected" : ""));
      const cycles = phaseCycles(index);
      // Sized by time: the launch's cycles, or the compute estimate; phases without a time are narrow.
      const width = cycles === null ? 34 : 44 + Math.round(220 * cycles / maxCycles);
      node.append(el("span", "", String(index)), el("span", "", cycles === null ? (p[0] === "compute" ? "n/m" : "x") : cycles + " cyc"));
      node.style.width = width + "px";
      node.addEventListener("mousemove", (event) => showTooltip(event, phaseLines(index)));
      node.addEventListener("mouseleave", hideTooltip);
      node.addEventListener("click", () => selectPhase(index));
      return node;
    }));
    const detail = $("phase-detail");
    detail.textContent = state.phase === null ? "No phase selected." : phaseLines(state.phase).join(" · ");
    const slowest = state.phase === null ? null : slowestTile(state.phase);
    if (slowest !== null) {
      const button = el("button", "link", (phases[state.phase][0] === "compute" ? "select the slowest tile, " : "select the busiest tile, ") + slowest);
      button.id = "select-slowest";
      button.addEventListener("click", () => selectTile(slowest));
      detail.append(" ", button);
    }
  }
  function phaseLines(index) {
    const p = phases[index];
    if (p[0] === "compute") {
      const op = ops && p[1] < ops.length ? ops[p[1]] : null;
      const cycles = phaseCycles(index), slowest = slowestTile(index);
      return ["phase " + index + ": compute " + opName(p[1]) + (op ? " (" + op[1] + ")" : ""), plural(p[2], "tile", "tiles") + " with commands",
        cycles === null ? "time not modelled (layout by size)" : cycles + " cycles estimated, slowest tile " + slowest];
    }
    const x = exchangeOfPhase.get(index);
    const lines = ["phase " + index + ": exchange of " + plural(p[1], "transfer", "transfers"), plural(p[2], "tile", "tiles") + " take part"];
    if (x) lines.push(x.cycles + " launch cycles, " + plural(x.slots.length, "slot", "slots"));
    if (slowestTile(index) !== null) lines.push("busiest tile " + slowestTile(index));
    return lines;
  }
  function drawGraph() {
    const box = $("graph");
    if (!ops) {
      box.replaceChildren(el("p", "note", "The graph is not known here (a schedule file was lowered without it); tensors are shown by number."));
      return;
    }
    const table = el("table", "data");
    const head = el("tr");
    for (const h of ["#", "operation", "kind", "inputs", "output", "shape", "size"]) head.append(el("th", "", h));
    table.append(head);
    ops.forEach((op, index) => {
      const row = el("tr");
      const output = tensors[op[3]];
      const inputs = op[2].map((t) => tensorName(t)).join(", ");
      row.append(el("td", "number", index), el("td", "name", shown(op[0])), el("td", "", op[1]), el("td", "name", inputs),
                 el("td", "name", output ? shown(output[0]) : ""), el("td", "", output ? "[" + output[2].join(", ") + "]" : ""),
                 el("td", "number", output ? bytes(output[3]) : ""));
      table.append(row);
    });
    const sources = tensors.filter((t) => t[1] === "input" || t[1] === "weight");
    const list = el("table", "data");
    const head2 = el("tr");
    for (const h of ["tensor", "kind", "shape", "size"]) head2.append(el("th", "", h));
    list.append(head2);
    for (const t of sources) {
      const row = el("tr");
      row.append(el("td", "name", shown(t[0])), el("td", "", t[1]), el("td", "", "[" + t[2].join(", ") + "]"), el("td", "number", bytes(t[3])));
      list.append(row);
    }
    const inputs = el("h3", "", "Inputs and weights");
    box.replaceChildren(table, inputs, list);
  }

  // ---- Board ----
  const CELL_W = 15, CELL_H = 19, GROUP_GAP = 5, HALF_GAP = 14, MARGIN_LEFT = 30, MARGIN_TOP = 18;
  function cellOrigin(p) {
    const row = p >> 6, raw = (p >> 2) & 15, lane = p & 3;
    const x = MARGIN_LEFT + raw * (4 * CELL_W + GROUP_GAP) + (raw >= 8 ? HALF_GAP : 0) + lane * CELL_W;
    return [x, MARGIN_TOP + row * CELL_H];
  }
  const logicalOfPhysical = new Map();
  physical.forEach((p, t) => logicalOfPhysical.set(p, t));
  const boardWidth = MARGIN_LEFT + 16 * (4 * CELL_W + GROUP_GAP) + HALF_GAP + 4;
  const boardHeight = MARGIN_TOP + 23 * CELL_H + 4;
  function boardPhase() {
    if (state.phase !== null && exchangeOfPhase.has(state.phase)) return exchangeOfPhase.get(state.phase);
    return exchangeOfPhase.get(state.xphase) || null;
  }
  // Each tile's highest home region end above the data window's base: how full its data window is.
  const dataFill = new Map();
  if (data.windows) {
    for (let i = 0; i < alloc.tile.length; i++) {
      if (alloc.staging[i] !== -1) continue;
      const used = alloc.address[i] + alloc.size[i] - data.windows.data[0];
      dataFill.set(alloc.tile[i], Math.max(dataFill.get(alloc.tile[i]) || 0, used));
    }
  }
  const dataWindowSize = data.windows ? data.windows.data[1] - data.windows.data[0] : 0;
  function boardValue(mode, t) {
    if (t >= tileCount) return null;
    if (mode === "peak") return peaks.has(t) ? peaks.get(t) : null;
    if (mode === "fill") return dataFill.has(t) ? dataFill.get(t) : null;
    const x = boardPhase();
    const tile = x ? x.byTile.get(t) : null;
    if (!tile) return null;
    return mode === "sent" ? tile.sent : tile.received;
  }
  // A launch past the report's budget for programs keeps its phase, cycles, slots and words only.
  function notEmbedded(x) {
    const embedded = exchanges.filter((e) => !e.omitted).length;
    return "The programs of exchange phase " + x.phase + " (" + x.cycles + " launch cycles, " + x.words +
      " words sent) are not embedded in this report: it holds those of its first " + plural(embedded, "launch", "launches") +
      " of " + exchanges.length + ", within " + bytes(data.exchange_data_budget) + ". zarnc disasm DIR --phase " + x.phase +
      " shows them.";
  }
  function drawBoard() {
    const mode = $("board-mode").value;
    $("board-phase-label").hidden = mode === "peak" || mode === "fill";
    const canvas = $("board-canvas");
    const context = canvasFor(canvas, boardWidth, boardHeight);
    context.clearRect(0, 0, boardWidth, boardHeight);
    // The ramp spans the values present, so that small differences between full tiles show.
    let max = 0, min = Infinity;
    for (let t = 0; t < physical.length; t++) {
      const v = boardValue(mode, t);
      if (v !== null) { max = Math.max(max, v); min = Math.min(min, v); }
    }
    if (!isFinite(min)) min = 0;
    // The fill is absolute: from an empty to a full window, whatever the tiles use.
    if (mode === "fill" && dataWindowSize > 0) { min = 0; max = dataWindowSize; }
    const level = (v) => (max > min ? Math.min(1, (v - min) / (max - min)) : 0.5);
    context.font = "10px sans-serif";
    context.fillStyle = "#5d6675";
    for (let row = 0; row < 23; row++) context.fillText(String(row), 4, MARGIN_TOP + row * CELL_H + 13);
    for (let raw = 0; raw < 16; raw++) {
      const [x] = cellOrigin(raw << 2);
      context.fillText(String(raw), x + 2 * CELL_W - 4, 12);
    }
    for (let p = 0; p < 1472; p++) {
      const t = logicalOfPhysical.get(p);
      const [x, y] = cellOrigin(p);
      let fill = "#d9dce2";
      if (t !== undefined && t < tileCount) {
        const v = boardValue(mode, t);
        fill = v === null ? "#ffffff" : ramp(level(v));
      }
      context.fillStyle = fill;
      context.fillRect(x + 1, y + 1, CELL_W - 2, CELL_H - 2);
      context.strokeStyle = t !== undefined && t < tileCount ? "#aab2bf" : "#e3e6eb";
      context.lineWidth = 1;
      context.strokeRect(x + 1.5, y + 1.5, CELL_W - 3, CELL_H - 3);
    }
    if (state.tile < tileCount && state.tile < physical.length) {
      const [x, y] = cellOrigin(physical[state.tile]);
      context.strokeStyle = "#ffffff";
      context.lineWidth = 2;
      context.strokeRect(x + 2, y + 2, CELL_W - 4, CELL_H - 4);
      context.strokeStyle = "#f0301e";
      context.lineWidth = 3;
      context.strokeRect(x - 0.5, y - 0.5, CELL_W + 1, CELL_H + 1);
    }
    const legend = $("board-legend");
    const rampBox = el("span", "ramp");
    rampBox.style.background = "linear-gradient(to right, " + [0, 0.25, 0.5, 0.75, 1].map(ramp).join(", ") + ")";
    const what = mode === "peak" ? "SRAM peak above the lower window base"
      : mode === "fill" ? "data window in use, from empty to full (" + (dataFill.size ? (100 * Math.max(...dataFill.values()) / Math.max(1, dataWindowSize)).toFixed(1) + "% at most" : "no home region") + ")"
      : (mode === "sent" ? "bytes sent" : "bytes received") + (boardPhase() ? " in exchange phase " + boardPhase().phase +
        (boardPhase().omitted ? " (its programs are not embedded in this report)" : "") : " (no exchange phase lowered)");
    const items = [el("span", "", what + ":"), el("span", "", bytes(min)), rampBox, el("span", "", bytes(max))];
    const blank = el("span", "swatch"); blank.style.background = "#ffffff";
    const grey = el("span", "swatch"); grey.style.background = "#d9dce2";
    const selected = el("span", "swatch"); selected.style.borderColor = "#e0301e"; selected.style.borderWidth = "2px";
    const a = el("span"); a.append(blank, mode === "peak" || mode === "fill" ? "no allocation" : "takes no part");
    const b = el("span"); b.append(grey, "beyond the schedule's " + tileCount + " tiles");
    const c = el("span"); c.append(selected, "selected tile");
    legend.replaceChildren(...items, a, b, c);
  }
  function boardTileAt(event) {
    const rect = $("board-canvas").getBoundingClientRect();
    const mx = event.clientX - rect.left, my = event.clientY - rect.top;
    for (let p = 0; p < 1472; p++) {
      const [x, y] = cellOrigin(p);
      if (mx >= x && mx < x + CELL_W && my >= y && my < y + CELL_H) return p;
    }
    return null;
  }
  function setupBoard() {
    const select = $("board-phase");
    select.replaceChildren(...exchanges.map((x) => { const o = el("option", "", "phase " + x.phase); o.value = String(x.phase); return o; }));
    select.addEventListener("change", () => selectPhase(Number(select.value)));
    $("board-mode").addEventListener("change", drawBoard);
    const canvas = $("board-canvas");
    canvas.addEventListener("mousemove", (event) => {
      const p = boardTileAt(event);
      if (p === null) { hideTooltip(); return; }
      const t = logicalOfPhysical.get(p);
      const lines = ["physical tile " + p + " (row " + (p >> 6) + ", column " + ((p >> 2) & 15) + ", position " + (p & 3) + ")"];
      if (t === undefined) { lines.push("no logical tile"); showTooltip(event, lines); return; }
      lines.unshift("tile " + t);
      if (t >= tileCount) lines.push("beyond the schedule's " + tileCount + " tiles");
      else {
        lines.push("SRAM peak " + (peaks.has(t) ? bytes(peaks.get(t)) + " (" + peaks.get(t) + " bytes)" : "none: no allocation"));
        if (code.has(t)) lines.push("code " + bytes(code.get(t)) + " (" + code.get(t) + " bytes) at the top of the data window");
        if (dataFill.has(t) && dataWindowSize > 0) {
          lines.push("data window in use " + bytes(dataFill.get(t)) + " of " + bytes(dataWindowSize) + " (" +
            (100 * dataFill.get(t) / dataWindowSize).toFixed(1) + "%)");
        }
        const x = boardPhase();
        if (x) {
          const tile = x.byTile.get(t);
          lines.push(x.omitted ? "exchange phase " + x.phase + ": programs not embedded in this report"
                     : tile ? "exchange phase " + x.phase + ": sent " + bytes(tile.sent) + ", received " + bytes(tile.received)
                     : "exchange phase " + x.phase + ": takes no part");
        }
      }
      showTooltip(event, lines);
    });
    canvas.addEventListener("mouseleave", hideTooltip);
    canvas.addEventListener("click", (event) => {
      const p = boardTileAt(event);
      const t = p === null ? undefined : logicalOfPhysical.get(p);
      if (t !== undefined && t < tileCount) selectTile(t);
    });
  }

  // ---- SRAM map ----
  // The address axis shows each window from its base up to the highest end any tile uses in it (in
  // 4 KiB steps), so that a mostly empty window does not squeeze the allocations; the windows are
  // stacked with a break between them.
  const sramSegments = (() => {
    const count = alloc.address.length;
    const span = (base, limit) => {
      let top = base;
      for (let i = 0; i < count; i++) {
        if (alloc.address[i] >= base && alloc.address[i] < limit) top = Math.max(top, alloc.address[i] + alloc.size[i]);
      }
      return Math.min(limit, base + Math.max(4096, Math.ceil((top - base) / 4096) * 4096));
    };
    if (data.windows) {
      const windows = [["exchange window", data.windows.exchange], ["data window", data.windows.data]]
        .sort((a, b) => a[1][0] - b[1][0]);
      let inside = true;
      for (let i = 0; i < count; i++) {
        const a = alloc.address[i], e = a + alloc.size[i];
        if (!windows.some(([, [base, limit]]) => a >= base && e <= limit)) inside = false;
      }
      if (inside) return windows.map(([label, [base, limit]]) => ({ label, base, limit, top: span(base, limit) }));
    }
    // Windows unknown (a schedule file): the 4 KiB blocks in use, split where 16 KiB or more lie unused.
    const blocks = [];
    for (let i = 0; i < count; i++) blocks.push([Math.floor(alloc.address[i] / 4096), Math.ceil((alloc.address[i] + alloc.size[i]) / 4096)]);
    blocks.sort((a, b) => a[0] - b[0]);
    const ranges = [];
    for (const [from, to] of blocks) {
      const last = ranges[ranges.length - 1];
      if (last && from - last[1] < 4) last[1] = Math.max(last[1], to);
      else ranges.push([from, Math.max(to, from + 1)]);
    }
    if (!ranges.length) ranges.push([0, 1]);
    while (ranges.length > 4) {
      // Too many pieces to read: join the two closest.
      let best = 0;
      for (let k = 1; k + 1 < ranges.length; k++) if (ranges[k + 1][0] - ranges[k][1] < ranges[best + 1][0] - ranges[best][1]) best = k;
      ranges.splice(best, 2, [ranges[best][0], ranges[best + 1][1]]);
    }
    return ranges.map(([from, to]) => ({ label: "addresses in use", base: from * 4096, limit: null, top: to * 4096 }));
  })();
  function drawSram() {
    const plot = $("sram-plot");
    const tile = state.tile;
    $("sram-tile").value = String(tile);
    const list = allocationsOf.get(tile) || [];
    const phaseCount = Math.max(1, phases.length);
    if (!data.phases) { plot.replaceChildren(el("p", "note", "No schedule: nothing to show.")); return; }
    const W = Math.min(1200, Math.max(700, plot.clientWidth || 1000)), H = 460;
    const left = 78, right = 190, top = 14, bottom = 36, gap = 16;
    const pw = W - left - right, ph = H - top - bottom - gap * (sramSegments.length - 1);
    const totalSpan = sramSegments.reduce((sum, g) => sum + (g.top - g.base), 0);
    const minShare = sramSegments.length > 1 ? 0.25 : 1;
    let shares = sramSegments.map((g) => Math.max(minShare, (g.top - g.base) / totalSpan));
    const shareSum = shares.reduce((a, b) => a + b, 0);
    shares = shares.map((x) => x / shareSum);
    // Lowest addresses at the bottom: the first segment is drawn lowest.
    let bottomY = top + ph + gap * (sramSegments.length - 1);
    sramSegments.forEach((g, k) => {
      g.height = ph * shares[k];
      g.y0 = bottomY;
      g.y1 = bottomY - g.height;
      bottomY = g.y1 - gap;
    });
    const xOf = (phase) => left + pw * Math.min(phase, phaseCount) / phaseCount;
    const yOf = (address) => {
      for (const g of sramSegments) {
        if (address >= g.base && address <= g.top) return g.y0 - g.height * (address - g.base) / (g.top - g.base);
      }
      return address < sramSegments[0].base ? sramSegments[0].y0 : sramSegments[sramSegments.length - 1].y1;
    };
    const root = svg("svg", { width: W, height: H, viewBox: "0 0 " + W + " " + H, role: "img" });
    const defs = svg("defs");
    const hatch = svg("pattern", { id: "hatch", width: 6, height: 6, patternUnits: "userSpaceOnUse", patternTransform: "rotate(45)" });
    hatch.append(svg("rect", { width: 6, height: 6, fill: "rgba(255,255,255,0)" }), svg("line", { x1: 0, y1: 0, x2: 0, y2: 6, stroke: "rgba(20,25,35,0.55)", "stroke-width": 2 }));
    defs.append(hatch);
    root.append(defs);
    sramSegments.forEach((g, k) => {
      const fill = g.label === "exchange window" ? "#fff6ea" : (g.label === "data window" ? "#f1f6ff" : "#fbfcfe");
      root.append(svg("rect", { x: left, y: g.y1, width: pw, height: g.height, fill, stroke: "#c9d0da" }));
      const name = svg("text", { x: left + pw + 10, y: (g.y0 + g.y1) / 2 - 8 });
      name.textContent = g.label;
      name.setAttribute("style", "font-weight:600");
      root.append(name);
      const range = svg("text", { x: left + pw + 10, y: (g.y0 + g.y1) / 2 + 6 });
      range.textContent = g.limit === null ? hex(g.base) + ".." + hex(g.top) : hex(g.base) + ".." + hex(g.limit);
      root.append(range);
      if (g.limit !== null && g.top < g.limit) {
        const shownTo = svg("text", { x: left + pw + 10, y: (g.y0 + g.y1) / 2 + 20 });
        shownTo.textContent = "shown up to " + hex(g.top);
        root.append(shownTo);
      }
      const ticks = g.height > 120 ? 4 : 2;
      for (let j = 0; j <= ticks; j++) {
        const address = g.base + Math.round((g.top - g.base) * j / ticks / 256) * 256;
        const y = yOf(address);
        if (j > 0 && j < ticks) root.append(svg("line", { x1: left, x2: left + pw, y1: y, y2: y, stroke: "#e3e7ee" }));
        root.append(svg("line", { x1: left - 4, x2: left, y1: y, y2: y, stroke: "#9aa3b0" }));
        const label = svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" });
        label.textContent = hex(address);
        root.append(label);
      }
      if (k > 0) {
        const y = g.y0 + gap / 2;
        root.append(svg("path", { d: "M" + (left - 8) + " " + (y + 3) + " l6 -6 M" + (left - 2) + " " + (y + 3) + " l6 -6", stroke: "#7d8796", fill: "none" }));
      }
    });
    if (state.phase !== null) {
      root.append(svg("rect", { x: xOf(state.phase), y: top, width: pw / phaseCount, height: H - top - bottom, fill: "rgba(37,87,199,0.10)", stroke: "rgba(37,87,199,0.5)" }));
    }
    const step = Math.max(1, Math.ceil(phaseCount / 24));
    for (let p = 0; p < phaseCount; p += step) {
      const label = svg("text", { x: xOf(p + 0.5), y: H - bottom + 14, "text-anchor": "middle" });
      label.textContent = String(p);
      root.append(label);
    }
    const axis = svg("text", { x: left + pw / 2, y: H - 4, "text-anchor": "middle" });
    axis.textContent = "phase";
    root.append(axis);
    for (const i of list) {
      const x0 = xOf(alloc.from[i]), x1 = xOf(alloc.until[i] + 1);
      const y1 = yOf(alloc.address[i] + alloc.size[i]), y0 = yOf(alloc.address[i]);
      const staging = alloc.staging[i] >= 0;
      const attributes = { x: x0, y: y1, width: Math.max(1, x1 - x0), height: Math.max(2, y0 - y1) };
      const rect = svg("rect", Object.assign({ class: "allocation", fill: tensorColor(alloc.tensor[i]) }, attributes));
      root.append(rect);
      if (staging) root.append(svg("rect", Object.assign({ fill: "url(#hatch)", "pointer-events": "none" }, attributes)));
      const room = Math.floor((attributes.width - 8) / 6.2);
      if (attributes.height >= 12 && room >= 3) {
        const name = tensorName(alloc.tensor[i]);
        const label = svg("text", { x: x0 + 4, y: y1 + attributes.height / 2 + 4, "pointer-events": "none" });
        label.setAttribute("style", "fill:#1d2330;font-size:10px");
        label.textContent = name.length > room ? name.slice(0, Math.max(1, room - 1)) + "…" : name;
        root.append(label);
      }
      const lines = [tensorName(alloc.tensor[i]) + (staging ? " — staging copy for exchange phase " + alloc.staging[i] : " — home copy"),
        bytes(alloc.size[i]) + " (" + alloc.size[i] + " bytes) at " + hex(alloc.address[i]) + ".." + hex(alloc.address[i] + alloc.size[i]),
        "live in phases " + alloc.from[i] + " to " + alloc.until[i]];
      rect.addEventListener("mousemove", (event) => showTooltip(event, lines));
      rect.addEventListener("mouseleave", hideTooltip);
      rect.addEventListener("click", () => selectPhase(Math.min(alloc.from[i], phases.length - 1)));
    }
    if (peaks.has(tile) && lowerBase !== null) {
      const y = yOf(lowerBase + peaks.get(tile));
      root.append(svg("line", { x1: left, x2: left + pw, y1: y, y2: y, stroke: "#e0301e", "stroke-width": 1.5, "stroke-dasharray": "6 4" }));
      const label = svg("text", { x: left + pw - 4, y: y - 4, "text-anchor": "end" });
      label.setAttribute("style", "fill:#c0281a;font-weight:600");
      label.textContent = "peak " + bytes(peaks.get(tile)) + " (" + hex(lowerBase + peaks.get(tile)) + ")";
      root.append(label);
    }
    plot.replaceChildren(root);
    let used = 0;
    for (const i of list) used += alloc.size[i];
    $("sram-note").textContent = tile >= tileCount ? "tile " + tile + " is beyond the schedule's " + tileCount + " tiles"
      : plural(list.length, "allocation", "allocations") + " on " + tileName(tile) + ", " + bytes(used) + " in all" +
        (peaks.has(tile) ? "; peak " + bytes(peaks.get(tile)) + " above " + (lowerBase !== null ? hex(lowerBase) : "the lower window base") : "") +
        (code.has(tile) ? "; code " + bytes(code.get(tile)) + " at the top of the data window" : "") +
        (stagingFrom >= 0 ? "; staging copies of exchange phases from " + stagingFrom + " on are not embedded in this report" : "");
    const home = el("span", "swatch"); home.style.background = tensorColor(3);
    const stage = el("span", "swatch"); stage.style.background = "repeating-linear-gradient(45deg, " + tensorColor(3) + " 0 3px, #3a3f4a 3px 5px)";
    const peak = el("span", "swatch"); peak.style.borderColor = "#e0301e"; peak.style.borderStyle = "dashed";
    const a = el("span"); a.append(home, "home copy (colour by tensor)");
    const b = el("span"); b.append(stage, "staging copy (hatched)");
    const c = el("span"); c.append(peak, "the tile's peak");
    $("sram-legend").replaceChildren(a, b, c, el("span", "", "hover for tensor, size, address and lifetime; click to select its first phase"));
  }
  function setupSram() {
    $("sram-tile").max = String(Math.max(0, tileCount - 1));
    $("sram-tile").addEventListener("change", () => {
      const t = Math.floor(Number($("sram-tile").value));
      if (Number.isFinite(t) && t >= 0 && t < tileCount) selectTile(t);
    });
    $("sram-previous").addEventListener("click", () => { if (state.tile > 0) selectTile(state.tile - 1); });
    $("sram-next").addEventListener("click", () => { if (state.tile + 1 < tileCount) selectTile(state.tile + 1); });
    $("sram-fullest").addEventListener("click", () => {
      let best = null, bestPeak = -1;
      for (const [t, p] of peaks) if (p > bestPeak) { best = t; bestPeak = p; }
      if (best !== null) selectTile(best);
    });
  }

  // ---- Exchange timeline ----
  const AXIS_H = 26, LABEL_W = 64;
  let timelineLayout = null;
  function drawTimeline() {
    const x = exchangeOfPhase.get(state.xphase);
    const axisCanvas = $("timeline-axis"), canvas = $("timeline-canvas");
    const box = $("timeline-scroll");
    const width = Math.max(520, Math.min(1100, (box.clientWidth || 800)));
    if (!x) {
      canvasFor(axisCanvas, width, 1);
      canvasFor(canvas, width, 1);
      $("timeline-note").textContent = data.exchanges ? "The schedule has no exchange launch." : "The exchanges were not lowered.";
      $("disassembly").textContent = "";
      $("disassembly-title").textContent = "Disassembly";
      timelineLayout = null;
      return;
    }
    if (x.omitted) {
      canvasFor(axisCanvas, width, 1);
      canvasFor(canvas, width, 1);
      $("timeline-note").textContent = notEmbedded(x);
      timelineLayout = null;
      drawDisassembly();
      return;
    }
    const rows = x.tiles;
    const rowH = rows.length <= 48 ? 16 : (rows.length <= 200 ? 6 : (rows.length <= 500 ? 4 : 3));
    const height = rows.length * rowH + 4;
    const plotW = width - LABEL_W - 10;
    const scale = plotW / Math.max(1, x.cycles);
    const xOf = (cycle) => LABEL_W + cycle * scale;
    timelineLayout = { x, rowH, xOf, scale };
    const axis = canvasFor(axisCanvas, width, AXIS_H);
    axis.clearRect(0, 0, width, AXIS_H);
    axis.font = "10px sans-serif";
    axis.fillStyle = "#5d6675";
    axis.strokeStyle = "#9aa3b0";
    const tickStep = niceStep(x.cycles / 8);
    for (let c = 0; c <= x.cycles; c += tickStep) {
      axis.beginPath(); axis.moveTo(xOf(c) + 0.5, AXIS_H - 6); axis.lineTo(xOf(c) + 0.5, AXIS_H); axis.stroke();
      axis.fillText(String(c), xOf(c) - 6, AXIS_H - 9);
    }
    axis.fillText("cycle", 4, AXIS_H - 9);
    const context = canvasFor(canvas, width, height);
    context.clearRect(0, 0, width, height);
    x.slots.forEach(([first, last], k) => {
      context.fillStyle = k % 2 ? "rgba(120,130,150,0.07)" : "rgba(37,87,199,0.05)";
      context.fillRect(xOf(first), 0, Math.max(1, (last - first) * scale), height);
      context.strokeStyle = "rgba(60,70,90,0.45)";
      context.setLineDash([4, 3]);
      context.beginPath(); context.moveTo(xOf(first) + 0.5, 0); context.lineTo(xOf(first) + 0.5, height); context.stroke();
      context.setLineDash([]);
    });
    context.font = "10px sans-serif";
    const labelEvery = Math.max(1, Math.ceil(14 / rowH));
    rows.forEach((tile, r) => {
      const y = r * rowH;
      if (tile.tile === state.tile) {
        context.fillStyle = "rgba(224,48,30,0.16)";
        context.fillRect(0, y, width, rowH);
      }
      if (r % labelEvery === 0) {
        context.fillStyle = "#5d6675";
        context.fillText("t" + tile.tile, 4, y + (rowH >= 12 ? rowH - 4 : 10));
        if (rowH < 12) context.fillRect(LABEL_W - 6, y, 4, 1);
      }
      context.fillStyle = "#2f6fd6";
      for (const s of tile.sends) context.fillRect(xOf(s[0]), y + 1, Math.max(1, s[1] * scale), Math.max(1, rowH - 2));
      context.fillStyle = "#e0871f";
      for (const e of tile.receives) context.fillRect(xOf(e[0]), y + 1, Math.max(1, e[1] * scale), Math.max(1, rowH - 2));
    });
    const selectedRow = rows.findIndex((t) => t.tile === state.tile);
    if (selectedRow >= 0 && rowH < 12) {
      context.fillStyle = "#e0301e";
      context.fillRect(0, selectedRow * rowH, 6, Math.max(3, rowH));
    }
    const sent = rows.reduce((s, t) => s + t.sent, 0);
    $("timeline-note").textContent = x.cycles + " launch cycles, " + plural(x.slots.length, "slot", "slots") + ", " +
      plural(rows.length, "tile", "tiles") + " take part, " + bytes(sent) + " sent" + (rowH < 12 ? "; the selected tile's row is marked in red" : "");
    const legend = $("timeline-legend");
    const send = el("span", "swatch"); send.style.background = "#2f6fd6";
    const receive = el("span", "swatch"); receive.style.background = "#e0871f";
    const slot = el("span", "swatch"); slot.style.background = "rgba(37,87,199,0.12)"; slot.style.borderStyle = "dashed";
    const a = el("span"); a.append(send, "send: words leave the tile, one a cycle");
    const b = el("span"); b.append(receive, "receive: words arrive, one a cycle");
    const c = el("span"); c.append(slot, "slot: from its first word sent or received to its last");
    const early = el("span", "legend-note",
      "a receive can start before its send: the receiving tile selects the sender ahead of the words, by the " +
      "board's timing offset between the two tiles");
    legend.replaceChildren(a, b, c, early);
    // Keep the selected tile's row in view.
    const selectedTop = selectedRow * rowH;
    if (selectedRow >= 0 && (selectedTop < box.scrollTop || selectedTop > box.scrollTop + box.clientHeight - rowH)) {
      box.scrollTop = Math.max(0, selectedTop - box.clientHeight / 2);
    }
    drawDisassembly();
  }
  function niceStep(raw) {
    const power = Math.pow(10, Math.floor(Math.log10(Math.max(1, raw))));
    for (const m of [1, 2, 5, 10]) if (m * power >= raw) return Math.max(1, m * power);
    return Math.max(1, 10 * power);
  }
  function drawDisassembly() {
    const x = exchangeOfPhase.get(state.xphase);
    const tile = x ? x.byTile.get(state.tile) : null;
    $("disassembly-title").textContent = "Disassembly of " + tileName(state.tile) + (x ? " in exchange phase " + x.phase : "");
    $("disassembly").textContent = tile ? disassemblyText(tile)
      : (x && x.omitted ? notEmbedded(x)
      : (x ? tileName(state.tile) + " takes no part in exchange phase " + x.phase + "; click a row of the timeline to choose a tile that does." : ""));
  }
  function timelineEventAt(event) {
    if (!timelineLayout) return null;
    const rect = $("timeline-canvas").getBoundingClientRect();
    const mx = event.clientX - rect.left, my = event.clientY - rect.top;
    const r = Math.floor(my / timelineLayout.rowH);
    const tile = timelineLayout.x.tiles[r];
    if (!tile) return null;
    const cycle = (mx - LABEL_W) / timelineLayout.scale;
    const slack = 3 / timelineLayout.scale;
    const send = tile.sends.find((s) => cycle >= s[0] - slack && cycle <= s[0] + s[1] + slack);
    const receive = tile.receives.find((e) => cycle >= e[0] - slack && cycle <= e[0] + e[1] + slack);
    return { tile, send, receive, cycle };
  }
  function setupTimeline() {
    const select = $("timeline-phase");
    select.replaceChildren(...exchanges.map((x) => { const o = el("option", "", "phase " + x.phase + " (" + x.cycles + " cycles" + (x.omitted ? ", not embedded" : "") + ")"); o.value = String(x.phase); return o; }));
    select.addEventListener("change", () => selectPhase(Number(select.value)));
    const canvas = $("timeline-canvas");
    canvas.addEventListener("mousemove", (event) => {
      const hit = timelineEventAt(event);
      if (!hit) { hideTooltip(); return; }
      const lines = [tileName(hit.tile.tile) + ", cycle " + Math.max(0, Math.round(hit.cycle))];
      if (hit.send) {
        const s = hit.send;
        lines.push("sends " + s[1] + " words of " + tensorName(s[3]) + " from " + hex(s[2]) + ", cycles " + s[0] + ".." + (s[0] + s[1]));
        lines.push("to " + (s[4].length ? "tiles " + s[4].join(", ") : "no tile"));
      }
      if (hit.receive) {
        const e = hit.receive;
        lines.push("receives " + e[1] + " words of " + tensorName(e[4]) + " into " + hex(e[2]) + ", cycles " + e[0] + ".." + (e[0] + e[1]));
        lines.push("from " + (e[3] >= 0 ? "tile " + e[3] : "an unknown tile"));
      }
      if (!hit.send && !hit.receive) lines.push(plural(hit.tile.sends.length, "send", "sends") + ", " + plural(hit.tile.receives.length, "receive", "receives") + " in this launch");
      showTooltip(event, lines);
    });
    canvas.addEventListener("mouseleave", hideTooltip);
    canvas.addEventListener("click", (event) => {
      const hit = timelineEventAt(event);
      if (hit) selectTile(hit.tile.tile);
    });
  }

  // ---- Linking ----
  function selectTile(t) {
    state.tile = t;
    drawSelection();
    drawBoard();
    drawSram();
    drawTimeline();
  }
  function selectPhase(p) {
    if (p < 0 || p >= phases.length) return;
    state.phase = p;
    if (exchangeOfPhase.has(p)) {
      state.xphase = p;
      $("timeline-phase").value = String(p);
      $("board-phase").value = String(p);
    }
    drawSelection();
    drawPhaseStrip();
    drawBoard();
    drawSram();
    drawTimeline();
  }

  function drawAll() {
    drawSelection();
    drawTotals();
    drawPhaseStrip();
    drawGraph();
    drawBoard();
    drawSram();
    drawTimeline();
  }
  setupBoard();
  setupSram();
  setupTimeline();
  if (state.xphase !== null) {
    $("timeline-phase").value = String(state.xphase);
    $("board-phase").value = String(state.xphase);
  }
  drawAll();
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { drawSram(); drawTimeline(); }, 150);
  });
  // The logical tiles of the selected exchange phase's timeline rows, in row order (for tests).
  const timelineTiles = () => { const x = exchangeOfPhase.get(state.xphase); return x ? x.tiles.map((t) => t.tile) : []; };
  window.zarnReport = { selectTile, selectPhase, timelineTiles, state, drawnAt: performance.now() };
  document.documentElement.setAttribute("data-zarn-drawn", "true");
})();
