"""compare's variants: where they come from, and what a variants file may say.

A variants file is refused whole, before anything is built, for anything it says that compare would
otherwise have to guess at: a key or table it does not know, a value of the wrong type, text that is not
UTF-8, a control character in a name (it would break the table), a name given twice or two that differ
only in their spaces or in how their accents are encoded (they would look alike in the table), also where
it would be taken for a reference row's, an empty or blank flag (the compiler would read it as a file
without a name), a flag that names a response file (`@FILE`: the compiler would build with flags the
table does not show), and a compiler path that CMake would read as something else than the path.
"""

import os
import re
import shlex
import tomllib
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path

from . import builds
from .inputs import NotReadable, regular_bytes

OUTCOMES = ("timed", "missing", "build failed", "not a full dispatch", "could not be judged", "run failed")
#: The reference rows, each named "TEXT (VARIANT)" after the variant it is built with.
REFERENCES = [
    ("direct", "direct call"),
    ("table", "C-style function-pointer table"),
    ("inline", "inlined, no call"),
]
KEYS = {"name", "compiler", "flags", "expect", "baseline"}


class VariantError(Exception):
    """The variants file or list cannot be used."""


@dataclass
class Variant:
    name: str
    compiler: str
    flags: list = field(default_factory=list)
    expect: tuple = ("timed",)  # the outcomes it may come out with
    baseline: str = ""  # the variant its ratio is to; "" for the first


def reference_name(text, variant_name):
    return f"{text} ({variant_name})"


def twin_name(variant_name):
    """The noise row's name: the first timed variant, timed again."""
    return f"{variant_name}, timed again"


def _control(text):
    """The first control or format character in `text` (a newline, a tab, an escape, a bidi override),
    or None."""
    return next((c for c in text if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")), None)


def _string(value, where, key, empty_too=False):
    if not isinstance(value, str) or (not empty_too and not value.strip()):
        raise VariantError(f"{where}: `{key}` must be a string{'' if empty_too else ' that is not empty'}, "
                           f"not {_shown(value)}")
    c = _control(value)
    if c is not None:
        raise VariantError(f"{where}: `{key}` {value!r} holds the control character {c!r}")
    return value


def _compiler(value, where):
    compiler = _string(value, where, "compiler")
    c = builds.cmake_special(compiler)
    if c is not None:
        raise VariantError(f"{where}: `compiler` {compiler!r} holds {c!r}, which CMake reads as more than a "
                           "character of a path: another program would be run than the table shows")
    return compiler


def _response_file(flag):
    """Whether `flag` has the compiler (`@FILE`) or, through -Wl, -Wa or -Wp, a tool it runs read words
    from a file."""
    if flag.startswith("@"):
        return True
    return bool(re.match(r"-W[lap],", flag)) and any(part.startswith("@") for part in flag.split(",")[1:])


def _shown(value):
    kind = {bool: "a boolean", int: "a number", float: "a number", str: "a string", list: "a list",
            dict: "a table"}.get(type(value), type(value).__name__)
    return f"{kind} ({value!r})" if not isinstance(value, (list, dict)) else kind


def _variant(t, where, path):
    if not isinstance(t, dict):
        raise VariantError(f"{where}: a variant must be a table ([[variant]]), not {_shown(t)}")
    unknown = set(t) - KEYS
    if unknown:
        raise VariantError(f"{where}: unknown keys {', '.join(sorted(unknown))} (known: {', '.join(sorted(KEYS))})")
    name = _string(t.get("name"), where, "name")
    where = f"{where} ({name})"
    compiler = _compiler(t.get("compiler"), where)
    flags = t.get("flags", [])
    if not isinstance(flags, list) or not all(isinstance(f, str) for f in flags):
        raise VariantError(f"{where}: `flags` must be a list of strings, not {_shown(flags)}")
    for f in flags:
        _string(f, where, "flags", empty_too=True)
        if not f.strip():
            raise VariantError(f"{where}: `flags` holds {'an empty' if f == '' else 'a blank'} string {f!r}, which "
                               "the compiler would read as a file without a name")
        if _response_file(f):
            raise VariantError(f"{where}: `flags` holds {f!r}, which makes the compiler or the linker read more "
                               "flags from a file: the table would not show what was built; list them in `flags`")
    expect = t.get("expect", "timed")
    expect = (expect,) if isinstance(expect, str) else tuple(expect) if isinstance(expect, list) else ()
    if not expect or not all(isinstance(e, str) and e in OUTCOMES for e in expect):
        raise VariantError(f"{where}: `expect` must be one of {', '.join(OUTCOMES)}, or a list of them")
    baseline = _string(t.get("baseline", ""), where, "baseline", empty_too=True)
    if "/" in compiler and not os.path.isabs(compiler):
        # A relative path is relative to the file that gives it.
        compiler = str(Path(path).resolve().parent / compiler)
    return Variant(name, compiler, flags, expect, baseline)


# A variants file is a few kilobytes; a file far larger is not one.
LIMIT = 1024 * 1024


def load_variants(path):
    """The variants of a TOML file of [[variant]] tables."""
    try:
        data = tomllib.loads(regular_bytes(path, LIMIT, "a variants file").decode("utf-8"))
    except NotReadable as e:
        raise VariantError(str(e)) from e
    except UnicodeDecodeError as e:
        raise VariantError(f"{path}: not UTF-8 text (byte {e.start}: {e.reason})") from e
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise VariantError(f"{path}: {e}") from e
    unknown = set(data) - {"variant"}
    if unknown:
        raise VariantError(f"{path}: unknown top-level keys or tables {', '.join(sorted(unknown))} "
                           "(a variants file holds only [[variant]] tables)")
    tables = data.get("variant")
    if not isinstance(tables, list) or not tables:
        raise VariantError(f"{path}: no [[variant]] tables" if tables is None or tables == [] else
                           f"{path}: `variant` must be [[variant]] tables, not {_shown(tables)}")
    variants = unique([_variant(t, f"{path}: variant {i}", path) for i, t in enumerate(tables, 1)], path)
    names = {v.name for v in variants}
    for v in variants:
        if v.baseline and (v.baseline not in names or v.baseline == v.name):
            raise VariantError(f"{path}: {v.name}: `baseline` {v.baseline!r} names no other variant")
    return variants


def _looks(name):
    """What a name looks like in a table: its words, whatever spaces stand between them, each character as
    one code point where Unicode composes it (é, not e and a combining accent)."""
    return unicodedata.normalize("NFC", " ".join(name.split()))


def unique(variants, where):
    """`variants`, once no two share a name or differ only in their spaces or in how their characters are
    composed, and none is named as a reference row would be. Names that differ only in case are two
    variants: each builds in a folder of its own (builds.folder_name)."""
    seen = {}
    for v in variants:
        if v.name in seen:
            raise VariantError(f"{where}: the name {v.name!r} is given twice")
        if v.name != v.name.strip():
            raise VariantError(f"{where}: the name {v.name!r} begins or ends with a space, and would look like "
                               f"{v.name.strip()!r}")
        if _looks(v.name) in seen.values():
            other = next(n for n, looks in seen.items() if looks == _looks(v.name))
            raise VariantError(f"{where}: the names {ascii(other)} and {ascii(v.name)} look alike: they differ only "
                               "in their spaces or in how their characters are composed")
        seen[v.name] = _looks(v.name)
    for v in variants:
        for other in variants:
            if _looks(v.name) in [_looks(n) for n in [reference_name(text, other.name) for _, text in REFERENCES]
                                  + [twin_name(other.name)]]:
                raise VariantError(f"{where}: the name {v.name!r} is the name of a reference or noise row")
    return variants


def variants_from_list(text):
    """One variant, without flags, per compiler of a space-separated list (shell quoting for spaces)."""
    try:
        compilers = shlex.split(text)
    except ValueError as e:
        raise VariantError(f"FLIPPER_COMPARE_COMPILERS: {e}") from e
    for c in compilers:
        _compiler(c, "FLIPPER_COMPARE_COMPILERS")
    return unique([Variant(c, c) for c in compilers], "FLIPPER_COMPARE_COMPILERS")


def discover(path=None):
    """Every g++, g++-N, clang++ and clang++-N on PATH, one row a program: g++ first, then clang++, by
    version. A program reached by several names is named by the plainest (g++ before g++-12), as the
    docs' tables name it; its version is in its row."""
    found = {}
    for directory in (os.environ.get("PATH", "") if path is None else path).split(os.pathsep):
        try:
            names = os.listdir(directory or ".")
        except OSError:
            continue
        for name in names:
            m = re.fullmatch(r"(g|clang)\+\+(?:-(\d+))?", name)
            full = os.path.join(directory, name)
            if not m or not os.access(full, os.X_OK):
                continue
            real = os.path.realpath(full)
            if real not in found or (not m.group(2) and "-" in found[real][0]):
                found[real] = (name, m.group(1), int(m.group(2) or 0))
    ordered = sorted(found.values(), key=lambda f: (f[1] != "g", f[2], f[0]))
    return [Variant(name, name) for name, _, _ in ordered]


def choose_variants(variants_path):
    """The variants and where they came from: `variants_path` (or FLIPPER_COMPARE_VARIANTS), else
    FLIPPER_COMPARE_COMPILERS, else the compilers on PATH."""
    path = variants_path or os.environ.get("FLIPPER_COMPARE_VARIANTS")
    if path:
        return load_variants(path), f"variants file {path}"
    listed = os.environ.get("FLIPPER_COMPARE_COMPILERS", "").strip()
    if listed:
        return variants_from_list(listed), "FLIPPER_COMPARE_COMPILERS"
    return discover(), "the compilers on PATH"
