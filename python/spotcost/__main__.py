"""python3 -m spotcost: the command line (see spotcost.cli)."""
import sys

from .cli import main

sys.exit(main())
