"""Where in the source each site is, from the program's debug information (binutils' addr2line)."""

import subprocess


def parse(text):
    """{address: [(function, "file:line")]} from `addr2line -a -f -i -C` output: for each address, its place,
    then, where the compiler inlined it, the place of each function it was inlined into, innermost first.
    A place the debug information does not give (`??:0`, `??:?`) is left out."""
    found, current, function = {}, None, None
    for line in text.splitlines():
        if line.startswith("0x"):
            current = found.setdefault(int(line, 16), [])
            function = None
        elif current is None:
            continue
        elif function is None:
            function = line.strip()
        else:
            place = line.split(" (discriminator", 1)[0].strip()
            if not place.startswith("??") and not place.endswith(":0"):
                current.append((function, place))
            function = None
    return found


def places(addr2line, exe, addresses):
    """{address: [(function, "file:line")]} for `addresses`; {} where addr2line cannot run or the program has
    no line information: a site without a place is still judged."""
    if not addresses:
        return {}
    try:
        result = subprocess.run([addr2line, "-a", "-f", "-i", "-C", "-e", exe, *(f"{a:#x}" for a in addresses)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    except OSError:
        return {}
    return parse(result.stdout) if result.returncode == 0 else {}


def shown(chain):
    """A place as printed: `file:line`, then `inlined into file:line` for each function it was inlined into."""
    if not chain:
        return None
    text = chain[0][1]
    for _, place in chain[1:]:
        text += f", inlined into {place}"
    return text
