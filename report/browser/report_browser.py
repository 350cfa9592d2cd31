#!/usr/bin/env python3
"""Opens zarn's HTML reports in headless Chromium and checks them as a person would see them.

For each report (the default encoder layer, the board-filling encoder, a stack of 24 such layers and a
graph whose names are hostile markup), the page must finish drawing (it sets data-zarn-drawn on <html>), log no error or
warning to the console, throw nothing, request nothing but its own file, hold no element or script
that a name could have injected, and keep its views linked (a click on a tile of the board selects
it in the SRAM map and the timeline). A screenshot of each view is saved in the output folder.

With --measure, prints each report's size and the time from navigation to the finished drawing
instead (the figures in bench/README.md).

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe), with the
standard library only.
"""

import argparse
import base64
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

HOSTILE_NAMES = [
    "<script>window.zarnInjected=1</script>",
    '"><img src=x onerror="window.zarnInjected=2">',
    "</style><p id=zarn-injected>styled</p>",
    "</script><script>window.zarnInjected=3</script>",
    "line\u2028separator\u2029paragraph",
    "'single' \"double\" `back` &amp; <!--",
    "\x1b]0;title\x07\x1b[2Jterminal",
]
VIEWS = ["summary", "board", "sram", "timeline"]
UNSEEN = re.compile("[\u0000-\u001f\u007f-\u009f\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def shown(name):
    """A name as the report shows it: control and line or direction characters escaped."""
    def escape(match):
        code = ord(match.group(0))
        return f"\\x{code:02x}" if code < 0x20 or code == 0x7F else f"\\u{{{code:04x}}}"
    return UNSEEN.sub(escape, name)


class Browser:
    """Headless Chromium with the DevTools protocol on fds 3 (commands in) and 4 (replies out)."""

    def __init__(self, chromium):
        self.profile = tempfile.TemporaryDirectory(prefix="zarn-chromium-")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        def attach_pipes():
            # Copies first, so that neither end is overwritten when os.pipe returned 3 or 4.
            commands, replies = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(commands, 3, inheritable=True)
            os.dup2(replies, 4, inheritable=True)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile.name, "--no-first-run", "--no-default-browser-check",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-quic", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
             "--font-render-hinting=none", "about:blank"],
            preexec_fn=attach_pipes, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.next_id = 0
        self.replies = {}
        self.events = queue.Queue()
        self.lock = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                with self.lock:
                    self.replies[None] = "closed"
                    self.lock.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                data = json.loads(message)
                if "id" in data:
                    with self.lock:
                        self.replies[data["id"]] = data
                        self.lock.notify_all()
                else:
                    self.events.put(data)

    def send(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.next_id not in self.replies:
                if None in self.replies:
                    raise RuntimeError("Chromium closed its pipe")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise RuntimeError(f"no reply to {method} within {timeout} s")
                self.lock.wait(remaining)
            reply = self.replies.pop(self.next_id)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def drain_events(self):
        events = []
        while True:
            try:
                events.append(self.events.get_nowait())
            except queue.Empty:
                return events

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except RuntimeError:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.profile.cleanup()


class Page:
    def __init__(self, browser, width=1400, height=1000):
        self.browser = browser
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.target = target
        self.session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ["Page", "Runtime", "Log", "Network"]:
            self.send(domain + ".enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def send(self, method, params=None, timeout=60):
        return self.browser.send(method, params, self.session, timeout)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"evaluating {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url, timeout=30):
        """Navigates and waits until the report has drawn; returns the wall time that took. The
        events seen meanwhile are kept in self.seen; an exception thrown by the page ends the wait."""
        self.seen = self.browser.drain_events()
        started = time.monotonic()
        self.send("Page.navigate", {"url": url})
        deadline = started + timeout
        while time.monotonic() < deadline:
            if self.evaluate("document.readyState === 'complete' && "
                             "document.documentElement.getAttribute('data-zarn-drawn') === 'true'"):
                return time.monotonic() - started
            self.seen += self.browser.drain_events()
            thrown = [e for e in self.seen if e.get("method") == "Runtime.exceptionThrown"]
            if thrown:
                raise RuntimeError(f"{url} threw before it finished drawing: {thrown[0]['params']}")
            time.sleep(0.02)
        raise RuntimeError(f"{url} did not finish drawing within {timeout} s")

    def screenshot(self, element_id, path):
        box = self.evaluate(
            f"(() => {{ const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();"
            " return [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height]; })()")
        clip = {"x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}
        shot = self.send("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True})
        with open(path, "wb") as file:
            file.write(base64.b64decode(shot["data"]))

    def close(self):
        self.browser.send("Target.closeTarget", {"targetId": self.target})


def run(command):
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr}")


def make_reports(zarnc, folder):
    """The reports: default encoder (by size and partitioned, and partitioned with later staging copies
    left out), board encoder (by size and partitioned), a 24-layer stack of board encoder layers, hostile
    names. Returns {name: path}."""
    reports = {}
    default = os.path.join(folder, "default")
    run([zarnc, "encoder", "-o", default])
    reports["default"] = os.path.join(default, "report.html")
    partitioned = os.path.join(folder, "partitioned.html")
    run([zarnc, "encoder", "--layout", "partitioned", "--html", partitioned])
    reports["partitioned"] = partitioned
    # The page when the staging copies of the later phases are past the budget (a partitioned stack's):
    # the partitioned page's data with them left out as zarnc leaves them out.
    with open(partitioned, encoding="utf-8") as file:
        page_text = file.read()
    opening = '<script type="application/json" id="zarn-data">'
    begin = page_text.index(opening) + len(opening)
    end = page_text.index("</script>", begin)
    data = json.loads(page_text[begin:end])
    runs = data["allocation_runs"]
    phases = sorted({runs[r + 6] for r in range(0, len(runs), 9) if runs[r + 6] >= 0})
    data["staging_from"] = phases[len(phases) // 2]
    data["allocation_runs"] = [value for r in range(0, len(runs), 9) for value in runs[r:r + 9]
                               if runs[r + 6] < data["staging_from"]]
    staging_left_out = os.path.join(folder, "staging-left-out.html")
    with open(staging_left_out, "w", encoding="utf-8") as file:
        file.write(page_text[:begin] + json.dumps(data, separators=(",", ":")).replace("</", "<\\/") + page_text[end:])
    reports["staging-left-out"] = staging_left_out
    board = os.path.join(folder, "board.html")
    run([zarnc, "encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward", "3072",
         "--tile-count", "1472", "--html", board])
    reports["board"] = board
    partitioned_board = os.path.join(folder, "partitioned-board.html")
    run([zarnc, "encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward", "3072",
         "--tile-count", "1472", "--layout", "partitioned", "--html", partitioned_board])
    reports["partitioned-board"] = partitioned_board
    stack = os.path.join(folder, "layers24.html")
    run([zarnc, "encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward", "3072",
         "--tile-count", "1472", "--layers", "24", "--html", stack])
    reports["layers24"] = stack
    with open(os.path.join(default, "graph.json"), encoding="utf-8") as file:
        graph = json.load(file)
    for tensor in graph["graph"]["tensors"]:
        tensor["name"] = HOSTILE_NAMES[tensor["id"] % len(HOSTILE_NAMES)] + str(tensor["id"])
    for op in graph["graph"]["ops"]:
        op["name"] = HOSTILE_NAMES[(op["id"] + 3) % len(HOSTILE_NAMES)] + "op" + str(op["id"])
    hostile_graph = os.path.join(folder, "hostile-graph.json")
    with open(hostile_graph, "w", encoding="utf-8") as file:
        json.dump(graph, file, ensure_ascii=False)
    hostile = os.path.join(folder, "hostile.html")
    run([zarnc, "compile", hostile_graph, "--html", hostile])
    reports["hostile"] = hostile
    return reports, graph


def problems_in(events, url):
    """Console errors and warnings, exceptions, failed or foreign requests among the events."""
    problems = []
    for event in events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning", "assert"):
            problems.append(f"console {params['type']}: {params.get('args')}")
        elif method == "Runtime.exceptionThrown":
            problems.append(f"exception: {params.get('exceptionDetails')}")
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") in ("error", "warning"):
            problems.append(f"log {params['entry']['level']}: {params['entry'].get('text')}")
        elif method == "Network.requestWillBeSent" and params.get("request", {}).get("url") != url:
            problems.append(f"request to {params['request']['url']}")
        elif method == "Network.loadingFailed":
            problems.append(f"loading failed: {params.get('errorText')}")
    return problems


DOM_CHECK = """(() => ({
  scripts: document.scripts.length,
  images: document.images.length,
  styles: document.querySelectorAll('style').length,
  injected_element: document.getElementById('zarn-injected') !== null,
  injected_script: window.zarnInjected !== undefined,
  handlers: [...document.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
  text: document.body.innerText,
  title: document.title,
  sram_rects: document.querySelectorAll('#sram-plot rect.allocation').length,
}))()"""


def check_report(page, name, path, graph, shots):
    url = "file://" + os.path.abspath(path)
    try:
        page.open(url)
    except RuntimeError as error:
        return [f"{name}: {error}"] + [f"{name}: {problem}" for problem in problems_in(page.seen, url)]
    time.sleep(0.3)
    failures = [f"{name}: {problem}" for problem in problems_in(page.seen + page.browser.drain_events(), url)]
    dom = page.evaluate(DOM_CHECK)
    expect = {"scripts": 2, "images": 0, "styles": 1, "injected_element": False, "injected_script": False, "handlers": 0}
    for key, value in expect.items():
        if dom[key] != value:
            failures.append(f"{name}: {key} is {dom[key]!r}, expected {value!r}")
    if dom["sram_rects"] == 0:
        failures.append(f"{name}: the SRAM map of the selected tile shows no allocation")
    # The SRAM map draws every allocation of the selected tile: as many as the data's runs (each
    # over tiles a fixed step apart) give it.
    sram = page.evaluate("""(() => {
      const data = JSON.parse(document.getElementById('zarn-data').textContent);
      return [window.zarnReport.state.tile, data.allocation_runs || []];
    })()""")
    runs = sram[1]
    expected = sum(1 for r in range(0, len(runs) - 8, 9) for k in range(runs[r + 7])
                   if runs[r] + k * runs[r + 8] == sram[0])
    if dom["sram_rects"] != expected:
        failures.append(f"{name}: the SRAM map of tile {sram[0]} draws {dom['sram_rects']} allocations, the data has {expected}")
    if graph is not None:
        # Every op name is shown, as the text it is, in the graph table.
        for op in graph["graph"]["ops"]:
            if shown(op["name"]) not in dom["text"]:
                failures.append(f"{name}: the name {op['name']!r} is not shown as text")
    # As docs/report.md says: the first exchange phase is selected at first, the disassembly's lines
    # are whole, the legend says why a receive can start before its send, and selecting a tile keeps
    # its timeline row in view.
    first = page.evaluate("""(() => {
      const options = [...document.querySelectorAll('#timeline-phase option')];
      const d = document.getElementById('disassembly');
      return [window.zarnReport.state.phase, options.length ? Number(options[0].value) : null,
              d.scrollWidth <= d.clientWidth + 1, document.getElementById('timeline-legend').textContent];
    })()""")
    if first[1] is not None and first[0] != first[1]:
        failures.append(f"{name}: at first phase {first[0]!r} is selected, not the first exchange phase {first[1]}")
    if not first[2]:
        failures.append(f"{name}: the disassembly's lines are cut (it scrolls sideways)")
    if first[1] is not None and "a receive can start before its send" not in first[3]:
        failures.append(f"{name}: the timeline legend does not say why a receive can start before its send")
    row = page.evaluate("""(() => {
      const rows = window.zarnReport.timelineTiles();
      if (rows.length < 2) return null;
      const last = rows[rows.length - 1];
      window.zarnReport.selectTile(last);
      const box = document.getElementById('timeline-scroll');
      const top = (rows.length - 1) * (box.scrollHeight / rows.length);
      return [top >= box.scrollTop - 1 && top <= box.scrollTop + box.clientHeight, last, box.scrollTop, top];
    })()""")
    if row is not None and not row[0]:
        failures.append(f"{name}: selecting tile {row[1]} left its timeline row out of view ({row!r})")
    # The board coloured by absolute data window fill: the legend runs from empty to the window's size.
    fill = page.evaluate("""(() => {
      const select = document.getElementById('board-mode');
      select.value = 'fill';
      select.dispatchEvent(new Event('change'));
      const legend = document.getElementById('board-legend').textContent;
      select.value = 'peak';
      select.dispatchEvent(new Event('change'));
      return legend;
    })()""")
    if "data window in use, from empty to full" not in fill or "0 B" not in fill or "544.0 KiB" not in fill:
        failures.append(f"{name}: the board coloured by fill has the legend {fill!r}")
    # Linked views: a click on a board tile selects it everywhere.
    target = page.evaluate("""(() => {
      const tiles = [...document.querySelectorAll('#timeline-phase option')].length;
      const canvas = document.getElementById('board-canvas');
      canvas.scrollIntoView({block: "center"});
      const r = canvas.getBoundingClientRect();
      return [r.left, r.top];
    })()""")
    # Physical tile 66 is logical tile 3 on the K1472: row 1, raw column 0, position 2.
    x = target[0] + 30 + 2 * 15 + 7
    y = target[1] + 18 + 1 * 19 + 9
    for kind in ["mousePressed", "mouseReleased"]:
        page.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
    selected = page.evaluate("[window.zarnReport.state.tile, document.getElementById('sram-tile').value,"
                             " document.getElementById('disassembly-title').textContent]")
    if selected[0] != 3 or selected[1] != "3" or "tile 3 " not in selected[2]:
        failures.append(f"{name}: a click on tile 3 of the board left the selection at {selected!r}")
    # The step's estimate: a partitioned layout has one, with its compute/exchange split, a phase strip
    # sized by every phase's cycles and the slowest tile of a compute phase one click away; a layout
    # by size says compute is not modelled and keeps its compute phases narrow.
    estimate = page.evaluate("""(() => {
      const data = JSON.parse(document.getElementById('zarn-data').textContent);
      const e = data.estimate;
      const widths = [...document.querySelectorAll('#phase-strip .phase')].map((n) => n.getBoundingClientRect().width);
      const labels = [...document.querySelectorAll('#phase-strip .phase')].map((n) => n.textContent);
      let compute = null;
      for (let i = 0; i < data.phases.length; i++) if (data.phases[i][0] === 'compute') { compute = i; break; }
      let clicked = null;
      if (compute !== null) {
        window.zarnReport.selectPhase(compute);
        const button = document.getElementById('select-slowest');
        if (button) { button.click(); clicked = window.zarnReport.state.tile; }
      }
      return {partitioned: e.partitioned, cycles: e.cycles, slowest: compute === null ? null : e.slowest[compute],
              clicked, widths, labels, totals: document.getElementById('totals').innerText,
              split: document.getElementById('estimate-split') !== null};
    })()""")
    cycles = estimate["cycles"]
    if "of the data / exchange window used at most" not in estimate["totals"]:
        failures.append(f"{name}: the totals do not give the windows' fill")
    if estimate["partitioned"]:
        if "estimated cycles per step" not in estimate["totals"] or not estimate["split"]:
            failures.append(f"{name}: no estimate with its compute/exchange split in the totals: {estimate['totals']!r}")
        if "over the step bound" not in estimate["totals"] or "of them weights" not in estimate["totals"]:
            failures.append(f"{name}: no ratio to the step bound, or no weights received, in the totals: {estimate['totals']!r}")
        if min(cycles) < 0:
            failures.append(f"{name}: a partitioned phase has no cycles")
        by_time = sorted(range(len(cycles)), key=lambda i: cycles[i])
        widths = [estimate["widths"][i] for i in by_time]
        if widths != sorted(widths) or widths[0] >= widths[-1]:
            failures.append(f"{name}: the phase strip is not sized by the phases' cycles")
        if estimate["slowest"] is None or estimate["clicked"] != estimate["slowest"]:
            failures.append(f"{name}: selecting the slowest tile of a compute phase gave {estimate['clicked']!r}, "
                            f"not {estimate['slowest']!r}")
    else:
        if "not modelled" not in estimate["totals"]:
            failures.append(f"{name}: a layout by size does not say that compute is not modelled")
        narrow = [estimate["widths"][i] for i in range(len(cycles)) if cycles[i] < 0]
        if not narrow or max(narrow) > 40 or not any(label.endswith("n/m") for label in estimate["labels"]):
            failures.append(f"{name}: compute phases without a time are not drawn narrow and marked n/m")
    # Launches past the page's budget for programs say so where their programs would show, and the
    # page stays small: a partitioned board layer's 638 launches would make some 170 MB.
    omitted = page.evaluate("""(() => {
      const data = JSON.parse(document.getElementById('zarn-data').textContent);
      const last = (data.exchanges || []).filter((x) => x.omitted).pop();
      if (!last) return null;
      window.zarnReport.selectPhase(last.phase);
      return [document.getElementById('timeline-note').textContent, document.getElementById('disassembly').textContent,
              data.exchanges.filter((x) => !x.omitted).length];
    })()""")
    if omitted is not None:
        for text in omitted[:2]:
            if "are not embedded in this report" not in text or "zarnc disasm DIR --phase" not in text:
                failures.append(f"{name}: a launch past the budget shows {text!r}")
        if omitted[2] == 0:
            failures.append(f"{name}: no launch's programs are embedded")
    # Staging copies past the budget: the totals and the SRAM map say from which phase on.
    staging = page.evaluate("""(() => {
      const data = JSON.parse(document.getElementById('zarn-data').textContent);
      if (data.staging_from < 0) return null;
      return [data.staging_from, document.getElementById('sram-note').textContent, document.body.innerText];
    })()""")
    if staging is not None:
        if f"staging copies of exchange phases from {staging[0]} on are not embedded in this report" not in staging[1]:
            failures.append(f"{name}: the SRAM map does not say which staging copies are left out: {staging[1]!r}")
        if f"staging copies from phase {staging[0]} on not embedded" not in staging[2]:
            failures.append(f"{name}: the totals do not say which staging copies are left out")
    # A partitioned compilation's code: the SRAM map's note names the shown tile's.
    code = page.evaluate("""(() => {
      const data = JSON.parse(document.getElementById('zarn-data').textContent);
      if (!data.code) return null;
      return [data.code, document.getElementById('sram-note').textContent];
    })()""")
    if estimate["partitioned"] and code is None:
        failures.append(f"{name}: a partitioned page has no code per tile")
    if code is not None and "at the top of the data window" not in code[1]:
        failures.append(f"{name}: the SRAM map does not say the tile's code: {code[1]!r}")
    if os.path.getsize(path) > 20_000_000:
        failures.append(f"{name}: the page is {os.path.getsize(path)} bytes")
    page.evaluate("window.scrollTo(0, 0)")
    failures += [f"{name}: {problem}" for problem in problems_in(page.browser.drain_events(), url)]
    if shots:
        # The views as a person first sees them: the fullest tile selected, the first exchange phase.
        page.open(url)
        for view in VIEWS:
            page.screenshot(view, os.path.join(shots, f"{name}-{view}.png"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zarnc", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--out", required=True, help="folder for the reports and the screenshots")
    parser.add_argument("--measure", type=int, default=0, metavar="N",
                        help="instead of checking, open the board report N times and print size and times")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    reports, hostile_graph = make_reports(args.zarnc, args.out)
    browser = Browser(args.chromium)
    try:
        page = Page(browser)
        if args.measure:
            for name in ["default", "board", "layers24", "partitioned-board"]:
                url = "file://" + os.path.abspath(reports[name])
                walls, drawn = [], []
                for _ in range(args.measure):
                    walls.append(page.open(url))
                    drawn.append(page.evaluate("window.zarnReport.drawnAt"))
                walls.sort()
                drawn.sort()
                print(f"{name}: {os.path.getsize(reports[name])} bytes; navigation to drawn "
                      f"median {drawn[len(drawn) // 2]:.0f} ms (min {drawn[0]:.0f}, max {drawn[-1]:.0f}); "
                      f"wall time seen by the driver median {1000 * walls[len(walls) // 2]:.0f} ms")
            return 0
        shots = os.path.join(args.out, "screenshots")
        os.makedirs(shots, exist_ok=True)
        failures = []
        for name, path in reports.items():
            failures += check_report(page, name, path, hostile_graph if name == "hostile" else None, shots)
        page.close()
    finally:
        browser.close()
    for failure in failures:
        print("FAIL " + failure)
    print(f"{len(reports)} reports checked in Chromium, {len(failures)} failures; screenshots in {shots}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
