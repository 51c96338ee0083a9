"""Makes the package importable from the source tree, here and in every
process the tests start (pool workers, cluster workers, subprocesses)."""

import os
import sys
from pathlib import Path

PYTHON_DIR = str(Path(__file__).resolve().parent.parent)
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHON_DIR, os.environ.get("PYTHONPATH")) if p)
