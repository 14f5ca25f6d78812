"""tavik: a robotics runtime for Python programs with a C++ core."""

from . import _tavik
from ._tavik import *  # noqa: F401,F403

__all__ = list(_tavik.__all__)
