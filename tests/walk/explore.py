"""A developer's aid beside the walk: prints the application's accessibility tree (run on the walk's display)."""
import sys
import walkkit

a = walkkit.A11y()
if a.application() is None:
    sys.exit("no application")
a.dump()
