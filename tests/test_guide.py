"""The guide in docs/guide.md runs as written: its Python blocks, in order, in one namespace."""
import pathlib
import re

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.md"


def test_the_guide_runs(capsys):
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), flags=re.S)
    assert len(blocks) >= 12
    namespace = {"__name__": "guide"}
    for number, block in enumerate(blocks, 1):
        try:
            exec(compile(block, f"{GUIDE.name} block {number}", "exec"), namespace)
        except Exception as exc:
            raise AssertionError(f"block {number} of the guide fails:\n{block}") from exc
    assert "[{'name': 'Ann'}]" in capsys.readouterr().out  # the saved model, read again
