"""Disassembly written as a list of instructions with labels, laid out as objdump prints it.

A line `name:` labels the instruction after it; `{name}` in an instruction stands for the labelled
address as objdump annotates a branch target (`401110 <function+0x10>`). Each instruction takes
four bytes: the model reads addresses, not encodings.
"""

import re

from .support import counted, judged, program

LABEL = re.compile(r"^(\w+):$")
REFERENCE = re.compile(r"{(\w+)}")


def listing(function, start, lines):
    """(objdump text, {label: address}) of `lines`, the function `function` at `start`."""
    labels, address, body = {}, start, []
    for line in lines:
        m = LABEL.match(line.strip())
        if m:
            labels[m.group(1)] = address
        else:
            body.append((address, line.strip()))
            address += 4
    text = [f"{start:016x} <{function}>:"]
    for at, line in body:
        def target(m):
            to = labels[m.group(1)]
            return f"{to:x} <{function}+{to - start:#x}>"
        text.append(f"  {at:x}:\t" + REFERENCE.sub(target, line))
    return "\n".join(text) + "\n", labels


def judge_site(arch, ticks, tick_method, text, site, count=8):
    """The site's shape (or (shape, form) when accepted) and the findings, judging `text` with the
    tick method, when the counters saw `site` make every one of `count` calls into the first tick."""
    tick = next(iter(ticks))
    sites, findings = judged(program(text + tick_method, arch, ticks), counted({(site, tick): count}), count)
    return sites.get(site), findings
