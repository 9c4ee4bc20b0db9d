"""Building the shipped configuration of flipper (static, -O3, the pinned layout) with a given compiler,
in a folder of its own, for the benchmarks that compare builds."""

import shutil
import subprocess


def build(source, folder, compiler, targets, log, pinned=True):
    """Configures and builds `targets` with `compiler`, writing what the tools say to `log`; True when it built."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    steps = [
        ["cmake", "-S", str(source), "-B", str(folder), *generator, f"-DCMAKE_CXX_COMPILER={compiler}",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG", "-DFLIPPER_STATIC=ON",
         f"-DFLIPPER_PIN_LAYOUT={'ON' if pinned else 'OFF'}", "-DFLIPPER_LTO=OFF", "-DFLIPPER_BUILD_TESTS=OFF",
         "-DFLIPPER_BUILD_BENCHMARKS=ON"],
        ["cmake", "--build", str(folder), "--target", *targets],
    ]
    with open(log, "w") as out:
        for step in steps:
            if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode:
                return False
    return True
