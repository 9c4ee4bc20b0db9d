"""A virtual method of any program, found from its symbols and vtables: every function that a call of the
method may enter, and the vtable slots that hold them.

A call `p->m()` through a `C*` reads the target from m's slot of the vtable of the object `p` points to. The
slot is not a number fixed for a class hierarchy: it is where the vtables themselves hold the method's
overrides (a derived class's vtable extends its base's, a secondary base's vtable holds a thunk that adjusts
`this` first). So the method `C::m` is found as:

- its overrides: the functions `X::m(...)` of C and of every class derived from C (the hierarchy is read from
  the type information, where the program has it), and the thunks to them (`non-virtual thunk to X::m`,
  `virtual thunk to X::m`), when some vtable holds them;
- its slots: each (address point, offset) of a vtable whose word there is one of those;
- the thunks that adjust `this` and then jump to an override: entering one and then the override is one
  entry of the method.
"""

import bisect
import re
from dataclasses import dataclass, field

VTABLE = "vtable for "
CONSTRUCTION_VTABLE = "construction vtable for "
TYPEINFO = "typeinfo for "
THUNKS = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")
# The runtime's stand-ins for a slot that has no override: a pure virtual function, a deleted one.
PLACEHOLDERS = ("__cxa_pure_virtual", "__cxa_deleted_virtual")
TEXT_TYPES = set("TtWwi")
QUALIFIERS = (" const", " volatile", " &&", " &", " noexcept")


class MethodError(Exception):
    """The method cannot be found in the program: the reason says why."""


@dataclass(frozen=True)
class Symbol:
    address: int
    size: int
    kind: str  # nm's letter
    name: str  # demangled


def parse_nm(text):
    """Symbols from `nm -C -S --defined-only` output; those without a size get 0."""
    found = []
    for line in text.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and len(parts[2]) == 1:
            address, size, kind, name = parts
        elif len(parts) >= 3 and len(parts[1]) == 1:
            address, kind, name = parts[0], parts[1], line.split(None, 2)[2]
            size = "0"
        else:
            continue
        try:
            found.append(Symbol(int(address, 16), int(size, 16), kind, name))
        except ValueError:
            continue
    return found


def _closing(text, end, opening, closing):
    """The index of the `opening` bracket that matches the `closing` one at `end`."""
    depth = 0
    for i in range(end, -1, -1):
        if text[i] == closing:
            depth += 1
        elif text[i] == opening:
            depth -= 1
            if depth == 0:
                return i
    return None


def unclone(name):
    """`name` without the marks of a compiler's copy of the function (` [clone .constprop.0]`, ` [clone .llvm]`):
    the copy is the function, as far as a vtable holding it goes."""
    return re.sub(r"( \[clone [^\]]*\])+$", "", name)


def split_function(name):
    """(qualified name, parameters and qualifiers) of a demangled function name, e.g.
    ("geo::Circle::area", "() const"); None for a name that is no function's."""
    rest = unclone(name.rstrip())
    qualifiers = ""
    stripped = True
    while stripped:
        stripped = False
        for q in QUALIFIERS:
            if rest.endswith(q):
                rest, qualifiers = rest[:-len(q)], q + qualifiers
                stripped = True
    if not rest.endswith(")"):
        return None
    start = _closing(rest, len(rest) - 1, "(", ")")
    if not start:
        return None
    qualified = rest[:start]
    while qualified.endswith("]") and "[abi:" in qualified:
        qualified = qualified[:qualified.rindex("[abi:")]
    return qualified, rest[start:] + qualifiers


def split_scope(qualified):
    """(scope, last name) of a qualified name, split at its last `::` outside brackets."""
    depth = 0
    for i in range(len(qualified) - 1, 0, -1):
        c = qualified[i]
        if c in ">)":
            depth += 1
        elif c in "<(":
            depth -= 1
        elif depth == 0 and c == ":" and qualified[i - 1] == ":":
            return qualified[:i - 1], qualified[i + 1:]
    return "", qualified


@dataclass
class Vtable:
    """One vtable of a group: the class whose object the group is for, its address point, the offset of the
    subobject it serves from the top of that object, and its slots [(offset from the address point, word)]."""
    owner: str
    point: int
    top: int
    slots: list


@dataclass
class Method:
    """What the judge needs of one named method."""
    name: str  # as the user named it
    signature: str  # the parameters and qualifiers of its overrides
    targets: dict  # address -> name: every override and thunk a call of it may enter
    offsets: set  # offsets from an address point where a vtable holds one of them
    slots: set  # the addresses of those vtable words
    points: set  # the address points of the vtables that hold one
    adjusting: dict = field(default_factory=dict)  # thunk address -> the override it goes on into
    classes: list = field(default_factory=list)  # the classes whose vtables hold one


def signed(word):
    return None if word is None else word - ((word >> 63) << 64)


class Program:
    """A program's symbols, vtables and class hierarchy, read once for every method named."""

    def __init__(self, symbols, image, relative):
        self.image = image
        self.symbols = symbols
        self.functions = {}  # address -> name
        self.function_address = {}
        for s in symbols:
            if s.kind in TEXT_TYPES:
                self.functions.setdefault(s.address, s.name)
                self.function_address.setdefault(s.name, s.address)
        self.typeinfo = {s.address: s for s in symbols if s.name.startswith(TYPEINFO) and s.kind not in TEXT_TYPES}
        # A table counts as a vtable only where the program cannot write it: one in writable data is the
        # program's own, whatever its name says.
        self.vtables = [s for s in symbols if s.name.startswith((VTABLE, CONSTRUCTION_VTABLE)) and s.size
                        and s.kind not in TEXT_TYPES and image.read_only(s.address, s.address + s.size)]
        # Words that a relocation against a symbol fills at load time: in a vtable, a slot whose function is
        # another object's (the runtime's __cxa_pure_virtual in a dynamically linked program).
        self.symbolic = {at for at, kind, _ in getattr(image, "relocations", ()) if kind != relative}
        self.bases = self._hierarchy()
        self.groups = [self._read_group(s.name.split(" for ", 1)[1].split("-in-", 1)[0], s.address, s.size)
                       for s in self.vtables]
        if not self.vtables:
            # No vtable is named (LTO with hidden visibility drops their symbols): every run of data words that
            # holds functions may be one, the class its type information's, where the run follows some.
            # Each vtable is a group of its own: whole-program devirtualization splits a group into its
            # vtables, laid out in any order. A secondary base's vtable still says its offset in the object.
            self.groups = [[t] for start, size in self._data_runs() for t in self._read_group(None, start, size)]

    def _vtable_words(self):
        """The data words a vtable may be among: those of the sections a compiler puts vtables in, not the
        tables of relocations, symbols, unwinding or start-up functions, which hold code addresses too."""
        sections = getattr(self.image, "sections", None)
        if sections is None:
            yield from self.image.data_words()
            return
        for s in sections:
            if s.name.startswith((".data.rel.ro", ".rodata")) or s.name == ".data":
                for at in range(-s.address % 8, len(s.data) - 7, 8):
                    if self.image.read_only(s.address + at, s.address + at + 8):
                        yield s.address + at, None

    def _data_runs(self):
        """(start, size) of each run of consecutive words in the program's data that no named object holds (a
        vtable whose name was dropped is in no other, and type information is no vtable)."""
        named = sorted((s.address, s.address + s.size) for s in self.symbols if s.size and s.kind not in TEXT_TYPES)
        runs, start, last = [], None, None
        for address, _ in self._vtable_words():
            i = bisect.bisect_right(named, (address, float("inf"))) - 1
            if i >= 0 and named[i][0] <= address < named[i][1]:
                continue
            if start is None or address != last + 8:
                if start is not None:
                    runs.append((start, last + 8 - start))
                start = address
            last = address
        if start is not None:
            runs.append((start, last + 8 - start))
        return runs

    def vtable_ranges(self):
        return [(s.address, s.address + s.size) for s in self.vtables]

    def _is_slot(self, address, word):
        return word in self.functions or address in self.symbolic and word not in self.typeinfo

    def _read_group(self, owner, start, size):
        """The vtables of one group, the `size` bytes at `start`, whose object is of class `owner` (None: the
        class its type information names). With type information, each starts after a word that points to it
        (the offset to top before it), and holds the functions up to the next; without, each is a run of words
        that hold functions, after the offset to top and a 0 where the type information would be."""
        words = [(start + n, self.image.word(start + n)) for n in range(0, size - 7, 8)]
        tables, current = [], None
        rtti = any(w in self.typeinfo for _, w in words)
        for n, (address, word) in enumerate(words):
            if rtti and word in self.typeinfo and n >= 1:
                current = None
                if n + 1 < len(words):
                    named = owner or self.typeinfo[word].name[len(TYPEINFO):]
                    current = Vtable(named, address + 8, -(signed(words[n - 1][1]) or 0), [])
                    tables.append(current)
            elif current is not None and self._is_slot(address, word):
                current.slots.append((address - current.point, word))
            elif not rtti and n >= 2 and self._is_slot(address, word):
                current = Vtable(owner or "", address, -(signed(words[n - 2][1]) or 0), [(0, word)])
                tables.append(current)
                rtti = None  # within a run: the words that follow extend it
            elif rtti is None and not self._is_slot(address, word):
                current, rtti = None, False
        return tables

    def _hierarchy(self):
        """{class: [(direct base, offset, virtual)]} from the type information: a class with one base at
        offset 0 has a __si_class_type_info (24 bytes, the base's type information last), one with several
        or virtual bases a __vmi_class_type_info (flags, count, then a pair for each base: its type
        information, and its offset shifted by 8 over two flags, 1 for a virtual base, whose offset is then
        where, from the class's address point, the vtable holds the virtual base's offset)."""
        names = {a: s.name[len(TYPEINFO):] for a, s in self.typeinfo.items()}
        bases = {}
        for address, s in self.typeinfo.items():
            found = []
            if s.size == 24:
                found = [(self.image.word(address + 16), 0, False)]
            elif s.size >= 40 and (s.size - 24) % 16 == 0:
                count = (self.image.word(address + 16) or 0) >> 32
                if count == (s.size - 24) // 16:
                    for n in range(count):
                        flags = signed(self.image.word(address + 32 + 16 * n)) or 0
                        found.append((self.image.word(address + 24 + 16 * n), flags >> 8, bool(flags & 1)))
            bases[names[address]] = [(names[b], at, virtual) for b, at, virtual in found if b in names]
        return bases

    def derives(self, derived, base):
        """Whether `derived` is `base` or derives from it, as far as the type information says."""
        seen, work = set(), [derived]
        while work:
            c = work.pop()
            if c == base:
                return True
            if c not in seen:
                seen.add(c)
                work.extend(b for b, _, _ in self.bases.get(c, ()))
        return False

    def subobjects(self, group, base):
        """The offsets from the top of the group's object of its subobjects of class `base`."""
        if not group:
            return set()
        by_top = {t.top: t for t in group}
        found, work, seen = set(), [(group[0].owner, 0)], set()
        while work:
            c, at = work.pop()
            if (c, at) in seen:
                continue
            seen.add((c, at))
            if c == base:
                found.add(at)
            for b, offset, virtual in self.bases.get(c, ()):
                if not virtual:
                    work.append((b, at + offset))
                elif at in by_top:
                    delta = signed(self.image.word(by_top[at].point + offset))
                    if delta is not None:
                        work.append((b, at + delta))
        return found

    def thunk_target(self, name):
        """The function that a thunk named `name` goes on into, by name; None for no thunk's name."""
        for prefix in THUNKS:
            if name.startswith(prefix):
                inner = unclone(name[len(prefix):])
                return inner.removeprefix("non-virtual thunk to ").removeprefix("virtual thunk to ")
        return None

    def method(self, named):
        """The Method for `named`: `Class::method` or `Class::method(parameters) qualifiers`."""
        given = split_function(named) if named.rstrip().endswith((")",) + QUALIFIERS) else None
        qualified, signature = given if given else (named.strip(), None)
        scope, method = split_scope(qualified)
        if not scope:
            raise MethodError(f"{named!r} names no class: give it as Class::method")
        rtti = bool(self.bases)
        if rtti and scope not in self.bases:
            raise MethodError(f"the program has no polymorphic class {scope} (no type information for it): its "
                              f"classes are {', '.join(sorted(self.bases)) or 'none'}, and a class of a shared "
                              "library it loads is the library's, which the proof does not read")

        def named_so(address):
            """(signature, thunk's override or None) of the function at `address`, when it is one named m."""
            name = self.functions.get(address)
            inner = self.thunk_target(name) if name else None
            parts = split_function(inner if inner is not None else name) if name else None
            if parts is None or split_scope(parts[0])[1] != method:
                return None
            if signature is not None and parts[1] != signature:
                return None
            return parts[1], (self.function_address.get(inner) if inner is not None else None)

        # The vtables that serve the named class: those of a subobject of it, in the groups of the classes
        # derived from it; without type information, every vtable.
        serving = []
        for group in self.groups:
            tops = self.subobjects(group, scope) if rtti else None
            serving += [t for t in group if tops is None or t.top in tops]
        # The named class's own vtable, where the program has one, says how far its slots go: a derived
        # class's vtable goes on with its own methods, which are not the named class's.
        own = [t for g in self.groups for t in g if t.owner == scope and t.top == 0]
        reach = max((o for t in own for o, _ in t.slots), default=None)
        offsets = {o for t in serving for o, w in t.slots
                   if named_so(w) is not None and (reach is None or o <= reach)}
        targets = {w: named_so(w) for t in serving for o, w in t.slots if o in offsets and named_so(w) is not None}
        if not targets:
            why = f"no vtable of the program holds {qualified}{signature or ''} or an override of it"
            elsewhere = sorted({n for n in self.function_address if (p := split_function(n)) and p[0] == qualified})
            if elsewhere:
                why += f" ({', '.join(elsewhere[:4])} is in the program, in no vtable: not virtual, or the " \
                       "vtables are relative, a layout the proof does not read)"
            elif not self.vtables:
                why += " (the program has no vtable symbols)"
            raise MethodError(why)
        signatures = sorted({s for s, _ in targets.values()})
        if len(signatures) > 1:
            raise MethodError(f"{named!r} is overloaded: {', '.join(method + s for s in signatures)}; name one "
                              f"with its parameters, as {qualified}{signatures[0]}")
        # A thunk into one of them is entered by calls through another base, and goes on into it: a call of
        # the method too, whichever class was named.
        for address, name in self.functions.items():
            inner = self.thunk_target(name)
            into = self.function_address.get(inner) if inner is not None else None
            if into in targets and address not in targets:
                targets[address] = (targets[into][0], into)
        adjusting = {a: into for a, (_, into) in targets.items() if into is not None}
        names = {a: self.functions[a] for a in set(targets) | set(adjusting.values())}
        # Every vtable word that holds one of them is a slot a call of the method reads: a derived class's own
        # vtable holds its override where a secondary base's holds the thunk.
        held = {(t.point, o) for g in self.groups for t in g for o, w in t.slots if w in names}
        return Method(named, signatures[0], names, {o for _, o in held}, {p + o for p, o in held},
                      {p for p, _ in held}, adjusting,
                      sorted({t.owner for g in self.groups for t in g for _, w in t.slots if w in names}))


def read(nm_text, image, relative):
    """The Program from `nm -C -S --defined-only` output and the ELF image (elf.Image, relocated), `relative`
    being the architecture's relative relocation, the one that holds no symbol's value."""
    return Program(parse_nm(nm_text), image, relative)
