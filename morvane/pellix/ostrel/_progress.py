"""Progress of the examples' long loops: tqdm's bar where tqdm is installed, a plain count otherwise.

Either shows only on a terminal: piped or captured output (a test's, a
log's) stays what the loop itself prints.
"""

import importlib.util
import sys
from collections.abc import Iterable, Iterator
from typing import TextIO

__all__ = ["progress"]


def _plain[T](items: Iterable[T], total: int | None, description: str, stream: TextIO) -> Iterator[T]:
    count = "?" if total is None else str(total)
    done = 0
    for item in items:
        stream.write(f"\r{description}: {done}/{count}")
        stream.flush()
        yield item
        done += 1
    stream.write(f"\r{description}: {done}/{count}\n")
    stream.flush()


def progress[T](
    items: Iterable[T],
    total: int | None = None,
    description: str = "",
    *,
    stream: TextIO | None = None,
    force: bool | None = None,
    plain: bool = False,
) -> Iterator[T]:
    """`items`, one by one, with a progress line on `stream` (standard error).

    `force=None` shows it only when `stream` is a terminal; True and False
    show it always or never. `plain=True` uses the plain count even where
    tqdm is installed.
    """
    stream = sys.stderr if stream is None else stream
    if total is None and hasattr(items, "__len__"):
        total = len(items)  # type: ignore[arg-type]
    shown = stream.isatty() if force is None else force
    if not shown:
        return iter(items)
    if not plain and importlib.util.find_spec("tqdm") is not None:
        from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]

        bar: Iterator[T] = iter(tqdm(items, total=total, desc=description, file=stream, leave=True))
        return bar
    return _plain(items, total, description, stream)
