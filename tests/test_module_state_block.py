"""The module object's state block across re-imports.

Importing the module again after its removal from `sys.modules` hands back
the same module object, to which CPython gives a new state block without
freeing the old one; start-up frees the old one. Under CPython's debug
allocator a block freed through the wrong allocator domain, or freed twice,
or written after its end, stops the interpreter, so this checks that the old
block is CPython's PyMem block and that the new one is left alone.
"""

from conftest import MODULE_NAME, run_python


def test_reimports_free_the_replaced_block_through_the_allocator_that_made_it():
    process = run_python(
        f"""
        import gc, importlib, sys
        import {MODULE_NAME} as first
        for _ in range(50):
            del sys.modules["{MODULE_NAME}"]
            again = importlib.import_module("{MODULE_NAME}")
            assert again is first
        importlib.reload(first)
        del sys.modules["{MODULE_NAME}"], again, first
        gc.collect()
        print("ok")
        """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert process.stdout.split() == ["ok"]
    assert "Debug memory block" not in process.stderr
