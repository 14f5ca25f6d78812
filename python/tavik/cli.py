"""The `tavik` command (also `python -m tavik`).

    tavik clean --shm [--namespace NAME]

removes every shared-memory file of the namespace (the current one, from
TAVIK_NAMESPACE, unless NAME is given) that no live process holds, whatever
its age, then the directories left empty, and prints what it removed with the
space the files occupied, and every file it kept and why. A file is held while
a process holds a lock on it (a file a program is making is held from the
moment it has its name); a node's presence file while the process it names
runs; a topic's pool while a live process holds the topic's file (its
receivers may still read there what senders that ended left); a topic's meta
file stays with its topic file. It also puts back
the governors and interrupt affinities that real-time runs killed before they
could let go (or ended while another process held the host's steering account
and had stalled) had changed on the host, unless a live run still holds them;
while such a stalled process still holds the account it says so, and leaves
them.
"""

import argparse
import sys


def _size(n):
    """A byte count as the runtime writes it: 1023 B, 1.0 KB, 1.5 MB, 2.0 GB."""
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def _clean_shm(namespace):
    from . import _tavik

    for line in _tavik._settle_host_steering():
        print(line)
    directory, removed, kept, errors, directory_removed = _tavik._clean_shm(namespace)
    for path, size in removed:
        print(f"removed {path} ({_size(size)})")
    for path, reason in kept:
        print(f"kept {path} ({reason})")
    for error in errors:
        print(error, file=sys.stderr)
    if directory_removed:
        print(f"removed {directory} (empty)")
    freed = sum(size for _, size in removed)
    summary = f"{directory}: removed {len(removed)} file(s), freed {_size(freed)}" if removed else f"{directory}: nothing to remove"
    if kept:
        summary += f"; kept {len(kept)} file(s), each listed above with why"
    print(summary)
    return 1 if errors else 0


def parsers():
    """The command line's parser and the parser of each command by name."""
    parser = argparse.ArgumentParser(prog="tavik", description="Tools for the tavik robotics runtime.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    clean = commands.add_parser("clean", help="remove what crashed or killed programs left behind",
                                description="Remove what crashed or killed programs left behind.")
    clean.add_argument("--shm", action="store_true",
                       help="remove the shared-memory files of the namespace that no live process holds")
    clean.add_argument("--namespace", metavar="NAME",
                       help="the namespace to clean (default: TAVIK_NAMESPACE, else 'default')")
    return parser, {"clean": clean}


def main(argv=None):
    parser, commands = parsers()
    clean = commands["clean"]
    args = parser.parse_args(argv)
    if args.command != "clean":
        parser.print_help(sys.stderr)
        return 2
    if not args.shm:
        clean.error("say what to clean: --shm")
    try:
        return _clean_shm(args.namespace)
    except ValueError as e:
        clean.error(str(e))
