"""Penalized regression paths (least squares, GLMs, Cox, graphical lasso) in C++."""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__) if hasattr(_core, "__all__") else []
