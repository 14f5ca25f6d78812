"""tavik: a robotics runtime for Python programs with a C++ core."""

import sys as _sys

from . import _tavik
from ._tavik import *  # noqa: F401,F403

__all__ = list(_tavik.__all__)

# The extension's submodules are importable by their dotted names, as a
# package's own are: `import tavik.perception`, `from tavik.hardware import load`.
for _name in ("perception", "hardware"):
    _sys.modules.setdefault(f"{__name__}.{_name}", getattr(_tavik, _name))
del _name, _sys
