import os
import subprocess

BUILD = os.environ.get("QUARN_BUILD_DIR", "build")


def test_version_prints_release_and_exits_zero():
    r = subprocess.run([os.path.join(BUILD, "src", "quarn"), "-v"], capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout.startswith("Quarn Cache: Version ")
