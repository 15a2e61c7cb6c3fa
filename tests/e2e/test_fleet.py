"""scripts/fleet with a few gateways: every gateway ready, every order final, the closing
lines, and nothing left behind (processes, workspace), also when the time limit cuts the
run short. No speed or memory threshold: machines vary.
"""
import glob
import os
import re
import unittest

from harness import run_project_script


def run_fleet(*args, timeout=60):
    """scripts/fleet with the built binaries; (exit status, output, workspace)."""
    code, out = run_project_script("fleet", args, timeout)
    m = re.search(r"workspace (\S+)", out)
    return code, out, m.group(1) if m else None


def processes_in(workspace):
    """Pids of processes working inside the workspace (each child's cwd is there)."""
    pids = []
    for cwd in glob.glob("/proc/[0-9]*/cwd"):
        try:
            if os.readlink(cwd).startswith(workspace):
                pids.append(cwd.split("/")[2])
        except OSError:
            pass
    return pids


class FleetTest(unittest.TestCase):
    def test_three_gateways_place_fill_and_close_cleanly(self):
        code, out, ws = run_fleet("--gateways", "3", "--seconds", "3", "--rate", "100",
                                  "--idle", "1")
        self.assertEqual(code, 0, out)
        lines = out.strip().splitlines()
        self.assertEqual(lines[-4], "gateways: 3", out)
        self.assertRegex(lines[-3], r"^idle RSS per gateway: [1-9]\d* kB$")
        self.assertEqual(lines[-2:], ["lost: 0", "fleet passed"], out)
        # 100 orders a second for 3 s, every one filled and timed.
        self.assertRegex(out, r"orders placed \(round-robin, 100/s for 3 s\)\s+300\n")
        self.assertRegex(out, r"final states\s+Filled 300\n")
        self.assertRegex(out, r"place -> Filled p50 / p99 \(300 measured\)")
        self.assertRegex(out, r"threads per gateway: mean / max\s+\d")
        self.assertIsNotNone(ws, out)
        self.assertFalse(os.path.exists(ws), "workspace left behind: " + ws)
        self.assertEqual(processes_in(ws), [])

    def test_time_limit_ends_the_run_and_leaves_nothing(self):
        code, out, ws = run_fleet("--gateways", "3", "--seconds", "30", "--time-limit", "4")
        self.assertEqual(code, 1, out)
        self.assertIn("failed: stopped by SIGALRM", out)
        self.assertEqual(out.strip().splitlines()[-1], "fleet FAILED", out)
        self.assertNotIn("fleet passed", out)
        self.assertIsNotNone(ws, out)
        self.assertFalse(os.path.exists(ws), "workspace left behind: " + ws)
        self.assertEqual(processes_in(ws), [])


if __name__ == "__main__":
    unittest.main()
