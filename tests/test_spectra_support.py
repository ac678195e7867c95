"""The examples' helpers: the readers of other packages' spectra and the progress line."""

import io
import zipfile

import numpy as np
import pytest

from morvane.pellix.ostrel import _progress, _spectra

EMSA = """#FORMAT      : EMSA/MAS Spectral Data File
#NPOINTS     : 4.
#DATATYPE    : Y
#XPERCHAN    : 0.2
#OFFSET      : -1.0
#SPECTRUM    :
{values}
#ENDOFDATA   :
"""


@pytest.mark.parametrize("values", ["10\n20\n30\n40", "10, 20\n30, 40", "10,\n20,\n\n30,\n40,"])
def test_emsa_reader_takes_x_from_the_offset_and_the_channel_width(tmp_path, values):
    path = tmp_path / "s.msa"
    path.write_text(EMSA.format(values=values), encoding="latin-1")
    x, y = _spectra.read_emsa(path)
    np.testing.assert_allclose(x, [-1.0, -0.8, -0.6, -0.4], rtol=0, atol=1e-15)
    np.testing.assert_array_equal(y, [10.0, 20.0, 30.0, 40.0])


def test_emsa_reader_refuses_pairs_it_would_misread(tmp_path):
    path = tmp_path / "s.msa"
    path.write_text(EMSA.format(values="0.0, 10\n0.2, 20").replace("#DATATYPE    : Y", "#DATATYPE    : XY"))
    with pytest.raises(ValueError, match="only EMSA files of DATATYPE Y"):
        _spectra.read_emsa(path)


def test_exspy_low_loss_spectrum_is_the_one_the_examples_fit():
    pytest.importorskip("exspy")
    x, y = _spectra.read_emsa(_spectra.exspy_data("tests/components/lowloss_spectrum.msa"))
    # 2048 channels of 0.2 eV; the zero-loss peak is the highest.
    assert (x.size, y.size) == (2048, 2048)
    assert x[1] - x[0] == pytest.approx(0.2)
    assert abs(x[np.argmax(y)]) < 1.0


def hspy_file(path, data, offset, scale):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as file:
        group = file.create_group("Experiments/a spectrum")
        group["data"] = data
        axis = group.create_group("axis-0")
        axis.attrs["offset"], axis.attrs["scale"] = offset, scale


def test_hspy_reader_takes_the_signal_axis(tmp_path):
    hspy_file(tmp_path / "s.hspy", np.array([3, 1, 4, 1, 5], dtype=np.uint32), 0.5, 0.01)
    x, y = _spectra.read_hspy(tmp_path / "s.hspy")
    np.testing.assert_allclose(x, [0.5, 0.51, 0.52, 0.53, 0.54])
    assert y.dtype == np.float64 and y.tolist() == [3, 1, 4, 1, 5]


def test_hspy_reader_refuses_a_map_for_one_spectrum(tmp_path):
    hspy_file(tmp_path / "s.hspy", np.zeros((3, 5)), 0.0, 1.0)
    with pytest.raises(ValueError, match=r"shape \(3, 5\), not one spectrum"):
        _spectra.read_hspy(tmp_path / "s.hspy")


def test_orange_csv_is_read_from_the_cached_wheel_without_pip(tmp_path, monkeypatch):
    # Orange's three header rows; the class column need not come first.
    csv_text = "1800.5,1796.6,type\nc,c,d\n,,class\n0.1,0.2,collagen\n0.3,0.4,DNA\n"
    with zipfile.ZipFile(tmp_path / "orange_spectroscopy-0.9.3-py3-none-any.whl", "w") as wheel:
        wheel.writestr("orangecontrib/spectroscopy/datasets/collagen.csv", csv_text)

    def no_download(*args, **kwargs):
        raise AssertionError("a cached wheel is downloaded again")

    monkeypatch.setattr(_spectra.subprocess, "run", no_download)
    positions, classes, values = _spectra.orange_dataset("collagen.csv", tmp_path)
    assert positions.tolist() == [1800.5, 1796.6]
    assert classes == ["collagen", "DNA"]
    assert values.tolist() == [[0.1, 0.2], [0.3, 0.4]]


# --- progress -------------------------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "stream_type, force, shown",
    [(io.StringIO, None, False), (Terminal, None, True), (Terminal, False, False), (io.StringIO, True, True)],
)
def test_progress_shows_on_a_terminal_or_when_forced(stream_type, force, shown):
    stream = stream_type()
    items = list(_progress.progress([1, 2, 3], description="fits", stream=stream, force=force, plain=True))
    assert items == [1, 2, 3]
    assert (stream.getvalue().endswith("\rfits: 3/3\n")) == shown, repr(stream.getvalue())
    assert bool(stream.getvalue()) == shown


def test_plain_progress_counts_each_item_before_it_runs():
    stream = io.StringIO()
    seen = []
    for item in _progress.progress(iter("ab"), description="bands", stream=stream, force=True, plain=True):
        seen.append(stream.getvalue().rsplit("\r", 1)[-1])
        assert item in "ab"
    # A generator has no length: the total is unknown.
    assert seen == ["bands: 0/?", "bands: 1/?"]
    assert stream.getvalue().endswith("\rbands: 2/?\n")


def test_progress_uses_tqdm_where_it_is_installed():
    pytest.importorskip("tqdm")
    stream = io.StringIO()
    assert list(_progress.progress(range(4), description="timings", stream=stream, force=True)) == [0, 1, 2, 3]
    # tqdm's bar: the description, the count and its rate.
    assert "timings: 100%" in stream.getvalue() and "4/4" in stream.getvalue()
