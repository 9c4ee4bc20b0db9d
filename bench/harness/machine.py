"""What a figure was measured under, and which machine it was: enough to tell two machines apart that
report the same CPU name.

A CPU's name ("AMD EPYC" under KVM) says little: two machines of that name may be different models, with
different microcode and different mitigations in the kernel, and a retpoline costs 4.6× on one and 7× on
the other. So a run records the CPU's identity (vendor, family, model, stepping, microcode), whether it
runs under a hypervisor, the CPU flags that change what a call costs (AVX-512, the indirect-branch
controls), every file of the kernel's vulnerabilities folder, the kernel command line's `mitigations=`,
and the cores it was allowed and used.
"""

import os
import platform
import re
import time
from pathlib import Path

from . import processes
from .builds import environment_cleared

CPUINFO = Path("/proc/cpuinfo")
VULNERABILITIES = Path("/sys/devices/system/cpu/vulnerabilities")
CMDLINE = Path("/proc/cmdline")
#: The flags of /proc/cpuinfo recorded: vector width, the indirect-branch and speculation controls, CET,
#: and whether a hypervisor is there.
FLAGS_KEPT = re.compile(r"(avx512\w*|ibrs\w*|ibpb\w*|\w*stibp\w*|\w*ssbd|ibt|\w*shstk|md_clear|flush_l1d|"
                        r"arch_capabilities|hypervisor|retpoline\w*|rsba|pcid|invpcid)")
#: /proc/cpuinfo's keys that identify the CPU, for x86 and for Arm.
IDENTITY_KEYS = {"vendor_id": "vendor", "cpu family": "family", "model": "model", "stepping": "stepping",
                 "microcode": "microcode", "model name": "model_name", "CPU implementer": "vendor",
                 "CPU architecture": "family", "CPU part": "model", "CPU variant": "stepping",
                 "CPU revision": "revision", "uarch": "model_name", "isa": "isa"}


def _first_processor(text):
    """The fields of the first processor of /proc/cpuinfo, and the lines before any processor (Arm's and
    RISC-V's shared ones)."""
    fields = {}
    for line in text.splitlines():
        if not line.strip():
            if "processor" in fields:
                break
            continue
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    return fields


def cpu_identity(cpuinfo=None):
    """The CPU's identity from /proc/cpuinfo's text (read where not given)."""
    if cpuinfo is None:
        try:
            cpuinfo = CPUINFO.read_text(errors="replace")
        except OSError:
            cpuinfo = ""
    fields = _first_processor(cpuinfo)
    identity = {}
    for key, name in IDENTITY_KEYS.items():
        if key in fields and name not in identity:
            identity[name] = fields[key]
    flags = (fields.get("flags") or fields.get("Features") or "").split()
    identity["flags"] = sorted(f for f in flags if FLAGS_KEPT.fullmatch(f))
    identity["hypervisor"] = "hypervisor" in flags
    if fields.get("bugs"):
        identity["bugs"] = fields["bugs"].split()
    return identity


def vulnerabilities(folder=VULNERABILITIES):
    """Every file of the kernel's vulnerabilities folder, by name: how the kernel mitigates each."""
    found = {}
    try:
        for f in sorted(Path(folder).iterdir()):
            try:
                found[f.name] = f.read_text(errors="replace").strip()
            except OSError:
                pass
    except OSError:
        pass
    return found


def mitigations_parameter(cmdline=None):
    """The kernel command line's `mitigations=` value; "" where it gives none (the kernel's default)."""
    if cmdline is None:
        try:
            cmdline = CMDLINE.read_text(errors="replace")
        except OSError:
            cmdline = ""
    m = re.search(r"(?:^|\s)mitigations=(\S*)", cmdline)
    return m.group(1) if m else ""


def _aslr():
    try:
        return int(Path("/proc/sys/kernel/randomize_va_space").read_text())
    except (OSError, ValueError):
        return None


def _commit(source):
    def git(*args):
        try:
            code, out, _ = processes.output_of(["git", "-C", str(source), *args], 30)
        except processes.CommandFailed:
            return ""
        return out.strip() if code == 0 else ""
    head = git("rev-parse", "HEAD")
    if not head:
        return "unknown"
    return head + (" (with changes not committed)" if git("status", "--porcelain", "--untracked-files=no")
                   else "")


def conditions(source):
    """What a figure was measured under: the machine exactly, the project's commit and the date (UTC)."""
    uname = platform.uname()
    identity = cpu_identity()
    return {
        "cpu": identity.get("model_name") or platform.processor() or platform.machine(),
        "cpu_identity": identity,
        "vulnerabilities": vulnerabilities(),
        "mitigations": mitigations_parameter(),
        "aslr": _aslr(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "cores_allowed": sorted(os.sched_getaffinity(0)),
        "kernel": f"{uname.system} {uname.release} {uname.machine}",
        "commit": _commit(source),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "environment_cleared_for_builds": environment_cleared(),
    }


def identity_text(machine):
    """The CPU as exactly as the run recorded it, in a few words; "" for a run that recorded only its
    name."""
    i = machine.get("cpu_identity")
    if not isinstance(i, dict) or not i:
        return ""
    words = []
    if i.get("vendor"):
        words.append(str(i["vendor"]))
    for key in ("family", "model", "stepping", "revision"):
        if i.get(key) not in (None, ""):
            words.append(f"{key} {i[key]}")
    text = " ".join(words)
    if i.get("microcode"):
        text += f", microcode {i['microcode']}"
    if i.get("hypervisor"):
        text += ", under a hypervisor"
    return text


def conditions_text(c):
    """The conditions in one line, for a report; what a run did not record is left out."""
    # Runs before format 2 cleared only the four flags variables, under another key.
    cleared = c.get("environment_cleared_for_builds", c.get("environment_flags_cleared_for_builds")) or {}
    flags = ("; builds ran without " + ", ".join(f"{k}={v!r}" for k, v in cleared.items())) if cleared else ""
    identity = identity_text(c)
    cpu = f"{c.get('cpu')} ({identity})" if identity else c.get("cpu")
    spectre = (c.get("vulnerabilities") or {}).get("spectre_v2")
    parts = [c.get("date"), f"commit {c['commit']}" if c.get("commit") else None, cpu,
             f"{c['cores_usable']} of {c['cores']} cores usable" if c.get("cores_usable") and c.get("cores") else None,
             c.get("kernel"), f"spectre_v2: {spectre}" if spectre else None,
             f"mitigations={c['mitigations']}" if c.get("mitigations") else None, c.get("timing")]
    return ", ".join(str(p) for p in parts if p) + f"{flags}."


def _flags(m):
    return set((m.get("cpu_identity") or {}).get("flags") or [])


#: What tells two machines apart, in the order a heading gives it: (what, the value of a machine, or None
#: where it did not record it).
DISTINGUISHING = (
    ("CPU", lambda m: identity_text(m) or None),
    ("spectre_v2", lambda m: (m.get("vulnerabilities") or {}).get("spectre_v2")),
    ("mitigations=", lambda m: (m.get("mitigations") or "not given") if "mitigations" in m else None),
    ("cores", lambda m: m.get("cores_usable")),
    ("kernel", lambda m: m.get("kernel")),
)


def differences(machines):
    """For each machine, the (what, value) pairs in which it differs from another of `machines` that recorded
    it too: what its heading must say beside its CPU's name. A machine that recorded no identity says so
    once, not for each thing it did not record; CPU flags are named where two machines have other ones."""
    said = [[] for _ in machines]
    for k, m in enumerate(machines):
        if not identity_text(m):
            said[k].append(("identity", "not recorded"))
    for what, get in DISTINGUISHING:
        values = [get(m) for m in machines]
        # Where one machine did not record what another did, the other's is what tells them apart.
        if len({repr(v) for v in values}) > 1:
            for k, v in enumerate(values):
                if v is not None:
                    said[k].append((what, v))
    flags = [_flags(m) for m in machines]
    for k, mine in enumerate(flags):
        others = [f for j, f in enumerate(flags) if j != k and f]
        apart = sorted(mine - set.intersection(*others)) if mine and others else []
        if apart:
            said[k].append(("flags", " ".join(apart)))
    return said


def same_name_warnings(machines):
    """Warnings for machines that give the same CPU name and are, or may be, different CPUs."""
    warnings = []
    for a in range(len(machines)):
        for b in range(a + 1, len(machines)):
            ma, mb = machines[a], machines[b]
            if ma.get("cpu") != mb.get("cpu"):
                continue
            ia, ib = identity_text(ma), identity_text(mb)
            if not ia or not ib:
                warnings.append(f"machines {a + 1} and {b + 1} both say {ma.get('cpu')!r}, and "
                                f"{'machine ' + str(a + 1) if not ia else 'machine ' + str(b + 1)} recorded no more "
                                "than that name: they may be different CPUs")
            elif ia != ib or ma.get("vulnerabilities") != mb.get("vulnerabilities"):
                what = f"{ia} against {ib}" if ia != ib else "different mitigations in their kernels"
                warnings.append(f"machines {a + 1} and {b + 1} both say {ma.get('cpu')!r} and are different: "
                                f"{what}")
    return warnings
