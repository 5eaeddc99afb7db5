#!/usr/bin/env python3
"""Checks that each instruction set's copy of the element-wise Whisper kernels holds that set's instructions.

    check_kernel_clones.py OBJDUMP OBJECT...

The kernels are compiled once per set (WhisperKernelsBody.inc); a copy compiled for a set it does not use
(AVX2 without FMA, as target_clones("avx2,fma") makes, or a loop left scalar) runs the slow path on every
processor of that kind, silently. Among OBJECTs (a ';'-separated list is split) the one built from
WhisperKernels.cpp is disassembled; each copy must use its set's registers and, where the kernel multiplies
and adds, its fused multiply-adds, and nothing wider than its set. Copies in the forms GCC's target_clones
names them ("f(...) [clone .avx2]") are checked the same way, and a clone for FMA alone is refused.
"""

import re
import subprocess
import sys

# Each kernel: the instruction its copies must hold ("fma": a fused multiply-add; otherwise the packed op).
KERNELS = {
    "maxOf": "max",
    "scaledExpSum": "fma",
    "expToBfloat16": "fma",
    "scaleBy": "mul",
    "expInPlace": "fma",
    "geluInPlace": "fma",
    "addBiasRows": "add",
    "addBiasGeluRows": "fma",
    "normaliseRow": "fma",
    "floorLog10": "fma",
}

# Set: (register that must appear, registers that must not, whether FMA exists there).
SETS = {
    "portable": ("xmm", ("ymm", "zmm"), False),
    "avx2": ("ymm", ("zmm",), True),
    "avx512": ("zmm", (), True),
}
CLONE_SETS = {"default": "portable", "avx2": "avx2", "avx512f": "avx512"}

HEADER = re.compile(r"^[0-9a-f]+ <(.*)>:$")
EXPLICIT = re.compile(r"^whisper::\(anonymous namespace\)::(portable|avx2|avx512)::(\w+)\(")
CLONE = re.compile(r"^whisper::(?:\(anonymous namespace\)::)?(\w+)\(.*\) \[clone \.([\w.]+)\]$")


def functions(disassembly):
    current, body = None, []
    for line in disassembly.splitlines():
        match = HEADER.match(line)
        if match:
            if current:
                yield current, body
            current, body = match.group(1), []
        elif current and line.strip():
            body.append(line.split(":", 1)[-1].strip())
    if current:
        yield current, body


def problems_of(name, kernel, isa, body):
    register, wider, has_fma = SETS[isa]
    need = KERNELS[kernel]
    text = "\n".join(body)
    found = []
    if not re.search(r"%" + register, text):
        found.append(f"{name}: no {register} instruction")
    for w in wider:
        if re.search(r"%" + w, text):
            found.append(f"{name}: uses {w}, beyond its instruction set")
    if isa == "portable":
        if re.search(r"^v\w+", text, re.M):
            found.append(f"{name}: uses VEX (AVX) instructions")
        if not re.search(rf"^{'mul' if need == 'fma' else need}ps\s.*%xmm", text, re.M):
            found.append(f"{name}: no packed SSE {need}")
    elif need == "fma" and has_fma:
        if not re.search(rf"^vfn?m(add|sub)\d+ps\s.*%{register}", text, re.M):
            found.append(f"{name}: no fused multiply-add on {register}")
    elif not re.search(rf"^v{need}ps\s.*%{register}", text, re.M):
        found.append(f"{name}: no v{need}ps on {register}")
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    objdump = argv[1]
    objects = [o for arg in argv[2:] for o in arg.split(";") if o.endswith("WhisperKernels.cpp.o")]
    if len(objects) != 1:
        print(f"expected one WhisperKernels object among the arguments, found {objects}")
        return 2
    disassembly = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", objects[0]], check=True,
                                 capture_output=True, text=True).stdout
    problems, seen = [], set()
    for name, body in functions(disassembly):
        explicit, clone = EXPLICIT.match(name), CLONE.match(name)
        if explicit:
            isa, kernel = explicit.groups()
        elif clone and clone.group(1) in KERNELS:
            kernel, target = clone.groups()
            if target == "resolver":
                continue
            if target not in CLONE_SETS:
                problems.append(f"{name}: a copy for '{target}' alone, which no processor with AVX2 runs")
                continue
            isa = CLONE_SETS[target]
        else:
            continue
        if kernel not in KERNELS:
            problems.append(f"{name}: a kernel this check does not know: add it to KERNELS")
            continue
        seen.add((kernel, isa))
        problems += problems_of(name, kernel, isa, body)
    for kernel in KERNELS:
        for isa in SETS:
            if (kernel, isa) not in seen:
                problems.append(f"{kernel}: no {isa} copy in {objects[0]}")
    for p in problems:
        print(p)
    checked = len(seen)
    print(f"{checked} copies of {len(KERNELS)} kernels checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
