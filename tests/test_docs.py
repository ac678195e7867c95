"""Every Python block of README.md and docs/*.md runs as a reader pastes it.

A page's blocks run in order in one namespace, in a scratch directory, so a
name that a later block uses must have been defined by an earlier one. What
a page shows as output must be what the code prints:

- a block of ">>>" lines runs as a doctest: each shown result is compared;
- any other block runs as a script; when the next fence right after it is a
  ```text block, that is what the script must print.

Numbers that a fit prints may move in their last digits between CPUs and
library versions, so a shown number with a decimal point or an exponent
matches a printed one within one unit of its last shown digit or 1e-6 of
its value, whichever is larger; integers (counts, ranks) match exactly, and
so must the text around the numbers (up to runs of spaces).

A block that is shown raising an exception says so beside it: an HTML
comment `<!-- raises NAME -->` on the line above its fence, and NAME in the
prose right before or after it. The block must raise NAME.

A page whose blocks import a package that is not installed is skipped.

Blocks reach only this machine. A scheduler address `tcp://HOST:PORT` of
another host (the address a reader replaces with their own) becomes the
address of a LocalCluster on 127.0.0.1 for the test; any other address of
another machine fails the test before the block runs.
"""

import ast
import contextlib
import dataclasses
import doctest
import importlib.util
import io
import ipaddress
import pathlib
import re
import traceback

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = sorted([ROOT / "README.md", *(ROOT / "docs").glob("*.md")])

FENCE = re.compile(r"^(?P<indent> *)```(?P<info>[^`\n]*)$")
RAISES = re.compile(r"<!--\s*raises\s+(?P<name>[A-Za-z_][\w.]*)\s*-->")
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
SCHEDULER = re.compile(r"tcp://(?P<host>[\w.\-]+):(?P<port>\d+)")
OTHER_ADDRESS = re.compile(r"\b(?:https?|tcp|tls|ws|wss|ftp)://(?P<host>[\w.\-\[\]:]+?)(?::\d+)?(?=[/\"'\s)]|$)")


@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the opening fence, from 1
    info: str
    code: str
    output: str | None = None  # the ```text block right after it
    raises: str | None = None
    prose: str = ""  # the paragraphs right before and after

    def where(self):
        page = self.page.relative_to(ROOT) if self.page.is_relative_to(ROOT) else self.page.name
        return f"{page}:{self.line}"


def blocks_of(page):
    """The fenced blocks of a Markdown page, with what surrounds each."""
    lines = page.read_text(encoding="utf-8").splitlines()
    fences = []
    index = 0
    while index < len(lines):
        match = FENCE.match(lines[index])
        if match is None:
            index += 1
            continue
        indent = len(match["indent"])
        end = index + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        body = "\n".join(line[indent:] for line in lines[index + 1 : end])
        fences.append((index, end, match["info"].strip(), body))
        index = end + 1

    def paragraph(start, step):
        text, at = [], start
        while 0 <= at < len(lines) and not lines[at].strip():
            at += step
        while 0 <= at < len(lines) and lines[at].strip() and not FENCE.match(lines[at]):
            text.append(lines[at])
            at += step
        return " ".join(text)

    found = []
    for number, (start, end, info, body) in enumerate(fences):
        if info.split()[:1] != ["python"]:
            continue
        block = Block(page, start + 1, info, body)
        marker = RAISES.search(lines[start - 1]) if start else None
        if marker:
            block.raises = marker["name"]
        block.prose = paragraph(start - (2 if marker else 1), -1) + " " + paragraph(end + 1, 1)
        if number + 1 < len(fences):
            next_start, _, next_info, next_body = fences[number + 1]
            if next_info == "text" and all(not line.strip() for line in lines[end + 1 : next_start]):
                block.output = next_body + "\n"
        found.append(block)
    return found


def numbers_match(shown, printed):
    """Shown text against printed text: the same words, numbers within the tolerance above."""
    shown_parts, printed_parts = NUMBER.split(shown), NUMBER.split(printed)
    shown_numbers, printed_numbers = NUMBER.findall(shown), NUMBER.findall(printed)
    if len(shown_numbers) != len(printed_numbers):
        return False
    words = [" ".join(part.split()) for part in shown_parts] == [" ".join(part.split()) for part in printed_parts]
    if not words:
        return False
    for want, got in zip(shown_numbers, printed_numbers, strict=True):
        if not re.search(r"[.eE]", want):
            # A count, an index, a rank: exactly.
            if re.search(r"[.eE]", got) or int(want) != int(got):
                return False
            continue
        mantissa = want.lower().split("e")[0]
        decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
        exponent = int(want.lower().split("e")[1]) if "e" in want.lower() else 0
        unit = 10.0 ** (exponent - decimals)
        # (1 + 1e-9): the unit itself, as a double, may fall a rounding short.
        if abs(float(want) - float(got)) > max(unit, 1e-6 * abs(float(want))) * (1 + 1e-9):
            return False
    return True


class TolerantChecker(doctest.OutputChecker):
    def check_output(self, want, got, optionflags):
        return super().check_output(want, got, optionflags) or numbers_match(want, got)


@pytest.fixture
def loopback_scheduler():
    """The address of a two-worker LocalCluster on 127.0.0.1, started on first use."""
    with contextlib.ExitStack() as stack:
        addresses = []

        def address():
            if not addresses:
                distributed = pytest.importorskip("distributed")
                cluster = stack.enter_context(
                    distributed.LocalCluster(
                        n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None, processes=True
                    )
                )
                addresses.append(cluster.scheduler_address)
            return addresses[0]

        yield address


def is_loopback(host):
    if host == "localhost":
        return True
    with contextlib.suppress(ValueError):
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    return False


def local_code(block, scheduler):
    """The block's code with another host's scheduler address replaced by the loopback cluster's."""

    def replace(match):
        return match[0] if is_loopback(match["host"]) else scheduler()

    code = SCHEDULER.sub(replace, block.code)
    for match in OTHER_ADDRESS.finditer(code):
        if not is_loopback(match["host"]):
            pytest.fail(f"{block.where()}: the block would reach {match[0]}, another machine")
    return code


def run_doctest(block, code, namespace):
    test = doctest.DocTestParser().get_doctest(code, namespace, block.where(), str(block.page), block.line)
    out = io.StringIO()
    runner = doctest.DocTestRunner(
        checker=TolerantChecker(), optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    )
    runner.run(test, out=out.write, clear_globs=False)
    # DocTest copies the namespace it was given: keep what the block defined.
    namespace.update(test.globs)
    assert runner.failures == 0, f"{block.where()}:\n{out.getvalue()}"


def run_script(block, code, namespace):
    printed = io.StringIO()
    compiled = compile(code, block.where(), "exec")
    raised = None
    try:
        with contextlib.redirect_stdout(printed):
            exec(compiled, namespace)
    except Exception as error:
        raised = error
    if raised is None:
        assert block.raises is None, f"{block.where()} is marked as raising {block.raises}, but ran"
    elif block.raises is None:
        raise AssertionError(f"{block.where()} raised:\n{''.join(traceback.format_exception(raised))}") from raised
    else:
        names = {cls.__name__ for cls in type(raised).__mro__}
        assert block.raises.rpartition(".")[2] in names, f"{block.where()} raised {raised!r}, not {block.raises}"
    if block.output is not None:
        assert numbers_match(block.output, printed.getvalue()), (
            f"{block.where()} printed\n{printed.getvalue()}\nwhere the page shows\n{block.output}"
        )


def close_clients(namespace):
    for value in list(namespace.values()):
        if type(value).__name__ == "Client" and type(value).__module__.startswith("distributed"):
            value.close()


def imported_modules(block):
    """The top-level names of the modules the block imports."""
    code = block.code
    if code.lstrip().startswith(">>>"):
        code = "\n".join(example.source for example in doctest.DocTestParser().get_examples(code))
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.partition(".")[0])
    return names


def run_page(page, tmp_path, monkeypatch, scheduler):
    blocks = blocks_of(page)
    # A page for the clients extra, say, in an environment without it.
    for name in sorted(set().union(*map(imported_modules, blocks))):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{page.name}'s blocks import {name}, which is not installed")
    monkeypatch.chdir(tmp_path)
    # Figures are drawn off screen.
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {"__name__": "__main__"}
    try:
        for block in blocks:
            if block.raises is not None:
                assert block.raises.rpartition(".")[2] in block.prose, (
                    f"{block.where()} raises {block.raises}, and the text beside it does not say so"
                )
            code = local_code(block, scheduler)
            if code.lstrip().startswith(">>>"):
                run_doctest(block, code, namespace)
            else:
                run_script(block, code, namespace)
    finally:
        close_clients(namespace)


# The pages that hold Python blocks, found when the tests are collected.
PAGES_WITH_CODE = [page for page in PAGES if blocks_of(page)]


@pytest.mark.parametrize("page", PAGES_WITH_CODE, ids=[str(page.relative_to(ROOT)) for page in PAGES_WITH_CODE])
def test_the_pages_python_blocks_run_in_order_and_print_what_they_show(page, tmp_path, monkeypatch, loopback_scheduler):
    run_page(page, tmp_path, monkeypatch, loopback_scheduler)


# --- the mechanism itself, on pages made for it --------------------------------------------------

PAGE = """# A page

Some text.

```python
value = 2.5
print(f"value {value:.3f}")
```

```text
value 2.500
```

<!-- raises ZeroDivisionError -->
```python
value / 0
```

This raises ZeroDivisionError.

```python
>>> value * 2
5.0
```
"""


def write(tmp_path, text):
    page = tmp_path / "page.md"
    page.write_text(text, encoding="utf-8")
    return page


def test_blocks_are_read_with_their_output_and_their_error(tmp_path):
    first, second, third = blocks_of(write(tmp_path, PAGE))
    assert (first.line, first.output, first.raises) == (5, "value 2.500\n", None)
    assert (second.raises, second.output, third.code) == ("ZeroDivisionError", None, ">>> value * 2\n5.0")
    assert "This raises ZeroDivisionError." in second.prose


@pytest.mark.parametrize(
    "shown, printed, matches",
    [
        ("area 85.04 +/- 0.67", "area 85.04 +/- 0.67", True),
        ("area 85.04 +/- 0.67", "area 85.05 +/- 0.67", True),  # one unit of the last shown digit
        ("area 85.04 +/- 0.67", "area 85.06 +/- 0.67", False),
        ("chi-square 1.08", "chi-square 1.08, 2 fits", False),  # words differ
        ("width  0.40", "width 0.40", True),  # runs of spaces
        ("2.1e-05", "2.2e-05", True),
        ("2.1e-05", "2.4e-05", False),
        ("fwhm 7.72428687623835", "fwhm 7.724286876238351", True),  # a double's last digit
        ("rank 1", "rank 2", False),
    ],
)
def test_numbers_match_within_the_last_shown_digit(shown, printed, matches):
    assert numbers_match(shown, printed) is matches


@pytest.mark.parametrize(
    "change, fault",
    [
        ('print(f"value {value:.3f}")', 'print(f"value {value + 1:.3f}")'),  # prints other than it shows
        ("value / 0", "value / 1"),  # shown raising, but runs
        ("This raises ZeroDivisionError.", "This fails."),  # the error not named beside it
        ("5.0", "6.0"),  # a doctest's result
        ("value = 2.5\n", ""),  # a name no block defined
    ],
)
def test_a_page_whose_blocks_do_not_do_what_it_shows_fails(tmp_path, monkeypatch, loopback_scheduler, change, fault):
    page = write(tmp_path, PAGE.replace(change, fault, 1))
    with pytest.raises(AssertionError):
        run_page(page, tmp_path, monkeypatch, loopback_scheduler)


def test_the_page_made_for_the_mechanism_passes(tmp_path, monkeypatch, loopback_scheduler):
    run_page(write(tmp_path, PAGE), tmp_path, monkeypatch, loopback_scheduler)


def test_a_block_that_would_reach_another_machine_fails_before_it_runs(tmp_path, monkeypatch, loopback_scheduler):
    page = write(
        tmp_path, '# P\n\n```python\nimport urllib.request\nurllib.request.urlopen("http://peer.invalid/")\n```\n'
    )
    with pytest.raises(pytest.fail.Exception, match="would reach http://peer.invalid"):
        run_page(page, tmp_path, monkeypatch, loopback_scheduler)


def test_another_hosts_scheduler_address_becomes_the_loopback_clusters(tmp_path):
    (block,) = blocks_of(write(tmp_path, '# P\n\n```python\nclient = Client("tcp://scheduler.invalid:8786")\n```\n'))
    assert local_code(block, lambda: "tcp://127.0.0.1:40000") == 'client = Client("tcp://127.0.0.1:40000")'
    # The loopback stays as it is.
    (block,) = blocks_of(write(tmp_path, '# P\n\n```python\nClient("tcp://127.0.0.1:8786")\n```\n'))
    assert local_code(block, lambda: pytest.fail("no cluster is needed")) == 'Client("tcp://127.0.0.1:8786")'


def test_a_page_for_a_package_that_is_not_installed_is_skipped_naming_it(tmp_path, monkeypatch, loopback_scheduler):
    page = write(tmp_path, "# P\n\n```python\n>>> from no_such_package.sub import thing\n```\n")
    with pytest.raises(pytest.skip.Exception, match="import no_such_package, which is not installed"):
        run_page(page, tmp_path, monkeypatch, loopback_scheduler)
