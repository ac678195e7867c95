"""Benchmark of sech_cy, sech_cy_0 and quasi_sech_cy against what users would run instead.

One process times, interleaved and on the same arrays, at every size n:

* the three functions of morvane.pellix.ostrel.quasi_sech_cy;
* the same NumPy calls made from Python: the package's listing
  quasi_sech_cy.pysrc, run with runpy, whose functions make exactly the
  module's NumPy calls; for sech_cy_0 its loop in Python with math.exp
  (small n only, it is slow);
* what users write instead: 1/np.cosh(x) and 2/(np.exp(x)+np.exp(-x));
* the floors: sech_cy_0's element loop in C++ (kernels/exp/secant_loop.hpp, the
  kernel's own code, the vectorised or the scalar loop as start-up chooses
  it) over the same memory, with no Python in the timed region; the lanes
  of every vector path that this CPU runs (avx512, avx2_fma), each with its
  table read by rows (the loop that the path dispatches) and by gathers; the
  scalar loop (two calls of the C library's exp per element), whichever
  runs; the chosen loop writing an array fresh from np.empty, as sech_cy_0's
  result is (what fresh memory costs: the OS faults its pages in); a plain
  copy of the items (memory bandwidth); and, for call overhead,
  np.empty(n, dtype=np.float64) called from Python.

Every contender is measured once per round, in many short rounds (100 by
default), in an order that rotates from round to round so that drift of the
machine spreads evenly; a measurement runs enough calls to last --min-time.
Tables show the minimum and the 10th percentile over the rounds (the median
is in the JSON), nanoseconds per element, page faults per call (the minor
faults that getrusage counts around each measurement, divided by its calls:
fresh memory from the operating system), the peak memory of one call
(tracemalloc, which also sees NumPy's data buffers) and the ratio of each
function to each peer and floor, then the targets and whether they hold,
and the targets of the exp path in use beside those of the other paths.
Cycles per element are nanoseconds per element times the core clock, which
the floor library estimates from a chain of dependent integer adds (one
cycle each on every x86-64 core; /proc/cpuinfo's MHz, often the nominal
clock, is shown beside it), sampled before and after each size. Ratios are of the minima, and of the 10th
percentiles beside them. Before timing, sech_cy_0's results are compared bit
for bit with the chosen C++ loop, the scalar C++ loop, every vector path's
lanes by both table reads and the math.exp loop (the C library's exp); a
difference makes the run fail. The report names the exp path in use
("avx512", "avx2_fma" or "scalar"), as the floor library chooses it by the
module's own start-up code.

The C++ floors live in a small library built with the project (`make bench`
builds it into build/bench); without it they are left out and said so.

The package: floor.py binds the floor library through ctypes; contenders.py
holds what is timed, one row each; measure.py times them round by round;
targets.py holds the targets as one table and checks them; report.py writes
the tables and the JSON; cli.py is the command line.

    python bench/run.py               full run, all sizes (a few minutes)
    python bench/run.py --quick       smoke run: small n, few rounds (seconds)
    python bench/run.py --json out.json --sizes 1,1e4,1e6
"""
