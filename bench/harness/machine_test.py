"""Which machine a run was: enough to tell apart two that give the same CPU name."""

import unittest

from harness import machine
from harness.testsupport import FIXTURES


def measured(cpu="AMD EPYC", microcode="0x1000065", spectre="Mitigation: Retpolines; STIBP: disabled", **more):
    return {"cpu": cpu, "cpu_identity": {"vendor": "AuthenticAMD", "family": "25", "model": "17", "stepping": "1",
                                         "microcode": microcode, "hypervisor": True, "flags": ["avx512f", "ibpb"]},
            "vulnerabilities": {"spectre_v2": spectre}, "mitigations": "auto", "cores_usable": 2, "kernel": "Linux",
            **more}


class Identity(unittest.TestCase):
    def test_a_cpu_as_exactly_as_proc_cpuinfo_gives_it(self):
        x86 = machine.cpu_identity((FIXTURES / "cpuinfo-amd-epyc.txt").read_text())
        self.assertEqual({k: x86[k] for k in ("vendor", "family", "model", "stepping", "microcode", "model_name")},
                         {"vendor": "AuthenticAMD", "family": "25", "model": "17", "stepping": "1",
                          "microcode": "0x1000065", "model_name": "AMD EPYC"})
        self.assertTrue(x86["hypervisor"])
        self.assertIn("avx512f", x86["flags"])
        self.assertIn("ibpb", x86["flags"])
        self.assertNotIn("sse2", x86["flags"])
        self.assertEqual(machine.identity_text({"cpu_identity": x86}),
                         "AuthenticAMD family 25 model 17 stepping 1, microcode 0x1000065, under a hypervisor")
        arm = machine.cpu_identity((FIXTURES / "cpuinfo-aarch64.txt").read_text())
        self.assertEqual((arm["vendor"], arm["family"], arm["model"], arm["stepping"], arm["revision"]),
                         ("0x41", "8", "0xd0c", "0x3", "1"))
        self.assertFalse(arm["hypervisor"])

    def test_the_kernels_mitigations_parameter(self):
        self.assertEqual(machine.mitigations_parameter("ro quiet mitigations=off nosmt"), "off")
        self.assertEqual(machine.mitigations_parameter("BOOT_IMAGE=/vmlinuz mitigations=auto,nosmt"), "auto,nosmt")
        self.assertEqual(machine.mitigations_parameter("quiet nomitigations=x"), "")

    def test_this_machine_is_recorded_whole(self):
        c = machine.conditions(".")
        for key in ("cpu_identity", "vulnerabilities", "mitigations", "cores_allowed", "aslr"):
            self.assertIn(key, c)
        self.assertIn(machine.identity_text(c) or c["cpu"], machine.conditions_text(c))


class TellingApart(unittest.TestCase):
    def test_a_heading_says_what_differs_and_nothing_that_does_not(self):
        a, b = measured(), measured(microcode="0x1000040", spectre="Mitigation: Retpolines; STIBP: always-on")
        said = machine.differences([a, b])
        self.assertEqual([w for w, _ in said[0]], ["CPU", "spectre_v2"])
        self.assertIn("microcode 0x1000040", said[1][0][1])
        self.assertEqual(machine.differences([a, measured()]), [[], []])
        # A run that recorded only the name says so once, and nothing it did not record is set against it.
        old = {"cpu": "AMD EPYC", "cores_usable": 5, "kernel": "Linux"}
        said = machine.differences([old, a])
        self.assertEqual(said[0], [("identity", "not recorded"), ("cores", 5)])
        self.assertEqual([w for w, _ in said[1]], ["CPU", "spectre_v2", "mitigations=", "cores"])
        wider = measured()
        wider["cpu_identity"] = {**wider["cpu_identity"], "flags": ["avx512f", "ibpb", "stibp"]}
        self.assertEqual(machine.differences([a, wider])[1][-1], ("flags", "stibp"))

    def test_two_cpus_of_one_name_are_warned_of(self):
        cases = [
            ("other microcode", measured(microcode="0x1000040"), "are different: AuthenticAMD family 25"),
            ("other mitigations", measured(spectre="Vulnerable"), "different mitigations in their kernels"),
            ("a run that recorded only the name", {"cpu": "AMD EPYC"}, "recorded no more than that name"),
        ]
        for what, other, said in cases:
            with self.subTest(what):
                warnings = machine.same_name_warnings([measured(), other])
                self.assertEqual(len(warnings), 1)
                self.assertIn(said, warnings[0])
        self.assertEqual(machine.same_name_warnings([measured(), measured()]), [])
        self.assertEqual(machine.same_name_warnings([measured(), measured(cpu="Intel Xeon")]), [])


if __name__ == "__main__":
    unittest.main()
