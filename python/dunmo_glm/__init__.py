"""Penalized regression paths (least squares, GLMs, Cox, graphical lasso) in C++."""

import os as _os


def _load_core():
    # Our calls run BLAS on one thread, so its library loads without a thread pool: OpenBLAS
    # starts one at load, whose threads spin about 0.1-0.2 s of CPU before they sleep, billed
    # to whatever the process runs next (a first path call). The caller's setting is put back
    # (numpy, which _core imports on its first array, loads its BLAS under it).
    key = "OPENBLAS_NUM_THREADS"
    prev = _os.environ.get(key)
    _os.environ[key] = "1"
    try:
        from . import _core
    finally:
        if prev is None:
            del _os.environ[key]
        else:
            _os.environ[key] = prev
    return _core


_core = _load_core()
from ._core import *  # noqa: E402,F401,F403

__all__ = list(_core.__all__) if hasattr(_core, "__all__") else []
