"""`python -m tavik`: the `tavik` command."""

import sys

from .cli import main

sys.exit(main())
