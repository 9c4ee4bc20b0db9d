"""What an architecture gives the disassembly reader, the dataflow and the judge: one declared type, which each
architecture's module fills (`ARCHITECTURE = Architecture.of(module)`), the names it leaves out taking the
defaults here."""

from dataclasses import dataclass, fields


def _none(*_):
    return None


def _nothing(*_):
    return {}


def _no(*_):
    return False


@dataclass(frozen=True)
class Architecture:
    NAME: str
    MACHINE: int  # the ELF machine number
    COMMENT: str  # what starts objdump's comment on an instruction
    THIS: str  # the register that holds `this`, the first argument
    RESULT: str  # the register a call returns its result in
    WORD: int  # bytes in a pointer
    STACK_POINTER: str
    RELATIVE: int  # the relocation type that sets a word to the load address plus the addend (R_*_RELATIVE)
    FIRST_SLOT: int  # the offset from a vtable's address point of the slot after the two destructors
    GPRS: tuple  # the general-purpose registers, by the names the dataflow keeps them under
    CALLER_SAVED: tuple  # the registers a call may change
    CALLEE_SAVED: tuple  # the registers a call keeps
    THUNK_FORM: str  # what a call through a thunk is named
    flow: object  # (insn, function) -> dataflow.Flow: where control may go after the instruction
    entered: object  # (state before a local call, insn) -> the state where the called label starts
    step: object  # (insn, state, context, events): what the instruction does, recording Events
    is_conditional: object  # insn -> bool
    is_trap: object  # insn -> bool
    is_call: object  # insn (or None) -> bool
    is_branch: object  # insn -> bool
    is_padding: object  # insn -> bool
    branch_facts: object  # instructions of a block -> ([facts] when taken, [facts] when not)
    LINK_REGISTER: str = None  # None: the return address is the word on top of the stack
    PREFIXES: frozenset = frozenset()  # words objdump writes before a mnemonic (x86's lock, rep, notrack...)
    # The most instructions a loop around the calls may spend of its own a call, for a configuration that
    # checks it (flipper's shipped build: the call sequence and a share of the loop's decrement and branch).
    MAX_LOOP_COST: float = None
    thunk_register: object = _none  # function -> the register a thunk of its own sends control to, or None
    local_thunks: object = _nothing  # function -> {address: (register, [its instructions])} of thunks inside it
    is_cet_entry: object = _no  # insn -> whether it marks an indirect branch's target (endbr64)
    speculation_hardened: object = _no  # function -> whether its loads are masked by speculative load hardening
    jump_table: object = _none  # insn -> the address of a table of absolute addresses the jump indexes, or None

    @classmethod
    def of(cls, module):
        """The Architecture that `module` fills, by the names of the fields; a required name it lacks is a
        TypeError."""
        return cls(**{f.name: getattr(module, f.name) for f in fields(cls) if hasattr(module, f.name)})


def of(arch):
    """`arch` as an Architecture: itself, or what its module filled."""
    return arch if isinstance(arch, Architecture) else arch.ARCHITECTURE
