"""Fast, numerically stable clustering of large arrays."""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__doc__ = _core.__doc__
