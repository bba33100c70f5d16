#!/usr/bin/env python3
"""The README and docs/: their size, their links and their commands.

    docs_test.py SERVICE_BINARY

- The README stays under 250 lines.
- Every link of the README and of docs/*.md resolves: a file of the project
  (and, with a #fragment, a heading of that file, by the anchors a Markdown
  viewer makes), or a heading of the page itself.
- Every shell block (```sh) is marked on the line before it: either
  "<!-- example -->", or "<!-- tested by PATH -->". A block tested by
  another file must appear in it: each of its command lines, verbatim. The
  blocks tested by this file are run, in order, against the service built
  (SERVICE_BINARY, started in the project root on port 8201) and a local
  mosquitto with the default login on 127.0.0.1:1883 (as scripts/run starts
  it); each must succeed, and a "# text" line after a command is what that
  command prints. Run it in a network namespace of its own.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
THIS = os.path.relpath(os.path.abspath(__file__), ROOT)
MARK = re.compile(r"^<!-- (example|tested by (\S+)) -->$")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)|<img src=\"([^\"]+)\"")
HEADING = re.compile(r"^(#{1,6}) (.+?)\s*$")

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, file=sys.stderr)


def pages():
    docs = sorted(os.path.join("docs", f) for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
    return ["README.md"] + docs


def outside_fences(text):
    """The page's lines with those inside code blocks blanked."""
    lines, inside = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            inside = not inside
            lines.append("")
            continue
        lines.append("" if inside else line)
    return lines


def anchor(heading):
    """The anchor a Markdown viewer gives a heading: lower case, punctuation
    (backquotes, slashes, dots, brackets, ...) dropped, spaces as hyphens."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(path):
    found, seen = set(), {}
    for line in outside_fences(open(os.path.join(ROOT, path), encoding="utf-8").read()):
        m = HEADING.match(line)
        if not m:
            continue
        a = anchor(m.group(2))
        n = seen.get(a, 0)
        found.add(a if n == 0 else f"{a}-{n}")
        seen[a] = n + 1
    return found


def check_links():
    for page in pages():
        text = open(os.path.join(ROOT, page), encoding="utf-8").read()
        # A link may run over a line break.
        joined = " ".join(outside_fences(text))
        for m in LINK.finditer(joined):
            target = m.group(1) or m.group(2)
            if re.match(r"^[a-z]+://", target) or target.startswith("mailto:"):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(ROOT, resolved)):
                fail(f"{page}: link to {target}: no file {resolved}")
                continue
            if fragment and resolved.endswith(".md") and fragment not in anchors_of(resolved):
                fail(f"{page}: link to {target}: {resolved} has no heading #{fragment}")


def shell_blocks(page):
    """(mark, tested-by path, the block's lines) of every ```sh block."""
    lines = open(os.path.join(ROOT, page), encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```"):
            fence = lines[i]
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if fence.strip() in ("```sh", "```bash", "```shell"):
                before = lines[i - 1].strip() if i > 0 else ""
                m = MARK.match(before)
                if not m:
                    fail(f"{page}:{i + 1}: a shell block without <!-- example --> or <!-- tested by PATH --> before it")
                else:
                    blocks.append((page, i + 1, m.group(2), lines[i + 1:j]))
            i = j + 1
            continue
        i += 1
    return blocks


def commands_of(block):
    """A block's commands, each with the text its "# ..." lines after it
    expect. A line ending in a backslash, or inside an open quote, goes on."""
    commands, current, quote = [], "", None
    for line in block:
        if not current and line.startswith("#"):
            if commands:
                commands[-1][1].append(line[1:].strip())
            continue
        current += line + "\n"
        for c in line:
            if quote and c == quote:
                quote = None
            elif not quote and c in "\"'":
                quote = c
        if quote or line.endswith("\\"):
            continue
        commands.append((current.rstrip("\n"), []))
        current = ""
    return commands


def code_of(command):
    """A command without its trailing comment."""
    return re.sub(r"\s+#[^\"']*$", "", command).strip()


def check_tested_elsewhere(blocks):
    for page, line, tested_by, block in blocks:
        if tested_by is None or tested_by == THIS:
            continue
        path = os.path.join(ROOT, tested_by)
        if not os.path.isfile(path):
            fail(f"{page}:{line}: tested by {tested_by}, which does not exist")
            continue
        text = open(path, encoding="utf-8").read()
        for command, _ in commands_of(block):
            if code_of(command) not in text:
                fail(f"{page}:{line}: `{code_of(command)}` is not in {tested_by}")


def wait_port(port, timeout):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run_own_blocks(blocks, service_binary):
    own = [b for b in blocks if b[2] == THIS]
    if not own:
        fail("no block is tested by this file")
        return
    work = tempfile.mkdtemp(prefix="docs-test-")
    os.chmod(work, 0o755)
    broker = service = None
    try:
        decided = subprocess.run([sys.executable, os.path.join(ROOT, "scripts/local_broker.py"),
                                  os.path.join(ROOT, "config"), work], capture_output=True, text=True)
        if decided.returncode != 0:
            fail(f"local_broker.py: status {decided.returncode}: {decided.stderr}")
            return
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        broker = subprocess.Popen([mosquitto, "-c", os.path.join(work, "mosquitto.conf")],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "broker.log"), "w"))
        if not wait_port(1883, 10):
            fail("the local mosquitto did not start")
            return
        log = open(os.path.join(work, "service.log"), "w")
        service = subprocess.Popen([os.path.abspath(service_binary), "--runs-dir", os.path.join(work, "runs")], cwd=ROOT,
                                   stdout=log, stderr=log)
        if not wait_port(8201, 10):
            fail("the service did not start")
            return
        for page, line, _, block in own:
            for command, expected in commands_of(block):
                done = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=240)
                where = f"{page}:{line}: `{command.splitlines()[0]}`"
                if done.returncode != 0:
                    fail(f"{where}: status {done.returncode}: {done.stderr.strip()}")
                    continue
                for text in expected:
                    if text not in done.stdout:
                        fail(f"{where}: printed {done.stdout.strip()!r}, not {text!r}")
                if "mosquitto_sub" in command and len(done.stdout.strip().splitlines()) != 3:
                    fail(f"{where}: printed {done.stdout!r}, not three messages")
    finally:
        for p in (service, broker):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if failures:
            for name in ("service.log", "broker.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"--- {name}:\n" + open(path, encoding="utf-8", errors="replace").read()[-4000:],
                          file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    lines = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read().count("\n")
    if lines >= 250:
        fail(f"README.md has {lines} lines, not under 250")
    check_links()
    blocks = [b for page in pages() for b in shell_blocks(page)]
    check_tested_elsewhere(blocks)
    run_own_blocks(blocks, sys.argv[1])
    print(f"{len(pages())} pages, {len(blocks)} shell blocks; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
