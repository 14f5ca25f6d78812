"""The tavik demo: imports the runtime and prints its version."""

import tavik

print(tavik.get_version())
