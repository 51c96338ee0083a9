"""A pytest plugin that runs Dask's own read_csv tests against a reader of
choice: --reader=quarnel puts quarnel.dask.read_csv in place of
dask.dataframe.read_csv before Dask's test module is imported (its
parametrisations hold the function itself), --reader=dask leaves Dask's.

Only the tests that check what a user of read_csv sees are kept; the rest
are deselected here, each with its reason, so that both readers are measured
on the same cases.
"""

import dask.dataframe
import pytest

# Test functions of dask/dataframe/io/tests/test_csv.py that are left out.
# Any name beginning with one of WRITER_PREFIXES is left out too.
DESELECTED = {
    # Dask's reader's own pieces, called directly, not through read_csv.
    "test_pandas_read_text": "Dask's block parser, not read_csv",
    "test_pandas_read_text_kwargs": "Dask's block parser, not read_csv",
    "test_pandas_read_text_dtype_coercion": "Dask's block parser, not read_csv",
    "test_pandas_read_text_with_header": "Dask's block parser, not read_csv",
    "test_text_blocks_to_pandas_simple": "Dask's graph builder for byte blocks, not read_csv",
    "test_text_blocks_to_pandas_kwargs": "Dask's graph builder for byte blocks, not read_csv",
    "test_text_blocks_to_pandas_blocked": "Dask's graph builder for byte blocks, not read_csv",
    "test_enforce_dtypes": "Dask's graph builder for byte blocks, not read_csv",
    "test_enforce_columns": "Dask's graph builder for byte blocks, not read_csv",
    "test_block_mask": "Dask's helper that marks first blocks",
    "test_auto_blocksize": "Dask's block-size helper",
    "test__infer_block_size": "Dask's block-size helper",
    "test_auto_blocksize_max64mb": "Dask's block-size helper",
    "test_auto_blocksize_csv": "watches Dask's internal read_bytes for the block size it is given",
    # The graph's layers, which no result shows. The tests of task key names
    # stay: equal keys for different results would share results on a
    # cluster.
    "test_getitem_optimization_after_filter": "looks for Dask's own graph layer after optimisation",
}
# Dask's writer: it reads back only what it wrote.
WRITER_PREFIXES = ("test_to_csv", "test_to_single_csv")


def pytest_addoption(parser):
    parser.addoption("--reader", choices=("dask", "quarnel"), default="dask",
                     help="whose read_csv dask.dataframe.read_csv is while Dask's tests run")


def pytest_configure(config):
    # Before collection imports Dask's test module.
    config.dask_read_csv = dask.dataframe.read_csv
    if config.getoption("reader") == "quarnel":
        import quarnel.dask

        dask.dataframe.read_csv = quarnel.dask.read_csv


def _reason(item):
    name = item.originalname or item.name
    if name in DESELECTED:
        return DESELECTED[name]
    if name.startswith(WRITER_PREFIXES):
        return "Dask's writer"
    # Cases parametrised with another of Dask's readers (read_table,
    # read_fwf) measure that reader, which is not swapped.
    params = getattr(getattr(item, "callspec", None), "params", {})
    for value in params.values():
        if callable(value) and getattr(value, "__module__", "").startswith("dask.") and \
                getattr(value, "__name__", "") in ("read_table", "read_fwf"):
            return f"a case of dask.dataframe.{value.__name__}"
    return None


def pytest_collection_modifyitems(config, items):
    # A module that took Dask's function under another name before the swap
    # would measure Dask's reader twice.
    if config.getoption("reader") == "quarnel":
        for module in {item.module for item in items if getattr(item, "module", None)}:
            held = [name for name, value in vars(module).items() if value is config.dask_read_csv]
            if held:
                raise pytest.UsageError(f"{module.__name__} holds Dask's read_csv as {held}: not swapped")
    kept, left_out = [], []
    for item in items:
        (left_out if _reason(item) else kept).append(item)
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = kept
